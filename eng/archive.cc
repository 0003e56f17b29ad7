/*
 * Reads and writes parameter records as binary or as braced text, and feeds numbers and strings to
 * MD5 in the binary layout. Binary has separate reader and writer classes, while the text class
 * works both ways on one flag, so one record function can make the same calls in each case. The
 * shared base latches the first error; later value reads give zero or leave their target alone, so
 * a record can run to its end and be checked once. While reading, block and field calls maintain
 * the path reported with an error. Binary data holds no names, so it must be read in exactly the
 * order it was written.
 */
#include "eng/archive.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bas/env.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"

namespace vesk {

namespace {

constexpr const char* kArchiveFile = "eng/archive.cc";
// The three count checks (binary read, binary write, text read) all report this same pair, so an
// oversized count gives the same message whichever encoding met it.
constexpr int kCountLine = 611;

// Tests character codes directly, so the result does not depend on the locale: codes 9 to 13 run
// from tab to carriage return.
bool isSpace(int c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isNameChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(int c) { return c >= '0' && c <= '9'; }

constexpr bool hostIsBigEndian() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return true;
#else
  return false;
#endif
}

void toLittleEndian(unsigned char* b) {
  if (hostIsBigEndian()) reverseBytes(b, 4);
}

// A decimal 32-bit integer: optional sign, digits, nothing else but white space around them.
// False for anything else (a fraction, an exponent, a word) and for a value out of range. An
// unsigned target takes a minus sign as two's complement, so "-1" is all ones.
bool parseInteger(const std::string& text, bool isSigned, uint32_t& out) {
  size_t i = 0;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !isDigit(text[i])) return false;
  uint64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // The magnitude is at most 0xffffffff before this step, so the product cannot overflow 64
    // bits; the check below then stops longer runs of digits at once.
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > 0xffffffffull) return false;
  }
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i != text.size()) return false;
  // The negative limit applies to both kinds of target: "-2147483648" passes and "-2147483649"
  // fails. Without a minus sign, 4294967295 passes only for an unsigned target.
  if (negative ? magnitude > 0x80000000ull : isSigned && magnitude > 0x7fffffffull)
    return false;
  const uint32_t m = static_cast<uint32_t>(magnitude);
  // The subtraction is done unsigned, where wrapping is defined: "-1" gives 0 - 1 = 0xffffffff,
  // which the signed reader casts back to -1.
  out = negative ? 0u - m : m;
  return true;
}

