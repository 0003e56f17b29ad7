/*
 * Tests reverb impulse synthesis and the generated built-in rooms by measuring the output, not by
 * comparing it with stored audio. Small parameter sets from room() and section() go through the
 * full synthesis or through addReflections alone, and the result is judged by sample position,
 * energy, correlation or exact bytes. The later tests run the reverbgen tool through
 * builtinRooms(), once per process, and compare its definitions with expected scalars and its
 * decay with the text descriptions in resources/reverb. The hand-made parameter sets use 29400 Hz,
 * so their sample counts are seconds times 29400.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "dsp/fft_conv.h"
#include "dsp/filter.h"
#include "eng/archive.h"
#include "rev/reverb_impulse_synth.h"
#include "rev/reverb_param_io.h"
#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace reverb_impulse_synth_test {

// Two points at the same level; 14700 Hz is half the 29400 Hz rate set in room(), so the curve
// spans the whole band.
InterpolatedData flat(float db) {
  InterpolatedData t;
  t.insertPoint(&db, 0.0f);
  t.insertPoint(&db, 14700.0f);
  return t;
}

// Flat spectrum falling by 60 dB in `t60` seconds.
ReverbSynthParams room(float t60, uint32_t channels) {
  ReverbSynthParams p;
  p.synthRate = 29400.0f;
  p.refDuration = 1.0f;
  p.refRoomSize = 12.0f;
  // Equal to refRoomSize, which keeps the echo resonances out; tests that want ringing lower it
  // afterwards.
  p.roomSize = 12.0f;
  p.duration = 1.0f;
  p.channels = channels;
  p.spectra.resize(1);
  // Two slices suffice because the level between them falls linearly in dB: with t60 = 1 the decay
  // test expects -30 dB at 0.5 s.
  p.spectra[0].push_back({0.0f, flat(0.0f)});
  p.spectra[0].push_back({t60, flat(-60.0f)});
  return p;
}

// Amplitudes, chirp tops and spectra are sized from `times`, while the other tables are taken as
// passed. A caller can therefore build a section with unequal tables on purpose, as the
// internal-error test does.
ReverbSection section(std::vector<float> times, std::vector<float> chirpPowers,
                      std::vector<float> durations, std::vector<float> late) {
  ReverbSection s;
  s.times = times;
  s.amplitudes.assign(times.size(), 1.0f);
  s.chirpPowers = chirpPowers;
  s.durations = durations;
  s.chirpTops.assign(times.size(), 3000.0f);
  s.late = late;
  s.spectra.assign(times.size(), flat(0.0f));
  return s;
}

// Normalised correlation of a[i] with b[i + lag], between -1 and 1, so the decay level of the two
// signals cancels out. The caller must keep to + lag within b, and both stretches need some energy
// or the division has no result.
double correlation(const SimdVector& a, const SimdVector& b, size_t from, size_t to,
                   size_t lag = 0) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to; ++i) {
    ab += static_cast<double>(a[i]) * b[i + lag];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i + lag]) * b[i + lag];
  }
  return ab / std::sqrt(aa * bb);
}

// Splits at 150 Hz: the low band comes from the designed filter, the high band is the input minus
// that low band. The subtraction only works because the offset of half the filter length lines y
// up with x.
SimdVector filtered(const SimdVector& x, bool low) {
  std::vector<double> taps;
  designFromPrototype(400, taps, 150.0 / 14700.0);
  SimdVector h(taps.size());
  for (size_t i = 0; i < taps.size(); ++i) h[i] = static_cast<float>(taps[i]);
  SimdVector y(x.size());
  convolveSignal(h, x, y, static_cast<int32_t>(h.size() / 2));
  if (!low)
    for (size_t i = 0; i < y.size(); ++i) y[i] = x[i] - y[i];
  return y;
}

// Recomputes the generator by hand: three chained multiplicative steps turn the seed into the four
// state words, then the xorshift step runs. Five rounds are enough to use up the four seed words
// and feed the first output back in as `t`.
TEST(Xorshift128, FollowsTheSeedChainAndStep) {
  Xorshift128 g(98300);
  uint32_t x = 98300, y = x * 1103515245u + 12345u, z = y * 1103515245u + 12345u,
           w = z * 1103515245u + 12345u;
  for (int i = 0; i < 5; ++i) {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    EXPECT_EQ(g.next(), w);
  }
  Xorshift128 h(1);
  // The argument of sample() bounds the result on both sides, so 0.125 must give values from
  // -0.125 to 0.125.
  for (int i = 0; i < 1000; ++i) {
    const float v = h.sample(0.125f);
    EXPECT_GE(v, -0.125f);
    EXPECT_LE(v, 0.125f);
  }
}

TEST(ReverbImpulseSynth, SameParametersGiveBitIdenticalImpulses) {
  ReverbSynthParams p = room(0.6f, 2);
  p.roomSize = 6.0f;  // resonances too
  p.sections = {section({0.01f, 0.03f}, {0.0f, 2.0f}, {0.0f, 0.05f}, {0.0f, 1.0f})};
  std::vector<SimdVector> a, b;
  synthesizeReverbImpulses(p, a);
  synthesizeReverbImpulses(p, b);
  ASSERT_EQ(a.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(a[c].size(), b[c].size());
    // Compares bytes, not values, so even a last-bit difference or a changed sign of zero fails.
    EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0);
  }
  // Guards against a synthesis that ignores its seed: one step further must already change the
  // first 1000 samples.
  p.seed += 1;
  synthesizeReverbImpulses(p, b);
  EXPECT_NE(std::memcmp(a[0].data(), b[0].data(), 1000 * sizeof(float)), 0);
}

TEST(ReverbImpulseSynth, PreDelayAddsSilenceBeforeTheNoise) {
  ReverbSynthParams p = room(0.3f, 1);
  // The 1.2 in the sum is firstReflection 0.1 times the room size 12.
  p.firstReflection = 0.1f;  // 29400 x 1.2 / 340 = 103.76 -> 104 samples
  const std::vector<SpectrumSlice> s = buildSpectrumSlices(p, 0);
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(p, out);
  // The length is the time of the last slice in samples, rounded up, plus the pre-delay.
  EXPECT_EQ(out[0].size(), static_cast<size_t>(std::ceil(s.back().time * 29400.0)) + 104u);

  p.firstReflection = 2.0f;  // 2075 samples; the slice filters spread it by half their length
  synthesizeReverbImpulses(p, out);
  const size_t half = s[0].filter.size() / 2;
  // With 2.0 the delay is 29400 x 24 / 340 = 2075.3, so 2075 samples. The filters reach half their
  // length ahead of the onset, so silence is only demanded up to 2075 - half.
  for (size_t i = 0; i + half < 2075; ++i) ASSERT_LT(std::fabs(out[0][i]), 1e-6f) << i;
  double after = 0;
  // Starts past the filter's spread, where the noise has its full level; without this check an
  // all-silent impulse would pass.
  for (size_t i = 2075 + half; i < 2075 + half + 500; ++i) after += out[0][i] * out[0][i];
  EXPECT_GT(after, 1.0);
}

TEST(ReverbImpulseSynth, LateNoiseDecaysAsTheSpectrumSays) {
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(room(1.0f, 1), out);
  // Mean power of a time window in dB; dividing by the window's sample count makes windows of
  // different length comparable.
  auto energyDb = [&](double t0, double t1) {
    double e = 0;
    for (size_t i = static_cast<size_t>(t0 * 29400); i < static_cast<size_t>(t1 * 29400); ++i)
      e += out[0][i] * out[0][i];
    return 10 * std::log10(e / ((t1 - t0) * 29400));
  };
  EXPECT_NEAR(energyDb(0.05, 0.15), 0.0 - 6.0, 2.0);  // unit power, -6 dB at 0.1 s
  EXPECT_NEAR(energyDb(0.45, 0.55), -30.0, 2.0);
  EXPECT_NEAR(energyDb(0.95, 1.05), -60.0, 2.0);
}

// Uses a 4 s decay so that the channels can still be compared late in the impulse. Samples 1000 to
// 9000 are about 0.03 to 0.31 s, where the band below 150 Hz must be nearly common to both
// channels; from 4 to 5 s it must have drifted apart. The high band must be independent from the
// start.
TEST(ReverbImpulseSynth, LowBandIsSharedAtFirstAndDriftsApart) {
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(room(4.0f, 2), out);
  const SimdVector l0 = filtered(out[0], true), l1 = filtered(out[1], true);
  const SimdVector h0 = filtered(out[0], false), h1 = filtered(out[1], false);
  EXPECT_GT(correlation(l0, l1, 1000, 9000), 0.9);
  EXPECT_LT(correlation(l0, l1, 4 * 29400, 5 * 29400), 0.5);
  EXPECT_LT(std::fabs(correlation(h0, h1, 1000, 9000)), 0.1);
}

TEST(ReverbImpulseSynth, SmallerRoomsRingAtTheirEchoPeriods) {
  ReverbSynthParams p = room(5.0f, 1);
  p.roomSize = 2.0f;  // first period 29400 x 2 / 170 = 346 samples
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(p, out);
  // A lag of one echo period must show correlation, while 300 samples, which is off the period,
  // must not. That tells ringing from noise that is merely coloured.
  EXPECT_GT(correlation(out[0], out[0], 3000, 20000, 346), 0.1);
  EXPECT_LT(std::fabs(correlation(out[0], out[0], 3000, 20000, 300)), 0.05);

  // At the reference size the same formula gives 29400 x 12 / 170 = 2075 samples, and no ringing
  // may show at that lag.
  p.roomSize = 12.0f;
  synthesizeReverbImpulses(p, out);
  EXPECT_LT(std::fabs(correlation(out[0], out[0], 3000, 20000, 2075)), 0.05);
}

TEST(ReverbImpulseSynth, ClicksLandOneSampleBeforeTheirStart) {
  ReverbSynthParams p = room(1.0f, 1);
  p.earlyLevelDb = 6.0f;
  // Chirp power and duration of zero make plain clicks, and zero in `late` places them in the
  // early pass.
  p.sections = {section({0.0f, 0.001f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f})};
  std::vector<SimdVector> ch(1, SimdVector(100));
  addReflections(p, ch, false);
  // The 6 dB early level is an amplitude factor of 10^(6/20) = 10^0.3, about 1.995, so the click
  // is about 27.65 high.
  const float a = static_cast<float>(13.856406254074477 * std::pow(10.0, 0.3));
  EXPECT_FLOAT_EQ(ch[0][0], a);   // time 0 counts as sample 1
  EXPECT_FLOAT_EQ(ch[0][28], a);  // round(29.4) - 1
  EXPECT_EQ(ch[0][1], 0.0f);

  std::vector<SimdVector> late(1, SimdVector(100));
  addReflections(p, late, true);  // none of them is late
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(late[0][i], 0.0f);
}

TEST(ReverbImpulseSynth, ShapedClickFollowsItsSpectrum) {
  ReverbSynthParams p = room(1.0f, 1);
  ReverbSection s = section({0.01f}, {0.0f}, {0.0f}, {0.0f});
  // Replaces the flat curve from section() entirely; inserting into it would leave its 14700 Hz
  // point in place.
  s.spectra[0] = InterpolatedData();
  for (auto [f, db] : {std::pair{0.0f, 0.0f}, {2000.0f, 0.0f}, {6000.0f, -40.0f}})
    s.spectra[0].insertPoint(&db, f);
  p.sections = {s};
  std::vector<SimdVector> ch(1, SimdVector(1000));
  addReflections(p, ch, false);
  double dc = 0;
  // The plain sum of the samples is the gain at 0 Hz, where the curve says 0 dB, so it must equal
  // the height of an unshaped click.
  for (size_t i = 0; i < 1000; ++i) dc += ch[0][i];
  EXPECT_NEAR(dc, 13.856406, 0.3);
  double nyq = 0;
  // Alternating signs give the gain at half the sample rate. The limit 0.05 is about 49 dB below
  // 13.856, so the level there must lie under the -40 dB of the last curve point.
  for (size_t i = 0; i < 1000; ++i) nyq += (i % 2 ? -1.0 : 1.0) * ch[0][i];
  EXPECT_LT(std::fabs(nyq), 0.05);
}

TEST(ReverbImpulseSynth, ChirpBeyondTheEndGrowsTheChannel) {
  ReverbSynthParams p = room(1.0f, 1);
  p.sections = {section({0.002f}, {2.0f}, {0.01f}, {1.0f})};
  // Only 50 samples long, so the chirp at 58 starts beyond the end and addReflections has to
  // enlarge the channel.
  std::vector<SimdVector> ch(1, SimdVector(50));
  addReflections(p, ch, true);
  // H = round(58.8) - 1 = 58, count = 294
  ASSERT_EQ(ch[0].size(), 58u + 294u + 100u);
  EXPECT_EQ(ch[0][58], 0.0f);  // sin(0)
  double e = 0;
  for (size_t i = 58; i < 58 + 294; ++i) e += ch[0][i] * ch[0][i];
  EXPECT_GT(e, 1.0);
  // The last 100 samples are padding behind the chirp and must stay silent.
  for (size_t i = 58 + 294; i < ch[0].size(); ++i) EXPECT_EQ(ch[0][i], 0.0f);
}

// One chirp power for two times must stop the program. The expected text holds the source position
// of the check, so it has to follow when that line moves in reverb_impulse_synth.cc.
TEST(ReverbImpulseSynth, SectionTablesOfUnequalLengthAreAnInternalError) {
  test::expectInternalError(
      [] {
        ReverbSynthParams p = room(1.0f, 1);
        p.sections = {section({0.0f, 0.01f}, {0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f})};
        std::vector<SimdVector> ch(1, SimdVector(100));
        addReflections(p, ch, false);
      },
      "rev/reverb_impulse_synth.cc:71");
}

// ---- The built-in rooms, generated from resources/reverb by tools/reverbgen -----------------

const std::vector<ReverbDefinition>& builtinRooms() {
  // The static makes the generator run once per process, however many tests ask. A failed run or
  // an unreadable result gives an empty list, which the callers catch by asserting 19 definitions
  // first.
  static const std::vector<ReverbDefinition> defs = [] {
    const std::string dir = std::string(VESK_SOURCE_DIR) + "/resources/reverb/";
    std::ifstream list(dir + "rooms.list");
    // The process id keeps test processes running in parallel from overwriting each other's
    // output. The tool takes the output path first, then the description files named in
    // rooms.list.
    std::string cmd = std::string(VESK_BINARY_DIR) + "/tools/reverbgen /tmp/vesk-rooms-" +
                      std::to_string(getpid()) + ".txt";
    for (std::string room; std::getline(list, room);) cmd += " " + dir + room;
    std::vector<ReverbDefinition> d;
    if (system(cmd.c_str()) != 0) return d;
    const std::string out = "/tmp/vesk-rooms-" + std::to_string(getpid()) + ".txt";
    std::ifstream in(out);
    TextArchiveReader ar(static_cast<std::istream&>(in));
    readReverbBlockText(d, ar);
    std::remove(out.c_str());
    if (ar.failed()) d.clear();
    return d;
  }();
  return defs;
}

// The decay time the description gives at frequency f ("decay = Hz:s ...").
float describedDecay(const std::string& id, float f) {
  // Returns 0 when the file, the line or the frequency is missing. The caller's tolerance is then
  // 0 as well, so a missing figure fails the test instead of slipping through. For "decay =
  // 500:1.2 2000:0.9" and f = 2000 the result is 0.9.
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/resources/reverb/" + id + ".txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("decay", 0) != 0) continue;
    std::istringstream items(line.substr(line.find('=') + 1));
    for (std::string item; items >> item;)
      if (std::stof(item.substr(0, item.find(':'))) == f)
        return std::stof(item.substr(item.find(':') + 1));
  }
  return 0.0f;
}

// T30 (time to fall 60 dB, fitted on the -5..-35 dB stretch of the backward-integrated energy)
// of the octave band around fc.
double measureT30(const SimdVector& x, float fs, float fc) {
  const float nyq = fs / 2;
  // Passes fc/1.41 to fc x 1.41 and stops below fc/2 and above 2 fc. The grid must ascend, so 2 fc
  // has to stay under half the sample rate.
  const std::vector<float> grid = {0.0f, fc / 2.0f, fc / 1.41421f, fc * 1.41421f, fc * 2.0f, nyq};
  std::vector<std::vector<float>> taps;
  designFromAnalogSections(1024, grid, {{0, 0, 1, 1, 0, 0}}, taps, fs);
  SimdVector h(taps[0]), band(x.size());
  convolveSignal(h, x, band, static_cast<int32_t>(h.size() / 2));
  // One extra zero element lets the backward sum start at the last sample; edc[i] is then the
  // energy from sample i to the end, and edc[0] is the total.
  std::vector<double> edc(band.size() + 1, 0.0);
  for (size_t i = band.size(); i-- > 0;) edc[i] = edc[i + 1] + double(band[i]) * band[i];
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (size_t i = 0; i < band.size(); ++i) {
    // The tiny addend keeps the logarithm finite where no energy is left; such points sit near
    // -300 dB and are skipped.
    const double db = 10 * std::log10(edc[i] / edc[0] + 1e-30);
    if (db > -5 || db < -35) continue;
    const double t = i / double(fs);
    sx += t, sy += db, sxx += t * t, sxy += t * db, ++n;
  }
  // Least-squares slope in dB per second: a fall of 30 dB per second gives a decay time of 2 s.
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return -60.0 / slope;
}

TEST(RoomGenerator, KeepsTheDesignedNamesIdsAndScalars) {
  const std::vector<ReverbDefinition>& defs = builtinRooms();
  ASSERT_EQ(defs.size(), 19u);
  struct Row {
    const char *id, *name;
    size_t lists, curves, sections;
    float refDuration, synthRate, firstReflection;
  };
  // Columns follow Row: id, name, spectrum lists, curves in each list, sections, reference
  // duration, rate, first reflection.
  const Row rows[] = {{"cleanstudio", "Clean studio", 1, 8, 5, 0.4f, 29400, 0.1f},
                      {"room0", "Dry room", 2, 8, 5, 0.2f, 29400, 0.68f},
                      {"whcs", "Medium Hall", 1, 5, 2, 1.5f, 44100, 0.0f},
                      {"concerthall", "Concert Hall", 4, 7, 5, 1.6f, 29400, 0.1f},
                      {"longplate", "Long Plate", 1, 12, 0, 2.0f, 29400, 0.1f},
                      {"smallspeaker", "Small Speaker", 1, 8, 5, 1.0f, 29400, 0.1f}};
  for (const Row& r : rows) {
    const ReverbDefinition* d = nullptr;
    for (const ReverbDefinition& x : defs)
      if (x.id == r.id) d = &x;
    ASSERT_NE(d, nullptr) << r.id;
    EXPECT_EQ(d->name, r.name);
    EXPECT_EQ(d->kind, 1);
    ASSERT_EQ(d->spectra.size(), r.lists) << r.id;
    for (const auto& list : d->spectra) EXPECT_EQ(list.size(), r.curves) << r.id;
    EXPECT_EQ(d->sections.size(), r.sections) << r.id;
    EXPECT_EQ(d->refDuration, r.refDuration);
    EXPECT_EQ(d->synthRate, r.synthRate);
    EXPECT_EQ(d->seed, 98300u);
    EXPECT_EQ(d->firstReflection, r.firstReflection);
    ASSERT_EQ(d->sources.size(), 1u);
    EXPECT_EQ(d->sources[0].name, r.name);
  }
  // The fixed definitions are checked by position: they follow the 17 rooms that the parametrised
  // suite below lists by id.
  EXPECT_EQ(defs[17].id, "old-default");
  EXPECT_EQ(defs[17].kind, 3);
  EXPECT_EQ(defs[18].id, "external_wav");
  EXPECT_TRUE(defs[18].sources.empty());
}

// A bad description must make the tool exit with an error, and the message must name both the file
// and the cause, so that a failing build points to the right room.
TEST(RoomGenerator, RefusesABrokenDescriptionByName) {
  const std::string room = "/tmp/vesk-room-" + std::to_string(getpid()) + ".txt";
  const std::string out = room + ".out";
  const std::string err = room + ".err";
  const std::string gen = std::string(VESK_BINARY_DIR) + "/tools/reverbgen ";
  const std::pair<const char*, const char*> cases[] = {
      {"name = x\n", "missing id"},
      {"name = x\nname = y\n", "repeated key name"},
      {"reflection = 0.01 0.5 bounce\n", "bad reflection"},
      {"just words\n", "expected key = value"},
  };
  for (const auto& [text, message] : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool starts.
    std::ofstream(room) << text;
    EXPECT_NE(system((gen + out + " " + room + " 2> " + err).c_str()), 0) << text;
    std::ifstream e(err);
    const std::string said((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find(room), std::string::npos) << said;
    EXPECT_NE(said.find(message), std::string::npos) << said;
  }
  std::remove(room.c_str());
  std::remove(err.c_str());
  std::remove(out.c_str());
}

class BuiltinRoom : public ::testing::TestWithParam<const char*> {};

// Synthesises a room twice in stereo for identical bytes, then measures its decay in three bands.
// At 500 and 2000 Hz it must be within 30 % of the description. The 4000 Hz band is only compared
// with the 500 Hz one, and only if the description puts it under 80 % of that.
TEST_P(BuiltinRoom, SynthesisesIdenticallyAndDecaysAsDescribed) {
  const std::vector<ReverbDefinition>& defs = builtinRooms();
  ASSERT_EQ(defs.size(), 19u);
  const ReverbDefinition* def = nullptr;
  for (const ReverbDefinition& d : defs)
    if (d.id == GetParam()) def = &d;
  ASSERT_NE(def, nullptr);
  const ReverbSynthParams p = ReverbSynthParams::fromDefinition(*def, def->sources[0], 2);
  std::vector<SimdVector> a, b;
  synthesizeReverbImpulses(p, a);
  synthesizeReverbImpulses(p, b);
  ASSERT_EQ(a.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(a[c].size(), b[c].size());
    EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0);
  }
  double t[3];
  const float bands[3] = {500.0f, 2000.0f, 4000.0f};
  for (int k = 0; k < 3; ++k) {
    t[k] = measureT30(a[0], def->synthRate, bands[k]);
    const float want = describedDecay(def->id, bands[k]);
    if (k < 2) {
      EXPECT_NEAR(t[k], want, 0.3 * want) << def->id << " at " << bands[k] << " Hz";
    }
  }
  if (describedDecay(def->id, 4000.0f) < 0.8f * describedDecay(def->id, 500.0f)) {
    EXPECT_LT(t[2], t[0]) << def->id;
  }
}

// The ids double as test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rooms, BuiltinRoom,
                         ::testing::Values("cleanstudio", "jazzstudio", "room0", "mediumhall1",
                                           "whcs", "largehall2", "concerthall", "church1",
                                           "cathedral1", "tajmahal", "elevator", "forest",
                                           "longplate", "vspringcn", "vspringcnx",
                                           "vspringcnsmoo", "smallspeaker"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace reverb_impulse_synth_test
}  // namespace vesk
