/*
 * Runs the real FFTs and spectrum products of partitioned convolution on FFTW, plus a separate
 * forward transform with ordered bins. The factory keeps one setup per block length, whose forward
 * and inverse plans the blocks of that length share. An operand block goes through load and
 * forwardTransform; a result block is cleared, gathers products, then passes inverseTransform and
 * overlapAdd, with content tracking the stage. Spectra are packed into 2N floats: DC, Nyquist,
 * then bins 1 to N-1 as real/imaginary pairs. Plans are made and destroyed under one process-wide
 * mutex, while executions take no lock.
 */
#include "dsp/fft_conv_fftw.h"

#include <fftw3.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#define alloca _alloca
#else
#include <alloca.h>
#endif

#include "bas/cpu_fpu.h"
#include "bas/env.h"
#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kFftConvFftwFile = "dsp/fft_conv_fftw.cc";

// FFTW's new-array execute needs arrays aligned like the ones the plan was made on; 64 bytes
// satisfies every vector width it may pick.
constexpr size_t kAlign = 64;

// FFTW_ESTIMATE picks a plan by heuristic, without timing runs, so the first block of a new length
// doesn't wait for measurements.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE | FFTW_NO_BUFFERING;

inline float* alignUp(void* p) {
  // Rounds up to the next multiple of 64: 0x1010 + 0x3F = 0x104F, masked to 0x1040. The address
  // moves by at most 63 bytes, which the extra kAlign bytes in the macro below cover. That has to
  // stay a macro, because alloca memory ends with the function that calls it.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~uintptr_t{kAlign - 1};
  return reinterpret_cast<float*>(a);
}

// Scratch of n floats on the caller's stack, aligned as above (alloca: no heap, freed on return).
#define VESK_STACK_FLOATS(n) alignUp(alloca((n) * sizeof(float) + kAlign))

// Divides out 2, 3 and 5 and accepts n if nothing else is left: 24 passes, 56 leaves 7 and fails.
// Zero is refused first, since it would divide forever.
bool onlySmallPrimes(uint64_t n) {
  if (n == 0) return false;
  for (uint64_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// Sign bits in lanes 0 and 2, the real parts, so that the XOR in macLane turns the sum there into
// a difference.
const __m128 kSignLow = _mm_castsi128_ps(_mm_set_epi32(0, static_cast<int>(0x80000000u), 0,
                                                       static_cast<int>(0x80000000u)));

// acc[0..4) += g x a x b for two interleaved complex numbers.
inline void macLane(float* acc, const float* a, const float* b, __m128 g, __m128 sign) {
  const __m128 va = _mm_load_ps(a);
  const __m128 vb = _mm_load_ps(b);
  const __m128 bre = _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 bim = _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(3, 3, 1, 1));
  // Swaps real and imaginary parts within each number. For a = 1+2i and b = 3+4i, va x bre is (3,
  // 6) and asw x bim is (8, 4); after the sign flip the sum is (-5, 10), the product -5+10i.
  const __m128 asw = _mm_shuffle_ps(va, va, _MM_SHUFFLE(2, 3, 0, 1));
  // (ar br - ai bi, ai br + ar bi): the products are summed, never fused.
  const __m128 p = _mm_add_ps(_mm_mul_ps(va, bre), _mm_xor_ps(_mm_mul_ps(asw, bim), sign));
  _mm_store_ps(acc, _mm_add_ps(_mm_load_ps(acc), _mm_mul_ps(p, g)));
}

// Lanes from float `from` (a multiple of 4) to n.
void macSse(float* acc, const float* a, const float* b, float gain, size_t from, size_t n) {
  const __m128 g = _mm_set1_ps(gain);
  for (size_t i = from; i < n; i += 4) macLane(acc + i, a + i, b + i, g, kSignLow);
}

// The same arithmetic, eight floats at a time; same results as macSse (no fused operations).
__attribute__((target("avx"))) void macAvx(float* acc, const float* a, const float* b,
                                             float gain, size_t from, size_t n) {
  const __m256 g = _mm256_set1_ps(gain);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set_epi32(
      0, static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0,
      static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u)));
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    // Aligned loads: a + i must lie on a 32-byte boundary, so `from` has to be a multiple of 8 on
    // a 64-byte aligned buffer.
    const __m256 va = _mm256_load_ps(a + i);
    const __m256 vb = _mm256_load_ps(b + i);
    const __m256 bre = _mm256_moveldup_ps(vb);
    const __m256 bim = _mm256_movehdup_ps(vb);
    const __m256 asw = _mm256_permute_ps(va, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 p =
        _mm256_add_ps(_mm256_mul_ps(va, bre), _mm256_xor_ps(_mm256_mul_ps(asw, bim), sign));
    _mm256_store_ps(acc + i, _mm256_add_ps(_mm256_load_ps(acc + i), _mm256_mul_ps(p, g)));
  }
  // At most one group of four floats is left when n is a multiple of 4.
  if (i < n) macSse(acc, a, b, gain, i, n);
}

