/*
 * Checks a regular expression engine: what it matches, what its groups capture, how captures
 * convert into typed outputs and which patterns it refuses. Most cases are tables of pattern, text
 * and expected result, with a new object compiled for each row. A match has to cover the whole
 * text, and it also fails when a capture does not convert. Random patterns are compared with the
 * POSIX matcher, and very long or deeply nested input checks that neither time nor stack runs
 * away.
 */
#include "bas/mregex.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Out = MRegex::Output;

// Matches `text` and returns the texts of groups 1..groups, or nothing when it fails.
bool matchGroups(MRegex& re, const char* text, size_t groups, std::vector<std::string>& got) {
  // Filled before the outputs are made, because match writes through them into these strings; a
  // group that was not written keeps the marker text.
  got.assign(6, "<untouched>");
  const Out& none = Out::none;
  // Groups beyond the requested number get none, since a match with more real outputs than groups
  // fails.
  Out o0 = groups > 0 ? Out(got[0]) : none;
  Out o1 = groups > 1 ? Out(got[1]) : none;
  Out o2 = groups > 2 ? Out(got[2]) : none;
  Out o3 = groups > 3 ? Out(got[3]) : none;
  Out o4 = groups > 4 ? Out(got[4]) : none;
  Out o5 = groups > 5 ? Out(got[5]) : none;
  const bool ok = re.match(text, o0, o1, o2, o3, o4, o5);
  got.resize(groups);
  return ok;
}

std::string archiveName(int year, int month, int day, int hour, int minute, const char* kind,
                        int notes, int seconds, const char* extension) {
  // %04d pads the year, so 999 comes out as 0999 and still reads as digits.
  char name[256];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d%02d (%s) %d notes, %d seconds%s", year,
                month, day, hour, minute, kind, notes, seconds, extension);
  return name;
}

TEST(MRegex, WorkedResultsKeepCapturePriority) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases = {
      {"(\\d+)(\\d+)", "123", {"12", "3"}},
      {"(a*)(a*)", "aa", {"aa", ""}},
      {"(a|ab)(c|bcd)(d*)", "abcd", {"a", "bcd", ""}},
      {"(a+?)(a*)", "aaa", {"a", "aa"}},
      {"(.*?)-(.*)", "a-b-c", {"a-b", "c"}},
      {"(.+?) (.+)", "a b c", {"a b", "c"}},
      {"(a?\?)(a?)", "a", {"a", ""}},
      {"(a|b)*", "abab", {"b"}},
      {"((a)|(b))*", "ab", {"b", "a", "b"}},
      {"(\\d+)-(\\d+)-(\\d+) (\\d\\d)(\\d\\d) .*",
       "2026-12-13 2003 (Live) 120 notes, 45 seconds.mid",
       {"2026", "12", "13", "20", "03"}},
  };
  for (const Case& c : cases) {
    MRegex re(c.pattern);
    ASSERT_EQ(re.error(), 0) << c.pattern;
    // The whole match counts as group 0, hence one more than the captures listed.
    EXPECT_EQ(re.groupCount(), static_cast<int32_t>(c.groups.size() + 1)) << c.pattern;
    std::vector<std::string> got;
    EXPECT_TRUE(matchGroups(re, c.text, c.groups.size(), got)) << c.pattern;
    EXPECT_EQ(got, c.groups) << c.pattern << " on " << c.text;
  }
}

