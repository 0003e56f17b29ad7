// The two parameter archive encodings: a binary one (4-byte little-endian values, counted
// strings and vectors, no names) read from and written to byte streams, and a two-way text one
// of named fields in nested braces. Archives never throw and keep their first error as text.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bas/crypto/md5.h"

namespace vesk {

class UStream;

// First error and marker set shared by every archive.
class ArchiveBase {
 public:
  static constexpr uint32_t kMaxCount = 1000000;

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  // Keeps only the first error.
  void setError(const std::string& text);
  // "Corrupt Archive err#<file>:<line>".
  void setCorrupt(const char* file, int line);
  // Marker "VERSION_ERROR" and "Upgrade your version of <product> !", unless an error is set.
  void setVersionError();

  void setMarker(const std::string& name, void* value) { markers_[name] = value; }
  bool hasMarker(const std::string& name) const { return markers_.count(name) != 0; }

  // Where the first error was met: "line 12" (text) or "byte offset 96" (binary), then the
  // path of the field being read ("factory.organ.keyboard[0].extent"); empty without an error.
  const std::string& where() const { return where_; }
  // The first error with its place, for a reader's message.
  std::string message() const;
  // Records a value the model cannot take: "bad value <value>: <rule>", placed at the value.
  void rejectValue(const std::string& value, const char* rule);
  // The same for a value read earlier, named by its path (a check across records).
  void rejectStored(const std::string& path, const std::string& value, const char* rule);

  // The path of the field being read, as the record functions name it.
  std::string fieldPath() const;

 protected:
  virtual ~ArchiveBase() = default;
  // The place of the value read last, for the first error's `where`.
  virtual std::string position() const { return std::string(); }
  // The place where the value read last began (a value can run over a line end).
  virtual std::string valuePosition() const { return position(); }
  void setErrorAt(const std::string& text, const std::string& place);
  void enterBlock() { ++depth_; }
  void leaveBlock() {
    if (depth_ > 0) --depth_;
  }
  void nameField(const std::string& name);
  void nameElement(size_t index);

  std::string error_;
  std::string where_;
  std::map<std::string, void*> markers_;
  std::vector<std::string> path_;
  size_t depth_ = 0;
};

class BinaryArchiveReader : public ArchiveBase {
 public:
  static constexpr bool kText = false;

  explicit BinaryArchiveReader(UStream& stream) : stream_(stream) {}

  bool reading() const { return true; }
  UStream& stream() { return stream_; }

  uint32_t readUInt32();
  int32_t readInt32();
  float readFloat();
  bool readBool();
  void readString(std::string& text);
  void readByteVector(std::vector<uint8_t>& bytes);
  void readFloatVector(std::vector<float>& v);
  void readInt32Vector(std::vector<int32_t>& v);
  void readUInt32Vector(std::vector<uint32_t>& v);
  void readBoolVector(std::vector<bool>& v);
  void readFloatVectorVector(std::vector<std::vector<float>>& v);
  void readBoolVectorVector(std::vector<std::vector<bool>>& v);
  template <typename T, typename F>
  void readVector(std::vector<T>& v, F readOne);

  // The two-way names shared with the text archive, so that one record function serves every
  // direction and encoding. Blocks and field names are not stored in the binary form; they
  // only name the place of an error.
  void openBlock() { enterBlock(); }
  void closeBlock() { leaveBlock(); }
  void expectVariable(const char* name);
  void floatValue(float& v) { v = readFloat(); }
  void intValue(int32_t& v) { v = readInt32(); }
  void unsignedValue(uint32_t& v) { v = readUInt32(); }
  void boolValue(bool& v) { v = readBool(); }
  void stringValue(std::string& v) { readString(v); }
  void floatVector(std::vector<float>& v) { readFloatVector(v); }
  void unsignedVector(std::vector<uint32_t>& v) { readUInt32Vector(v); }
  void intVector(std::vector<int32_t>& v) { readInt32Vector(v); }
  void boolVector(std::vector<bool>& v) { readBoolVector(v); }
  void floatVectorVector(std::vector<std::vector<float>>& v) { readFloatVectorVector(v); }
  void boolVectorVector(std::vector<std::vector<bool>>& v) { readBoolVectorVector(v); }
  template <typename T, typename F>
  void recordVector(std::vector<T>& v, F one) {
    readVector(v, one);
  }

 private:
  std::string position() const override;
  bool readRaw(void* dst, uint32_t size);
  // Reads a count; false (target to stay unchanged) on an error or a count above the limit.
  bool readCount(uint32_t& count);

  UStream& stream_;
  int64_t lastRead_ = 0;  // offset of the value read last
};

// Writes the binary encoding: the exact counterpart of BinaryArchiveReader.
class BinaryArchiveWriter : public ArchiveBase {
 public:
  static constexpr bool kText = false;

  explicit BinaryArchiveWriter(UStream& stream) : stream_(stream) {}

  bool reading() const { return false; }

  void writeUInt32(uint32_t v);
  void writeInt32(int32_t v) { writeUInt32(static_cast<uint32_t>(v)); }
  void writeFloat(float v);
  void writeBool(bool v);
  void writeString(const std::string& text);
  // A count above the readers' limit is an error: the result could not be read back.
  bool writeCount(size_t count);

