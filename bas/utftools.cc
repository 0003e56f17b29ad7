/*
 * Converts text between UTF-8 and UTF-16 in two layers. The converters walk a source and a target
 * cursor one code point at a time, and when they stop, the source cursor is left at the start of
 * the sequence that was not converted. The string functions size a zeroed buffer for the worst
 * case, run a converter once in lenient mode, write a closing zero and return the text up to the
 * first zero. The only shared data are constant tables, so calls do not affect one another.
 */
#include "bas/utftools.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kUtftoolsFile = "bas/utftools.cc";

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxUtf16 = 0x10FFFF;
constexpr uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF;
constexpr uint32_t kLowFirst = 0xDC00, kLowLast = 0xDFFF;

// Trailing bytes after a lead byte; 4 and 5 belong to the old six-byte form, never legal.
int trailingBytes(uint8_t lead) {
  // Continuation bytes 0x80 to 0xBF also land here with 0; isLegalUtf8 then rejects them as a
  // sequence of length 1.
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// What the lead and trailing bytes' marker bits add up to, per trailing count.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};
// Indexed by the total byte count, 1 to 4, not by the trailing count as kOffsets is.
constexpr uint8_t kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// Like the runtime's assertion, in every build type: the limit guards the buffer arithmetic.
[[noreturn]] void assertionFailed(const char* expression, int line) {
  // Flushing stdout first puts output still in its buffer ahead of the message, since abort need
  // not flush it.
  fflush(stdout);
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, kUtftoolsFile, line);
  fflush(stderr);
  abort();
}

}  // namespace

// Checks from the last byte back to the lead. The second byte is handled apart because its lower
// or upper limit depends on the lead: E0 80 80 fails since 0x80 is below 0xA0.
bool isLegalUtf8(const uint8_t* bytes, int length) {
  if (length < 1 || length > 4) return false;
  for (int i = length - 1; i >= 2; --i)
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return false;
  if (length >= 2) {
    const uint8_t a = bytes[1];
    if (a > 0xBF) return false;
    switch (bytes[0]) {
      case 0xE0: if (a < 0xA0) return false; break;  // overlong
      case 0xED: if (a > 0x9F) return false; break;  // surrogates
      case 0xF0: if (a < 0x90) return false; break;  // overlong
      case 0xF4: if (a > 0x8F) return false; break;  // above U+10FFFF
      default: if (a < 0x80) return false;
    }
  }
  // 0x80 to 0xBF cannot lead, and C0 and C1 could only start overlong forms of ASCII.
  if (bytes[0] >= 0x80 && bytes[0] < 0xC2) return false;
  return bytes[0] <= 0xF4;
}

