/*
 * Tests how processor features are decoded, how the environment can switch AVX off, and how the
 * floating-point control register is described and corrected. The decoders take the CPUID and XCR0
 * words as arguments, so processors of any kind can be played through on one machine. Detection
 * and the register guard act on the state of the whole process, so nearly all of those checks run
 * in a child, which reports through its output.
 */
#include "bas/cpu_fpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <xmmintrin.h>

#include "tests/support/capture.h"

namespace vesk {
namespace {

// Bits of EDX in CPUID leaf 1: 23 is MMX, 25 SSE and 26 SSE2.
constexpr uint32_t kEdxMmxSseSse2 = (1u << 23) | (1u << 25) | (1u << 26);
constexpr uint32_t kEcxSse3 = 1u;
// Bits of ECX in the same leaf: 27 says that the OS has enabled XSAVE, so that XCR0 can be read,
// and 28 that the processor has AVX.
constexpr uint32_t kEcxOsxsaveAvx = (1u << 27) | (1u << 28);

TEST(CpuFeatures, DecodedFromCpuidAndXcr0) {
  // In XCR0, bit 1 stands for the XMM state and bit 2 for the upper halves of the YMM registers.
  // So 2 or 4 alone is not enough for AVX, while 6 is, and 7 adds only the x87 bit.
  const struct {
    uint32_t maxLeaf, ecx, edx;
    uint64_t xcr0;
    uint32_t expected;
  } cases[] = {
      {0, kEcxSse3 | kEcxOsxsaveAvx, kEdxMmxSseSse2, 7, 0},  // no leaf 1: nothing
      {1, 0, 1u << 23, 0, CpuFeature::MMX},
      {1, 0, 1u << 25, 0, CpuFeature::SSE},
      {1, 0, 1u << 26, 0, CpuFeature::SSE2},
      {1, kEcxSse3, 0, 0, CpuFeature::SSE3},
      {13, kEcxSse3 | kEcxOsxsaveAvx, kEdxMmxSseSse2, 7, 1 | 2 | 4 | 8 | 32},
      // AVX needs the OS to save both the XMM and the YMM state.
      {13, kEcxOsxsaveAvx, 0, 2, 0},
      {13, kEcxOsxsaveAvx, 0, 4, 0},
      {13, kEcxOsxsaveAvx, 0, 6, CpuFeature::AVX},
      // And both CPUID bits.
      {13, 1u << 28, 0, 6, 0},
      {13, 1u << 27, 0, 6, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(featuresFromCpuid(c.maxLeaf, c.ecx, c.edx, c.xcr0), c.expected)
        << std::hex << c.ecx << " " << c.edx << " " << c.xcr0;
}

TEST(CpuFeatures, Avx512NeedsLeafSevenAndTheZmmStateSaved) {
  constexpr uint32_t kFoundation = 1u << 16;
  // 0xE7 sets the XCR0 bits 0 to 2 and 5 to 7. 0x67 lacks bit 7, 0xE3 lacks bit 2, and 0x07 lacks
  // all three AVX-512 bits; each gap alone must rule the feature out.
  const struct {
    uint32_t maxLeaf, ebx7;
    uint64_t xcr0;
    uint32_t expected;
  } cases[] = {
      {13, kFoundation, 0xE7, CpuFeature::AVX512},
      {6, kFoundation, 0xE7, 0},          // no leaf 7
      {13, ~kFoundation, 0xE7, 0},        // other leaf 7 features only
      {13, kFoundation, 0x07, 0},         // opmask and ZMM state not saved
      {13, kFoundation, 0x67, 0},         // upper ZMM registers not saved
      {13, kFoundation, 0xE3, 0},         // YMM state not saved
  };
  for (const auto& c : cases)
    EXPECT_EQ(avx512FromCpuid(c.maxLeaf, c.ebx7, c.xcr0), c.expected)
        << c.maxLeaf << " " << std::hex << c.ebx7 << " " << c.xcr0;
}

TEST(CpuFeatures, AvxSwitchFromEnvironment) {
  // What this machine has, read with the switch unset. The cases are measured against it, so the
  // test holds on processors with and without AVX.
  const uint32_t detected = [] {
    unsetenv("VESK_AVX");
    detectCpu();
    return cpuFeatures;
  }();
  EXPECT_NE(detected & CpuFeature::SSE2, 0u);  // every x86-64 processor has it

  const struct {
    const char* value;  // null: unset
    bool avxAllowed;
  } cases[] = {{nullptr, true}, {"1", true},   {"TRUE", true}, {"y", true},  {"On", true},
               {"0", false},    {"no", false}, {"", false},    {"yes", false}};
  for (const auto& c : cases) {
    const auto r = test::runInChild([&] {
      if (c.value != nullptr)
        setenv("VESK_AVX", c.value, 1);
      else
        unsetenv("VESK_AVX");
      detectCpu();
      printf("%u", cpuFeatures);
    });
    // A refusal takes AVX512 away along with AVX and leaves the other bits alone. An empty value
    // refuses too, and so does "yes", which is not among the accepted words.
    const uint32_t expected =
        c.avxAllowed ? detected : detected & ~(CpuFeature::AVX | CpuFeature::AVX512);
    EXPECT_EQ(r.out, std::to_string(expected)) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.err, c.avxAllowed ? "" : "AVX disabled\n") << (c.value ? c.value : "(unset)");
  }
}

TEST(CpuFpu, LittleEndianHostDetected) {
  const auto r = test::runInChild([] {
    // Printed before the set-up as well, to show that the flag starts out false and is set by
    // initCpuFpu.
    printf("%d", hostIsLittleEndian);
    initCpuFpu();
    printf(" %d", hostIsLittleEndian);
  });
  EXPECT_EQ(r.out, "0 1");
}

TEST(DescribeMxcsr, FieldsInOrder) {
  const std::string allMasks = " Mask: Invalid Denorm DivZero Overflow Underflow Inexact ";
  // In MXCSR, bits 0 to 5 are the exception flags, 7 to 12 their masks, 13 and 14 the rounding
  // mode, and 15 is flush-to-zero. So 0x9FA0 is 0x8000 + 0x1F80 + 0x20: FTZ, all masks, and the
  // inexact flag.
  const struct {
    uint32_t value;
    std::string expected;
  } cases[] = {
      {0x1F80, " Round: nearest" + allMasks + " Exc: "},
      {0x0000, " Round: nearest Mask:  Exc: "},
      {0x2000, " Round: down Mask:  Exc: "},
      {0x4000, " Round: up Mask:  Exc: "},
      {0x6000, " Round: to zero Mask:  Exc: "},
      {0x8000, "FTZ Round: nearest Mask:  Exc: "},
      // Flags in their own order, the denormal flag last; DAZ (0x40) is not described.
      {0x3F | 0x40,
       " Round: nearest Mask:  Exc: Invalid DivZero Overflow Underflow Inexact Denorm "},
      {0x9FA0, "FTZ Round: nearest" + allMasks + " Exc: Inexact "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describeMxcsr(c.value), c.expected) << std::hex << c.value;
}

TEST(SafeFPUSettings, RestoresRoundToNearestAndSaysSo) {
  const auto r = test::runInChild([] {
    _mm_setcsr(0x1F80 | 0x6000);  // round toward zero, no flags pending
    { SafeFPUSettings guard; }
    // 0x6000 keeps the two rounding bits alone; 0 is round to nearest.
    printf("%04x", _mm_getcsr() & 0x6000);
  });
  EXPECT_EQ(r.out, "0000");  // the destructor leaves the correction in place
  EXPECT_EQ(r.err,
            "SafeFPUSettings: flags changed, was:  Round: to zero Mask: Invalid Denorm DivZero "
            "Overflow Underflow Inexact  Exc: , is now:  Round: nearest Mask: Invalid Denorm "
            "DivZero Overflow Underflow Inexact  Exc: \n");

  const auto quiet = test::runInChild([] {
    _mm_setcsr(0x1F80 | 0x8000);  // flush-to-zero is left alone
    { SafeFPUSettings guard; }
    // 0x1F80 | 0x8000 is 0x9F80, so the whole register must come back unchanged, and without a
    // message.
    printf("%04x", _mm_getcsr());
  });
  EXPECT_EQ(quiet.out, "9f80");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace vesk
