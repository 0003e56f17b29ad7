/*
 * Checks the archives that store records as bytes, as a digest or as text. The first error sticks:
 * later reads deliver nothing and leave the message as it is, so a caller may read a whole record
 * and test error() once at the end. The text archive works in both directions, depending on
 * whether it is built over an input or an output stream, which lets one function describe a record
 * for loading and saving. Fields carry no positions, so they have to be read in the order they
 * were written.
 */
#include "eng/archive.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "bas/env.h"
#include "bas/ustream.h"
#include "tests/support/capture.h"

namespace vesk {
namespace archive_test {

// Rebuilds the message expected from recordVersion, including its fallback for an empty product
// name.
std::string upgradeText() {
  const std::string name = productFullName();
  return "Upgrade your version of " + (name.empty() ? "this program" : name) + " !";
}

// Lowest byte first: 258 becomes 02 01 00 00. The braced list keeps zero bytes, which a C string
// would end at.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

TEST(BinaryArchive, ShortReadStopsEverythingAfterIt) {
  // Six bytes: one whole integer and half of a second, so the second read runs out of data.
  const std::string data = le32(7) + std::string("\x01\x02", 2);
  MemUStream s(data.data(), data.size());
  BinaryArchiveReader ar(s);
  EXPECT_EQ(ar.readUInt32(), 7u);
  EXPECT_EQ(ar.error(), "");
  EXPECT_EQ(ar.readUInt32(), 0u);
  EXPECT_EQ(ar.error(), "invalid stream");
  // The error is already set when this vector is read, so its contents survive. A failure among
  // the elements themselves empties it instead, as ElementFailureEmptiesTheVector shows.
  std::vector<float> kept{1, 2};
  ar.readFloatVector(kept);
  EXPECT_EQ(kept, (std::vector<float>{1, 2}));
  EXPECT_EQ(ar.readFloat(), 0.0f);
  EXPECT_EQ(ar.error(), "invalid stream");
}

TEST(BinaryArchive, CountLimitIsOneMillion) {
  std::string ok = le32(1000000) + std::string(1000000, 'a');
  MemUStream s(ok.data(), ok.size());
  BinaryArchiveReader ar(s);
  std::string text;
  ar.readString(text);
  EXPECT_EQ(ar.error(), "");
  EXPECT_EQ(text.size(), 1000000u);

  // No data follows the count, so the message proves that the limit is checked before any element
  // is read. The vector also keeps its old value.
  const std::string bad = le32(1000001);
  MemUStream s2(bad.data(), bad.size());
  BinaryArchiveReader ar2(s2);
  std::vector<float> v{5};
  ar2.readFloatVector(v);
  EXPECT_EQ(ar2.error(), "Corrupt Archive err#eng/archive.cc:611");
  EXPECT_EQ(v, (std::vector<float>{5}));
}

TEST(BinaryArchive, ElementFailureEmptiesTheVector) {
  // Announces three elements but supplies two. The two good ones are dropped as well, so a caller
  // never sees a partly filled vector.
  const std::string data = le32(3) + le32(1) + le32(2);
  MemUStream s(data.data(), data.size());
  BinaryArchiveReader ar(s);
  std::vector<uint32_t> v{9};
  ar.readUInt32Vector(v);
  EXPECT_EQ(ar.error(), "invalid stream");
  EXPECT_TRUE(v.empty());
}

TEST(BinaryArchive, BooleanBytes) {
  // Both raw and printable forms are accepted. Of these bytes 0, '0' and 'F' mean false; a
  // lower-case 'f' is true.
  const struct {
    char byte;
    bool value;
  } cases[] = {{0, false}, {'0', false}, {'F', false}, {'1', true}, {'T', true}, {1, true},
               {'f', true}};
  for (const auto& c : cases) {
    MemUStream s(&c.byte, 1);
    BinaryArchiveReader ar(s);
    EXPECT_EQ(ar.readBool(), c.value) << int(c.byte);
    EXPECT_EQ(ar.error(), "");
  }
}

TEST(BinaryArchive, VersionRule) {
  const std::string data = le32(2) + le32(0);
  MemUStream s(data.data(), data.size());
  BinaryArchiveReader ar(s);
  // The version found is still returned although it is refused, so callers must look at error()
  // and not at the number alone.
  EXPECT_EQ(recordVersion(ar, 1), 2u);
  EXPECT_EQ(ar.error(), upgradeText());
  EXPECT_TRUE(ar.hasMarker("VERSION_ERROR"));

  // Skips the first integer, leaving version 0: one older than the supported version passes.
  MemUStream s2(data.data() + 4, 4);
  BinaryArchiveReader ar2(s2);
  EXPECT_EQ(recordVersion(ar2, 1), 0u);
  EXPECT_EQ(ar2.error(), "");
  EXPECT_FALSE(ar2.hasMarker("VERSION_ERROR"));
}

TEST(BinaryArchive, WriterIsTheReadersCounterpart) {
  DynamicMemUStream s;
  BinaryArchiveWriter w(s);
  w.writeUInt32(0xdeadbeef);
  w.writeInt32(-12);
  w.writeFloat(-1.25f);
  w.writeBool(true);
  // The literal ends at its embedded zero, so only "a" is stored: four bytes of count and one of
  // text.
  w.writeString("a\0b");
  std::vector<std::vector<float>> ff{{1}, {}, {2, 3}};
  w.floatVectorVector(ff);
  std::vector<std::vector<bool>> bb{{true, false}, {}};
  w.boolVectorVector(bb);
  ASSERT_EQ(w.error(), "");
  // Each vector is a four-byte count plus its elements. The floats take 4 for the outer count,
  // then 8, 4 and 12; the booleans use one byte each, giving 4, 6 and 4. The total is 60.
  EXPECT_EQ(s.content().size(), 4u + 4 + 4 + 1 + 5 + (4 + 8 + 4 + 12) + (4 + 6 + 4));
  s.rewind();
  BinaryArchiveReader r(s);
  EXPECT_EQ(r.readUInt32(), 0xdeadbeefu);
  EXPECT_EQ(r.readInt32(), -12);
  EXPECT_EQ(r.readFloat(), -1.25f);
  EXPECT_TRUE(r.readBool());
  std::string text;
  r.readString(text);
  EXPECT_EQ(text, "a");
  std::vector<std::vector<float>> ff2;
  r.readFloatVectorVector(ff2);
  EXPECT_EQ(ff2, ff);
  std::vector<std::vector<bool>> bb2;
  r.readBoolVectorVector(bb2);
  EXPECT_EQ(bb2, bb);
  EXPECT_EQ(r.error(), "");
  // Ending exactly at the end shows that the reader consumed every byte written, no more and no
  // fewer.
  EXPECT_EQ(s.tell(), static_cast<int64_t>(s.content().size()));
}

TEST(DigestArchive, FeedsTheBinaryLayout) {
  MD5 a, b;
  DigestArchiveWriter w(a);
  w.writeUInt32(1);
  w.writeString("xy");
  // Ten bytes: the integer, the string's count and its two characters. The digest of a record
  // therefore equals the MD5 of its binary form.
  const std::string bytes = le32(1) + le32(2) + "xy";
  b.process(bytes.data(), bytes.size());
  EXPECT_EQ(a.hexDigest(), b.hexDigest());
}

// ---------------------------------------------------------------------------------------------

struct Reading {
  std::istringstream in;
  TextArchiveReader ar;
  explicit Reading(const std::string& text) : in(text), ar(in) {}
};

TEST(TextArchive, FloatVectorForms) {
  // A bare number stands for a vector of one element. The initial 42 shows that old contents are
  // replaced, even by an empty vector.
  const struct {
    const char* text;
    std::vector<float> expected;
  } cases[] = {{"{ sz = 2 , 1.5 ,-.5 }", {1.5f, -0.5f}},
               {"3", {3.0f}},
               {" {sz=0}", {}},
               {"{sz = 3, 5., 1e-3, +2E+1}", {5.0f, 0.001f, 20.0f}}};
  for (const auto& c : cases) {
    Reading r(c.text);
    std::vector<float> v{42};
    r.ar.floatVector(v);
    EXPECT_EQ(r.ar.error(), "") << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(TextArchive, FirstErrorOfBadInput) {
  // A count of -1 fails the same limit check as 1000001. Numbers that cannot start are quoted as
  // empty, while "1e" is quoted as far as it was read. The end of the text is reported as a
  // backslash and a zero, not as a raw null byte.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{ sz = 3, 1, 2 }", "missing character: ',' (got '}')"},
      {"{ sz = 1000001, 1 }", "Corrupt Archive err#eng/archive.cc:611"},
      {"{ sz = -1, 1 }", "Corrupt Archive err#eng/archive.cc:611"},
      {"{ size = 1, 1 }", "missing variable: 'sz' (got size) next: ' = 1, 1 }'"},
      {".5", "invalid number: ''"},
      {"1e", "invalid number: '1e'"},
      {"abc", "invalid number: ''"},
      {"{ sz = 1, }", "invalid number: ''"},
      {"{ sz = 1, 1   ", "missing character: '}' (got '\\0')"},
  };
  for (const auto& c : cases) {
    Reading r(c.text);
    std::vector<float> v{42};
    r.ar.floatVector(v);
    EXPECT_EQ(r.ar.error(), c.error) << c.text;
  }
}

TEST(TextArchive, MisnamedVersionFieldReportsTheRestOfTheLine) {
  // Names are compared with case. The message quotes the input only up to the end of the line, so
  // x on the next line does not appear.
  Reading r("{\n  _Version_ = 1,\n  x = 2\n}");
  r.ar.openBlock();
  recordVersion(r.ar, 1);
  EXPECT_EQ(r.ar.error(), "missing variable: '_version_' (got _Version_) next: ' = 1,'");
  // The value stays 7 because a read after an error leaves its target alone, although the text
  // does hold x = 2.
  float f = 7;
  r.ar.expectVariable("x");
  r.ar.floatValue(f);
  EXPECT_EQ(f, 7.0f);
  EXPECT_EQ(r.ar.error(), "missing variable: '_version_' (got _Version_) next: ' = 1,'");
}

TEST(TextArchive, NewerVersionIsRefused) {
  Reading r("{ _version_ = 2 }");
  r.ar.openBlock();
  EXPECT_EQ(recordVersion(r.ar, 1), 2u);
  EXPECT_EQ(r.ar.error(), upgradeText());
  EXPECT_TRUE(r.ar.hasMarker("VERSION_ERROR"));
}

// An integer is a whole decimal number with blanks around it at most; anything else is an
// error rather than a silently different value. An unsigned field takes -1 as all ones.
TEST(TextArchive, Integers) {
  // Lies outside both 32-bit ranges, so it cannot be confused with an expected value.
  constexpr int64_t kBad = INT64_MIN;
  // Each text is parsed twice, as signed and as unsigned. Negative values wrap for the unsigned
  // field, so -2147483648 gives 2147483648, but one less is refused. 2e9 would fit in range and is
  // still refused, as an exponent is not part of an integer.
  const struct {
    const char* text;
    int64_t asInt, asUnsigned;
  } cases[] = {{"12 ,", 12, 12},
               {"ab,", kBad, kBad},
               {"-1}", -1, 0xffffffffu},
               {"4294967295,", kBad, 0xffffffffu},
               {"4294967296,", kBad, kBad},
               {"2147483648,", kBad, 2147483648u},
               {"-2147483648,", INT32_MIN, 2147483648u},
               {"-2147483649,", kBad, kBad},
               {" +7x}", kBad, kBad},
               {"256.9xyz,", kBad, kBad},
               {"2e9,", kBad, kBad},
               {"NaN,", kBad, kBad},
               {",", kBad, kBad}};
  for (const auto& c : cases) {
    Reading a(c.text), b(c.text);
    // Starting from 5 makes the 0 stored on failure visible.
    int32_t i = 5;
    uint32_t u = 5;
    a.ar.intValue(i);
    b.ar.unsignedValue(u);
    SCOPED_TRACE(c.text);
    if (c.asInt == kBad) {
      EXPECT_EQ(i, 0);
      // rfind with position 0 tests for a prefix; the rest of the message depends on the input.
      EXPECT_EQ(a.ar.error().rfind("invalid 32-bit integer: '", 0), 0u) << a.ar.error();
    } else {
      EXPECT_EQ(i, c.asInt);
      EXPECT_EQ(a.ar.error(), "");
    }
    if (c.asUnsigned == kBad) {
      EXPECT_EQ(u, 0u);
      EXPECT_NE(b.ar.error().find("invalid unsigned 32-bit integer"), std::string::npos);
      EXPECT_EQ(b.ar.where(), "line 1");
    } else {
      EXPECT_EQ(u, static_cast<uint32_t>(c.asUnsigned));
      EXPECT_EQ(b.ar.error(), "");
    }
  }
  // Here the text ends right after the digits, while the cases above end in a comma, a brace or
  // other characters. The child process lets the test capture the diagnostic on stderr separately
  // from the error printed on stdout.
  const test::ChildResult child = test::runInChild([] {
    Reading r("12");
    int32_t i = 0;
    r.ar.intValue(i);
    std::printf("%s", r.ar.error().c_str());
  });
  EXPECT_EQ(child.out, "unexpected end of text in an integer");
  EXPECT_NE(child.err.find("problem while reading 4 at pos "), std::string::npos) << child.err;
}

TEST(TextArchive, Strings) {
  // A failure inside the string keeps the characters read so far, as with "a" and "open". A string
  // that does not begin with a quote leaves the old value in place.
  const struct {
    std::string text, value, error;
  } cases[] = {{"\"a\\x41\\\"b\"", "a\x41\"b", ""},
               {"  \"two\nlines\"", "two\nlines", ""},
               {"\"a\\xZ1\"", "a", "invalid hex"},
               {"\"open", "open", "null char"},
               {"x\"", "keep", "missing character: '\"' (got 'x')"}};
  for (const auto& c : cases) {
    Reading r(c.text);
    std::string v = "keep";
    r.ar.stringValue(v);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(r.ar.error(), c.error) << c.text;
  }
  std::ostringstream out;
  TextArchiveReader w(out);
  // A control character is written as \x and two hex digits, quote and backslash get a backslash,
  // and the byte e9 passes through unchanged.
  std::string s = "\t\"\\\xe9";
  w.stringValue(s);
  EXPECT_EQ(out.str(), "\"\\x09\\\"\\\\\xe9\"");
}

TEST(TextArchive, Booleans) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"T", true}, {" F", false}, {"0", false}, {"", false}, {"x", true}};
  for (const auto& c : cases) {
    Reading r(c.text);
    // Starts from the opposite value, so a read that stores nothing would be noticed.
    bool b = !c.value;
    r.ar.boolValue(b);
    EXPECT_EQ(b, c.value) << c.text;
  }
}

