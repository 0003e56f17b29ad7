/*
 * Exercises a set of mappings that ties incoming MIDI messages to actions: how it is ordered, when
 * a new mapping replaces an old one, and how two sets are compared through a digest. The tests
 * build entries with mapping(), add them with setMapping() and mostly call sort() next, since
 * adding leaves the set unfit for comparison. The later tests take a target alone and check its
 * printed text and its ordering, which the set's texts and sort order build on. Checks that must
 * stop the program expect a source location as text.
 */
#include "eng/midimappings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace midimappings_test {

// Channels count from 0, with -1 for any channel, and a min and max of -1 mean no value range.
MidiMapping mapping(uint8_t kind, int32_t number, int8_t channel, MidiMappingTarget target,
                    bool priority = false, int32_t min = -1, int32_t max = -1) {
  MidiMapping m;
  // The value stays 0 and the constructor leaves the tag at 255, so tests that need others set
  // them on the result.
  m.source = MidiMsg(kind, number, 0, 7, channel);
  m.target = std::move(target);
  m.priority = priority;
  m.min = min;
  m.max = max;
  return m;
}

// Gives the source half of the texts in stored order, so one expected list checks order and
// content together.
std::vector<std::string> sources(const MidiMappings& set) {
  std::vector<std::string> out;
  for (const MidiMapping& m : set.entries()) out.push_back(m.sourceText().first);
  return out;
}

TEST(MidiMappings, NewSetIsEmptyWithValidDigest) {
  MidiMappings set;
  EXPECT_EQ(set.name(), "");
  EXPECT_EQ(set.channel(), -1);
  EXPECT_EQ(set.transposition(), 0);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.digestValid());
  EXPECT_TRUE(set.sameAs(MidiMappings()));
}

TEST(MidiMappings, SortsByPriorityKindNumberThenRange) {
  MidiMappings set;
  MidiMapping stop = mapping(MidiMsg::NoteOn, 40, -1, MidiMappingTarget::toggleStop(0, 1));
  // The value is not part of the source text, so this entry still prints as "Note 040 On".
  stop.source.value = 64;
  set.setMapping(stop, false);
  // Added as note 40, controller 66, controller 64 and expected as 64, 66, 40: the kind is
  // compared before the number, so the note goes last despite its lower number.
  set.setMapping(mapping(MidiMsg::Controller, 66, -1, MidiMappingTarget::sostenutoPedal()), false);
  set.setMapping(mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sustainPedal()), false);
  set.sort();
  EXPECT_EQ(sources(set), (std::vector<std::string>{"Controller 64", "Controller 66", "Note 040 On"}));

  // Priority outranks kind and number, so this note goes first. Among the entries for controller
  // 64, the range 10 to 20 precedes 30 to 40, and the entry without a range follows both.
  set.setMapping(mapping(MidiMsg::NoteOff, 1, 0, MidiMappingTarget::sustainPedal(), true), false);
  set.setMapping(mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sustainPedal(), false, 30, 40),
                 false);
  set.setMapping(mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sustainPedal(), false, 10, 20),
                 false);
  set.sort();
  EXPECT_EQ(sources(set), (std::vector<std::string>{"Note 001 Off / Channel1", "Controller 64|10|20",
                                                    "Controller 64|30|40", "Controller 64",
                                                    "Controller 66", "Note 040 On"}));
}

// Within one kind the number decides first, then channel, tag and target: number -1 precedes 7,
// channel -1 precedes 3, and tag 255 precedes 119.
TEST(MidiMappings, SortsWildcardsFirstAndTargetsByRank) {
  MidiMappings set;
  set.setMapping(mapping(MidiMsg::Controller, 7, 3, MidiMappingTarget::sustainPedal()), false);
  set.setMapping(mapping(MidiMsg::Controller, 7, -1, MidiMappingTarget::sostenutoPedal()), false);
  set.setMapping(mapping(MidiMsg::Controller, -1, 3, MidiMappingTarget::sustainPedal()), false);
  MidiMapping tagged = mapping(MidiMsg::Controller, 7, 3, MidiMappingTarget::toggleStop(0, 2));
  // The tag decides before the target rank does. With tag 255 this toggleStop(0, 2) would stand
  // ahead of SustainPedal instead of last.
  tagged.source.tag = 119;
  set.setMapping(tagged, false);
  set.setMapping(mapping(MidiMsg::Controller, 7, 3, MidiMappingTarget::toggleStop(0, 1)), false);
  set.sort();
  std::vector<std::string> texts;
  for (const MidiMapping& m : set.entries()) {
    texts.push_back(m.sourceText().first + " " + m.sourceText().second + " " +
                    std::to_string(m.source.tag));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Controller -1 / Channel4 {SustainPedal|0} 255",
                       "Controller 7 {SostenutoPedal|0} 255",
                       "Controller 7 / Channel4 {ToggleStop|12|0|1} 255",
                       "Controller 7 / Channel4 {SustainPedal|0} 255",
                       "Controller 7 / Channel4 {ToggleStop|12|0|2} 119",
                   }));
}

