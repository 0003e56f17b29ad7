/*
 * Checks which pipes KeyboardAction lists for key, pedal, stop and coupler operations, in the
 * exact order it lists them. Builder functions assemble small KeyboardLayouts, and Rig loads one
 * by building it inside an update and then adopting it in the role of the real-time thread.
 * Rig::run turns a short text step into one call and gives the listed pipes back as text, so a
 * scenario is a table of steps and answers. An answer holds the pipes that change, started or
 * stopped according to the step. Further tests reload a layout over held keys, load faulty layouts
 * and count allocations.
 */
#include "eng/keyboard_action.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace keyboard_action_test {

// ikSrc is left alone here, since addCoupler sets it from the keyboard that receives the coupler.
// lo and hi are MIDI notes and both ends are covered: 60 to 61 couples two keys.
ParamCoupler coupler(int32_t tar, int32_t lo, int32_t hi, int32_t transpose = 0,
                     bool transitive = false) {
  ParamCoupler c;
  c.ikTar = tar;
  c.midiMin = lo;
  c.midiMax = hi;
  c.transpose = transpose;
  c.transitive = transitive;
  return c;
}

// Notes run upward without gaps, so low 60 with 4 keys gives 60, 61, 62 and 63. The extent shifts
// the pipe columns: with extent 2, note 60 sounds column 2; with extent 0, column 0.
KeyboardLayout::Keyboard keyboard(int32_t low, int32_t keys, uint32_t ranks, int32_t extent) {
  KeyboardLayout::Keyboard k;
  for (int32_t n = 0; n < keys; ++n) k.notes.push_back(low + n);
  k.rankCount = ranks;
  k.extent = extent;
  return k;
}

// Keyboard k must already be in the layout, because it is indexed directly. Stop and switch are
// appended together so that switch i belongs to stop i. The name uses the count before the push,
// so the first stop is S0.
void addStop(KeyboardLayout& l, size_t k, std::vector<int32_t> ranks, bool on) {
  l.keyboards[k].stops.push_back({"S" + std::to_string(l.keyboards[k].stops.size()), ranks});
  l.stopSwitches[k].push_back(on);
}

void addCoupler(KeyboardLayout& l, size_t k, ParamCoupler c, bool on) {
  // Overwrites any source the caller set, so a coupler always starts from the keyboard that holds
  // it.
  c.ikSrc = static_cast<int32_t>(k);
  l.keyboards[k].couplers.push_back(c);
  l.couplerSwitches[k].push_back(on);
}

// Sizes the switch lists but leaves the keyboards empty: the caller pushes them in index order
// before adding stops or couplers. A channel entry of -1 plays no keyboard.
KeyboardLayout emptyLayout(size_t keyboards) {
  KeyboardLayout l;
  l.channelKeyboard.assign(16, -1);
  l.couplerSwitches.resize(keyboards);
  l.stopSwitches.resize(keyboards);
  return l;
}

// One manual of 4 keys (60..63), 3 ranks, unison coupler; stop 1 draws rank 1, stop 2 draws
// ranks 1 and 2 (sharing rank 1), stop 0 (drawn) rank 0.
KeyboardLayout oneManual() {
  KeyboardLayout l = emptyLayout(1);
  l.keyboards.push_back(keyboard(60, 4, 3, 0));
  // Added first, so the unison coupler is coupler 0, the one that the step "cpl 0 0 0" switches
  // off.
  addCoupler(l, 0, coupler(0, 60, 63), true);
  addStop(l, 0, {0}, true);
  addStop(l, 0, {1}, false);
  addStop(l, 0, {1, 2}, false);
  l.channelKeyboard[0] = 0;
  return l;
}

// Great (extent 2) and Swell; the Swell-to-Great coupler covers only notes 60 and 61.
KeyboardLayout twoManuals() {
  KeyboardLayout l = emptyLayout(2);
  l.keyboards.push_back(keyboard(60, 4, 1, 2));
  l.keyboards.push_back(keyboard(60, 4, 1, 0));
  addCoupler(l, 0, coupler(0, 60, 63), true);
  addCoupler(l, 1, coupler(1, 60, 63), true);
  // This is coupler 1 of the Swell. Swell note 60 lands on Great column 0 + 2 = 2 and note 61 on
  // column 3, while 62 and 63 sound on the Swell only.
  addCoupler(l, 1, coupler(0, 60, 61), false);
  addStop(l, 0, {0}, true);
  addStop(l, 1, {0}, true);
  l.channelKeyboard[0] = 0;
  l.channelKeyboard[1] = 1;
  return l;
}

