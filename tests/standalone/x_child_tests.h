// Runs this test program's own X tests in a child that sees an X server of its own, where they
// may open windows, so that the program's other tests stay without a display.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/standalone/program_runner.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/capture.h"

namespace vesk::test {

// The tests matching `filter`; `passed` is what the child's summary must say ("4 tests").
inline void runXTestsInChild(const char* filter, const char* passed) {
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // The server keeps the window manager's atoms (-noreset) for the child that needs them.
  ASSERT_TRUE(server.internWindowManagerAtoms());
  const ChildResult r = runInChild([&] {
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("VESK_X_TESTS", "1", 1);
    setenv("SKIP_LIBJACK", "1", 1);
    leaveDisplayChildOutOfLeakCheck();
    const std::string option = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "x_tests", option.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("[  PASSED  ] ") + passed), std::string::npos) << r.out;
}

}  // namespace vesk::test
