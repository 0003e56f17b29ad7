/*
 * Checks mapping a file into memory, releasing it and the error text when mapping fails. An object
 * is created first, mapFile then returns 0 or -1, and the object has to be destroyed in both
 * cases.
 */
#include "bas/memory_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

TEST(MemoryMap, MapsAWholeFileReadOnly) {
  test::TempDir dir;
  // The length is given because the content starts with a zero byte, where a plain C string would
  // end.
  const std::string path = dir.write("presources.dat", std::string("\0abc\xff", 5));
  MemoryMap* m = MemoryMap::create();
  ASSERT_EQ(MemoryMap::mapFile(m, path), 0);
  EXPECT_FALSE(MemoryMap::failed(m));
  ASSERT_EQ(MemoryMap::size(m), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(MemoryMap::data(m)), 5),
            std::string("\0abc\xff", 5));
  // Unmapping twice, then destroying, releases the mapping once.
  MemoryMap::unmap(m);
  // Unmapping clears both pointer and size, which leaves the second call nothing to release.
  EXPECT_EQ(MemoryMap::data(m), nullptr);
  EXPECT_EQ(MemoryMap::size(m), 0u);
  MemoryMap::unmap(m);
  MemoryMap::destroy(m);
  MemoryMap::destroy(nullptr);
}

TEST(MemoryMap, FailuresSayWhy) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", dir / "nothing.dat", "could not open " + dir / "nothing.dat"},
      // A file of no bytes cannot be mapped.
      {"empty", dir.write("empty.dat", ""), "mapping failed: Invalid argument"},
  };
  for (const auto& c : cases) {
    MemoryMap* m = MemoryMap::create();
    EXPECT_EQ(MemoryMap::mapFile(m, c.path), -1) << c.what;
    EXPECT_TRUE(MemoryMap::failed(m)) << c.what;
    // The missing file fails on opening, with its path in the text; the empty one opens and fails
    // on mapping, with the system's wording for the error.
    EXPECT_EQ(MemoryMap::errorText(m), c.error) << c.what;
    EXPECT_EQ(MemoryMap::data(m), nullptr) << c.what;
    MemoryMap::destroy(m);
  }
}

}  // namespace
}  // namespace vesk
