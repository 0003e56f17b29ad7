// What every program promises on its command line: one rule for exit statuses (0 success,
// 2 bad input, 1 any other failure), stated in its --help, and output files that are either
// the earlier file or the whole new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/organ/tiny_organ.h"
#include "tests/standalone/tool_runner.h"  // haveProgram
#include "tests/support/capture.h"
#include "tests/support/output_targets.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test::entryOf;

const std::string kTools = std::string(VESK_BINARY_DIR) + "/tools/";
const std::string kOrganText = std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt";
const std::string kOrganBinary = std::string(VESK_BINARY_DIR) + "/resources/param.dat";

test::ChildResult run(const std::string& tool, std::vector<std::string> args) {
  return test::runProgram(kTools + tool, std::move(args));
}

using test::TempDir;

const char* const kAllTools[] = {"render", "paramtool", "pipe_lab", "pipe_render", "reverbgen",
                                 "vesk_probe"};

TEST(Tools, HelpStatesTheExitStatusRuleAndExitsZero) {
  for (const char* tool : kAllTools) {
    SCOPED_TRACE(tool);
    const test::ChildResult r = run(tool, {"--help"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Exit status: 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 on bad input"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 on any other failure"), std::string::npos) << r.out;
  }
}

TEST(Tools, BadCommandLinesExitWithTwo) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } cases[] = {
      {"render", {"--bogus"}},
      {"render", {"--demo"}},  // no output
      {"paramtool", {}},
      {"paramtool", {"to-nowhere", "a", "b"}},
      {"pipe_lab", {}},
      {"pipe_lab", {"/nonexistent/param.txt"}},
      {"pipe_lab", {kOrganText, "12"}},  // a rate below 8000
      {"pipe_render", {kOrganText}},
      {"pipe_render", {kOrganText, "/tmp/x.wav", "0:0:0", "--hold", "-1"}},
      {"reverbgen", {}},
      {"reverbgen", {"/tmp/x.txt", "/nonexistent/room.txt"}},
      {"vesk_probe", {"--bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]));
    const test::ChildResult r = run(c.tool, c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_NE(r.err, "");
  }
}

TEST(ParamTool, DamagedInputIsBadInputAndLeavesTheOutputAlone) {
  TempDir dir;
  const std::string out = dir.write("out.dat", "kept");
  const struct {
    const char* command;
    std::string input;
  } cases[] = {
      {"to-binary", dir.write("broken.txt", "this is not an archive")},
      {"to-text", dir.write("broken.dat", std::string("\x01\x00\x00", 3))},
      {"to-binary", dir.path() + "/missing.txt"},
      {"to-text", dir.path()},  // a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const test::ChildResult r = run("paramtool", {c.command, c.input, out});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_EQ(r.err.rfind("paramtool: " + c.input + ": ", 0), 0u) << r.err;
    EXPECT_EQ(test::readFile(out), "kept");
  }
  EXPECT_EQ(test::folderEntries(dir.path()),
            (std::vector<std::string>{"broken.dat", "broken.txt", "out.dat"}));
}

TEST(ParamTool, WritesTheWholeFileOrNothing) {
  TempDir dir;
  // The organ to text and back: the same bytes, each output replacing an earlier file.
  const std::string text = dir.write("organ.txt", "old");
  const test::ChildResult t = run("paramtool", {"to-text", kOrganBinary, text});
  ASSERT_TRUE(t.exited && t.exitStatus == 0) << t.err;
  const std::string binary = dir.write("organ.dat", "old");
  const test::ChildResult b = run("paramtool", {"to-binary", text, binary});
  ASSERT_TRUE(b.exited && b.exitStatus == 0) << b.err;
  EXPECT_EQ(test::readFile(binary), test::readFile(kOrganBinary));
  EXPECT_EQ(test::folderEntries(dir.path()), (std::vector<std::string>{"organ.dat", "organ.txt"}));

  // An output that cannot be written is a failure, not bad input, and says why.
  const std::string nowhere = dir.path() + "/no/such/folder/organ.dat";
  const test::ChildResult r = run("paramtool", {"to-binary", text, nowhere});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "paramtool: cannot write " + nowhere + ": No such file or directory\n");
  const test::ChildResult folder = run("paramtool", {"to-binary", text, dir.path()});
  EXPECT_EQ(folder.exitStatus, 1);
  EXPECT_NE(folder.err.find("cannot write " + dir.path() + ": "), std::string::npos) << folder.err;
  EXPECT_EQ(test::folderEntries(dir.path()), (std::vector<std::string>{"organ.dat", "organ.txt"}));
}

// ---------------------------------------------------------------------------------------------
// Output targets and failures: render and pipe_render on the tiny organ, each a short sound.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A folder anyone may enter and write, with the tiny organ and a short score in it, so the
// tools also run as an unprivileged user.
struct ToolFolder {
  ToolFolder() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    Param p = test::tinyOrgan();
    organ = dir.write("tiny.dat", test::binaryParamFile(p));
    score = dir.write("score.txt", "0 stop 0 0 on\n0 on 1 60\n0.1 end\n");
  }
  // The command that writes `out`.
  std::vector<std::string> command(const std::string& tool, const std::string& out) const {
    if (tool == "render") return {kTools + "render", score, "--dry", "--param", organ, "-o", out};
    return {kTools + "pipe_render", organ, out, "0:0:0", "--hold", "0.05", "--tail", "0"};
  }
  TempDir dir;
  std::string organ, score;
};

