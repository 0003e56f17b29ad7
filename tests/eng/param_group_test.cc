/*
 * Checks how group flags are set, queried and combined, then how whole parameter records are
 * compared, merged and copied group by group. There is one flag byte per group, and setGroups
 * turns the bytes into a list of indices to compare with a literal. The diff, merge and copy
 * functions take a mask of selected groups first and then the records; a diff or merge also
 * reports the groups concerned. A diff adds to flags already set, so a report is cleared before
 * reuse once it holds any. Diffs and merges of an AllUserParams run under its locks, while
 * copyMasked is called with none held.
 */
#include "eng/param_group.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace {

// A byte other than zero counts as set, so a flag of 2 is listed just like a flag of 1. Tests that
// care about the byte itself index the group directly.
std::vector<int> setGroups(const ParamGroup& g) {
  std::vector<int> out;
  for (int i = 0; i < ParamGroup::kGroups; ++i) {
    if (g[i] != 0) out.push_back(i);
  }
  return out;
}

// Both ends are included: range(2, 11) gives ten groups.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The result is ascending whatever the order of the excluded groups, so it can be compared with
// setGroups directly.
std::vector<int> allBut(std::vector<int> excluded) {
  std::vector<int> out;
  for (int i = 0; i < ParamGroup::kGroups; ++i) {
    bool skip = false;
    for (int e : excluded) skip = skip || e == i;
    if (!skip) out.push_back(i);
  }
  return out;
}

// Each value goes through set, so an aggregate identifier given here would expand into its groups.
// The callers pass single groups.
ParamGroup only(std::initializer_list<int> groups) {
  ParamGroup g;
  for (int i : groups) g.set(i, 1);
  return g;
}

ParamGroup all() {
  ParamGroup g;
  g.set(ParamGroup::kAll, 1);
  return g;
}

TEST(ParamGroup, AggregateIdentifiersCoverTheirGroups) {
  struct Case {
    int32_t id;
    std::vector<int> groups;
  };
  // Identifiers 5 and 25 name one group each, whereas those from 27 on stand for a fixed list: 28
  // covers groups 2 to 11, and 27 stands for group 12. 26 is absent because it is rejected, and 37
  // is valid but covers nothing.
  const Case cases[] = {
      {5, {5}},
      {25, {25}},
      {27, {12}},
      {28, range(2, 11)},
      {29, {14, 22}},
      {30, range(0, 15)},
      {31, range(16, 20)},
      {32, range(0, 20)},
      {33, {21}},
      {34, allBut({23})},
      {35, allBut({21, 23})},
      {36, range(0, 25)},
      {37, {}},
  };
  for (const Case& c : cases) {
    // One identifier goes through set, count, test and back to cleared. The flags start empty, so
    // setGroups shows exactly what set touched, and counting over the same identifier must find no
    // cleared group.
    ParamGroup g;
    g.set(c.id, 1);
    EXPECT_EQ(setGroups(g), c.groups) << c.id;
    std::pair<int32_t, int32_t> counter{0, 0};
    g.count(c.id, counter);
    EXPECT_EQ(counter.first, static_cast<int32_t>(c.groups.size())) << c.id;
    EXPECT_EQ(counter.second, 0) << c.id;
    EXPECT_EQ(g.test(c.id), !c.groups.empty()) << c.id;
    g.set(c.id, 0);
    EXPECT_TRUE(setGroups(g).empty()) << c.id;
  }
}

TEST(ParamGroup, TestLooksOnlyAtTheIdentifiersGroups) {
  EXPECT_TRUE(only({17}).test(31));
  // Groups 15 and 21 lie just outside 16 to 20, so a range one too wide at either end would show
  // here.
  EXPECT_FALSE(only({15, 21}).test(31));
  // 35 leaves out both 21 and 23; in the next check it is group 25 that makes the answer true.
  EXPECT_FALSE(only({21, 23}).test(35));
  EXPECT_TRUE(only({21, 25}).test(35));
  EXPECT_FALSE(all().test(37));
  // count adds to the counter instead of overwriting it. Identifier 28 spans ten groups, of which
  // only 3 is set: first goes from 1 to 2, and second from 1 to 10 for the nine cleared ones.
  // Group 12 is outside the span and is not counted.
  std::pair<int32_t, int32_t> counter{1, 1};
  only({3, 12}).count(28, counter);
  EXPECT_EQ(counter, (std::pair<int32_t, int32_t>{2, 10}));
}

