/*
 * Checks where the program looks for its folders: the user's folders from environment variables or
 * the user database, the program's own from its executable path, and the macOS bundle layout from
 * a given path. Cases that change variables hold a SavedEnvironment, which restores them when it
 * goes out of scope, so the cases do not depend on their order. To see the executable path from a
 * different start, ExecutablePathOfHelper copies a helper program into a temporary folder, runs it
 * in a child process and reads what it prints.
 */
#include "bas/user_folders.h"
#include "bas/mac_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bas/path.h"

extern char** environ;

namespace vesk {
namespace {

// A case that changes another variable in this process must add it here, or the change leaks into
// later cases.
const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"};

// Puts the folder variables back as they were when the case started.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : kVariables) {
      const char* v = getenv(name);
      // Being set is recorded apart from the value, because an empty variable and an unset one
      // lead to different folders.
      saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
    }
  }
  ~SavedEnvironment() {
    for (const Saved& s : saved_) {
      if (s.set) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  // The names point to the string literals in kVariables, so they stay valid for as long as the
  // entries do.
  std::vector<Saved> saved_;
};

// nullptr means unset.
void setVariable(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// The entry goes through Path to get the same spelling as userFolder's answer, without doubled or
// trailing separators; no entry gives "".
std::string databaseHome() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? Path(pw->pw_dir, false).str(true) : "";
}

TEST(UserFolder, EnvironmentTable) {
  struct Case {
    const char* home;
    const char* dataHome;
    const char* configHome;
    const char* tmpDir;
    // Answers for the kinds 0 to 6 and 11.
    const char* expected[8];
  };
  // HOME is cleaned up while the others are not: "/home//u/" becomes "/home/u", but "/data//x/"
  // comes back as it is. Kinds 3 and 5 both follow XDG_DATA_HOME, and kind 6 is the same in every
  // row. An empty HOME counts as set, which is why the second folder is then "/Documents".
  const Case cases[] = {
      {"/home//u/", nullptr, nullptr, nullptr,
       {"/home/u", "/home/u/Documents", "/home/u/Desktop", "/home/u/.local/share",
        "/home/u/.config", "/home/u/.local/share", "/usr/local/share", "/tmp"}},
      {"/h", "/data//x/", "/cfg/", "/scratch/",  // set variables are taken verbatim
       {"/h", "/h/Documents", "/h/Desktop", "/data//x/", "/cfg/", "/data//x/",
        "/usr/local/share", "/scratch/"}},
      {"/h", "", "", "",  // set but empty stays empty
       {"/h", "/h/Documents", "/h/Desktop", "", "", "", "/usr/local/share", ""}},
      {"", nullptr, nullptr, nullptr,
       {"", "/Documents", "/Desktop", "/.local/share", "/.config", "/.local/share",
        "/usr/local/share", "/tmp"}},
      {"rel/home/", nullptr, "x", nullptr,
       {"rel/home", "rel/home/Documents", "rel/home/Desktop", "rel/home/.local/share", "x",
        "rel/home/.local/share", "/usr/local/share", "/tmp"}},
  };
  const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 11};
  for (const Case& c : cases) {
    // Made anew for each row, so the variables return to their first state before the next row
    // sets its own.
    SavedEnvironment saved;
    setVariable("HOME", c.home);
    setVariable("XDG_DATA_HOME", c.dataHome);
    setVariable("XDG_CONFIG_HOME", c.configHome);
    setVariable("TMPDIR", c.tmpDir);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(userFolder(kinds[i]), c.expected[i]) << "HOME=" << c.home << " kind " << kinds[i];
    }
    // Numbers beyond the known kinds give an empty string, up to the largest value.
    EXPECT_EQ(userFolder(12), "");
    EXPECT_EQ(userFolder(0xffffffffu), "");
  }
}

TEST(UserFolder, UnsetHomeComesFromTheUserDatabase) {
  SavedEnvironment saved;
  unsetenv("HOME");
  // Otherwise a value from the caller's environment would be returned and the fallback to home +
  // "/.config" would not be tested.
  unsetenv("XDG_CONFIG_HOME");
  const std::string home = databaseHome();
  ASSERT_FALSE(home.empty()) << "no user database entry for this user";
  EXPECT_EQ(userFolder(HomeFolder), home);
  EXPECT_EQ(userFolder(ConfigFolder), home + "/.config");
  EXPECT_EQ(userFolder(DocumentsFolder), home + "/Documents");
}

TEST(UserFolder, PathConstructorsParseTheFolder) {
  SavedEnvironment saved;
  setenv("HOME", "/home//u/", 1);
  // Set but empty on purpose: the UserDataFolder check further down needs a folder that comes out
  // empty.
  setenv("XDG_DATA_HOME", "", 1);
  unsetenv("XDG_CONFIG_HOME");

  const Path home(HomeFolder);
  EXPECT_TRUE(home.isDirectory());
  // userFolder gives "/home/u" without a final separator; the Path made from it is a directory and
  // prints one.
  EXPECT_EQ(home.str(), "/home/u/");
  // The last argument says whether the path names a file: true leaves the end bare, false keeps
  // the separator of a directory.
  EXPECT_EQ(Path(ConfigFolder, "Velmora", "Sorvanta Ember10.prefs", true).str(),
            "/home/u/.config/Velmora/Sorvanta Ember10.prefs");
  EXPECT_EQ(Path(ConfigFolder, "Velmora/", false).str(), "/home/u/.config/Velmora/");
  EXPECT_EQ(Path(DocumentsFolder, "a.mid", true).str(), "/home/u/Documents/a.mid");

  // An empty variable gives an empty path, which names nothing.
  EXPECT_TRUE(Path(UserDataFolder).isEmpty());
  EXPECT_TRUE(Path(UserFolder(12)).isEmpty());

  const Path exe(ProgramFile);
  EXPECT_FALSE(exe.isDirectory());
  EXPECT_TRUE(exe.isAbsolute());
  EXPECT_EQ(exe.str(), executablePath());
  EXPECT_TRUE(Path(ProgramFolder).isDirectory());
}

TEST(UserFolder, ProgramFolderIsTheExecutablesFolderWithTrailingSeparator) {
  const std::string exe = executablePath();
  const std::string folder = userFolder(ProgramFolder);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The home folder has no final separator, so the two kinds of answer cannot be joined to a file
  // name in the same way.
  EXPECT_NE(userFolder(HomeFolder).back(), '/');
  // Index 0 is the last component. Adding it to the folder must give back the full path without a
  // separator in between.
  EXPECT_EQ(folder + Path(exe, true).componentFromEnd(0), exe);
  EXPECT_EQ(userFolder(ProgramFolder2), folder);
  EXPECT_EQ(userFolder(ProgramResourcesFolder), folder);
  EXPECT_EQ(userFolder(ProgramFile), exe);
}

TEST(ExecutablePath, IsTheRunningProgramsAbsoluteFile) {
  const std::string exe = executablePath();
  // On Linux /proc/self/exe is a link to the running program's file, which gives an answer
  // independent of the code under test.
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(executablePath(), exe);  // kept for the life of the process
}

// A private folder holding bin/x, a copy of the helper program.
class ExecutablePathOfHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesk_exe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The kernel names the program by its resolved path.
    root_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::copy_file(VESK_EXE_PATH_HELPER, root_ / "bin" / "x");
    std::filesystem::permissions(root_ / "bin" / "x", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs `argv0` (looked up through PATH when it has no "/") from `cwd`; returns its output.
  std::string run(const std::string& cwd, const std::string& argv0, const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      // The pipe takes the place of stdout before both original descriptors are closed; the copy
      // survives the exec.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // Failures leave through _exit, which skips exit handlers and does not flush stdio buffers
      // inherited from the test process. The codes 126 and 127 tell a failed chdir from a failed
      // exec in the status message.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      // Set in the child only, so the test process keeps its own PATH; execvp searches it when
      // argv0 contains no "/".
      setenv("PATH", path.c_str(), 1);
      char* const args[] = {const_cast<char*>(argv0.c_str()), nullptr};
      execvp(argv0.c_str(), args);
      _exit(127);
    }
    // As long as the parent holds a write end itself, read() would never report the end of the
    // output and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the output is drained; the other way round, a child that filled the pipe
    // would block while the parent waited for it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return out;
  }

  std::filesystem::path root_;
};

