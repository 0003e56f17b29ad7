/*
 * Builds and examines byte strings: formatting, HTML escaping, hashing, trimming, UTF-8 cleaning
 * and number conversion. Formatter is the stateful part: it holds one pending conversion at a
 * time, and each % operator wraps its value as an Arg, lets put() write it under that conversion,
 * then has advance() copy literal text up to the next one. The other functions keep no state
 * between calls. The stream-based conversions imbue the classic locale, so a changed global locale
 * cannot alter the decimal point.
 */
#include "bas/string_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>

#include "bas/error.h"

namespace vesk {

std::string sformat(const char* format, ...) {
  char buffer[1024];
  va_list args, again;
  va_start(args, format);
  // vsnprintf consumes its va_list, so the second pass below needs a copy taken before the first.
  va_copy(again, args);
  const int nb = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Short results, the usual case, stay on the stack; a longer one (a message quoting a long
  // damaged name from a file) is formatted again at its full length rather than stopping the
  // program. Only an encoding error is a programming error.
  if (nb < 0) {
    va_end(again);
    internalError("bas/string_utils.cc", 244);
  }
  // nb leaves out the terminator: 1023 characters still fit the buffer, 1024 need the second pass.
  if (static_cast<size_t>(nb) < sizeof buffer) {
    va_end(again);
    return std::string(buffer);
  }
  std::string out(static_cast<size_t>(nb) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, again);
  va_end(again);
  // Drops the byte that held the terminator. The result also ends at an embedded NUL (from "%c"
  // with 0), as on the short path.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Formatter

namespace {

constexpr const char* kFormatError = "[FORMAT_ERROR]";
// '*' and '<' are this formatter's own endings. 'n' is absent, so it never ends a conversion: the
// scan runs on to a later ending character or to the end of the format.
constexpr const char* kConversionEnds = "*pdiouxXaAeEfFgGcs<";
constexpr size_t kPrintBufferSize = 512;

// strchr also finds the terminator, so a NUL byte in the format has to be ruled out first.
bool isConversionEnd(char c) { return c != '\0' && std::strchr(kConversionEnds, c) != nullptr; }

// Decimal digits from `pos`, saturating far below any size arithmetic overflow.
size_t readNumber(const std::string& s, size_t pos) {
  size_t n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Once n reaches SIZE_MAX / 40, further digits are ignored, so the caller can add a line start
    // to the result without wrapping around.
    if (n < (SIZE_MAX / 4) / 10) n = n * 10 + static_cast<size_t>(s[pos] - '0');
    ++pos;
  }
  return n;
}

// A pending conversion split into what snprintf may see: "%", flags, width and precision
// (`head`), the length modifier and the conversion character.
struct Conversion {
  std::string head;
  std::string length;
  char conversion = 0;
};

// Each scan stops before the last byte, so the conversion character is never taken for a flag or
// digit. "%-08.3ld" gives head "%-08.3", length "l" and conversion 'd'. On false, head and length
// may already have been written.
bool splitConversion(const std::string& pending, Conversion& conv) {
  if (pending.size() < 2 || pending[0] != '%') return false;
  const size_t last = pending.size() - 1;
  size_t i = 1;
  while (i < last && pending[i] != '\0' && std::strchr("-+ #0'", pending[i]) != nullptr) ++i;
  while (i < last && pending[i] >= '0' && pending[i] <= '9') ++i;
  if (i < last && pending[i] == '.') {
    ++i;
    while (i < last && pending[i] >= '0' && pending[i] <= '9') ++i;
  }
  conv.head = pending.substr(0, i);
  conv.length = pending.substr(i, last - i);
  static const char* const kLengths[] = {"", "hh", "h", "l", "ll", "L", "q", "j", "z", "t"};
  bool known = false;
  for (const char* l : kLengths) known = known || conv.length == l;
  if (!known) return false;  // also refuses "%n", "%1$d" and stray characters
  conv.conversion = pending[last];
  return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// `format` is built from a validated conversion whose length modifier matches the value.
template <typename T>
int printOne(char* buffer, const std::string& format, T value) {
  return snprintf(buffer, kPrintBufferSize, format.c_str(), value);
}
#pragma GCC diagnostic pop

}  // namespace

// Advancing here puts out the leading literal text and makes the first conversion pending before
// any argument arrives.
Formatter::Formatter(const std::string& format) : format_(format) { advance(); }

Formatter::~Formatter() = default;

// cursor_ only moves forward, so no format byte is handled twice. "%%" and column directives take
// no argument and loop on; the function returns at a conversion that needs one or at the end of
// the format. An incomplete conversion at the end, such as a lone "%", stays pending too.
size_t Formatter::advance() {
  for (;;) {
    const size_t percent = format_.find('%', cursor_);
    if (percent == std::string::npos) {
      output_.append(format_, cursor_, std::string::npos);
      cursor_ = format_.size();
    } else {
      output_.append(format_, cursor_, percent - cursor_);
      cursor_ = percent;
      if (percent + 1 < format_.size() && format_[percent + 1] == '%') {
        output_ += '%';
        cursor_ = percent + 2;
        continue;
      }
    }
    pending_.clear();
    while (cursor_ < format_.size()) {
      const char c = format_[cursor_++];
      pending_ += c;
      if (isConversionEnd(c)) break;
    }
    if (pending_.empty()) return 0;
    if (pending_.back() != '<') return pending_.size();

    // Column directive: the newline itself counts as column 0 of a later line.
    const size_t nl = output_.rfind('\n');
    // With output "ab\ncd" and "%4<", the newline is at 2, the target is 6 and the size 5, so one
    // blank is added.
    const size_t lineStart = nl == std::string::npos ? 0 : nl;
    if (pending_.size() > 1 && pending_[1] == '|') {
      output_.resize(lineStart + readNumber(pending_, 2), ' ');
    } else {
      // This form only pads: a line already past the column stays as it is, while the '|' form
      // also cuts it.
      const size_t target = lineStart + readNumber(pending_, 1);
      if (target > output_.size()) output_.append(target - output_.size(), ' ');
    }
  }
}

void Formatter::streamOut(const Arg& arg) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  switch (arg.kind) {
    case ArgKind::Text:
      // Streaming a null char pointer is undefined behaviour, so null text writes nothing.
      if (arg.text != nullptr) out << arg.text;
      break;
    case ArgKind::Char:
      out << static_cast<char>(arg.s);
      break;
    case ArgKind::Signed:
      out << arg.s;
      break;
    case ArgKind::Unsigned:
      out << arg.u;
      break;
  }
  output_ += out.str();
}

void Formatter::printOut(const Arg& arg) {
  Conversion conv;
  if (!splitConversion(pending_, conv)) {
    output_ += kFormatError;
    return;
  }
  const bool isText = arg.kind == ArgKind::Text;
  const bool isSigned = arg.kind == ArgKind::Signed || arg.kind == ArgKind::Char;
  char buffer[kPrintBufferSize];
  // Stays negative when the conversion cannot take this kind of argument; the check after the
  // switch turns that, or a failed snprintf, into the error text.
  int nb = -1;
  switch (conv.conversion) {
    case 'd':
    case 'i':
      if (isText) break;
      // The format's own length modifier is replaced by "ll" because the value is passed as long
      // long whatever its original type. A char 'A' under "%d" prints 65, and 300 under "%hhd"
      // prints 300.
      nb = printOne(buffer, conv.head + "ll" + conv.conversion,
                    isSigned ? arg.s : static_cast<long long>(arg.u));
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (isText) break;
      // Signed values were widened before this cast, so an int -1 under "%x" prints sixteen f
      // digits.
      nb = printOne(buffer, conv.head + "ll" + conv.conversion,
                    isSigned ? static_cast<unsigned long long>(arg.s) : arg.u);
      break;
    case 'c':
      if (isText || !conv.length.empty()) break;
      nb = printOne(buffer, conv.head + "c",
                    static_cast<int>(static_cast<unsigned char>(isSigned ? arg.s : arg.u)));
      break;
    case 's':
      if (!isText || !conv.length.empty()) break;
      nb = printOne(buffer, conv.head + "s", arg.text != nullptr ? arg.text : "(null)");
      break;
    case 'p':
      if (!isText || !conv.length.empty()) break;
      nb = printOne(buffer, conv.head + "p", static_cast<const void*>(arg.text));
      break;
    default:  // floating conversions (no floating argument type), "%5*" and the like
      break;
  }
  if (nb < 0) {
    output_ += kFormatError;
    return;
  }
  output_ += buffer;  // the text as printed, cut at 511 bytes
}

// Only a bare "%*" takes the stream route; "%5*" goes to printOut and gives the error text, as
// does an argument with no conversion left. Advancing last prepares the conversion for the next
// operator.
Formatter& Formatter::put(const Arg& arg) {
  if (pending_ == "%*") {
    streamOut(arg);
  } else if (!pending_.empty()) {
    printOut(arg);
  } else {
    output_ += kFormatError;
  }
  advance();
  return *this;
}

Formatter& Formatter::operator%(const std::string& value) {
  // Arg borrows the string's bytes, which put() finishes with before returning. Text after an
  // embedded NUL is not written.
  return put({ArgKind::Text, value.c_str(), 0, 0});
}
Formatter& Formatter::operator%(const char* value) { return put({ArgKind::Text, value, 0, 0}); }
Formatter& Formatter::operator%(char value) { return put({ArgKind::Char, nullptr, value, 0}); }
Formatter& Formatter::operator%(unsigned char value) {
  return put({ArgKind::Char, nullptr, value, 0});
}
Formatter& Formatter::operator%(int value) { return put({ArgKind::Signed, nullptr, value, 0}); }
Formatter& Formatter::operator%(unsigned int value) {
  return put({ArgKind::Unsigned, nullptr, 0, value});
}
Formatter& Formatter::operator%(long value) { return put({ArgKind::Signed, nullptr, value, 0}); }
Formatter& Formatter::operator%(unsigned long value) {
  return put({ArgKind::Unsigned, nullptr, 0, value});
}
Formatter& Formatter::operator%(long long value) {
  return put({ArgKind::Signed, nullptr, value, 0});
}

// With an argument missing, this call changes the object: one advance() drops the pending
// conversion and adds the literal text after it. "a%db" without arguments gives "ab" and one
// message.
std::string Formatter::str() {
  if (!pending_.empty()) {
    fputs("unterminated!!!\n", stderr);
    advance();
    if (!pending_.empty()) fputs("unterminated2!!!\n", stderr);
  }
  return output_;
}

// ---------------------------------------------------------------------------------------------

std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the source, so the '&' of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#039;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Wraps modulo 2^32. The cast gives the same hash whether plain char is signed or not. Empty text
// gives 5381, and "a" gives 5381 * 33 + 97 = 177670.
uint32_t hashString(const std::string& text) {
  uint32_t h = 5381;
  for (const char c : text) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

namespace {
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string trim(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  // Past this point a non-space byte exists, which is what stops the backward loop below without a
  // bounds check.
  if (begin == text.size()) return std::string();
  size_t end = text.size();
  while (isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  // Equal sizes also make indexing b with a's positions valid.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction below would wrap for a longer suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string sanitizeUtf8(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    if ((b & 0xE0) == 0xC0) n = 2;
    else if ((b & 0xF0) == 0xE0) n = 3;
    else if ((b & 0xF8) == 0xF0) n = 4;
    else if ((b & 0xFC) == 0xF8) n = 5;
    else if ((b & 0xFE) == 0xFC) n = 6;
    // Too few bytes left counts as malformed, so the loop below never reads past the end.
    bool whole = n != 0 && out.size() - i >= n;
    for (size_t k = 1; whole && k < n; ++k) {
      whole = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    }
    if (whole) {
      i += n;
    } else {
      // Only this byte is replaced and the scan resumes at the next, so the length is unchanged
      // and a valid character that follows survives: E2 82 41 becomes two blanks and 'A'.
      out[i] = ' ';
      ++i;
    }
  }
  return out;
}

std::string strictUtf8(const std::string& text) {
  std::string out = text;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < out.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The sequence's length and the range its second byte must lie in (RFC 3629).
    size_t n = 0;
    // Narrowing the second byte is enough to refuse overlong forms (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4). Lead bytes C0, C1 and F5 upwards leave n at
    // 0. ED A0 80, which would be U+D800, becomes three blanks.
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    // The length test must precede at(i + 1), since the lead byte may be the last one.
    bool whole = n != 0 && out.size() - i >= n && at(i + 1) >= low && at(i + 1) <= high;
    for (size_t k = 2; whole && k < n; ++k) whole = continuation(at(i + k));
    if (whole) {
      i += n;
    } else {
      out[i] = ' ';
      ++i;
    }
  }
  return out;
}

double parseDouble(const std::string& text, int32_t& count) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  if (in.fail()) {
    count = 0;
    return 0.0;
  }
  // tellg() reports -1 once the end has been reached, so a number that runs to the end needs its
  // count from the size. "12.5 dB" takes the other branch and counts 4.
  if (in.eof()) {
    count = static_cast<int32_t>(text.size());
  } else {
    count = static_cast<int32_t>(static_cast<std::streamoff>(in.tellg()));
  }
  return value;
}

// Text without a number gives 0.0, which callers cannot tell from a real zero; parseDouble's count
// can.
double toDouble(const std::string& text) {
  int32_t count = 0;
  return parseDouble(text, count);
}

// Large values switch to an exponent: precision 3 turns 1234.5 into "1.23e+03".
std::string doubleToString(int precision, double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(precision);
  out << value;
  return out.str();
}

std::string hexString(const void* bytes, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    // The blank goes before each byte but the first, so none trails: 0A FF gives "0a ff", and
    // length 0 gives "".
    if (i != 0) out += ' ';
    out += sformat("%02x", p[i]);
  }
  return out;
}

}  // namespace vesk
