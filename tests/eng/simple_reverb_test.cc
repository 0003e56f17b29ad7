#include "rev/simple_reverb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "bas/ustream.h"
#include "dsp/samples_chunk.h"
#include "eng/archive.h"
#include "eng/rtupdatable.h"
#include "rev/reverb_param_io.h"
#include "rev/room_reverb.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

ReverbDefinition legacyRoom() {
  ReverbDefinition d;
  d.name = "Legacy reverb";
  d.id = "old-default";
  d.kind = 3;
  d.reserved = 1.8f;
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.spareFactor = 1.8f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0, 0.475f, 0.8833f, 1}, {0, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f, 0.0824f, 0.088f, 0.0883f, 0.0884f, 0.0912f},
                  {0.0806f, 0.0807f, 0.0836f, 0.0844f, 0.0866f, 0.0878f, 0.0892f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200;
  d.allpassDelays = {0.0028125f, 0.0042625f, 0.0055125f, 0.00695f};
  d.allpassGains = {0.4f, 0.55f, 0.7f, 0.84f};
  ReverbSource s;
  s.name = d.name;
  s.room_size = 15;
  s.rv_duration = 0.9f;
  s.resampling_factor = 1;
  d.sources = {s};
  return d;
}

// A definitions block of the legacy room and the file-impulse entry, in the stored layout.
std::vector<uint8_t> testBlock() {
  ReverbDefinition ext;
  ext.name = "Custom impulse";
  ext.id = "external_wav";
  ext.kind = 4;
  ext.channelDelays = {0};
  std::vector<ReverbDefinition> defs = {legacyRoom(), ext};
  DynamicMemUStream out;
  BinaryArchiveWriter w(out);
  writeReverbBlock(defs, w);
  return out.content();
}

struct Front {
  // The test definitions; with `builtIn`, the linked-in ones.
  explicit Front(bool builtIn = false) {
    if (builtIn) {
      SimpleReverb::create(reverb, &manager, nullptr);
      return;
    }
    block = testBlock();
    SimpleReverb::create(reverb, &manager, nullptr, block.data(), block.size());
  }
  void select(const ReverbSelection& s) {
    manager.beginUpdate();
    reverb.setReverb(s);
    manager.commitUpdate();
  }
  void run(SamplesChunk& chunk) {
    manager.enterRealTimeThread();
    manager.acquireForBlock();
    reverb.rtUpdate();
    manager.releaseIndex();
    reverb.process(chunk, chunk);
    manager.leaveRealTimeThread();
  }
  std::vector<uint8_t> block;
  RtUpdatableManager manager;
  SimpleReverb reverb;
};

ReverbSelection legacySelection() {
  ReverbSelection s;
  s.id = "old-default";
  s.name = "Legacy reverb";
  s.room_size = 15;
  s.rv_duration = 0.9f;
  s.wetGain = 1;
  s.dryGain = 0;
  return s;
}

// The legacy room's tail through the whole front (worker running, processing in place) decays
// in the time its combs are tuned to, and the audio side allocates nothing.
TEST(SimpleReverb, LegacyTailDecaysInItsCombTimeWithoutAllocating) {
  Front f;
  f.select(legacySelection());
  ASSERT_TRUE(f.reverb.workerRunning());
  SamplesChunk chunk;
  chunk.allocate(2, 64);
  std::vector<float> y;
  y.reserve(44100 + 64);
  test::MallocCounter counter;
  for (int k = 0; k < 44100 / 64; ++k) {
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < 64; ++i) chunk.channel(c)[i] = (k == 0 && i == 0) ? 1.0f : 0.0f;
    f.run(chunk);
    y.insert(y.end(), chunk.channel(0), chunk.channel(0) + 64);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  std::vector<double> e(y.size() + 1, 0.0);
  for (size_t i = y.size(); i-- > 0;) e[i] = e[i + 1] + double(y[i]) * y[i];
  double t5 = -1, t25 = -1;
  for (size_t i = 0; i < y.size(); ++i) {
    const double db = 10 * std::log10(e[i] / e[0]);
    if (t5 < 0 && db <= -5) t5 = i / 44100.0;
    if (t25 < 0 && db <= -25) t25 = i / 44100.0;
  }
  const double design = 0.9 * 15.0 / 21.0;
  EXPECT_NEAR((t25 - t5) * 3.0, design, 0.2 * design);
}

