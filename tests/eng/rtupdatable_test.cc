/*
 * Exercises the hand-over of payloads from a building side to a real-time side. An update is
 * opened with beginUpdate, filled through setPayload and published by commitUpdate; a block then
 * acquires it, its components adopt their parts, and the index is released. A replaced payload is
 * not freed in the block but by a later update, which the tests observe through a log that payload
 * destructors and hand-overs write to. The last tests break the calling rules and expect the
 * program to stop with a given message.
 */
#include "eng/rtupdatable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using test::expectFatalText;
using test::expectInternalError;

// A payload that logs its life and what it was handed over.
struct Log {
  std::vector<std::string> events;
};

// Keeps only a pointer to the log, so the Log must outlive its payloads; the tests declare it
// before the manager and components. Both logging methods build strings.
struct TestPayload : RtUpdatable::Payload {
  TestPayload(Log* l, std::string n) : log(l), name(std::move(n)) {}
  ~TestPayload() override { log->events.push_back("free " + name); }
  void handOver(Payload* older) override {
    log->events.push_back("handOver " + static_cast<TestPayload*>(older)->name + "->" + name);
  }
  Log* log;
  std::string name;
};

struct Component : RtUpdatable {
  explicit Component(RtUpdatableManager* m) : RtUpdatable(m) {}
  std::string currentName() const {
    auto* p = current<TestPayload>();
    return p ? p->name : "-";
  }
  std::string previousName() const {
    auto* p = static_cast<TestPayload*>(payload(1));
    return p ? p->name : "-";
  }
};

// One audio block's adoption step.
bool adoptBlock(RtUpdatableManager& m, std::initializer_list<Component*> cs, int mode = 1) {
  // Adoption happens only if acquireForBlock found a published update, but the index is released
  // either way, because a failed acquire still leaves taken() at kNone rather than kIdle.
  m.enterRealTimeThread();
  const bool got = m.acquireForBlock();
  if (got)
    for (Component* c : cs) c->adoptNewPayload(mode);
  m.releaseIndex();
  m.leaveRealTimeThread();
  return got;
}

TEST(RtUpdatable, FirstUpdateUsesIndexTwoThenOneThenRecyclesAfterRelease) {
  RtUpdatableManager m;
  Component c(&m);
  m.beginUpdate();
  EXPECT_EQ(m.preparing(), 2);
  EXPECT_TRUE(c.updateInProgress());
  m.commitUpdate();
  EXPECT_FALSE(c.updateInProgress());
  EXPECT_EQ(m.preparing(), RtUpdatableManager::kIdle);
  m.beginUpdate();
  EXPECT_EQ(m.preparing(), 1);
  m.commitUpdate();  // folds the unconsumed 2 into 1; 2 goes back to the free stack
  m.beginUpdate();
  EXPECT_EQ(m.preparing(), 2);
  m.commitUpdate();
}

TEST(RtUpdatable, AdoptionSwapsAndOldPayloadIsFreedByTheBuildingSide) {
  Log log;
  RtUpdatableManager m;
  Component a(&m), b(&m);
  m.beginUpdate();
  a.setPayload(new TestPayload(&log, "a1"));
  b.setPayload(new TestPayload(&log, "b1"));
  m.commitUpdate();
  // A published payload already counts as held, yet it becomes current only when a block adopts
  // it.
  EXPECT_EQ(a.payloadCount(), 1u);
  EXPECT_EQ(a.currentName(), "-");
  EXPECT_TRUE(adoptBlock(m, {&a, &b}));
  EXPECT_EQ(a.currentName(), "a1");
  EXPECT_EQ(b.currentName(), "b1");

  // An update in which b gets nothing leaves b on its current payload.
  m.beginUpdate();
  a.setPayload(new TestPayload(&log, "a2"));
  b.setPayload(nullptr);
  m.commitUpdate();
  EXPECT_EQ(b.payloadCount(), 1u);
  log.events.clear();
  {
    // The counter covers the adoption alone. Freeing a1 here would raise frees() and also add a
    // log entry.
    test::MallocCounter counter;
    EXPECT_TRUE(adoptBlock(m, {&a, &b}));
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.frees(), 0u);
  }
  EXPECT_TRUE(log.events.empty());  // a1 waits in the released slot
  EXPECT_EQ(a.currentName(), "a2");
  EXPECT_EQ(b.currentName(), "b1");
  // Opening the next update is what reclaims the slot the block released, so a1 dies on the
  // building side.
  m.beginUpdate();
  EXPECT_EQ(log.events, std::vector<std::string>{"free a1"});
  m.commitUpdate();
}

TEST(RtUpdatable, BlockWithoutUpdateAdoptsNothing) {
  RtUpdatableManager m;
  Component c(&m);
  m.enterRealTimeThread();
  EXPECT_TRUE(c.onRealTimeThread());
  EXPECT_FALSE(m.acquireForBlock());
  EXPECT_EQ(m.taken(), RtUpdatableManager::kNone);
  EXPECT_EQ(c.peekNewPayload(), nullptr);
  m.releaseIndex();
  EXPECT_EQ(m.taken(), RtUpdatableManager::kIdle);
  m.leaveRealTimeThread();
  EXPECT_FALSE(c.onRealTimeThread());
}