TEST(MRegex, MatchesWholeTextOnly) {
  struct Case {
    const char* pattern;
    int flags;
    const char* text;
    bool matches;
  };
  // The second column holds the flags, where 1 folds case. Empty text fails even for a*. Inside
  // brackets a dot still stands for any character and \b is the letter b. Folding also widens a
  // negated range, so [^a-c] with flag 1 rejects B. Of two quantifiers in a row the second is a
  // literal, so a** matches "a*" and not "aa".
  const std::vector<Case> cases = {
      {"abc", 0, "abc", true},
      {"abc", 0, "xabc", false},
      {"abc", 0, "abcx", false},
      {".*", 0, "", false},
      {"a*", 0, "", false},
      {"(a|b)*c", 0, "ababc", true},
      {"(a|b)*c", 0, "ababcc", false},
      // Anchors only matter inside alternatives.
      {"(^|x)y", 0, "y", true},
      {"(^|x)y", 0, "xy", true},
      {"a(b|$)", 0, "a", true},
      {"a(b|$)", 0, "ab", true},
      {"a^b", 0, "ab", false},
      {"^abc$", 0, "abc", true},
      // Case folding applies to literals and byte ranges, never to escape classes.
      {"abc", 1, "ABC", true},
      {"abc", 1, "aBc", true},
      {"abc", 0, "aBc", false},
      {"ABC", 1, "abc", true},
      {"[a-c]+", 1, "ABC", true},
      {"[a-c]+", 0, "ABC", false},
      {"[^a-c]+", 1, "B", false},
      {"\\w+", 1, "aB_9", true},
      {"\\l+", 1, "ABC", false},
      {"\\u+", 1, "abc", false},
      {"\\u\\l", 0, "Ab", true},
      // Dots and escapes.
      {"a\\.b", 0, "a.b", true},
      {"a\\.b", 0, "axb", false},
      {"a.b", 0, "a.b", true},
      {"a.b", 0, "axb", true},
      {"a\\(b\\)\\*\\\\", 0, "a(b)*\\", true},
      {"a\\tb\\n", 0, "a\tb\n", true},
      {"\\f\\r\\v", 0, "\f\r\v", true},
      {"\\d\\D\\s\\S", 0, "1x y", true},
      {"\\a\\A\\c\\C", 0, "a1\x01x", true},
      {"\\p\\P\\x\\X", 0, ",aFg", true},
      {"\\W\\w", 0, "-_", true},
      {"\\L", 0, "L", true},  // not a class letter: a literal L
      {"\\\xe9", 0, "\xe9", true},
      {".", 0, "\xe9", true},
      {"a\\", 0, "a", false},  // a trailing backslash is the zero byte: never matches
      // Bracket classes.
      {"[]a]+", 0, "]a]", true},
      {"[^]a]", 0, "]", false},
      {"[^a-c]+", 0, "xyz", true},
      {"[^a-c]+", 0, "xaz", false},
      {"[\\d_]+", 0, "1_2", true},
      {"[\\d_]+", 0, "1-2", false},
      {"[.]", 0, "x", true},
      {"[\\b]", 0, "b", true},
      {"[-\\d]+", 0, "-12", true},
      {"[a-]]", 0, "]", false},  // "a-]" is a range from a down to ], which holds nothing
      {"[z-a]", 0, "m", false},
      {"[\\n\\t]+", 0, "\n\t", true},
      // Word boundaries: letters and digits only, "_" is not a word character here.
      {"_\\bfoo", 0, "_foo", true},
      {"a\\bb", 0, "ab", false},
      {"a\\Bb", 0, "ab", true},
      {"foo\\b bar", 0, "foo bar", true},
      {"\\bfoo\\b", 0, "foo", true},
      {"x\\B_", 0, "x_", false},
      // Quantifiers: one per atom, extra ones and braces are literal.
      {"a**", 0, "a*", true},
      {"a**", 0, "aa", false},
      {"a+?+", 0, "aa+", true},
      {"*a", 0, "*a", true},
      {"x|+", 0, "+", true},
      {"a{2}", 0, "a{2}", true},
      {"a{2}", 0, "aa", false},
      {"a?b+c*", 0, "bbb", true},
      {"(?:ab)+", 0, "ababab", true},
      {"(?:ab)+", 0, "aba", false},
      // Empty branches inside groups and a leading empty branch.
      {"x(a|)y", 0, "xy", true},
      {"x(a|)y", 0, "xay", true},
      {"|a", 0, "a", true},
      {"x(|)y", 0, "xy", true},
      {"x()y", 0, "xy", true},
      {"(a|b|c)+", 0, "cab", true},
      // Stars over things that match nothing do not loop.
      {"(a*)*b", 0, "aab", true},
      {"(^)*a", 0, "a", true},
      {"(\\b)+a", 0, "a", true},
  };
  for (const Case& c : cases) {
    MRegex re(c.pattern, c.flags);
    // Stops here on a bad pattern, since one that failed to compile matches nothing and the rows
    // expecting false would pass for the wrong reason.
    ASSERT_EQ(re.error(), 0) << c.pattern;
    EXPECT_EQ(re.match(c.text), c.matches) << c.pattern << " flags " << c.flags << " on " << c.text;
  }
}

