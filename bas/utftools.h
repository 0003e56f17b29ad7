// UTF-8 <-> UTF-16 conversion for the wide system calls of the Windows build: paths inside the
// program are UTF-8, the Win32 file calls take UTF-16. The converters are lenient: they keep
// going over what they can represent and stop at the first sequence they cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// The platform's wide string: UTF-16 units. On Windows wchar_t is 16 bits; elsewhere the same
// code runs over char16_t so that it can be tested.
#if defined(_WIN32)
using WideString = std::wstring;
#else
using WideString = std::u16string;
#endif
using Utf16Unit = WideString::value_type;
static_assert(sizeof(Utf16Unit) == 2, "wide strings hold UTF-16 units");

enum UtfResult {
  UtfComplete = 0,
  UtfSourceExhausted = 1,  // an incomplete sequence at the end of the source
  UtfTargetExhausted = 2,
  UtfSourceIllegal = 3,
};

// Both advance the cursors past what they converted. Lenient mode keeps lone surrogates when
// writing UTF-8 and writes U+FFFD for code points UTF-16 cannot hold; illegal UTF-8 stops
// either mode.
UtfResult convertUtf16ToUtf8(const Utf16Unit** source, const Utf16Unit* sourceEnd,
                             uint8_t** target, uint8_t* targetEnd, bool lenient);
UtfResult convertUtf8ToUtf16(const uint8_t** source, const uint8_t* sourceEnd,
                             Utf16Unit** target, Utf16Unit* targetEnd, bool lenient);

// One sequence of `length` bytes (1 to 4) with its lead byte first.
bool isLegalUtf8(const uint8_t* bytes, int length);

// Both stop at the first sequence they cannot convert (and at U+0000). Inputs of a million
// units or bytes or more end the program.
std::string wideToUtf8(const WideString& ws);
WideString utf8ToWide(const std::string& s);

}  // namespace vesk
