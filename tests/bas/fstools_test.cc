/*
 * Checks file status, path operations, folder listing and change tracking against a real tree on
 * disk. The fixture makes an empty folder per case, and its helpers fill it with entries whose
 * modification times the case chooses, so a change of time or size never depends on the clock.
 * Walker cases compare whole passes as text lines; an empty pass after a full one shows that the
 * walker remembered what it reported. Misuse cases run in a child process, because an internal
 * error ends the process with status 1.
 */
#include "bas/fstools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A private folder under /tmp, removed with everything in it after the case.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vesk_fstools_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string at(const std::string& rel) const { return base_ + "/" + rel; }
  // The last argument sets the kind of the path: false names a folder, true a file, whatever is on
  // disk.
  Path folder(const std::string& rel = "") const { return Path(base_, rel, false); }
  Path file(const std::string& rel) const { return Path(base_, rel, true); }

  // The default time is fixed, so writing a file again changes its size but not its time unless
  // the caller passes another one.
  void write(const std::string& rel, const std::string& content, int64_t mtime = 1000000) {
    FILE* f = fopen(at(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // Set after fclose, since flushing the buffered bytes would give the file the current time
    // again.
    setTime(rel, mtime);
  }
  void setTime(const std::string& rel, int64_t seconds) {
    // The first element is the access time and the second the modification time; both get the same
    // whole second.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0) << rel;
  }
  void makeFolder(const std::string& rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel; }

  std::string base_;
};

// Runs the body in a child and expects exit status 1 with the exact message. The number is the
// position in bas/fstools.cc that the message names, so moving code there means updating the
// callers here.
void expectInternalError(const std::function<void()>& body, int line) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error: Internal Error [bas/fstools.cc:" + std::to_string(line) +
                       "].\nPlease report this bug\n");
}

using FileInfoTest = TempTree;

TEST_F(FileInfoTest, ReadsKindTimeAndSizeFollowingLinks) {
  write("f", "hello", 1234567);
  makeFolder("d");
  ASSERT_EQ(symlink(at("f").c_str(), at("link").c_str()), 0);

  const FileInfo f(file("f"));
  // Compared for equality, so this also proves that IsFolder is not set for a plain file.
  EXPECT_EQ(f.flags, FileInfo::Exists);
  EXPECT_EQ(f.modificationTime, 1234567);
  EXPECT_EQ(f.size, 5u);

  EXPECT_EQ(FileInfo(folder("d")).flags, FileInfo::Exists | FileInfo::IsFolder);
  // The kind of the path does not matter to the status itself.
  EXPECT_EQ(FileInfo(file("d")).flags, FileInfo::Exists | FileInfo::IsFolder);

  const FileInfo link(file("link"));
  // 5 is the size of the target; the link's own size would be the length of the path it holds,
  // which is longer.
  EXPECT_EQ(link.size, 5u);
  EXPECT_EQ(link.modificationTime, 1234567);

  // A status that cannot be read leaves the three fields at zero, for a missing file as well as
  // for empty paths of either kind.
  for (const Path& p : {file("missing"), Path(), Path("", false)}) {
    const FileInfo none(p);
    EXPECT_EQ(none.flags, 0);
    EXPECT_EQ(none.modificationTime, 0);
    EXPECT_EQ(none.size, 0u);
  }
}

using PathOnDisk = TempTree;

TEST_F(PathOnDisk, ExistsOnlyWithTheRightKind) {
  write("f", "x");
  makeFolder("d");
  struct Case {
    Path path;
    bool exists;
    bool isFolder;
  };
  // exists() needs the kind of the path to agree with the disk, while isDirectoryOnDisk() looks at
  // the disk alone: file("d") does not exist as a file, yet a folder is there.
  const Case cases[] = {
      {file("f"), true, false},    {folder("f"), false, false}, {folder("d"), true, true},
      {file("d"), false, true},    {file("none"), false, false}, {Path(), false, false},
      {Path("", false), false, false},  // the empty folder path is not "/"
      {Path("/", false), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.exists(), c.exists) << c.path.str();
    EXPECT_EQ(c.path.isDirectoryOnDisk(), c.isFolder) << c.path.str();
  }
}