// acc += g x a x b over 2N packed floats: DC and Nyquist are real, the rest complex.
void multiplyAccumulatePacked(float* acc, const float* a, const float* b, float gain,
                              size_t twoN) {
  // Floats 0 and 1 are two independent real bins, so a complex product over them would mix DC with
  // Nyquist. Bin 1 shares their lane and is therefore done by hand in floats 2 and 3.
  acc[0] += gain * (a[0] * b[0]);
  acc[1] += gain * (a[1] * b[1]);
  const float re = a[2] * b[2] - a[3] * b[3];
  const float im = a[3] * b[2] + a[2] * b[3];
  acc[2] += gain * re;
  acc[3] += gain * im;
  if (twoN <= 4) return;
  // Floats 4..8 by lane so the wide loop starts on a 32-byte boundary of the 64-byte buffers.
  const __m128 g = _mm_set1_ps(gain);
  macLane(acc + 4, a + 4, b + 4, g, kSignLow);
  // macAvx is compiled for AVX whatever the build's baseline, so it may run only after this check.
  if ((cpuFeatures & CpuFeature::AVX) != 0) {
    macAvx(acc, a, b, gain, 8, twoN);
  } else {
    macSse(acc, a, b, gain, 8, twoN);
  }
}

}  // namespace

// FFTW's planner works on shared global state and only plan execution is thread-safe, so every
// creation or destruction of a plan has to hold this mutex.
Mutex& fftwPlannerMutex() {
  // Never destroyed: factories that outlive static destruction still release their plans.
  static Mutex* m = new Mutex();
  return *m;
}

// Rebuilds both plans for block length n, or just releases them when n is 0. Afterwards either
// both plans exist or both are null. Blocks using this setup must not be executing meanwhile, as
// the old plans are destroyed.
void FftwSetup::resize(uint64_t n) {
  if (n == N) return;
  N = n;
  MutexLock lock(fftwPlannerMutex());
  if (forward != nullptr) fftwf_destroy_plan(forward);
  if (inverse != nullptr) fftwf_destroy_plan(inverse);
  forward = inverse = nullptr;
  if (n == 0) return;
  const uint64_t points = 2 * n;
  if (points % 32 != 0 || points > 0x7FFFFFFE) internalError(kFftConvFftwFile, 30);
  // Leaves the setup without plans; a block of such a length is stopped by the check in load().
  // For n = 112, 224 / 4 = 56 contains a 7. Dividing by 4 removes only factors of 2, so it doesn't
  // change the answer.
  if (!onlySmallPrimes(points / 4)) return;
  // Plans are made on arrays of the alignment every later execution uses.
  float* real = static_cast<float*>(fftwf_malloc(points * sizeof(float)));
  fftwf_complex* spec = static_cast<fftwf_complex*>(fftwf_malloc((n + 1) * sizeof(fftwf_complex)));
  if (real == nullptr || spec == nullptr) fatalError("badl", "bad_alloc");
  const int np = static_cast<int>(points);
  forward = fftwf_plan_dft_r2c_1d(np, real, spec, kPlanFlags);
  inverse = fftwf_plan_dft_c2r_1d(np, spec, real, kPlanFlags);
  fftwf_free(spec);
  fftwf_free(real);
  if (forward == nullptr || inverse == nullptr) {
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    forward = inverse = nullptr;
  }
}