TEST(RtUpdatable, TwoCommitsBeforeABlockMergeWithNewerWinning) {
  Log log;
  RtUpdatableManager m;
  Component a(&m), b(&m), c(&m);
  m.beginUpdate();
  a.setPayload(new TestPayload(&log, "a1"));
  b.setPayload(new TestPayload(&log, "b1"));
  m.commitUpdate();
  m.beginUpdate();
  a.setPayload(new TestPayload(&log, "a2"));
  c.setPayload(new TestPayload(&log, "c2"));
  m.commitUpdate();
  // The second commit folds the unconsumed first one into itself: a2 takes over from a1 before a1
  // is freed, while b1, which has no newer rival, is carried along.
  EXPECT_EQ(log.events, (std::vector<std::string>{"handOver a1->a2", "free a1"}));
  EXPECT_TRUE(adoptBlock(m, {&a, &b, &c}));
  EXPECT_EQ(a.currentName(), "a2");
  EXPECT_EQ(b.currentName(), "b1");
  EXPECT_EQ(c.currentName(), "c2");
  // Both commits were merged into one, so the first block took everything and nothing is left for
  // a second.
  EXPECT_FALSE(adoptBlock(m, {&a, &b, &c}));
}

TEST(RtUpdatable, KeepPreviousModeHoldsOneOlderPayload) {
  Log log;
  RtUpdatableManager m;
  Component c(&m);
  for (int i = 1; i <= 3; ++i) {
    m.beginUpdate();
    c.setPayload(new TestPayload(&log, "p" + std::to_string(i)));
    m.commitUpdate();
    // After round 2 the component holds p2 and p1; round 3 makes p3 current and p2 previous,
    // pushing p1 out to wait for the next update.
    adoptBlock(m, {&c}, RtUpdatable::kAdoptKeepPrevious);
  }
  EXPECT_EQ(c.currentName(), "p3");
  EXPECT_EQ(c.previousName(), "p2");
  log.events.clear();
  m.beginUpdate();
  m.commitUpdate();
  EXPECT_EQ(log.events, std::vector<std::string>{"free p1"});
}

TEST(RtUpdatable, DestructionFreesEveryPayloadItHolds) {
  Log log;
  {
    RtUpdatableManager m;
    Component c(&m);
    m.beginUpdate();
    c.setPayload(new TestPayload(&log, "x1"));
    m.commitUpdate();
    adoptBlock(m, {&c});
    m.beginUpdate();
    c.setPayload(new TestPayload(&log, "x2"));
    m.commitUpdate();  // published, never adopted
  }
  // Sorted because the test fixes only that x1, the current payload, and x2, the unadopted one,
  // are each freed once, not in which order.
  std::sort(log.events.begin(), log.events.end());
  EXPECT_EQ(log.events, (std::vector<std::string>{"free x1", "free x2"}));
}

TEST(RtUpdatable, SetManagerRegistersAndDetaches) {
  RtUpdatableManager m;
  Component c(nullptr);
  EXPECT_EQ(m.componentCount(), 0u);
  c.setManager(&m);
  EXPECT_EQ(m.componentCount(), 1u);
  c.setManager(nullptr);
  EXPECT_EQ(m.componentCount(), 0u);
  EXPECT_EQ(c.manager(), nullptr);
}

TEST(RtUpdatable, MisuseStopsWithItsLocation) {
  const std::string f = "eng/rtupdatable.cc:";
  expectInternalError([] {
    RtUpdatableManager m, n;
    Component c(&m);
    // A component that has a manager cannot move straight to another one, though detaching it with
    // a null manager is allowed.
    c.setManager(&n);
  }, f + "12");
  expectInternalError([] {
    RtUpdatableManager m;
    Component c(&m);
    m.beginUpdate();
    m.commitUpdate();
    m.enterRealTimeThread();
    m.acquireForBlock();
    c.adoptNewPayload(3);
  }, f + "46");
  expectInternalError([] {
    RtUpdatableManager m;
    // No update is committed in between, so the run of begins must stop by the fourth at the
    // latest.
    for (int i = 0; i < 4; ++i) m.beginUpdate();
  }, f + "121");
  expectInternalError([] {
    Component c(nullptr);
    c.setPayload(nullptr);
  }, f + "193");
  expectInternalError([] {
    RtUpdatableManager m;
    Component c(&m);
    // Even a null payload is refused when no update is open.
    c.setPayload(nullptr);
  }, f + "194");
  expectInternalError([] {
    Log log;
    RtUpdatableManager m;
    Component c(&m);
    m.beginUpdate();
    c.setPayload(new TestPayload(&log, "a"));
    // A component takes one payload per update; the second call stops the program instead of
    // replacing the first.
    c.setPayload(new TestPayload(&log, "b"));
  }, f + "195");
  expectInternalError([] {
    RtUpdatableManager m;
    Component c(nullptr);
    m.unregister(&c);
  }, f + "229");
  expectInternalError([] {
    RtUpdatableManager m;
    Component c(&m);
    // Peeking needs a block: after entering the real-time thread and a failed acquire it returns
    // null, but here neither call was made.
    c.peekNewPayload();
  }, f + "234");
}

TEST(RtUpdatable, BothMailboxesFullPrintsTheExchangeState) {
  const test::ChildResult r = test::runInChild([] {
    RtUpdatableManager m;
    m.beginUpdate();
    m.commitUpdate();
    m.enterRealTimeThread();
    m.acquireForBlock();
    // Releasing outside a block pushes stray words until both mailboxes are full.
    for (int i = 0; i < 3; ++i) m.releaseIndex();
  });
  EXPECT_NE(r.err.find("very bad: old_free="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Internal Error [eng/rtupdatable.cc:175]"), std::string::npos) << r.err;
}

TEST(RtUpdatable, CorruptedPayloadGuardIsFatal) {
  expectFatalText([] {
    Log log;
    auto* p = new TestPayload(&log, "p");
    // The second number in the expected message is this overwritten guard value.
    p->guard = 0x12345678;
    delete p;
  }, "corrupted fe8e2aa0:12345678!!");
}

}  // namespace
}  // namespace vesk
