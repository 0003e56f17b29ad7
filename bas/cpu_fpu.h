// Processor and floating-point set-up: the usable vector features, the host byte order and
// the guard that keeps the audio thread's SSE rounding mode at round-to-nearest.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

namespace CpuFeature {
constexpr uint32_t MMX = 1;
constexpr uint32_t SSE = 2;
constexpr uint32_t SSE2 = 4;
constexpr uint32_t SSE3 = 8;
constexpr uint32_t AVX = 32;
// AVX-512 Foundation with its register state saved.
constexpr uint32_t AVX512 = 64;
}  // namespace CpuFeature

// Written once during start-up, read afterwards without locks.
extern uint32_t cpuFeatures;
// 1 on a little-endian host, 0 on a big-endian one; 0 until initCpuFpu has run.
extern int32_t hostIsLittleEndian;

// detectCpu, then the host byte order check (fatal on an unknown order).
void initCpuFpu();
// Sets cpuFeatures; VESK_AVX set to anything but a true value disables AVX and AVX-512.
void detectCpu();
// The feature bits of CPUID leaves 0 and 1 and the XCR0 register: AVX counts only when the
// operating system saves the YMM state.
uint32_t featuresFromCpuid(uint32_t maxLeaf, uint32_t ecx1, uint32_t edx1, uint64_t xcr0);
// AVX512 when leaf 7 reports AVX-512 Foundation and XCR0 shows the opmask and upper ZMM state
// saved, as well as the AVX state; 0 otherwise.
uint32_t avx512FromCpuid(uint32_t maxLeaf, uint32_t ebx7, uint64_t xcr0);
// Nothing to set up on Linux.
void initFpuExceptions();

// Readable form of an MXCSR value: "FTZ", rounding mode, exception masks, pending flags.
std::string describeMxcsr(uint32_t value);

// Placed around block processing: a host or library may leave the rounding mode changed,
// which would bias every sum of the engine. Corrects it (and says so); restores nothing.
class SafeFPUSettings {
 public:
  SafeFPUSettings();
  ~SafeFPUSettings() {}
  SafeFPUSettings(const SafeFPUSettings&) = delete;
  SafeFPUSettings& operator=(const SafeFPUSettings&) = delete;
};

}  // namespace vesk