// Four keyboards A..D with A->B (transitive or not), B->C and C->D.
KeyboardLayout chain(bool transitive) {
  KeyboardLayout l = emptyLayout(4);
  for (int k = 0; k < 4; ++k) {
    l.keyboards.push_back(keyboard(60, 4, 1, 0));
    addCoupler(l, k, coupler(k, 60, 63), true);
    addStop(l, k, {0}, true);
    l.channelKeyboard[k] = k;
  }
  // Only this coupler varies. When it is transitive, note 60 of A reaches B and, through B's own
  // coupler, C, but not D. When it is plain, the note ends at B.
  addCoupler(l, 0, coupler(1, 60, 63, 0, transitive), true);
  addCoupler(l, 1, coupler(2, 60, 63), true);
  addCoupler(l, 2, coupler(3, 60, 63), true);
  return l;
}

struct Rig {
  // Declared before ka, which is constructed with its address, and therefore also destroyed after
  // it.
  RtUpdatableManager m;
  KeyboardAction ka{&m};
  std::vector<PipeRef> out;

  // The room is reserved up front so that listing pipes costs no allocation in the test that
  // counts them.
  Rig() { out.reserve(256); }
  explicit Rig(const KeyboardLayout& l) : Rig() { load(l); }

  // Builds the data between beginUpdate and commitUpdate, then acts as the real-time thread:
  // rtUpdate runs only if acquireForBlock returns true. reclaimFreed comes last, after the index
  // is released and the real-time role is given up. The rebuild tests call this again on a rig
  // that is already playing.
  void load(const KeyboardLayout& l) {
    m.beginUpdate();
    ka.buildData(l);
    m.commitUpdate();
    m.enterRealTimeThread();
    if (m.acquireForBlock()) ka.rtUpdate();
    m.releaseIndex();
    m.leaveRealTimeThread();
    m.reclaimFreed();
  }

  // Runs one scripted operation and returns the pipes it listed as "k/r/c ...".
  std::string run(const std::string& step) {
    std::istringstream in(step);
    std::string op;
    // Operands that a step leaves out stay 0: in "sus 1" the input ends after a, so b and c keep
    // these values.
    int a = 0, b = 0, c = 0;
    in >> op >> a >> b >> c;
    out.clear();
    // An unknown word fails the test instead of passing for a step that lists nothing.
    if (op == "on") ka.keyOn(a, b, out);
    else if (op == "off") ka.keyOff(a, b, out);
    else if (op == "sus") ka.setSustain(a != 0, out);
    else if (op == "sost") ka.setSostenuto(a != 0, out);
    else if (op == "ano") ka.allNotesOff(out);
    else if (op == "rel") ka.releasePedals(out);
    else if (op == "stop") ka.setStop(a, b, c != 0, out);
    else if (op == "cpl") ka.setCouplerBit(a, b, c != 0, out);
    else if (op == "clear") ka.clearAll();
    else ADD_FAILURE() << "bad step " << step;
    std::string s;
    for (const PipeRef& p : out)
      s += (s.empty() ? "" : " ") + std::to_string(p.group) + "/" + std::to_string(p.row) + "/" +
           std::to_string(p.column);
    return s;
  }
};

struct Step {
  const char* op;
  const char* pipes;
};

struct Scenario {
  const char* name;
  // A function rather than a finished layout, so that each scenario starts from a freshly built
  // one.
  KeyboardLayout (*layout)();
  std::vector<Step> steps;
};

// Scenario::layout takes no argument, so each form of the chain needs a function of its own.
KeyboardLayout chainTransitive() { return chain(true); }
KeyboardLayout chainPlain() { return chain(false); }

