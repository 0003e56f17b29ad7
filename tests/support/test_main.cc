#include <gtest/gtest.h>

#include "tests/support/no_display.h"

int main(int argc, char** argv) {
  // Without DISPLAY the framework opens ":0", which is the X server of whichever test started
  // one first; a window or a font query of this program would then go to that server and die
  // with it. A display the environment names is kept: an X child's own tests run there.
  vesk::test::pinNoDisplay(vesk::test::NamedDisplay::kKeep);
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork from a process that may already run helper threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
