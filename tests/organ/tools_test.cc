// What every program promises on its command line: one rule for exit statuses (0 success,
// 2 bad input, 1 any other failure), stated in its --help, and output files that are either
// the earlier file or the whole new one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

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

}  // namespace
}  // namespace vesk
