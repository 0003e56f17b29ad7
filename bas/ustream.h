// Byte streams under every reader and writer of the program: an abstract stream with a name,
// an error text, a declared byte order and an end flag, and its file, memory and growing memory
// forms. Errors never throw: a stream records the text and callers test it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace vesk {

class UStream {
 public:
  // Byte orders for setByteOrder.
  static constexpr int BigEndian = 0;
  static constexpr int LittleEndian = 1;

  // Origins for seek.
  static constexpr int FromStart = 0;
  static constexpr int FromCurrent = 1;
  static constexpr int FromEnd = 2;

  // Needs the host byte order, so build streams only after vesk::initBaseLibrary().
  UStream();
  virtual ~UStream();
  UStream(const UStream&) = delete;
  UStream& operator=(const UStream&) = delete;

  virtual uint64_t read(void* dst, uint64_t count) = 0;
  virtual uint64_t write(const void* src, uint64_t count) = 0;
  virtual void seek(int64_t offset, int whence) = 0;
  virtual int64_t tell() = 0;
  void rewind() { seek(0, FromStart); }

  const std::string& name() const { return name_; }

  // Empty while no error happened; each error replaces the previous text, nothing clears it.
  const std::string& errorText() const { return error_; }
  bool hasError() const { return !error_.empty(); }
  // Formats into 2048 bytes (longer texts are cut to 2047 characters).
  void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void setUnexpectedEnd();

  // Set by a read that found no more data; seek and rewind keep it. A reader that tolerates a
  // missing trailing byte clears it again.
  bool atEnd() const { return (flags_ & EndFlag) != 0; }
  void clearEnd() { flags_ &= static_cast<uint8_t>(~EndFlag); }

  // Declares the data's byte order (BigEndian or LittleEndian); data is little-endian until
  // told otherwise. Any other value turns swapping off.
  void setByteOrder(int order);
  bool swaps() const { return (flags_ & SwapFlag) != 0; }

  // Byte count of the last transfer made by getc, readAll and the typed transfers below.
  int64_t lastCount() const { return lastCount_; }

  // Formats into 2048 bytes (cut at 2047 characters) and writes the text without terminator.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Next byte as 0..255, or -1 at the end or once an error is recorded.
  int getc();

  // Reads one line ending in "\n", "\r", "\r\n" or "\n\r" (the end is not part of `out`);
  // a NUL byte also ends the line and is dropped. False when the data ran out before a line
  // end: a last unterminated line is then in `out`.
  bool getline(std::string& out);

  // Typed transfers. Each moves a value of 1, 2, 4 or 8 bytes (integers, enums, float, double)
  // with one read or write, keeps the count in lastCount(), reverses the bytes when the stream
  // swaps and records "unexpected end of stream" when fewer bytes moved. On a short read the
  // value becomes zero. Callers that treat the end flag or an error as failure test them after.
  //   s.setByteOrder(UStream::BigEndian);  uint32_t len;  if (!s.readValue(len)) ...
  template <typename T>
  bool readValue(T& value);
  template <typename T>
  bool writeValue(T value);

  // `count` values in one transfer; every complete value read is byte-swapped when the stream
  // swaps. True when all of them moved.
  template <typename T>
  bool readArray(T* dst, uint64_t count);
  template <typename T>
  bool writeArray(const T* src, uint64_t count);

  // Raw bytes (identifiers, strings) with the same count and short-transfer handling.
  bool readBytes(void* dst, uint64_t count);
  bool writeBytes(const void* src, uint64_t count);

 protected:
  friend std::string readAll(UStream& stream);

  static constexpr uint8_t SwapFlag = 2;
  static constexpr uint8_t EndFlag = 4;

  void setEnd(bool end) {
    flags_ = static_cast<uint8_t>(end ? (flags_ | EndFlag) : (flags_ & ~EndFlag));
  }
  // Short-transfer bookkeeping shared by the typed transfers.
  bool finishTransfer(uint64_t done, uint64_t wanted);

  std::string name_;
  std::string error_;
  uint8_t flags_ = 0;
  int32_t lastChar_ = -1;
  int32_t pushedBack_ = 0;
  int64_t lastCount_ = 0;

 private:
  template <typename T>
  static void checkTransferType() {
    static_assert(std::is_trivially_copyable<T>::value, "typed transfers move plain values");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "typed transfers move 1, 2, 4 or 8 bytes");
  }
};

