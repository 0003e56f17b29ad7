/*
 * Checks the built-in block of reverb definitions: that it decodes to its last byte, that the
 * decoded values match the literals here, and that id lookup, level weights and the list of
 * choices follow from them. Tests of stored values decode the block afresh and reach a room by
 * position or by id, so a change in either shows up. Small hand-made lists supply the cases the
 * block does not contain. No test depends on another having run.
 */
#include "rev/reverb_definitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace vesk {
namespace {

// The read is checked with EXPECT because ASSERT needs a void function. After a failed read the
// list still goes back to the caller, so the tests assert a size or a found index before indexing.
std::vector<ReverbDefinition> builtin() {
  std::vector<ReverbDefinition> defs;
  std::string error;
  EXPECT_TRUE(readReverbDefinitions(builtinReverbBlock(), builtinReverbBlockSize(), defs, &error))
      << error;
  return defs;
}

TEST(ReverbDefinitions, BuiltinBlockReadsExactlyToItsLastByte) {
  std::vector<ReverbDefinition> defs;
  std::string error;
  size_t consumed = 0;
  ASSERT_GT(builtinReverbBlockSize(), 0u) << "the block was not generated";
  ASSERT_TRUE(
      readReverbDefinitions(builtinReverbBlock(), builtinReverbBlockSize(), defs, &error, &consumed))
      << error;
  // A successful read alone would not notice bytes left over after the last definition.
  EXPECT_EQ(consumed, builtinReverbBlockSize());
  EXPECT_EQ(defs.size(), 19u);
}

TEST(ReverbDefinitions, TruncatedBlockIsRefusedAndLeavesNothing) {
  // Guards the cuts below: with 100 bytes or fewer the cut at 100 would shorten nothing, and with
  // size 0 the last cut would wrap round.
  ASSERT_GT(builtinReverbBlockSize(), 100u);
  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}, builtinReverbBlockSize() - 1}) {
    // Starts with two entries, so that an empty list afterwards proves the reader cleared it.
    std::vector<ReverbDefinition> defs(2);
    std::string error;
    EXPECT_FALSE(readReverbDefinitions(builtinReverbBlock(), cut, defs, &error)) << cut;
    EXPECT_TRUE(defs.empty());
    EXPECT_FALSE(error.empty());
  }
}

TEST(ReverbDefinitions, BuiltinRowsInStoredOrder) {
  struct Row {
    const char *id, *name;
    int kind;
    float reserved, pdb, room, duration, predelay;
  };
  const Row rows[] = {
      {"cleanstudio", "Clean studio", 1, 2.4f, 10, 12, 0.4f, 0},
      {"jazzstudio", "Jazz studio", 1, 2.4f, 7, 18, 0.7f, 0},
      {"room0", "Dry room", 1, 2.4f, 8, 10, 0.2f, 0},
      {"mediumhall1", "Small Hall", 1, 2.4f, 12, 20, 0.8f, 0},
      {"whcs", "Medium Hall", 1, 1.8f, 8, 30, 1.5f, 0.01f},
      {"largehall2", "Large Hall", 1, 1.8f, 12, 30, 1.6f, 0},
      {"concerthall", "Concert Hall", 1, 1.8f, 12, 30, 1.6f, float(650.0 / 44100.0)},
      {"church1", "Church", 1, 1.8f, 10, 18, 2.5f, 0},
      {"cathedral1", "Cathedral", 1, 1.8f, 10, 33, 3.5f, 0},
      {"tajmahal", "Taj Mahal", 1, 1.8f, 15, 30, 5, 0},
      {"elevator", "Elevator", 1, 1.8f, 24, 5, 2, 0},
      {"forest", "Broceliande", 1, 1.8f, 15, 15, 1, 0},
      {"longplate", "Long Plate", 1, 1.8f, 8, 20, 2, 0},
      {"vspringcn", "Super Spring", 1, 1.8f, 0, 30, 2.5f, 0},
      {"vspringcnx", "Hard Spring", 1, 1.8f, 0, 30, 2.5f, 0},
      {"vspringcnsmoo", "Smooth Spring", 1, 1.8f, 0, 30, 2.5f, 0},
      {"smallspeaker", "Small Speaker", 1, 1.8f, 30, 20, 1, 0},
      {"old-default", "Legacy reverb", 3, 1.8f, float(20.0 * std::log10(0.3)), 15, 0.9f, 0},
  };
  const auto defs = builtin();
  ASSERT_EQ(defs.size(), 19u);
  // The first 18 definitions have one source each. The last has none and is checked after the
  // loop.
  for (size_t i = 0; i < 18; ++i) {
    const Row& r = rows[i];
    const ReverbDefinition& d = defs[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(d.id, r.id);
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.kind, r.kind);
    EXPECT_EQ(d.reserved, r.reserved);
    ASSERT_EQ(d.sources.size(), 1u);
    const ReverbSource& s = d.sources[0];
    EXPECT_EQ(s.name, r.name);
    // Level and pre-delay get a tolerance here; RoundedConstantsAreStoredExactly compares the two
    // computed ones without any.
    EXPECT_NEAR(s.P_dB, r.pdb, 1e-4);
    EXPECT_EQ(s.room_size, r.room);
    EXPECT_EQ(s.resampling_factor, 1.0f);
    EXPECT_EQ(s.rv_duration, r.duration);
    EXPECT_NEAR(s.predelay, r.predelay, 1e-7);
    EXPECT_EQ(s.envelope_decay_db, 0.0f);
    EXPECT_EQ(s.reflections_db, 0.0f);
    EXPECT_EQ(s.tone_control, 0.0f);
  }
  const ReverbDefinition& ext = defs[18];
  EXPECT_EQ(ext.id, "external_wav");
  EXPECT_EQ(ext.name, "Custom impulse");
  EXPECT_EQ(ext.kind, 4);
  EXPECT_EQ(ext.reserved, 1.8f);
  EXPECT_TRUE(ext.sources.empty());
  EXPECT_TRUE(ext.impulseName.empty());
  EXPECT_EQ(ext.channelDelays, std::vector<float>{0.0f});
}