// Runs `args` as the user `uid` (when not -1) in a child and captures it.
test::ChildResult runAs(std::vector<std::string> args, int uid = -1) {
  return test::runInChild([&] {
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      std::fprintf(stderr, "could not become user %d\n", uid);
      _exit(3);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

// A whole float WAV file: the RIFF size its header states is the size it has.
bool wholeWav(const std::string& bytes) {
  if (bytes.size() < 46 || bytes.compare(0, 4, "RIFF") != 0) return false;
  uint32_t riff = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  return riff + 8ull == bytes.size();
}

// A character device node in the folder standing for the null device, or /dev/null itself
// where nodes cannot be made (then only unprivileged: it must not be replaced by a fault).
std::string nullDevice(const TempDir& dir) {
  const std::string node = dir / "null";
  if (test::makeNullDevice(node)) return node;
  return geteuid() == 0 ? std::string() : "/dev/null";
}

// A target is followed through links, written into where it is not a regular file, keeps its
// permissions when replaced, and is refused when its user may not write it.
TEST(Tools, WriteThroughLinksIntoDevicesAndFifosAndNeverOverAReadOnlyFile) {
  for (const char* tool : {"render", "pipe_render"}) {
    SCOPED_TRACE(tool);
    ToolFolder f;
    const TempDir& dir = f.dir;

    // A file with its own permissions is replaced and keeps them.
    const std::string plain = dir.write("plain.wav", "old");
    chmod(plain.c_str(), 0640);
    test::ChildResult r = runAs(f.command(tool, plain));
    ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    EXPECT_TRUE(wholeWav(test::readFile(plain)));
    EXPECT_EQ(entryOf(plain).type, S_IFREG);
    EXPECT_EQ(entryOf(plain).mode, 0640u);

    // Links, to a file and to none yet: the link stays, the file it names gets the sound.
    const struct {
      const char* link;
      const char* names;
      bool exists;
    } links[] = {{"link.wav", "linked.wav", true}, {"dangling.wav", "sub/new.wav", false}};
    std::filesystem::create_directories(dir / "sub");
    for (const auto& l : links) {
      SCOPED_TRACE(l.link);
      if (l.exists) dir.write(l.names, "old");
      ASSERT_EQ(symlink(l.names, (dir / l.link).c_str()), 0);
      r = runAs(f.command(tool, dir / l.link));
      ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
      EXPECT_EQ(entryOf(dir / l.link).type, S_IFLNK);
      EXPECT_TRUE(wholeWav(test::readFile(dir / l.names)));
    }

    // A FIFO gets the whole file and stays a FIFO.
    const std::string fifo = dir / "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    test::FifoReader reader(fifo);
    r = runAs(f.command(tool, fifo));
    const std::string piped = reader.stop();
    ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    EXPECT_EQ(entryOf(fifo).type, S_IFIFO);
    EXPECT_TRUE(wholeWav(piped)) << piped.size() << " bytes";

    // A device is written into and stays the device.
    const std::string device = nullDevice(dir);
    if (!device.empty()) {
      const test::PathEntry before = entryOf(device);
      r = runAs(f.command(tool, device));
      ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
      const test::PathEntry after = entryOf(device);
      EXPECT_EQ(after.type, S_IFCHR);
      EXPECT_EQ(after.device, before.device);
    }

    // Refused, the old bytes and permissions kept: a file nobody may write (even under the
    // superuser) and, for an unprivileged user, a file its owner alone may write.
    const std::string readOnly = test::writeReadOnlyFile(dir / "read-only.wav", "kept");
    const std::string others = dir.write("others.wav", "kept");
    chmod(others.c_str(), 0644);
    struct Refusal {
      std::string target;
      int uid;
    };
    std::vector<Refusal> refusals{{readOnly, -1}};
    if (geteuid() == 0) {
      refusals.push_back({readOnly, 65534});
      refusals.push_back({others, 65534});
    } else {
      ASSERT_EQ(chmod(others.c_str(), 0444), 0);  // this user's own file, read-only
      refusals.push_back({others, -1});
    }
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.target + " as " + std::to_string(c.uid));
      const mode_t mode = entryOf(c.target).mode;
      r = runAs(f.command(tool, c.target), c.uid);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_NE(r.err.find(std::string(tool) + ": cannot write " + c.target +
                           ": Permission denied\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(test::readFile(c.target), "kept");
      EXPECT_EQ(entryOf(c.target).mode, mode);
    }
    // The file of an unprivileged user is that user's still once replaced.
    if (geteuid() == 0) {
      const std::string own = dir.write("own.wav", "old");
      ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(own.c_str(), 0600), 0);
      r = runAs(f.command(tool, own));
      ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
      EXPECT_EQ(entryOf(own).owner, 65534u);
      EXPECT_EQ(entryOf(own).mode, 0600u);
      r = runAs(f.command(tool, own), 65534);
      ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
      EXPECT_TRUE(wholeWav(test::readFile(own)));
    }
    // No temporary file is left anywhere.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// A pipe left silent (here its pitch, four octaves up, is above the Nyquist frequency of 8 kHz)
// renders as silence, with the build's warning: it has no voice to press or release.
TEST(Tools, PipeRenderOfASilentPipeWritesSilence) {
  TempDir dir;
  Param p = test::tinyOrgan();
  p.organ.keyboards.at(0).ranks.at(0).nharmo_m = test::constantTable(16.0f);
  const std::string organ = dir.write("high.dat", test::binaryParamFile(p));
  const std::string out = dir / "out.wav";
  const test::ChildResult r =
      run("pipe_render", {organ, out, "0:0:0", "--rate", "8000", "--hold", "0.1", "--tail", "0"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("left silent"), std::string::npos) << r.err;
  const std::string wav = test::readFile(out);
  ASSERT_TRUE(wholeWav(wav));
  const size_t samples = wav.find("data") + 8;
  ASSERT_LT(samples, wav.size());
  EXPECT_EQ(wav.find_first_not_of('\0', samples), std::string::npos);
}

// A failure after the output is opened leaves an earlier file byte for byte, and nothing else.
TEST(Tools, AFailedRenderLeavesTheEarlierOutputAsItWas) {
  ToolFolder f;
  const TempDir& dir = f.dir;
  // The room's reflections so loud that the sound overflows.
  Param p = test::tinyOrgan();
  p.mix.reverb.reflections_db = 1000;
  const std::string loud = dir.write("loud.txt", test::binaryParamFile(p));
  const std::string kept(std::string("RIFF\0\x01\x02\xff earlier output", 22));
  const struct {
    const char* what;
    std::vector<std::string> args;  // "OUT" stands for the output
    int status;
    const char* message;
  } cases[] = {
      {"endless score", {"render", "/dev/zero", "-o", "OUT"}, 2,
       "render: /dev/zero: larger than 16 MiB, not a score\n"},
      {"endless parameters", {"render", f.score, "--param", "/dev/zero", "-o", "OUT"}, 2,
       "render: /dev/zero: larger than 64 MiB, not a parameter file\n"},
      {"endless parameters", {"pipe_render", "/dev/zero", "OUT", "0:0:0"}, 2,
       "pipe_render: /dev/zero: larger than 64 MiB, not a parameter file\n"},
      {"sound not finite", {"render", f.score, "--param", loud, "--reverb", "church1", "-o", "OUT"},
       1, "render: the rendered sound is not finite; OUT is left as it was\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.write("out.wav", kept);
    std::vector<std::string> args = c.args;
    args[0] = kTools + args[0];
    for (std::string& a : args)
      if (a == "OUT") a = out;
    std::string message = c.message;
    if (message.find("OUT") != std::string::npos) message.replace(message.find("OUT"), 3, out);
    const test::ChildResult r = runAs(args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "") << "no report of a finished render";
    EXPECT_EQ(test::readFile(out), kept);
    EXPECT_EQ(test::folderEntries(dir.path()),
              (std::vector<std::string>{"loud.txt", "out.wav", "score.txt", "tiny.dat"}));
  }
}

// Runs `args` with the address space limited to `bytes`.
test::ChildResult runLimited(std::vector<std::string> args, rlim_t bytes) {
  return test::runInChild([&] {
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

// The exit status of `args` and the most memory it held at once (resident kilobytes).
std::pair<int, long> runMeasured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, 0};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// Memory that runs out is a failure with a message, the earlier output kept; a long pipe
// render streams to its file instead of holding the sound.
TEST(Tools, RunningOutOfMemoryEndsWithAMessageAndALongRenderStreams) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the tools'";
  ToolFolder f;
  const std::string out = f.dir.write("out.wav", "kept");
  // Enough to start either tool, far too little for the full organ's model and a render of
  // hundreds of pipes at once, whatever the number of build threads. (A single pipe's render
  // was seen to fit, in some runs on a busy machine of eight cores.)
  constexpr rlim_t kStartOnly = 30u << 20;
  std::string manyPipes;
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 56; ++column)
      manyPipes += (manyPipes.empty() ? "0:" : ",0:") + std::to_string(row) + ":" +
                   std::to_string(column);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{kTools + "render", "--demo", "--dry", "-o", out}, "render: out of memory\n"},
      {{kTools + "pipe_render", kOrganText, out, manyPipes}, "pipe_render: out of memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const test::ChildResult r = runLimited(c.args, kStartOnly);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(test::readFile(out), "kept");
    EXPECT_EQ(test::folderEntries(f.dir.path()),
              (std::vector<std::string>{"out.wav", "score.txt", "tiny.dat"}));
  }
  // 5 s at 384 kHz: 15 MB of samples, held at most a block at a time, not whole (twice).
  const auto [status, kilobytes] = runMeasured({kTools + "pipe_render", f.organ, out, "0:0:0",
                                                "--hold", "5", "--tail", "0", "--rate", "384000"});
  ASSERT_EQ(status, 0);
  const uintmax_t size = std::filesystem::file_size(out);
  EXPECT_GT(size, 5u * 384000u * 8u);
  std::ifstream in(out, std::ios::binary);
  char header[8] = {};
  in.read(header, 8);
  uint32_t riff = 0;
  std::memcpy(&riff, header + 4, 4);
  EXPECT_EQ(riff + 8ull, size);
  EXPECT_LT(static_cast<uintmax_t>(kilobytes) * 1024, size);
}

}  // namespace
}  // namespace vesk