// Where a coupled key and a direct key share a position, it starts with the first and stops with
// the last. With the Swell coupled, Swell key 60 already sounds 0/0/2, so "on 0 60" lists nothing;
// releasing the Swell key stops only 1/0/0, and 0/0/2 ends when the Great key goes up.
TEST(KeyboardAction, ScriptedScenariosListTheRightPipes) {
  // Ranks shared by stops follow another rule than shared keys. With keys 60 and 62 down, stop 1
  // starts rank 1 and stop 2 adds only rank 2. Retiring stop 1 then silences rank 1 although stop
  // 2 also draws it, so key 61 gets just ranks 0 and 2.
  const std::vector<Scenario> table = {
      {"out-of-range notes, channels, stops and couplers are ignored",
       oneManual,
       {{"on 0 59", ""}, {"on 0 64", ""}, {"on 1 60", ""}, {"on 16 60", ""},
        {"on -1 60", ""}, {"off 0 99", ""}, {"stop 5 0 1", ""}, {"stop 0 7 1", ""},
        {"stop -1 0 1", ""}, {"stop 0 -2 0", ""}, {"cpl 0 3 1", ""}, {"cpl 9 0 1", ""},
        {"cpl 0 -1 0", ""}, {"on 0 60", "0/0/0"}}},
      {"a key pressed twice starts once",
       oneManual,
       {{"on 0 61", "0/0/1"}, {"on 0 61", ""}, {"off 0 61", "0/0/1"}, {"off 0 61", ""}}},
      {"sustain holds a released key until the pedal goes up",
       oneManual,
       {{"sus 1", ""}, {"on 0 60", "0/0/0"}, {"off 0 60", ""}, {"sus 0", "0/0/0"}}},
      {"sostenuto holds only keys down when it was pressed",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"sost 1", ""}, {"off 0 60", ""}, {"on 0 61", "0/0/1"},
        {"off 0 61", "0/0/1"}, {"sost 0", "0/0/0"}}},
      {"a key held by sostenuto and pressed again stops on its release",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"sost 1", ""}, {"off 0 60", ""}, {"on 0 60", ""},
        {"off 0 60", "0/0/0"}, {"sost 0", ""}}},
      {"sostenuto released under sustain passes the key to sustain, even pressed",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"sost 1", ""}, {"sus 1", ""}, {"sost 0", ""},
        {"sus 0", "0/0/0"}, {"off 0 60", ""}}},
      {"all notes off stops down keys, or hands them to sustain",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"on 0 62", "0/0/2"}, {"ano", "0/0/0 0/0/2"},
        {"sus 1", ""}, {"on 0 61", "0/0/1"}, {"on 0 63", "0/0/3"}, {"ano", ""},
        {"sus 0", "0/0/1 0/0/3"}}},
      {"releasing the pedals ends every hold",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"sost 1", ""}, {"sus 1", ""}, {"off 0 60", ""},
        {"on 0 61", "0/0/1"}, {"off 0 61", ""}, {"rel", "0/0/0 0/0/1"}, {"sus 0", ""}}},
      {"stops change with keys held, a shared rank starts once and stops with either",
       oneManual,
       {{"on 0 60", "0/0/0"}, {"on 0 62", "0/0/2"}, {"stop 0 1 1", "0/1/0 0/1/2"},
        {"stop 0 1 1", ""}, {"stop 0 2 1", "0/2/0 0/2/2"}, {"stop 0 1 0", "0/1/0 0/1/2"},
        {"on 0 61", "0/0/1 0/2/1"}, {"stop 0 2 0", "0/2/0 0/2/1 0/2/2"},
        {"stop 0 2 0", ""}, {"off 0 61", "0/0/1"}}},
      {"clearing keeps the drawn stops",
       oneManual,
       {{"stop 0 1 1", ""}, {"on 0 60", "0/0/0 0/1/0"}, {"sus 1", ""}, {"clear", ""},
        {"on 0 60", "0/0/0 0/1/0"}, {"off 0 60", "0/0/0 0/1/0"}}},
      {"the unison coupler is what sounds a keyboard's own keys",
       oneManual,
       {{"cpl 0 0 0", ""}, {"on 0 60", ""}, {"cpl 0 0 1", "0/0/0"}, {"cpl 0 0 0", "0/0/0"},
        {"off 0 60", ""}}},
      {"a coupler covers only its range and shares positions with the target's keys",
       twoManuals,
       {{"on 1 60", "1/0/0"}, {"on 1 63", "1/0/3"}, {"cpl 1 1 1", "0/0/2"},
        {"on 0 60", ""}, {"off 1 60", "1/0/0"}, {"cpl 1 1 0", ""}, {"off 0 60", "0/0/2"},
        {"on 1 61", "1/0/1"}, {"cpl 1 1 1", "0/0/3"}, {"cpl 1 1 0", "0/0/3"}}},
      {"a stop drawn sounds coupled positions of its keyboard too",
       twoManuals,
       {{"stop 0 0 0", ""}, {"cpl 1 1 1", ""}, {"on 1 60", "1/0/0"},
        {"stop 0 0 1", "0/0/2"}, {"stop 0 0 0", "0/0/2"}}},
      {"a transitive coupler carries a key through exactly one further coupler",
       chainTransitive,
       {{"on 0 60", "0/0/0 1/0/0 2/0/0"}, {"on 1 61", "1/0/1 2/0/1"},
        {"on 2 62", "2/0/2 3/0/2"}, {"off 0 60", "0/0/0 1/0/0 2/0/0"}}},
      {"a plain coupler carries a key one keyboard only",
       chainPlain,
       {{"on 0 60", "0/0/0 1/0/0"}, {"off 0 60", "0/0/0 1/0/0"}}},
  };
  for (const Scenario& sc : table) {
    SCOPED_TRACE(sc.name);
    // Each scenario gets its own rig, so held keys, pedals and switches do not carry over to the
    // next row.
    Rig rig(sc.layout());
    for (const Step& st : sc.steps) EXPECT_EQ(rig.run(st.op), st.pipes) << st.op;
  }
}

