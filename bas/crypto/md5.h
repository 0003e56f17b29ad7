// MD5 digests (RFC 1321) used as 16-byte content keys of impulses, convolution slices and
// MIDI mapping sets, and checked against a known answer at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

class MD5 {
 public:
  static constexpr size_t kDigestSize = 16;

  MD5();

  // `len` must be below 2147483647 bytes; a longer input aborts, in every build type.
  void process(const void* data, size_t len);
  // A count of 0 or less adds nothing.
  void update(const void* data, int32_t count);
  // Pads, transforms the last block(s) and writes the state as 16 little-endian bytes.
  void finalize(uint8_t out[kDigestSize]);

  // Finalizes on first use; later calls return the same bytes, whatever was processed since.
  const uint8_t* digest() {
    if (!finalized_) {
      finalize(digest_);
      finalized_ = true;
    }
    return digest_;
  }

  // The digest as 32 upper-case hexadecimal digits, in digest byte order.
  std::string hexDigest();

 private:
  // Compresses one 64-byte block, read as 16 little-endian words; any alignment.
  void transform(const uint8_t block[64]);

  struct Context {
    uint32_t count[2];  // bits processed, low word first
    uint32_t state[4];
    uint8_t buffer[64];
  } context_;
  bool finalized_ = false;
  uint8_t digest_[kDigestSize] = {};
};

}  // namespace vesk
