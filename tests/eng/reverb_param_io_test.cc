/*
 * Tests how reverb definitions are stored as text and as binary. Sample definitions of kinds 1, 3
 * and 4 are turned into text or bytes by toText and toBinary and read back, and the results must
 * be equal to the originals. Other tests pin the exact byte layout, then patch version words at
 * known offsets, cut the data short or write a bad curve, and compare the error text. Expected
 * offsets depend on the field order and on the lengths of the names, so a change to the format
 * must be carried over here.
 */
#include "rev/reverb_param_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "bas/env.h"
#include "bas/ustream.h"

namespace vesk {
namespace {

// Sets the points directly, one value per abscissa, so the ids and the width are set up only once
// both vectors are in place.
InterpolatedData curve(std::vector<float> x, std::vector<float> y) {
  InterpolatedData t;
  t.x = std::move(x);
  t.values = std::move(y);
  t.resetIds();
  t.setWidthFromSizes();
  return t;
}

// A kind 3 record, with its delay tables filled and no spectra or sections. Its P_dB is a computed
// value of about -10.46 with no short decimal form, which shows whether the text format keeps
// floats exactly.
ReverbDefinition legacyReverb() {
  ReverbDefinition d;
  d.name = "Legacy reverb";
  d.id = "old-default";
  d.kind = 3;
  d.reserved = 1.8f;
  ReverbSource s;
  s.name = "Legacy reverb";
  s.P_dB = static_cast<float>(20.0 * std::log10(0.3));
  s.room_size = 15;
  s.resampling_factor = 1;
  s.rv_duration = 0.9f;
  d.sources.push_back(s);
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.spareFactor = 1.8f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0, 0.475f, 0.8833f, 1}, {0, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f, 0.0824f, 0.088f, 0.0883f, 0.0884f, 0.0912f,
                   0.0914f, 0.093f, 0.0942f, 0.0986f, 0.1021f, 0.1022f, 0.1024f, 0.1024f,
                   0.1028f, 0.1039f, 0.1071f, 0.1094f},
                  {0.0806f, 0.0807f, 0.0836f, 0.0844f, 0.0866f, 0.0878f, 0.0892f, 0.0897f,
                   0.0925f, 0.0941f, 0.0944f, 0.0976f, 0.0979f, 0.1019f, 0.1042f, 0.1051f,
                   0.1057f, 0.1058f, 0.1082f, 0.1125f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200;
  d.allpassDelays = {0.0028125f, 0.0042625f, 0.0055125f, 0.00695f};
  d.allpassGains = {0.4f, 0.55f, 0.7f, 0.84f};
  return d;
}

// The smallest record here: no sources and a single channel delay, which makes its bytes short
// enough to spell out in the layout test.
ReverbDefinition externalWav() {
  ReverbDefinition d;
  d.name = "Custom impulse";
  d.id = "external_wav";
  d.kind = 4;
  d.reserved = 1.8f;
  d.channelDelays = {0};
  return d;
}

// A small synthesised room with every kind-1 field filled.
ReverbDefinition generatedRoom() {
  ReverbDefinition d;
  d.name = "Concert Hall";
  d.id = "concerthall";
  d.kind = 1;
  d.reserved = 1.8f;
  ReverbSource s;
  s.name = d.name;
  s.P_dB = 12;
  s.room_size = 30;
  s.resampling_factor = 1;
  s.rv_duration = 1.6f;
  s.predelay = 650.0f / 44100.0f;
  d.sources.push_back(s);
  d.earlyLevelDb = -6;
  d.frequencyMap = curve({0, 22050}, {0, 22050});
  d.decayScale = curve({100, 1000, 10000}, {1.3f, 1, 0.6f});
  d.durationWeight = curve({0, 20000}, {1, 1});
  // Levels depend on both group and slice, so mixed-up lists cannot compare equal: at 500 Hz slice
  // 2 holds -8 in the first group and -9 in the second.
  for (int g = 0; g < 2; ++g) {
    std::vector<KeyedCurve> group;
    for (int k = 0; k < 7; ++k)
      group.push_back({0.1f * k, curve({50, 500, 5000, 15000},
                                       {-3.0f * k, -4.0f * k - g, -6.0f * k, -20.0f - 9 * k})});
    d.spectra.push_back(group);
  }
  for (int i = 0; i < 5; ++i) {
    ReverbSection sec;
    sec.times = {0.01f * i, 0.02f * i + 0.003f};
    sec.amplitudes = {1, 0.5f};
    sec.chirpPowers = {1.5f, 2};
    sec.durations = {0.05f, 0.08f};
    sec.chirpTops = {8000, 6000};
    // One entry against two times, and spectra of different lengths: tables are stored with their
    // own sizes, and the round trip must not even them out.
    sec.late = {0.7f};
    sec.spectra = {curve({100, 10000}, {0, -6.0f - i}), curve({100}, {-1})};
    d.sections.push_back(sec);
  }
  d.refDuration = 1.6f;
  d.refRoomSize = 30;
  d.toneTimes = {0, 0.5f, 2};
  d.tonePivots = {1000, 800, 500};
  d.toneSlopes = {0, -1, -3};
  d.toneSlopeMin = -6;
  d.toneSlopeMax = 3;
  d.toneDecayWeight = curve({0, 1}, {1, 0.25f});
  d.synthRate = 29400;
  d.seed = 98300;
  d.firstReflection = 0.1f;
  return d;
}

// Despite its name, the archive class writes when it is built on an output stream, and
// readReverbBlockText then emits the definitions. One function serves both directions, which is
// why `defs` is not const.
std::string toText(std::vector<ReverbDefinition>& defs) {
  std::ostringstream out;
  TextArchiveReader ar(out);
  readReverbBlockText(defs, ar);
  EXPECT_EQ(ar.error(), "");
  return out.str();
}

// Binary has a separate writer, unlike text, so reading and writing can drift apart; the
// round-trip test guards against that.
std::vector<uint8_t> toBinary(std::vector<ReverbDefinition>& defs) {
  DynamicMemUStream s;
  BinaryArchiveWriter ar(s);
  writeReverbBlock(defs, ar);
  EXPECT_EQ(ar.error(), "");
  return s.content();
}

// Reads a block; returns the error and how many bytes were left unread.
std::string readBinary(const std::vector<uint8_t>& bytes, std::vector<ReverbDefinition>& defs,
                       int64_t* left = nullptr) {
  MemUStream s(bytes.data(), bytes.size());
  BinaryArchiveReader ar(s);
  readReverbBlock(defs, ar);
  if (left) *left = static_cast<int64_t>(bytes.size()) - s.tell();
  return ar.error();
}

// Overwrites four bytes in little-endian order: 258 becomes 2, 1, 0, 0. The caller must leave room
// for four bytes from `at`.
void putU32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Goes from memory to text, to memory, to binary and back, comparing records after both reads. The
// final text must match the first one, and no byte may be left over, which would mean that reader
// and writer disagree on the layout.
TEST(ReverbParamIo, TextBinaryTextRoundTripKeepsEveryRecord) {
  std::vector<ReverbDefinition> defs = {generatedRoom(), legacyReverb(), externalWav()};
  const std::string text = toText(defs);

  std::vector<ReverbDefinition> fromText;
  std::istringstream in(text);
  TextArchiveReader reader(in);
  readReverbBlockText(fromText, reader);
  ASSERT_EQ(reader.error(), "");
  ASSERT_EQ(fromText.size(), 3u);
  for (size_t i = 0; i < defs.size(); ++i) EXPECT_TRUE(fromText[i] == defs[i]) << i;

  const std::vector<uint8_t> bytes = toBinary(fromText);
  std::vector<ReverbDefinition> fromBinary;
  int64_t left = -1;
  EXPECT_EQ(readBinary(bytes, fromBinary, &left), "");
  EXPECT_EQ(left, 0);
  ASSERT_EQ(fromBinary.size(), 3u);
  for (size_t i = 0; i < defs.size(); ++i) EXPECT_TRUE(fromBinary[i] == defs[i]) << i;
  EXPECT_EQ(toText(fromBinary), text);

  // Exact comparison on purpose: neither value is a round decimal, so a rounded text form would
  // show here.
  EXPECT_EQ(fromBinary[1].sources[0].P_dB, static_cast<float>(20.0 * std::log10(0.3)));
  EXPECT_EQ(fromBinary[0].sources[0].predelay, 650.0f / 44100.0f);
  EXPECT_TRUE(fromBinary[2].sources.empty());
}

// Spells out the whole block by hand, 82 bytes, so a change that reader and writer share, which a
// round trip cannot notice, still fails.
TEST(ReverbParamIo, BinaryLayoutOfTheFixedDefinitions) {
  std::vector<ReverbDefinition> defs = {externalWav()};
  const std::vector<uint8_t> bytes = toBinary(defs);
  // outer 1, list 1, count 1, version 3, name pair, kind 4, 1.8, no sources, body v1, "", {0}
  std::vector<uint8_t> expected;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  };
  float f = 1.8f;
  uint32_t bits;
  // Copies the bit pattern, since the file holds the float's raw 32 bits and not its numeric
  // value.
  std::memcpy(&bits, &f, 4);
  u32(1), u32(1), u32(1), u32(3), u32(1), str("Custom impulse"), str("external_wav"), u32(4);
  u32(bits), u32(0), u32(1), str(""), u32(1), u32(0);
  EXPECT_EQ(bytes, expected);
}

TEST(ReverbParamIo, StoredVersionsAndKinds) {
  ReverbDefinition room;
  // One-letter names fix the offsets: five leading words take 20 bytes and two strings of 4 + 1
  // bytes another 10, so the kind sits at 30.
  room.name = room.id = "r";
  room.kind = 1;
  room.sections.resize(1);
  std::vector<ReverbDefinition> one = {room};
  const std::vector<uint8_t> good = toBinary(one);
  // Offsets in this block: definition version 12, kind 30, body version 42, section 106.
  const std::string name = productFullName();
  const std::string upgrade =
      "Upgrade your version of " + (name.empty() ? "this program" : name) + " !";
  // Each case overwrites one word and names the error it must cause. Versions above the known one
  // ask for an upgrade; a definition version below 3 is refused as too old, and kinds outside the
  // known range are refused by name.
  const struct {
    size_t at;
    uint32_t value;
    std::string error;
  } cases[] = {{0, 2, upgrade},
               {4, 2, upgrade},
               {12, 2, "old incompatible rv detected"},
               {12, 0, "old incompatible rv detected"},
               {12, 4, upgrade},
               {16, 2, upgrade},
               {30, 5, "wrong rv kind"},
               {30, 0, "wrong rv kind"},
               {42, 3, upgrade},
               {106, 1, "Corrupt Archive err#rev/reverb_param_io.cc:53"},
               {106, 3, upgrade}};
  for (const auto& c : cases) {
    // A fresh copy per case, so that the patches do not add up.
    std::vector<uint8_t> bytes = good;
    putU32(bytes, c.at, c.value);
    std::vector<ReverbDefinition> defs;
    EXPECT_EQ(readBinary(bytes, defs), c.error) << c.at << "=" << c.value;
  }

  // A section of version 1 stops after its five tables.
  std::vector<uint8_t> bytes = good;
  putU32(bytes, 106, 1);
  MemUStream s(bytes.data(), bytes.size());
  BinaryArchiveReader ar(s);
  std::vector<ReverbDefinition> defs;
  readReverbBlock(defs, ar);
  // The section's tables are empty, so each takes only its four-byte count: 106 + 4 for the
  // version + 20 = 130.
  EXPECT_EQ(s.tell(), 106 + 4 + 5 * 4);
}

TEST(ReverbParamIo, OlderSynthBodyTakesDefaultSeed) {
  ReverbDefinition room;
  room.name = room.id = "r";
  room.kind = 1;
  // Seed and first reflection differ from the defaults, so the checks below can tell a default
  // from a stored value.
  room.seed = 7;
  room.firstReflection = 0.5f;
  std::vector<ReverbDefinition> one = {room};
  std::vector<uint8_t> bytes = toBinary(one);
  // The body version is again at 42, as the names have the same length as in the test above.
  putU32(bytes, 42, 1);
  bytes.resize(bytes.size() - 8);  // version 1 has no seed and first reflection
  std::vector<ReverbDefinition> defs;
  int64_t left = -1;
  EXPECT_EQ(readBinary(bytes, defs, &left), "");
  EXPECT_EQ(left, 0);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].seed, 98300u);
  EXPECT_EQ(defs[0].firstReflection, 0.0f);
}

// Tries each shorter length, the empty input included. The three records put the cuts inside
// bodies of kinds 3, 4 and 1, and the error must be the same everywhere, so no count read near a
// cut may lead to another failure.
TEST(ReverbParamIo, EveryTruncationIsAnError) {
  std::vector<ReverbDefinition> defs = {legacyReverb(), externalWav(), generatedRoom()};
  const std::vector<uint8_t> bytes = toBinary(defs);
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    std::vector<ReverbDefinition> got;
    ASSERT_EQ(readBinary(cut, got), "invalid stream") << n;
  }
}

TEST(ReverbParamIo, BadStoredCurveIsAnArchiveError) {
  ReverbDefinition room = generatedRoom();
  room.decayScale.x = {3, 2, 1};  // decreasing abscissae
  std::vector<ReverbDefinition> one = {room};
  // Written by hand because toBinary expects an empty error. The bad curve is already caught while
  // writing, and the text carries the source position of the check, so it must follow when that
  // line moves.
  DynamicMemUStream s;
  BinaryArchiveWriter w(s);
  writeReverbBlock(one, w);
  EXPECT_EQ(w.error(), "Corrupt Archive err#eng/interpolated_data.cc:263");
}

}  // namespace
}  // namespace vesk
