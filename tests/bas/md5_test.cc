/*
 * Checks MD5 digests against known values, with input given whole, in pieces and around block
 * boundaries. Bytes go in through process or update, and asking for the digest finalizes the
 * object, after which more input has no effect. The overlong input case runs in a child process,
 * because the failed assertion aborts it.
 */
#include "bas/crypto/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace vesk {
namespace {

// Uses a new object per call, since a finalized one takes no more input. The result is upper-case
// hex.
std::string hexOf(const std::string& data) {
  MD5 md5;
  md5.process(data.data(), data.size());
  return md5.hexDigest();
}

TEST(MD5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(c.input), c.digest) << '"' << c.input << '"';
}

TEST(MD5, BlockBoundariesAndLongInput) {
  // Digests from md5sum; 55/56 bytes straddle the padding's length field, 64/65 a block.
  const struct {
    // With 55 bytes, one padding byte and the 8-byte length fill a 64-byte block exactly; with 56
    // the length no longer fits and a second block is needed.
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "EF1772B6DFF9A122358552954AD0DF65"},
      {56, "3B0C8AC703F828B04C6C197006D17218"},
      {63, "B06521F39153D618550606BE297466D5"},
      {64, "014842D480B571495A4A0363793F7367"},
      {65, "C743A45E0D2E6A95CB859ADAE0248435"},
      {1000000, "7707D6AE4E027C70EEA2A935C2296F21"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hexOf(std::string(c.length, 'a')), c.digest) << c.length << " bytes";
}

TEST(MD5, PiecewiseAndUnalignedFeedsMatchOneCall) {
  std::vector<uint8_t> data(1000);
  // Gives 7, 138, 13 and so on, repeating after 256 bytes, so neighbouring 64-byte blocks differ
  // and swapping two of them would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  MD5 whole;
  whole.process(data.data(), data.size());
  const std::string expected = whole.hexDigest();

  // Odd piece sizes walk every buffer offset; the copy starts at an odd address so whole
  // blocks are also read unaligned straight from the caller's data.
  std::vector<uint8_t> shifted(data.size() + 1);
  memcpy(shifted.data() + 1, data.data(), data.size());
  for (const size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    MD5 md5;
    // The last piece takes what is left: with pieces of 65, fifteen of them cover 975 bytes and
    // the last one has 25.
    for (size_t at = 0; at < data.size(); at += piece)
      md5.update(shifted.data() + 1 + at, static_cast<int32_t>(std::min(piece, data.size() - at)));
    EXPECT_EQ(md5.hexDigest(), expected) << "pieces of " << piece;
  }

  MD5 abc;
  abc.update("a", 1);
  abc.update("b", 1);
  abc.update("c", 1);
  EXPECT_EQ(abc.hexDigest(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5, DigestIsStableAndEmptyUpdatesChangeNothing) {
  MD5 md5;
  // update takes a signed length; zero and negative ones are ignored, so the digest below is still
  // that of abc alone.
  md5.update("abc", 0);
  md5.update("abc", -5);
  md5.process("abc", 3);
  md5.update("xyz", 0);
  const uint8_t* first = md5.digest();
  // Copied before the next calls, so that the second digest is compared with the earlier bytes and
  // not with the same memory.
  const std::vector<uint8_t> bytes(first, first + MD5::kDigestSize);
  EXPECT_EQ(bytes[0], 0x90);
  EXPECT_EQ(bytes[15], 0x72);
  md5.process("more", 4);  // not reflected once finalized
  const uint8_t* second = md5.digest();
  EXPECT_EQ(std::vector<uint8_t>(second, second + MD5::kDigestSize), bytes);
  EXPECT_EQ(md5.hexDigest(), "900150983CD24FB0D6963F7D28E17F72");

  uint8_t out[MD5::kDigestSize];
  MD5 empty;
  // Writes the 16 bytes to the caller's buffer; the two values checked are the first and last
  // bytes of the digest of no input.
  empty.finalize(out);
  EXPECT_EQ(out[0], 0xd4);
  EXPECT_EQ(out[15], 0x7e);
}

TEST(MD5, OverlongLengthAbortsInEveryBuildType) {
  // 2147483647 is the smallest length refused. 0x100000000 would become 0 if it were cut to 32
  // bits, so it shows that the check sees the full size.
  for (const size_t len : {size_t{2147483647}, size_t{0x100000000}}) {
    const auto r = test::runInChild([len] {
      MD5 md5;
      // Never read: the length check comes first.
      md5.process("", len);
    });
    EXPECT_TRUE(r.signaled);
    // The message holds the assertion's own text and its position in the source, so an edit above
    // it in md5.cc changes what is expected here.
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("./bas/crypto/md5.cc:68: void vesk::MD5::process(const void*, size_t): "
                         "Assertion `len < 2147483647' failed.\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace vesk
