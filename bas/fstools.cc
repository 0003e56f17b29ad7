/*
 * Answers questions about paths on disk, lists single folders and scans folder trees for changes.
 * FileInfo and the Path queries rest on one stat helper, which both platforms supply.
 * DirectoryIterator lists one folder and takes each entry's data from FileInfo. DirectoryWalker
 * uses it to fill entries_, which remembers time and size between passes; next() compares them
 * with the disk and hands out what is new, changed or removed. Call addRoot first, then next()
 * until it is false, then rewind() for another pass.
 */
#include "bas/fstools.h"

#include <sys/stat.h>
#include <unistd.h>

#include "bas/error.h"
#if defined(_WIN32)
#include "bas/utftools.h"
#endif

namespace vesk {

namespace {

constexpr const char* kFstoolsFile = "bas/fstools.cc";

#if defined(_WIN32)
// Every name goes to the system as UTF-16.
using StatBuffer = struct _stat64;
int statText(const std::string& text, StatBuffer* st) {
  return _wstat64(utf8ToWide(text).c_str(), st);
}
int removeFolder(const std::string& text) { return _wrmdir(utf8ToWide(text).c_str()); }
int removeFile(const std::string& text) { return _wunlink(utf8ToWide(text).c_str()); }
int makeFolder(const std::string& text) { return _wmkdir(utf8ToWide(text).c_str()); }
#else
using StatBuffer = struct stat;
// These four wrappers return 0 on success, on either platform. stat follows symbolic links, so a
// link to a folder counts as a folder.
int statText(const std::string& text, StatBuffer* st) { return stat(text.c_str(), st); }
int removeFolder(const std::string& text) { return rmdir(text.c_str()); }
int removeFile(const std::string& text) { return unlink(text.c_str()); }
// The process's umask takes its bits away from 0777.
int makeFolder(const std::string& text) { return mkdir(text.c_str(), 0777); }
#endif

// stat of the path's text without its trailing separator; false for the empty path.
bool statPath(const Path& path, StatBuffer& st) {
  if (path.isEmpty()) return false;
  return statText(path.str(true), &st) == 0;
}

}  // namespace

// ---- File information and on-disk queries of paths ---------------------------------------

FileInfo::FileInfo(const Path& path) {
  StatBuffer st;
  // On failure the members keep their defaults and Exists stays unset.
  if (!statPath(path, st)) return;
  flags = Exists;
  if (S_ISDIR(st.st_mode)) flags |= IsFolder;
  modificationTime = static_cast<int64_t>(st.st_mtime);
#if defined(_WIN32)
  if (modificationTime < 0) modificationTime = 0;  // file times before 1970
#endif
  size = static_cast<uint64_t>(st.st_size);
}

bool Path::exists() const {
  StatBuffer st;
  if (!statPath(*this, st)) return false;
  // The kind must match as well: a file path is reported missing when a folder has that name.
  return S_ISDIR(st.st_mode) == directory_;
}

bool Path::isDirectoryOnDisk() const {
  StatBuffer st;
  return statPath(*this, st) && S_ISDIR(st.st_mode);
}

bool Path::remove() const {
  StatBuffer st;
  // Nothing of this path's kind is there, so there is nothing left to remove.
  if (!statPath(*this, st) || S_ISDIR(st.st_mode) != directory_) return true;
  const std::string text = str(true);
  // rmdir takes only empty folders, so a folder with contents stays and gives false.
  return (directory_ ? removeFolder(text) : removeFile(text)) == 0;
}

// Creates missing parents first. With only /a on disk, /a/b/c/ recurses to /a/b/ and then to /a/,
// which exists; b and c are made on the way back. A file in the way makes the final mkdir fail.
bool Path::createDirectories() const {
  if (!directory_ || isEmpty()) return false;
  StatBuffer st;
  if (statPath(*this, st) && S_ISDIR(st.st_mode)) return true;
  if (!components_.empty()) {
    Path parent(*this);
    parent.toParent();
    if (!parent.isEmpty() && !parent.createDirectories()) return false;
  }
  return makeFolder(str(false)) == 0;
}

// ---- Listing one folder --------------------------------------------------------------------

DirectoryIterator::DirectoryIterator(const Path& folder)
    // The empty path would read as "/": it names nothing, so it lists nothing.
    : folderText_(folder.isEmpty() ? std::string() : folder.str(false)) {}

// The handle is still open only if the listing was abandoned early; next() closes it at the end
// and sets it to null.
DirectoryIterator::~DirectoryIterator() {
#if defined(_WIN32)
  if (handle_ != nullptr) _wclosedir(handle_);
#else
  if (handle_ != nullptr) closedir(handle_);
#endif
}

DirectoryIterator* DirectoryIterator::open(const Path& folder) {
  return new DirectoryIterator(folder);
}

void DirectoryIterator::close(DirectoryIterator* it) { delete it; }

// Must not be called again once it has returned false: that is an internal error, not another
// false.
bool DirectoryIterator::next() {
  if (atEnd_) internalError(kFstoolsFile, 1074);
  // Cleared first, so that current() is refused after the last entry.
  hasCurrent_ = false;
  if (notStarted_) {
    notStarted_ = false;
#if defined(_WIN32)
    if (!folderText_.empty()) handle_ = _wopendir(utf8ToWide(folderText_).c_str());
#else
    if (!folderText_.empty()) handle_ = opendir(folderText_.c_str());
#endif
    // A folder that cannot be opened lists as empty; the caller gets no separate error.
    if (handle_ == nullptr) {
      atEnd_ = true;
      return false;
    }
  } else if (handle_ == nullptr) {
    internalError(kFstoolsFile, 1101);
  }
  for (;;) {
#if defined(_WIN32)
    const _wdirent* d = _wreaddir(handle_);
#else
    const dirent* d = readdir(handle_);
#endif
    if (d == nullptr) {
      // Release the descriptor now rather than when the owner gets round to closing.
#if defined(_WIN32)
      _wclosedir(handle_);
#else
      closedir(handle_);
#endif
      handle_ = nullptr;
      atEnd_ = true;
      return false;
    }
#if defined(_WIN32)
    const std::string name = wideToUtf8(d->d_name);
#else
    const std::string name = d->d_name;
#endif
    // Without this a scan would descend into the folder itself and climb into its parent.
    if (name == "." || name == "..") continue;
    // Built as a file path and rebuilt as a folder path once FileInfo says so. An entry whose stat
    // fails, such as a dangling link, stays a file path.
    current_.path = Path(folderText_, name, true);
    const FileInfo info(current_.path);
    if (info.isFolder()) current_.path = Path(folderText_, name, false);
    current_.modificationTime = info.modificationTime;
    current_.size = info.size;
    current_.isFolder = info.isFolder();
    hasCurrent_ = true;
    return true;
  }
}

// The reference is to a member that the following next() overwrites, so copy what must last.
const DirectoryIterator::Entry& DirectoryIterator::current() const {
  if (!hasCurrent_) internalError(kFstoolsFile, 1039);
  return current_;
}

// ---- Scanning folder trees -------------------------------------------------------------

namespace {

int32_t statusOf(int32_t visits, int64_t oldTime, uint64_t oldSize, int64_t time,
                 uint64_t size) {
  // No earlier visit means there is nothing to compare with. After that, a difference in either
  // time or size counts as a change, even a time that moved backwards.
  if (visits == 0) return DirectoryWalker::New;
  return (oldTime == time && oldSize == size) ? DirectoryWalker::Unchanged
                                              : DirectoryWalker::Changed;
}

}  // namespace

DirectoryWalker::DirectoryWalker() : cursor_(entries_.end()) {}

DirectoryWalker::~DirectoryWalker() = default;

void DirectoryWalker::addRoot(const Path& root, int maxDepth, int tag) {
  // Adding a known root again keeps its visits, time and size, so it is still compared with the
  // last pass.
  Known& k = entries_.try_emplace(root).first->second;
  k.depth = 0;
  k.maxDepth = maxDepth;
  k.tag = static_cast<uint32_t>(tag);
  // Starting over reaches the new root wherever it was placed; entries handled earlier in this
  // pass are passed over by their marks.
  cursor_ = entries_.begin();
}

void DirectoryWalker::rewind() {
  // Only the marks go. The remembered times, sizes and visits stay, and the next pass is compared
  // with them.
  for (auto& e : entries_) e.second.marks = 0;
  cursor_ = entries_.begin();
}

void DirectoryWalker::clear() {
  entries_.clear();
  cursor_ = entries_.end();
}

// Settles an existing entry of the right kind: lists a folder below its maximum depth,
// settling its files (and its folders at the maximum depth) on the way.
void DirectoryWalker::visit(const Path& path, Known& known) {
  // With a maximum depth of 1 the root at depth 0 is listed, and its subfolders at depth 1 are
  // recorded but not opened. With 0 even the root is not listed.
  if (path.isDirectory() && known.depth < known.maxDepth) {
    DirectoryIterator* it = DirectoryIterator::open(path);
    while (it->next()) {
      const DirectoryIterator::Entry& c = it->current();
      Known& child = entries_.try_emplace(c.path).first->second;
      child.depth = known.depth + 1;
      child.maxDepth = known.maxDepth;
      child.tag = known.tag;
      // Must come before the two lines below, which overwrite the old time and size.
      child.status = statusOf(child.visits, child.time, child.size, c.modificationTime, c.size);
      child.time = c.modificationTime;
      child.size = c.size;
      // A folder still to be listed gets its own visit when the cursor reaches it.
      if (!c.isFolder || child.depth >= child.maxDepth) {
        child.marks |= Visited;
        ++child.visits;
      }
    }
    DirectoryIterator::close(it);
  }
}

// Returns one reportable entry per call and false at the end of the pass. Entries already settled
// by their parent's listing need no second stat. A file deleted since the last pass is missing
// from that listing, so it arrives here unvisited, fails the check and is reported as Removed.
bool DirectoryWalker::next(Entry& out) {
  for (;;) {
    if (cursor_ == entries_.end()) return false;
    const Set::iterator it = cursor_;
    const Path& path = it->first;
    Known& k = it->second;
    bool gone = false;
    if ((k.marks & Visited) == 0) {
      const FileInfo info(path);
      // A name that changed from file to folder, or back, counts as gone under its old path.
      if (info.exists() && info.isFolder() == path.isDirectory()) {
        // Inserts into entries_ while `it`, `path` and `k` are in use, so the container must keep
        // iterators and references valid across inserts.
        visit(path, k);
        k.status = statusOf(k.visits, k.time, k.size, info.modificationTime, info.size);
        k.time = info.modificationTime;
        k.size = info.size;
        ++k.visits;
        k.marks |= Visited;
      } else {
        k.marks |= Visited;
        k.status = Removed;
        gone = true;
      }
    }
    // Moves on after the visit, so entries inserted right behind this one are still reached, and
    // before the erase below, which would otherwise take away the cursor's element.
    ++cursor_;
    if (gone) {
      if ((k.marks & Reported) != 0) continue;
    } else if (k.status == Unchanged || (k.marks & Reported) != 0 ||
               (k.status == Changed && path.isDirectory())) {
      // A folder's own time and size change with its contents, which are reported instead.
      continue;
    }
    out.path = path;
    out.depth = k.depth;
    out.time = k.time;
    out.size = k.size;
    out.tag = k.tag;
    out.status = k.status;
    k.marks |= Reported;
    // Drops the history too, so a path that comes back later is reported as New. `out` already has
    // its copies.
    if (k.status == Removed) entries_.erase(it);
    return true;
  }
}

}  // namespace vesk
