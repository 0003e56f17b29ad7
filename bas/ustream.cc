/*
 * Moves bytes between callers and a C library file, a fixed memory view or a growing vector, and
 * builds character, line and formatted-text handling on top. The shared helpers reach the data
 * through the virtual read and write, so a backend supplies only those plus seek and tell. Reads
 * report the end by setting a flag, and failures leave a text in the stream instead of throwing.
 * Character reads share a one-character pushback slot, which the raw reads do not look at.
 */
#include "bas/ustream.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bas/cpu_fpu.h"
#include "bas/error.h"
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "bas/utftools.h"
#endif

namespace vesk {

namespace {
constexpr size_t kFormatBufferSize = 2048;
constexpr uint64_t kReadAllChunk = 0x4000;
}  // namespace

// ---------------------------------------------------------------------------------------------
// UStream

UStream::UStream() {
  // Stored data is little-endian unless declared otherwise.
  if (hostIsLittleEndian == 0) flags_ |= SwapFlag;
}

UStream::~UStream() = default;

// The text is complete in a local buffer before error_ is assigned, so an argument may point into
// the current error text, for example to add a prefix to it.
void UStream::setError(const char* format, ...) {
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = 0;
  error_ = buffer;
}

void UStream::setUnexpectedEnd() { setError("unexpected end of stream"); }

void UStream::setByteOrder(int order) {
  // Swapping depends on whether data and host differ: BigEndian data on a little-endian host sets
  // the flag, LittleEndian data there clears it.
  bool swap = (order == BigEndian && hostIsLittleEndian != 0) ||
              (order == LittleEndian && hostIsLittleEndian == 0);
  flags_ = static_cast<uint8_t>(swap ? (flags_ | SwapFlag) : (flags_ & ~SwapFlag));
}

void UStream::printf(const char* format, ...) {
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, which can exceed the buffer. strlen
  // gives what was really stored: a 3000-character result writes 2047 bytes.
  write(buffer, std::strlen(buffer));
}

int UStream::getc() {
  // The pushed-back value is served before the error and end tests, because it was taken from the
  // stream before either was noticed.
  if (pushedBack_) {
    pushedBack_ = 0;
    return lastChar_;
  }
  // Cleared first so that a failed read leaves -1 here, which getline may then push back.
  lastChar_ = -1;
  // Since seek keeps the end flag, getc goes on returning -1 after a rewind until clearEnd is
  // called.
  if (!error_.empty() || atEnd()) {
    setEnd(true);
    return -1;
  }
  unsigned char c = 0;
  uint64_t n = read(&c, 1);
  lastCount_ = static_cast<int64_t>(n);
  if (n == 1) {
    lastChar_ = c;
    return c;
  }
  setEnd(true);
  return -1;
}

bool UStream::getline(std::string& out) {
  out.clear();
  for (;;) {
    int c = getc();
    if (c < 0) return false;
    if (c != '\r' && c != '\n') {
      if (c == 0) return true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    int d = getc();
    // Only a mixed pair counts as one line end. In "a\n\nb" the second '\n' is pushed back and
    // yields an empty line; in "a\r\nb" both characters are consumed. When d is -1, that -1 is
    // pushed back too, so this line still returns true and the next call returns false.
    if (!((c == '\r' && d == '\n') || (c == '\n' && d == '\r'))) pushedBack_ = 1;
    return true;
  }
}

// The count is stored before the comparison, so callers can see how far a short transfer got: 3 of
// 4 bytes leaves lastCount_ at 3 along with the error.
bool UStream::finishTransfer(uint64_t done, uint64_t wanted) {
  lastCount_ = static_cast<int64_t>(done);
  if (done == wanted) return true;
  setUnexpectedEnd();
  return false;
}

bool UStream::readBytes(void* dst, uint64_t count) {
  return finishTransfer(read(dst, count), count);
}

bool UStream::writeBytes(const void* src, uint64_t count) {
  return finishTransfer(write(src, count), count);
}

std::string readAll(UStream& stream) {
  std::string all;
  if (stream.hasError() || stream.atEnd()) return all;
  char chunk[kReadAllChunk];
  for (;;) {
    uint64_t n = stream.read(chunk, sizeof chunk);
    stream.lastCount_ = static_cast<int64_t>(n);
    // A stream that is not open reads 0 bytes without setting its end flag or an error.
    if (n == 0) break;
    // A short chunk is kept and does not end the loop by itself. A 20000-byte memory stream gives
    // 16384, then 3616, then 0, and that last read ends it.
    all.append(chunk, static_cast<size_t>(n));
    if (stream.hasError() || stream.atEnd()) break;
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// CFileUStream

#if defined(_WIN32)
namespace {

// UTF-8 paths go through the wide runtime call, shared for reading and writing, with a
// standard-library handle attached to the descriptor.
std::FILE* openFileUtf8(const char* path, const char* mode) {
  int flags = 0;
  // The plus may stand before or after the 'b', as in "r+b" and "rb+", so the whole mode is
  // searched.
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = plus ? _O_RDWR : _O_RDONLY; break;
    case 'w': flags = (plus ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC; break;
    case 'a': flags = (plus ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  flags |= std::strchr(mode, 'b') != nullptr ? _O_BINARY : _O_TEXT;
  const WideString wide = utf8ToWide(path);
  int fd = -1;
  if (_wsopen_s(&fd, wide.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) return nullptr;
  std::FILE* f = _fdopen(fd, mode);
  // Until _fdopen succeeds nothing else owns the descriptor; afterwards fclose releases it
  // together with the handle.
  if (f == nullptr) _close(fd);
  return f;
}

}  // namespace
#endif

CFileUStream::CFileUStream() = default;

CFileUStream::~CFileUStream() {
  // A derived class can clear the flag to leave the handle open; open sets it again.
  if (closeOnDestroy_) close();
}

bool CFileUStream::open(const char* path, const char* mode) {
  close();
  closeOnDestroy_ = 1;
  // Set before the attempt, so a stream that failed to open still knows its path.
  name_ = path;
#if defined(_WIN32)
  file_ = openFileUtf8(path, mode);
#else
  file_ = std::fopen(path, mode);
#endif
  if (file_) return true;
  setError("%s", std::strerror(errno));
  return false;
}

void CFileUStream::close() {
  if (!file_) return;
  // Callers may still want the error number of the operation that made them close.
  int saved = errno;
  std::fclose(file_);
  file_ = nullptr;
  errno = saved;
}

uint64_t CFileUStream::read(void* dst, uint64_t count) {
  if (!file_) return 0;
  size_t n = std::fread(dst, 1, static_cast<size_t>(count), file_);
  if (std::ferror(file_)) setError("%s", std::strerror(errno));
  if (n > 0) return n;
  // The end flag changes only on a read that returns nothing. Asking for 16 bytes of a 10-byte
  // file returns 10 with the flag untouched, and the next read returns 0 and sets it.
  setEnd(std::feof(file_) != 0);
  return 0;
}

uint64_t CFileUStream::write(const void* src, uint64_t count) {
  if (!file_) return 0;
  size_t n = std::fwrite(src, 1, static_cast<size_t>(count), file_);
  if (std::ferror(file_)) setError("%s", std::strerror(errno));
  return n;
}

void CFileUStream::seek(int64_t offset, int whence) {
  if (!file_) return;
  int origin = whence == FromStart ? SEEK_SET : whence == FromCurrent ? SEEK_CUR
             : whence == FromEnd ? SEEK_END : -1;
  // The SEEK constants are not negative, so -1 marks an unknown origin and the position stays put.
  if (origin < 0) return;
#if defined(_WIN32)
  _fseeki64(file_, offset, origin);
#else
  fseeko(file_, static_cast<off_t>(offset), origin);
#endif
}

int64_t CFileUStream::tell() {
  if (!file_) return 0;
#if defined(_WIN32)
  return _ftelli64(file_);
#else
  return static_cast<int64_t>(ftello(file_));
#endif
}

// ---------------------------------------------------------------------------------------------
// MemUStream

MemUStream::MemUStream(const void* data, uint64_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(size) {}

uint64_t MemUStream::read(void* dst, uint64_t count) {
  if (pos_ < size_) {
    // Comparing against the remaining bytes avoids the sum pos_ + count, which could wrap for a
    // huge count.
    uint64_t n = size_ - pos_ < count ? size_ - pos_ : count;
    if (n != 0) {
      std::memcpy(dst, data_ + pos_, static_cast<size_t>(n));
      pos_ += n;
      return n;
    }
  }
  setEnd(true);
  return 0;
}

uint64_t MemUStream::write(const void*, uint64_t) { internalError("bas/ustream.cc", 202); }

void MemUStream::seek(int64_t offset, int whence) {
  // Unsigned wrap-around keeps a position before the start out of range for reads.
  switch (whence) {
    case FromStart: pos_ = static_cast<uint64_t>(offset); break;
    case FromCurrent: pos_ += static_cast<uint64_t>(offset); break;
    // With size 10, an offset of -4 gives position 6, while -12 wraps to a huge value that read
    // treats as past the end.
    case FromEnd: pos_ = size_ + static_cast<uint64_t>(offset); break;
    default: internalError("bas/ustream.cc", 214);
  }
}

int64_t MemUStream::tell() { return static_cast<int64_t>(pos_); }

// ---------------------------------------------------------------------------------------------
// DynamicMemUStream

DynamicMemUStream::DynamicMemUStream() = default;

uint64_t DynamicMemUStream::read(void* dst, uint64_t count) {
  uint64_t size = content_.size();
  if (pos_ < size) {
    uint64_t n = size - pos_ < count ? size - pos_ : count;
    if (n != 0) {
      std::memcpy(dst, content_.data() + pos_, static_cast<size_t>(n));
      pos_ += n;
      return n;
    }
  }
  setEnd(true);
  return 0;
}

uint64_t DynamicMemUStream::write(const void* src, uint64_t count) {
  const uint64_t maxSize = content_.max_size();
  // Testing count first keeps maxSize - count from wrapping, and the second test then proves that
  // pos_ + count cannot overflow.
  if (count > maxSize || pos_ > maxSize - count) {
    setError("stream too large: cannot write %llu bytes at %llu",
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(pos_));
    return 0;
  }
  const uint64_t needed = pos_ + count;
  try {
    if (needed >= content_.capacity()) {
      // Doubling keeps appending amortised constant time per byte.
      uint64_t grown = needed <= (maxSize - 16) / 2 ? 2 * needed + 16 : maxSize;
      content_.reserve(static_cast<size_t>(grown));
    }
    // Resizing zero-fills any gap left by a seek past the end. Overwriting inside the existing
    // content never shrinks it.
    if (content_.size() < needed) content_.resize(static_cast<size_t>(needed));
  } catch (const std::bad_alloc&) {
    setError("out of memory: cannot grow stream to %llu bytes",
             static_cast<unsigned long long>(needed));
    return 0;
  } catch (const std::length_error&) {
    setError("stream too large: cannot write %llu bytes at %llu",
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(pos_));
    return 0;
  }
  // A zero count may come with a null source, which memcpy must not be given.
  if (count) std::memcpy(content_.data() + pos_, src, static_cast<size_t>(count));
  // The position moves only after the copy, so a refused or failed write leaves it where it was.
  pos_ = needed;
  return count;
}

void DynamicMemUStream::seek(int64_t offset, int whence) {
  switch (whence) {
    case FromStart: pos_ = static_cast<uint64_t>(offset); break;
    case FromCurrent: pos_ += static_cast<uint64_t>(offset); break;
    case FromEnd: pos_ = content_.size() + static_cast<uint64_t>(offset); break;
    default: break;
  }
}

int64_t DynamicMemUStream::tell() { return static_cast<int64_t>(pos_); }

}  // namespace vesk
