/*
 * Checks a parameter set divided into four parts, each with its own lock, and a counter of
 * changes. Flags choose parts by bit, lock counts show what is held, and an accessor may be called
 * only while its part is locked. The tests cover default values, nested locking, the order in
 * which parts are taken, when an edit raises the counter, and copying chosen parts from one set to
 * another.
 */
#include "eng/all_user_params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace {

// Flags are sums of these bits: 5 means parts 1 and 4, and 15 means all four. counts() reports in
// this order.
constexpr uint32_t kParts[] = {1, 2, 4, 8};

std::vector<uint32_t> counts(const AllUserParams& p) {
  std::vector<uint32_t> out;
  for (uint32_t part : kParts) out.push_back(p.lockCount(part));
  return out;
}

TEST(AllUserParams, FreshSetHasTheDefaults) {
  AllUserParams p;
  EXPECT_EQ(p.changeCounter(), 0u);
  AllUserParams::Lock lock(p, 15);
  const MixParams& mix = p.mix();
  EXPECT_EQ(mix.diapason, 440.0f);
  EXPECT_EQ(mix.temperature, 15.0f);
  EXPECT_EQ(mix.temperament, 0u);
  EXPECT_EQ(mix.mixage_volume_db, -1.0f);
  EXPECT_EQ(mix.mixage_reverb_pc, 50.0f);
  EXPECT_EQ(mix.topLevelVolume, 0.0f);
  EXPECT_EQ(mix.reverb.enabled, 1u);
  EXPECT_EQ(mix.reverb.room_size, 10.0f);
  EXPECT_EQ(mix.reverb.resampling_factor, 1.0f);
  EXPECT_EQ(mix.reverb.rv_duration, 1.0f);
  EXPECT_TRUE(mix.reverb.ref.id.empty() && mix.reverb.ref.name.empty());
  EXPECT_TRUE(mix.textPairs.empty() && mix.mics.empty());
  const OutputParams& out = p.output();
  EXPECT_EQ(out.final_sample_rate, 0.0f);
  EXPECT_EQ(out.nchunk, 256u);
  EXPECT_EQ(out.hostBlockLength, 256);
  EXPECT_EQ(out.final_nb_channels, 0xFFFFFFFFu);
  EXPECT_EQ(out.keyb_of_channel, std::vector<uint32_t>(16, 0xFFFFFFFFu));
  EXPECT_TRUE(out.all_coupler_switch.empty() && out.all_stop_switch.empty());
  EXPECT_TRUE(p.records().empty());
  EXPECT_TRUE(p.mappings().sameAs(MidiMappings()));
  EXPECT_EQ(p.pedals().sustain, 0.0f);
  EXPECT_EQ(p.pedals().superSostenuto, 0.0f);
  const EngineStatus& status = p.status();
  EXPECT_EQ(status.noteToKey, std::vector<int32_t>(128, -1));
  EXPECT_EQ(status.levels.minLimiterGain, 1.0f);
  EXPECT_EQ(status.changeCount, 0u);
}

TEST(AllUserParams, LocksTheFlaggedPartsOnly) {
  AllUserParams p;
  p.lock(0);
  EXPECT_EQ(counts(p), (std::vector<uint32_t>{0, 0, 0, 0}));
  p.lock(5);
  EXPECT_EQ(counts(p), (std::vector<uint32_t>{1, 0, 1, 0}));
  // The same thread already holds 1 and 4, so these locks nest: their counts rise to 2, and each
  // lock needs its own unlock.
  p.lock(15);
  EXPECT_EQ(counts(p), (std::vector<uint32_t>{2, 1, 2, 1}));
  p.unlock(15);
  p.unlock(5);
  EXPECT_EQ(counts(p), (std::vector<uint32_t>{0, 0, 0, 0}));
  {
    AllUserParams::Lock outer(p, 1);
    {
      AllUserParams::Lock inner(p, 1);
      EXPECT_EQ(p.lockCount(1), 2u);
    }
    EXPECT_EQ(p.lockCount(1), 1u);
  }
  EXPECT_EQ(p.lockCount(1), 0u);
}

