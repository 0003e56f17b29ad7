/*
 * Runs the pipe lab program as a child process and judges it only by its exit status, standard
 * output and standard error. Organ parameters are built in memory, serialized to text and written
 * to a temporary file whose path becomes the first argument. Status 0 is expected when the pipes
 * are in tune, 1 when some miss their target, and 2 for unusable input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eng/param.h"
#include "tests/eng/organ_fixture.h"
#include "tests/eng/pipe_lab_rows.h"
#include "tests/support/capture.h"

namespace vesk {
namespace pipe_lab_test {

const std::string kLab = std::string(VESK_BINARY_DIR) + "/tools/pipe_lab";

// The argv entries point into `args` and `kLab`, so both must stay alive until execv. If execv
// fails, the child leaves with 127, distinct from the 0, 1 and 2 the tests expect, and _exit skips
// the exit handlers inherited from the test process.
test::ChildResult runLab(std::vector<std::string> args) {
  return test::runInChild([&] {
    std::vector<char*> argv{const_cast<char*>(kLab.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kLab.c_str(), argv.data());
    _exit(127);
  });
}

struct TempFile {
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/vesk_pipe_lab_XXXXXX";
    const int fd = mkstemp(name);
    // mkstemp fills in the X characters in place, so the path can be copied only after the call.
    path = name;
    if (fd >= 0) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      (void)n;
      close(fd);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

std::string organText(Param p) {
  std::ostringstream out;
  TextArchiveReader writer(out);
  serializeParamFile(p.output, p.mix, p, writer);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // non-void result.
  EXPECT_FALSE(writer.failed()) << writer.error();
  return out.str() + "\n";
}

std::string organText() {
  return organText(test::testOrgan(
      {test::testRank(0, "Principal"), test::testRank(1, "Bourdon")}, 48, 25));
}

TEST(PipeLab, EveryPipeOfAnOrganSoundsWithinOneCent) {
  TempFile file(organText());
  const test::ChildResult r = runLab({file.path});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err << r.out;
  std::vector<test::LabRow> rows;
  std::string bad;
  ASSERT_TRUE(test::parseLabRows(r.out, rows, bad)) << bad;
  for (const test::LabRow& row : rows) {
    EXPECT_LE(std::abs(row.cents), 1.0) << row.line;
    // Recomputes the printed deviation from the two frequencies: a ratio of 1.0005 gives about
    // 0.87 cents.
    EXPECT_NEAR(1200 * std::log2(row.fSound / row.f0), row.cents, 1e-3) << row.line;
    EXPECT_EQ(row.note, 48.0 + row.pos) << row.line;
    EXPECT_GE(row.modes, row.hbModes);
    EXPECT_GT(row.slope, 0.0);
  }
  // Two ranks of 25 pipes each; this also catches empty output, for which the loop above checks
  // nothing.
  EXPECT_EQ(rows.size(), 50u);
  EXPECT_NE(r.out.find("# 50 pipes,"), std::string::npos);
}

// A pipe left silent sounds at no pitch: it counts as off its target.
TEST(PipeLab, SilentPipesFailTheOrgan) {
  RankParams weak = test::testRank(0, "Principal");
  weak.th_plat_m = test::constantTable(3.0f);
  TempFile file(organText(test::testOrgan({weak}, 78, 2)));
  const test::ChildResult r = runLab({file.path, "48000"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_NE(r.out.find("left silent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 2 beyond 1 cent"), std::string::npos) << r.out;
}

TEST(PipeLab, BadInputIsReportedWithoutBuilding) {
  TempFile broken("{\n userconfig = {\n  _version_ = 1,\n  final_sample_rate = oops\n");
  test::ChildResult r = runLab({broken.path});
  EXPECT_TRUE(r.exited && r.exitStatus == 2) << r.err;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("pipe_lab: " + broken.path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  r = runLab({});
  EXPECT_TRUE(r.exited && r.exitStatus == 2);
  EXPECT_NE(r.err.find("usage: pipe_lab"), std::string::npos);

  r = runLab({"/nonexistent/param.txt"});
  EXPECT_TRUE(r.exited && r.exitStatus == 2);
  EXPECT_EQ(r.err,
            "pipe_lab: /nonexistent/param.txt: cannot read the file (No such file or "
            "directory)\n");

  TempFile file(organText());
  // Leading digits are not enough: the whole argument must be a number.
  r = runLab({file.path, "12abc"});
  EXPECT_TRUE(r.exited && r.exitStatus == 2);
  EXPECT_NE(r.err.find("sample rate"), std::string::npos);
}

}  // namespace pipe_lab_test
}  // namespace vesk
