/*
 * Connects member functions of small HasSlots targets to signals, emits, and compares what ran
 * with what was expected. Listener targets append to a Log owned by the test, so the order of its
 * entries across several targets is the order of the calls; ByReference keeps the address of its
 * argument instead. Links are checked from both ends, through connectionCount() on the signal and
 * senders() on the target, because either side may be destroyed first. Each Log is declared before
 * its listeners, which hold a reference to it and must not outlive it.
 */
#include "bas/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using sigslot::HasSlots;
using sigslot::Signal0;
using sigslot::Signal1;
using sigslot::Signal2;

// Every slot call is appended to one shared log as "<name>.<slot>(<args>)".
struct Log {
  std::vector<std::string> calls;
};

struct Listener : HasSlots {
  Listener(Log& log, std::string name) : log(log), name(std::move(name)) {}
  void a() { log.calls.push_back(name + ".a"); }
  void b() { log.calls.push_back(name + ".b"); }
  void number(int v) { log.calls.push_back(name + ".number(" + std::to_string(v) + ")"); }
  // The bools go through std::to_string and so appear as digits: pair(true, false) on "first" is
  // logged as "first.pair(1,0)".
  void pair(bool x, bool y) {
    log.calls.push_back(name + ".pair(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  Log& log;
  std::string name;
};

struct Message {
  int value = 0;
};

struct ByReference : HasSlots {
  void take(const Message& m, unsigned offset) {
    // Only the address is stored, so it may be compared with the emitted object but not followed
    // once that object is gone.
    seen = &m;
    lastOffset = offset;
  }
  const Message* seen = nullptr;
  unsigned lastOffset = 0;
};

using Calls = std::vector<std::string>;

TEST(Sigslot, SameTargetAndMemberConnectedTwiceIsCalledOnce) {
  Log log;
  Listener l(log, "l");
  Signal0 s;
  s.connect(&l, &Listener::a);
  s.connect(&l, &Listener::a);
  s.emit();
  EXPECT_EQ(log.calls, Calls{"l.a"});
  EXPECT_EQ(s.connectionCount(), 1u);
  EXPECT_EQ(l.senders().size(), 1u);
}

TEST(Sigslot, TwoMembersOfOneTargetRunInConnectionOrderAndLeaveTogether) {
  Log log;
  Signal0 s;
  Listener keep(log, "keep");
  {
    // l dies at the end of this block and must take both of its connections along, so the signal's
    // count falls from 3 to 1.
    Listener l(log, "l");
    s.connect(&l, &Listener::b);
    s.connect(&keep, &Listener::a);
    s.connect(&l, &Listener::a);
    EXPECT_EQ(l.senders().size(), 1u);  // the signal is listed once
    s.emit();
    EXPECT_EQ(log.calls, (Calls{"l.b", "keep.a", "l.a"}));
  }
  log.calls.clear();
  EXPECT_EQ(s.connectionCount(), 1u);
  s.emit();
  EXPECT_EQ(log.calls, Calls{"keep.a"});
}

TEST(Sigslot, DestroyingTheSignalFirstLeavesTargetsClean) {
  Log log;
  auto l1 = std::make_unique<Listener>(log, "l1");
  auto l2 = std::make_unique<Listener>(log, "l2");
  Signal0 other;
  // This second signal stays connected to l1, so the list must shrink from two senders to exactly
  // this one when s goes.
  other.connect(l1.get(), &Listener::a);
  {
    Signal1<int> s;
    s.connect(l1.get(), &Listener::number);
    s.connect(l2.get(), &Listener::number);
    EXPECT_EQ(l1->senders().size(), 2u);
  }
  EXPECT_EQ(l1->senders().size(), 1u);
  EXPECT_EQ(l1->senders()[0], &other);
  EXPECT_TRUE(l2->senders().empty());
  l1.reset();  // must not touch the destroyed signal (ASan would see it)
  l2.reset();
  EXPECT_EQ(other.connectionCount(), 0u);
}

TEST(Sigslot, DestroyingATargetKeepsTheOthersInOrder) {
  Log log;
  Listener first(log, "first");
  Listener last(log, "last");
  Signal2<bool, bool> s;
  auto middle = std::make_unique<Listener>(log, "middle");
  s.connect(&first, &Listener::pair);
  s.connect(middle.get(), &Listener::pair);
  s.connect(&last, &Listener::pair);
  middle.reset();
  s.emit(true, false);
  EXPECT_EQ(log.calls, (Calls{"first.pair(1,0)", "last.pair(1,0)"}));
}

TEST(Sigslot, SignalWithoutConnectionsEmitsNothing) {
  Signal1<int> s;
  s.emit(3);
  EXPECT_EQ(s.connectionCount(), 0u);
}

TEST(Sigslot, ReferenceArgumentsAreNotCopied) {
  ByReference r;
  Signal2<const Message&, unsigned> s;
  s.connect(&r, &ByReference::take);
  Message m{42};
  s.emit(m, 17u);
  EXPECT_EQ(r.seen, &m);
  EXPECT_EQ(r.lastOffset, 17u);
}

TEST(Sigslot, EmissionAllocatesNothing) {
  ByReference r1, r2, r3;
  Signal2<const Message&, unsigned> s;
  s.connect(&r1, &ByReference::take);
  s.connect(&r2, &ByReference::take);
  s.connect(&r3, &ByReference::take);
  Message m{1};
  // Counting begins after the connections are made, so only the 100 emissions to three targets are
  // measured.
  test::MallocCounter counter;
  for (unsigned i = 0; i < 100; ++i) s.emit(m, i);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  EXPECT_EQ(r3.lastOffset, 99u);
}

struct Derived : Listener {
  using Listener::Listener;
  void c() { log.calls.push_back(name + ".c"); }
};

TEST(Sigslot, BaseClassMembersConnectAndDuplicateRebinds) {
  Log log;
  Derived d(log, "d");
  Signal0 s;
  s.connect(&d, &Listener::a);  // a member of a base of the target's class
  s.connect(&d, &Derived::c);
  s.emit();
  EXPECT_EQ(log.calls, (Calls{"d.a", "d.c"}));

  Derived other(log, "other");
  // Built outside a signal so that duplicate() can be tried directly: a null argument keeps the
  // target, another Derived replaces it.
  sigslot::Connection0<Derived> c(&d, &Derived::c);
  std::unique_ptr<sigslot::ConnectionBase0> same(c.duplicate(nullptr));
  std::unique_ptr<sigslot::ConnectionBase0> moved(c.duplicate(&other));
  EXPECT_EQ(same->target(), &d);
  EXPECT_EQ(moved->target(), &other);
  log.calls.clear();
  moved->emit();
  EXPECT_EQ(log.calls, Calls{"other.c"});

  // A HasSlots that is not a Derived still yields a connection object, but one whose target is
  // null.
  struct Unrelated : HasSlots {} u;
  std::unique_ptr<sigslot::ConnectionBase0> wrongClass(c.duplicate(&u));
  EXPECT_EQ(wrongClass->target(), nullptr);
}

}  // namespace
}  // namespace vesk