// The second argument of setMapping() asks for replacement. An old entry goes when the new pattern
// covers it: any channel covers channel 5, but channel 5 does not cover any channel.
TEST(MidiMappings, ReplacesOnlyWhereTheNewPatternCovers) {
  MidiMappings set;
  set.setMapping(mapping(MidiMsg::Controller, 64, 5, MidiMappingTarget::sustainPedal()), true);
  set.setMapping(mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sostenutoPedal()), true);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.at(0).source.channel, -1);
  EXPECT_EQ(set.at(0).target.action, "SostenutoPedal");

  set.setMapping(mapping(MidiMsg::Controller, 64, 5, MidiMappingTarget::sustainPedal()), true);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.at(1).source.channel, 5);
  // With false even an exact duplicate is added, which makes three entries.
  set.setMapping(mapping(MidiMsg::Controller, 64, 5, MidiMappingTarget::sustainPedal()), false);
  EXPECT_EQ(set.size(), 3u);
}

TEST(MidiMappings, UnsortedSetCannotBeCompared) {
  test::expectInternalError(
      [] {
        MidiMappings set;
        // One entry is in order by itself, yet adding it is enough to make the set refuse a
        // comparison. The expected location has to follow when lines move in that source file.
        set.setMapping(mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sustainPedal()),
                       false);
        set.sameAs(MidiMappings());
      },
      "eng/midimappings.cc:315");
}

TEST(MidiMappings, IndexBeyondEntriesIsAnInternalError) {
  test::expectInternalError([] { MidiMappings().at(0); }, "eng/midimappings.cc:418");
}

TEST(MidiMappings, SameActionWithDifferentFlagsIsAnInternalError) {
  test::expectInternalError(
      [] {
        MidiMappingTarget a = MidiMappingTarget::sustainPedal();
        MidiMappingTarget b = a;
        // Flags say which fields count, so two targets of one action with different flags have no
        // common list of fields to be ordered by.
        b.flags = MidiMappingTarget::kN;
        a.compare(b);
      },
      "eng/midimappings.cc:72");
}