TEST(MRegex, EscapeClassesFollowTheClassicCharacterClasses) {
  struct Class {
    char letter;
    int (*test)(int);
  };
  // \w has no function of its own in the C library, so the last row adds the underscore to
  // isalnum.
  const Class classes[] = {{'a', isalpha}, {'c', iscntrl}, {'d', isdigit}, {'l', islower},
                           {'u', isupper}, {'p', ispunct}, {'s', isspace}, {'x', isxdigit},
                           {'w', [](int c) { return isalnum(c) || c == '_' ? 1 : 0; }}};
  // The process runs in the "C" locale unless someone changed it; the engine never depends on it.
  for (const Class& k : classes) {
    const char pattern[] = {'\\', k.letter, 0};
    // In ASCII the upper-case letter is 32 below the lower-case one: d is 100 and D is 68. It
    // names the negated class.
    const char upper[] = {'\\', static_cast<char>(k.letter - 32), 0};
    MRegex re(pattern);
    MRegex negated(upper);
    ASSERT_EQ(re.error(), 0) << pattern;
    // The two case classes have no negation to test here; \L, for one, is a literal L.
    const bool hasNegation = k.letter != 'l' && k.letter != 'u';
    // Starts at 1 because a zero byte would end the text. Bytes above 127 are included and have to
    // fall outside the classes and inside the negations.
    for (int c = 1; c < 256; ++c) {
      const char text[] = {static_cast<char>(c), 0};
      const bool expected = k.test(c) != 0;
      EXPECT_EQ(re.match(text), expected) << pattern << " on byte " << c;
      if (hasNegation) {
        EXPECT_EQ(negated.match(text), !expected) << upper << " on byte " << c;
      }
    }
  }
}

TEST(MRegex, ArchiveNamesAreRecognised) {
  // The dot before mid is not escaped, so Xmid is accepted, and flag 1 accepts .MID. The rows
  // expecting false fail on an extra first letter, a space inside \w+ and a letter after mid.
  MRegex name("\\d+-\\d+-\\d+ \\d+ \\(\\w+\\) \\d+ notes, \\d+ seconds.mid", 1);
  ASSERT_EQ(name.error(), 0);
  EXPECT_TRUE(name.match(archiveName(2026, 12, 13, 20, 3, "Live", 120, 45, ".mid").c_str()));
  EXPECT_TRUE(name.match(archiveName(2026, 1, 2, 3, 4, "Main", 0, 0, ".MID").c_str()));
  EXPECT_TRUE(name.match(archiveName(2026, 1, 2, 3, 4, "Main", 7, 9, "Xmid").c_str()));
  EXPECT_TRUE(name.match(archiveName(999, 1, 2, 3, 4, "Main", 7, 9, ".mid").c_str()));
  EXPECT_FALSE(name.match(("x" + archiveName(2026, 1, 2, 3, 4, "Main", 7, 9, ".mid")).c_str()));
  EXPECT_FALSE(name.match(archiveName(2026, 1, 2, 3, 4, "Two words", 7, 9, ".mid").c_str()));
  EXPECT_FALSE(name.match(archiveName(2026, 1, 2, 3, 4, "Main", 7, 9, ".midi").c_str()));
  EXPECT_FALSE(name.match("playlist.m3u"));

  MRegex date("(\\d+)-(\\d+)-(\\d+) (\\d\\d)(\\d\\d) .*");
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
  // The last two groups take two digits each, so 0905 splits into 09 and 05. Both are read as
  // decimal, and the leading zero does not make them octal.
  EXPECT_TRUE(date.match(archiveName(2026, 7, 4, 9, 5, "Main", 12, 3, ".mid").c_str(), year, month,
                         day, hour, minute));
  EXPECT_EQ(year, 2026);
  EXPECT_EQ(month, 7);
  EXPECT_EQ(day, 4);
  EXPECT_EQ(hour, 9);
  EXPECT_EQ(minute, 5);
}

