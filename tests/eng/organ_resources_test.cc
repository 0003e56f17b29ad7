#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bas/ustream.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_io.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

const std::string kOrganText = std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt";
const std::string kOrganBinary = std::string(VESK_BINARY_DIR) + "/resources/param.dat";
const std::string kLab = std::string(VESK_BINARY_DIR) + "/tools/pipe_lab";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Archive {
  OutputParams output;
  MixParams mix;
  Param param;
};

// The organ as the engine reads it from the text resource.
Archive readOrgan() {
  Archive a;
  std::istringstream in(readAll(kOrganText));
  TextArchiveReader reader(in);
  serializeParamFile(a.output, a.mix, a.param, reader);
  EXPECT_FALSE(reader.failed()) << kOrganText << ": " << reader.error();
  a.param.output = a.output;
  a.param.mix = a.mix;
  return a;
}

TEST(OrganResources, BinaryArchiveReadsBackEqualToText) {
  OutputParams textOut, binOut;
  MixParams textMix, binMix;
  FactoryParams textOrgan, binOrgan;
  std::istringstream in(readAll(kOrganText));
  TextArchiveReader text(in);
  serializeParamFile(textOut, textMix, textOrgan, text);
  ASSERT_FALSE(text.failed()) << text.error();

  const std::string bytes = readAll(kOrganBinary);
  ASSERT_FALSE(bytes.empty()) << kOrganBinary << " was not built";
  MemUStream stream(bytes.data(), bytes.size());
  BinaryArchiveReader binary(stream);
  serializeParamFile(binOut, binMix, binOrgan, binary);
  ASSERT_FALSE(binary.failed()) << binary.error();
  EXPECT_EQ(stream.tell(), static_cast<int64_t>(bytes.size())) << "bytes after the last record";

  EXPECT_TRUE(storedEqual(textOut, binOut));
  EXPECT_TRUE(storedEqual(textMix, binMix));
  EXPECT_TRUE(textOrgan == binOrgan);
  ASSERT_EQ(binOrgan.organ.keyboards.size(), textOrgan.organ.keyboards.size());
  EXPECT_EQ(binOrgan.organ.keyboards[0].ranks.size(), textOrgan.organ.keyboards[0].ranks.size());
}

TEST(OrganResources, KeyboardsStopsCouplersAndOutputFitTheFirstOrgan) {
  const Archive a = readOrgan();
  const auto& kbs = a.param.organ.keyboards;
  ASSERT_FALSE(kbs.empty());

  // The console's knob and default mapping switch stop 1 of keyboard 0.
  ASSERT_GE(kbs[0].stops.size(), 2u);
  EXPECT_EQ(kbs[0].stops[1].name, "Prestant");
  EXPECT_EQ(kbs[0].notes.size(), 61u);

  ASSERT_EQ(a.output.all_stop_switch.size(), kbs.size());
  ASSERT_EQ(a.output.all_coupler_switch.size(), kbs.size());
  for (size_t g = 0; g < kbs.size(); ++g) {
    const ParamModel& kb = kbs[g];
    SCOPED_TRACE(kb.name);
    ASSERT_FALSE(kb.notes.empty());
    for (size_t i = 1; i < kb.notes.size(); ++i) EXPECT_EQ(kb.notes[i], kb.notes[0] + i);
    EXPECT_EQ(kb.extent, 0);
    EXPECT_EQ(a.output.all_stop_switch[g].size(), kb.stops.size());
    EXPECT_EQ(a.output.all_coupler_switch[g].size(), kb.couplers.size());
    for (const ParamStop& s : kb.stops)
      for (int32_t r : s.ranks) EXPECT_TRUE(r >= 0 && r < static_cast<int32_t>(kb.ranks.size()));

    // A keyboard's own keys sound only through a unison coupler onto itself, switched on.
    bool unison = false;
    for (size_t c = 0; c < kb.couplers.size(); ++c) {
      const ParamCoupler& cp = kb.couplers[c];
      if (cp.ikTar == static_cast<int32_t>(g) && cp.transpose == 0 &&
          cp.midiMin == kb.notes.front() && cp.midiMax == kb.notes.back() &&
          a.output.all_coupler_switch[g][c])
        unison = true;
    }
    EXPECT_TRUE(unison);
    // Every MIDI channel that plays the keyboard names it.
    bool played = false;
    for (uint32_t k : a.output.keyb_of_channel) played = played || k == g;
    EXPECT_TRUE(played);
  }

  EXPECT_EQ(a.output.final_sample_rate, 48000.0f);
  EXPECT_EQ(a.output.final_nb_channels, 2u);
  EXPECT_EQ(a.output.nchunk % 8, 0u);
  EXPECT_EQ(a.output.keyb_of_channel.size(), 16u);
  EXPECT_EQ(a.mix.mics.size(), 2u);

  // Ambient noise equaliser: groups of frequency, gain, Q, type; a high-pass first.
  const std::vector<float>& eq = a.param.organ.ambientNoiseEq;
  ASSERT_GE(eq.size(), 4u);
  EXPECT_EQ(eq.size() % 4, 0u);
  for (size_t i = 3; i < eq.size(); i += 4)
    EXPECT_TRUE(eq[i] == std::floor(eq[i]) && eq[i] >= 0 && eq[i] <= 15) << eq[i];
  const int firstType = static_cast<int>(eq[3]);
  EXPECT_TRUE(firstType == 5 || firstType == 10 || firstType == 13 || firstType == 15);
}