TEST_F(PathOnDisk, RemoveTouchesOnlyEntriesOfThePathsKind) {
  write("f", "x");
  makeFolder("d");
  makeFolder("full");
  write("full/inner", "x");

  EXPECT_TRUE(file("d").remove());  // a file path naming a folder: nothing to do
  EXPECT_TRUE(fs::is_directory(at("d")));
  EXPECT_TRUE(folder("f").remove());
  EXPECT_TRUE(fs::exists(at("f")));
  // True means that no entry of this kind is left, so removing something that was never there
  // succeeds too.
  EXPECT_TRUE(file("missing").remove());
  EXPECT_TRUE(Path().remove());

  // Removal does not descend: a folder with content is refused and its content stays.
  EXPECT_FALSE(folder("full").remove());  // not empty
  EXPECT_TRUE(fs::exists(at("full/inner")));

  EXPECT_TRUE(file("f").remove());
  EXPECT_FALSE(fs::exists(at("f")));
  EXPECT_TRUE(folder("d").remove());
  EXPECT_FALSE(fs::exists(at("d")));
}

TEST_F(PathOnDisk, CreateDirectoriesMakesMissingParentsFirst) {
  makeFolder("one");
  EXPECT_TRUE(folder("one/two/three").createDirectories());
  EXPECT_TRUE(fs::is_directory(at("one/two/three")));
  EXPECT_TRUE(folder("one/two/three").createDirectories());  // already there

  write("plain", "x");
  // A plain file in the way fails the call, both as the last component and as a parent.
  EXPECT_FALSE(folder("plain").createDirectories());
  EXPECT_FALSE(folder("plain/below").createDirectories());
  // A file path is refused outright, and the next check shows that no folder was made under its
  // name.
  EXPECT_FALSE(file("newfile").createDirectories());
  EXPECT_FALSE(fs::exists(at("newfile")));
  EXPECT_FALSE(Path("", false).createDirectories());
  EXPECT_TRUE(Path("/", false).createDirectories());
}

using DirectoryIteratorTest = TempTree;

TEST_F(DirectoryIteratorTest, ListsEveryEntryButDotAndDotDot) {
  write("f.txt", "abc", 4242);
  write(".hidden", "");
  makeFolder("sub");
  write("sub/deeper", "not listed");

  struct Seen {
    std::string path;
    bool isFolder;
    uint64_t size;
    int64_t time;
  };
  // Keyed by the last component, so the checks do not depend on the order in which the system
  // lists the folder.
  std::map<std::string, Seen> seen;
  // open() hands out an iterator that stands before the first entry: next() has to return true
  // before current() may be read, and close() releases it.
  DirectoryIterator* it = DirectoryIterator::open(folder());
  while (it->next()) {
    const DirectoryIterator::Entry& e = it->current();
    EXPECT_EQ(e.path.isDirectory(), e.isFolder);
    seen[e.path.componentFromEnd(0)] = {e.path.str(), e.isFolder, e.size, e.modificationTime};
  }
  DirectoryIterator::close(it);

  // Three entries and not four: sub/deeper is a level below and is not listed.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["f.txt"].path, at("f.txt"));
  EXPECT_FALSE(seen["f.txt"].isFolder);
  EXPECT_EQ(seen["f.txt"].size, 3u);
  EXPECT_EQ(seen["f.txt"].time, 4242);
  EXPECT_EQ(seen[".hidden"].path, at(".hidden"));
  // Folder entries carry a trailing slash in their path, although the component used as the key
  // above has none.
  EXPECT_EQ(seen["sub"].path, at("sub/"));
  EXPECT_TRUE(seen["sub"].isFolder);
}

