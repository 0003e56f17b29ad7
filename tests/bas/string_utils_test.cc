/*
 * Checks text formatting, escaping, UTF-8 filtering and number conversion, mostly through tables
 * of actual and expected strings. expectTable compares finished strings, while the parse and print
 * tables are run by functions of their own so that the same rows can be repeated under
 * CommaLocale, which replaces the global C++ locale for the length of one test. Formatter cases
 * that write to stderr run in a child, where both output streams can be compared whole.
 */
#include "bas/string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace vesk {
namespace {

using test::ChildResult;
using test::runInChild;

struct TextCase {
  const char* name;
  std::string got;
  std::string expected;
};

// The strings under test are computed while the caller builds the table, so a crash there comes
// before any comparison; the name only labels a failed row.
void expectTable(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// A global C++ locale that writes "1.234,5": the number conversions must not notice it.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The string holds the character with value 3, not the digit: groups of three, repeated to the
  // left, so 1234567 becomes "1.234.567".
  std::string do_grouping() const override { return "\3"; }
};

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new locale owns the facet and deletes it, so no delete is needed here. Mixing in a facet
    // leaves the locale without a name, and std::locale::global then does not touch the C locale:
    // printf keeps its decimal point, which lets sformat serve as the reference in
    // expectPrintTable.
    saved_ = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  }
  void TearDown() override { std::locale::global(saved_); }

 private:
  std::locale saved_;
};

// ---------------------------------------------------------------------------------------------

TEST(Sformat, FormatsShortItems) {
  EXPECT_EQ(sformat("%02x", 10), "0a");
  EXPECT_EQ(sformat("%s/%03d", "take", 7), "take/007");
  EXPECT_EQ(sformat("%s", ""), "");
}