TEST(ParamGroup, InvalidIdentifiersAreInternalErrors) {
  // 26 falls in the gap before the aggregates, 38 is past the last identifier and -1 is below the
  // first. set, test and count are all expected to fail at the same source position, so the
  // literal has to follow when that check moves.
  for (int32_t id : {26, 38, -1}) {
    test::expectInternalError([id] { ParamGroup().set(id, 1); }, "eng/param_group.cc:236");
  }
  test::expectInternalError([] { ParamGroup().test(26); }, "eng/param_group.cc:236");
  test::expectInternalError(
      [] {
        std::pair<int32_t, int32_t> c;
        ParamGroup().count(40, c);
      },
      "eng/param_group.cc:236");
}

TEST(ParamGroup, UniteAndIntersectTakeTheOtherBytes) {
  // Different nonzero bytes, 1 and 2, make visible which operand a result came from. The
  // operations below run on copies, so that seven and cleared can serve again.
  ParamGroup seven;
  seven.set(7, 1);
  ParamGroup cleared;
  EXPECT_EQ(setGroups(ParamGroup(cleared).unite(seven)), std::vector<int>{7});
  EXPECT_TRUE(setGroups(ParamGroup(seven).intersect(cleared)).empty());
  ParamGroup two;
  two.set(7, 2);
  EXPECT_EQ(ParamGroup(seven).unite(two)[7], 1);      // set flags stay
  EXPECT_EQ(ParamGroup(seven).intersect(two)[7], 2);  // set flags take the other byte
  ParamGroup a = only({1, 2});
  a.clear();
  EXPECT_EQ(a, ParamGroup());
}

// Edits side `which` of a three-set fixture under locks.
class ParamMerge : public ::testing::Test {
 protected:
  // The edit lock lives until the function returns, so the change is complete and the lock gone
  // before mergeTop takes its own.
  template <class F>
  void edit(AllUserParams& p, F f) {
    AllUserParams::EditLock lock(p, 15);
    f(p);
  }
  // The three locks are held across the whole merge, which reads all three sets and writes into a
  // and b. They are released on return, so a test has to lock again before it looks at the
  // outcome.
  ParamGroup::MergeResult mergeTop() {
    AllUserParams::Lock la(a, 15), lb(b, 15), lbase(base, 15);
    return ParamGroup::merge3TopLevel(all(), a, b, base, outA, outB);
  }
  // T cannot be deduced from a lambda, so callers name it, and the captureless lambda then
  // converts to the function pointer. With T given as float, the result is a copy taken under the
  // lock.
  template <class T>
  T read(AllUserParams& p, T (*get)(AllUserParams&)) {
    AllUserParams::Lock lock(p, 15);
    return get(p);
  }

  // Each test gets a new fixture object, so the three sets start from their defaults and both
  // reports start empty.
  AllUserParams a, b, base;
  ParamGroup outA, outB;
};

TEST_F(ParamMerge, OnlySideBChangedIsCopiedIntoA) {
  edit(b, [](AllUserParams& p) { p.mix().reverb.P_dB = -6.0f; });
  const auto result = mergeTop();
  EXPECT_EQ(read<float>(a, [](AllUserParams& p) { return p.mix().reverb.P_dB; }), -6.0f);
  // The expectations in this fixture follow one pattern: outA marks groups where a side moved away
  // from base, and outB those where the two sides disagreed. Both hold for group 5 here.
  EXPECT_EQ(setGroups(outA), std::vector<int>{5});
  EXPECT_EQ(setGroups(outB), std::vector<int>{5});
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
}

TEST_F(ParamMerge, SideAWinsWhenBothChanged) {
  edit(a, [](AllUserParams& p) { p.mix().mixage_volume_db = -3.0f; });
  edit(b, [](AllUserParams& p) { p.mix().mixage_volume_db = -9.0f; });
  // Both sides left base with different values. The conflict is settled for a, and b's -9 is
  // overwritten with -3.
  const auto result = mergeTop();
  EXPECT_EQ(read<float>(b, [](AllUserParams& p) { return p.mix().mixage_volume_db; }), -3.0f);
  EXPECT_EQ(setGroups(outA), std::vector<int>{12});
  EXPECT_EQ(setGroups(outB), std::vector<int>{12});
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

TEST_F(ParamMerge, SameChangeOnBothSidesCopiesNothing) {
  auto pairs = [](AllUserParams& p) { p.mix().textPairs = {{"k", "v"}}; };
  edit(a, pairs);
  edit(b, pairs);
  // Equal changes need no copy but still count as a departure from base, which is why outA reports
  // group 14 while outB stays empty.
  const auto result = mergeTop();
  EXPECT_EQ(setGroups(outA), std::vector<int>{14});
  EXPECT_TRUE(setGroups(outB).empty());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
}

TEST_F(ParamMerge, OnlySideAChangedIsCopiedIntoB) {
  edit(a, [](AllUserParams& p) {
    // The name travels to b together with the id, although a change of the name alone is not
    // counted as a difference by diffTopLevel.
    p.mix().reverb.ref = {"Hall", "hall"};
    p.mix().temperament = 3;
  });
  const auto result = mergeTop();
  // mergeTop has dropped its locks, so b is locked again for the direct reads.
  AllUserParams::Lock lock(b, 1);
  EXPECT_EQ(b.mix().reverb.ref.name, "Hall");
  EXPECT_EQ(b.mix().temperament, 3u);
  EXPECT_EQ(setGroups(outA), (std::vector<int>{1, 3}));
  EXPECT_EQ(setGroups(outB), (std::vector<int>{1, 3}));
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);
}

