// Start-up probe: runs the base library's start-up and reports what it found.
#include <cstdio>

#include "bas/env.h"

int main() {
  printf("vesk probe: base library linked (%s)\n", vesk::versionString(false).c_str());
  return 0;
}