TEST(KeyboardAction, QueriesFollowKeysPedalsAndStops) {
  Rig rig(oneManual());
  EXPECT_EQ(rig.ka.keyboardCount(), 1u);
  EXPECT_EQ(rig.ka.keyCount(0), 4u);
  EXPECT_EQ(rig.ka.keyCount(3), 0u);
  EXPECT_EQ(rig.ka.stopCount(0), 3u);
  EXPECT_TRUE(rig.ka.isStopOn(0, 0));
  EXPECT_FALSE(rig.ka.isStopOn(0, 1));
  rig.run("sus 1");
  rig.run("on 0 61");
  rig.run("off 0 61");
  // The second argument is a key index, not a MIDI note: note 61 on a keyboard starting at 60 is
  // key 1. It still counts as active after its release because sustain holds it.
  EXPECT_TRUE(rig.ka.isKeyActive(0, 1));
  EXPECT_FALSE(rig.ka.isKeyActive(0, 0));
  EXPECT_FALSE(rig.ka.isKeyActive(0, 99));
  EXPECT_FALSE(rig.ka.isKeyActive(7, 0));
  // The stops are 0 to 2, so 3 is the first bad index. isKeyActive answers false for a missing
  // key, but isStopOn ends in an internal error.
  test::expectInternalError([&] { rig.ka.isStopOn(0, 3); }, "eng/keyboard_action.cc:497");
}

TEST(KeyboardAction, RebuildOfTheSameShapeKeepsHeldKeysAndDrawnStops) {
  Rig rig(oneManual());
  EXPECT_EQ(rig.run("on 0 60"), "0/0/0");
  EXPECT_EQ(rig.run("stop 0 1 1"), "0/1/0");
  EXPECT_EQ(rig.run("stop 0 0 0"), "0/0/0");
  EXPECT_EQ(rig.run("sus 1"), "");
  rig.load(oneManual());  // its switches say stop 0 on, stop 1 off: the running ones win
  EXPECT_TRUE(rig.ka.isStopOn(0, 1));
  EXPECT_FALSE(rig.ka.isStopOn(0, 0));
  EXPECT_EQ(rig.run("off 0 60"), "");
  // Only rank 1 is listed: stop 0 was retired before the reload and stayed so, and key 60 was held
  // by sustain alone.
  EXPECT_EQ(rig.run("sus 0"), "0/1/0");
}