TEST_F(ParamMerge, SelectingMaskLimitsTheMerge) {
  edit(b, [](AllUserParams& p) {
    p.mix().diapason = 415.0f;
    p.mix().temperature = 20.0f;
  });
  AllUserParams::Lock la(a, 15), lb(b, 15), lbase(base, 15);
  ParamGroup::merge3TopLevel(only({13}), a, b, base, outA, outB);
  EXPECT_EQ(a.mix().temperature, 20.0f);
  // The diapason changed in b as well, but its group 0 is not selected, so a keeps 440.
  EXPECT_EQ(a.mix().diapason, 440.0f);
  EXPECT_EQ(setGroups(outB), std::vector<int>{13});
}

TEST(ParamGroupDiff, ComparesEachGroupByItsRule) {
  struct Case {
    const char* name;
    void (*change)(MixParams&);
    std::vector<int> groups;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  static float sNan;
  sNan = nan;
  // Each case lists the groups expected to differ after its change to one of two fresh sets. An
  // empty list stands for a field that the comparison ignores.
  const Case cases[] = {
      {"negative zero", [](MixParams& m) { m.diapason = 0.0f; }, {0}},
      {"reverb name only", [](MixParams& m) { m.reverb.ref.name = "other"; }, {}},
      {"reverb id", [](MixParams& m) { m.reverb.ref.id = "x"; }, {3}},
      {"two fields of group 4", [](MixParams& m) { m.reverb.envelope_decay_db = 1.0f; }, {4}},
      {"group 6", [](MixParams& m) { m.reverb.resampling_factor = 2.0f; }, {6}},
      {"wav", [](MixParams& m) { m.reverb.wav_filename = "a.wav"; }, {10}},
      {"limiter not grouped", [](MixParams& m) { m.limiter.gain_db = 5.0f; }, {}},
      {"mics not grouped", [](MixParams& m) { m.mics.resize(1); }, {}},
      {"several", [](MixParams& m) {
         m.reverb.enabled = 0;
         m.reverb.predelay = 1.0f;
         m.reverb.tone_control = 1.0f;
         m.reverb.reflections_db = 1.0f;
         m.mixage_reverb_pc = 1.0f;
       }, {2, 7, 8, 9, 11}},
  };
  for (const Case& c : cases) {
    AllUserParams x, y;
    AllUserParams::Lock lx(x, 15), ly(y, 15);
    // This case has its own two checks and leaves before the comparison with c.groups. -0.0f and
    // 0.0f must count as equal although their bits differ, which rules out a bytewise comparison.
    if (std::string(c.name) == "negative zero") {
      x.mix().diapason = -0.0f;
      c.change(y.mix());
      ParamGroup out;
      ParamGroup::diffTopLevel(all(), x, y, out);
      EXPECT_TRUE(setGroups(out).empty()) << c.name;
      // NaN against 1 must not be reported either. A plain != would be true here, so the rule has
      // to rest on a comparison that is false for NaN.
      x.mix().diapason = sNan;
      y.mix().diapason = 1.0f;
      ParamGroup::diffTopLevel(all(), x, y, out);
      EXPECT_TRUE(setGroups(out).empty()) << "NaN";
      continue;
    }
    c.change(y.mix());
    ParamGroup out;
    ParamGroup::diffTopLevel(all(), x, y, out);
    EXPECT_EQ(setGroups(out), c.groups) << c.name;
  }
}

TEST(ParamGroupDiff, SwitchTablesPedalsAndMappings) {
  OutputParams x, y;
  // The coupler tables differ only in the length of their first row, two entries against three,
  // and the extra entry is false. That still counts as a difference.
  x.all_coupler_switch = {{true, false}, {true}};
  y.all_coupler_switch = {{true, false, false}, {true}};
  y.final_nb_channels = 2;
  y.keyb_of_channel[3] = 1;   // no group
  y.hostBlockLength = 64;     // no group
  ParamGroup out = only({25});
  ParamGroup::diffSwitchTables(all(), x, y, out);
  EXPECT_EQ(setGroups(out), (std::vector<int>{17, 18, 25}));  // flags are never cleared

  out.clear();
  // The data is the same as before: group 18 still differs, but the narrower mask keeps it out of
  // the report.
  ParamGroup::diffSwitchTables(only({17}), x, y, out);
  EXPECT_EQ(setGroups(out), std::vector<int>{17});

  PedalParams p, q;
  q.spare = 5;  // not a pedal position
  out.clear();
  ParamGroup::diffGroup21(all(), p, q, out);
  EXPECT_TRUE(setGroups(out).empty());
  q.superSostenuto = 0.5f;
  ParamGroup::diffGroup21(all(), p, q, out);
  EXPECT_EQ(setGroups(out), std::vector<int>{21});

  MidiMappings m, n;
  out.clear();
  ParamGroup::diffMidiMappings(all(), m, n, out);
  EXPECT_TRUE(setGroups(out).empty());
  // A new name is enough to make mappings differ, unlike the name of a reverb.
  n.setName("mine");
  ParamGroup::diffMidiMappings(all(), m, n, out);
  EXPECT_EQ(setGroups(out), std::vector<int>{22});
}

TEST(ParamGroupMerge, SwitchTablesPedalsAndMappings) {
  OutputParams a, b, base;
  b.all_stop_switch = {{true}};
  a.nchunk = 128;
  ParamGroup outA, outB;
  // One call works in both directions: b's stop table goes into a as group 19, and a's nchunk goes
  // into b as group 20. The edits touch different groups, so neither is lost.
  auto r = ParamGroup::merge3SwitchTables(all(), a, b, base, outA, outB);
  EXPECT_EQ(a.all_stop_switch, b.all_stop_switch);
  EXPECT_EQ(b.nchunk, 128u);
  EXPECT_EQ(setGroups(outA), (std::vector<int>{19, 20}));
  EXPECT_EQ(setGroups(outB), (std::vector<int>{19, 20}));
  EXPECT_TRUE(r.first && r.second);

  PedalParams pa, pb, pbase;
  pb.sustain = 1.0f;
  // spare is changed next to sustain to show that the merge copies fields, not the whole struct.
  pb.spare = 3;
  outA.clear();
  outB.clear();
  r = ParamGroup::merge3Group21(all(), pa, pb, pbase, outA, outB);
  EXPECT_EQ(pa.sustain, 1.0f);
  EXPECT_EQ(pa.spare, 0u);  // not part of the group
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);

  MidiMappings ma, mb, mbase;
  ma.setTranspose(2);
  outA.clear();
  outB.clear();
  r = ParamGroup::merge3MidiMappings(all(), ma, mb, mbase, outA, outB);
  EXPECT_EQ(mb.transposition(), 2);
  EXPECT_TRUE(mb.sameAs(ma));
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second);
}

