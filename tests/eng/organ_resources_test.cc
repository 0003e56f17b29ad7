#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bas/ustream.h"
#include "bas/mutex.h"
#include "dsp/samples_chunk.h"
#include "eng/engine_status.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_io.h"
#include "eng/pipe_generator.h"
#include "eng/vorgan.h"
#include "tests/eng/pipe_lab_rows.h"
#include "tests/eng/pipe_survey.h"
#include "tests/eng/voice_survey.h"
#include "tests/eng/voice_fixture.h"
#include "tests/support/capture.h"

namespace vesk {
namespace organ_resources_test {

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

// The pipe lab at a device rate: every pipe tuned within a cent, without a diagnostic of the
// model. The treble runs at 96 kHz or more whatever the device's rate, so one wind serves it
// at every rate.
class OrganLab : public testing::TestWithParam<int> {};

TEST_P(OrganLab, TunesEveryPipeWithinOneCent) {
  const std::string rate = std::to_string(GetParam());
  const test::ChildResult r = test::runInChild([&rate] {
    execl(kLab.c_str(), kLab.c_str(), kOrganText.c_str(), rate.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  // Auto-tune restores a pipe it could not tune; that pipe counts as failed.
  EXPECT_EQ(r.out.find("didn't achieve"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("left silent"), std::string::npos) << r.out;

  const Archive a = readOrgan();
  size_t expected = 0;
  for (const ParamModel& kb : a.param.organ.keyboards)
    expected += kb.ranks.size() * kb.notes.size();

  std::vector<test::LabRow> rows;
  std::string bad;
  ASSERT_TRUE(test::parseLabRows(r.out, rows, bad)) << bad;
  for (const test::LabRow& row : rows) {
    EXPECT_LE(std::abs(1200 * std::log2(row.fSound / row.f0)), 1.0) << row.line;
    // Voiced so that every pipe settles from its first start with one harmonic and lands
    // within 10 cents before auto-tune: the model has nothing to say about it.
    EXPECT_EQ(row.warnings, 0u) << row.line;
  }
  EXPECT_EQ(rows.size(), expected);
  EXPECT_NE(r.out.find(" 0 beyond 1 cent"), std::string::npos) << r.out;
  // The lab prints a pipe's diagnostics as comment lines after it; only its header and
  // summary may be comments.
  size_t comments = 0;
  for (size_t at = r.out.find('#'); at != std::string::npos; at = r.out.find("\n#", at + 1))
    ++comments;
  EXPECT_EQ(r.out.find("No convergence"), std::string::npos) << r.out;
  EXPECT_EQ(comments, 2u) << r.out;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers the organ's own rate runs the lab's every path; the normal build checks
// the tuning at every rate.
const int kLabRates[] = {48000};
#else
const int kLabRates[] = {44100, 48000, 96000};
#endif
INSTANTIATE_TEST_SUITE_P(Rates, OrganLab, testing::ValuesIn(kLabRates),
                         [](const testing::TestParamInfo<int>& info) {
                           return "at" + std::to_string(info.param);
                         });

// The engine builds the organ on every core and rebuilds it when a parameter changes: neither
// the first build nor a warm rebuild of the voiced organ may print a model diagnostic.
TEST(OrganResources, BuildingAndRebuildingTheOrganIsSilent) {
  const test::ChildResult r = test::runInChild([] {
    Archive a = readOrgan();
    ModeledOrgan organ;
    organ.compute(a.param);
    std::fputs("built\n", stderr);
    organ.compute(a.param);
    a.param.output.final_sample_rate = 44100.0f;  // another device rate: every resonator anew
    organ.compute(a.param);
    std::fflush(stderr);
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "built\n");
}

// The organ as a device at `rate` builds it, its model's diagnostics (auto-tune warnings at
// rates the voicing was not made for) set aside.
void buildAtRate(ModeledOrgan& organ, float rate) {
  Archive a = readOrgan();
  a.param.output.final_sample_rate = rate;
  std::ostringstream diagnostics;
  PipeDiagnosticsRedirect redirect(diagnostics);
  organ.compute(a.param);
}

// At low device rates the balance of some bass pipes is out of reach of Newton's full steps
// from every start; the organ still builds, and its pipes sound.
TEST(OrganResources, BuildsAndSoundsAtLowDeviceRates) {
  for (float rate : {22050.0f, 32000.0f}) {
    SCOPED_TRACE(rate);
    const test::ChildResult r = test::runInChild([rate] {
      ModeledOrgan organ;
      buildAtRate(organ, rate);
      for (const ModeledPipe& p : organ.pipes.elements) {
        if (p.ip % 8 != 0) continue;
        PipeGenerator gen;
        gen.init(p);
        SamplesChunk chunk;
        chunk.allocate(2, gen.model.outputFrames());
        gen.noteOn(0);
        for (int b = 0; b < 40; ++b) {
          gen.render(chunk);
          for (uint32_t i = 0; i < chunk.frames; ++i)
            if (!std::isfinite(chunk.channel(0)[i])) _exit(3);
        }
      }
      _exit(0);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
}

// The treble runs at the smallest multiple of the device's rate that reaches 96 kHz and
// reaches the device at the device's rate: a key pressed at a frame of the block speaks from
// that frame, and a voice whose rate changed with a rebuild speaks the held note again.
TEST(OrganResources, TrebleRunsAtAMultipleOfTheRateAndSpeaksOnTime) {
  struct Case {
    float rate;
    uint32_t key, decimation;
  };
  const Case cases[] = {{44100.0f, 60, 3}, {48000.0f, 60, 2}, {96000.0f, 60, 1},
                        {48000.0f, 0, 1},  {32000.0f, 41, 3}};
  Archive a = readOrgan();
  ModeledPipe at96;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " key " << c.key);
    a.param.output.final_sample_rate = c.rate;
    TuningTable tuning;
    tuning.compute(a.param);
    ModeledPipe p;
    p.build(a.param, tuning, 0, 2, c.key, c.key, true);  // the Doublette
    ASSERT_EQ(p.silent, 0);
    EXPECT_EQ(p.decimation, c.decimation);
    EXPECT_EQ(p.sampleRate, double(c.rate) * c.decimation);
    EXPECT_EQ(p.outputFrames(), a.param.output.nchunk);
    if (c.decimation == 1 && c.key == 60) at96 = p;
    PipeGenerator gen;
    gen.init(p);
    SamplesChunk chunk;
    chunk.allocate(2, p.outputFrames());
    const uint32_t offset = 10;
    gen.noteOn(offset);
    gen.render(chunk);
    for (uint32_t i = 0; i < offset; ++i) EXPECT_EQ(chunk.channel(0)[i], 0.0f) << i;
    float first = 0;
    for (uint32_t i = offset; i < offset + 3; ++i)
      first = std::max(first, std::fabs(chunk.channel(0)[i]));
    EXPECT_GT(first, 0.0f);
  }
  // Held across a rebuild that changed the voice's rate: the new voice sounds the note.
  a.param.output.final_sample_rate = 48000.0f;
  TuningTable tuning;
  tuning.compute(a.param);
  ModeledPipe at48;
  at48.build(a.param, tuning, 0, 2, 60, 60, true);
  PipeGenerator old, next;
  old.init(at48);
  next.init(at96);
  SamplesChunk chunk;
  chunk.allocate(2, at48.outputFrames());
  old.noteOn(0);
  for (int b = 0; b < 20; ++b) old.render(chunk);
  next.takeOverState(old);
  EXPECT_TRUE(next.isSounding());
  EXPECT_EQ(next.pressCount, 1u);
  double energy = 0;
  for (int b = 0; b < 20; ++b) {
    next.render(chunk);
    for (uint32_t i = 0; i < chunk.frames; ++i)
      energy += double(chunk.channel(0)[i]) * chunk.channel(0)[i];
  }
  EXPECT_GT(energy, 0.0);
  next.noteOff(0);
}

// Whether the harmonic balance reaches the pipe's own regime from one of the start amplitudes
// the build tries first, at the pipe's playing wind.
bool solvesFromTheStarts(ModeledPipe p) {
  std::ostringstream ignored;
  PipeDiagnosticsRedirect redirect(ignored);
  for (double s : {0.1, 0.09, 0.11, 0.03, 0.01}) {
    p.fSound = p.f0;
    p.hbAmp.assign(p.hbModeCount, 0.0);
    p.hbPhase.assign(p.hbModeCount, 0.0);
    for (uint32_t m = 0; m < p.hbModeCount; ++m)
      p.hbAmp[m] = s * p.uPlat * p.mouthArea / p.modeA[0] * std::pow(0.1, m);
    if (p.getF0SoundHB() && p.fSound > p.f0 / 1.5 && p.fSound < 1.5 * p.f0) return true;
  }
  return false;
}

// At 16 kHz the top of the Gedackt and of the Chimney Flute lies beyond Newton's reach from
// every start at the playing wind (the treble above 2.7 kHz runs at a multiple of the rate);
// the build finds it at a lower wind and follows it up: the pipe sounds its own pitch, and
// what it stored is a solution at its own wind.
TEST(OrganResources, PipesOutOfReachOfTheStartsAreFoundByRaisingTheWind) {
  const test::ChildResult r = test::runInChild([] {
    Archive a = readOrgan();
    a.param.output.final_sample_rate = 16000.0f;
    TuningTable tuning;
    tuning.compute(a.param);
    int raised = 0;
    const auto& kbs = a.param.organ.keyboards;
    for (uint32_t g = 0; g < kbs.size(); ++g)
      for (uint32_t rk = 0; rk < kbs[g].ranks.size(); ++rk)
        for (uint32_t k = 0; k < kbs[g].notes.size(); ++k) {
          // Before auto-tune, which moves the resonator to where the starts may reach.
          ModeledPipe p;
          {
            std::ostringstream ignored;
            PipeDiagnosticsRedirect redirect(ignored);
            p.build(a.param, tuning, g, rk, k, k, false);
          }
          if (p.silent || solvesFromTheStarts(p)) continue;
          ++raised;
          ModeledPipe again = p;
          std::ostringstream ignored;
          PipeDiagnosticsRedirect redirect(ignored);
          const bool solved = again.getF0SoundHB();
          const double cents = 1200 * std::log2(again.fSound / p.fSound);
          const double wind = p.uPlat / (p.thPlat * p.fRes * p.W);
          std::printf("%u:%u:%u %d %.4f %.6f %.4f\n", p.ik, p.ir, p.ip, int(solved), cents,
                      wind, 1200 * std::log2(p.fSound / p.f0));
        }
    std::printf("raised %d\n", raised);
    std::fflush(stdout);
    _exit(0);
  });
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  std::istringstream lines(r.out);
  int raised = -1;
  for (std::string line; std::getline(lines, line);) {
    if (std::sscanf(line.c_str(), "raised %d", &raised) == 1) continue;
    char id[32];
    int solved = 0;
    double cents = 0, wind = 0, offTarget = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%31s %d %lf %lf %lf", id, &solved, &cents, &wind,
                          &offTarget),
              5)
        << line;
    SCOPED_TRACE(id);
    EXPECT_EQ(solved, 1);
    EXPECT_NEAR(cents, 0.0, 0.01);
    EXPECT_NEAR(wind, 1.0, 1e-12);
    // Its own regime, not the octave or the twelfth: before auto-tune at a rate it is not
    // voiced for, within a tone of its target.
    EXPECT_LE(std::fabs(offTarget), 200.0);
  }
  // Without such pipes the test shows nothing: the organ or the model changed under it.
  EXPECT_GT(raised, 0) << r.out;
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
  EXPECT_EQ(diagnostics, "");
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
    // The key's pitch without the rank's fine tuning.
    auto keyPitch = [&](const std::vector<double>& p) {
      const double cents = rank.fine_tuning.evaluate(3, static_cast<float>(p[3]));
      return p[4] / (440 * std::pow(2.0, (p[3] - 69) / 12)) / std::pow(2.0, cents / 1200);
    };
    const double pitch = keyPitch(pipes[0]);
    pitchOf[id] = {std::round(pitch * 4) / 4, open};
    ++voiced[pitchOf[id]];
    for (size_t k = 0; k < pipes.size(); ++k) {
      const auto& p = pipes[k];
      EXPECT_LE(std::abs(1200 * std::log2(p[5] / p[4])), 1.0) << "pipe " << k;
      // A mixture's ranks break back to a lower pitch along the compass: each pipe sounds the
      // pitch its rank gives its key.
      const double own = rank.nharmo_m.evaluate(2, static_cast<float>(p[3]));
      EXPECT_NEAR(keyPitch(p), own, 1e-3 * own) << "pipe " << k;
      EXPECT_EQ(p[6] == 0, open);
      // Cut-up about a quarter of the mouth width; a flue of a few millimetres at most, and
      // at least a tenth of the cut-up: the jet's disturbances grow by exp(0.3 W/h) on their
      // way to the labium, and beyond that ratio the jet switches like a square wave (a
      // spike in the radiated sound at every switch: a buzz).
      EXPECT_GE(p[8] / p[9], 0.2) << "pipe " << k;
      EXPECT_LE(p[8] / p[9], 0.34) << "pipe " << k;
      EXPECT_GT(p[10], 5e-5) << "pipe " << k;
      EXPECT_LT(p[10], 4e-3) << "pipe " << k;
      EXPECT_LE(p[8] / p[10], 10.01) << "pipe " << k;
      // The balance found an oscillation, not the silent pipe.
      EXPECT_GT(p[11], 1e-2 * std::abs(p[12])) << "pipe " << k;
      // The radius halves every 16 to 18 notes of the pitch the pipes sound.
      if (k + 12 < pipes.size() && pipes[k + 12][4] > 1.06 * p[4]) {
        const double halving =
            12 * std::log2(pipes[k + 12][4] / p[4]) / std::log2(p[7] / pipes[k + 12][7]);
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

double rmsOf(const std::vector<float>& x, size_t from, size_t to) {
  double acc = 0;
  for (size_t i = from; i < to; ++i) acc += double(x[i]) * x[i];
  return std::sqrt(acc / double(to - from));
}

// A held note of one pipe as its voice renders it: its pitch against `reference` after the
// attack, and how its level holds (the last 0.3 s over the first 0.3 s of the measurement).
struct HeldNote {
  bool finite = true;
  double cents = 0, sustain = 0;
};

HeldNote holdNote(const ModeledPipe& mp, double reference) {
  PipeGenerator gen;
  gen.init(mp);
  SamplesChunk chunk;
  chunk.allocate(2, gen.model.outputFrames());
  gen.noteOn(0);
  const double fs = gen.model.outputRate();
  // At least 60 periods in the window, so the bass resolves as finely as the treble; the bass,
  // slower to settle, is measured from later on.
  const double start = mp.f0 < 100 ? 1.0 : 0.5;
  const double window = std::max(0.8, 60 / mp.f0), end = start + window;
  std::vector<float> x;
  while (x.size() < size_t(end * fs)) {
    gen.render(chunk);
    x.insert(x.end(), chunk.channel(0), chunk.channel(0) + chunk.frames);
  }
  HeldNote note;
  for (float v : x) note.finite = note.finite && std::isfinite(v);
  if (!note.finite) return note;
  const size_t from = size_t(start * fs), length = size_t(window * fs);
  note.cents = 1200 * std::log2(test::strongestNear(x, from, length, fs, reference) / reference);
  note.sustain = rmsOf(x, size_t((end - 0.3) * fs), size_t(end * fs)) /
                 rmsOf(x, from, size_t((start + 0.3) * fs));
  return note;
}

// Runs `job(i)` for i < count on every core.
template <typename F>
void onAllCores(size_t count, F job) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = t; i < count; i += threads) job(i);
    });
  for (auto& t : pool) t.join();
}

// The model is solved for the voice as it runs at the device's rate, so at any rate the voice
// sounds the frequency the model found (and auto-tune aimed at): the bottom, middle and top of
// every rank at a lower and a higher rate than the organ's own.
TEST(OrganResources, VoicesSoundTheModelsFrequencyAtOtherRates) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "renders pipes for a second each; the normal build runs it";
#endif
  for (float rate : {44100.0f, 96000.0f}) {
    SCOPED_TRACE(rate);
    ModeledOrgan organ;
    buildAtRate(organ, rate);
    std::vector<const ModeledPipe*> chosen;
    for (uint32_t g = 0; g < organ.pipes.rowCount.size(); ++g)
      for (uint32_t r = 0; r < organ.pipes.rowCount[g]; ++r)
        for (uint32_t k : {0u, organ.keyCount[g] / 2, organ.keyCount[g] - 1})
          chosen.push_back(&organ.pipes.at(g, r, k));
    std::vector<HeldNote> notes(chosen.size());
    onAllCores(chosen.size(),
               [&](size_t i) { notes[i] = holdNote(*chosen[i], chosen[i]->fSound); });
    for (size_t i = 0; i < chosen.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "pipe " << chosen[i]->ik << ":" << chosen[i]->ir << ":"
                                      << chosen[i]->ip);
      ASSERT_TRUE(notes[i].finite);
      // A chimney's top pipes sound up to 3 cents under the balance's frequency at these
      // rates (within 1.5 at the organ's own).
      EXPECT_NEAR(notes[i].cents, 0.0, chosen[i]->endingType == 2 ? 3.0 : 1.5);
      EXPECT_NEAR(1200 * std::log2(chosen[i]->fSound / chosen[i]->f0), 0.0, 0.2);
    }
  }
}

// Several notes of every rank: a pipe of an organ revoiced while it sounds (every cut-up 3 %
// higher, as a moved slider rebuilds the model) glides on without a step, and once released
// it dies away and falls silent at the end of its release and decay tail.
TEST(OrganResources, RevoicedPipesGlideWithoutAStepAndReleasedPipesFallSilent) {
  const Archive a = readOrgan();
  Archive b = readOrgan();
  for (ParamModel& kb : b.param.organ.keyboards)
    for (RankParams& rank : kb.ranks)
      for (float& v : rank.scal_W_m.values) v *= 1.03f;
  ModeledOrgan before, after;
  before.compute(a.param);
  after.compute(b.param);
  struct Pick {
    uint32_t g, r, k;
  };
  std::vector<Pick> picks;
  for (uint32_t g = 0; g < before.pipes.rowCount.size(); ++g)
    for (uint32_t r = 0; r < before.pipes.rowCount[g]; ++r)
      for (uint32_t k = 0; k < before.keyCount[g]; k += 10) picks.push_back({g, r, k});
  struct Outcome {
    bool finite = true, silent = true;
    double stepRatio = 0, tailLevel = 0, silentAfter = 0, allowed = 0;
  };
  std::vector<Outcome> outcomes(picks.size());
  // Every voice draws its turbulence seed from the C library's generator as it is set up: set
  // up one after another, each pipe gets the same noise at every run, whatever the threads'
  // order.
  std::srand(1);
  std::vector<PipeGenerator> olds(picks.size()), nexts(picks.size());
  for (size_t i = 0; i < picks.size(); ++i) {
    olds[i].init(before.pipes.at(picks[i].g, picks[i].r, picks[i].k));
    nexts[i].init(after.pipes.at(picks[i].g, picks[i].r, picks[i].k));
  }
  onAllCores(picks.size(), [&](size_t i) {
    Outcome& o = outcomes[i];
    PipeGenerator &old = olds[i], &next = nexts[i];
    SamplesChunk chunk;
    chunk.allocate(2, old.model.outputFrames());
    const double fs = old.model.outputRate();
    std::vector<float> x;
    auto play = [&](PipeGenerator& gen) {
      gen.render(chunk);
      x.insert(x.end(), chunk.channel(0), chunk.channel(0) + chunk.frames);
    };
    old.noteOn(0);
    while (x.size() < size_t(0.6 * fs)) play(old);
    const size_t at = x.size(), block = chunk.frames;
    next.takeOverState(old);
    while (x.size() < at + size_t(0.3 * fs)) play(next);
    const double held = rmsOf(x, x.size() - size_t(0.1 * fs), x.size());
    next.noteOff(0);
    const size_t released = x.size();
    o.allowed = next.voice.releaseTime + next.voice.decayTail + 2.0 * block / fs;
    while (next.isSounding() && x.size() < released + size_t((o.allowed + 1.0) * fs)) play(next);
    o.silentAfter = double(x.size() - released) / fs;
    // The last 10 ms before the pipe stops, against the held tone.
    o.tailLevel = rmsOf(x, x.size() - block - size_t(0.01 * fs), x.size() - block) / held;
    // The block in which it stops is silence.
    for (size_t j = x.size() - block; j < x.size(); ++j) o.silent = o.silent && x[j] == 0.0f;
    o.silent = o.silent && !next.isSounding();
    for (float v : x) o.finite = o.finite && std::isfinite(v);
    const double steady = test::largestStep(x, at - 20 * block, at);
    o.stepRatio = test::largestStep(x, at - block, at + 2 * block) / steady;
  });
  for (size_t i = 0; i < picks.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pipe " << picks[i].g << ":" << picks[i].r << ":"
                                    << picks[i].k);
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.finite);
    EXPECT_LT(o.stepRatio, 1.3);
    EXPECT_LE(o.silentAfter, o.allowed);
    EXPECT_LT(o.tailLevel, 0.01);
    EXPECT_TRUE(o.silent);
  }
}

// The resonator's damping of every pipe's fundamental against the textbook losses of a
// cylindrical pipe: boundary-layer losses on the wall (attenuation 2.9e-5 sqrt(f) / R per metre,
// air at room temperature) and the energy each reflection loses, 1 - |R|^2, at the mouth (a
// flanged opening of the mouth's area: resistance (kR)^2/2 and end correction 0.82 a on the
// body's impedance scale) and at an open top (unflanged: (kR)^2/4, end correction 0.61 R).
// On top of those, the calibrated loss of a real pipe: a decay rate of 2.5 1/s, which adds
// sigma / (pi f) to 1/Q.
TEST(OrganResources, ResonatorsAreDampedByTheirWallsAndRadiationAsATextbookPipe) {
  const Archive a = readOrgan();
  ModeledOrgan organ;
  organ.compute(a.param);
  auto reflectionLoss = [](double r, double x) {
    return 4 * r / ((1 + r) * (1 + r) + x * x);
  };
  for (const ModeledPipe& p : organ.pipes.elements) {
    SCOPED_TRACE(testing::Message() << "pipe " << p.ik << ":" << p.ir << ":" << p.ip);
    ASSERT_FALSE(p.modeQ.empty());
    // Undo the mapping onto the sampling grid, which scales Q with the frequency.
    const double wd = 2 * M_PI * p.modeFreq[0], T = 1 / p.sampleRate;
    const double w = 2 * std::asin(wd * T / 2) / T, f = w / (2 * M_PI), k = w / p.c;
    const double qWall = k / (2 * 2.9e-5 * std::sqrt(f) / p.radius);
    const double kr = k * p.radius, am = std::sqrt(p.mouthArea / M_PI);
    const double mouth = reflectionLoss(kr * kr / 2, p.area / p.mouthArea * 0.82 * k * am);
    const bool open = p.endingType == 0;
    // Energy lost per period: open, one reflection at each end; stopped, two at the mouth.
    const double lossPerPeriod = open ? mouth + reflectionLoss(kr * kr / 4, 0.61 * kr) : 2 * mouth;
    const double sigma = 2.5;
    const double textbook = 1 / (1 / qWall + lossPerPeriod / (2 * M_PI) + sigma / (M_PI * f));
    const double model = p.modeQ[0] * w / wd;
    // The wide Gedackt's bass, its mouth a small part of its cross-section, is up to 12 %
    // less damped than the estimate.
    const double principalRadius = 0.022 * std::pow(2.0, -12 * std::log2(f / 261.63) / 16);
    const bool wideStopped = !open && p.radius > 1.2 * principalRadius;
    EXPECT_NEAR(model / textbook, 1.0, wideStopped ? 0.13 : 0.1)
        << model << " against " << textbook;
  }
}

// One rank of the organ at one device rate.
struct SurveyCase {
  float rate;
  uint32_t g, r;
  std::string name;
};

// Every rank at the organ's rate and, if asked, at 44.1 and 96 kHz (under the sanitizers
// only the organ's own, and fewer ranks), read from the organ as the tests are listed.
std::vector<SurveyCase> surveyCases([[maybe_unused]] bool otherRates) {
  std::vector<float> rates = {48000.0f};
#if !defined(__SANITIZE_ADDRESS__)
  if (otherRates) {
    rates.push_back(44100.0f);
    rates.push_back(96000.0f);
  }
#endif
  OutputParams output;
  MixParams mix;
  Param param;
  std::istringstream in(readAll(kOrganText));
  TextArchiveReader reader(in);
  serializeParamFile(output, mix, param, reader);
  std::vector<SurveyCase> cases;
  if (reader.failed()) return cases;  // the archive tests above report it
  for (float rate : rates)
    for (uint32_t g = 0; g < param.organ.keyboards.size(); ++g) {
      [[maybe_unused]] uint32_t endings = 0;
      for (uint32_t r = 0; r < param.organ.keyboards[g].ranks.size(); ++r) {
#if defined(__SANITIZE_ADDRESS__)
        // The survey checks numbers, the sanitizers the paths that compute them: each
        // keyboard's first rank of every pipe ending (open, stopped, chimney) runs the
        // building and voice paths; the normal build surveys every rank at three rates.
        const uint32_t type = param.organ.keyboards[g].ranks[r].ending_type;
        const uint32_t ending = 1u << std::min(type, 31u);
        if ((endings & ending) != 0) continue;
        endings |= ending;
#endif
        std::string name = param.organ.keyboards[g].name + "_" +
                           param.organ.keyboards[g].ranks[r].name + "_at" +
                           std::to_string(static_cast<int>(rate));
        for (char& ch : name)
          if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        cases.push_back({rate, g, r, name});
      }
    }
  return cases;
}

void PrintTo(const SurveyCase& c, std::ostream* os) { *os << c.name; }

class EveryPipe : public testing::TestWithParam<SurveyCase> {};

// Every key of a rank played alone and dry, as an organist tries a new organ key by key, heard
// through the organ's output and both microphones: a round steady tone without spikes, its
// fundamental where a flue pipe of its kind has it, little above its 16th partial and little
// between its partials, its pitch from the first tenth of a second, a release that dies away
// as a pipe's does, nothing folded back from above the Nyquist frequency.
TEST_P(EveryPipe, SoundsLikeAFluePipe) {
  const SurveyCase& c = GetParam();
  // VESK_SURVEY_PRINT set: every key's figures on stdout.
  const bool print = std::getenv("VESK_SURVEY_PRINT") != nullptr;
  Archive a = readOrgan();
  ASSERT_LT(c.g, a.param.organ.keyboards.size());
  ASSERT_LT(c.r, a.param.organ.keyboards[c.g].ranks.size());
  const Param one = test::organOfOneRank(a.param, c.g, c.r, c.rate);
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  std::ostringstream log;
  {
    PipeDiagnosticsRedirect redirect(log);
    organ.setParams(one, false);
    SamplesChunk first;
    first.allocate(2, 256);
    organ.render(first, false);  // builds the organ
  }
  const ModeledOrgan& model = organ.model();
  const std::vector<float>& notes = one.organ.keyboards[0].notes;
  ASSERT_EQ(model.pipes.stride.at(0), notes.size());
  // The chimney's own partial stands out, but under the fundamental.
  const bool chimney = one.organ.keyboards[0].ranks[0].ending_type == 2;
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers a key per octave runs every path; the normal build hears every key.
  const uint32_t step = 12;
#else
  const uint32_t step = 1;
#endif
  double previousRms = 0;
  std::string previousRow;
  for (uint32_t k = 0; k < notes.size(); k += step) {
    const ModeledPipe& p = model.pipes.at(0, 0, k);
    const test::PipeFigures r = test::surveyKey(organ, p, static_cast<int>(std::lround(notes[k])));
    const std::string row = test::describe(p, r);
    if (print) std::printf("%.0f %s %s\n", c.rate, c.name.c_str(), row.c_str());
    SCOPED_TRACE(row);
    // A rank's level changes smoothly along the keyboard: neighbouring keys within 1.5 dB of
    // each other (the rank's own slope is some 0.05 dB a key).
    if (step == 1 && previousRms > 0 && r.rms > 0) {
      EXPECT_LE(std::fabs(20 * std::log10(r.rms / previousRms)), 1.5)
          << "against the key below: " << previousRow;
    }
    previousRms = r.rms;
    previousRow = row;
    EXPECT_EQ(p.silent, 0) << log.str();
    ASSERT_TRUE(r.finite);
    const bool open = p.endingType == 0;
    EXPECT_LE(r.crestDb, 12.0);
    // An open pipe's fundamental within 12 dB of its strongest partial; a stopped pipe's
    // the strongest.
    EXPECT_GE(r.fundamentalDb, open ? -12.0 : 0.0);
    if (chimney) {
      EXPECT_LE(r.secondDb, -6.0);
    }
    EXPECT_LE(r.highDb, open ? -20.0 : -30.0);
    EXPECT_LE(r.betweenDb, open ? -25.0 : -30.0);
    EXPECT_LE(std::fabs(r.pitchCents), 5.0);
    EXPECT_LE(r.jump, 4.0);
    // The wind takes the release time to fall; from then on the resonator rings down.
    EXPECT_LE(r.releaseSec, r.ringDownSec + p.tRelease);
    // Pedal lines must not smear into each other before any reverb is added.
    EXPECT_LE(r.releaseSec, p.fSound > 1000 ? 0.3 : 1.5);
    // The jet's tanh makes partials above the Nyquist frequency; none may fold back audibly.
    // The voice alone keeps its folded lines 60 dB under its fundamental (EveryVoice); at the
    // microphones the open end radiates them too, up to 57 dB under it, inside the wind's
    // noise.
    EXPECT_LE(r.aliasDb, -55.0);
  }
}

class EveryVoice : public testing::TestWithParam<SurveyCase> {};

// Every pipe's voice alone, at its mouth and without wind noise, as the model computes it: a
// round steady tone without spikes, its fundamental where a flue pipe has it, its pitch from
// the first tenth of a second, a release that dies away as a pipe's does, nothing folded back
// from above the Nyquist frequency. What the microphones make of it is EveryPipe's.
TEST_P(EveryVoice, SoundsLikeAFluePipe) {
  const SurveyCase& c = GetParam();
  // VESK_SURVEY_PRINT set: every pipe's figures on stdout.
  const bool print = std::getenv("VESK_SURVEY_PRINT") != nullptr;
  Archive a = readOrgan();
  a.param.output.final_sample_rate = c.rate;
  ASSERT_LT(c.g, a.param.organ.keyboards.size());
  ASSERT_LT(c.r, a.param.organ.keyboards[c.g].ranks.size());
  // The rank's pipes alone, built as the organ builds them.
  TuningTable tuning;
  tuning.compute(a.param);
  const uint32_t count = static_cast<uint32_t>(a.param.organ.keyboards[c.g].notes.size());
  std::vector<ModeledPipe> pipes(count);
  std::vector<test::VoiceFigures> figs(count);
  std::vector<std::string> logs(count);
  onAllCores(count, [&](size_t k) {
    std::ostringstream log;
    {
      PipeDiagnosticsRedirect redirect(log);
      pipes[k].build(a.param, tuning, c.g, c.r, static_cast<uint32_t>(k),
                     static_cast<uint32_t>(k), true);
    }
    logs[k] = log.str();
    figs[k] = test::surveyVoice(pipes[k]);
  });
  for (size_t i = 0; i < pipes.size(); ++i) {
    const ModeledPipe& p = pipes[i];
    const test::VoiceFigures& r = figs[i];
    const std::string row = test::describeVoice(p, r);
    if (print) std::printf("%.0f %s\n", c.rate, row.c_str());
    SCOPED_TRACE(row);
    EXPECT_EQ(p.silent, 0) << logs[i];
    ASSERT_TRUE(r.finite);
    const bool open = p.endingType == 0;
    EXPECT_LE(r.crestDb, 12.0);
    EXPECT_LE(r.highDb, open ? -20.0 : -30.0);
    EXPECT_LE(r.jump, 4.0);
    // An open pipe's fundamental within 12 dB of its strongest partial; a stopped pipe's
    // the strongest.
    EXPECT_GE(r.fundamentalDb, open ? -12.0 : 0.0);
    EXPECT_LE(std::fabs(r.pitchCents), 5.0);
    // The wind takes the release time to fall; from then on the resonator rings down.
    EXPECT_LE(r.releaseSec, r.ringDownSec + p.tRelease);
    // Pedal lines must not smear into each other before any reverb is added.
    EXPECT_LE(r.releaseSec, p.fSound > 1000 ? 0.3 : 1.5);
    // The jet's tanh makes partials above the Nyquist frequency; none may fold back audibly.
    EXPECT_LE(r.aliasDb, -60.0);
  }
}

// What the organist hears: every pipe of a rank, rendered by its voice at the organ's rate,
// keeps speaking while held and sounds its key's pitch.
class EveryPipeAtTheOrgansRate : public testing::TestWithParam<SurveyCase> {};

TEST_P(EveryPipeAtTheOrgansRate, SpeaksSteadilyAtItsKeysPitch) {
  const SurveyCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "renders every pipe for a second; the normal build runs it";
#endif
  Archive a = readOrgan();
  ASSERT_EQ(c.rate, a.param.output.final_sample_rate);
  TuningTable tuning;
  tuning.compute(a.param);
  const uint32_t count = static_cast<uint32_t>(a.param.organ.keyboards.at(c.g).notes.size());
  std::vector<ModeledPipe> pipes(count);
  std::vector<HeldNote> notes(count);
  onAllCores(count, [&](size_t k) {
    pipes[k].build(a.param, tuning, c.g, c.r, static_cast<uint32_t>(k),
                   static_cast<uint32_t>(k), true);
    notes[k] = holdNote(pipes[k], pipes[k].f0);
  });
  for (size_t i = 0; i < pipes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pipe " << pipes[i].ik << ":" << pipes[i].ir << ":"
                                    << pipes[i].ip);
    EXPECT_TRUE(notes[i].finite);
    if (!notes[i].finite) continue;
    EXPECT_GT(notes[i].sustain, 0.7);
    EXPECT_LT(notes[i].sustain, 1.4);
    EXPECT_NEAR(notes[i].cents, 0.0, 3.0);
  }
}

std::string caseName(const testing::TestParamInfo<SurveyCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(OrganResources, EveryPipe, testing::ValuesIn(surveyCases(true)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(OrganResources, EveryVoice, testing::ValuesIn(surveyCases(true)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(OrganResources, EveryPipeAtTheOrgansRate,
                         testing::ValuesIn(surveyCases(false)), caseName);

}  // namespace organ_resources_test
}  // namespace vesk