// The two values the room table gives rounded are stored exactly as the quantities they stand
// for: a 650-sample pre-delay at 44.1 kHz and the level of a gain of 0.3.
TEST(ReverbDefinitions, RoundedConstantsAreStoredExactly) {
  const auto defs = builtin();
  const int hall = findReverbDefinition(defs, "concerthall");
  const int legacy = findReverbDefinition(defs, "old-default");
  // A negative index would read outside the list. The values are 650 / 44100, about 0.014739, and
  // 20 log10(0.3), about -10.4576, each computed in double and then narrowed to float.
  ASSERT_TRUE(hall >= 0 && legacy >= 0);
  EXPECT_EQ(defs[hall].sources.at(0).predelay, float(650.0 / 44100.0));
  EXPECT_EQ(defs[legacy].sources.at(0).P_dB, float(20.0 * std::log10(0.3)));
}

TEST(ReverbDefinitions, LegacyRoomCarriesItsAlgorithmicParameters) {
  const auto defs = builtin();
  const int i = findReverbDefinition(defs, "old-default");
  ASSERT_GE(i, 0);
  const ReverbDefinition& d = defs[i];
  // EXPECT_EQ passes only if the block holds the very float that each decimal here converts to.
  EXPECT_EQ(d.earlyGain, 0.03f);
  EXPECT_EQ(d.distanceOffset, 0.5f);
  EXPECT_EQ(d.spareFactor, 1.8f);
  EXPECT_EQ(d.durationExponent, 1.0f);
  const std::vector<std::vector<float>> taps = {{0, 0.475f, 0.8833f, 1},
                                                {0, 0.5205f, 0.8963f, 1.0058f}};
  EXPECT_EQ(d.tapPositions, taps);
  ASSERT_EQ(d.combDelays.size(), 2u);
  EXPECT_EQ(d.combDelays[0].size(), 20u);
  EXPECT_EQ(d.combDelays[0].front(), 0.0803f);
  EXPECT_EQ(d.combDelays[0].back(), 0.1094f);
  EXPECT_EQ(d.combDelays[1].front(), 0.0806f);
  EXPECT_EQ(d.combDelays[1].back(), 0.1125f);
  EXPECT_EQ(d.filterOrder, 14);
  EXPECT_EQ(d.filterCutoff, 2200.0f);
  EXPECT_EQ(d.allpassDelays, (std::vector<float>{0.0028125f, 0.0042625f, 0.0055125f, 0.00695f}));
  EXPECT_EQ(d.allpassGains, (std::vector<float>{0.4f, 0.55f, 0.7f, 0.84f}));
}

TEST(ReverbDefinitions, SynthesisedRoomsKeepTheirCounts) {
  struct Row {
    const char* id;
    float early;
    // One number per spectrum: {8, 8} means two spectra with eight curves each, {14} a single one
    // with fourteen.
    std::vector<size_t> curves;
    size_t sections;
    float refDuration, refRoom, rate, first;
  };
  const Row rows[] = {
      {"cleanstudio", 0, {8}, 5, 0.4f, 12, 29400, 0.1f},
      {"room0", 6, {8, 8}, 5, 0.2f, 10, 29400, 0.68f},
      {"whcs", 0, {5}, 2, 1.5f, 30, 44100, 0},
      {"concerthall", -6, {7, 7, 7, 7}, 5, 1.6f, 30, 29400, 0.1f},
      {"church1", -3, {14}, 2, 2.5f, 18, 29400, 0.1f},
      {"longplate", 0, {12}, 0, 2, 20, 29400, 0.1f},
  };
  const auto defs = builtin();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const int i = findReverbDefinition(defs, r.id);
    ASSERT_GE(i, 0);
    const ReverbDefinition& d = defs[i];
    EXPECT_EQ(d.earlyLevelDb, r.early);
    // Asserted because the loop indexes the spectra by the expected count.
    ASSERT_EQ(d.spectra.size(), r.curves.size());
    for (size_t k = 0; k < r.curves.size(); ++k) EXPECT_EQ(d.spectra[k].size(), r.curves[k]);
    EXPECT_EQ(d.sections.size(), r.sections);
    EXPECT_EQ(d.refDuration, r.refDuration);
    EXPECT_EQ(d.refRoomSize, r.refRoom);
    EXPECT_EQ(d.synthRate, r.rate);
    EXPECT_EQ(d.seed, 98300u);
    EXPECT_EQ(d.firstReflection, r.first);
  }
}