TEST(OrganResources, PipeLabTunesEveryPipeWithinOneCent) {
  const test::ChildResult r = test::runInChild([] {
    execl(kLab.c_str(), kLab.c_str(), kOrganText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err << r.out;
  // Auto-tune restores a pipe it could not tune; that pipe counts as failed.
  EXPECT_EQ(r.out.find("didn't achieve"), std::string::npos) << r.out;

  const Archive a = readOrgan();
  size_t expected = 0;
  for (const ParamModel& kb : a.param.organ.keyboards)
    expected += kb.ranks.size() * kb.notes.size();

  std::istringstream lines(r.out);
  size_t pipes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    unsigned g, rank, pos, modes, hbModes, warnings;
    double note, f0, fSound, cents, slope, ms;
    ASSERT_TRUE(f >> g >> rank >> pos >> note >> f0 >> fSound >> cents >> modes >> hbModes >>
                slope >> ms >> warnings)
        << line;
    EXPECT_LE(std::abs(1200 * std::log2(fSound / f0)), 1.0) << line;
    ++pipes;
  }
  EXPECT_EQ(pipes, expected);
  EXPECT_NE(r.out.find(" 0 beyond 1 cent"), std::string::npos) << r.out;
}

// One line per pipe of the organ as the engine builds it (all cores), printed by a child so
// that a pipe ending the program is reported rather than taking the test binary with it.
std::vector<std::vector<double>> buildOrganInChild(std::string& diagnostics) {
  const test::ChildResult r = test::runInChild([] {
    Archive a = readOrgan();
    ModeledOrgan organ;
    organ.compute(a.param);
    for (const ModeledPipe& p : organ.pipes.elements)
      std::printf("%u %u %u %.17g %.17g %.17g %u %.17g %.17g %.17g %.17g %.17g %.17g\n", p.ik,
                  p.ir, p.ip, p.note, p.f0, p.fSound, p.endingType, p.radius, p.W, p.mouthWidth,
                  p.h, p.hbAmp.empty() ? 0.0 : p.hbAmp[0],
                  0.1 * p.uPlat * p.mouthArea / p.modeA[0]);
    std::fflush(stdout);
    _exit(0);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  diagnostics = r.err;
  std::vector<std::vector<double>> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<double> row;
    for (double v; f >> v;) row.push_back(v);
    EXPECT_EQ(row.size(), 13u) << line;
    rows.push_back(row);
  }
  return rows;
}

TEST(OrganResources, VoicedRanksHaveTheirPitchScalingAndSteadyOscillation) {
  std::string diagnostics;
  const auto rows = buildOrganInChild(diagnostics);
  EXPECT_EQ(diagnostics.find("didn't achieve"), std::string::npos) << diagnostics;
  const Archive a = readOrgan();

  // (keyboard, rank) -> its pipes by position.
  std::map<std::pair<int, int>, std::vector<std::vector<double>>> ranks;
  for (const auto& row : rows) ranks[{int(row[0]), int(row[1])}].push_back(row);

  // Pitch relative to the key (1 for 8', 2 for 4', ...) and whether the top is open.
  std::map<std::pair<double, bool>, int> voiced;
  std::map<std::pair<int, int>, std::pair<double, bool>> pitchOf;
  for (const auto& [id, pipes] : ranks) {
    const ParamModel& kb = a.param.organ.keyboards[id.first];
    const RankParams& rank = kb.ranks[id.second];
    SCOPED_TRACE(rank.name);
    ASSERT_EQ(pipes.size(), kb.notes.size());
    const bool open = pipes[0][6] == 0;
    const double pitch = pipes[0][4] / (440 * std::pow(2.0, (pipes[0][3] - 69) / 12));
    pitchOf[id] = {std::round(pitch * 4) / 4, open};
    ++voiced[pitchOf[id]];
    for (size_t k = 0; k < pipes.size(); ++k) {
      const auto& p = pipes[k];
      EXPECT_LE(std::abs(1200 * std::log2(p[5] / p[4])), 1.0) << "pipe " << k;
      EXPECT_NEAR(p[4] / (440 * std::pow(2.0, (p[3] - 69) / 12)), pitch, 1e-3 * pitch);
      EXPECT_EQ(p[6] == 0, open);
      // Cut-up about a quarter of the mouth width; a sub-millimetre flue.
      EXPECT_GE(p[8] / p[9], 0.2) << "pipe " << k;
      EXPECT_LE(p[8] / p[9], 0.34) << "pipe " << k;
      EXPECT_GT(p[10], 5e-5) << "pipe " << k;
      EXPECT_LT(p[10], 1e-3) << "pipe " << k;
      // The balance found an oscillation, not the silent pipe.
      EXPECT_GT(p[11], 1e-2 * std::abs(p[12])) << "pipe " << k;
      // The radius halves every 16 to 18 notes.
      if (k + 12 < pipes.size()) {
        const double halving = 12 / std::log2(p[7] / pipes[k + 12][7]);
        EXPECT_GE(halving, 15.9) << "pipe " << k;
        EXPECT_LE(halving, 18.1) << "pipe " << k;
      }
    }
  }
  // An open 8', 4' and 2', a stopped or open 8' flute, and the stopped 16' pedal bass.
  auto count = [&](double pitch, bool open) { return voiced[std::make_pair(pitch, open)]; };
  EXPECT_GE(count(1.0, true), 1);
  EXPECT_GE(count(1.0, true) + count(1.0, false), 2);
  EXPECT_GE(count(2.0, true), 1);
  EXPECT_GE(count(4.0, true), 1);
  EXPECT_GE(count(0.5, false), 1);
  // The "Prestant" is the open 4'.
  const auto& prestant = a.param.organ.keyboards[0].stops.at(1).ranks;
  ASSERT_FALSE(prestant.empty());
  EXPECT_EQ(pitchOf[std::make_pair(0, prestant[0])], std::make_pair(2.0, true));
}

}  // namespace
}  // namespace vesk