TEST_F(DirectoryIteratorTest, MissingOrEmptyFolderListsNothing) {
  for (const Path& p : {folder("missing"), Path(), Path("", false), file("")}) {
    // Opening does not report the failure; it still gives an iterator, whose first next() returns
    // false and which has to be closed as usual.
    DirectoryIterator* it = DirectoryIterator::open(p);
    EXPECT_FALSE(it->next()) << p.str();
    DirectoryIterator::close(it);
  }
  DirectoryIterator::close(nullptr);
}

TEST_F(DirectoryIteratorTest, MisuseIsAnInternalError) {
  const Path missing = folder("missing");
  const Path here = folder();
  expectInternalError(
      [&] {
        DirectoryIterator* it = DirectoryIterator::open(missing);
        // The first next() returns false for the missing folder; asking again after the end is the
        // error.
        it->next();
        it->next();
      },
      1074);
  // No next() has been called yet, so there is no current entry, just as there is none after the
  // end in the case below.
  expectInternalError([&] { DirectoryIterator::open(here)->current(); }, 1039);
  expectInternalError(
      [&] {
        DirectoryIterator* it = DirectoryIterator::open(missing);
        it->next();
        it->current();
      },
      1039);
}

class DirectoryWalkerTest : public TempTree {
 protected:
  // One pass as "status depth relative-path tag" lines, in report order.
  std::vector<std::string> pass() {
    // Starts a new pass over what is already known. In the lines, status 1 is a new entry, 2 a
    // changed one and 3 a removed one; depth counts from the root at 0.
    walker_.rewind();
    std::vector<std::string> lines;
    DirectoryWalker::Entry e;
    while (walker_.next(e)) {
      std::string rel = e.path.str();
      // Cuts the temporary folder off the front, so /tmp/.../root/ becomes /root/. A shorter path
      // is kept whole, since substr throws when it starts past the end.
      rel = rel.size() >= base_.size() ? rel.substr(base_.size()) : rel;
      lines.push_back(std::to_string(e.status) + " " + std::to_string(e.depth) + " " + rel +
                      " " + std::to_string(e.tag));
      EXPECT_LT(lines.size(), 1000u) << "pass does not end";
      if (lines.size() >= 1000) break;
    }
    return lines;
  }
  using Lines = std::vector<std::string>;

  DirectoryWalker walker_;
};

TEST_F(DirectoryWalkerTest, ReportsNewChangedAndRemovedEntriesOnce) {
  makeFolder("root");
  write("root/b.txt", "bb");
  write("root/a.txt", "a");
  makeFolder("root/sub");
  write("root/sub/deep.txt", "below the maximum depth");
  // The 1 is the maximum depth and the 7 the tag repeated in each of this root's entries. sub/ is
  // at depth 1 and is reported, deep.txt at depth 2 is not.
  walker_.addRoot(folder("root"), 1, 7);

  EXPECT_EQ(pass(), (Lines{"1 0 /root/ 7", "1 1 /root/a.txt 7", "1 1 /root/b.txt 7",
                           "1 1 /root/sub/ 7"}));
  EXPECT_EQ(pass(), Lines{});

  setTime("root/a.txt", 2000000);  // a new time
  write("root/b.txt", "bbbb");     // a new size, the same time
  EXPECT_EQ(pass(), (Lines{"2 1 /root/a.txt 7", "2 1 /root/b.txt 7"}));
  EXPECT_EQ(pass(), Lines{});

  // A changed folder is never reported itself: its new entry is.
  ASSERT_EQ(unlink(at("root/a.txt").c_str()), 0);
  write("root/c.txt", "c");
  // Gives the folder a time that surely differs from the one seen in the last pass, however coarse
  // the clock is.
  setTime("root", 5000000);
  // Lines at one depth are ordered by name and not by status, so the removed a.txt precedes the
  // new c.txt.
  EXPECT_EQ(pass(), (Lines{"3 1 /root/a.txt 7", "1 1 /root/c.txt 7"}));
  EXPECT_EQ(pass(), Lines{});

  // Adding the same root again keeps what is known.
  walker_.addRoot(folder("root"), 1, 7);
  EXPECT_EQ(pass(), Lines{});
}