  void openBlock() {}
  void closeBlock() {}
  void expectVariable(const char*) {}
  void floatValue(float& v) { writeFloat(v); }
  void intValue(int32_t& v) { writeInt32(v); }
  void unsignedValue(uint32_t& v) { writeUInt32(v); }
  void boolValue(bool& v) { writeBool(v); }
  void stringValue(std::string& v) { writeString(v); }
  void floatVector(std::vector<float>& v);
  void unsignedVector(std::vector<uint32_t>& v);
  void intVector(std::vector<int32_t>& v);
  void boolVector(std::vector<bool>& v);
  void floatVectorVector(std::vector<std::vector<float>>& v);
  void boolVectorVector(std::vector<std::vector<bool>>& v);
  template <typename T, typename F>
  void recordVector(std::vector<T>& v, F one) {
    if (!writeCount(v.size())) return;
    for (T& item : v) one(item, *this);
  }

 private:
  void writeRaw(const void* src, uint32_t size);

  UStream& stream_;
};

// Feeds numbers and strings into an MD5 state in the layout of the binary encoding.
class DigestArchiveWriter {
 public:
  explicit DigestArchiveWriter(MD5& md5) : md5_(md5) {}
  void writeUInt32(uint32_t v);
  void writeInt32(int32_t v) { writeUInt32(static_cast<uint32_t>(v)); }
  void writeFloat(float v);
  void writeBool(bool v);
  void writeString(const std::string& text);

 private:
  MD5& md5_;
};

class TextArchiveReader : public ArchiveBase {
 public:
  static constexpr bool kText = true;

  // Reading when `reading` is set, writing otherwise. The stream must outlive the archive.
  TextArchiveReader(std::iostream& stream, bool reading);
  explicit TextArchiveReader(std::istream& in);
  explicit TextArchiveReader(std::ostream& out);

  bool reading() const { return reading_; }

  bool expectChar(char c, bool optional = false);
  void openBlock();
  bool tryOpenBlock(bool optional);
  void closeBlock();
  void expectVariable(const char* name);

  int32_t readInt();
  uint32_t readUnsigned();

  void floatValue(float& v);
  void intValue(int32_t& v);
  void unsignedValue(uint32_t& v);
  void boolValue(bool& v);
  void stringValue(std::string& v);
  void floatVector(std::vector<float>& v);
  void unsignedVector(std::vector<uint32_t>& v);
  void intVector(std::vector<int32_t>& v);
  void boolVector(std::vector<bool>& v);
  void floatVectorVector(std::vector<std::vector<float>>& v);
  void boolVectorVector(std::vector<std::vector<bool>>& v);
  template <typename T, typename F>
  void recordVector(std::vector<T>& v, F one);

 private:
  std::string position() const override;
  std::string valuePosition() const override;
  // Reads the next character, -1 at the end of the stream.
  int next();
  void putBack(int c);
  // Skips white space; returns the first other character (not consumed), -1 at the end.
  int peekNonSpace();
  std::string restOfLine();
  void write(const std::string& text);
  void newlineIndent(size_t depth);
  // Collects an integer up to "," or "}" (not consumed); false when the stream ran out.
  bool collectInteger(std::string& text);
  uint32_t readInteger(bool isSigned);
  // Opens a vector block on reading: 1 braced (count in `count`), 0 bare element, -1 error.
  int openVector(uint32_t& count);
  template <typename T, typename F>
  void vectorOf(std::vector<T>& v, F one);

  bool reading_;
  std::istream* in_ = nullptr;
  std::ostream* out_ = nullptr;
  std::vector<bool> blocks_;
  int64_t line_ = 1;       // line of the reading position
  int64_t valueLine_ = 1;  // line where the value read last began
  int64_t consumed_ = 0;   // characters taken from the stream
};

// Version rule of every record: reads the stored version and records the version error when
// it is above `current`; writes `current`. Returns the version read (or written).
template <typename Archive>
uint32_t recordVersion(Archive& ar, uint32_t current) {
  ar.expectVariable("_version_");
  uint32_t v = current;
  ar.unsignedValue(v);
  if (!ar.reading()) return current;
  if (v > current && !ar.failed()) ar.setVersionError();
  return v;
}

// ---------------------------------------------------------------------------------------------

template <typename T, typename F>
void BinaryArchiveReader::readVector(std::vector<T>& v, F readOne) {
  uint32_t count;
  if (!readCount(count)) return;
  // Elements beyond the current size are added one by one as they are read, so that a damaged
  // count cannot make us allocate a million records before the data runs out.
  if (v.size() > count) v.resize(count);
  enterBlock();
  for (size_t i = 0; i < count; ++i) {
    if (i == v.size()) v.emplace_back();
    nameElement(i);
    readOne(v[i], *this);
    if (failed()) {
      v.clear();
      leaveBlock();
      return;
    }
  }
  leaveBlock();
}

template <typename T, typename F>
void TextArchiveReader::vectorOf(std::vector<T>& v, F one) {
  if (!reading_) {
    openBlock();
    expectVariable("sz");
    int32_t n = static_cast<int32_t>(v.size());
    intValue(n);
    for (size_t i = 0; i < v.size(); ++i) {
      expectChar(',');
      one(v[i]);
    }
    closeBlock();
    return;
  }
  if (failed()) return;
  uint32_t count = 0;
  const int opened = openVector(count);
  if (opened < 0) return;
  if (opened == 0) {
    v.resize(1);
    one(v[0]);
    if (failed()) v.clear();
    return;
  }
  if (v.size() > count) v.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (i == v.size()) v.emplace_back();
    expectChar(',');
    nameElement(i);
    one(v[i]);
    if (failed()) {
      v.clear();
      return;
    }
  }
  closeBlock();
}

template <typename T, typename F>
void TextArchiveReader::recordVector(std::vector<T>& v, F one) {
  vectorOf(v, [&](T& item) { one(item, *this); });
}

}  // namespace vesk
