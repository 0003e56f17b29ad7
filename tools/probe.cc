// Start-up probe: runs the base library's start-up and reports what it found about the
// processor, the byte order and the floating-point control word.
#include <cstdio>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "bas/cpu_fpu.h"
#include "bas/env.h"

namespace {

// Turns stray arguments away before the library is touched, then lets initBaseLibrary run and
// formats what it left in cpuFeatures and hostIsLittleEndian, together with the live MXCSR
// register, as four lines on stdout.
const char kUsage[] =
    "usage: vesk_probe\n"
    "Runs the start-up checks and prints the version, the processor features, the byte\n"
    "order and the floating-point control word.\n"
    "Exit status: 0 on success, 2 on bad input (any argument but --help),\n"
    "1 on any other failure.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "vesk_probe: unexpected argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  // Must come before the lines below, which report the state that this call sets up.
  vesk::initBaseLibrary();

  static const struct {
    uint32_t bit;
    const char* name;
  } kFeatures[] = {{vesk::CpuFeature::MMX, "MMX"},
                   {vesk::CpuFeature::SSE, "SSE"},
                   {vesk::CpuFeature::SSE2, "SSE2"},
                   {vesk::CpuFeature::SSE3, "SSE3"},
                   {vesk::CpuFeature::AVX, "AVX"},
                   {vesk::CpuFeature::AVX512, "AVX512"}};
  std::string features;
  for (const auto& f : kFeatures) {
    // Each feature owns one bit, so a mask with only SSE and SSE2 set skips the other rows and
    // gives "SSE SSE2", in table order.
    if ((vesk::cpuFeatures & f.bit) == 0) continue;
    if (!features.empty()) features += ' ';
    features += f.name;
  }
  // Keeps the processor line from ending in a blank when no listed bit is set.
  if (features.empty()) features = "(none)";

  printf("version:          %s (built %s)\n", vesk::versionString(false).c_str(),
         vesk::buildDate().c_str());
  printf("processor:        %s\n", features.c_str());
  printf("byte order:       %s\n", vesk::hostIsLittleEndian ? "little-endian" : "big-endian");
#if defined(__x86_64__) || defined(__i386__)
  // Read after initBaseLibrary, so the value shown is the one the start-up leaves in this thread.
  const unsigned mxcsr = _mm_getcsr();
  printf("floating point:   MXCSR %04x:%s\n", mxcsr, vesk::describeMxcsr(mxcsr).c_str());
#else
  printf("floating point:   no SSE control register\n");
#endif
  return 0;
}