// The shortest "%g"-style text that reads back as the same float: "%g" itself for every value
// it represents exactly, more digits only where six would lose bits.
std::string floatText(float v) {
  // Tries 6, 7 and 8 digits and keeps the first text that parses back to v. 0.1f is done at 6
  // digits, while 1.0f/3 needs 8, "0.33333334".
  for (int precision = 6; precision < 9; ++precision) {
    std::string text = doubleToString(precision, static_cast<double>(v));
    int32_t used = 0;
    if (static_cast<float>(parseDouble(text, used)) == v) return text;
  }
  // Nine significant digits are enough to tell any two 32-bit floats apart, so this last form
  // needs no check.
  return doubleToString(9, static_cast<double>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ArchiveBase::setError(const std::string& text) { setErrorAt(text, position()); }

void ArchiveBase::setErrorAt(const std::string& text, const std::string& place) {
  if (!error_.empty()) return;
  // An empty error_ means "no error", so an empty text must be replaced or the failure would go
  // unnoticed.
  error_ = text.empty() ? std::string("unknown error") : text;
  where_ = place;
  const std::string path = fieldPath();
  if (!path.empty()) where_ += (where_.empty() ? "" : ", ") + path;
}

std::string ArchiveBase::message() const {
  return where_.empty() ? error_ : where_ + ": " + error_;
}

// Uses the place where the value began, since the reading position may already have moved past it
// to another line.
void ArchiveBase::rejectValue(const std::string& value, const char* rule) {
  setErrorAt(sformat("bad value %s: %s", value.c_str(), rule), valuePosition());
}

void ArchiveBase::rejectStored(const std::string& path, const std::string& value,
                               const char* rule) {
  // Must come first: rejectValue would keep an earlier error, but the assignment to where_ below
  // would still overwrite that error's place.
  if (failed()) return;
  rejectValue(value, rule);
  where_ = path;
}

// Sets the name at the current depth. The resize also drops names left over from deeper blocks
// that have closed, and gives unnamed levels an empty string, which fieldPath skips.
void ArchiveBase::nameField(const std::string& name) {
  path_.resize(depth_ + 1);
  path_[depth_] = name;
}

void ArchiveBase::nameElement(size_t index) { nameField(sformat("[%zu]", index)); }

std::string ArchiveBase::fieldPath() const {
  std::string path;
  // Entries deeper than depth_ can remain after a block closes, so the loop stops at the current
  // depth. Names "keyboard", "[0]" and "extent" join as "keyboard[0].extent", with no dot before
  // an index.
  for (size_t i = 0; i < path_.size() && i <= depth_; ++i) {
    const std::string& s = path_[i];
    if (s.empty()) continue;
    if (!path.empty() && s[0] != '[') path += '.';
    path += s;
  }
  return path;
}

void ArchiveBase::setCorrupt(const char* file, int line) {
  setError(sformat("Corrupt Archive err#%s:%d", file, line));
}

void ArchiveBase::setVersionError() {
  // Without this check a version error met after another failure would still leave its marker, and
  // hasMarker would disagree with the error text.
  if (failed()) return;
  setMarker("VERSION_ERROR", nullptr);
  // Tools that never set the product's identity still name something to upgrade.
  std::string name = productFullName();
  if (name.empty()) name = "this program";
  setError(sformat("Upgrade your version of %s !", name.c_str()));
}

// ---------------------------------------------------------------------------------------------

std::string BinaryArchiveReader::position() const {
  return sformat("byte offset %lld", static_cast<long long>(lastRead_));
}

// Consumes nothing from the stream. It only records the part of the name after the last dot, for
// use in an error's path.
void BinaryArchiveReader::expectVariable(const char* fullName) {
  const char* dot = std::strrchr(fullName, '.');
  nameField(dot ? dot + 1 : fullName);
}

// On any failure the target is filled with zeros, so callers never see uninitialised bytes. Once
// the archive has failed, the stream is no longer touched.
bool BinaryArchiveReader::readRaw(void* dst, uint32_t size) {
  if (failed()) {
    std::memset(dst, 0, size);
    return false;
  }
  // Taken before the read, so that an error, or a later rejectValue, points at the first byte of
  // the value.
  lastRead_ = stream_.tell();
  const uint64_t got = stream_.read(dst, size);
  if (got != size || stream_.hasError() || stream_.atEnd()) {
    setError("invalid stream");
    std::memset(dst, 0, size);
    return false;
  }
  return true;
}

uint32_t BinaryArchiveReader::readUInt32() {
  unsigned char b[4];
  if (!readRaw(b, 4)) return 0;
  toLittleEndian(b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

int32_t BinaryArchiveReader::readInt32() { return static_cast<int32_t>(readUInt32()); }

// Copies the bit pattern rather than converting the number, so each float comes back exactly as
// stored; after a failure the zero bits give 0.0f.
float BinaryArchiveReader::readFloat() {
  const uint32_t bits = readUInt32();
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

bool BinaryArchiveReader::readBool() {
  unsigned char b = 0;
  if (!readRaw(&b, 1)) return false;
  // Besides the 0 byte that the writer produces, the letters 'F' and '0' also count as false; any
  // other byte is true.
  return !(b == 0 || b == 'F' || b == '0');
}

bool BinaryArchiveReader::readCount(uint32_t& count) {
  if (failed()) return false;
  count = readUInt32();
  // A failed read also gives 0, which would pass for an empty vector, so the error state has to be
  // checked before the count is used.
  if (failed()) return false;
  if (count > kMaxCount) {
    setCorrupt(kArchiveFile, kCountLine);
    return false;
  }
  return true;
}

void BinaryArchiveReader::readByteVector(std::vector<uint8_t>& bytes) {
  uint32_t count;
  if (!readCount(count)) return;
  bytes.resize(count);
  // The limit in readCount keeps the resize above to a million bytes. A zero count skips the read,
  // as an empty vector may have no data pointer; a failed read leaves the vector empty, not half
  // filled.
  if (count != 0 && !readRaw(bytes.data(), count)) bytes.clear();
}

void BinaryArchiveReader::readString(std::string& text) {
  std::vector<uint8_t> bytes;
  // An archive that had already failed leaves the text as it was, whereas a failure during this
  // read clears it.
  if (failed()) return;
  readByteVector(bytes);
  if (failed()) {
    text.clear();
    return;
  }
  text.assign(bytes.begin(), bytes.end());
}

// readVector names each element by its index, so a failure on the fourth float is reported with
// "[3]" at the end of its path.
void BinaryArchiveReader::readFloatVector(std::vector<float>& v) {
  readVector(v, [](float& f, BinaryArchiveReader& ar) { f = ar.readFloat(); });
}

void BinaryArchiveReader::readInt32Vector(std::vector<int32_t>& v) {
  readVector(v, [](int32_t& i, BinaryArchiveReader& ar) { i = ar.readInt32(); });
}

void BinaryArchiveReader::readUInt32Vector(std::vector<uint32_t>& v) {
  readVector(v, [](uint32_t& i, BinaryArchiveReader& ar) { i = ar.readUInt32(); });
}

// Repeats the loop of readVector, because an element of std::vector<bool> cannot be bound to a
// bool reference. Errors here name the vector but not the index.
void BinaryArchiveReader::readBoolVector(std::vector<bool>& v) {
  uint32_t count;
  if (!readCount(count)) return;
  // Existing elements are overwritten in place, and new ones are added only as their data arrives,
  // so a large false count does not allocate ahead of the stream.
  if (v.size() > count) v.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (i == v.size()) v.push_back(false);
    v[i] = readBool();
    if (failed()) {
      v.clear();
      return;
    }
  }
}

void BinaryArchiveReader::readFloatVectorVector(std::vector<std::vector<float>>& v) {
  readVector(v, [](std::vector<float>& inner, BinaryArchiveReader& ar) {
    ar.readFloatVector(inner);
  });
}

// Each inner vector is stored with its own count, so the rows may differ in length.
void BinaryArchiveReader::readBoolVectorVector(std::vector<std::vector<bool>>& v) {
  readVector(v, [](std::vector<bool>& inner, BinaryArchiveReader& ar) {
    ar.readBoolVector(inner);
  });
}

// ---------------------------------------------------------------------------------------------

void BinaryArchiveWriter::writeRaw(const void* src, uint32_t size) {
  if (failed()) return;
  // A short write counts as a failure too. No offset is recorded for writing, so the message
  // carries the error text alone.
  if (stream_.write(src, size) != size || stream_.hasError()) setError("invalid stream");
}

// Shifts put the low byte first whatever the host's byte order: 513 is written as 01 02 00 00.
void BinaryArchiveWriter::writeUInt32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  writeRaw(b, 4);
}

void BinaryArchiveWriter::writeFloat(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  writeUInt32(bits);
}

void BinaryArchiveWriter::writeBool(bool v) {
  const unsigned char b = v ? 1 : 0;
  writeRaw(&b, 1);
}

bool BinaryArchiveWriter::writeCount(size_t count) {
  if (failed()) return false;
  if (count > kMaxCount) {
    setCorrupt(kArchiveFile, kCountLine);
    return false;
  }
  writeUInt32(static_cast<uint32_t>(count));
  // The result covers the write of the count itself, so a caller that gets false must not go on to
  // write elements.
  return !failed();
}

void BinaryArchiveWriter::writeString(const std::string& text) {
  if (!writeCount(text.size())) return;
  if (!text.empty()) writeRaw(text.data(), static_cast<uint32_t>(text.size()));
}

// Takes a non-const reference only because the two-way record functions use one signature for
// reading and writing; the vector is not changed.
void BinaryArchiveWriter::floatVector(std::vector<float>& v) {
  if (!writeCount(v.size())) return;
  for (float f : v) writeFloat(f);
}

void BinaryArchiveWriter::unsignedVector(std::vector<uint32_t>& v) {
  if (!writeCount(v.size())) return;
  for (uint32_t i : v) writeUInt32(i);
}

void BinaryArchiveWriter::intVector(std::vector<int32_t>& v) {
  if (!writeCount(v.size())) return;
  for (int32_t i : v) writeInt32(i);
}

void BinaryArchiveWriter::boolVector(std::vector<bool>& v) {
  if (!writeCount(v.size())) return;
  for (bool b : v) writeBool(b);
}

// Writes the outer count, then each row with its own count. {{1, 2}, {}} takes 4 + (4 + 8) + 4 =
// 20 bytes.
void BinaryArchiveWriter::floatVectorVector(std::vector<std::vector<float>>& v) {
  if (!writeCount(v.size())) return;
  for (auto& inner : v) floatVector(inner);
}

void BinaryArchiveWriter::boolVectorVector(std::vector<std::vector<bool>>& v) {
  if (!writeCount(v.size())) return;
  for (auto& inner : v) boolVector(inner);
}

// ---------------------------------------------------------------------------------------------

void DigestArchiveWriter::writeUInt32(uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  md5_.process(b, 4);
}

// Hashes the bit pattern, so 0.0f and -0.0f give different digests although they compare equal.
void DigestArchiveWriter::writeFloat(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  writeUInt32(bits);
}

void DigestArchiveWriter::writeBool(bool v) {
  const unsigned char b = v ? 1 : 0;
  md5_.process(&b, 1);
}

void DigestArchiveWriter::writeString(const std::string& text) {
  // The length goes in first so that neighbouring strings cannot run together: "ab", "c" and "a",
  // "bc" hash differently.
  writeUInt32(static_cast<uint32_t>(text.size()));
  if (!text.empty()) md5_.process(text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------

TextArchiveReader::TextArchiveReader(std::iostream& stream, bool reading) : reading_(reading) {
  in_ = &stream;
  out_ = &stream;
}

TextArchiveReader::TextArchiveReader(std::istream& in) : reading_(true), in_(&in) {}

TextArchiveReader::TextArchiveReader(std::ostream& out) : reading_(false), out_(&out) {}

std::string TextArchiveReader::position() const {
  return sformat("line %lld", static_cast<long long>(line_));
}

std::string TextArchiveReader::valuePosition() const {
  return sformat("line %lld", static_cast<long long>(valueLine_));
}

// Reading goes through here so that line_ and consumed_ stay in step with the stream. Bytes are
// returned as 0 to 255, which keeps -1 free to mean the end.
int TextArchiveReader::next() {
  if (!in_) return -1;
  const int c = in_->get();
  if (c == std::char_traits<char>::eof()) return -1;
  ++consumed_;
  if (c == '\n') ++line_;
  return static_cast<unsigned char>(c);
}

// Undoes the counting of next() as well as the read, and only if the stream really stepped back.
// Passing the -1 of the end does nothing, so callers need not test for it.
void TextArchiveReader::putBack(int c) {
  if (c >= 0 && in_ && in_->good() && in_->unget()) {
    --consumed_;
    if (c == '\n') --line_;
  }
}

int TextArchiveReader::peekNonSpace() {
  int c = next();
  while (c >= 0 && isSpace(c)) c = next();
  putBack(c);
  return c;
}

// Takes at most 511 characters, for use in error messages. It consumes what it reads, so parsing
// cannot resume after it.
std::string TextArchiveReader::restOfLine() {
  std::string rest;
  for (int c = next(); c >= 0 && c != '\n' && c != '\r' && rest.size() < 511; c = next())
    rest.push_back(static_cast<char>(c));
  return rest;
}

void TextArchiveReader::write(const std::string& text) {
  if (out_) out_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void TextArchiveReader::newlineIndent(size_t depth) { write("\n" + std::string(depth, ' ')); }

// While reading, false means only that an optional character is absent. A missing required
// character sets the error and still returns true, so callers must look at failed() and not at the
// result.
bool TextArchiveReader::expectChar(char c, bool optional) {
  if (!reading_) {
    if (!failed()) write(std::string(1, c));
    return true;
  }
  if (failed()) return true;
  int found = next();
  while (found >= 0 && isSpace(found)) found = next();
  if (found == static_cast<unsigned char>(c)) return true;
  if (optional) {
    // Only the character itself goes back; the white space before it stays consumed.
    putBack(found);
    return false;
  }
  // Both the end of the stream and a zero byte are shown as \0 in the message.
  const std::string got = found > 0 ? std::string(1, static_cast<char>(found)) : "\\0";
  setError(std::string("missing character: '") + c + "' (got '" + got + "')");
  return true;
}

void TextArchiveReader::openBlock() { tryOpenBlock(false); }

bool TextArchiveReader::tryOpenBlock(bool optional) {
  if (!reading_) {
    write("{");
    blocks_.push_back(false);
    return true;
  }
  if (!expectChar('{', optional)) return false;
  // The flag records whether the block already holds a field, which tells expectVariable when a
  // comma is due.
  blocks_.push_back(false);
  enterBlock();
  return true;
}

void TextArchiveReader::closeBlock() {
  // Popped before the indent is written, so the closing brace lines up with the text that opened
  // the block: one space per block still open.
  if (!blocks_.empty()) blocks_.pop_back();
  // Leaving first makes a missing '}' be reported under the enclosing field, not under the last
  // field inside the block.
  if (reading_) leaveBlock();
  if (!reading_) {
    newlineIndent(blocks_.size());
    write("}");
    return;
  }
  expectChar('}');
}

// Fields are separated by commas only inside a block; with no block open, none is written or
// expected. A vector {1, 2} is written as "{", then " sz = 2,1,2" on a new line, then "}" on
// another.
void TextArchiveReader::expectVariable(const char* fullName) {
  const char* dot = std::strrchr(fullName, '.');
  const std::string name = dot ? dot + 1 : fullName;
  bool hadField = false;
  if (!blocks_.empty()) {
    hadField = blocks_.back();
    blocks_.back() = true;
  }
  if (!reading_) {
    if (hadField) write(",");
    newlineIndent(blocks_.size());
    write(name + " = ");
    return;
  }
  if (hadField) expectChar(',');
  if (failed()) return;
  nameField(name);
  peekNonSpace();
  std::string run;
  int c = next();
  // Takes the whole run of name characters before comparing, so a longer name that merely starts
  // with the expected one does not match.
  while (c >= 0 && isNameChar(c)) {
    run.push_back(static_cast<char>(c));
    c = next();
  }
  putBack(c);
  if (run != name) {
    // The error is placed on the line of the name, not after the rest read for the message.
    const int64_t line = line_;
    const std::string rest = restOfLine();
    line_ = line;
    setError(sformat("missing variable: '%s' (got %s) next: '%s'", name.c_str(), run.c_str(),
                     rest.c_str()));
    return;
  }
  expectChar('=');
}

// The text needs a "," or "}" after the integer to mark its end, so an integer that runs into the
// end of the stream is an error. Words and fractions are collected as well, for parseInteger to
// reject.
bool TextArchiveReader::collectInteger(std::string& text) {
  peekNonSpace();
  valueLine_ = line_;
  for (;;) {
    const int c = next();
    if (c < 0) return false;
    if (c == ',' || c == '}') {
      putBack(c);
      return true;
    }
    text.push_back(static_cast<char>(c));
    if (text.size() > 4096) return false;  // no integer is this long: a damaged file
  }
}

uint32_t TextArchiveReader::readInteger(bool isSigned) {
  if (failed()) return 0;
  std::string text;
  if (!collectInteger(text)) {
    std::fprintf(stderr, "problem while reading %d at pos %lld\nfollowing is: '%s'\n", 4,
                 static_cast<long long>(consumed_), restOfLine().c_str());
    setError("unexpected end of text in an integer");
    return 0;
  }
  uint32_t v = 0;
  if (!parseInteger(text, isSigned, v)) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
    setError(sformat("invalid %s integer: '%s'", isSigned ? "32-bit" : "unsigned 32-bit",
                     text.c_str()));
    return 0;
  }
  return v;
}

int32_t TextArchiveReader::readInt() { return static_cast<int32_t>(readInteger(true)); }

uint32_t TextArchiveReader::readUnsigned() { return readInteger(false); }

void TextArchiveReader::floatValue(float& v) {
  if (failed()) return;
  if (!reading_) {
    if (!std::isfinite(v)) {
      // "%g" would give "nan" or "inf", which no reader takes back.
      setError("cannot write a non-finite number");
      return;
    }
    write(floatText(v));
    return;
  }
  peekNonSpace();
  valueLine_ = line_;
  std::string text;
  // States: 0 start, 1 sign or whole digits, 2 point, 3 fraction digits, 4 exponent letter, 5
  // exponent sign, 6 exponent digits. "-1.5e3," runs through 1, 1, 2, 3, 4, 6 and stops at the
  // comma. A number cannot start with a point, since state 0 has no step for it.
  int state = 0;
  int c = next();
  while (c >= 0 && text.size() < 99) {
    int to = -1;
    if (c == '+' || c == '-') {
      if (state == 0) to = 1;
      else if (state == 4) to = 5;
    } else if (isDigit(c)) {
      // The next state for a digit, indexed by the current one; every state accepts a digit.
      static const int kDigit[7] = {1, 1, 3, 3, 6, 6, 6};
      to = kDigit[state];
    } else if (c == '.') {
      if (state == 1) to = 2;
    } else if (c == 'e' || c == 'E') {
      if (state == 1 || state == 3) to = 4;
    }
    if (to < 0) break;
    text.push_back(static_cast<char>(c));
    state = to;
    c = next();
  }
  putBack(c);
  int32_t used = 0;
  const double d = text.empty() ? 0.0 : parseDouble(text, used);
  // The states let through unfinished text such as "1e", so the parser must also have used every
  // character collected. On an error v keeps its old value.
  if (text.empty() || used != static_cast<int32_t>(text.size())) {
    setError(sformat("invalid number: '%s'", text.c_str()));
    return;
  }
  v = static_cast<float>(d);
}

void TextArchiveReader::intValue(int32_t& v) {
  if (reading_) {
    v = readInt();
  } else if (!failed()) {
    write(sformat("%d", v));
  }
}

void TextArchiveReader::unsignedValue(uint32_t& v) {
  if (reading_) {
    v = readUnsigned();
  } else if (!failed()) {
    write(sformat("%u", v));
  }
}

void TextArchiveReader::boolValue(bool& v) {
  if (failed()) return;
  if (!reading_) {
    write(v ? "T" : "F");
    return;
  }
  peekNonSpace();
  valueLine_ = line_;
  const int c = next();
  // Just one character is taken: "T" reads as true, but "True" leaves "rue" behind, which fails at
  // the next expected character. The end of the stream reads as false.
  v = !(c <= 0 || c == 'F' || c == '0');
}

void TextArchiveReader::stringValue(std::string& v) {
  if (failed()) return;
  if (!reading_) {
    std::string text = "\"";
    // The unsigned type matters: with a signed char, bytes from 128 up would be negative and be
    // escaped as control characters.
    for (unsigned char c : v) {
      if (c == '"' || c == '\\') {
        text.push_back('\\');
        text.push_back(static_cast<char>(c));
      } else if (c < 32 && c != '\n') {
        // A tab becomes \x09 and a zero byte \x00, which the reader needs because it takes a raw
        // zero byte for an error. Line feeds are written as they are.
        text += sformat("\\x%02X", c);
      } else {
        text.push_back(static_cast<char>(c));
      }
    }
    write(text + "\"");
    return;
  }
  expectChar('"');
  if (failed()) return;
  valueLine_ = line_;
  v.clear();
  auto hexDigit = [](int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (;;) {
    int c = next();
    if (c <= 0) {
      setError("null char");
      return;
    }
    if (c == '"') return;
    if (c == '\\') {
      c = next();
      if (c == 'x') {
        const int hi = hexDigit(next());
        // The second digit is read only if the first was valid. Exactly two are used, so \x414
        // gives 'A' followed by '4'.
        const int lo = hi < 0 ? -1 : hexDigit(next());
        if (hi < 0 || lo < 0) {
          setError("invalid hex");
          return;
        }
        v.push_back(static_cast<char>(hi * 16 + lo));
        continue;
      }
      if (c <= 0) {
        setError("null char");
        return;
      }
    }
    // Reached by plain characters and by any escape other than \x, which stands for the character
    // itself: \" gives a quote and \n gives the letter n.
    v.push_back(static_cast<char>(c));
  }
}

int TextArchiveReader::openVector(uint32_t& count) {
  // Without a brace the text holds a single element and no count; the caller then reads it as a
  // vector of one.
  if (!tryOpenBlock(true)) return 0;
  expectVariable("sz");
  const int32_t n = readInt();
  if (failed()) return -1;
  // The cast lets one comparison cover both ends: a size of -1 becomes 4294967295 and is refused
  // like any other count above the limit.
  if (static_cast<uint32_t>(n) > kMaxCount) {
    setCorrupt(kArchiveFile, kCountLine);
    return -1;
  }
  count = static_cast<uint32_t>(n);
  return 1;
}

void TextArchiveReader::floatVector(std::vector<float>& v) {
  vectorOf(v, [this](float& f) { floatValue(f); });
}

void TextArchiveReader::unsignedVector(std::vector<uint32_t>& v) {
  vectorOf(v, [this](uint32_t& i) { unsignedValue(i); });
}

void TextArchiveReader::intVector(std::vector<int32_t>& v) {
  vectorOf(v, [this](int32_t& i) { intValue(i); });
}

void TextArchiveReader::boolVector(std::vector<bool>& v) {
  // std::vector<bool> hands out proxies, not references: go through plain bytes.
  std::vector<uint8_t> bytes(v.begin(), v.end());
  const bool wasFailed = failed();
  vectorOf(bytes, [this](uint8_t& b) {
    bool x = b != 0;
    boolValue(x);
    b = x ? 1 : 0;
  });
  // A failure during the read has already emptied the bytes, so v ends up empty too, as with the
  // other vectors. If the archive had failed before the call, v is left alone.
  if (reading_ && !wasFailed) v.assign(bytes.begin(), bytes.end());
}

// Each row goes through floatVector, so it has its own braces and "sz", or is a bare number when
// it holds one element.
void TextArchiveReader::floatVectorVector(std::vector<std::vector<float>>& v) {
  vectorOf(v, [this](std::vector<float>& inner) { floatVector(inner); });
}

void TextArchiveReader::boolVectorVector(std::vector<std::vector<bool>>& v) {
  vectorOf(v, [this](std::vector<bool>& inner) { boolVector(inner); });
}

}  // namespace vesk
