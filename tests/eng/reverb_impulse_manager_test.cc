/*
 * Exercises the manager that turns an impulse request into impulses and routes for convolution and
 * caches finished sets under a digest of the request. Helpers build synthesised, in-memory and
 * file requests; the tests alter a few fields, call update and read the result through impulses,
 * which has to be fetched again after the next update. Cache tests compare sample addresses to
 * tell reuse from recomputation. Tests with impulse files need the sox program and write below
 * /tmp.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <functional>
#include <map>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bas/env.h"
#include "rev/reverb_impulse_manager.h"
#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace reverb_impulse_manager_test {

// The same level at both ends gives a constant curve. 14700 is half the 29400 synthesis rate set
// in synthRequest, so the curve reaches that rate's Nyquist frequency.
InterpolatedData flat(float db) {
  InterpolatedData t;
  t.insertPoint(&db, 0.0f);
  t.insertPoint(&db, 14700.0f);
  return t;
}

ReverbSource source(const std::string& name) {
  ReverbSource s;
  s.name = name;
  s.P_dB = 10.0f;
  s.room_size = 12.0f;
  s.resampling_factor = 1.0f;
  s.rv_duration = 0.2f;
  return s;
}

// A short synthesised room, quick to compute.
ImpulseRequest synthRequest(const std::string& id) {
  ImpulseRequest r;
  ReverbDefinition& d = r.definition;
  d.name = d.id = id;
  d.kind = 1;
  d.spectra.resize(1);
  d.spectra[0].push_back({0.0f, flat(0.0f)});
  d.spectra[0].push_back({0.2f, flat(-60.0f)});
  d.refDuration = 0.2f;
  d.refRoomSize = 12.0f;
  d.synthRate = 29400.0f;
  d.seed = 98300;
  d.firstReflection = 0.1f;
  d.sources = {source(id)};
  r.sampleRate = 48000.0f;
  r.channels = 2;
  return r;
}

// The request holds only a pointer, so the caller's data has to outlive the update. Null is
// accepted here: fileRequest gives a path instead, and BrokenRequestsAreInternalErrors passes it
// on to provoke the error.
ImpulseRequest dataRequest(const ImpulseData* data) {
  ImpulseRequest r;
  r.definition.name = r.definition.id = "data";
  r.definition.kind = 2;
  r.definition.channelDelays = {0.0f};
  r.definition.sources = {source("data")};
  r.impulseData = data;
  r.sampleRate = data ? data->sampleRate : 44100.0f;
  r.channels = 2;
  return r;
}

// Null data leaves the rate at 44100, the default of TempDir::make, so expected sample counts need
// no conversion.
ImpulseRequest fileRequest(const std::string& path, uint32_t channels) {
  ImpulseRequest r = dataRequest(nullptr);
  r.definition.id = "external_wav";
  r.definition.kind = 4;
  r.impulseFile = path;
  r.channels = channels;
  return r;
}

// The address serves as the identity of a cached set. Null can mean no list or a list without
// signals, so tests that must tell these apart look at impulses directly.
const SimdVector* firstImpulse(const ReverbImpulseManager* m) {
  const ConvPartitionList* l = ReverbImpulseManager::impulses(m);
  return l && !l->signals.empty() ? l->signals[0].impulse.vector : nullptr;
}

// Byte streams need the base library's start-up.
class BaseLibrary : public ::testing::Environment {
 public:
  void SetUp() override { initBaseLibrary(); }
};
::testing::Environment* const baseLibrary = ::testing::AddGlobalTestEnvironment(new BaseLibrary);

struct Manager {
  ReverbImpulseManager* m = ReverbImpulseManager::create();
  ~Manager() { ReverbImpulseManager::destroy(m); }
};

// Each object has its own directory, so tests can reuse file names; the destructor removes it with
// its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vesk-impulse-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
  // sox: a noise burst of `seconds`, `channels` channels at `rate`, decaying.
  std::string make(const std::string& name, int channels, double seconds, int rate = 44100) {
    // For 0.5 seconds the fade-out lasts 0.45, so the noise starts to decay after 0.05. Making the
    // same name again overwrites the file, which ChangedFileOnDiskGivesANewKey relies on.
    const std::string file = path + "/" + name;
    const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " +
                            std::to_string(channels) + " -b 16 '" + file + "' synth " +
                            std::to_string(seconds) + " whitenoise vol 0.5 fade q 0 " +
                            std::to_string(seconds) + " " + std::to_string(seconds * 0.9);
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return file;
  }
  std::string path;
};

TEST(ReverbImpulseManager, KeyIgnoresTheLevelButNothingElse) {
  const ImpulseRequest base = synthRequest("a");
  uint8_t k0[16], k1[16];
  // With true the digest leaves the source level out, so settings that differ only in level share
  // one cached set; with false the level counts.
  ReverbImpulseManager::digest(base, true, k0);

  ImpulseRequest louder = base;
  louder.definition.sources[0].P_dB = -30.0f;
  ReverbImpulseManager::digest(louder, true, k1);
  EXPECT_EQ(std::memcmp(k0, k1, 16), 0);
  ReverbImpulseManager::digest(louder, false, k1);
  ReverbImpulseManager::digest(base, false, k0);
  EXPECT_NE(std::memcmp(k0, k1, 16), 0);

  ReverbImpulseManager::digest(base, true, k0);
  const std::vector<std::function<void(ImpulseRequest&)>> changes = {
      [](ImpulseRequest& r) { r.definition.sources[0].room_size = 13.0f; },
      [](ImpulseRequest& r) { r.definition.sources[0].rv_duration = 0.3f; },
      [](ImpulseRequest& r) { r.definition.sources[0].predelay = 0.01f; },
      [](ImpulseRequest& r) { r.definition.sources[0].reflections_db = 1.0f; },
      [](ImpulseRequest& r) { r.definition.sources[0].tone_control = 0.5f; },
      [](ImpulseRequest& r) { r.definition.seed = 1; },
      [](ImpulseRequest& r) { r.definition.spectra[0][1].key = 0.3f; },
      [](ImpulseRequest& r) { r.sampleRate = 44100.0f; },
      [](ImpulseRequest& r) { r.channels = 4; },
      [](ImpulseRequest& r) { r.impulseFile = "x.wav"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starts from a fresh copy of base, so that one change alone has to alter the key.
    ImpulseRequest r = base;
    changes[i](r);
    ReverbImpulseManager::digest(r, true, k1);
    EXPECT_NE(std::memcmp(k0, k1, 16), 0) << i;
  }
}

TEST(ReverbImpulseManager, SwitchingBackReusesTheCachedSet) {
  Manager mg;
  ReverbImpulseManager::update(mg.m, synthRequest("a"));
  const SimdVector* a = firstImpulse(mg.m);
  ASSERT_NE(a, nullptr);
  ReverbImpulseManager::update(mg.m, synthRequest("b"));
  const SimdVector* b = firstImpulse(mg.m);
  ASSERT_NE(b, a);
  // Differs from the first request only in P_dB, which is not part of the cache key, so the
  // samples computed for "a" must come back.
  ImpulseRequest aLouder = synthRequest("a");
  aLouder.definition.sources[0].P_dB = 0.0f;
  ReverbImpulseManager::update(mg.m, aLouder);
  EXPECT_EQ(firstImpulse(mg.m), a);
  ReverbImpulseManager::update(mg.m, synthRequest("b"));
  EXPECT_EQ(firstImpulse(mg.m), b);
  EXPECT_EQ(mg.m->cachedCount(), 2u);
}

TEST(ReverbImpulseManager, FourthSettingEvictsTheLeastRecentlyUsed) {
  Manager mg;
  std::vector<SharedSimdVector> held;  // keeps evicted samples alive so addresses stay unique
  std::map<std::string, const SimdVector*> first;
  // The cache holds three sets. The second "a" renews its place, so "d" pushes out "b"; evicting
  // by order of insertion would drop "a" instead.
  for (const char* id : {"a", "b", "c", "a", "d"}) {
    ReverbImpulseManager::update(mg.m, synthRequest(id));
    held.push_back(ReverbImpulseManager::impulses(mg.m)->signals[0].impulse);
    if (!first.count(id)) first[id] = firstImpulse(mg.m);
  }
  EXPECT_EQ(mg.m->cachedCount(), 3u);
  ReverbImpulseManager::update(mg.m, synthRequest("a"));
  EXPECT_EQ(firstImpulse(mg.m), first["a"]);
  ReverbImpulseManager::update(mg.m, synthRequest("c"));
  EXPECT_EQ(firstImpulse(mg.m), first["c"]);
  ReverbImpulseManager::update(mg.m, synthRequest("b"));  // evicted by "d": computed again
  EXPECT_NE(firstImpulse(mg.m), first["b"]);
  EXPECT_EQ(mg.m->cachedCount(), 3u);
}

TEST(ReverbImpulseManager, AlgorithmicDefinitionHasNoImpulsesAndKeepsTheCache) {
  Manager mg;
  ReverbImpulseManager::update(mg.m, synthRequest("a"));
  ImpulseRequest algo = synthRequest("old-default");
  algo.definition.kind = 3;
  ReverbImpulseManager::update(mg.m, algo);
  EXPECT_EQ(ReverbImpulseManager::impulses(mg.m), nullptr);
  EXPECT_EQ(mg.m->cachedCount(), 1u);
}

TEST(ReverbImpulseManager, SynthesisedImpulsesArePreDelayedAndRoutedPerChannel) {
  Manager mg;
  ImpulseRequest r = synthRequest("a");
  r.definition.sources[0].predelay = 0.1f;
  // The request runs at the synthesis rate, so the pre-delay is 0.1 * 29400 = 2940 samples.
  r.sampleRate = 29400.0f;
  r.channels = 3;
  ReverbImpulseManager::update(mg.m, r);
  const ConvPartitionList* l = ReverbImpulseManager::impulses(mg.m);
  ASSERT_EQ(l->signals.size(), 3u);
  ASSERT_EQ(l->routes.size(), 3u);
  for (uint64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(l->routes[j].input, j);
    EXPECT_EQ(l->routes[j].output, j);
    EXPECT_EQ(l->routes[j].signal, j);
    EXPECT_EQ(l->routes[j].gain, 1.0f);
  }
  // 2940 samples of pre-delay, then the 104 of the first reflection and the filter's spread.
  const SimdVector& v = *l->signals[0].impulse.vector;
  for (size_t i = 0; i < 2940; ++i) ASSERT_LT(std::fabs(v[i]), 1e-6f) << i;
  EXPECT_EQ(l->signals[0].sliceLength, v.size());
}

TEST(ReverbImpulseManager, LoudnessNormalisationRemovesTheLevel) {
  ImpulseData quiet, loud;
  quiet.sampleRate = loud.sampleRate = 44100.0f;
  quiet.channels = loud.channels = 1;
  quiet.samples = SimdVector(20000);
  uint32_t s = 1;
  for (size_t i = 0; i < 20000; ++i) {
    // A fixed generator gives the same noise on every run; the unsigned product wraps modulo 2^32.
    // The top 24 bits divided by 2^23, minus 1, lie in [-1, 1), and the envelope falls by a factor
    // of e every 4000 samples.
    s = s * 1664525u + 1013904223u;
    quiet.samples[i] = (static_cast<float>(s >> 8) / 8388608.0f - 1.0f) * std::exp(-static_cast<float>(i) / 4000.0f);
  }
  loud.samples = quiet.samples;
  loud.samples.scale(8.0f);
  Manager mq, ml;
  ReverbImpulseManager::update(mq.m, dataRequest(&quiet));
  ReverbImpulseManager::update(ml.m, dataRequest(&loud));
  // The inputs differ by a factor of 8, but both requests ask for the same P_dB, so the finished
  // impulses must agree.
  const SimdVector& a = *firstImpulse(mq.m);
  const SimdVector& b = *firstImpulse(ml.m);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i += 97) EXPECT_NEAR(a[i], b[i], 1e-6f + 1e-5f * std::fabs(a[i]));
  // The loudness value is linear in amplitude, not in decibels: samples 8 times as large give 8
  // times the value.
  EXPECT_NEAR(ReverbImpulseManager::loudness(loud.samples.data(), 20000, 44100.0f),
              8 * ReverbImpulseManager::loudness(quiet.samples.data(), 20000, 44100.0f), 1e-3);
}

TEST(ReverbImpulseManager, DataImpulsesGetChannelDelaysAndTheEnvelope) {
  ImpulseData d;
  d.sampleRate = 10000.0f;
  d.channels = 2;
  d.samples = SimdVector(2 * 10000);
  // With constant samples the ratio of two outputs depends on the envelope alone, and the order of
  // channels in the buffer does not matter.
  for (size_t i = 0; i < d.samples.size(); ++i) d.samples[i] = 0.5f;
  ImpulseRequest r = dataRequest(&d);
  r.definition.channelDelays = {0.0f, 0.01f};
  r.definition.sources[0].predelay = 0.005f;
  r.definition.sources[0].envelope_decay_db = -60.0f;
  Manager mg;
  ReverbImpulseManager::update(mg.m, r);
  const ConvPartitionList* l = ReverbImpulseManager::impulses(mg.m);
  ASSERT_EQ(l->signals.size(), 2u);
  const SimdVector& c0 = *l->signals[0].impulse.vector;
  const SimdVector& c1 = *l->signals[1].impulse.vector;
  // Channel 0 is shifted by the pre-delay, 0.005 * 10000 = 50 samples. Channel 1 adds its own 0.01
  // s and starts at 50 + 100 = 150.
  EXPECT_EQ(c0[49], 0.0f);
  EXPECT_NE(c0[50], 0.0f);
  EXPECT_EQ(c1[149], 0.0f);
  EXPECT_NE(c1[150], 0.0f);
  EXPECT_NEAR(c0[50 + 9999] / c0[50], 1e-3, 1e-5);  // -60 dB after one second
}

TEST(ReverbImpulseManager, StereoPairOfFilesGivesTrueStereo) {
  TempDir dir;
  const std::string left = dir.make("hall-L.wav", 2, 0.5);
  dir.make("hall-R.wav", 2, 0.3);
  Manager mg;
  // The request names just the left file; the right one is found through its matching name.
  ReverbImpulseManager::update(mg.m, fileRequest(left, 2));
  const ConvPartitionList* l = ReverbImpulseManager::impulses(mg.m);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(mg.m->current()->trueStereo);
  ASSERT_EQ(l->signals.size(), 4u);
  // Input, output and signal of each route. The signal is 2 * input + output, so the left file's
  // two channels carry input 0 and the right file's carry input 1.
  const std::vector<std::array<uint64_t, 3>> want = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}};
  ASSERT_EQ(l->routes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(l->routes[i].input, want[i][0]);
    EXPECT_EQ(l->routes[i].output, want[i][1]);
    EXPECT_EQ(l->routes[i].signal, want[i][2]);
  }
  // The left pair comes from the 0.5 s file, the right one from the 0.3 s file (the padding
  // of the shorter one is trimmed as trailing silence).
  EXPECT_GT(l->signals[0].impulse.vector->size(), 20000u);
  EXPECT_LE(l->signals[2].impulse.vector->size(), 13230u);

  // From the right file the pair lands the same way; five outputs: two pairs and one single.
  ReverbImpulseManager::update(mg.m, fileRequest(dir.path + "/hall-R.wav", 5));
  l = ReverbImpulseManager::impulses(mg.m);
  // Two pairs take four routes each and the fifth channel takes one: 2 * 4 + 1 = 9. The four
  // signals are shared by both pairs.
  ASSERT_EQ(l->routes.size(), 9u);
  EXPECT_EQ(l->routes[4].input, 2u);
  EXPECT_EQ(l->routes[4].signal, 0u);  // 4 mod 4
  EXPECT_EQ(l->routes[8].input, 4u);
  EXPECT_EQ(l->routes[8].output, 4u);
  EXPECT_EQ(l->routes[8].signal, 0u);  // (8 + 4 - 4) mod 4
}

TEST(ReverbImpulseManager, MonoPairIsNotTrueStereo) {
  TempDir dir;
  const std::string left = dir.make("room-l.wav", 1, 0.3);
  dir.make("room-r.wav", 1, 0.3);
  Manager mg;
  ReverbImpulseManager::update(mg.m, fileRequest(left, 2));
  const ConvPartitionList* l = ReverbImpulseManager::impulses(mg.m);
  EXPECT_FALSE(mg.m->current()->trueStereo);
  // The mono pair yields a single signal, so both routes have to point at signal 0.
  ASSERT_EQ(l->signals.size(), 1u);
  ASSERT_EQ(l->routes.size(), 2u);
  EXPECT_EQ(l->routes[1].signal, 0u);
}

TEST(ReverbImpulseManager, OverLongOrSlowFilesGiveNoImpulses) {
  TempDir dir;
  ImpulseCacheEntry e;
  ImpulseData d;
  ReverbImpulseManager::readImpulseFile(dir.make("long.wav", 1, 70.0, 8000), e, d);
  EXPECT_EQ(d.samples.size(), 0u);
  ReverbImpulseManager::readImpulseFile(dir.make("slow.wav", 1, 1.0, 800), e, d);
  EXPECT_EQ(d.samples.size(), 0u);
  // This file shares its 8000 Hz rate with long.wav, which shows that the length of 70 s, not the
  // rate, is why that one is refused.
  EXPECT_EQ(ReverbImpulseManager::readImpulseFile(dir.make("ok.wav", 1, 59.0, 8000), e, d), 3);
  EXPECT_EQ(d.samples.size(), 59u * 8000u);

  Manager mg;
  ReverbImpulseManager::update(mg.m, fileRequest(dir.path + "/long.wav", 2));
  // An unusable file leaves a list without signals, whereas an algorithmic definition gives a null
  // list. Code that takes the first signal has to check for both.
  ASSERT_NE(ReverbImpulseManager::impulses(mg.m), nullptr);
  EXPECT_TRUE(ReverbImpulseManager::impulses(mg.m)->signals.empty());
  ReverbImpulseManager::update(mg.m, fileRequest(dir.path + "/missing.wav", 2));
  EXPECT_TRUE(ReverbImpulseManager::impulses(mg.m)->signals.empty());
}

TEST(ReverbImpulseManager, UnreadableDataIsReportedAtMostFiveTimes) {
  TempDir dir;
  const std::string f = dir.make("cut.wav", 2, 1.0);
  // One second of 16-bit stereo at 44100 Hz needs 176400 bytes of samples, so 20000 bytes cut the
  // data short.
  ASSERT_EQ(truncate(f.c_str(), 20000), 0);  // the header still announces one second
  const test::ChildResult r = test::runInChild([&] {
    initBaseLibrary();
    for (int i = 0; i < 7; ++i) {
      ImpulseCacheEntry e;
      ImpulseData d;
      ReverbImpulseManager::readImpulseFile(f, e, d);
      if (d.samples.size() != 0) std::_Exit(3);
    }
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0);
  std::string five;
  for (int i = 0; i < 5; ++i) five += "failed to read " + f + "\n";
  // Compared as a whole, so seven failed reads must give five lines and nothing else.
  EXPECT_EQ(r.err, five);
}

TEST(ReverbImpulseManager, ChangedFileOnDiskGivesANewKey) {
  TempDir dir;
  const std::string f = dir.make("x.wav", 1, 0.2);
  uint8_t k0[16], k1[16];
  // The path is the same both times, so the digest has to take in something of the file itself.
  // With the path alone, the cache would go on serving the old impulses after the file was
  // replaced.
  ReverbImpulseManager::digest(fileRequest(f, 2), true, k0);
  dir.make("x.wav", 1, 0.3);
  ReverbImpulseManager::digest(fileRequest(f, 2), true, k1);
  EXPECT_NE(std::memcmp(k0, k1, 16), 0);
}

TEST(ReverbImpulseManager, BrokenRequestsAreInternalErrors) {
  // The expected text names the position of the failing check in the manager's source, so moving
  // that check means updating the string here. This request is of the in-memory kind but has no
  // data.
  test::expectInternalError(
      [] {
        Manager mg;
        ReverbImpulseManager::update(mg.m, dataRequest(nullptr));
      },
      "rev/reverb_impulse_manager.cc:233");
  // Here data is present, but the resampling factor is 10 instead of the 1 that the helper sets.
  test::expectInternalError(
      [] {
        ImpulseData d;
        d.channels = 1;
        d.samples = SimdVector(100);
        ImpulseRequest r = dataRequest(&d);
        r.definition.sources[0].resampling_factor = 10.0f;
        Manager mg;
        ReverbImpulseManager::update(mg.m, r);
      },
      "rev/reverb_impulse_manager.cc:241");
}

}  // namespace reverb_impulse_manager_test
}  // namespace vesk