TEST(KeyboardAction, RebuildOfAnotherShapeIgnoresReleasesOfOldKeys) {
  Rig rig(oneManual());
  EXPECT_EQ(rig.run("on 0 63"), "0/0/3");
  KeyboardLayout bigger = oneManual();
  // Key count, rank count and extent all change, which makes this another shape. The new keyboard
  // has no stops or couplers, so one of each is added again, and stopSwitches is cut to match.
  // couplerSwitches already has its single entry.
  bigger.keyboards[0] = keyboard(60, 8, 2, 1);
  bigger.keyboards[0].couplers.push_back(coupler(0, 60, 67));
  bigger.keyboards[0].stops.push_back({"S0", {0}});
  bigger.stopSwitches[0] = {true};
  rig.load(bigger);
  EXPECT_EQ(rig.run("off 0 63"), "");
  // Note 67 is key 7, and the extent of 1 moves it to column 8.
  EXPECT_EQ(rig.run("on 0 67"), "0/0/8");
  EXPECT_EQ(rig.run("stop 0 2 1"), "");
  EXPECT_EQ(rig.ka.stopCount(0), 1u);
}

TEST(KeyboardAction, BadIndicesFromTheLayoutAreWarnedAndIgnored) {
  KeyboardLayout l = oneManual();
  l.channelKeyboard[3] = 5;                                // no keyboard 5
  addCoupler(l, 0, coupler(4, 60, 63), true);               // no keyboard 4
  addCoupler(l, 0, coupler(0, 60, 63, 10), true);           // beyond the coupled range
  l.keyboards[0].stops[1].ranks = {1, 7, -1};               // ranks 7 and -1 do not exist
  // Capturing has to start before the rig is built, because the warnings come while the layout is
  // loaded.
  testing::internal::CaptureStderr();
  Rig rig(l);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MIDI channel 3 is given keyboard 5"), std::string::npos) << err;
  EXPECT_NE(err.find("coupler 1 targets keyboard 4"), std::string::npos) << err;
  EXPECT_NE(err.find("stop 1 names rank 7"), std::string::npos) << err;
  EXPECT_NE(err.find("stop 1 names rank -1"), std::string::npos) << err;
  EXPECT_EQ(rig.run("on 3 60"), "");
  EXPECT_EQ(rig.run("on 0 60"), "0/0/0");
  // Stop 1 still draws its valid rank 1; only its two bad entries are ignored.
  EXPECT_EQ(rig.run("stop 0 1 1"), "0/1/0");
  EXPECT_EQ(rig.run("off 0 60"), "0/0/0 0/1/0");
}

TEST(KeyboardAction, CouplerRangeOutsideItsKeyboardIsAnInternalError) {
  KeyboardLayout low = oneManual();
  // One below the lowest note, 60. The second case uses 64, one above the highest, so each end of
  // the range meets its own check.
  low.keyboards[0].couplers[0].midiMin = 59;
  test::expectInternalError([&] { Rig rig(low); }, "eng/keyboard_action.cc:30");
  KeyboardLayout high = oneManual();
  high.keyboards[0].couplers[0].midiMax = 64;
  test::expectInternalError([&] { Rig rig(high); }, "eng/keyboard_action.cc:32");
}

TEST(KeyboardAction, EventsDoNotAllocate) {
  Rig rig(twoManuals());
  KeyboardAction& ka = rig.ka;
  std::vector<PipeRef>& out = rig.out;
  // Counting starts once the layout is loaded and out has its room. out is not cleared between the
  // calls, so the pipes listed by all of them together must fit in the 256 reserved.
  test::MallocCounter counter;
  ka.keyOn(0, 60, out);
  ka.setCouplerBit(1, 1, true, out);
  ka.keyOn(1, 61, out);
  ka.setSustain(true, out);
  ka.keyOff(0, 60, out);
  ka.setSostenuto(true, out);
  ka.setStop(0, 0, false, out);
  ka.setStop(0, 0, true, out);
  ka.allNotesOff(out);
  ka.releasePedals(out);
  ka.clearAll();
  ka.keyOn(1, 60, out);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(KeyboardAction, ActionsBeforeAnyLayoutDoNothing) {
  RtUpdatableManager m;
  KeyboardAction ka(&m);
  // No layout has been built or adopted at this point, so each action has to return without
  // listing a pipe.
  std::vector<PipeRef> out;
  ka.keyOn(0, 60, out);
  ka.keyOff(0, 60, out);
  ka.setSustain(true, out);
  ka.setSostenuto(true, out);
  ka.allNotesOff(out);
  ka.releasePedals(out);
  ka.setStop(0, 0, true, out);
  ka.setCouplerBit(0, 0, true, out);
  ka.clearAll();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ka.keyboardCount(), 0u);
}

}  // namespace keyboard_action_test
}  // namespace vesk
