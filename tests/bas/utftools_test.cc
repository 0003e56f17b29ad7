/*
 * Checks the conversion between UTF-8 and UTF-16 on two levels. The string functions return
 * whatever was converted before the first sequence they cannot handle and report no error. The
 * pointer functions beneath the same rules move the caller's source and target pointers and return
 * a code telling why they stopped. The legality check for one UTF-8 sequence and the length limits
 * of the string functions are tested as well.
 */
#include "bas/utftools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

// Takes ints because a braced list of char would reject 0xC3 as narrowing where char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Accepts letters and bare code units in one list, so lone surrogates can be written down
// directly.
WideString units(std::initializer_list<int> u) {
  WideString w;
  for (int c : u) w += static_cast<Utf16Unit>(c);
  return w;
}

// Whatever follows the bad sequence is lost, even a valid "y". F0 9F 8E B5 is U+1F3B5: less
// 0x10000 that leaves 0xF3B5, whose upper bits 0x3C give D83C and whose low ten bits 0x3B5 give
// DFB5. C0 AF would decode to "/" in too many bytes, and F4 90 80 80 to U+110000.
TEST(Utf8ToWide, ConvertsUpToTheFirstSequenceItCannot) {
  struct Case {
    const char* what;
    std::string in;
    WideString out;
  } cases[] = {
      {"ascii", "abc", units({'a', 'b', 'c'})},
      {"two, three and four bytes", bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5}),
       units({0xE9, 0x20AC, 0xD83C, 0xDFB5})},
      {"illegal trail byte", bytes({'a', 0xC3, 0x28}), units({'a'})},
      {"above U+10FFFF", bytes({'x', 0xF4, 0x90, 0x80, 0x80, 'y'}), units({'x'})},
      {"encoded surrogate", bytes({'x', 0xED, 0xA0, 0x80}), units({'x'})},
      {"overlong", bytes({'x', 0xC0, 0xAF}), units({'x'})},
      {"stray trail byte", bytes({'x', 0x80, 'y'}), units({'x'})},
      {"five-byte form", bytes({'x', 0xF8, 0x88, 0x80, 0x80, 0x80}), units({'x'})},
      {"cut at the end", bytes({'x', 0xE2, 0x82}), units({'x'})},
      {"U+0000 ends it", std::string("a\0b", 3), units({'a'})},
      {"empty", "", WideString()},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToWide(c.in), c.out) << c.what;
}