// Reverses the `size` bytes at `p` in place.
inline void reverseBytes(void* p, size_t size) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0, j = size; i + 1 < j; ++i) {
    --j;
    unsigned char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

// Reads from the current position to the end in 16384-byte chunks; reads nothing when the
// stream already has an error or its end flag, and stops at the first read that returns 0.
std::string readAll(UStream& stream);

// A file of the standard library. Reopening closes the previous file first.
class CFileUStream : public UStream {
 public:
  CFileUStream();
  ~CFileUStream() override;

  // Mode as for fopen ("rb", "wb", "rt", "wt", ...). On failure the error text is the
  // system's message and the result false.
  bool open(const char* path, const char* mode);
  bool open(const std::string& path, const char* mode) { return open(path.c_str(), mode); }
  void close();

  uint64_t read(void* dst, uint64_t count) override;
  uint64_t write(const void* src, uint64_t count) override;
  void seek(int64_t offset, int whence) override;
  int64_t tell() override;

 protected:
  std::FILE* file_ = nullptr;
  uint8_t closeOnDestroy_ = 1;
};

// A read-only view of memory that must outlive the stream. Derived streams may override read
// and call MemUStream::read for the copy.
class MemUStream : public UStream {
 public:
  MemUStream(const void* data, uint64_t size);

  uint64_t read(void* dst, uint64_t count) override;
  // Writing is a broken invariant: the view is read-only.
  uint64_t write(const void* src, uint64_t count) override;
  // The position is not clamped; reads past the end find nothing.
  void seek(int64_t offset, int whence) override;
  int64_t tell() override;

 protected:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// A growing buffer: writes extend it (a write after a seek past the end leaves zeros between),
// reads work as on a memory view.
class DynamicMemUStream : public UStream {
 public:
  DynamicMemUStream();

  uint64_t read(void* dst, uint64_t count) override;
  // Returns the full count; a write whose end cannot be represented is refused with an
  // error and 0.
  uint64_t write(const void* src, uint64_t count) override;
  // A whence other than the three origins leaves the position unchanged.
  void seek(int64_t offset, int whence) override;
  int64_t tell() override;

  const std::vector<uint8_t>& content() const { return content_; }

 protected:
  std::vector<uint8_t> content_;
  uint64_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------

template <typename T>
bool UStream::readValue(T& value) {
  checkTransferType<T>();
  unsigned char bytes[sizeof(T)] = {};
  uint64_t got = read(bytes, sizeof(T));
  if (!finishTransfer(got, sizeof(T))) {
    std::memset(static_cast<void*>(&value), 0, sizeof(T));
    return false;
  }
  if (swaps()) reverseBytes(bytes, sizeof(T));
  std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
  return true;
}

template <typename T>
bool UStream::writeValue(T value) {
  checkTransferType<T>();
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, static_cast<const void*>(&value), sizeof(T));
  if (swaps()) reverseBytes(bytes, sizeof(T));
  return finishTransfer(write(bytes, sizeof(T)), sizeof(T));
}

template <typename T>
bool UStream::readArray(T* dst, uint64_t count) {
  checkTransferType<T>();
  if (count > UINT64_MAX / sizeof(T)) return finishTransfer(0, 1);
  uint64_t got = read(static_cast<void*>(dst), count * sizeof(T));
  if (swaps() && sizeof(T) > 1) {
    uint64_t whole = (got < count * sizeof(T) ? got : count * sizeof(T)) / sizeof(T);
    auto* b = reinterpret_cast<unsigned char*>(dst);
    for (uint64_t i = 0; i < whole; ++i) reverseBytes(b + i * sizeof(T), sizeof(T));
  }
  return finishTransfer(got, count * sizeof(T));
}

template <typename T>
bool UStream::writeArray(const T* src, uint64_t count) {
  checkTransferType<T>();
  if (count > UINT64_MAX / sizeof(T)) return finishTransfer(0, 1);
  if (!swaps() || sizeof(T) == 1)
    return finishTransfer(write(src, count * sizeof(T)), count * sizeof(T));
  // The caller's data stays untouched: swap through a bounded scratch buffer.
  constexpr uint64_t kPerPiece = 4096 / sizeof(T);
  unsigned char scratch[kPerPiece * sizeof(T)];
  uint64_t done = 0;
  for (uint64_t first = 0; first < count; first += kPerPiece) {
    uint64_t n = count - first < kPerPiece ? count - first : kPerPiece;
    std::memcpy(scratch, static_cast<const void*>(src + first), n * sizeof(T));
    for (uint64_t i = 0; i < n; ++i) reverseBytes(scratch + i * sizeof(T), sizeof(T));
    uint64_t put = write(scratch, n * sizeof(T));
    done += put;
    if (put != n * sizeof(T)) break;
  }
  return finishTransfer(done, count * sizeof(T));
}

}  // namespace vesk