TEST(ParamGroupStatus, ComparesGroup23ByStampAndGroup24ByContent) {
  EngineStatus a, b;
  // Both tables are filled while changeCount stays equal in a and b, so the first diff finds
  // nothing. Code that changes stops or keys must change the stamp too, or a diff will not notice.
  b.stops = {{true, false}};
  b.keys = {{1u, 2u}};
  ParamGroup out;
  ParamGroup::diffGroups23and24(all(), a, b, out);
  EXPECT_TRUE(setGroups(out).empty());  // equal stamps: group 23 is equal
  b.changeCount = 5;
  ParamGroup::diffGroups23and24(only({24}), a, b, out);
  EXPECT_TRUE(setGroups(out).empty());  // not selected
  ParamGroup::diffGroups23and24(all(), a, b, out);
  EXPECT_EQ(setGroups(out), std::vector<int>{23});

  struct Case {
    const char* name;
    void (*change)(EngineStatus&);
  };
  // Each case changes one field and leaves changeCount alone, so the stamp plays no part. The
  // second case only lengthens noteToKey, which shows that its size is compared too.
  const Case cases[] = {
      {"key slot", [](EngineStatus& s) { s.noteToKey[60] = 3; }},
      {"key slot count", [](EngineStatus& s) { s.noteToKey.push_back(-1); }},
      {"model pending", [](EngineStatus& s) { s.modelPending = 1; }},
      {"model ready", [](EngineStatus& s) { s.modelReady = 1; }},
      {"model spare", [](EngineStatus& s) { s.modelSpare = 1; }},
      {"spare integer", [](EngineStatus& s) { s.spare24 = 1; }},
      {"channels", [](EngineStatus& s) { s.channels = 2; }},
  };
  for (const Case& c : cases) {
    EngineStatus x, y;
    c.change(y);
    ParamGroup o;
    ParamGroup::diffGroups23and24(all(), x, y, o);
    EXPECT_EQ(setGroups(o), std::vector<int>{24}) << c.name;
  }
  EngineStatus x, y;
  y.levels.frames = 9;  // mailboxes belong to no group
  y.load.frames = 9;
  ParamGroup o;
  ParamGroup::diffGroups23and24(all(), x, y, o);
  EXPECT_TRUE(setGroups(o).empty());
}

