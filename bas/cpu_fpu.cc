/*
 * Works out which vector instructions may be used and how the host orders bytes, and corrects the
 * SSE rounding mode on request. Detection passes raw CPUID and XCR0 values to two functions
 * without side effects that turn them into feature bits, then lets an environment switch take the
 * AVX bits away. On processors other than x86 the feature word stays 0 and the MXCSR helpers do
 * nothing, so the rounding guard finds nothing to correct.
 */
#include "bas/cpu_fpu.h"

#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <float.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <xmmintrin.h>
#define VESK_X86 1
#else
#define VESK_X86 0
#endif

#include "bas/env.h"
#include "bas/error.h"

namespace vesk {

uint32_t cpuFeatures = 0;
int32_t hostIsLittleEndian = 0;

namespace {

constexpr uint32_t kRoundingMask = 0x6000;

#if VESK_X86
// Selects extended control register 0 through ecx; the value comes back split, with the high half
// in edx.
uint64_t readXcr0() {
  uint32_t eax = 0, edx = 0;
  // xgetbv by its opcode bytes so that no -mxsave is needed for this one unit.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
  return static_cast<uint64_t>(edx) << 32 | eax;
}

uint32_t readMxcsr() { return _mm_getcsr(); }
void writeMxcsr(uint32_t v) { _mm_setcsr(v); }
#else
uint32_t readMxcsr() { return 0; }
void writeMxcsr(uint32_t) {}
#endif

}  // namespace

uint32_t featuresFromCpuid(uint32_t maxLeaf, uint32_t ecx1, uint32_t edx1, uint64_t xcr0) {
  // Leaf 1 must exist for its registers to mean anything. The signed test also rejects values with
  // the top bit set.
  if (static_cast<int32_t>(maxLeaf) <= 0) return 0;
  uint32_t f = 0;
  if (edx1 & (1u << 23)) f |= CpuFeature::MMX;
  if (edx1 & (1u << 25)) f |= CpuFeature::SSE;
  if (edx1 & (1u << 26)) f |= CpuFeature::SSE2;
  if (ecx1 & 1u) f |= CpuFeature::SSE3;
  const uint32_t osxsaveAvx = (1u << 27) | (1u << 28);
  // The processor must report both OSXSAVE and AVX, and XCR0 must have bits 1 (SSE) and 2 (YMM)
  // set. An xcr0 of 3 gives 3 & 6 = 2, so AVX stays off.
  if ((ecx1 & osxsaveAvx) == osxsaveAvx && (xcr0 & 6u) == 6u) f |= CpuFeature::AVX;
  return f;
}

uint32_t avx512FromCpuid(uint32_t maxLeaf, uint32_t ebx7, uint64_t xcr0) {
  if (static_cast<int32_t>(maxLeaf) < 7) return 0;
  const uint64_t zmmState = 0xE6;  // SSE, AVX, opmask, upper halves of ZMM0-15, ZMM16-31
  // All five state bits are needed: an xcr0 of 7 covers AVX but gives 7 & 0xE6 = 6, so the result
  // is 0.
  return (ebx7 & (1u << 16)) != 0 && (xcr0 & zmmState) == zmmState ? CpuFeature::AVX512 : 0;
}

void detectCpu() {
  cpuFeatures = 0;
#if VESK_X86
  const uint32_t maxLeaf = __get_cpuid_max(0, nullptr);
  if (static_cast<int32_t>(maxLeaf) > 0) {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    const uint32_t osxsave = 1u << 27;
    // xgetbv faults unless the OS enabled it, so XCR0 is read only behind OSXSAVE.
    const uint64_t xcr0 = (ecx & osxsave) ? readXcr0() : 0;
    cpuFeatures = featuresFromCpuid(maxLeaf, ecx, edx, xcr0);
    if ((cpuFeatures & CpuFeature::AVX) != 0 && maxLeaf >= 7) {
      uint32_t eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
      // Leaf 7 has sub-leaves, so ecx must be set to 0 on entry; the plain __cpuid form does not
      // do that.
      __cpuid_count(7, 0, eax7, ebx7, ecx7, edx7);
      cpuFeatures |= avx512FromCpuid(maxLeaf, ebx7, xcr0);
    }
  }
#endif
  // Runs after detection, so the switch can take bits away but cannot add any the processor lacks.
  if (!envFlag("VESK_AVX", true)) {
    cpuFeatures &= ~(CpuFeature::AVX | CpuFeature::AVX512);
    fputs("AVX disabled\n", stderr);
  }
}

void initCpuFpu() {
  detectCpu();
  // From high byte to low these are the letters A, B, C, D, so a little-endian host stores them as
  // "DCBA". The fifth byte of `bytes` stays zero and ends the string for the error message.
  const uint32_t probe = 0x41424344;
  char bytes[5] = {};
  memcpy(bytes, &probe, 4);
  if (memcmp(bytes, "ABCD", 4) == 0) {
    hostIsLittleEndian = 0;
  } else if (memcmp(bytes, "DCBA", 4) == 0) {
    hostIsLittleEndian = 1;
  } else {
    fatalError("lIe0", "unhandled endianness: %s\n", bytes);
  }
}

void initFpuExceptions() {
#if defined(_WIN32)
  // Division by zero traps in this build, so that it is caught where it happens.
  _clearfp();
  // A set mask bit silences its exception, so all but division by zero stay quiet. The flags are
  // cleared first because one left from earlier could trap once unmasked.
  _controlfp(_MCW_EM & ~_EM_ZERODIVIDE, _MCW_EM);
#endif
}

// As an example, 0xBF80 reads "FTZ Round: down Mask: " followed by all six mask names and an empty
// "Exc: " list.
std::string describeMxcsr(uint32_t v) {
  std::string s;
  if (v & 0x8000) s += "FTZ";
  s += " Round: ";
  switch (v & kRoundingMask) {
    case 0: s += "nearest"; break;
    case 0x2000: s += "down"; break;
    case 0x4000: s += "up"; break;
    default: s += "to zero"; break;
  }
  s += " Mask: ";
  static const struct {
    uint32_t bit;
    const char* name;
  } kMasks[] = {{0x80, "Invalid "},    {0x100, "Denorm "},     {0x200, "DivZero "},
                {0x400, "Overflow "},  {0x800, "Underflow "},  {0x1000, "Inexact "}},
    kFlags[] = {{1, "Invalid "},       {4, "DivZero "},        {8, "Overflow "},
                {0x10, "Underflow "},  {0x20, "Inexact "},     {2, "Denorm "}};
  for (const auto& m : kMasks)
    if (v & m.bit) s += m.name;
  s += " Exc: ";
  for (const auto& f : kFlags)
    if (v & f.bit) s += f.name;
  return s;
}

SafeFPUSettings::SafeFPUSettings() {
  const uint32_t was = readMxcsr();
  if ((was & kRoundingMask) == 0) return;
  // Clears the two rounding bits and keeps flush-to-zero, masks and flags: 0x3F80 becomes 0x1F80.
  const uint32_t now = was & ~kRoundingMask;
  writeMxcsr(now);
  fprintf(stderr, "SafeFPUSettings: flags changed, was: %s, is now: %s\n",
          describeMxcsr(was).c_str(), describeMxcsr(now).c_str());
}

}  // namespace vesk