// A lone surrogate is encoded like any other three-byte character, giving ED A0 80 for D800, a
// form that utf8ToWide refuses to read back. A high surrogate in last place is dropped, since its
// partner may be missing. The BMP row sits on the edges between one, two and three bytes.
TEST(WideToUtf8, KeepsLoneSurrogatesAndDropsACutPair) {
  struct Case {
    const char* what;
    WideString in;
    std::string out;
  } cases[] = {
      {"pair", units({0xD83C, 0xDFB5}), bytes({0xF0, 0x9F, 0x8E, 0xB5})},
      {"lone low between letters", units({'a', 0xDC00, 'b'}), bytes({'a', 0xED, 0xB0, 0x80, 'b'})},
      {"lone high before a letter", units({0xD800, 'b'}), bytes({0xED, 0xA0, 0x80, 'b'})},
      {"high surrogate at the end", units({'a', 'b', 0xDBFF}), "ab"},
      {"BMP", units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}),
       bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
      {"U+0000 ends it", units({'a', 0, 'b'}), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(wideToUtf8(c.in), c.out) << c.what;
}

TEST(Utf8ToWide, RoundTripsEveryPlane) {
  WideString w;
  // Surrogate code points are left out because they do not survive the way back. U+10FFFF less
  // 0x10000 is 0xFFFFF, which splits into 0x3FF twice and so gives DBFF DFFF.
  for (uint32_t cp : {0x41u, 0xE9u, 0x3B1u, 0x4E2Du, 0xFFFDu, 0x10000u, 0x1F3B5u, 0x10FFFFu}) {
    if (cp < 0x10000) {
      w += static_cast<Utf16Unit>(cp);
    } else {
      w += static_cast<Utf16Unit>(0xD800 + ((cp - 0x10000) >> 10));
      w += static_cast<Utf16Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  EXPECT_EQ(utf8ToWide(wideToUtf8(w)), w);
}

TEST(UtfConverters, StopWithTheReferenceResultCodes) {
  // Strict mode refuses surrogates; lenient replaces or keeps them.
  const WideString lone = units({'a', 0xDC00});
  const Utf16Unit* s = lone.data();
  uint8_t out[16];
  uint8_t* t = out;
  // The last argument selects lenient mode; false is strict. On a stop the source points at the
  // character that failed and the target just behind the last output, so a caller can resume or
  // report the place.
  EXPECT_EQ(convertUtf16ToUtf8(&s, lone.data() + 2, &t, out + 16, false), UtfSourceIllegal);
  EXPECT_EQ(s, lone.data() + 1);
  EXPECT_EQ(t, out + 1);

  const WideString cut = units({'a', 0xD800});
  s = cut.data();
  t = out;
  // Lenient mode does not help here: the input ends where the second half could still come, which
  // is a different result from an illegal unit.
  EXPECT_EQ(convertUtf16ToUtf8(&s, cut.data() + 2, &t, out + 16, true), UtfSourceExhausted);
  EXPECT_EQ(s, cut.data() + 1);

  // The target is full before a three-byte character: the source stays on it.
  const WideString euro = units({'a', 0x20AC});
  s = euro.data();
  t = out;
  // "a" takes one of the three bytes, and the euro sign needs three where two are left. No partial
  // character is written.
  EXPECT_EQ(convertUtf16ToUtf8(&s, euro.data() + 2, &t, out + 3, true), UtfTargetExhausted);
  EXPECT_EQ(s, euro.data() + 1);
  EXPECT_EQ(t, out + 1);

  // UTF-8 to UTF-16: a pair needs two free units; the source goes back to the lead byte.
  const std::string note = bytes({'a', 0xF0, 0x9F, 0x8E, 0xB5});
  const auto* u = reinterpret_cast<const uint8_t*>(note.data());
  Utf16Unit w[4];
  Utf16Unit* wt = w;
  // Of two units one goes to "a", and the pair does not fit into the other.
  EXPECT_EQ(convertUtf8ToUtf16(&u, u + note.size(), &wt, w + 2, true), UtfTargetExhausted);
  EXPECT_EQ(u, reinterpret_cast<const uint8_t*>(note.data()) + 1);
  EXPECT_EQ(wt, w + 1);

  // A surrogate code point: strict refuses it, lenient writes U+FFFD. (Its UTF-8 form is
  // already illegal, so only a decoded value above U+10FFFF reaches these paths from bytes.)
  const std::string big = bytes({0xF4, 0x8F, 0xBF, 0xBF});  // U+10FFFF, the last one
  u = reinterpret_cast<const uint8_t*>(big.data());
  wt = w;
  EXPECT_EQ(convertUtf8ToUtf16(&u, u + 4, &wt, w + 4, false), UtfComplete);
  EXPECT_EQ(wt - w, 2);
  EXPECT_EQ(w[0], 0xDBFF);
  EXPECT_EQ(w[1], 0xDFFF);
}

// The second byte has a tighter range after some lead bytes: from A0 after E0 and from 90 after
// F0, to refuse overlong forms; up to 9F after ED, to refuse surrogates; and up to 8F after F4, to
// stay within U+10FFFF.
TEST(IsLegalUtf8, FollowsTheReferenceTable) {
  struct Case {
    std::vector<uint8_t> b;
    bool legal;
  } cases[] = {
      {{0x41}, true},           {{0x80}, false},         {{0xC1, 0x80}, false},
      {{0xC2, 0x80}, true},     {{0xE0, 0x9F, 0x80}, false}, {{0xE0, 0xA0, 0x80}, true},
      {{0xED, 0x9F, 0xBF}, true}, {{0xED, 0xA0, 0x80}, false}, {{0xF0, 0x8F, 0x80, 0x80}, false},
      {{0xF0, 0x90, 0x80, 0x80}, true}, {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0xF4, 0x90, 0x80, 0x80}, false}, {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE2, 0x82, 0x41}, false}, {{0xC3, 0xC0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLegalUtf8(c.b.data(), static_cast<int>(c.b.size())), c.legal)
        << std::hex << int(c.b[0]) << " length " << c.b.size();
  const uint8_t five[5] = {0xF8, 0x88, 0x80, 0x80, 0x80};
  // The length comes from the caller, and neither 5 nor 0 can be legal whatever the bytes are.
  EXPECT_FALSE(isLegalUtf8(five, 5));
  EXPECT_FALSE(isLegalUtf8(five, 0));
}

// 999999 is the longest input accepted, in bytes one way and in units the other. The patterns are
// regular expressions, hence the escaped brackets, and they contain source lines of
// bas/utftools.cc that shift when that file is edited.
TEST(UtfConverters, LengthLimitsEndTheProgram) {
  EXPECT_EQ(utf8ToWide(std::string(999999, 'a')).size(), 999999u);
  EXPECT_DEATH(utf8ToWide(std::string(1000000, 'a')), "Internal Error \\[bas/utftools.cc:62\\]");
  EXPECT_EQ(wideToUtf8(WideString(999999, u'a')).size(), 999999u);
  EXPECT_DEATH(wideToUtf8(WideString(1000000, u'a')),
               "Assertion failed: ws.size\\(\\) < 1000000, file bas/utftools.cc, line 29");
}

}  // namespace
}  // namespace vesk