TEST(SimpleReverb, UnknownIdWarnsAndUsesTheFirstDefinition) {
  const test::ChildResult r = test::runInChild([] {
    Front f;
    ReverbSelection s = legacySelection();
    s.id = "no-such-room";
    s.threaded = false;
    f.select(s);
    if (f.reverb.room()->storedDefinition().id != "old-default") _exit(3);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_NE(r.err.find("Reverb id not found: no-such-room"), std::string::npos) << r.err;
}

TEST(SimpleReverb, ExternalImpulseGetsOneSourceWithTheSelectionsValues) {
  Front f;
  ReverbSelection s = legacySelection();
  int handle = 0;
  s.externalImpulse = &handle;
  s.enabled = false;
  s.name = "mine";
  s.room_size = 22;
  s.tone_control = 0.5f;
  f.select(s);
  const ReverbDefinition& d = f.reverb.room()->storedDefinition();
  EXPECT_EQ(d.id, "external_wav");
  ASSERT_EQ(d.sources.size(), 1u);
  EXPECT_EQ(d.sources[0].name, "mine");
  EXPECT_EQ(d.sources[0].room_size, 22.0f);
  EXPECT_EQ(d.sources[0].tone_control, 0.5f);
}

// The first source the room keeps once `s` is selected without the worker and 20 blocks ran.
ReverbSource sourceAfterRunning(Front& f, ReverbSelection s) {
  s.threaded = false;
  f.select(s);
  SamplesChunk chunk;
  chunk.allocate(2, 64);
  for (int k = 0; k < 20; ++k) f.run(chunk);
  return f.reverb.room()->storedDefinition().sources[0];
}

// A room size or pre-delay outside the reverb's range, as a damaged settings file may hold, is
// brought within it with a warning, and both the algorithmic and a synthesised room run with it
// (an absurd size once overflowed the synthesised impulse's length).
TEST(SimpleReverb, RoomSizeAndPredelayOutOfRangeAreBroughtInWithAWarning) {
  struct Case {
    const char* id;  // empty: the algorithmic test room
    float size, predelay, wantSize, wantPredelay;
    const char* warning;
  };
  const float huge = 1e32f, nan = std::nanf("");
  const float minSize = SimpleReverb::kMinRoomSize, maxSize = SimpleReverb::kMaxRoomSize;
  for (const Case c :
       {Case{"", 0.0f, 0, minSize, 0, "Reverb room size 0 out of range, using 0.1"},
        Case{"", -3.0f, 0, minSize, 0, "Reverb room size -3 out of range"},
        Case{"", nan, 0, minSize, 0, "Reverb room size nan out of range"},
        Case{"", huge, 0, maxSize, 0, "Reverb room size 1e+32 out of range, using 1000"},
        Case{"cathedral1", huge, 0, maxSize, 0, "using 1000"},
        Case{"cathedral1", 33, -1, 33, 0, "Reverb pre-delay -1 s out of range, using 0 s"},
        Case{"cathedral1", 33, huge, 33, SimpleReverb::kMaxPredelay,
             "Reverb pre-delay 1e+32 s out of range, using 10 s"},
        Case{"cathedral1", 33, nan, 33, 0, "Reverb pre-delay nan s out of range"}}) {
    const test::ChildResult r = test::runInChild([c] {
      Front f(*c.id != 0);
      ReverbSelection s = legacySelection();
      if (*c.id != 0) s.id = c.id;
      s.room_size = c.size;
      s.predelay = c.predelay;
      const ReverbSource src = sourceAfterRunning(f, s);
      if (src.room_size != c.wantSize || src.predelay != c.wantPredelay) _exit(3);
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0)
        << c.id << " " << c.size << " " << c.predelay << " " << r.exitStatus << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
}

// An impulse read from data takes a resampling factor and an envelope decay that a damaged
// settings file may hold out of range: they are replaced with a warning instead of stopping the
// program where the impulse is made.
TEST(SimpleReverb, ImpulseFromDataTakesOnlyUsableResamplingAndDecay) {
  struct Case {
    float factor, decayDb, wantFactor, wantDecayDb;
    const char* warning;
  };
  for (const Case c : {Case{0.0f, 0, 1, 0, "Reverb resampling factor 0 out of range, using 1"},
                       Case{10.0f, -1, 1, -1, "Reverb resampling factor 10 out of range"},
                       Case{std::nanf(""), 0, 1, 0, "Reverb resampling factor nan out of range"},
                       Case{2.0f, 3, 2, 0, "Reverb envelope decay 3 dB out of range, using 0 dB"},
                       Case{1.0f, std::nanf(""), 1, 0, "Reverb envelope decay nan dB"}}) {
    const test::ChildResult r = test::runInChild([c] {
      Front f;
      ReverbSelection s = legacySelection();
      s.id = "external_wav";
      s.resampling_factor = c.factor;
      s.envelope_decay_db = c.decayDb;
      const ReverbSource src = sourceAfterRunning(f, s);
      if (src.resampling_factor != c.wantFactor || src.envelope_decay_db != c.wantDecayDb) _exit(3);
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0)
        << c.factor << " " << c.decayDb << " " << r.exitStatus << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
}

// Settings the algorithmic room cannot run with switch the reverb off instead of stopping the
// program: the dry signal passes.
TEST(SimpleReverb, UnusableSettingsSwitchTheReverbOff) {
  struct Case {
    float rate;
    uint32_t block;
  };
  for (const Case c : {Case{0.0f, 64}, Case{-1.0f, 64}, Case{44100.0f, 30}, Case{44100.0f, 1024}}) {
    const test::ChildResult r = test::runInChild([c] {
      Front f;
      ReverbSelection s = legacySelection();
      s.sampleRate = c.rate;
      s.blockSize = c.block;
      s.dryGain = 0.5f;
      s.threaded = false;
      f.select(s);
      SamplesChunk chunk;
      chunk.allocate(2, c.block);
      for (int k = 0; k < 3; ++k) {
        for (uint32_t i = 0; i < c.block; ++i) chunk.channel(0)[i] = chunk.channel(1)[i] = 1.0f;
        f.run(chunk);
      }
      if (std::fabs(chunk.channel(0)[c.block - 1] - 0.5f) > 1e-6f) _exit(3);
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << c.rate << " " << c.block << r.err;
    EXPECT_NE(r.err.find("switched off"), std::string::npos) << r.err;
  }
}

TEST(SimpleReverb, ThreadedFlagStartsAndStopsTheWorker) {
  Front f;
  ReverbSelection s = legacySelection();
  s.threaded = false;
  f.select(s);
  EXPECT_FALSE(f.reverb.workerRunning());
  s.threaded = true;
  f.select(s);
  EXPECT_TRUE(f.reverb.workerRunning());
  s.threaded = false;
  f.select(s);
  EXPECT_FALSE(f.reverb.workerRunning());
  s.threaded = true;
  f.select(s);
  EXPECT_TRUE(f.reverb.workerRunning());
  // Destroyed below while the worker waits: the stop request ends its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(SimpleReverb, DefinitionsWithoutAnySourceAreRefused) {
  const test::ChildResult r = test::runInChild([] {
    ReverbDefinition ext;
    ext.id = "external_wav";
    ext.kind = 4;
    std::vector<ReverbDefinition> defs = {ext};
    DynamicMemUStream out;
    BinaryArchiveWriter w(out);
    writeReverbBlock(defs, w);
    RtUpdatableManager m;
    SimpleReverb rv;
    SimpleReverb::create(rv, &m, nullptr, out.content().data(), out.content().size());
  });
  EXPECT_NE(r.err.find("Internal Error [rev/simple_reverb.cc:104]"), std::string::npos) << r.err;
  const uint8_t junk[3] = {9, 9, 9};
  const test::ChildResult bad = test::runInChild([&] {
    RtUpdatableManager m;
    SimpleReverb rv;
    SimpleReverb::create(rv, &m, nullptr, junk, sizeof junk);
  });
  EXPECT_NE(bad.err.find("Internal Error [rev/simple_reverb.cc:26]"), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The linked-in definitions drive the front: the algorithmic room and a synthesised one both
// give a finite, audible tail.
TEST(SimpleReverb, OffersTheChoicesOfItsDefinitions) {
  RtUpdatableManager manager;
  SimpleReverb reverb;
  EXPECT_TRUE(reverb.choices().empty());
  SimpleReverb::create(reverb, &manager, nullptr);
  const std::vector<ReverbChoice>& choices = reverb.choices();
  ASSERT_EQ(choices.size(), 18u);
  EXPECT_EQ(choices.front().id, "cleanstudio");
  EXPECT_EQ(choices.front().name, "Clean studio");
  EXPECT_EQ(choices.back().id, "old-default");
}

TEST(SimpleReverb, BuiltinRoomsRenderThroughTheFront) {
  for (const char* id : {"old-default", "cleanstudio"}) {
    SCOPED_TRACE(id);
    Front f(true);
    ReverbSelection s = legacySelection();
    s.id = id;
    s.room_size = 12;
    s.rv_duration = 0.4f;
    f.select(s);
    SamplesChunk chunk;
    chunk.allocate(2, 64);
    float tail = 0;
    bool finite = true;
    for (int k = 0; k < 300; ++k) {
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 64; ++i) chunk.channel(c)[i] = (k == 0 && i == 0) ? 1.0f : 0.0f;
      f.run(chunk);
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 64; ++i) finite = finite && std::isfinite(chunk.channel(c)[i]);
      if (k > 20) tail = std::max(tail, chunk.peakAbs());
    }
    EXPECT_TRUE(finite);
    EXPECT_GT(tail, 1e-5f);
  }
}

// An organ file may name any block of 8 to 16384 frames in steps of 8, and a convolved room
// is cut into partitions of the block's multiples: blocks whose partitions the transforms
// cannot take switch the reverb off with a warning, where they stopped the program. Every
// block either plays the room or passes the dry signal; the powers of two play it.
TEST(SimpleReverb, BlocksAConvolvedRoomCannotBeCutIntoSwitchItOff) {
  std::vector<uint32_t> blocks = {1000, 4096, 16384};
  for (uint32_t b = 8; b <= 512; b += 8) blocks.push_back(b);
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    const test::ChildResult r = test::runInChild([&] {
      Front f(true);
      for (uint32_t block : blocks) {
        ReverbSelection s = legacySelection();
        s.id = "cleanstudio";
        s.room_size = 12;
        s.rv_duration = 0.4f;
        s.dryGain = 0.5f;
        s.blockSize = block;
        s.threaded = threaded;
        f.select(s);
        SamplesChunk chunk;
        chunk.allocate(2, block);
        // Silence first, so the change of settings has faded before the impulse.
        const uint32_t start = 16384;
        float dryError = 0, late = 0;
        for (uint32_t frame = 0; frame < start + 8192; frame += block) {
          for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < block; ++i)
              chunk.channel(c)[i] = frame + i == start ? 1.0f : 0.0f;
          f.run(chunk);
          for (uint32_t i = 0; i < block && frame + i >= start; ++i) {
            const float dry = frame + i == start ? 0.5f : 0.0f;
            dryError = std::max(dryError, std::fabs(chunk.channel(0)[i] - dry));
            if (frame + i > start) late = std::max(late, std::fabs(chunk.channel(0)[i]));
          }
        }
        std::fprintf(stderr, "block %u: %s\n", block,
                     late > 1e-5f ? "room" : dryError < 1e-6f ? "dry" : "?");
      }
    });
    ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    for (uint32_t block : blocks) {
      const bool room = r.err.find("block " + std::to_string(block) + ": room") != std::string::npos;
      const bool dry = r.err.find("block " + std::to_string(block) + ": dry") != std::string::npos;
      EXPECT_TRUE(room || dry) << block << r.err;
      const std::string refused =
          "in blocks of " + std::to_string(block) + " frames, switched off";
      EXPECT_EQ(dry, r.err.find(refused) != std::string::npos) << block << r.err;
      if ((block & (block - 1)) == 0 && block >= 16) {
        EXPECT_TRUE(room) << block << r.err;
      }
    }
    EXPECT_NE(r.err.find("block 24: dry"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vesk
