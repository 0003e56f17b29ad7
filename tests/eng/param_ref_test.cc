/*
 * Checks how a path of numbers is ordered, turned into text through a descriptor table, and used
 * to read single floats out of the user parameters. The table is installed by pointer for the
 * whole program, so the text tests share a fixture that sets it before a test and clears it
 * afterwards. The read tests fill the parameters under an edit lock, let it go, and then read
 * through ParamRef alone. Paths that cannot be resolved are expected to stop at a given source
 * location.
 */
#include "eng/param_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "eng/all_user_params.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/capture.h"

namespace vesk {
namespace param_ref_test {

// Numbers not listed keep the value a new ParamRef has. The list must fit into path, as the index
// is not checked.
ParamRef ref(std::initializer_list<uint16_t> numbers) {
  ParamRef r;
  int i = 0;
  for (uint16_t n : numbers) r.path[i++] = n;
  return r;
}

// Nodes 1 "A" and 2 "B" (elements counted from 1); node 3 has no alternative key.
std::vector<ParamDescriptor> table() {
  std::vector<ParamDescriptor> t(4);
  for (int i = 0; i < 4; ++i) t[i].id = i;
  t[1].name = "A";
  t[1].altName = "altA";
  t[1].label = "Label A";
  t[1].altLabel = "Alt A";
  t[1].translations = {{"fr", "Étiquette A"}};
  t[2].name = "B";
  t[2].altName = "altB";
  t[2].label = "Label B";
  t[2].altLabel = "Alt B";
  // With base 1 the number 4096 prints as element 1 and 4097 as element 2.
  t[2].base = 1;
  t[3].name = "C";
  return t;
}

class ParamRefText : public ::testing::Test {
 protected:
  // Only a pointer is handed over, so TearDown clears it before table_ goes away with the fixture.
  void SetUp() override { setParamDescriptorTable(&table_); }
  void TearDown() override { setParamDescriptorTable(nullptr); }
  std::vector<ParamDescriptor> table_ = table();
};

TEST(ParamRef, ComparesAllSixNumbersUnsigned) {
  EXPECT_EQ(ref({2}).compare(ref({2, 1})), -1);
  // The numbers must be compared as values: byte by byte on a little-endian machine, 00 10 would
  // sort below 0C 00.
  EXPECT_EQ(ref({4096}).compare(ref({12})), 1);
  EXPECT_EQ(ref({1, 2, 3}).compare(ref({1, 2, 3})), 0);
  ParamRef hidden = ref({1});
  hidden.path[5] = 9;  // beyond the end of the path, still compared
  EXPECT_EQ(ref({1}).compare(hidden), -1);
}

TEST_F(ParamRefText, KeyAndDisplayForms) {
  std::pair<std::string, std::string> key;
  ref({1, 2, 4096}).toText(key, false, "");
  EXPECT_EQ(key.first, "A.B[1]");
  EXPECT_EQ(key.second, "altA.altB[1]");

  // Starting with text in both strings shows that toText appends and does not replace.
  std::pair<std::string, std::string> shown{"x:", "y:"};
  ref({1, 2, 4097}).toText(shown, true, "");
  EXPECT_EQ(shown.first, "x:Label A Label B 2");
  EXPECT_EQ(shown.second, "y:Alt A Alt B 2");

  std::pair<std::string, std::string> french;
  ref({1, 2}).toText(french, true, "fr");
  // Node 2 has no French translation, so its alternative label stands in, and both strings receive
  // the same text.
  EXPECT_EQ(french.first, "Étiquette A Alt B");
  EXPECT_EQ(french.second, french.first);
}

TEST_F(ParamRefText, NamePrefersShortAlternative) {
  EXPECT_EQ(ref({1, 2}).name(0), "A.B");
  // The argument limits the length of the alternative: "altA.altB" has nine characters and fits
  // 100, while a limit of 0 falls back to the main names.
  EXPECT_EQ(ref({1, 2}).name(100), "altA.altB");
  EXPECT_EQ(ref({3}).name(0), "");  // empty alternative fits any limit
}

TEST_F(ParamRefText, BadPathsAreInternalErrors) {
  struct Case {
    ParamRef r;
    std::vector<ParamDescriptor> t;
    bool install;
    const char* where;
  };
  std::vector<ParamDescriptor> wrongId = table();
  // Position 2 now carries id 7, so the path number and the id found there disagree.
  wrongId[2].id = 7;
  const Case cases[] = {
      {ref({4096}), table(), true, "eng/param_ref.cc:324"},
      {ref({1}), table(), false, "eng/param_ref.cc:2773"},
      {ref({4}), table(), true, "eng/param_ref.cc:329"},
      {ref({1, 2}), wrongId, true, "eng/param_ref.cc:1568"},
  };
  for (const Case& c : cases) {
    test::expectInternalError(
        [&] {
          setParamDescriptorTable(c.install ? &c.t : nullptr);
          std::pair<std::string, std::string> texts;
          c.r.toText(texts, false, "");
        },
        c.where);
  }
}

TEST(ParamRefTopLevel, ReadsFloatsOfPartsOneAndFour) {
  AllUserParams params;
  {
    AllUserParams::EditLock edit(params, 5);
    params.output().final_sample_rate = 48000.0f;
    params.pedals().sustain = 0.25f;
    params.pedals().sostenuto = 0.5f;
    params.pedals().superSostenuto = 0.75f;
    params.mix().topLevelVolume = -3.0f;
    ReverbSettings& r = params.mix().reverb;
    r.rv_duration = 7.0f;
    r.P_dB = 8.0f;
    r.room_size = 9.0f;
    r.predelay = 10.0f;
    r.reflections_db = 11.0f;
    r.tone_control = 12.0f;
    r.envelope_decay_db = 13.0f;
    r.resampling_factor = 14.0f;
  }
  // Indexed by path number; the zeros at 0 and 6 only fill places that the loop below does not
  // read.
  const float expected[] = {0,    48000.0f, 0.25f, 0.5f,  0.75f, -3.0f, 0,    7.0f,
                            8.0f, 9.0f,     10.0f, 11.0f, 12.0f, 13.0f, 14.0f};
  for (uint16_t id = 1; id <= 14; ++id) {
    if (id == 6) continue;
    float out = -1.0f;
    EXPECT_TRUE(ParamRef::readTopLevelFloat(ref({id}), params, out)) << id;
    EXPECT_EQ(out, expected[id]) << id;
  }
  float untouched = 42.0f;
  EXPECT_FALSE(ParamRef::readTopLevelFloat(ref({2, 3}), params, untouched));
  EXPECT_FALSE(ParamRef::readTopLevelFloat(ref({6, 1}), params, untouched));
  EXPECT_EQ(untouched, 42.0f);
  // This lock is itself counted, so a count of 1 means that no other is still held.
  AllUserParams::Lock check(params, 5);
  EXPECT_EQ(params.lockCount(1), 1u);  // the reads released their locks
}

TEST(ParamRefTopLevel, UnknownNumberWarns) {
  const test::ChildResult r = test::runInChild([] {
    AllUserParams params;
    float out = 1.0f;
    if (ParamRef::readTopLevelFloat(ref({15}), params, out) || out != 1.0f) _exit(3);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0);
  EXPECT_NE(r.err.find("[3GR5]: bad id 15\n"), std::string::npos) << r.err;
}

TEST(ParamRefTopLevel, NonFloatNumbersAreInternalErrors) {
  // A lone 0 or 6 stops the program, whereas 15 only warns and {6, 1} is merely refused with
  // false.
  for (uint16_t id : {0, 6}) {
    test::expectInternalError(
        [id] {
          AllUserParams params;
          float out;
          ParamRef::readTopLevelFloat(ref({id}), params, out);
        },
        "eng/param_ref.cc:515");
  }
}

}  // namespace param_ref_test
}  // namespace vesk
