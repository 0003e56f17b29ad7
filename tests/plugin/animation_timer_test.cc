/*
 * Drives a shared, reference-counted animation clock by calling tickAll() directly, so the
 * expected tick counts follow from the calls and not from elapsed time. Animations enter the
 * clock's list when started and leave it when stopped or destroyed, and the clock runs while the
 * list has entries. The fixture takes one reference before a test begins, and the reference counts
 * expected below include it.
 */
#include "plugin/animation_timer.h"

#include <gtest/gtest.h>

#include "tests/eng/expect_fatal.h"
#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

// The count goes up before the hook runs, so a pass in which the hook stops the timer is still
// counted.
struct Counter : AnimationTimer {
  int ticks = 0;
  std::function<void()> onTick;
  void tick() override {
    ++ticks;
    if (onTick) onTick();
  }
};

class AnimationTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    AnimationTimerManager::acquire(40);
  }
  // Tests end with different reference counts, the first one with none, so this releases until the
  // instance is gone and the next SetUp() can fix the interval anew.
  void TearDown() override {
    while (AnimationTimerManager::instance() != nullptr) AnimationTimerManager::release();
  }
  static AnimationTimerManager& clock() { return *AnimationTimerManager::instance(); }
};

TEST_F(AnimationTimerTest, FirstAcquireFixesTheIntervalAndLaterOnesCount) {
  AnimationTimerManager::acquire(100);
  EXPECT_EQ(clock().interval(), 40);
  EXPECT_EQ(clock().references(), 2);
  AnimationTimerManager::release();
  ASSERT_NE(AnimationTimerManager::instance(), nullptr);
  AnimationTimerManager::release();
  EXPECT_EQ(AnimationTimerManager::instance(), nullptr);
}

TEST_F(AnimationTimerTest, TheTimerRunsOnlyWhileSomethingAnimates) {
  Counter a, b;
  EXPECT_FALSE(clock().isTicking());
  a.startAnimation();
  // A second start adds no second entry: the count stays 1 and one pass gives a single tick.
  a.startAnimation();
  EXPECT_TRUE(clock().isTicking());
  EXPECT_EQ(clock().runningCount(), 1u);
  b.startAnimation();
  clock().tickAll();
  EXPECT_EQ(a.ticks, 1);
  EXPECT_EQ(b.ticks, 1);
  a.stopAnimation();
  a.stopAnimation();
  EXPECT_TRUE(clock().isTicking());
  {
    Counter c;
    c.startAnimation();
    EXPECT_EQ(clock().runningCount(), 2u);
  }
  // Destroying a running animation leaves the list like a stop.
  EXPECT_EQ(clock().runningCount(), 1u);
  b.stopAnimation();
  EXPECT_FALSE(clock().isTicking());
  clock().tickAll();
  EXPECT_EQ(b.ticks, 1);
}

TEST_F(AnimationTimerTest, StartsAndStopsDuringATickFollowTheSwapRemoveOrder) {
  Counter a, b, c, late;
  a.startAnimation();
  b.startAnimation();
  c.startAnimation();
  // a stops itself: c is swapped into its slot and waits for the next pass; b starts a timer
  // that is reached in the same pass.
  a.onTick = [&] { a.stopAnimation(); };
  b.onTick = [&] { late.startAnimation(); };
  // The list goes from [a, b, c] to [c, b] when a leaves slot 0. Slot 1 then runs b, which appends
  // late, and slot 2 runs late.
  clock().tickAll();
  EXPECT_EQ(a.ticks, 1);
  EXPECT_EQ(b.ticks, 1);
  EXPECT_EQ(c.ticks, 0);
  EXPECT_EQ(late.ticks, 1);
  // b's hook starts late again here, but late is already listed and gets one tick, making 2.
  clock().tickAll();
  EXPECT_EQ(a.ticks, 1);
  EXPECT_EQ(c.ticks, 1);
  EXPECT_EQ(late.ticks, 2);
  b.stopAnimation();
  c.stopAnimation();
  late.stopAnimation();
}

TEST_F(AnimationTimerTest, BrokenUseIsAnInternalError) {
  // The strings name the source line expected to fail, so they must follow when lines move in that
  // file. The bodies begin with the fixture's single reference: releasing under a running timer,
  // releasing once too often, and starting without a clock.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"plugin/animation_timer.cc:56", [] {
         Counter a;
         a.startAnimation();
         AnimationTimerManager::release();
       }},
      {"plugin/animation_timer.cc:54", [] {
         AnimationTimerManager::release();
         AnimationTimerManager::release();
       }},
      {"plugin/animation_timer.cc:40", [] {
         AnimationTimerManager::release();
         Counter a;
         a.startAnimation();
       }},
  };
  for (const auto& [where, body] : cases) test::expectInternalError(body, where);
}

struct Listener : sigslot::HasSlots {
  int ticks = 0;
  void onTick() { ++ticks; }
};

TEST_F(AnimationTimerTest, SignalTicksReachConnectedSlotsAndItsDeathStopsTheClock) {
  Listener first, second;
  {
    AnimationTimerSignal silent;
    silent.startAnimation();
    clock().tickAll();  // nothing connected: nothing happens
  }
  auto signal = std::make_unique<AnimationTimerSignal>();
  signal->signal.connect(&first, &Listener::onTick);
  signal->signal.connect(&second, &Listener::onTick);
  signal->startAnimation();
  clock().tickAll();
  clock().tickAll();
  EXPECT_EQ(first.ticks, 2);
  EXPECT_EQ(second.ticks, 2);
  EXPECT_TRUE(clock().isTicking());
  // The signal is destroyed while still running, and as it was the last entry, the clock stops
  // too.
  signal.reset();
  EXPECT_FALSE(clock().isTicking());
  EXPECT_EQ(clock().runningCount(), 0u);
  // The slots forgot the signal: destroying them later touches nothing.
}

}  // namespace
}  // namespace vesk
