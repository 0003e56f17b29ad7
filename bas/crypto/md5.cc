/*
 * Computes the MD5 digest of data that may arrive in pieces. Input is gathered into 64-byte
 * blocks, and each full block is mixed into four 32-bit state words, while a running bit count
 * tells both the total length and how full the current block is. Finishing sends padding and the
 * length through the same path as data, so it changes the state and must come after the last
 * input. Words are assembled byte by byte in little-endian order, which makes the result the same
 * on every host.
 */
#include "bas/crypto/md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
// Declared by <assert.h> only without NDEBUG; the check below runs in every build.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));
#endif

namespace vesk {

namespace {

constexpr uint32_t kLengthLimit = 2147483647u;

// The length check stays on in release builds: update() counts in a signed 32-bit int, so
// a longer input would silently digest the wrong bytes. It keeps the text and location of
// the standard assertion so a report looks the same in every build.
[[noreturn]] void lengthAssertionFailed() {
#if defined(__GLIBC__)
  __assert_fail("len < 2147483647", "./bas/crypto/md5.cc", 68,
                "void vesk::MD5::process(const void*, size_t)");
#else
  fprintf(stderr,
          "./bas/crypto/md5.cc:68: void vesk::MD5::process(const void*, size_t): "
          "Assertion `len < 2147483647' failed.\n");
  abort();
#endif
}

// `n` must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
// For example, rotl(0x80000001, 4) is 0x18.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The bytes 78 56 34 12 give 0x12345678. Each byte is widened to unsigned first, because shifting
// a promoted int by 24 could reach the sign bit.
inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A bitwise choice: where x has a 1 the result takes y, elsewhere z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// The same choice with z as the selector: x where z has a 1, elsewhere y.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                 uint32_t t) {
  // The sums wrap modulo 2^32, as the algorithm requires. Only `a` changes; the callers rotate the
  // roles of the four variables instead of moving values between them.
  a = b + rotl(a + Fn(b, c, d) + x + t, s);
}

}  // namespace

MD5::MD5() {
  // The two words form one 64-bit count of message bits, low word first.
  context_.count[0] = 0;
  context_.count[1] = 0;
  // The MD5 standard fixes these four start values; any change to them alters the digests.
  context_.state[0] = 0x67452301u;
  context_.state[1] = 0xefcdab89u;
  context_.state[2] = 0x98badcfeu;
  context_.state[3] = 0x10325476u;
  memset(context_.buffer, 0, sizeof context_.buffer);
}

void MD5::process(const void* data, size_t len) {
  // The limit itself is refused, so one call takes at most 2147483646 bytes. Longer data can be
  // fed in several calls, because the bit count carries over.
  if (!(len < kLengthLimit)) lengthAssertionFailed();
  update(data, static_cast<int32_t>(len));
}

void MD5::update(const void* data, int32_t count) {
  // An empty piece leaves the state alone, and `data` is not read.
  if (count <= 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t len = static_cast<uint32_t>(count);

  // Bytes waiting in the buffer, read before the count moves on: 560 bits are 70 bytes, and 70 &
  // 63 = 6.
  const uint32_t used = (context_.count[0] >> 3) & 63;
  const uint32_t bitsLow = len << 3;
  context_.count[0] += bitsLow;
  // A sum smaller than what was added means the low word wrapped, so one is carried.
  if (context_.count[0] < bitsLow) ++context_.count[1];
  // The three bits that len << 3 pushed out. A len of 0x20000001 adds 8 to the low word and 1 to
  // the high word.
  context_.count[1] += len >> 29;

  uint32_t i = 0;
  const uint32_t room = 64 - used;
  // With 60 bytes waiting and 70 arriving, 4 complete the first block, bytes 4 to 67 are digested
  // in place and the last 2 go to the start of the buffer. When nothing is left over, the copy has
  // length 0.
  if (len >= room) {
    memcpy(context_.buffer + used, in, room);
    transform(context_.buffer);
    // Whole blocks straight from the caller's data: the word loads need no alignment.
    for (i = room; i + 63 < len; i += 64) transform(in + i);
    memcpy(context_.buffer, in + i, len - i);
  } else {
    memcpy(context_.buffer + used, in, len);
  }
}

void MD5::finalize(uint8_t out[kDigestSize]) {
  uint8_t bits[8];
  // The length is saved before padding, because update() counts the padding bytes too.
  storeLe32(bits, context_.count[0]);
  storeLe32(bits + 4, context_.count[1]);

  static const uint8_t kPadding[64] = {0x80};
  const uint32_t used = (context_.count[0] >> 3) & 63;
  // Pads until 8 bytes remain in a block: 10 waiting bytes need 46, while 60 need another block
  // and take 60, reaching 120. The result runs from 1 (at 55) to 64 (at 56), so kPadding is long
  // enough and its 0x80 byte always goes in.
  const uint32_t padLen = used < 56 ? 56 - used : 120 - used;
  update(kPadding, static_cast<int32_t>(padLen));
  // These 8 bytes complete the block, so the last transform runs inside this call.
  update(bits, 8);

  for (int k = 0; k < 4; ++k) storeLe32(out + 4 * k, context_.state[k]);
}

std::string MD5::hexDigest() {
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t* d = digest();
  std::string s;
  s.reserve(2 * kDigestSize);
  for (size_t k = 0; k < kDigestSize; ++k) {
    // High half first, so 0x3F becomes "3F".
    s += kHex[d[k] >> 4];
    s += kHex[d[k] & 15];
  }
  return s;
}

void MD5::transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int k = 0; k < 16; ++k) x[k] = loadLe32(block + 4 * k);
  // Works on copies, because the old state is needed again for the additions at the end.
  uint32_t a = context_.state[0], b = context_.state[1], c = context_.state[2],
           d = context_.state[3];

  // The first round takes the message words in order. After every four steps the variables are
  // back in their starting places.
  step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  step<F>(c, d, a, b, x[2], 17, 0x242070db);
  step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // The word index now moves by 5 modulo 16, starting at 1: 1, 6, 11, 0 and so on.
  step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  step<G>(d, a, b, c, x[10], 9, 0x02441453);
  step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here it moves by 3, starting at 5: 5, 8, 11, 14, 1.
  step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // The last round moves by 7 from 0: 0, 7, 14, 5. As in the other rounds, each word is used
  // exactly once.
  step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state, rather than replacing it, chains the blocks and keeps the block step
  // from simply being run backwards.
  context_.state[0] += a;
  context_.state[1] += b;
  context_.state[2] += c;
  context_.state[3] += d;
}

}  // namespace vesk
