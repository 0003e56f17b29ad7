/*
 * Tests the text helpers of the crash report, which write into fixed buffers and cut what does not
 * fit. The formatter may leave its result without a terminator, whereas the path helpers end
 * theirs even when it is cut. The folder has to be written first, as the file name is appended to
 * what the path already holds.
 */
#include "bas/crash_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vesk {
namespace {

TEST(BufPrintf, FollowsTheLegacyTruncationContract) {
  struct Case {
    size_t size;
    const char* text;
    int result;
    const char* buffer;  // what the buffer's first `size` bytes hold
    bool terminated;
  } cases[] = {
      {4, "12345", -1, "1234", false},
      {4, "1234", 4, "1234", false},  // fits exactly: no room for the terminator
      {4, "123", 3, "123", true},
      {1, "", 0, "", true},
  };
  for (const auto& c : cases) {
    // Larger than any size under test and filled with x, so that a write past the given size
    // shows.
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(bufPrintf(buf, c.size, "%s", c.text), c.result) << c.text;
    // Compared by length, because a full buffer has no terminator.
    EXPECT_EQ(std::string(buf, strlen(c.buffer)), c.buffer) << c.text;
    if (c.terminated) {
      EXPECT_EQ(buf[strlen(c.buffer)], '\0') << c.text;
    }
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer for " << c.text;
  }
  // A long result is cut to the buffer's size, whatever its own length.
  std::string big(20000, 'a');
  // The ending makes the text differ from its start, so a result taken from the wrong end would
  // show.
  big += "tail";
  char small[16];
  EXPECT_EQ(bufPrintf(small, sizeof small, "%s", big.c_str()), -1);
  EXPECT_EQ(std::string(small, sizeof small), std::string(16, 'a'));
}

TEST(MinidumpName, CarriesIdentityTimeAndIds) {
  char path[kMinidumpPathSize];
  minidumpFolderPath(path, "C:\\users\\organist\\Temp\\", "Sorvanta Ember");
  EXPECT_STREQ(path, "C:\\users\\organist\\Temp\\Sorvanta Ember");
  const MinidumpNameFields f = {"Sorvanta EmberTEST", "1.0.0", "20171215", 2026, 3, 12,
                                14, 3, 9, 4242, 77};
  appendMinidumpFileName(path, f);
  EXPECT_STREQ(path,
               "C:\\users\\organist\\Temp\\Sorvanta Ember\\Sorvanta EmberTEST-v1.0.0-20171215-"
               "20260312T140309-4242-77.dmp");
}

TEST(MinidumpName, ALongTemporaryFolderLeavesACutTerminatedPath) {
  const std::string temp = "C:\\" + std::string(240, 't') + "\\";
  char path[kMinidumpPathSize];
  minidumpFolderPath(path, temp.c_str(), "Sorvanta Ember");
  // 3 + 240 + 1 characters of temporary folder and 14 of program name make 258.
  EXPECT_EQ(strlen(path), 258u);  // the folder fills 258 of the 259 characters
  const MinidumpNameFields f = {"Sorvanta Ember", "1.0.0", "20171215", 2026, 3, 12,
                                14, 3, 9, 4242, 77};
  appendMinidumpFileName(path, f);
  EXPECT_EQ(strlen(path), kMinidumpPathSize - 1);
  // One character is left after the folder, which the separator takes; nothing of the file name
  // fits.
  EXPECT_EQ(std::string(path).substr(256), "er\\");

  // Here the temporary folder alone is longer than the buffer.
  const std::string whole(400, 'p');
  minidumpFolderPath(path, whole.c_str(), "Sorvanta Ember");
  EXPECT_EQ(strlen(path), kMinidumpPathSize - 1);
}

}  // namespace
}  // namespace vesk