// The expected weights follow from a = 10^(dB / 20), with w1 = a / (1 + a) and w2 = 1 / (1 + a).
// At 20 dB a is 10, which gives 10/11 and 1/11; at -10.45757 dB a is 0.3, which gives 0.3 / 1.3 =
// 0.2308. From -95 dB downwards the pair is 0 and 1.
TEST(ReverbDefinitions, LevelsBecomeTwoWeightsSummingToOne) {
  const struct {
    float db, w1, w2;
  } cases[] = {{-95.0f, 0.0f, 1.0f},
               {-200.0f, 0.0f, 1.0f},
               {0.0f, 0.5f, 0.5f},
               {-10.45757f, 0.2308f, 0.7692f},
               {-94.9f, 1.8e-5f, 1.0f},
               {20.0f, 10.0f / 11, 1.0f / 11},
               {-20.0f, 1.0f / 11, 10.0f / 11}};
  for (const auto& c : cases) {
    float w1 = -1, w2 = -1;
    reverbLevelWeights(c.db, w1, w2);
    EXPECT_NEAR(w1, c.w1, 1e-4f) << c.db;
    EXPECT_NEAR(w2, c.w2, 1e-4f) << c.db;
    EXPECT_NEAR(w1 + w2, 1.0f, 1e-6f) << c.db;
  }
  float w1 = -1, w2 = -1;
  // Comparisons with NaN are false, so a NaN level ends in the same pair as -95 dB instead of
  // spreading into the weights.
  reverbLevelWeights(std::nanf(""), w1, w2);  // not above -95
  EXPECT_EQ(w1, 0.0f);
  EXPECT_EQ(w2, 1.0f);
}

TEST(ReverbDefinitions, ChoicesAreEveryNamedSettingsEntryInStoredOrder) {
  const std::vector<ReverbDefinition> defs = builtin();
  const std::vector<ReverbChoice> choices = reverbChoices(defs);
  // Every definition but "external_wav" has exactly one entry, named like the definition.
  ASSERT_EQ(choices.size(), 18u);
  // Choice i can be matched with definition i because the one definition without a source is
  // stored last.
  for (size_t i = 0; i < choices.size(); ++i) {
    SCOPED_TRACE(defs[i].id);
    EXPECT_EQ(choices[i].id, defs[i].id);
    EXPECT_EQ(choices[i].name, defs[i].name);
    EXPECT_TRUE(choices[i].values == defs[i].sources[0]);
  }
  EXPECT_EQ(choices[8].id, "cathedral1");
  EXPECT_NEAR(choices[8].w1, 0.7597f, 1e-4f);  // 10 dB: a = 3.1623
  EXPECT_NEAR(choices[8].w2, 0.2403f, 1e-4f);
  EXPECT_EQ(choices[13].id, "vspringcn");  // 0 dB
  EXPECT_EQ(choices[13].w1, 0.5f);
  EXPECT_EQ(choices[13].w2, 0.5f);
  EXPECT_EQ(choices[17].id, "old-default");
  EXPECT_NEAR(choices[17].w1, 0.2308f, 1e-4f);
  EXPECT_NEAR(choices[17].w2, 0.7692f, 1e-4f);

  // A definition with two entries gives two choices; one without gives none.
  std::vector<ReverbDefinition> two(2);
  // two[1] keeps its default state without sources and must add nothing. Both choices take their
  // id from two[0], but name and level come from the source: -120 dB lies below the -95 dB floor.
  two[0].id = "x";
  two[0].sources.resize(2);
  two[0].sources[1].name = "second";
  two[0].sources[1].P_dB = -120.0f;
  const std::vector<ReverbChoice> c2 = reverbChoices(two);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[1].id, "x");
  EXPECT_EQ(c2[1].name, "second");
  EXPECT_EQ(c2[1].w1, 0.0f);
  EXPECT_EQ(c2[1].w2, 1.0f);
}

TEST(ReverbDefinitions, UnknownIdWarnsAndFallsBackToTheFirst) {
  std::vector<ReverbDefinition> defs(3);
  // The order matters: "bb" stands before "b", so a lookup that accepted a prefix would answer 1
  // for "b" instead of 2.
  defs[0].id = "a";
  defs[1].id = "bb";
  defs[2].id = "b";
  EXPECT_EQ(selectReverbDefinition(defs, "b"), 2u);
  EXPECT_EQ(selectReverbDefinition(defs, "bb"), 1u);
  // Runs in a child process so that the warning can be captured. A wrong index comes back as exit
  // status 3.
  const test::ChildResult r = test::runInChild([&] {
    if (selectReverbDefinition(defs, "nowhere") != 0) _exit(3);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0);
  EXPECT_NE(r.err.find("Reverb id not found: nowhere"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk
