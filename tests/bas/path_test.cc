/*
 * Pins down a path type that keeps a list of names plus absolute, folder and validity flags, and
 * builds its text from them. Many tests are tables in which a row supplies the input, one
 * operation is applied, and the resulting text or flags are compared. Bad names and impossible
 * joins give an invalid path, which shows as empty text. Normalising and comparing work on the
 * names alone, while making a path absolute depends on the current folder. Cases that end the
 * process or change its current folder run in a child, so the other tests are not disturbed.
 */
#include "bas/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/capture.h"

namespace vesk {
namespace {

TEST(Path, DefaultIsAnEmptyValidFilePath) {
  const Path p;
  EXPECT_TRUE(p.isEmpty());
  EXPECT_TRUE(p.isValid());
  EXPECT_FALSE(p.isDirectory());
  EXPECT_FALSE(p.isAbsolute());
  EXPECT_EQ(p.str(), "");
}

TEST(Path, ParsesTextIntoComponentsAndFlags) {
  // The isFile argument decides the kind, whatever the text ends with. full is the result of
  // str(), and suppressed that of str(true), which leaves out a folder's closing "/".
  struct Case {
    std::string text;
    bool isFile;
    const char* full;
    const char* suppressed;
    bool absolute;
    size_t count;
  };
  // In the first row the empty pieces between slashes are dropped, leaving usr and local, hence a
  // count of 2. An empty relative folder prints "/" just like the root, and only the suppressed
  // form or isAbsolute tells them apart. Dots are kept as names when parsing, so "a/./../b" counts
  // 4.
  const Case cases[] = {
      {"//usr///local/", false, "/usr/local/", "/usr/local", true, 2},
      {"", false, "/", "", false, 0},
      {"", true, "", "", false, 0},
      {"/", false, "/", "/", true, 0},
      {"/", true, "/", "/", true, 0},
      {"a//b/", true, "a/b", "a/b", false, 2},  // a trailing "/" does not make a folder
      {"a/./../b", false, "a/./../b/", "a/./../b", false, 4},
      {".hidden", true, ".hidden", ".hidden", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Path p(c.text, c.isFile);
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(p.str(), c.full);
    EXPECT_EQ(p.str(true), c.suppressed);
    EXPECT_EQ(p.isAbsolute(), c.absolute);
    EXPECT_EQ(p.isDirectory(), !c.isFile);
    EXPECT_EQ(p.components().size(), c.count);
    for (const std::string& name : p.components()) {
      EXPECT_FALSE(name.empty());
      EXPECT_EQ(name.find('/'), std::string::npos);
    }
  }
}

TEST(Path, NulByteMakesThePathInvalid) {
  // The lengths are given explicitly because a std::string built from a bare literal would stop at
  // the first NUL byte and hide it from the parser.
  for (const std::string& text : {std::string("a\0b", 3), std::string("/x/\0", 4),
                                 std::string("\0", 1)}) {
    const Path p(text, true);
    EXPECT_FALSE(p.isValid());
    EXPECT_EQ(p.str(), "");
    EXPECT_TRUE(p.components().empty());
  }
  // Parsing again keeps the flag: a path once broken stays broken.
  Path p(std::string("a\0", 2), true);
  p.parse("fine");
  EXPECT_FALSE(p.isValid());
}

TEST(Path, ParseKeepsTheFolderFlag) {
  // The folder flag set at construction survives both parses, while the names are replaced: the
  // second parse leaves none of a and b behind.
  Path p("x", false);
  p.parse("/a/b");
  EXPECT_EQ(p.str(), "/a/b/");
  p.parse("");
  EXPECT_EQ(p.str(), "/");
  EXPECT_TRUE(p.isEmpty());
}

TEST(Path, ConstructorsJoinFolderAndNames) {
  // One argument may hold several names, and the final flag alone decides whether the result is a
  // file or a folder.
  EXPECT_EQ(Path("/opt/app", "bin/x", true).str(), "/opt/app/bin/x");
  EXPECT_EQ(Path("/opt/app/", "bin/", false).str(), "/opt/app/bin/");
  EXPECT_EQ(Path("/opt", "app", "x.txt", true).str(), "/opt/app/x.txt");
  EXPECT_EQ(Path("/opt", "app", "lib", false).str(), "/opt/app/lib/");
  const Path dir("/var/data", false);
  EXPECT_EQ(Path(dir, "sub", false).str(), "/var/data/sub/");
  EXPECT_EQ(Path(dir, "sub/f.mid", true).str(), "/var/data/sub/f.mid");
  EXPECT_TRUE(Path(dir, "f", true) == Path("/var/data/f", true));
  // An absolute relative text replaces the folder.
  EXPECT_EQ(Path("/opt", "/etc/x", true).str(), "/etc/x");
  // Joining onto a file path cannot name anything.
  EXPECT_FALSE(Path(Path("/a/f", true), "g", true).isValid());
}

TEST(Path, AppendTable) {
  // isFolder is compared only when valid is true, so its value in the invalid rows has no effect.
  struct Case {
    Path base;
    Path other;
    const char* expected;  // "" with valid == false for an invalid result
    bool valid;
    bool isFolder;
  };
  // The result takes its kind from the appended path, except when that path is empty: "/a/" plus
  // an empty file path stays the folder "/a/". A file as base gives an invalid result even if the
  // other path is absolute, and an invalid path on either side makes the result invalid.
  const Case cases[] = {
      {Path("/a", false), Path("b/c", true), "/a/b/c", true, false},
      {Path("/a", false), Path("b/c", false), "/a/b/c/", true, true},
      {Path("a", false), Path("/x/y", true), "/x/y", true, false},     // absolute replaces
      {Path("a", false), Path("/x", false), "/x/", true, true},
      {Path("/a", false), Path("", true), "/a/", true, true},          // nothing to add
      {Path("/a", false), Path("", false), "/a/", true, true},
      {Path("/a/f", true), Path("b", true), "", false, false},         // onto a file
      {Path("/a/f", true), Path("/abs", true), "", false, false},
      {Path("/a", false), Path(std::string("b\0", 2), true), "", false, true},
      {Path(std::string("\0", 1), false), Path("b", true), "", false, true},
      {Path("", false), Path("x", true), "x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.str() + " + " + c.other.str());
    Path p = c.base;
    p.append(c.other);
    EXPECT_EQ(p.isValid(), c.valid);
    EXPECT_EQ(p.str(), c.expected);
    if (c.valid) {
      EXPECT_EQ(p.isDirectory(), c.isFolder);
    }
  }
}

TEST(Path, SetFileNameAddsOrReplacesTheName) {
  Path folder("/music", false);
  // Naming a folder adds a component and turns the path into a file path, which is why the second
  // call replaces a.mid instead of adding below it.
  folder.setFileName("a.mid");
  EXPECT_EQ(folder.str(), "/music/a.mid");
  EXPECT_FALSE(folder.isDirectory());
  folder.setFileName("b.mid");
  EXPECT_EQ(folder.str(), "/music/b.mid");

  Path empty;
  empty.setFileName("x");
  EXPECT_EQ(empty.str(), "x");

  Path blank("/d", false);
  blank.setFileName("");
  // An empty name is stored as a real component, giving d and "". The size has to be checked too,
  // since componentFromEnd also returns "" for an index past the start.
  EXPECT_EQ(blank.components().size(), 2u);
  EXPECT_EQ(blank.componentFromEnd(0), "");

  for (const std::string& bad : {std::string("a/b"), std::string("a\0", 2)}) {
    Path p("/d/f", true);
    p.setFileName(bad);
    EXPECT_FALSE(p.isValid());
    EXPECT_EQ(p.str(), "");
  }
}

TEST(Path, ToParentDropsTheLastNameAndMakesAFolder) {
  Path p("/a/b/c.txt", true);
  p.toParent();
  EXPECT_EQ(p.str(), "/a/b/");
  EXPECT_TRUE(p.isDirectory());

  Path one("f", true);
  one.toParent();
  EXPECT_TRUE(one.isEmpty());
  EXPECT_TRUE(one.isDirectory());
  // The suppressed form is used because an empty folder would print "/" in full, which looks like
  // the root.
  EXPECT_EQ(one.str(true), "");

  Path root("/", false);
  root.toParent();
  EXPECT_EQ(root.str(), "/");
}

TEST(Path, ComponentsFromTheEnd) {
  const Path p("/x/2024/05/take.v2.mid", true);
  // Index 0 is the last name, so 1 is 05, 2 is 2024 and 3 is x; anything beyond gives "". The
  // largest 32-bit index would catch a range check that adds 1 and wraps to 0.
  EXPECT_EQ(p.componentFromEnd(0), "take.v2.mid");
  EXPECT_EQ(p.componentFromEnd(2), "2024");
  EXPECT_EQ(p.componentFromEnd(3), "x");
  EXPECT_EQ(p.componentFromEnd(4), "");
  EXPECT_EQ(p.componentFromEnd(0xffffffffu), "");
  EXPECT_EQ(p.stemFromEnd(0), "take.v2");
  EXPECT_EQ(p.stemFromEnd(1), "05");
  EXPECT_EQ(p.stemFromEnd(9), "");
}

TEST(Path, ExtensionTable) {
  struct Case {
    const char* name;
    const char* extension;
    const char* stem;
    bool removed;
    const char* afterRemove;
  };
  // The extension starts after the last dot, unless that dot is the first character. "x." and
  // "noext" both report an empty extension, but only "x." has a dot to remove, so removeExtension
  // returns true for it alone. In ".." the last dot is at index 1, so the stem is ".".
  const Case cases[] = {
      {"a.b.c", "c", "a.b", true, "a.b"},
      {"song.mid", "mid", "song", true, "song"},
      {".config", "", ".config", false, ".config"},  // a leading dot starts no extension
      {".a.b", "b", ".a", true, ".a"},
      {"x.", "", "x", true, "x"},
      {"noext", "", "noext", false, "noext"},
      {"..", "", ".", true, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p("/d", c.name, true);
    EXPECT_EQ(p.extension(), c.extension);
    EXPECT_EQ(p.stemFromEnd(0), c.stem);
    EXPECT_EQ(p.removeExtension(), c.removed);
    EXPECT_EQ(p.componentFromEnd(0), c.afterRemove);
  }
  EXPECT_EQ(Path().extension(), "");
  Path none;
  EXPECT_FALSE(none.removeExtension());
}

TEST(Path, HasExtensionIgnoresLetterCase) {
  struct Case {
    const char* name;
    const char* ext;
    bool expected;
  };
  // The whole extension must match, so neither "mi" nor "midi" fits "mid". An empty argument
  // matches a name without an extension, but not one that has some.
  const Case cases[] = {
      {"a.mid", "MID", true}, {"a.MiD", "mid", true}, {"a.mid", "mi", false},
      {"a.mid", "midi", false}, {"a.mid", "", false}, {"a", "", true},
      {".mid", "mid", false}, {"a.m1d", "M1D", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path(c.name, true).hasExtension(c.ext), c.expected) << c.name << " " << c.ext;
  }
}

TEST(Path, AddExtensionAppendsDotAndText) {
  Path p("/d/take", true);
  p.addExtension("mid");
  EXPECT_EQ(p.str(), "/d/take.mid");
  p.addExtension("");
  EXPECT_EQ(p.str(), "/d/take.mid.");
  // With no last name to extend, the call leaves the path empty instead of creating a name ".mid".
  Path none;
  none.addExtension("mid");
  EXPECT_EQ(none.str(), "");
}

TEST(Path, AddExtensionWithLeadingDotIsAnInternalError) {
  const test::ChildResult r = test::runInChild([] {
    Path p("x", true);
    p.addExtension(".mid");
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error: Internal Error [bas/fstools.cc:697].\nPlease report this bug\n");
}

TEST(Path, NormalizeTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // In "a/./b/../c" the "." is dropped and ".." cancels b, leaving a/c. In "a/../.." the first
  // ".." cancels a, and the second has nothing left to cancel, so a relative path keeps it; an
  // absolute path drops it at the root. Three dots are an ordinary name.
  const Case cases[] = {
      {"a/./b/../c", "a/c"},
      {"../x", "../x"},
      {"../..", "../.."},  // a ".." never cancels another
      {"../../b", "../../b"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"/..", "/"},  // nothing above the root
      {"/a/../../b", "/b"},
      {"/opt/app/bin/../lib/./x", "/opt/app/lib/x"},
      {"./.", ""},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) {
    Path p(c.text, true);
    p.normalize();
    EXPECT_EQ(p.str(), c.expected) << c.text;
  }
  Path folder("/a/b/..", false);
  folder.normalize();
  EXPECT_EQ(folder.str(), "/a/");
  EXPECT_TRUE(folder.isDirectory());
}

TEST(Path, EqualityComparesNamesRootAndBothFlags) {
  EXPECT_TRUE(Path("/a/b", true) == Path("//a//b", true));
  EXPECT_TRUE(Path("/a/b", true) != Path("/a/b", false));
  EXPECT_TRUE(Path("/a/b", true) != Path("a/b", true));
  EXPECT_TRUE(Path("/a/b", true) != Path("/a/c", true));
  EXPECT_TRUE(Path("/a", true) != Path("/a/b", true));
  // The invalid flag is not part of equality.
  Path bad("/a/b", true);
  // The rejected name sets the invalid flag but leaves the stored names as they were, so the path
  // still equals its old value. Callers must check isValid separately.
  bad.setFileName("x/y");
  EXPECT_FALSE(bad.isValid());
  EXPECT_TRUE(bad == Path("/a/b", true));
}

TEST(Path, CompareOrdersByDepthThenNamesThenFlags) {
  struct Case {
    Path a;
    Path b;
  };  // a < b in every case
  // "/zzz" has one name and "/a/b" two, so it sorts first despite its letters. The byte 0xff
  // counts as 255, above the 97 of "a"; as a signed char it would be -1 and sort before it.
  const Case cases[] = {
      {Path("/zzz", true), Path("/a/b", true)},          // depth first, whatever the names
      {Path("/zzz", false), Path("/a/b", false)},
      {Path("/a/b", true), Path("/a/c", true)},
      {Path("/ab", true), Path("/abc", true)},             // a prefix sorts first
      {Path("/a", true), Path(std::string("/\xff"), true)},  // bytes are unsigned
      {Path("/a", true), Path("a", true)},                 // absolute first
      {Path("a", false), Path("a", true)},                 // folder first
      {Path("/b", false), Path("/a/x", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.str() + " < " + c.b.str());
    // Checking both directions and equality with itself covers what std::sort relies on below.
    EXPECT_LT(c.a.compare(c.b), 0);
    EXPECT_GT(c.b.compare(c.a), 0);
    EXPECT_EQ(c.a.compare(c.a), 0);
  }

  std::vector<Path> paths = {Path("/r/b/x", true), Path("/r/a", false), Path("/r", false),
                             Path("/r/b", false), Path("/r/a/y", true), Path("/r/B", true)};
  std::sort(paths.begin(), paths.end(),
            [](const Path& a, const Path& b) { return a.compare(b) < 0; });
  std::vector<std::string> texts;
  for (const Path& p : paths) texts.push_back(p.str());
  // The single-name path leads, then the two-name paths with B (66) before a (97) and b, then the
  // three-name ones. A folder therefore comes before its contents, but its contents need not
  // follow it directly.
  EXPECT_EQ(texts, (std::vector<std::string>{"/r/", "/r/B", "/r/a/", "/r/b/", "/r/a/y",
                                             "/r/b/x"}));
}

TEST(Path, ContainsTable) {
  const Path music("/home/u/music", false);
  struct Case {
    Path other;
    bool expected;
  };
  // Whole names are compared, not text prefixes: musicals begins with music but is a different
  // third name, so nothing under it is contained.
  const Case cases[] = {
      {Path("/home/u/music", false), true},  // itself
      {Path("/home/u/music", true), true},   // the folder flag is ignored
      {Path("/home/u/music/a.mid", true), true},
      {Path("/home/u/music/2024/05/a.mid", true), true},
      {Path("/home/u/musicals", false), false},  // same first letters only
      {Path("/home/u/musicals/a.mid", true), false},
      {Path("home/u/music/a.mid", true), false},  // relative
      {Path("/home/u", false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(music.contains(c.other), c.expected) << c.other.str();
  }
  EXPECT_TRUE(Path("/", false).contains(Path("/any/thing", true)));
  EXPECT_FALSE(Path("/", false).contains(Path("any", true)));
  // An empty relative path has no names to mismatch, so it contains any relative path, as the root
  // does for absolute ones.
  EXPECT_TRUE(Path().contains(Path("rel/x", true)));
}

TEST(Path, MakeAbsolutePrefixesTheCurrentFolder) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  Path p("x/../y.txt", true);
  p.makeAbsolute();
  // If the current folder is the root, its "/" is dropped here to avoid expecting "//x". The ".."
  // stays in the text because makeAbsolute does not normalise.
  EXPECT_EQ(p.str(), (cwd == "/" ? "" : cwd) + "/x/../y.txt");
  Path abs("/etc/z", true);
  abs.makeAbsolute();
  EXPECT_EQ(abs.str(), "/etc/z");
  EXPECT_EQ(Path::currentDirectory().str(true), cwd);
  EXPECT_TRUE(Path::currentDirectory().isDirectory());
}

TEST(Path, MakeAbsoluteWithoutACurrentFolderGivesAnInvalidPath) {
  const test::ChildResult r = test::runInChild([] {
    char dir[] = "/tmp/vesk_path_cwd_XXXXXX";
    // Removing the folder while it is current leaves the process without a valid current folder.
    // This must happen in the child, as the change would otherwise affect later tests. A failed
    // setup prints different text, so the parent's comparison fails.
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) {
      printf("setup failed");
      return;
    }
    Path p("rel", true);
    p.makeAbsolute();
    printf("%d|%s|%d", p.isValid() ? 1 : 0, p.str().c_str(),
           Path::currentDirectory().isEmpty() ? 1 : 0);
  });
  // The fields read: not valid, empty text, and an empty path from currentDirectory.
  EXPECT_EQ(r.out, "0||1");
}

}  // namespace
}  // namespace vesk