TEST(MidiMappings, DigestSeesWhatTheTextsShow) {
  auto make = [](auto edit) {
    MidiMappings set;
    MidiMapping m = mapping(MidiMsg::Controller, 64, -1, MidiMappingTarget::sustainPedal());
    MidiMapping p = mapping(MidiMsg::NoteOn, 40, 0, MidiMappingTarget::toggleStop(2, 7), true);
    // The edit runs before the mappings are added and sorted, so the digest reflects it.
    edit(set, m, p);
    set.setMapping(m, false);
    set.setMapping(p, false);
    set.sort();
    return set;
  };
  const MidiMappings base = make([](MidiMappings&, MidiMapping&, MidiMapping&) {});
  struct Case {
    const char* name;
    bool same;
    MidiMappings set;
  };
  // The first three edits touch fields that the texts leave out, so those sets still match the
  // base. Name, range, number, target and priority all count.
  const Case cases[] = {
      {"value", true, make([](MidiMappings&, MidiMapping& m, MidiMapping&) { m.source.value = 9; })},
      {"tag", true, make([](MidiMappings&, MidiMapping& m, MidiMapping&) { m.source.tag = 119; })},
      {"bits", true, make([](MidiMappings&, MidiMapping& m, MidiMapping&) { m.source.bits = 14; })},
      {"name", false, make([](MidiMappings& s, MidiMapping&, MidiMapping&) { s.setName("x"); })},
      {"range", false, make([](MidiMappings&, MidiMapping& m, MidiMapping&) { m.max = 63; })},
      {"number", false,
       make([](MidiMappings&, MidiMapping& m, MidiMapping&) { m.source.number = 65; })},
      {"priority target", false,
       make([](MidiMappings&, MidiMapping&, MidiMapping& p) {
         p.target = MidiMappingTarget::toggleStop(2, 8);
       })},
      {"priority swapped", false,
       make([](MidiMappings&, MidiMapping& m, MidiMapping& p) {
         // Both texts stay the same and the priority changes hands, which also reverses the sorted
         // order; the digest must differ.
         m.priority = true;
         p.priority = false;
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(base.sameAs(c.set), c.same) << c.name;

  // No sort is needed after a header setter, and going back to -1 restores equality: the digest
  // depends on the current state, not on its history.
  MidiMappings channel = base;
  channel.setChannel(3);
  EXPECT_FALSE(base.sameAs(channel));
  channel.setChannel(-1);
  EXPECT_TRUE(base.sameAs(channel));
  MidiMappings transposed = base;
  transposed.setTranspose(-5);
  EXPECT_FALSE(base.sameAs(transposed));
}

TEST(MidiMappings, OutOfRangeHeaderStillGivesAValidDigest) {
  // A header error stops the mapping texts from counting: sets that differ only in a target
  // then fingerprint alike, and they stay comparable.
  auto make = [](MidiMappingTarget target, int32_t channel, int32_t transposition) {
    // The mapping is added before the header is set and no sort follows, so the test relies on the
    // setters to leave a valid digest.
    MidiMappings set;
    set.setMapping(mapping(MidiMsg::Controller, 64, -1, std::move(target)), false);
    set.setChannel(channel);
    set.setTranspose(transposition);
    return set;
  };
  struct Case {
    int32_t channel;
    int32_t transposition;
    bool same;
  };
  // Channels from -1 to 15 and transpositions from -127 to 127 are valid. The first four cases
  // step one past a limit; the last two sit on the limits, where the differing targets count
  // again.
  const Case cases[] = {{16, 0, true}, {-2, 0, true}, {0, 128, true}, {0, -128, true},
                        {15, 127, false}, {-1, -127, false}};
  for (const Case& c : cases) {
    const MidiMappings a = make(MidiMappingTarget::sustainPedal(), c.channel, c.transposition);
    const MidiMappings b = make(MidiMappingTarget::sostenutoPedal(), c.channel, c.transposition);
    EXPECT_TRUE(a.digestValid());
    EXPECT_EQ(a.sameAs(b), c.same) << c.channel << " " << c.transposition;
  }
}

TEST(MidiMappingTarget, PrintsEscapedTexts) {
  EXPECT_EQ(MidiMappingTarget::toggleStop(0, 1).toText(), "{ToggleStop|12|0|1}");
  EXPECT_EQ(MidiMappingTarget::toggleStop(2, 7).toText(), "{ToggleStop|12|2|7}");
  EXPECT_EQ(MidiMappingTarget::sustainPedal().toText(), "{SustainPedal|0}");
  // A bar separates fields and a percent sign starts an escape, so both are escaped inside a field
  // and cannot be taken for a separator.
  EXPECT_EQ(escapeMappingText("a|b"), "a%:b");
  EXPECT_EQ(escapeMappingText("100%"), "100%%");
  MidiMappingTarget t;
  t.action = "Custom";
  // The three flags sum to 22, which is printed ahead of the fields. secondArgument has no flag
  // here, so it is left out although it is set.
  t.flags = MidiMappingTarget::kPair | MidiMappingTarget::kFirstArgument | MidiMappingTarget::kN;
  t.pairFirst = 0.5f;
  t.pairSecond = 1.0f / 3.0f;
  t.firstArgument = "x|y";
  t.secondArgument = "not printed";
  t.n = -4;
  EXPECT_EQ(t.toText(), "{Custom|22|0.5:0.333333|x%:y|-4}");
}

// A result of -1 puts the left target first. Known actions go by rank, here stop, sustain,
// sostenuto; the name decides at equal rank, and the flagged fields come last.
TEST(MidiMappingTarget, ComparesRankNameThenFlaggedFields) {
  const MidiMappingTarget stop = MidiMappingTarget::toggleStop(0, 1);
  const MidiMappingTarget sustain = MidiMappingTarget::sustainPedal();
  const MidiMappingTarget sostenuto = MidiMappingTarget::sostenutoPedal();
  MidiMappingTarget other;
  other.action = "Aardvark";
  MidiMappingTarget longer = other;
  longer.action = "Aardvarks";
  EXPECT_EQ(stop.compare(sustain), -1);
  EXPECT_EQ(sostenuto.compare(sustain), 1);
  EXPECT_EQ(sostenuto.compare(other), -1);  // rank 3 before 100
  EXPECT_EQ(other.compare(longer), -1);     // a prefix first
  EXPECT_EQ(stop.compare(MidiMappingTarget::toggleStop(0, 2)), -1);
  EXPECT_EQ(MidiMappingTarget::toggleStop(10, 0).compare(MidiMappingTarget::toggleStop(9, 0)),
            -1);  // texts, byte-wise
  MidiMappingTarget hidden = stop;
  hidden.n = 5;  // not flagged: not compared
  EXPECT_EQ(stop.compare(hidden), 0);
  MidiMappingTarget nan = other;
  // A comparison with NaN is false both ways, so neither target is found smaller and the two count
  // as equal.
  nan.flags = MidiMappingTarget::kPair;
  nan.pairFirst = std::numeric_limits<float>::quiet_NaN();
  MidiMappingTarget one = nan;
  one.pairFirst = 1.0f;
  EXPECT_EQ(nan.compare(one), 0);
}

}  // namespace midimappings_test
}  // namespace vesk