TEST(ParamGroupStatus, CopiesGroups23And24ButNotTheMailboxes) {
  EngineStatus src;
  src.keys = {{7u}};
  src.stops = {{true}};
  src.engineTime = 2.5;
  src.changeCount = 3;
  src.noteToKey[1] = 0;
  src.channels = 4;
  src.levels.frames = 11;
  src.load.frames = 12;
  // Copying group 24 alone leaves changeCount at 0, so the stamp travels with group 23. If the
  // tables were copied without it, later diffs would judge them by a stale stamp.
  EngineStatus only24;
  ParamGroup::copyGroups23and24(only({24}), src, only24);
  EXPECT_EQ(only24.noteToKey[1], 0);
  EXPECT_EQ(only24.channels, 4);
  EXPECT_TRUE(only24.keys.empty());
  EXPECT_EQ(only24.changeCount, 0u);
  EngineStatus both;
  ParamGroup::copyGroups23and24(only({23, 24}), src, both);
  EXPECT_EQ(both.keys, src.keys);
  EXPECT_EQ(both.stops, src.stops);
  EXPECT_EQ(both.engineTime, 2.5);
  EXPECT_EQ(both.changeCount, 3u);
  EXPECT_EQ(both.levels.frames, 0);
  EXPECT_EQ(both.load.frames, 0);
}

TEST(ParamGroupCopy, CopyMaskedCopiesOnlyMaskedGroupsAndAlwaysCounts) {
  AllUserParams src, dst;
  {
    // The block ends the edit lock before the first copy, as the copyMasked calls below are made
    // with no lock held.
    AllUserParams::EditLock edit(src, 15);
    src.mix().reverb.ref = {"Hall", "hall"};
    src.mix().diapason = 415.0f;
    src.output().nchunk = 64;
    src.pedals().sostenuto = 1.0f;
    src.mappings().setName("set");
    src.mappings().sort();
  }
  // An empty mask copies nothing, yet the call still counts as a change: the counter reads 1 here
  // and 2 after the next copy.
  ParamGroup::copyMasked(ParamGroup(), src, dst);
  EXPECT_EQ(dst.changeCounter(), 1u);
  ParamGroup::copyMasked(only({3, 20, 21, 22}), src, dst);
  EXPECT_EQ(dst.changeCounter(), 2u);
  AllUserParams::Lock lock(dst, 15);
  EXPECT_EQ(dst.mix().reverb.ref.name, "Hall");
  EXPECT_EQ(dst.mix().diapason, 440.0f);
  EXPECT_EQ(dst.output().nchunk, 64u);
  EXPECT_EQ(dst.pedals().sostenuto, 1.0f);
  EXPECT_EQ(dst.mappings().name(), "set");
  // The one lock on dst is the test's own, taken above, and src has none, so copyMasked leaves no
  // lock behind on either.
  EXPECT_EQ(dst.lockCount(1), 1u);
  EXPECT_EQ(src.lockCount(1), 0u);
}

TEST(ParamGroupCopy, UnsortedMappingsCannotBeMerged) {
  test::expectInternalError(
      [] {
        // One mapping added with false and not sorted afterwards is enough to make the merge end
        // in a fatal error. The copy test calls sort() on its mappings before handing them over.
        MidiMappings a, b, base;
        MidiMapping m;
        m.source = MidiMsg(MidiMsg::Controller, 64, 0, 7, -1);
        a.setMapping(m, false);
        ParamGroup outA, outB;
        ParamGroup::merge3MidiMappings(all(), a, b, base, outA, outB);
      },
      "eng/midimappings.cc:315");
}

}  // namespace
}  // namespace vesk