TEST(MRegex, ImageEffectPatternsConvertNumbers) {
  MRegex crop("^crop-x\\(([-\\d]+):([-\\d]+)\\)");
  int32_t a = 0, b = 0;
  EXPECT_TRUE(crop.match("crop-x(-12:30)", a, b));
  EXPECT_EQ(a, -12);
  EXPECT_EQ(b, 30);
  // The class [-\d] lets 1-2 through, so the pattern itself matches; the conversion to an integer
  // is what makes the call return false.
  EXPECT_FALSE(crop.match("crop-x(1-2:3)", a, b));  // "1-2" is no integer

  MRegex darker("^darker\\(([\\d\\.]+)\\)");
  double d = 0;
  EXPECT_TRUE(darker.match("darker(0.75)", d));
  EXPECT_DOUBLE_EQ(d, 0.75);
  EXPECT_FALSE(darker.match("darker(1.2.3)", d));
  // The failed conversion wrote nothing, so the value of the earlier match is still there.
  EXPECT_DOUBLE_EQ(d, 0.75);
}

TEST(MRegex, BadPatternsDoNotCompileAndNeverMatch) {
  struct Case {
    const char* pattern;
    int32_t error;
  };
  // The range error is for a bracket range with an escape class or a dot at either end; the other
  // rows are syntax errors. An empty last branch is refused at the top level, although an empty
  // first one compiles, and (?:) is refused although () is not.
  const std::vector<Case> cases = {
      {"", MRegex::kSyntaxError},
      {"a|", MRegex::kSyntaxError},
      {"(a|b)|", MRegex::kSyntaxError},
      {"(?x)", MRegex::kSyntaxError},
      {"(?", MRegex::kSyntaxError},
      {"(a", MRegex::kSyntaxError},
      {"(a|", MRegex::kSyntaxError},
      {"a)", MRegex::kSyntaxError},
      {")", MRegex::kSyntaxError},
      {"[ab", MRegex::kSyntaxError},
      {"[]", MRegex::kSyntaxError},
      {"[^", MRegex::kSyntaxError},
      {"[a-", MRegex::kSyntaxError},
      {"a\tb", MRegex::kSyntaxError},  // raw control byte
      {"a\xe9", MRegex::kSyntaxError},  // raw byte outside printable ASCII
      {"(?:)", MRegex::kSyntaxError},
      {"a(?:)*", MRegex::kSyntaxError},
      {"[a-\\d]", MRegex::kClassRangeError},
      {"[\\d-a]", MRegex::kClassRangeError},
      {"[.-z]", MRegex::kClassRangeError},
      {"[a-.]", MRegex::kClassRangeError},
  };
  for (const Case& c : cases) {
    MRegex re(c.pattern);
    EXPECT_EQ(re.error(), c.error) << c.pattern;
    EXPECT_FALSE(re.compile(c.pattern)) << c.pattern;
    std::string out = "kept";
    // Some of these texts are themselves patterns from the table, so one taken literally after a
    // failed compile would show up as a match.
    for (const char* text : {"a", "ab", "", "(a", "a)", "[ab"})
      EXPECT_FALSE(re.match(text, out)) << c.pattern << " on " << text;
    EXPECT_EQ(out, "kept");
  }
  MRegex none(nullptr);
  // A null pattern is an error and not a crash; which code it gets is left open.
  EXPECT_NE(none.error(), 0);
  EXPECT_FALSE(none.match("a"));
}

TEST(MRegex, RecompilingReplacesThePattern) {
  MRegex re("[ab");
  EXPECT_NE(re.error(), 0);
  // A successful compile clears the earlier error and replaces pattern, group count and flags
  // together.
  EXPECT_TRUE(re.compile("(x)+", 0));
  EXPECT_EQ(re.error(), 0);
  EXPECT_EQ(re.groupCount(), 2);
  EXPECT_TRUE(re.match("xx"));
  EXPECT_TRUE(re.compile("x", 1));
  EXPECT_EQ(re.groupCount(), 1);
  EXPECT_TRUE(re.match("X"));
  // A failed compile does not fall back to the pattern before it: the object matches nothing until
  // the next good one.
  EXPECT_FALSE(re.compile("(", 0));
  EXPECT_FALSE(re.match("("));
}