// Writes a small record with every kind of value, then reads it back.
struct Sample {
  uint32_t u = 0;
  int32_t i = 0;
  float f = 0;
  bool b = false;
  std::string s;
  std::vector<float> fv;
  std::vector<std::vector<bool>> bvv;
  std::vector<uint32_t> uv;

  // Serves both directions, as the archive decides whether a value is loaded or stored. Adding,
  // removing or moving a field changes the text format, so the version in recordVersion belongs to
  // this sequence.
  template <typename Ar>
  void io(Ar& ar) {
    ar.openBlock();
    recordVersion(ar, 1);
    ar.expectVariable("u");
    ar.unsignedValue(u);
    ar.expectVariable("i");
    ar.intValue(i);
    ar.expectVariable("f");
    ar.floatValue(f);
    ar.expectVariable("b");
    ar.boolValue(b);
    ar.expectVariable("s");
    ar.stringValue(s);
    ar.expectVariable("fv");
    ar.floatVector(fv);
    ar.expectVariable("bvv");
    ar.boolVectorVector(bvv);
    ar.expectVariable("uv");
    ar.unsignedVector(uv);
    ar.closeBlock();
  }
  // Floats are compared exactly, so the text must carry enough digits to restore every bit.
  bool operator==(const Sample& o) const {
    return u == o.u && i == o.i && f == o.f && b == o.b && s == o.s && fv == o.fv &&
           bvv == o.bvv && uv == o.uv;
  }
};

