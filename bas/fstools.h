// What the file system says about paths: the status of one entry, the listing of one
// folder, and a recursive scanner that remembers what it has seen and reports on each pass
// only the files and folders that are new, changed or gone.
#pragma once

#include <cstdint>
#include <map>

#include <dirent.h>

#include "bas/path.h"

namespace vesk {

// The status of one entry, symbolic links followed; all zero when it cannot be read.
struct FileInfo {
  static constexpr uint8_t Exists = 1;
  static constexpr uint8_t IsFolder = 2;

  explicit FileInfo(const Path& path);

  bool exists() const { return (flags & Exists) != 0; }
  bool isFolder() const { return (flags & IsFolder) != 0; }

  uint8_t flags = 0;
  int64_t modificationTime = 0;  // seconds since 1970-01-01 UTC
  uint64_t size = 0;
};

// Lists one folder in the order the system gives, without "." and "..". A folder that cannot
// be listed (or the empty path) simply has no entries.
class DirectoryIterator {
 public:
  struct Entry {
    Path path;  // the folder's path plus the entry's name; a folder path for folders
    int64_t modificationTime = 0;
    uint64_t size = 0;
    bool isFolder = false;
  };

  // Prepares a listing; nothing is read until the first `next`.
  static DirectoryIterator* open(const Path& folder);
  // Closes the listing and frees the iterator; null is accepted.
  static void close(DirectoryIterator* it);

  // Moves to the next entry; false at the end. Stepping past the end is a broken invariant.
  bool next();
  // Valid only after a `next` that returned true.
  const Entry& current() const;

  ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

 private:
  explicit DirectoryIterator(const Path& folder);

  Entry current_;
  std::string folderText_;  // with its trailing separator
#if defined(_WIN32)
  _WDIR* handle_ = nullptr;  // wide listing: names come back as UTF-16
#else
  DIR* handle_ = nullptr;
#endif
  bool notStarted_ = true;
  bool atEnd_ = false;
  bool hasCurrent_ = false;
};

// Scans folder trees and reports, pass after pass, what appeared (status 1), what changed
// in time or size (status 2, files only) and what disappeared (status 3). Within a pass,
// shallower paths come first, then paths in byte order of their names.
class DirectoryWalker {
 public:
  enum Status : int32_t { Unchanged = 0, New = 1, Changed = 2, Removed = 3 };

  struct Entry {
    Path path;
    int32_t depth = 0;
    int64_t time = 0;
    uint64_t size = 0;
    uint32_t tag = 0;
    int32_t status = 0;
  };

  DirectoryWalker();
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // Folders below `root` are listed while their depth is below `maxDepth`; `tag` is copied
  // into every report under this root. A root already known keeps its history. Rewinds.
  void addRoot(const Path& root, int maxDepth, int tag);
  // Starts a new pass.
  void rewind();
  // The next report of the pass; false when the pass is over.
  bool next(Entry& out);
  // Forgets every entry, roots included.
  void clear();

 private:
  static constexpr uint8_t Visited = 1;   // settled in the current pass
  static constexpr uint8_t Reported = 2;  // reported in the current pass

  struct Known {
    int32_t depth = 0;
    int32_t maxDepth = 0;
    uint32_t tag = 0;
    int64_t time = 0;
    uint64_t size = 0;
    int32_t status = New;
    uint8_t marks = 0;
    int32_t visits = 0;  // 0: never seen
  };
  // Depth first (fewer components first): children sort after the folder being listed, so
  // the cursor reaches them later in the same pass.
  struct Less {
    bool operator()(const Path& a, const Path& b) const { return a.compare(b) < 0; }
  };
  using Set = std::map<Path, Known, Less>;

  void visit(const Path& path, Known& known);

  Set entries_;
  Set::iterator cursor_;
};

}  // namespace vesk
