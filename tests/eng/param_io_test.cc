/*
 * Checks that a single function, serializeParamFile, reads and writes the output, mix and factory
 * records both as text and as binary. The helpers wrap a stream in an archive and run that
 * function over a ParamFile; the reading ones return the archive's error, which is empty on
 * success. The file tests start from one text fixture, which is read, converted to binary, altered
 * or cut short, and read again. The last tests exercise the interpolated table by itself. Since a
 * failed read can leave a record partly filled, several tests also look at the contents after an
 * error.
 */
#include "eng/param_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/param.h"

namespace vesk {
namespace param_io_test {

// Mirrors the message given for data of a newer version, including its fallback wording, so the
// comparisons hold with or without a product name.
std::string upgradeText() {
  const std::string name = productFullName();
  return "Upgrade your version of " + (name.empty() ? "this program" : name) + " !";
}

std::string fixtureText() {
  // The directory macro is joined to the file name as adjacent literals, so it has to expand to a
  // string literal. A file that cannot be opened gives an empty string here, not an error.
  std::ifstream in(VESK_FIXTURES_DIR "/structural_param.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds the three records in the order in which serializeParamFile takes them. Tests use a fresh
// one for each read, so leftovers cannot hide a field that was not filled.
struct ParamFile {
  OutputParams output;
  MixParams mix;
  FactoryParams factory;
};

std::string readTextFile(const std::string& text, ParamFile& f) {
  std::istringstream in(text);
  TextArchiveReader ar(in);
  serializeParamFile(f.output, f.mix, f.factory, ar);
  return ar.error();
}

std::string writeTextFile(ParamFile& f) {
  std::ostringstream out;
  // Despite its name, this class writes when it is built on an output stream. The constructor
  // argument chooses the direction, and f is not const because the same function serves both.
  TextArchiveReader ar(out);
  serializeParamFile(f.output, f.mix, f.factory, ar);
  EXPECT_EQ(ar.error(), "");
  return out.str();
}

std::vector<uint8_t> writeBinaryFile(ParamFile& f) {
  DynamicMemUStream s;
  BinaryArchiveWriter ar(s);
  serializeParamFile(f.output, f.mix, f.factory, ar);
  EXPECT_EQ(ar.error(), "");
  return s.content();
}

// left receives the number of unread bytes, so 0 means the reader consumed exactly what the writer
// produced. Fields read before an error stay in f.
std::string readBinaryFile(const std::vector<uint8_t>& bytes, ParamFile& f,
                           int64_t* left = nullptr) {
  MemUStream s(bytes.data(), bytes.size());
  BinaryArchiveReader ar(s);
  serializeParamFile(f.output, f.mix, f.factory, ar);
  if (left) *left = static_cast<int64_t>(bytes.size()) - s.tell();
  return ar.error();
}

bool sameFile(const ParamFile& a, const ParamFile& b) {
  return storedEqual(a.output, b.output) && storedEqual(a.mix, b.mix) && a.factory == b.factory;
}

// Only the first match is replaced, so the pattern has to be long enough to hit the intended
// place. If it is not in the text, the test fails here and the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ParamIo, StructuralFixtureReads) {
  ParamFile f;
  ASSERT_EQ(readTextFile(fixtureText(), f), "");
  EXPECT_EQ(f.output.final_sample_rate, 44100.0f);
  EXPECT_EQ(f.output.keyb_of_channel.size(), 16u);
  EXPECT_EQ(f.output.keyb_of_channel[0], 0u);
  EXPECT_EQ(f.output.keyb_of_channel[15], 0xffffffffu);
  EXPECT_EQ(f.mix.mics.size(), 2u);
  EXPECT_EQ(f.mix.reverb.ref.id, "cleanstudio");
  ASSERT_EQ(f.factory.organ.keyboards.size(), 1u);
  const ParamModel& kb = f.factory.organ.keyboards[0];
  EXPECT_EQ(kb.ranks.size(), 1u);
  EXPECT_EQ(kb.stops.size(), 1u);
  EXPECT_EQ(kb.notes.size(), 61u);
  EXPECT_EQ(kb.extent, 0);
  EXPECT_EQ(f.factory.limiterOrder, 2);
  // The table falls linearly from 16 at 36 to 8 at 96. 66 lies halfway, so the value is 12.
  EXPECT_EQ(kb.ranks[0].nharmo_m.evaluate(3, 66), 12.0f);
  // This table has an empty tag list, and its ids are then numbered from 1.
  EXPECT_EQ(kb.ranks[0].nharmo_m.ids, (std::vector<int32_t>{1, 2}));
}

TEST(ParamIo, TextBinaryTextRoundTrip) {
  ParamFile a;
  ASSERT_EQ(readTextFile(fixtureText(), a), "");
  // The path is a, bytes, b, text, c. Comparing a with b and then with c tells a loss in the
  // binary form from a loss in the text form.
  const std::vector<uint8_t> bytes = writeBinaryFile(a);
  ParamFile b;
  // Starts at -1 so that a value left unwritten would not pass for 0.
  int64_t left = -1;
  ASSERT_EQ(readBinaryFile(bytes, b, &left), "");
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(sameFile(a, b));
  const std::string text = writeTextFile(b);
  ParamFile c;
  ASSERT_EQ(readTextFile(text, c), "") << text;
  EXPECT_TRUE(sameFile(a, c));
  // Writing what was just read must give the same text again, character for character. The layout
  // of the fixture itself is not compared.
  EXPECT_EQ(writeTextFile(c), text);
}

TEST(ParamIo, OrganBlockReadsTheFactoryRecord) {
  ParamFile a;
  ASSERT_EQ(readTextFile(fixtureText(), a), "");
  const std::vector<uint8_t> bytes = writeBinaryFile(a);
  Param p;
  MemUStream s(bytes.data(), bytes.size());
  BinaryArchiveReader ar(s);
  // The Param stands in the place of the factory record, so bytes written from a FactoryParams
  // fill its simu, sources, organ and limiter members, and the output and mix records come from
  // the same stream.
  serializeParamFile(p.output, p.mix, p, ar);
  ASSERT_EQ(ar.error(), "");
  EXPECT_TRUE(p.simu == a.factory.simu && p.sources == a.factory.sources &&
              p.organ == a.factory.organ);
  EXPECT_EQ(p.limiterOrder, 2);
  EXPECT_TRUE(storedEqual(p.mix, a.mix));
}

TEST(ParamIo, TextErrorsKeepTheFirst) {
  const std::string base = fixtureText();
  // Each case changes the good fixture in one place or cuts off its end, and the expected string
  // is the first error, whatever the rest of the text leads to. Strings with a file and a number
  // name the place of the failed check and have to follow when that source moves.
  const struct {
    // The table cases show the rules for its lists: x must not descend, so 96 before 36 fails;
    // three y values cannot be shared out over two x values; a tag may not occur twice, and
    // 1000000 is out of range.
    std::string text;
    // A missing variable is reported with the name that was found and the rest of its line, so
    // these strings also depend on how the fixture is laid out.
    std::string error;
  } cases[] = {
      {replaced(base, " userconfig = {", " userparam = {"),
       "missing variable: 'userconfig' (got userparam) next: ' = {'"},
      {replaced(base, "_version_ = 1,\n  final_sample_rate", "_version_ = 2,\n  final_sample_rate"),
       upgradeText()},
      {replaced(base, "factory = {\n  _version_ = 1", "factory = {\n  _version_ = 2"),
       upgradeText()},
      {replaced(base, "falias = 0.45", "falias = x"), "invalid number: ''"},
      {replaced(base, "falias = 0.45", "falias = 1e+"), "invalid number: '1e+'"},
      {replaced(base, "falias = 0.45", "falias = "), "invalid number: ''"},
      {replaced(base, "sharpness = 5", "sharpness = 10.5"), "Corrupt Archive err#eng/param_io.cc:251"},
      {replaced(base, "sharpness = 5", "sharpness = -1"), "Corrupt Archive err#eng/param_io.cc:251"},
      {replaced(base, "threshold_db = -1", "threshold_db = -200"),
       "Corrupt Archive err#eng/param_io.cc:252"},
      {replaced(base, "threshold_db = -1", "threshold_db = 0.1"),
       "Corrupt Archive err#eng/param_io.cc:252"},
      {replaced(base, "gain_db = 0", "gain_db = 10"), "Corrupt Archive err#eng/param_io.cc:253"},
      {replaced(base, "vy = { sz = 2, 16, 8 }, tags = { sz = 0 }",
                "vy = { sz = 2, 16, 8 }, tags = { sz = 2, 1, 1 }"),
       "Corrupt Archive err#eng/interpolated_data.cc:272"},
      {replaced(base, "nharmo_m = { _version_ = 3, vx = { sz = 2, 36, 96 }",
                "nharmo_m = { _version_ = 3, vx = { sz = 2, 96, 36 }"),
       "Corrupt Archive err#eng/interpolated_data.cc:263"},
      {replaced(base, "vy = { sz = 2, 16, 8 }", "vy = { sz = 3, 16, 8, 4 }"),
       "Corrupt Archive err#eng/interpolated_data.cc:252"},
      {replaced(base, "vy = { sz = 2, 16, 8 }, tags = { sz = 0 }",
                "vy = { sz = 2, 16, 8 }, tags = { sz = 2, 1, 1000000 }"),
       "Corrupt Archive err#eng/interpolated_data.cc:258"},
      {replaced(base, "nharmo_m = { _version_ = 3", "nharmo_m = { _version_ = 4"),
       upgradeText()},
      {replaced(base, "     du1_m = { _version_ = 3, vx = { sz = 2, 36, 96 }, vy = { sz = 2, 0, 0 }, tags = { sz = 0 } },\n", ""),
       "missing variable: 'du1_m' (got span) next: ' = 1,'"},
      {replaced(base, "mics = { sz = 2,\n    {", "mics = {"),
       "missing variable: 'sz' (got _version_) next: ' = 1, pos = { sz = 3, -1, 0, 1.5 }, mictype = "
       "0, level = { sz = 2, 0, -60 }, delay = { sz = 2, 0, 0 } },'"},
      {replaced(base, "stop = { sz = 1, { _version_", "stop = { _version_"),
       "missing variable: 'sz' (got _version_) next: ' = 1, name = \"Principal 8\", ir = { sz = 1, 0 "
       "} } },'"},
      {replaced(base, "keyb_of_channel = { sz = 16,", "keyb_of_channel = { sz = 17,"),
       "missing character: ',' (got '}')"},
      {replaced(base, "name = \"Great\"", "name = \"Gr\\xG0\""), "invalid hex"},
      {base.substr(0, base.rfind('}')), "missing character: '}' (got '\\0')"},
      {base.substr(0, base.find("limiter_order = 2") + 17), "unexpected end of text in an integer"},
  };
  // The last case ends right after the digit of "limiter_order = 2", which is 17 characters long.
  // More digits could follow, so the reader reports an unexpected end instead of accepting 2.
  for (const auto& c : cases) {
    ParamFile f;
    EXPECT_EQ(readTextFile(c.text, f), c.error);
  }
}

TEST(ParamIo, TextValueForms) {
  const std::string base = fixtureText();
  ParamFile f;
  // Three forms are tried in one text: a bare number where a nested list is expected, the largest
  // unsigned 32-bit value, and a coupler with a negative transpose.
  ASSERT_EQ(readTextFile(replaced(replaced(replaced(base, "ambient_noise_pos = { sz = 1, { sz = 3, 0, 5, 2 } }",
                                                    "ambient_noise_pos = 2"),
                                           "final_nb_channels = 2", "final_nb_channels = 4294967295"),
                                  "coupler = { sz = 0 }",
                                  "coupler = { sz = 1, { _version_ = 0, ik_src = 0, ik_tar = 0, "
                                  "transpose = -12, transitive = 0, midi_min = 36, midi_max = 96 } }"),
                         f),
            "");
  // The bare 2 becomes a list that holds one list with the single value 2.
  EXPECT_EQ(f.factory.organ.ambientNoisePos, (std::vector<std::vector<float>>{{2}}));
  EXPECT_EQ(f.output.final_nb_channels, 0xffffffffu);
  ASSERT_EQ(f.factory.organ.keyboards[0].couplers.size(), 1u);
  EXPECT_EQ(f.factory.organ.keyboards[0].couplers[0].transpose, -12);
  EXPECT_FALSE(f.factory.organ.keyboards[0].couplers[0].transitive);

  ParamFile g;
  ASSERT_EQ(readTextFile(replaced(base, "final_nb_channels = 2", "final_nb_channels = -1"), g), "");
  // Written as -1, the unsigned field wraps to 4294967295, the value that f read from the long
  // form.
  EXPECT_EQ(g.output.final_nb_channels, f.output.final_nb_channels);

  ParamFile h;
  // The limits themselves are accepted: 10 and 0 pass here, while 10.5 and 0.1 are rejected in the
  // error test.
  ASSERT_EQ(readTextFile(replaced(replaced(base, "sharpness = 5", "sharpness = 10"),
                                  "threshold_db = -1", "threshold_db = 0"),
                         h),
            "");
}

TEST(ParamIo, BinaryErrors) {
  ParamFile a;
  ASSERT_EQ(readTextFile(fixtureText(), a), "");
  // The added coupler puts a flag byte at a known distance from the end, which the last part of
  // this test needs.
  a.factory.organ.keyboards[0].couplers.push_back({0, 0, -12, true, 36, 96});
  const std::vector<uint8_t> bytes = writeBinaryFile(a);

  // Every cut is an error; nothing crashes.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // n runs from 0, an empty stream, to one byte short of the whole. The error is the same
    // throughout, so it does not tell how much was read.
    ParamFile f;
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    ASSERT_EQ(readBinaryFile(cut, f), "invalid stream") << n;
  }

  // A newer first record stops everything.
  std::vector<uint8_t> newer = bytes;
  // The version is stored with its low byte first, so changing byte 0 turns version 1 into version
  // 2.
  newer[0] = 2;
  ParamFile f;
  EXPECT_EQ(readBinaryFile(newer, f), upgradeText());
  // The rate comes right after the version and would be 44100 if reading had gone on.
  EXPECT_EQ(f.output.final_sample_rate, 0.0f);

  // The coupler is the last record before the limiter's two numbers; "transitive" is followed
  // by "midi_min" and "midi_max".
  const size_t transitiveAt = bytes.size() - 8 - 4 - 4 - 1;
  // Characters and raw numbers are both understood: '1' and 1 give true, while '0', 'F' and 0 give
  // false.
  const struct {
    uint8_t byte;
    bool transitive;
  } flags[] = {{'0', false}, {'F', false}, {0, false}, {'1', true}, {1, true}};
  for (const auto& c : flags) {
    std::vector<uint8_t> b = bytes;
    // The flag is 17 bytes from the end: 8 for the limiter's numbers, 4 each for the two midi
    // limits and 1 for itself. A field added behind it would shift this offset, and the test would
    // then alter another byte.
    b[transitiveAt] = c.byte;
    ParamFile g;
    ASSERT_EQ(readBinaryFile(b, g), "");
    EXPECT_EQ(g.factory.organ.keyboards[0].couplers[0].transitive, c.transitive);
    EXPECT_EQ(g.factory.organ.keyboards[0].couplers[0].transpose, -12);  // 4294967284
  }
}

TEST(ParamIo, BinaryEndingInsideMixParams) {
  ParamFile a;
  ASSERT_EQ(readTextFile(fixtureText(), a), "");
  const std::vector<uint8_t> bytes = writeBinaryFile(a);
  // Output record: version, rate, nchunk, two switch tables, channels, the channel table.
  const size_t outputSize = 4 + 4 + 4 + (4 + 4) + (4 + 4 + 1) + 4 + (4 + 64);
  // Mix record up to and including "diapason".
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + outputSize + 12 + 2);
  // The cut is 115 bytes long: 101 for the output record, 12 of the mix record, and 2 that leave
  // the next value half read. The output record is therefore complete, and the error arises inside
  // the mix.
  ParamFile f;
  // These values are put in beforehand to show what a failed read does to the rest. limiterGain
  // goes from 5 to 0, while the vector, the mask and the name stay as they were. A caller is left
  // with a mixture of read, zeroed and old values, so the error has to be checked first.
  f.factory.organ.ambientNoiseEq = {1, 2, 3, 4};
  f.factory.simu.boostMask = a.factory.simu.boostMask;
  f.factory.limiterGain = 5;
  f.mix.reverb.ref.name = "keep";
  ASSERT_EQ(readBinaryFile(cut, f), "invalid stream");
  EXPECT_TRUE(storedEqual(f.output, a.output));
  EXPECT_EQ(f.mix.diapason, 440.0f);
  EXPECT_EQ(f.mix.temperament, 0u);
  EXPECT_EQ(f.mix.mixage_reverb_pc, 0.0f);
  EXPECT_EQ(f.mix.reverb.ref.name, "keep");
  EXPECT_EQ(f.factory.limiterGain, 0.0f);
  EXPECT_EQ(f.factory.organ.ambientNoiseEq, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(f.factory.simu.boostMask == a.factory.simu.boostMask);
}

// ---------------------------------------------------------------------------------------------

InterpolatedData readTable(const std::string& text, std::string* error = nullptr) {
  std::istringstream in(text);
  TextArchiveReader ar(in);
  InterpolatedData t;
  readText(t, ar);
  // A parse error is passed on only through this pointer, so callers that leave it out rely on
  // their text being valid.
  if (error) *error = ar.error();
  return t;
}

TEST(InterpolatedDataIo, TextVersionsAndTags) {
  std::string error;
  // Version 1 has no tags, so the ids are counted from 1. Four y values over two x values give a
  // width of 2.
  InterpolatedData v1 = readTable("{ _version_ = 1, vx = {sz=2,0,10}, vy = {sz=4,1,2,3,4} }", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(v1.ids, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(v1.width, 2);

  // Tags given in the text become the ids in the same order, 5 before 2, so they need not ascend.
  InterpolatedData v2 =
      readTable("{ _version_ = 2, vx = {sz=2,0,1}, vy = {sz=2,1,2}, tags = {sz=2,5,2} }", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(v2.ids, (std::vector<int32_t>{5, 2}));

  // The bare 4 is read as a list of one value. With no x values it acts as a constant, and
  // evaluate returns 4.
  InterpolatedData empty = readTable("{ _version_ = 3, vx = {sz=0}, vy = 4, tags = {sz=0} }", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.evaluate(3, 7), 4.0f);

  // A newer table leaves its block unread: the parent's next field then fails.
  std::istringstream in("{ t = { _version_ = 4, vx = 1, vy = 1 }, n = 3 }");
  TextArchiveReader ar(in);
  // t gets valid contents first, so that comparing it with before can show that the refused table
  // changed nothing.
  InterpolatedData t = readTable("{ _version_ = 3, vx = 1, vy = 1, tags = {sz=0} }");
  const InterpolatedData before = t;
  // Steps into the outer block and past the name by hand, as a parent record would, so that
  // readText starts at the table itself.
  ar.openBlock();
  ar.expectVariable("t");
  readText(t, ar);
  EXPECT_EQ(ar.error(), upgradeText());
  EXPECT_TRUE(t == before);
}

TEST(InterpolatedDataIo, WritesTagsOnlyWhenNotSequential) {
  // Three points whose ids are 1, 2 and 3. A reader numbers them like that by itself when the list
  // is empty, so nothing needs to be stored.
  InterpolatedData t(0, 0, 1, 1, 2, 2);
  std::ostringstream out;
  TextArchiveReader w(out);
  // The archive is built on an output stream, so readText writes the table here.
  readText(t, w);
  EXPECT_NE(out.str().find("tags = {\n  sz = 0\n }"), std::string::npos) << out.str();
  // These ids cannot be regenerated by counting, so the list is written in full with its length in
  // front.
  t.ids = {1, 3, 2};
  std::ostringstream out2;
  TextArchiveReader w2(out2);
  readText(t, w2);
  EXPECT_NE(out2.str().find("sz = 3,1,3,2"), std::string::npos) << out2.str();
}

TEST(InterpolatedDataIo, Binary) {
  // Lays out each 32-bit word with its low byte first, independent of the host's byte order: 3
  // becomes the bytes 3, 0, 0, 0.
  auto le = [](std::vector<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
  };
  const uint32_t one = 0x3f800000;
  // Version 3, three x values 0, 1 and 1, three y values of 1, and an empty tag list. The repeated
  // 1 shows that equal neighbours in x are allowed. The width is 3 / 3 = 1.
  std::vector<uint8_t> v3 = le({3, 3, 0, one, one, 3, one, one, one, 0});
  MemUStream s(v3.data(), v3.size());
  BinaryArchiveReader ar(s);
  InterpolatedData t;
  read(t, ar);
  EXPECT_EQ(ar.error(), "");
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(t.width, 1);

  std::vector<uint8_t> v4 = le({4, 1, 0, 1, one});
  MemUStream s4(v4.data(), v4.size());
  BinaryArchiveReader ar4(s4);
  // kept has contents of its own, so equality with before proves that the newer version was
  // refused before anything was stored.
  InterpolatedData kept(0, 1, 2, 3, 4, 5);
  const InterpolatedData before = kept;
  read(kept, ar4);
  EXPECT_EQ(ar4.error(), upgradeText());
  EXPECT_TRUE(kept == before);

  // Version 2 with two x values, two y values and the tag 7 twice. The duplicate fails at the same
  // check as in the text form, and x is empty afterwards although the stream held both values.
  std::vector<uint8_t> dup = le({2, 2, 0, one, 2, one, one, 2, 7, 7});
  MemUStream sd(dup.data(), dup.size());
  BinaryArchiveReader ard(sd);
  InterpolatedData bad;
  read(bad, ard);
  EXPECT_EQ(ard.error(), "Corrupt Archive err#eng/interpolated_data.cc:272");
  EXPECT_TRUE(bad.x.empty());
}

}  // namespace param_io_test
}  // namespace vesk