// The block owns its 2N floats but only borrows the setup, which must outlive it. The destructor
// frees through buffer.base, so that pointer must not be redirected.
ConvBlock_FFTW::ConvBlock_FFTW(uint64_t n, FftwSetup* s) : ConvBlock(n), setup(s) {
  void* storage = alignedAlloc(2 * n * sizeof(float), kAlign);
  if (storage == nullptr) fatalError("badl", "bad_alloc");
  buffer.wrap(2 * n, static_cast<float*>(storage));
}

ConvBlock_FFTW::~ConvBlock_FFTW() { alignedFree(buffer.base); }

void ConvBlock_FFTW::load(const SimdVector& samples) {
  if (samples.sz != N) internalError(kFftConvFftwFile, 45);
  if (buffer.sz != 2 * N) internalError(kFftConvFftwFile, 46);
  if (setup == nullptr || !setup->hasPlans()) internalError(kFftConvFftwFile, 47);
  copyFloat4Blocks(buffer.base, samples.base, N / 4);
  // The zero half makes room for the tail: two N-sample blocks convolve to 2N - 1 samples, which
  // would otherwise wrap around in the 2N-point transform.
  zeroFloat4Blocks(buffer.base + N, N / 4);
  content = 1;
}

void ConvBlock_FFTW::forwardTransform() {
  if (setup == nullptr || !setup->hasPlans()) internalError(kFftConvFftwFile, 47);
  // The transform yields N + 1 complex bins, two floats more than the block holds. The plan was
  // made for separate input and output arrays, so it can't run in place on the buffer.
  float* spec = VESK_STACK_FLOATS(2 * N + 2);
  fftwf_execute_dft_r2c(setup->forward, buffer.base, reinterpret_cast<fftwf_complex*>(spec));
  float* b = buffer.base;
  b[0] = spec[0];
  // Nyquist, bin N, is purely real and takes the place of DC's imaginary part, which is always
  // zero. This is what lets the spectrum fit in 2N floats.
  b[1] = spec[2 * N];
  copyFloat4Blocks(b + 4, spec + 4, (2 * N - 4) / 4);
  b[2] = spec[2];
  b[3] = spec[3];
}

void ConvBlock_FFTW::inverseTransform() {
  if (setup == nullptr || !setup->hasPlans()) internalError(kFftConvFftwFile, 47);
  float* spec = VESK_STACK_FLOATS(2 * N + 4);
  const float* b = buffer.base;
  // Unpacks into scratch: the copy puts Nyquist in spec[1], so the lines after it move that value
  // to bin N and zero both imaginary parts. Scratch also serves because the inverse transform may
  // overwrite its input.
  copyFloat4Blocks(spec, b, (2 * N) / 4);
  spec[0] = b[0];
  spec[1] = 0.0f;
  spec[2 * N] = b[1];
  spec[2 * N + 1] = 0.0f;
  fftwf_execute_dft_c2r(setup->inverse, reinterpret_cast<fftwf_complex*>(spec), buffer.base);
  content = 2;
}

void ConvBlock_FFTW::multiplyAccumulate(const ConvBlock& a, const ConvBlock& b, float gain) {
  // A block with content 2 holds time samples, and adding spectra to them would be meaningless.
  // The operands' content is only reported, not tested, so the caller must have transformed both.
  if (content >= 2 || a.N != N || b.N != N) {
    fatalError("sBDC", "strange bug here, content=%d N=%d a=%d/%d b=%d/%d m=%g",
               static_cast<int>(content), static_cast<int>(N), static_cast<int>(a.content),
               static_cast<int>(a.N), static_cast<int>(b.content), static_cast<int>(b.N),
               static_cast<double>(gain));
  }
  // Every block a factory of this kind makes is a ConvBlock_FFTW.
  const auto& fa = static_cast<const ConvBlock_FFTW&>(a);
  const auto& fb = static_cast<const ConvBlock_FFTW&>(b);
  multiplyAccumulatePacked(buffer.base, fa.buffer.base, fb.buffer.base, gain, 2 * N);
}

