/*
 * Tests the fatal errors and warnings by their exact output. Each case runs in a child, because a
 * fatal error ends the process, and because the program identity and the warning count would
 * otherwise carry over into the next case. The child's streams and exit status come back as the
 * result to compare. A child that does not set the identity shows the shorter prefix.
 */
#include "bas/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bas/env.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

using test::ChildResult;
using test::runInChild;

// What a message begins with once the identity is set; the tag or the colon follows.
const char* kShellFatalPrefix = "Sorvanta Ember 1.0.0/20171215 fatal error";
const char* kBugAddress = "https://sorvanta.example/bug_report";

// The first check tells an ordinary exit from an end by a signal, for which the status would mean
// nothing.
void expectExit1(const ChildResult& r) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(InternalError, PrintsTwoLinesWithLocationAndBugAddress) {
  const ChildResult r = runInChild([] {
    test::setShellIdentity();
    internalError("bas/mutex.cc", 149);
  });
  expectExit1(r);
  EXPECT_EQ(r.err, std::string(kShellFatalPrefix) +
                       ": Internal Error [bas/mutex.cc:149].\nPlease report this bug to " +
                       kBugAddress + "\n");
}

TEST(InternalError, NegativeLineLeavesOnlyTheFile) {
  const ChildResult r = runInChild([] {
    test::setShellIdentity();
    // This is 2 to the power 31, one more than a signed 32-bit int can hold; read as such an int
    // it is negative, and the line number is left out.
    internalError("x", 2147483648u);
  });
  expectExit1(r);
  EXPECT_EQ(r.err, std::string(kShellFatalPrefix) +
                       ": Internal Error [x].\nPlease report this bug to " + kBugAddress + "\n");
}

TEST(InternalError, BeforeIdentityHasNoAddress) {
  const ChildResult r = runInChild([] { internalError("x", 12); });
  expectExit1(r);
  EXPECT_EQ(r.err, "Fatal error: Internal Error [x:12].\nPlease report this bug\n");
}

TEST(FatalError, PrefixAndTagTable) {
  struct Case {
    bool identity;
    const char* where;
    std::string expected;
  };
  // A null tag and an empty one both drop the brackets. The message ends in a newline of its own
  // and another is added, hence the two at the end.
  const Case cases[] = {
      {false, "oith", "Fatal error [oith]: Could not lock mutex: 22\n\n"},
      {false, nullptr, "Fatal error: Could not lock mutex: 22\n\n"},
      {false, "", "Fatal error: Could not lock mutex: 22\n\n"},
      {true, "oith", std::string(kShellFatalPrefix) + " [oith]: Could not lock mutex: 22\n\n"},
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      if (c.identity) test::setShellIdentity();
      fatalError(c.where, "Could not lock mutex: %d\n", 22);
    });
    expectExit1(r);
    EXPECT_EQ(r.err, c.expected) << (c.where ? c.where : "(null)");
  }
}

TEST(FatalError, GuardWordMismatch) {
  const ChildResult r = runInChild([] {
    test::setShellIdentity();
    // Both words are printed as eight hex digits, so 0x12ab appears with leading zeros.
    checkGuard(0x12ab, 0xdeadbeef);
  });
  expectExit1(r);
  EXPECT_EQ(r.err,
            std::string(kShellFatalPrefix) + " [1322]: corrupted 000012ab:deadbeef!!\n\n");
}

TEST(FatalError, FlushesStdoutFirst) {
  const ChildResult r = runInChild([] {
    fputs("pending output", stdout);  // buffered: stdout is a file here
    // Ending the process must not lose the text still in the buffer. This message has no newline,
    // so just the added one appears.
    fatalError("abcd", "boom");
  });
  expectExit1(r);
  EXPECT_EQ(r.out, "pending output");
  EXPECT_EQ(r.err, "Fatal error [abcd]: boom\n");
}

TEST(FatalError, OffTheMainThreadStillExits1) {
  const ChildResult r = runInChild([] {
    std::thread t([] { fatalError("thrd", "from a worker"); });
    // Not expected to return: the worker's error ends the whole process, and status 1 shows it, as
    // a child that ran to its end would give 0.
    t.join();
  });
  expectExit1(r);
  EXPECT_EQ(r.err, "Fatal error [thrd]: from a worker\n");
}

TEST(Warning, EighthAndNinthPrintTheSameLineAndCount) {
  const ChildResult r = runInChild([] {
    test::setShellIdentity();
    // Nine in a row show that repeated warnings are neither dropped nor merged, and that a warning
    // does not end the process. Unlike a fatal error, the line carries the version without the
    // build date.
    for (int i = 1; i <= 9; ++i) warning("uybb", "number %d", i);
    printf("%d", warningCount());
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  std::string expected;
  for (int i = 1; i <= 9; ++i)
    expected += "Sorvanta Ember 1.0.0 warning [uybb]: number " + std::to_string(i) + "\n";
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.out, "9");
}

TEST(Warning, BeforeIdentityAndWithoutTag) {
  const ChildResult r = runInChild([] {
    // A null tag leaves out the brackets here as well.
    warning(nullptr, "plain");
    warning("tag1", "tagged");
  });
  EXPECT_EQ(r.err, "Warning: plain\nWarning [tag1]: tagged\n");
}

}  // namespace
}  // namespace vesk