TEST_F(ExecutablePathOfHelper, RelativeStartThroughParentFolder) {
  // The helper's output is compared as two lines, the program's file and then its folder with the
  // final separator.
  const std::string expected = root_.string() + "/bin/x\n" + root_.string() + "/bin/\n";
  // The useless PATH makes sure that the relative name alone finds the program; neither "." nor
  // ".." may remain in the answer.
  EXPECT_EQ(run(root_.string(), "./bin/../bin/x", "/nonexistent"), expected);
  EXPECT_EQ(run((root_ / "bin").string(), "../bin/./x", "/nonexistent"), expected);
}

TEST_F(ExecutablePathOfHelper, StartThroughPath) {
  const std::string expected = root_.string() + "/bin/x\n" + root_.string() + "/bin/\n";
  // The program is started as just "x" from "/", so neither its name nor the working folder tells
  // where it lies. The missing first PATH entry must be passed over.
  EXPECT_EQ(run("/", "x", "/nonexistent:" + root_.string() + "/bin"), expected);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The macOS build's folders of the program and its bundle, from the executable's path.
TEST(BundleFolders, FollowTheExecutablesPlace) {
  const std::string inBundle = "/Applications/Sorvanta.app/Contents/MacOS/Sorvanta";
  const std::string bare = "/usr/local/bin/sorvanta";
  struct Case {
    uint32_t kind;
    // A reference, so the two strings above must outlive the table.
    const std::string& exe;
    const char* tmpdir;
    std::string folder;
  } cases[] = {
      {7, inBundle, nullptr, "/Applications/Sorvanta.app/Contents/MacOS/"},
      {8, inBundle, nullptr, inBundle},
      {9, inBundle, nullptr, "/Applications/Sorvanta.app/"},
      {10, inBundle, nullptr, "/Applications/Sorvanta.app/Contents/Resources/"},
      {7, bare, nullptr, "/usr/local/bin/"},
      {9, bare, nullptr, "/usr/local/bin/"},
      {10, bare, nullptr, "/usr/local/Resources/"},
      {11, bare, nullptr, "/tmp"},
      {11, bare, "/var/folders/xy/T/", "/var/folders/xy/T/"},
      {12, bare, "/t", ""},
      {0, bare, "/t", ""},  // the system's lookup, not the bundle's
  };
  // Outside a bundle, kind 9 falls back to the executable's own folder, while kind 10 still goes
  // up one level and adds "Resources": /usr/local/bin/ leads to /usr/local/Resources/.
  for (const auto& c : cases)
    EXPECT_EQ(bundleFolderPath(c.kind, c.exe, c.tmpdir), c.folder) << c.kind << " " << c.exe;
  // "Contents" must be the parent of the executable's folder, and that folder deep enough.
  EXPECT_EQ(bundleFolderPath(9, "/Contents/MacOS/tool", nullptr), "/Contents/MacOS/");
  // With "/x" above "Contents" there is a bundle folder to name. The path before this one has
  // nothing above "Contents" and falls back to the executable's folder.
  EXPECT_EQ(bundleFolderPath(9, "/x/Contents/MacOS/tool", nullptr), "/x/");
  // Here "Contents" holds the executable directly and is not the parent of its folder, so the
  // layout does not count as a bundle.
  EXPECT_EQ(bundleFolderPath(9, "/x/Contents/tool", nullptr), "/x/Contents/");
}

}  // namespace
}  // namespace vesk
