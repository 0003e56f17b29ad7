// Rational sample-rate conversion of whole interleaved signals: p/q approximates the wanted
// ratio, and a polyphase windowed least-squares lowpass computes only the kept outputs.
// Off-line work (impulse responses), never on the audio thread.
#pragma once

#include <cstdint>

#include "dsp/simd_vector.h"

namespace vesk {

class PqResampler {
 public:
  // Finds p/q close to `ratio` (output rate / input rate) and designs the kernel for the
  // half-length factor; nothing is redesigned when the factor, p and q are unchanged.
  // False (and unconfigured) for a ratio that is not a positive finite number or a factor
  // below 1, or when the kernel design failed.
  bool setup(int halfLengthFactor, float ratio);
  // Resamples `channels` interleaved channels; the output holds a whole number of 64-frame
  // blocks, zero beyond the last computed frame. With p = q = 1 the output is a copy.
  void process(const SimdVector& input, SimdVector& output, int channels) const;

  int32_t upFactor() const { return up; }
  int32_t downFactor() const { return down; }
  int32_t length() const { return kernelLength; }
  int32_t tapsPerPhase() const { return up > 0 ? (kernelLength + up - 1) / up : 0; }
  const SimdVector& polyphaseKernel() const { return kernel; }

  // The continued-fraction approximation used by setup: p/q within 1e-5 of ratio.
  static void approximateRatio(double ratio, int32_t& p, int32_t& q);

 private:
  SimdVector kernel;  // p phases of T taps, phase i at i * T
  int32_t up = 1;
  int32_t down = 1;
  int32_t kernelLength = 0;
  int32_t halfLength = 0;
};

}  // namespace vesk