TEST(TextArchive, WritesWhatItReads) {
  Sample a;
  a.u = 0xffffffffu;
  a.i = -12;
  a.f = 650.0f / 44100.0f;
  a.b = true;
  a.s = "x\"y";
  // Values with no short decimal form, together with very small and large ones, test the printed
  // precision; the empty vectors test a count of zero.
  a.fv = {0.1f, 1e-30f, -3.0e7f, 1.0f / 3.0f};
  a.bvv = {{true, false}, {}};
  a.uv = {};
  std::ostringstream out;
  TextArchiveReader w(out);
  a.io(w);
  ASSERT_EQ(w.error(), "");
  EXPECT_EQ(out.str().substr(0, 33), "{\n _version_ = 1,\n u = 4294967295");
  Reading r(out.str());
  Sample b;
  b.io(r.ar);
  EXPECT_EQ(r.ar.error(), "");
  EXPECT_TRUE(a == b) << out.str();

  // Under a locale with a decimal comma the text stays the same.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = old ? old : "C";
  // Skipped when neither locale is installed. Both writing and reading run under the comma locale.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    std::ostringstream out2;
    TextArchiveReader w2(out2);
    a.io(w2);
    EXPECT_EQ(out2.str(), out.str());
    Reading r2(out.str());
    Sample c;
    c.io(r2.ar);
    EXPECT_TRUE(a == c);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
  }
}