TEST(MRegex, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(200, '(') + "a" + std::string(200, ')');
  MRegex ok(deep.c_str());
  EXPECT_EQ(ok.error(), 0);
  EXPECT_TRUE(ok.match("a"));
  // Refused with an ordinary syntax error before the nesting can exhaust the stack, while the 200
  // levels above still compile.
  const std::string tooDeep = std::string(100000, '(') + "a" + std::string(100000, ')');
  MRegex refused(tooDeep.c_str());
  EXPECT_EQ(refused.error(), MRegex::kSyntaxError);
  // Long flat alternations and sequences need no depth at all.
  std::string many = "x";
  for (int i = 0; i < 20000; ++i) many += "|y";
  MRegex wide(many.c_str());
  EXPECT_EQ(wide.error(), 0);
  EXPECT_TRUE(wide.match("y"));
}

TEST(MRegex, IntegerCapturesAcceptOnlyWhatFits) {
  MRegex re("(.*)");
  struct Case {
    const char* text;
    bool signedOk;
    int32_t signedValue;
    bool unsignedOk;
    uint32_t unsignedValue;
  };
  // Signed values run from -2147483647 to 2147483647, so -2147483648 is refused. Unsigned ones
  // take no minus sign, not even in -0. Leading white space is skipped, trailing is not, and a
  // lone sign reads as 0. In 32 bits 9999999999 would wrap to 1410065407 and 42949672950 to
  // 4294967286, which look valid, so the overflow has to be noticed while reading the digits.
  const std::vector<Case> cases = {
      {"0", true, 0, true, 0u},
      {"42", true, 42, true, 42u},
      {"+7", true, 7, true, 7u},
      {" -5", true, -5, false, 0u},
      {" \t\n12", true, 12, true, 12u},
      {"-", true, 0, false, 0u},
      {"+", true, 0, true, 0u},
      {"-0", true, 0, false, 0u},
      {"2147483647", true, 2147483647, true, 2147483647u},
      {"-2147483647", true, -2147483647, false, 0u},
      {"2147483648", false, 0, true, 2147483648u},
      {"-2147483648", false, 0, false, 0u},
      {"4294967295", false, 0, true, 4294967295u},
      {"4294967296", false, 0, false, 0u},
      {"9999999999", false, 0, false, 0u},
      {"42949672950", false, 0, false, 0u},
      {"00000000000000000042", true, 42, true, 42u},
      {"   ", false, 0, false, 0u},
      {"12a", false, 0, false, 0u},
      {"1 2", false, 0, false, 0u},
      {"12 ", false, 0, false, 0u},
      {"--1", false, 0, false, 0u},
      {"0x10", false, 0, false, 0u},
      {"1.5", false, 0, false, 0u},
  };
  for (const Case& c : cases) {
    // 12345 marks an output that was not written: a failed conversion has to leave it alone.
    int32_t s = 12345;
    uint32_t u = 12345u;
    EXPECT_EQ(re.match(c.text, s), c.signedOk) << "signed " << c.text;
    EXPECT_EQ(s, c.signedOk ? c.signedValue : 12345) << "signed " << c.text;
    EXPECT_EQ(re.match(c.text, u), c.unsignedOk) << "unsigned " << c.text;
    EXPECT_EQ(u, c.unsignedOk ? c.unsignedValue : 12345u) << "unsigned " << c.text;
  }
  // An empty capture is no integer.
  MRegex tail("x(.*)");
  int32_t s = 1;
  EXPECT_FALSE(tail.match("x", s));
  EXPECT_EQ(s, 1);
}

