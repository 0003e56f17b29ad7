// Prints one entry of the resource container as the macOS build finds it: "presources.dat"
// in the "Resources" folder of the bundle the program runs from. The container tests copy it
// into bundle-shaped folders and start it there.
#include <cstdio>

#include "bas/env.h"
#include "eng/presources.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vesk::initBaseLibrary();
  vesk::useBundleResources();
  vesk::PResources::acquire();
  auto stream = vesk::PResources::get().open(argv[1]);
  char buffer[4096];
  for (;;) {
    const uint64_t n = stream->read(buffer, sizeof buffer);
    if (n == 0) break;
    fwrite(buffer, 1, n, stdout);
  }
  vesk::PResources::release();
  return 0;
}
