// Convolution blocks on FFTW's single-precision real transforms, the factory that shares one
// pair of plans per block length among all its blocks, and the ordered 2048-point forward
// transform that impulse spectra are measured with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "bas/mutex.h"
#include "dsp/fft_conv.h"

typedef struct fftwf_plan_s* fftwf_plan;

namespace vesk {

// FFTW's planner is not thread-safe: every plan is made and destroyed under this mutex.
Mutex& fftwPlannerMutex();

// The plans for real transforms of 2N points, both directions, unnormalised.
struct FftwSetup {
  FftwSetup() = default;
  FftwSetup(const FftwSetup&) = delete;
  FftwSetup& operator=(const FftwSetup&) = delete;
  ~FftwSetup() { resize(0); }

  // Makes the plans for 2N points when N changes; N = 0 only releases them. 2N must be a
  // multiple of 32; a length whose 2N / 4 has a prime factor other than 2, 3 and 5 keeps N
  // but gets no plans.
  void resize(uint64_t n);
  bool hasPlans() const { return forward != nullptr && inverse != nullptr; }

  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  uint64_t N = 0;
};

// Spectra are packed into exactly 2N floats as [DC, Nyquist, re1, im1, ..., re(N-1), im(N-1)].
class ConvBlock_FFTW : public ConvBlock {
 public:
  ConvBlock_FFTW(uint64_t n, FftwSetup* s);
  ~ConvBlock_FFTW() override;

  void load(const SimdVector& samples) override;
  void forwardTransform() override;
  void multiplyAccumulate(const ConvBlock& a, const ConvBlock& b, float gain) override;
  void prefetch() override;
  void clear() override;
  void inverseTransform() override;
  void overlapAdd(SimdVector& out, SimdVector& tail) override;

  FftwSetup* setup;
  // A view of 2N floats in storage aligned for FFTW's widest vector code, owned by the block.
  SimdVector buffer;
};

class FFTW_ConvBlockFactory : public ConvBlockFactory {
 public:
  FFTW_ConvBlockFactory() = default;
  ~FFTW_ConvBlockFactory() override = default;

  ConvBlock* createBlock(uint64_t n) override;
  // 2N a positive multiple of 32 whose quarter has no prime factor other than 2, 3 and 5.
  bool acceptsLength(uint64_t n) const override;

  // One record per block length in order of first request; nodes never move, so blocks point
  // straight at theirs. Must outlive every block it made.
  std::list<FftwSetup> setups;
  Mutex setupMutex;
};

// X = FFT(x) over 2048 real points, unnormalised: out = [X0, X1024, re1, im1, ... re1023,
// im1023]. Any alignment of in and out; allocates nothing after construction.
class OrderedRealFft2048 {
 public:
  static constexpr size_t kPoints = 2048;
  OrderedRealFft2048();
  ~OrderedRealFft2048();
  OrderedRealFft2048(const OrderedRealFft2048&) = delete;
  OrderedRealFft2048& operator=(const OrderedRealFft2048&) = delete;

  void transform(const float* in, float* out) const;

 private:
  fftwf_plan plan_ = nullptr;
};

}  // namespace vesk