TEST(MRegex, FloatingCapturesMustUseTheWholeCapture) {
  MRegex re("(.*)");
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Leading white space is allowed and anything after the number is not. nan and hexadecimal are
  // refused although strtod reads both.
  const std::vector<Case> cases = {
      {"2.5", true, 2.5},       {" 2.5", true, 2.5},   {"-1e3", true, -1000.0},
      {".5", true, 0.5},        {"2.5 ", false, 0.0},  {"2,5", false, 0.0},
      {"abc", false, 0.0},      {"1e3x", false, 0.0},  {"nan", false, 0.0},
      {"0x1p3", false, 0.0},
  };
  for (const Case& c : cases) {
    double d = -7.0;
    float f = -7.0f;
    // The same text is read as double and as float, and both outputs keep -7 when the conversion
    // fails.
    EXPECT_EQ(re.match(c.text, d), c.ok) << c.text;
    EXPECT_EQ(re.match(c.text, f), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(d, c.value) << c.text;
      EXPECT_FLOAT_EQ(f, static_cast<float>(c.value)) << c.text;
    } else {
      EXPECT_EQ(d, -7.0) << c.text;
      EXPECT_EQ(f, -7.0f) << c.text;
    }
  }
  float f = 0;
  EXPECT_TRUE(re.match("0.1", f));
  EXPECT_EQ(f, 0.1f);  // rounded once from the double
  EXPECT_TRUE(re.match("1e300", f));
  // Too large for a float, so the result is infinity, and the match still succeeds.
  EXPECT_EQ(f, HUGE_VALF);

  // An empty capture reads as 0.0 and succeeds.
  MRegex tail("x(.*)");
  double d = 3.0;
  EXPECT_TRUE(tail.match("x", d));
  EXPECT_EQ(d, 0.0);
}

TEST(MRegex, OutputsBindInOrderAndSkipNone) {
  MRegex re("(\\w+)=(\\d+);(\\w*)");
  std::string key, rest;
  int32_t value = 0;
  EXPECT_TRUE(re.match("gain=12;db", key, value, rest));
  EXPECT_EQ(key, "gain");
  EXPECT_EQ(value, 12);
  EXPECT_EQ(rest, "db");

  // A "none" output takes no group: the next given output takes the group it would have.
  std::string first;
  // The string gets group 1 and not group 2, because none does not hold a place.
  EXPECT_TRUE(re.match("level=34;", Out::none, first));
  EXPECT_EQ(first, "level");
  value = 0;
  EXPECT_TRUE(re.match("level=34;", key, Out::none, Out::none, value));
  EXPECT_EQ(key, "level");
  EXPECT_EQ(value, 34);
  // Three given outputs on three groups still fit; the None ones are not counted.
  EXPECT_TRUE(re.match("a=1;b", Out::none, key, Out::none, value, rest));
  EXPECT_EQ(rest, "b");
}

TEST(MRegex, ConversionStopsAtTheFirstFailure) {
  MRegex re("(\\w+) (\\w+) (\\w+)");
  int32_t a = -1, b = -1;
  std::string c = "untouched";
  // The pattern matches, but x3 is no integer, so the call fails at the second output and the
  // third is not reached.
  EXPECT_FALSE(re.match("12 x3 word", a, b, c));
  EXPECT_EQ(a, 12);  // converted before the failure
  EXPECT_EQ(b, -1);
  EXPECT_EQ(c, "untouched");
}

TEST(MRegex, MoreOutputsThanGroupsFails) {
  MRegex re("(a+)b");
  std::string x = "x", y = "y";
  EXPECT_TRUE(re.match("aab"));
  // Too many outputs are refused before anything is written, so x keeps its old text although its
  // group did match.
  EXPECT_FALSE(re.match("aab", x, y));
  EXPECT_EQ(x, "x");
  EXPECT_TRUE(re.match("aab", x));
  EXPECT_EQ(x, "aa");
  MRegex plain("ab");
  // A pattern without groups has no capture to give, even though the same text would match without
  // outputs.
  EXPECT_FALSE(plain.match("ab", x));
}

TEST(MRegex, FailedMatchKeepsTheLastAcceptedThread) {
  MRegex re("(a)");
  std::string out = "kept";
  EXPECT_FALSE(re.match("aa", out));
  EXPECT_EQ(out, "kept");
  ASSERT_EQ(re.results().size(), 2u);
  // (a) was satisfied after the first character, giving start 0 and end 1, before the second a
  // made the whole match fail. results() still shows that state, but the caller's output is not
  // touched.
  EXPECT_EQ(re.results()[1], std::make_pair(0, 1));
  EXPECT_TRUE(re.match("a", out));
  EXPECT_EQ(out, "a");
}

// Random patterns over a small alphabet, built by a grammar that both engines read alike.
class PatternMaker {
 public:
  explicit PatternMaker(uint32_t seed) : state_(seed) {}

