/*
 * Checks the kind-name lookup and the process-wide wrapper kind, which must be set before it is
 * read; the successful set runs in a child, so this process stays unset for the failure checks.
 */
#include "eng/runtime_context.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace {

TEST(RuntimeContext, KindNames) {
  const char* names[] = {"vst", "vst3", "au", "auv3", "rtas", "aax", "dssi", "lv2", "sta", "eng"};
  for (uint32_t k = 0; k < 10; ++k) EXPECT_STREQ(wrapperKindName(k), names[k]);
  for (uint32_t k : {10u, 11u, 0xffffffffu}) EXPECT_STREQ(wrapperKindName(k), "???");
}

// Process-wide state: each case runs in its own child.
TEST(RuntimeContext, UnsetUntilTheApplicationSetsIt) {
  const test::ChildResult r = test::runInChild([] {
    if (!isWrapperKindUnset()) _exit(2);
    if (*runtimeContextFlag() != 0) _exit(3);
    setWrapperKind(kWrapperStandalone);
    // The standalone kind is 8, the index of "sta" in the name table above; the exit codes tell
    // which step failed.
    if (isWrapperKindUnset() || getWrapperKind() != 8) _exit(4);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  test::expectInternalError([] { getWrapperKind(); }, "eng/runtime_context.cc:12");
  test::expectInternalError([] { setWrapperKind(kWrapperUnset); }, "eng/runtime_context.cc:12");
}

}  // namespace
}  // namespace vesk
