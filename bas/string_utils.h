// Small text helpers used everywhere: printf-style formatting into strings, a type-checked
// argument-by-argument formatter, HTML escaping, hashing, trimming, comparisons, UTF-8 clean-up
// and number <-> text conversions that always use the classic "C" locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// printf-style formatting into a string of any length: a message may quote a long name or
// value read from a damaged file.
std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats one argument per conversion: (Formatter("%s:%d") % path % line).str().
// Every argument reaches snprintf with a length modifier that matches its type (integers as
// long long); a conversion that cannot take the argument, and "%n", print "[FORMAT_ERROR]".
// "%*" writes the argument as a stream would; "%N<" pads to column N of the current line and
// "%|N<" sets the current line to exactly N columns.
class Formatter {
 public:
  explicit Formatter(const std::string& format);
  ~Formatter();
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  Formatter& operator%(const std::string& value);
  Formatter& operator%(const char* value);
  Formatter& operator%(char value);
  Formatter& operator%(unsigned char value);
  Formatter& operator%(int value);
  Formatter& operator%(unsigned int value);
  Formatter& operator%(long value);
  Formatter& operator%(unsigned long value);
  Formatter& operator%(long long value);

  // Finishes the expression; missing arguments are reported on stderr and their
  // conversions left out.
  std::string str();

  // Copies literal text up to the next conversion and makes it pending; returns the length
  // of the pending conversion, 0 at the end of the format.
  size_t advance();

 private:
  // One argument as it is handed on: char and unsigned char print as integers except
  // under "%*", where they are one character.
  enum class ArgKind { Text, Char, Signed, Unsigned };
  struct Arg {
    ArgKind kind;
    const char* text;      // Text; may be null
    long long s;           // Char, Signed
    unsigned long long u;  // Unsigned
  };
  Formatter& put(const Arg& arg);
  void streamOut(const Arg& arg);
  void printOut(const Arg& arg);

  std::string format_;
  size_t cursor_ = 0;
  std::string pending_;
  std::string output_;
};

std::string escapeHtml(const std::string& text);

// djb2 over the bytes as unsigned values; keys the translation table, so it must not change.
uint32_t hashString(const std::string& text);

// Removes leading and trailing bytes 9..13 and 32.
std::string trim(const std::string& text);

// ASCII letters only: no locale, no UTF-8 folding.
bool equalsIgnoreCase(const std::string& a, const std::string& b);

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// Replaces each byte of a structurally malformed UTF-8 sequence by a blank.
std::string sanitizeUtf8(const std::string& text);
// Replaces each byte of any sequence that is not valid UTF-8 (also overlong forms, five- and
// six-byte forms, surrogates and values above U+10FFFF) by a blank: what may be handed to the
// framework's string type, which sizes a copy by the characters it decodes and then copies
// the bytes, so a sequence that decodes shorter than it is (C0 80 reads as the end) overruns.
std::string strictUtf8(const std::string& text);

// Reads one number from the start of `text` ("C" locale, leading white space skipped);
// `count` is the number of characters used, 0 (and result 0.0) when nothing was read.
double parseDouble(const std::string& text, int32_t& count);
double toDouble(const std::string& text);

// `precision` significant digits, like "%g" in the "C" locale.
std::string doubleToString(int precision, double value);

// Lower-case hexadecimal, one blank between bytes.
std::string hexString(const void* bytes, size_t length);

}  // namespace vesk
