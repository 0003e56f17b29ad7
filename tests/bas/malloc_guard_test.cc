/*
 * Checks the guard that swaps a zone's allocation entries for its own and reports allocations made
 * on marked threads. The zone here is a plain record whose entries count their calls before
 * passing them to the C library, so a case can tell whether a call got through. Switching on and
 * off nests, and the zone's own entries come back with the last switch-off. The state is global,
 * so SetUp resets it before each case.
 */
#include "bas/malloc_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vesk {
namespace {

// The zone record's shape as the guard uses it: a version and the three entries.
struct FakeZone {
  // At version 8 the guard first has the zone made writable; a case below sets 7, where it does
  // not.
  unsigned version = 8;
  void* (*malloc)(FakeZone*, size_t) = nullptr;
  void* (*calloc)(FakeZone*, size_t, size_t) = nullptr;
  void (*free)(FakeZone*, void*) = nullptr;
};

int systemCalls = 0;
void* systemMalloc(FakeZone*, size_t n) { ++systemCalls; return std::malloc(n); }
void* systemCalloc(FakeZone*, size_t c, size_t n) { ++systemCalls; return std::calloc(c, n); }
void systemFree(FakeZone*, void* p) { ++systemCalls; std::free(p); }

FakeZone zone;
// What the guard gets when it asks for the default zone; a case sets it to null to have none.
FakeZone* zoneOrNull = &zone;
int writableCalls = 0;

using Guard = MallocGuard<FakeZone>;

// Like the real backtrace, the report's own text allocates through the zone.
void allocatingBacktrace(std::string& out) {
  // Enters the guarded malloc again while a report is being written, on the same marked thread;
  // this inner call must not start a report of its own.
  std::free(zone.malloc(&zone, 32));
  out = "  0 : frame\n";
}

class MallocGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = FakeZone{};
    zone.malloc = systemMalloc;
    zone.calloc = systemCalloc;
    zone.free = systemFree;
    zoneOrNull = &zone;
    systemCalls = 0;
    writableCalls = 0;
    // The guarded entries are static and receive just the zone, so they find their guard through
    // this pointer.
    Guard::setActive(&guard_);
  }
  void TearDown() override { Guard::setActive(nullptr); }

  // Allocates and frees once through the zone as the system would.
  static void allocateOnce() {
    // Four zone calls in all, two of which allocate; the counts in the cases below build on these
    // numbers.
    void* p = zone.malloc(&zone, 24);
    zone.free(&zone, p);
    void* q = zone.calloc(&zone, 2, 8);
    zone.free(&zone, q);
  }

  // The three hooks are, in order, finding the zone, making it writable and producing the
  // backtrace.
  Guard guard_{{[] { return zoneOrNull; }, [](FakeZone*) { ++writableCalls; },
                allocatingBacktrace}};
};

TEST_F(MallocGuardTest, NestedSwitchesInstallOnceAndRestoreOnTheLastOff) {
  guard_.set(true);
  guard_.set(true);
  EXPECT_EQ(zone.malloc, &Guard::guardedMalloc);
  // The second switch-on only raised the count; the zone was not prepared again.
  EXPECT_EQ(writableCalls, 1);
  guard_.set(false);
  EXPECT_EQ(zone.malloc, &Guard::guardedMalloc) << "one switch-on still holds";
  allocateOnce();
  EXPECT_EQ(systemCalls, 4) << "every entry reaches the system allocator";
  guard_.set(false);
  EXPECT_EQ(zone.malloc, &systemMalloc);
  EXPECT_EQ(zone.calloc, &systemCalloc);
  EXPECT_EQ(zone.free, &systemFree);
  // Two switch-ons were matched by two switch-offs, so a third has nothing to undo and ends the
  // process.
  EXPECT_DEATH(guard_.set(false), "Internal Error \\[bas/malloc_guard.h:609\\]");
}

TEST_F(MallocGuardTest, OldZonesAreWrittenWithoutChangingProtection) {
  zone.version = 7;
  guard_.set(true);
  EXPECT_EQ(writableCalls, 0);
  EXPECT_EQ(zone.free, &Guard::guardedFree);
  guard_.set(false);
  // Without a default zone only the count moves.
  zoneOrNull = nullptr;
  guard_.set(true);
  guard_.set(false);
  EXPECT_EQ(zone.malloc, &systemMalloc);
}

TEST_F(MallocGuardTest, ReportsOnlyMarkedThreadsAndNotItsOwnAllocations) {
  guard_.set(true);
  // The mark belongs to the calling thread, and the 1 is the number that its reports carry.
  guard_.markThread(true, 1);
  testing::internal::CaptureStderr();
  allocateOnce();  // malloc and calloc: two reports, each allocating inside itself
  // This thread carries no mark, so its two allocations go through without adding to the count of
  // 2 checked below.
  std::thread other(allocateOnce);
  other.join();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "Malloc attempted inside the forbidden thread 1 : ";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << err;
  EXPECT_EQ(err.find("  0 : frame\n" + line), 0u) << "the backtrace comes first: " << err;
  EXPECT_NE(err.find("..\n"), std::string::npos);
  EXPECT_EQ(guard_.reportCount(), 2);

  // Unmarked, the same thread is quiet; marks may change while the guard is on.
  guard_.markThread(false, 1);
  testing::internal::CaptureStderr();
  allocateOnce();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  guard_.set(false);
}

TEST_F(MallocGuardTest, StopsPrintingAfterTwentyReportsButStillAllocates) {
  guard_.markThread(true, 0);  // marking while off is allowed and reports nothing
  allocateOnce();
  guard_.set(true);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 15; ++i) allocateOnce();
  const std::string err = testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t at = err.find("forbidden thread 0"); at != std::string::npos;
       at = err.find("forbidden thread 0", at + 1))
    ++count;
  EXPECT_EQ(count, 20u);
  // 15 rounds with two allocations each are counted in full, although printing stopped at 20.
  EXPECT_EQ(guard_.reportCount(), 30);
  // 4 calls before the switch-on, 60 from the 15 rounds and 20 from backtraces make 84. The ten
  // unprinted reports took no backtrace.
  EXPECT_EQ(systemCalls, 4 + 15 * 4 + 20) << "plus each printed report's own allocation";
  guard_.markThread(false, 0);
  guard_.set(false);
}

TEST_F(MallocGuardTest, MisuseIsAnInternalError) {
  // Both 3 and -1 are outside the thread numbers that the guard accepts.
  EXPECT_DEATH(guard_.markThread(true, 3), "Internal Error \\[bas/malloc_guard.h:637\\]");
  EXPECT_DEATH(guard_.markThread(true, -1), "Internal Error \\[bas/malloc_guard.h:637\\]");
  // The guard is registered but not switched on, so a guarded entry that is called directly has no
  // system entry to pass the call to.
  EXPECT_DEATH(Guard::guardedMalloc(&zone, 1), "Internal Error \\[bas/malloc_guard.h:590\\]");
  EXPECT_DEATH(Guard::guardedCalloc(&zone, 1, 1), "Internal Error \\[bas/malloc_guard.h:597\\]");
  EXPECT_DEATH(Guard::guardedFree(&zone, nullptr), "Internal Error \\[bas/malloc_guard.h:603\\]");
}

}  // namespace
}  // namespace vesk