TEST(AllUserParams, TakesPartsInIncreasingOrder) {
  AllUserParams p;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // Holds part 4 until told otherwise, so that the second thread has to stop halfway through its
  // list.
  std::thread holder([&] {
    p.lock(4);
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.unlock(4);
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> done{false};
  std::thread taker([&] {
    p.lock(15);
    done = true;
    p.unlock(15);
  });
  // The taker holds 1 and 2 and waits for 4 before it touches 8.
  while (p.lockCount(2) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the taker time to reach part 8 if it didn't wait at 4. With the right order the checks
  // pass however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // These are EXPECTs and not ASSERTs: an early return would skip the release and the joins, and
  // destroying a running std::thread ends the program.
  EXPECT_EQ(p.lockCount(1), 1u);
  EXPECT_EQ(p.lockCount(8), 0u);
  EXPECT_FALSE(done);
  release = true;
  holder.join();
  taker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(counts(p), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(AllUserParams, EditLocksCountOnceForPartsOneTwoFour) {
  struct Case {
    uint32_t flags;
    bool clear;
    bool changes;
    uint32_t delta;
  };
  // An edit counts once however many parts it takes, so 15 adds 1 just as 4 does. Part 8 alone
  // adds nothing, nor does an edit whose flag was cleared.
  const Case cases[] = {{3, false, true, 1},  {15, false, true, 1}, {4, false, true, 1},
                        {8, false, false, 0}, {0, false, false, 0}, {3, true, false, 0}};
  for (const Case& c : cases) {
    AllUserParams p;
    {
      AllUserParams::EditLock edit(p, c.flags);
      if (c.clear) edit.setChangesVersion(false);
      EXPECT_EQ(edit.changesVersion(), c.changes) << c.flags;
    }
    // Compared after the EditLock is gone. The flag can be cleared at any time during the edit, as
    // the last row does, so the counter is judged only once the edit has ended.
    EXPECT_EQ(p.changeCounter(), c.delta) << c.flags;
  }
}

TEST(AllUserParams, UnlockedPartAccessIsAnInternalError) {
  test::expectInternalError(
      [] {
        AllUserParams p;
        // Part 1 is locked but doesn't cover the mappings; holding some part is not enough. The
        // status() case below holds none and ends at the same check.
        AllUserParams::Lock lock(p, 1);
        p.mappings();
      },
      "eng/all_user_params.cc:132");
  test::expectInternalError([] { AllUserParams().status(); }, "eng/all_user_params.cc:132");
}

TEST(AllUserParams, CopyPartsCopiesWholePartsAndCountsOnce) {
  AllUserParams src;
  {
    // This edit raises the counter of src to 1, and the later check for 1 shows that copying from
    // src doesn't raise it again.
    AllUserParams::EditLock edit(src, 15);
    src.mix().spare0 = 7;               // no group covers it; copyParts still copies it
    src.mix().limiter.gain_db = 3.0f;
    src.output().keyb_of_channel[0] = 2;
    src.records().resize(2);
    src.records()[1].texts[4] = "r";
    MidiMapping m;
    m.source = MidiMsg(MidiMsg::Controller, 64, 0, 7, -1);
    m.target = MidiMappingTarget::sustainPedal();
    src.mappings().setMapping(m, false);
    src.mappings().sort();
    src.pedals().spare = 9;
    src.pedals().sostenuto = 1.0f;
    src.status().levels.frames = 5;  // no group covers it; copyParts still copies it
  }
  AllUserParams dst;
  // Part 8 carries the status but not the mix, so levels.frames arrives while spare0 keeps its
  // default, and the counter stays at 0.
  AllUserParams::copyParts(dst, src, 8);
  EXPECT_EQ(dst.changeCounter(), 0u);
  {
    AllUserParams::Lock lock(dst, 15);
    EXPECT_EQ(dst.mix().spare0, 0);
    EXPECT_EQ(dst.status().levels.frames, 5);
  }
  AllUserParams::copyParts(dst, src, 15);
  EXPECT_EQ(dst.changeCounter(), 1u);
  EXPECT_EQ(src.changeCounter(), 1u);
  AllUserParams::Lock a(src, 15);
  AllUserParams::Lock b(dst, 15);
  EXPECT_EQ(dst.mix().spare0, 7);
  EXPECT_EQ(dst.mix().limiter.gain_db, 3.0f);
  EXPECT_EQ(dst.output().keyb_of_channel[0], 2u);
  ASSERT_EQ(dst.records().size(), 2u);
  EXPECT_EQ(dst.records()[1].texts[4], "r");
  EXPECT_TRUE(dst.mappings().sameAs(src.mappings()));
  EXPECT_EQ(dst.mappings().size(), 1u);
  EXPECT_EQ(dst.pedals().spare, 9u);
  EXPECT_EQ(dst.pedals().sostenuto, 1.0f);
  // Just the locks a and b remain: copyParts() has released the ones it took on both sets.
  EXPECT_EQ(counts(src), (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(counts(dst), (std::vector<uint32_t>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace vesk