TEST_F(DirectoryWalkerTest, NewSubFolderIsListedInTheSamePass) {
  makeFolder("root");
  walker_.addRoot(folder("root"), 3, 0);
  EXPECT_EQ(pass(), Lines{"1 0 /root/ 0"});

  makeFolder("root/2024");
  makeFolder("root/2024/05");
  write("root/2024/05/take.mid", "MThd");
  write("root/2024/05/.partial", "");
  write("root/2024/notes", "x");
  // The order is by depth first: 2024/ at 1, then 05/ and notes at 2, then the two files at 3,
  // which is the maximum depth given above.
  EXPECT_EQ(pass(), (Lines{"1 1 /root/2024/ 0", "1 2 /root/2024/05/ 0", "1 2 /root/2024/notes 0",
                           "1 3 /root/2024/05/.partial 0", "1 3 /root/2024/05/take.mid 0"}));
  EXPECT_EQ(pass(), Lines{});

  // A vanished folder takes its known children with it, parents reported first.
  fs::remove_all(at("root/2024/05"));
  EXPECT_EQ(pass(), (Lines{"3 2 /root/2024/05/ 0", "3 3 /root/2024/05/.partial 0",
                           "3 3 /root/2024/05/take.mid 0"}));
  EXPECT_EQ(pass(), Lines{});
}

TEST_F(DirectoryWalkerTest, EntryChangingKindIsRemovedAndAddedAgain) {
  makeFolder("root");
  write("root/k", "file first");
  walker_.addRoot(folder("root"), 1, 0);
  EXPECT_EQ(pass(), (Lines{"1 0 /root/ 0", "1 1 /root/k 0"}));

  // The file k and the folder k/ count as two entries, so the swap gives one addition and one
  // removal and no change.
  ASSERT_EQ(unlink(at("root/k").c_str()), 0);
  makeFolder("root/k");
  // Folders sort before files of the same name.
  EXPECT_EQ(pass(), (Lines{"1 1 /root/k/ 0", "3 1 /root/k 0"}));
  EXPECT_EQ(pass(), Lines{});
}

TEST_F(DirectoryWalkerTest, RemovedRootIsForgottenAndCanBeAddedAgain) {
  makeFolder("root");
  write("root/f", "x");
  walker_.addRoot(folder("root"), 1, 0);
  EXPECT_EQ(pass().size(), 2u);

  fs::remove_all(at("root"));
  EXPECT_EQ(pass(), (Lines{"3 0 /root/ 0", "3 1 /root/f 0"}));
  EXPECT_EQ(pass(), Lines{});

  makeFolder("root");
  write("root/f", "x");
  // Reporting the root's removal also dropped the root, so a new folder of the same name stays
  // unseen until addRoot is called again.
  EXPECT_EQ(pass(), Lines{});  // nothing known any more
  walker_.addRoot(folder("root"), 1, 0);
  EXPECT_EQ(pass(), (Lines{"1 0 /root/ 0", "1 1 /root/f 0"}));
}

TEST_F(DirectoryWalkerTest, SeveralRootsReportShallowestFirst) {
  makeFolder("a");
  makeFolder("a/in");
  write("a/in/f", "x");
  makeFolder("b");
  write("b/g", "y");
  walker_.addRoot(folder("a/in"), 1, 2);
  walker_.addRoot(folder("b"), 1, 1);
  // Ordered by absolute depth, whatever root an entry belongs to.
  EXPECT_EQ(pass(), (Lines{"1 0 /b/ 1", "1 0 /a/in/ 2", "1 1 /b/g 1", "1 1 /a/in/f 2"}));

  // Drops the roots along with what is known: the entries are still on disk, yet nothing is
  // reported as new or removed.
  walker_.clear();
  EXPECT_EQ(pass(), Lines{});
}

}  // namespace
}  // namespace vesk