  // `ours` may use lazy quantifiers and non-capturing groups; `posix` spells the same language.
  void make(std::string& ours, std::string& posix, int depth = 0) {
    // Alternatives appear at depths 0 and 1, about one time in four, with two or three branches.
    // Both strings are appended to and not cleared, so the caller passes empty ones.
    const int branches = depth < 2 && next(4) == 0 ? 2 + next(2) : 1;
    for (int b = 0; b < branches; ++b) {
      if (b > 0) {
        ours += '|';
        posix += '|';
      }
      const int atoms = 1 + next(3);
      for (int a = 0; a < atoms; ++a) atom(ours, posix, depth);
    }
  }

 private:
  void atom(std::string& ours, std::string& posix, int depth) {
    // Kinds 4 and 5 are the groups and can come up at depths 0 to 2 only, which ends the recursion
    // at depth 3.
    const int kind = next(depth < 3 ? 6 : 4);
    if (kind < 2) {
      ours += "ab"[kind];
      posix += "ab"[kind];
    } else if (kind == 2) {
      ours += '.';
      posix += '.';
    } else if (kind == 3) {
      ours += "[a]";
      posix += "[a]";
    } else {
      ours += kind == 4 ? "(" : "(?:";
      // POSIX has no non-capturing group; a plain one accepts the same texts, and captures are not
      // compared.
      posix += '(';
      make(ours, posix, depth + 1);
      ours += ')';
      posix += ')';
    }
    const int q = next(8);
    if (q < 3) {
      ours += "*+?"[q];
      posix += "*+?"[q];
      // Added to our pattern alone, because the POSIX syntax has no lazy quantifier.
      if (next(3) == 0) ours += '?';  // lazy: the same language
    }
  }

  int next(int n) {
    // A linear congruential step, where unsigned overflow wraps by definition. The upper half is
    // used because the low bits of such a sequence repeat quickly. The same seed gives the same
    // patterns on each run.
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<int>((state_ >> 16) % static_cast<uint32_t>(n));
  }

  uint32_t state_;
};

TEST(MRegex, AcceptsTheSameTextsAsThePosixMatcher) {
  std::vector<std::string> texts;
  // Lengths 1 to 6 give 2 + 4 + 8 + 16 + 32 + 64 = 126 texts. Length 0 is left out because the
  // engine refuses empty text where POSIX may accept it.
  for (int length = 1; length <= 6; ++length)
    for (int bits = 0; bits < (1 << length); ++bits) {
      std::string t;
      // Reads the lowest bit first: length 2 with bits 2 gives "ab".
      for (int i = 0; i < length; ++i) t += (bits >> i) & 1 ? 'b' : 'a';
      texts.push_back(t);
    }
  PatternMaker maker(2026);
  for (int n = 0; n < 300; ++n) {
    std::string ours, posix;
    maker.make(ours, posix);
    MRegex re(ours.c_str());
    ASSERT_EQ(re.error(), 0) << ours;
    regex_t peer;
    // The anchors and outer group make POSIX cover the whole text as our engine does; without the
    // group they would bind to the first and last branch alone. REG_NOSUB fits, as only yes or no
    // is compared.
    ASSERT_EQ(regcomp(&peer, ("^(" + posix + ")$").c_str(), REG_EXTENDED | REG_NOSUB), 0) << posix;
    for (const std::string& t : texts) {
      const bool expected = regexec(&peer, t.c_str(), 0, nullptr, 0) == 0;
      EXPECT_EQ(re.match(t.c_str()), expected) << ours << " on " << t;
    }
    regfree(&peer);
  }
}

TEST(MRegex, LongTextsMatchWithoutBacktracking) {
  // Nested stars that would explode a backtracking matcher on a near miss.
  MRegex re("(a*)*(b|c)");
  std::string text(50000, 'a');
  // 50000 times a, but the b or c that the pattern needs at the end is missing.
  EXPECT_FALSE(re.match(text.c_str()));
  text += 'c';
  std::string run, last;
  EXPECT_TRUE(re.match(text.c_str(), run, last));
  // The starred group holds the whole run of a and not an empty last round.
  EXPECT_EQ(run.size(), 50000u);
  EXPECT_EQ(last, "c");
  // Many objects matching repeatedly keep a consistent state.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(re.match(text.c_str()));
}

}  // namespace
}  // namespace vesk