void ConvBlock_FFTW::prefetch() {
  const char* p = reinterpret_cast<const char*>(buffer.base);
  for (size_t i = 0; i < 2 * N * sizeof(float); i += 32) _mm_prefetch(p + i, _MM_HINT_T0);
}

void ConvBlock_FFTW::clear() {
  zeroFloat4Blocks(buffer.base, buffer.simd_sz);
  content = 0;
}

void ConvBlock_FFTW::overlapAdd(SimdVector& out, SimdVector& tail) {
  if (content != 0 && content != 2) internalError(kFftConvFftwFile, 64);
  // FFTW doesn't normalize: forward followed by inverse multiplies by 2N, so N = 1024 needs
  // 1/2048. The first half is added to out, which already holds the previous tail, while the
  // second half replaces tail.
  const float k = 1.0f / static_cast<float>(2 * N);
  SimdVector head, rest;
  head.wrap(N, buffer.base);
  rest.wrap(N, buffer.base + N);
  out.addScaled(head, k);
  tail.setScaled(rest, k);
  content = 1;
}

bool FFTW_ConvBlockFactory::acceptsLength(uint64_t n) const {
  // Stricter than createBlock, which doesn't test the prime factors. The upper bound keeps 2N
  // within a positive int, as FFTW's planner takes it.
  return n != 0 && (2 * n) % 32 == 0 && n <= 0x3FFFFFFF && onlySmallPrimes(2 * n / 4);
}

ConvBlock* FFTW_ConvBlockFactory::createBlock(uint64_t n) {
  // The transform works on 2N points, a positive multiple of 32.
  if (n == 0 || (2 * n) % 32 != 0 || n > 0x3FFFFFFF) internalError(kFftConvFftwFile, 30);
  FftwSetup* record = nullptr;
  // Held through resize(), so a second thread asking for the same length waits and finds finished
  // plans. The planner mutex is taken inside this one; keep that order.
  setupMutex.lock();
  for (FftwSetup& s : setups) {
    if (s.N == n) {
      record = &s;
      break;
    }
  }
  if (record == nullptr) {
    setups.emplace_back();
    // Blocks keep this pointer after the lock is released, so setups must not move its elements
    // when it grows.
    record = &setups.back();
    record->resize(n);
  }
  setupMutex.unlock();
  return new ConvBlock_FFTW(n, record);
}

OrderedRealFft2048::OrderedRealFft2048() {
  MutexLock lock(fftwPlannerMutex());
  float* real = static_cast<float*>(fftwf_malloc(kPoints * sizeof(float)));
  fftwf_complex* spec =
      static_cast<fftwf_complex*>(fftwf_malloc((kPoints / 2 + 1) * sizeof(fftwf_complex)));
  if (real == nullptr || spec == nullptr) fatalError("badl", "bad_alloc");
  plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kPoints), real, spec, kPlanFlags);
  fftwf_free(spec);
  fftwf_free(real);
  if (plan_ == nullptr) fatalError("badl", "bad_alloc");
}

OrderedRealFft2048::~OrderedRealFft2048() {
  // Destroying a plan touches the planner's shared state too, hence the same lock as for making
  // it.
  MutexLock lock(fftwPlannerMutex());
  fftwf_destroy_plan(plan_);
}

void OrderedRealFft2048::transform(const float* in, float* out) const {
  // Copying to aligned scratch frees callers from any alignment duty, and since `in` is read in
  // full before `out` is written, both may be the same array.
  float* real = VESK_STACK_FLOATS(kPoints);
  float* spec = VESK_STACK_FLOATS(kPoints + 2);
  memcpy(real, in, kPoints * sizeof(float));
  fftwf_execute_dft_r2c(plan_, real, reinterpret_cast<fftwf_complex*>(spec));
  out[0] = spec[0];
  // Nyquist goes next to DC, and bins 1 to kPoints/2 - 1 follow in rising order. The values are
  // left unscaled.
  out[1] = spec[kPoints];
  memcpy(out + 2, spec + 2, (kPoints - 2) * sizeof(float));
}

}  // namespace vesk