// A message may quote a long name from a damaged file: no length stops the program.
TEST(Sformat, KeepsResultsOfAnyLengthWhole) {
  // The lengths straddle 1024 bytes, with and without room for the terminating NUL; the second
  // format adds five more characters, so 1023 gives a result of 1028.
  for (const size_t n : {1023u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'x');
    EXPECT_EQ(sformat("%s", text.c_str()), text);
    EXPECT_EQ(sformat("<%s|%d>", text.c_str(), 42), "<" + text + "|42>");
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Formatter, ConversionsTakeMatchingArguments) {
  // The variable gives the null a type, so that operator% takes it as a C string; a bare nullptr
  // would have another type.
  const char* nullText = nullptr;
  // The argument's own type decides how many bits are printed, and length letters in the format do
  // not narrow it: 300 under %hhu stays "300" where printf would give 44, and LLONG_MIN under a
  // plain %d keeps all its digits.
  expectTable({
      {"unsigned under %d", (Formatter("%d") % 3u).str(), "3"},
      {"archive message",
       (Formatter("Corrupt Archive err#%s:%d") % "eng/archive" % 611u).str(),
       "Corrupt Archive err#eng/archive:611"},
      {"std::string", (Formatter("[%s]") % std::string("abc")).str(), "[abc]"},
      {"percent literal", (Formatter("100%%") ).str(), "100%"},
      {"percent around", (Formatter("%%%d%%") % 5).str(), "%5%"},
      {"hex byte", (Formatter("%02x") % static_cast<unsigned char>(10)).str(), "0a"},
      {"unsigned char as number", (Formatter("%u") % static_cast<unsigned char>(65)).str(), "65"},
      {"char as number", (Formatter("%d") % 'A').str(), "65"},
      {"char under %c", (Formatter("%c") % 'A').str(), "A"},
      {"int under %c", (Formatter("%c") % 66).str(), "B"},
      {"negative int", (Formatter("%d") % -5).str(), "-5"},
      {"long under %ld", (Formatter("%ld") % -5L).str(), "-5"},
      {"long long min", (Formatter("%d") % LLONG_MIN).str(), "-9223372036854775808"},
      {"unsigned long max under %lu", (Formatter("%lu") % ULONG_MAX).str(),
       "18446744073709551615"},
      {"unsigned long max under %u", (Formatter("%u") % ULONG_MAX).str(),
       "18446744073709551615"},
      {"unsigned long under %hhu", (Formatter("%hhu") % 300ul).str(), "300"},
      {"hex upper", (Formatter("%X") % 48879u).str(), "BEEF"},
      {"octal", (Formatter("%o") % 8u).str(), "10"},
      {"width", (Formatter("%5d|") % 42).str(), "   42|"},
      {"left and precision", (Formatter("%-5.2s|") % "abcdef").str(), "ab   |"},
      {"sign flag", (Formatter("%+d") % 7).str(), "+7"},
      {"null text under %s", (Formatter("%s") % nullText).str(), "(null)"},
      {"literal after last", (Formatter("a%db%dc") % 1 % 2u).str(), "a1b2c"},
  });
}

// Here "%*" is a complete conversion and not printf's width taken from an argument. It writes
// characters as characters, so an unsigned char of 65 gives "A" where %u gives "65".
TEST(Formatter, StarWritesWhatAStreamWould) {
  const char* nullText = nullptr;
  // A null C string writes nothing under "%*", unlike "%s", which writes "(null)".
  expectTable({
      {"unsigned char", (Formatter("%*") % static_cast<unsigned char>(65)).str(), "A"},
      {"char", (Formatter("%*") % 'x').str(), "x"},
      {"string", (Formatter("<%*>") % std::string("a b")).str(), "<a b>"},
      {"C string", (Formatter("%*") % "t").str(), "t"},
      {"null C string", (Formatter("<%*>") % nullText).str(), "<>"},
      {"unsigned", (Formatter("%*") % 4294967295u).str(), "4294967295"},
      {"negative", (Formatter("%*") % -12).str(), "-12"},
      // "*" ends the conversion, so a following "d" is literal text.
      {"star then letter", (Formatter("%*d") % 5).str(), "5d"},
  });
}

// A mismatch replaces just the one conversion with the marker and uses up its argument; the
// literal text around it is kept. An argument with no conversion left appends a marker at the end.
TEST(Formatter, UnfitConversionsPrintFormatError) {
  // In "a%n%d." the conversion runs from the first percent sign to the "d". Argument 1 is spent on
  // it and gives the first marker, the "." follows as literal text, and argument 2 finds nothing
  // left and gives the second. The NUL row passes an explicit length of 3, since a plain C string
  // would end at the NUL.
  expectTable({
      {"too many arguments", (Formatter("no conversions") % 1u).str(),
       "no conversions[FORMAT_ERROR]"},
      {"integer under %s", (Formatter("%s") % 3).str(), "[FORMAT_ERROR]"},
      {"char under %s", (Formatter("%s") % 'c').str(), "[FORMAT_ERROR]"},
      {"text under %d", (Formatter("%d") % "x").str(), "[FORMAT_ERROR]"},
      {"text under %x", (Formatter("%x") % std::string("x")).str(), "[FORMAT_ERROR]"},
      {"text under %c", (Formatter("%c") % "x").str(), "[FORMAT_ERROR]"},
      {"integer under %f", (Formatter("%f") % 3u).str(), "[FORMAT_ERROR]"},
      {"integer under %g", (Formatter("%g") % 3).str(), "[FORMAT_ERROR]"},
      {"wide string", (Formatter("%ls") % "x").str(), "[FORMAT_ERROR]"},
      {"integer under %p", (Formatter("%p") % 3u).str(), "[FORMAT_ERROR]"},
      {"width before star", (Formatter("%5*") % 3).str(), "[FORMAT_ERROR]"},
      {"positional", (Formatter("%1$d") % 3).str(), "[FORMAT_ERROR]"},
      {"percent at end", (Formatter("abc%") % 1u).str(), "abc[FORMAT_ERROR]"},
      // "n" does not end a conversion: it runs on to the next conversion character.
      {"%n at end", (Formatter("a%n") % 1).str(), "a[FORMAT_ERROR]"},
      {"%n before %d", (Formatter("a%n%d.") % 1 % 2).str(), "a[FORMAT_ERROR].[FORMAT_ERROR]"},
      {"%hn", (Formatter("%hn") % "x").str(), "[FORMAT_ERROR]"},
      {"NUL inside", (Formatter(std::string("%\0d", 3)) % 1).str(), "[FORMAT_ERROR]"},
  });
}

TEST(Formatter, CutsLongConversionsAt511Bytes) {
  // The 600 wanted columns are cut to 511, the digit and 510 blanks. The "|" is literal text
  // outside the conversion, so it survives.
  EXPECT_EQ((Formatter("%-600d|") % 1).str(), "1" + std::string(510, ' ') + "|");
  // A width of exactly 511 still fits: 510 blanks and the digit, nothing lost.
  EXPECT_EQ((Formatter("%511d|") % 1).str(), std::string(510, ' ') + "1|");
}

TEST(Formatter, ColumnDirectives) {
  // "%5<" only ever pads: "ab" gets three blanks, and a longer line stays as it is. "%|3<" sets
  // the exact width, so "abcdef" is cut to "abc". Columns count from the last newline, which takes
  // column 0 itself: "xy" after it fills columns 1 and 2, and one blank completes the width of 4.
  expectTable({
      {"pad to column", (Formatter("ab%5<|")).str(), "ab   |"},
      {"already past column", (Formatter("abcdef%3<|")).str(), "abcdef|"},
      {"no digits", (Formatter("ab%<|")).str(), "ab|"},
      // The newline itself is column 0 of the following line.
      {"after newline", (Formatter("abc\nd%5<|")).str(), "abc\nd   |"},
      {"cut line", (Formatter("abcdef%|3<x")).str(), "abcx"},
      {"widen line", (Formatter("abcdef\nxy%|4<|")).str(), "abcdef\nxy |"},
      {"between conversions", (Formatter("%s%6<%s") % "k" % "v").str(), "k     v"},
      {"after an argument", (Formatter("%d%4<|") % 12).str(), "12  |"},
  });
}

TEST(Formatter, MissingArgumentsAreReportedAndLeftOut) {
  struct Case {
    const char* format;
    std::string out;
    std::string err;
  };
  // One message goes to stderr for the first missing argument and a different one for the next,
  // while the result keeps only the literal text: "%s and %s" leaves " and ".
  const Case cases[] = {
      {"%s and %s", " and ", "unterminated!!!\nunterminated2!!!\n"},
      {"a%db", "ab", "unterminated!!!\n"},
      {"plain", "plain", ""},
  };
  for (const Case& c : cases) {
    // The child gives each format its own stderr to compare, and the exit status shows that a
    // missing argument does not end the program.
    const ChildResult r = runInChild([&] {
      const std::string s = Formatter(c.format).str();
      fputs(s.c_str(), stdout);
    });
    EXPECT_EQ(r.exitStatus, 0) << c.format;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(r.err, c.err) << c.format;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(StringUtils, EscapeHtmlReplacesTheFiveSpecialCharacters) {
  // The last two bytes are a UTF-8 letter and must pass unchanged; only ASCII characters are
  // replaced.
  EXPECT_EQ(escapeHtml("a\"b&c'd<e>f \xc3\xa9"), "a&quot;b&amp;c&#039;d&lt;e&gt;f \xc3\xa9");
  EXPECT_EQ(escapeHtml(""), "");
  // Escaping is not idempotent: the "&" of an existing entity is escaped again, so text must go
  // through once only.
  EXPECT_EQ(escapeHtml("&amp;"), "&amp;amp;");
}

TEST(StringUtils, HashStringIsDjb2OverUnsignedBytes) {
  EXPECT_EQ(hashString(""), 5381u);
  EXPECT_EQ(hashString("abc"), 193485963u);
  // The byte must count as 255. Read as a signed char it would be -1, giving 177572 instead of
  // 177828.
  EXPECT_EQ(hashString("\xff"), 5381u * 33u + 255u);
  // Wraps in 32 bits rather than saturating.
  EXPECT_EQ(hashString(std::string(20, 'z')), [] {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so this loop is an exact reference for
    // the long input.
    uint32_t h = 5381;
    for (int i = 0; i < 20; ++i) h = h * 33 + 'z';
    return h;
  }());
}

TEST(StringUtils, Trim) {
  // The bytes 0x01 and 0xA0 stay: neither control characters in general nor the Latin-1 no-break
  // space count as white space.
  expectTable({
      {"empty", trim(""), ""},
      {"only white space", trim(" \t\r\n\v\f "), ""},
      {"both ends", trim("\t a b \n"), "a b"},
      {"inner blanks kept", trim("x  y"), "x  y"},
      {"nothing to trim", trim("xy"), "xy"},
      {"other bytes are not space", trim("\x01x\xa0"), "\x01x\xa0"},
  });
}

TEST(StringUtils, EqualsIgnoreCaseFoldsAsciiOnly) {
  EXPECT_TRUE(equalsIgnoreCase("MID", "mid"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("mid", "midi"));
  // "@" is 0x40 and "`" is 0x60, the same distance of 0x20 as between "A" and "a"; folding without
  // a check of the range would make them equal.
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));  // neighbours of the letter ranges
  // The two differ only in their second byte, 0x89 against 0xA9, again 0x20 apart, but bytes
  // outside ASCII are compared as they are.
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // upper and lower e-acute
}

TEST(StringUtils, PrefixAndSuffix) {
  EXPECT_TRUE(startsWith("archive.mid", "arch"));
  EXPECT_TRUE(startsWith("x", ""));
  EXPECT_TRUE(startsWith("", ""));
  EXPECT_FALSE(startsWith("ar", "arch"));
  EXPECT_FALSE(startsWith("xarch", "arch"));
  EXPECT_TRUE(endsWith("archive.mid", ".mid"));
  EXPECT_TRUE(endsWith("x", ""));
  // A text shorter than the suffix must be rejected before any comparison from its end.
  EXPECT_FALSE(endsWith("id", ".mid"));
  EXPECT_FALSE(endsWith("archive.midx", ".mid"));
}

TEST(StringUtils, SanitizeUtf8BlanksMalformedBytes) {
  // Each rejected byte becomes one blank, so the length never changes. After a failure the scan
  // goes on with the very next byte: in E2 C3 A9 only E2 is blanked, and C3 A9 is still found as a
  // whole letter. Values are not checked, so an overlong C0 80 passes.
  expectTable({
      {"ascii", sanitizeUtf8("abc"), "abc"},
      {"two bytes kept", sanitizeUtf8("\xc3\xa9"), "\xc3\xa9"},
      {"lone lead at end", sanitizeUtf8("a\xc3"), "a "},
      {"broken three-byte", sanitizeUtf8("\xe2\x82\x41"), "  A"},
      {"three bytes kept", sanitizeUtf8("\xe2\x82\xac"), "\xe2\x82\xac"},
      {"four bytes kept", sanitizeUtf8("\xf0\x9f\x8e\xb5"), "\xf0\x9f\x8e\xb5"},
      {"stray continuation", sanitizeUtf8("\x80x\xbf"), " x "},
      {"fe and ff", sanitizeUtf8("\xfe\xff"), "  "},
      {"structure only: overlong", sanitizeUtf8("\xc0\x80"), "\xc0\x80"},
      {"structure only: six bytes", sanitizeUtf8("\xfc\x80\x80\x80\x80\x80"),
       "\xfc\x80\x80\x80\x80\x80"},
      {"short four-byte", sanitizeUtf8("\xf0\x9f\x8e"), "   "},
      {"lead inside sequence", sanitizeUtf8("\xe2\xc3\xa9"), " \xc3\xa9"},
  });
}

// Only valid UTF-8 passes: the framework's string type overruns its copy on a sequence that
// decodes shorter than it is.
TEST(StringUtils, StrictUtf8KeepsOnlyValidSequences) {
  // Here the decoded value counts as well, and a bad sequence is blanked byte for byte. F4 8F BF
  // BF is U+10FFFF and stays, F4 90 80 80 lies one above it and becomes four blanks, and ED A0 80
  // encodes the surrogate U+D800. The literal before "b" is split because a hex escape would
  // otherwise swallow the "b" as a further digit.
  expectTable({
      {"ascii", strictUtf8("abc"), "abc"},
      {"two, three and four bytes kept", strictUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"),
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},
      {"highest code point kept", strictUtf8("\xf4\x8f\xbf\xbf"), "\xf4\x8f\xbf\xbf"},
      {"overlong NUL", strictUtf8("a\xc0\x80" "b"), "a  b"},
      {"overlong three-byte", strictUtf8("\xe0\x80\xaf"), "   "},
      {"overlong four-byte", strictUtf8("\xf0\x8f\xbf\xbf"), "    "},
      {"surrogate", strictUtf8("\xed\xa0\x80"), "   "},
      {"above U+10FFFF", strictUtf8("\xf4\x90\x80\x80"), "    "},
      {"six bytes", strictUtf8("\xfc\x80\x80\x80\x80\x80"), "      "},
      {"stray continuation", strictUtf8("\x80x\xbf"), " x "},
      {"short four-byte", strictUtf8("\xf0\x9f\x8e"), "   "},
      {"lead inside sequence", strictUtf8("\xe2\xc3\xa9"), " \xc3\xa9"},
  });
}

TEST(StringUtils, HexString) {
  const unsigned char bytes[] = {0xDE, 0xAD, 0x01};
  // Blanks stand between bytes only, with none after the last.
  EXPECT_EQ(hexString(bytes, 3), "de ad 01");
  EXPECT_EQ(hexString(bytes, 1), "de");
  // With a length of zero the pointer is not read, so null is accepted.
  EXPECT_EQ(hexString(nullptr, 0), "");
}

// ---------------------------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  double value;
  // Characters used up from the start of the text, leading blanks included; 0 means that no number
  // was found.
  int32_t count;
};

// In " 2.1,3" the blank and "2.1" are used, which makes 4, and the comma ends the number. "0x10"
// stops after the "0" with a count of 1, and "+.25e-1 " counts 7 because the trailing blank is
// left over.
const ParseCase kParseCases[] = {
    {" 2.1,3", 2.1, 4},
    {"", 0.0, 0},
    {"abc", 0.0, 0},
    {"1e3x", 1000.0, 3},
    {"-0.5", -0.5, 4},
    {"  7", 7.0, 3},
    {"1,5", 1.0, 1},      // no decimal comma
    {"1.000,5", 1.0, 5},  // no thousands separators
    {"0x10", 0.0, 1},     // no hexadecimal
    {"inf", 0.0, 0},
    {"nan", 0.0, 0},
    {"+.25e-1 ", 0.025, 7},
};

void expectParseTable() {
  for (const ParseCase& c : kParseCases) {
    // No row expects -1, so a parser that left the count unwritten on failure would be caught.
    int32_t count = -1;
    const double v = parseDouble(c.text, count);
    EXPECT_NEAR(v, c.value, 1e-12) << '"' << c.text << '"';
    EXPECT_EQ(count, c.count) << '"' << c.text << '"';
    // An exact comparison, unlike the one above: both functions must arrive at the same double.
    EXPECT_EQ(toDouble(c.text), v) << '"' << c.text << '"';
  }
}

struct PrintCase {
  int precision;
  double value;
  const char* expected;
};

// Precision counts significant digits, and trailing zeros are dropped: 1234567 at 6 digits rounds
// to 1.23457e+06. At 16 digits 2.1 still prints short, while 17 would show 2.1000000000000001.
const PrintCase kPrintCases[] = {
    {16, 2.1, "2.1"},          {6, 0.5, "0.5"},     {6, 1234567.0, "1.23457e+06"},
    {16, 12.0, "12"},          {3, 1.0 / 3, "0.333"}, {6, 1e-5, "1e-05"},
    {6, -2.5, "-2.5"},         {16, 24.0, "24"},    {6, 100000.0, "100000"},
};

void expectPrintTable() {
  for (const PrintCase& c : kPrintCases) {
    EXPECT_EQ(doubleToString(c.precision, c.value), c.expected)
        << c.precision << " " << c.expected;
  }
  // The same text as "%g" with that precision, across magnitudes.
  for (int p = 1; p <= 17; p += 4) {
    for (double v : {0.0, 3.14159265358979, -1e300, 6.02e23, 1.5e-7, 123456789.0}) {
      EXPECT_EQ(doubleToString(p, v), sformat("%.*g", p, v)) << p << " " << v;
    }
  }
}

TEST(NumberText, ParseDouble) { expectParseTable(); }

TEST(NumberText, DoubleToStringMatchesPercentG) { expectPrintTable(); }

TEST_F(CommaLocale, NumberConversionsIgnoreTheGlobalLocale) {
  // The fixture really is in effect for ordinary streams.
  std::ostringstream probe;
  probe << 1234.5;
  // Without this check the tables below could pass simply because the locale had not taken effect.
  ASSERT_EQ(probe.str(), "1.234,5");

  expectParseTable();
  expectPrintTable();
  // A conversion that went through an ordinary stream would give "1.234.567" here.
  EXPECT_EQ((Formatter("%*") % 1234567u).str(), "1234567");
  EXPECT_EQ((Formatter("%*") % -1234567L).str(), "-1234567");
}

}  // namespace
}  // namespace vesk