TEST(TextArchive, NonFiniteNumbersAreNotWritten) {
  std::ostringstream out;
  TextArchiveReader w(out);
  float f = std::numeric_limits<float>::quiet_NaN();
  // Writing can set an error too, so error() matters after saving as well as after loading.
  w.floatValue(f);
  EXPECT_EQ(w.error(), "cannot write a non-finite number");
}

TEST(TextArchive, EndOfTextWhereABraceIsExpected) {
  // The blanks and the newline after the string are skipped first, so the report names the end of
  // the text and not a blank.
  Reading r("{ _version_ = 1, s = \"x\"  \n  ");
  r.ar.openBlock();
  recordVersion(r.ar, 1);
  std::string s;
  r.ar.expectVariable("s");
  r.ar.stringValue(s);
  r.ar.closeBlock();
  EXPECT_EQ(r.ar.error(), "missing character: '}' (got '\\0')");
}

}  // namespace archive_test
}  // namespace vesk

namespace vesk {
namespace archive_test {

// Much larger in memory than the four bytes an empty one takes in the stream below. Making room
// for a million up front would need roughly 100 MB on a common 64-bit build.
struct Big {
  std::vector<float> a, b, c;
  std::string name;
};

TEST(BinaryArchive, DamagedRecordCountEndsAtTheData) {
  // The count is exactly the permitted maximum, so it passes the limit check. Two records with
  // empty vectors follow, and the third read finds no data; the three elements already in the
  // vector are gone too.
  const std::string data = le32(1000000) + le32(0) + le32(0);
  MemUStream s(data.data(), data.size());
  BinaryArchiveReader ar(s);
  std::vector<Big> v(3);
  ar.readVector(v, [](Big& b, BinaryArchiveReader& a) { a.readFloatVector(b.a); });
  EXPECT_EQ(ar.error(), "invalid stream");
  EXPECT_TRUE(v.empty());
}

TEST(TextArchive, DottedNamesMatchTheirLastPart) {
  Reading r("{ final_sample_rate = 5 }");
  r.ar.openBlock();
  float f = 0;
  // The text holds just the part after the last dot, so a caller can pass the full path of a
  // field.
  r.ar.expectVariable("p.output.final_sample_rate");
  r.ar.floatValue(f);
  r.ar.closeBlock();
  EXPECT_EQ(r.ar.error(), "");
  EXPECT_EQ(f, 5.0f);
}

}  // namespace archive_test
}  // namespace vesk
