// Runs a body in a child process and checks that it stops with the given internal-error
// location or with a fatal message fragment.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/capture.h"

namespace vesk::test {

inline void expectInternalError(const std::function<void()>& body, const std::string& where) {
  const ChildResult r = runInChild(body);
  EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
  EXPECT_NE(r.err.find("Internal Error [" + where + "]"), std::string::npos) << r.err;
}

inline void expectFatalText(const std::function<void()>& body, const std::string& text) {
  const ChildResult r = runInChild(body);
  EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

}  // namespace vesk::test
