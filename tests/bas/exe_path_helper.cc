// Prints what the running program believes its own path and folder are, one per line; the
// user-folder tests start it from different places and under different names.
#include <cstdio>

#include "bas/user_folders.h"

int main() {
  printf("%s\n%s\n", vesk::executablePath().c_str(),
         vesk::userFolder(vesk::ProgramFolder).c_str());
  return 0;
}