UtfResult convertUtf16ToUtf8(const Utf16Unit** source, const Utf16Unit* sourceEnd,
                             uint8_t** target, uint8_t* targetEnd, bool lenient) {
  const Utf16Unit* s = *source;
  uint8_t* t = *target;
  UtfResult result = UtfComplete;
  while (s < sourceEnd) {
    const Utf16Unit* start = s;
    uint32_t ch = static_cast<uint16_t>(*s++);
    if (ch >= kHighFirst && ch <= kHighLast) {
      if (s == sourceEnd) {
        s = start;
        result = UtfSourceExhausted;
        break;
      }
      // The low half is only looked at here. In lenient mode a high surrogate without a partner is
      // written as three bytes by itself, and the unit after it is read afresh in the next round.
      const uint32_t low = static_cast<uint16_t>(*s);
      if (low >= kLowFirst && low <= kLowLast) {
        // Example: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
        ch = ((ch - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
        ++s;
      } else if (!lenient) {
        s = start;
        result = UtfSourceIllegal;
        break;
      }
    } else if (!lenient && ch >= kLowFirst && ch <= kLowLast) {
      s = start;
      result = UtfSourceIllegal;
      break;
    }
    const int n = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    // Room for the whole sequence is checked before its first byte is written, so the target never
    // ends in a partial character.
    if (targetEnd - t < n) {
      s = start;
      result = UtfTargetExhausted;
      break;
    }
    // Fills from the last byte backwards, six bits each, leaving the lead byte's bits in ch.
    // 0x1F600 yields 80, 98, 9F and then F0.
    for (int i = n - 1; i >= 1; --i) {
      t[i] = static_cast<uint8_t>((ch | 0x80) & 0xBF);
      ch >>= 6;
    }
    t[0] = static_cast<uint8_t>(ch | kFirstByteMark[n]);
    t += n;
  }
  *source = s;
  *target = t;
  return result;
}

UtfResult convertUtf8ToUtf16(const uint8_t** source, const uint8_t* sourceEnd,
                             Utf16Unit** target, Utf16Unit* targetEnd, bool lenient) {
  const uint8_t* s = *source;
  Utf16Unit* t = *target;
  UtfResult result = UtfComplete;
  while (s < sourceEnd) {
    const int extra = trailingBytes(*s);
    // The sequence needs extra + 1 bytes, so extra equal to the bytes left is already one short.
    // This must come before isLegalUtf8, which reads all of them.
    if (extra >= sourceEnd - s) {
      result = UtfSourceExhausted;
      break;
    }
    if (!isLegalUtf8(s, extra + 1)) {
      result = UtfSourceIllegal;
      break;
    }
    const uint8_t* start = s;
    uint32_t ch = 0;
    for (int i = 0; i < extra; ++i) {
      ch += *s++;
      ch <<= 6;
    }
    ch += *s++;
    // The marker bits were summed along with the data and come off in one step. C3 A9 sums to
    // 0x3169, and less 0x3080 that is 0xE9.
    ch -= kOffsets[extra];
    if (t >= targetEnd) {
      s = start;
      result = UtfTargetExhausted;
      break;
    }
    if (ch <= 0xFFFF) {
      if (ch >= kHighFirst && ch <= kLowLast) {
        if (!lenient) {
          s = start;
          result = UtfSourceIllegal;
          break;
        }
        *t++ = static_cast<Utf16Unit>(kReplacement);
      } else {
        *t++ = static_cast<Utf16Unit>(ch);
      }
    } else if (ch > kMaxUtf16) {
      if (!lenient) {
        s = start;
        result = UtfSourceIllegal;
        break;
      }
      *t++ = static_cast<Utf16Unit>(kReplacement);
    } else {
      // A pair is written whole or not at all.
      if (targetEnd - t < 2) {
        s = start;
        result = UtfTargetExhausted;
        break;
      }
      // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, giving D83D and DE00.
      ch -= 0x10000;
      *t++ = static_cast<Utf16Unit>((ch >> 10) + kHighFirst);
      *t++ = static_cast<Utf16Unit>((ch & 0x3FF) + kLowFirst);
    }
  }
  *source = s;
  *target = t;
  return result;
}

std::string wideToUtf8(const WideString& ws) {
  if (!(ws.size() < 1000000)) assertionFailed("ws.size() < 1000000", 29);
  // A unit needs at most three bytes and a surrogate pair four, so four per unit plus the closing
  // zero is always enough.
  std::vector<uint8_t> buffer(4 * ws.size() + 1, 0);
  const Utf16Unit* s = ws.data();
  uint8_t* t = buffer.data();
  uint8_t* const end = buffer.data() + buffer.size();
  // What stops the conversion is not looked at: the result is what converted before it.
  convertUtf16ToUtf8(&s, s + ws.size(), &t, end, true);
  if (t >= end) internalError(kUtftoolsFile, 46);
  *t = 0;
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

WideString utf8ToWide(const std::string& s) {
  if (s.size() > 999999) internalError(kUtftoolsFile, 62);
  std::vector<Utf16Unit> buffer(s.size() + 1, 0);
  const auto* src = reinterpret_cast<const uint8_t*>(s.data());
  Utf16Unit* t = buffer.data();
  // No sequence yields more units than it has bytes, so s.size() units suffice. The end leaves out
  // the last slot, which is why t may equal it and the closing zero still fits.
  Utf16Unit* const end = buffer.data() + s.size();
  convertUtf8ToUtf16(&src, src + s.size(), &t, end, true);
  if (t > end) internalError(kUtftoolsFile, 76);
  *t = 0;
  return WideString(buffer.data());
}

}  // namespace vesk
