/*
 * Implements an aligned float vector whose arithmetic runs over whole four-float SSE lanes. Sizes
 * are kept twice, as floats in sz and as lanes in simd_sz, while max_simd_sz holds the capacity;
 * floats between sz and the end of the last lane form a tail that owned vectors keep at zero.
 * Growth goes through setSizeZeroTail and reallocate, which accept only owned storage, whereas a
 * view can be resized within its capacity. The ownership flag decides whether the destructor frees
 * the memory.
 */
#include "dsp/simd_vector.h"

#include <xmmintrin.h>

#include <cstring>

#include "bas/cpu_fpu.h"
#include "bas/env.h"
#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kSimdVectorFile = "dsp/simd_vector.cc";
constexpr size_t kMaxFloats = 0x7FFFFFFE;

// Rounds up, so 5 floats take 2 lanes and 0 floats take none.
inline size_t lanesFor(size_t n) { return (n + 3) / 4; }

// Reading memory nobody wrote shows up at once as infinities and NaNs.
#if defined(_WIN32)
constexpr uint32_t kPoison[4] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7FC00001u};
#else
constexpr uint32_t kPoison[4] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7FA00000u};
#endif

void poisonLanes(float* p, size_t lanes) {
  for (size_t i = 0; i < lanes; ++i) memcpy(p + 4 * i, kPoison, sizeof kPoison);
}

inline bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

}  // namespace

// n counts lanes, not floats: n = 6 clears 24 floats, four lanes in the unrolled loop and two in
// the remainder. The aligned stores fault on an address that is not a multiple of 16.
void zeroFloat4Blocks(float* p, size_t n) {
  const __m128 z = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_store_ps(p + 4 * i, z);
    _mm_store_ps(p + 4 * i + 4, z);
    _mm_store_ps(p + 4 * i + 8, z);
    _mm_store_ps(p + 4 * i + 12, z);
  }
  for (; i < n; ++i) _mm_store_ps(p + 4 * i, z);
}

void copyFloat4Blocks(float* dst, const float* src, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_load_ps(src + 4 * i);
    const __m128 b = _mm_load_ps(src + 4 * i + 4);
    const __m128 c = _mm_load_ps(src + 4 * i + 8);
    const __m128 d = _mm_load_ps(src + 4 * i + 12);
    _mm_store_ps(dst + 4 * i, a);
    _mm_store_ps(dst + 4 * i + 4, b);
    _mm_store_ps(dst + 4 * i + 8, c);
    _mm_store_ps(dst + 4 * i + 12, d);
  }
  for (; i < n; ++i) _mm_store_ps(dst + 4 * i, _mm_load_ps(src + 4 * i));
}

// Unlike growth through resize, this clears the whole block, so no poison remains. For n = 0 base
// stays null.
SimdVector::SimdVector(size_t n) {
  reallocate(n);
  sz = n;
  simd_sz = max_simd_sz = lanesFor(n);
  if (base != nullptr) zeroFloat4Blocks(base, simd_sz);
}

// The flags keep their default, so a copy of a view owns its storage.
SimdVector::SimdVector(const SimdVector& other) {
  if (other.sz == 0) return;
  reallocate(other.sz);
  sz = other.sz;
  simd_sz = max_simd_sz = lanesFor(sz);
  copyFloat4Blocks(base, other.base, simd_sz);
  // A view's tail belongs to its owner and may hold anything; ours is zero.
  zeroTail();
}

SimdVector::SimdVector(const std::vector<float>& values) {
  if (values.empty()) return;
  reallocate(values.size());
  sz = values.size();
  simd_sz = max_simd_sz = lanesFor(sz);
  zeroTail();
  for (size_t i = 0; i < sz; ++i) base[i] = values[i];
}

SimdVector::SimdVector(SimdVector&& other) noexcept
    : base(other.base),
      sz(other.sz),
      simd_sz(other.simd_sz),
      max_simd_sz(other.max_simd_sz),
      flags(other.flags) {
  // The source must drop the pointer or both destructors would free it. Marking it owned also lets
  // a moved-from view allocate again later.
  other.base = nullptr;
  other.sz = other.simd_sz = other.max_simd_sz = 0;
  other.flags = static_cast<uint8_t>((other.flags & ~kLocked) | kOwned);
}

SimdVector::~SimdVector() {
  if (isOwned() && base != nullptr) alignedFree(base);
}

SimdVector& SimdVector::operator=(const SimdVector& other) {
  if (this != &other) assign(other);
  return *this;
}

SimdVector& SimdVector::operator=(SimdVector&& other) noexcept {
  if (this == &other) return *this;
  if (isOwned() && base != nullptr) alignedFree(base);
  base = other.base;
  sz = other.sz;
  simd_sz = other.simd_sz;
  max_simd_sz = other.max_simd_sz;
  flags = other.flags;
  other.base = nullptr;
  other.sz = other.simd_sz = other.max_simd_sz = 0;
  other.flags = static_cast<uint8_t>((other.flags & ~kLocked) | kOwned);
  return *this;
}

// Does not free a previous block, so calling it on a vector that owns storage would lose that
// block; rewrap covers that case. The capacity becomes exactly the lanes needed for n.
void SimdVector::wrap(size_t n, float* p) {
  if (!aligned16(p)) internalError(kSimdVectorFile, 379);
  base = p;
  sz = n;
  simd_sz = max_simd_sz = lanesFor(n);
  flags = static_cast<uint8_t>((flags | kLocked) & ~kOwned);
}

void SimdVector::rewrap(size_t n, float* p) {
  if (isOwned() && base != nullptr) alignedFree(base);
  base = nullptr;
  wrap(n, p);
}

// The old content is discarded, not copied. max_simd_sz must still describe the old block on
// entry, because it sets how many lanes are poisoned before the free; callers therefore update it
// afterwards.
void SimdVector::reallocate(size_t n) {
  if (!isOwned()) internalError(kSimdVectorFile, 420);
  if (base != nullptr) {
    poisonLanes(base, max_simd_sz);
    alignedFree(base);
    base = nullptr;
  }
  if (n > kMaxFloats) internalError(kSimdVectorFile, 426);
  if (n == 0) return;
  // Either alignment satisfies the 16-byte requirement of the aligned loads and stores used here.
  const size_t alignment = (cpuFeatures & CpuFeature::AVX) != 0 ? 32 : 16;
  void* block = alignedAlloc(16 * lanesFor(n), alignment);
  if (block == nullptr) fatalError("badl", "bad_alloc");
  base = static_cast<float*>(block);
  poisonLanes(base, lanesFor(n));
}

void SimdVector::zeroTail() {
  for (size_t i = sz; i < 4 * simd_sz; ++i) base[i] = 0.0f;
}

void SimdVector::setSizeZeroTail(size_t n) {
  // The capacity is compared in floats: with 2 lanes, a size of 8 still fits and 9 reallocates. A
  // view cannot grow past its lanes, since its memory belongs to someone else.
  if (n > 4 * max_simd_sz) {
    if (isLocked() || !isOwned()) internalError(kSimdVectorFile, 389);
    reallocate(n);
    max_simd_sz = lanesFor(n);
  }
  sz = n;
  simd_sz = lanesFor(n);
  zeroTail();
}

void SimdVector::resize(size_t n) { setSizeZeroTail(n); }

// Into a view with enough capacity this writes through to the viewed memory.
void SimdVector::assign(const SimdVector& other) {
  if (this == &other) return;
  setSizeZeroTail(other.sz);
  if (simd_sz != 0) copyFloat4Blocks(base, other.base, simd_sz);
  // The whole-lane copy can bring in non-zero tail floats from a view, so the tail is cleared
  // again.
  zeroTail();
}

void SimdVector::swap(SimdVector& other) {
  // The flags are not exchanged, so both sides must have the same ownership; otherwise a block
  // could be freed by the wrong side or not at all.
  if (isOwned() != other.isOwned()) internalError(kSimdVectorFile, 459);
  if (isOwned() && (isLocked() || other.isLocked())) internalError(kSimdVectorFile, 460);
  std::swap(base, other.base);
  std::swap(sz, other.sz);
  std::swap(simd_sz, other.simd_sz);
  std::swap(max_simd_sz, other.max_simd_sz);
}

// Equal sizes mean equal lane counts, so one loop bound serves both vectors. Tails are processed
// as well, and zero tails stay zero for a finite k.
void SimdVector::addScaled(const SimdVector& other, float k) {
  if (sz != other.sz) internalError(kSimdVectorFile, 194);
  const __m128 kk = _mm_set1_ps(k);
  float* d = base;
  const float* s = other.base;
  size_t i = 0;
  // Product then sum, never fused: results must not depend on the instruction set.
  for (; i + 2 <= simd_sz; i += 2) {
    // Hints at data 64 floats ahead; a prefetch beyond the end of the buffer does not fault.
    _mm_prefetch(reinterpret_cast<const char*>(s + 4 * i + 64), _MM_HINT_T0);
    const __m128 a = _mm_add_ps(_mm_load_ps(d + 4 * i), _mm_mul_ps(_mm_load_ps(s + 4 * i), kk));
    const __m128 b =
        _mm_add_ps(_mm_load_ps(d + 4 * i + 4), _mm_mul_ps(_mm_load_ps(s + 4 * i + 4), kk));
    _mm_store_ps(d + 4 * i, a);
    _mm_store_ps(d + 4 * i + 4, b);
  }
  for (; i < simd_sz; ++i) {
    const __m128 a = _mm_add_ps(_mm_load_ps(d + 4 * i), _mm_mul_ps(_mm_load_ps(s + 4 * i), kk));
    _mm_store_ps(d + 4 * i, a);
  }
}

void SimdVector::add(const SimdVector& other) {
  if (sz != other.sz) internalError(kSimdVectorFile, 231);
  float* d = base;
  const float* s = other.base;
  size_t i = 0;
  for (; i + 4 <= simd_sz; i += 4) {
    _mm_prefetch(reinterpret_cast<const char*>(s + 4 * i + 64), _MM_HINT_T0);
    for (size_t j = 0; j < 4; ++j) {
      float* dj = d + 4 * (i + j);
      _mm_store_ps(dj, _mm_add_ps(_mm_load_ps(dj), _mm_load_ps(s + 4 * (i + j))));
    }
  }
  for (; i < simd_sz; ++i) {
    _mm_store_ps(d + 4 * i, _mm_add_ps(_mm_load_ps(d + 4 * i), _mm_load_ps(s + 4 * i)));
  }
}

void SimdVector::setScaled(const SimdVector& other, float k) {
  if (sz != other.sz) internalError(kSimdVectorFile, 257);
  const __m128 kk = _mm_set1_ps(k);
  float* d = base;
  const float* s = other.base;
  size_t i = 0;
  for (; i + 4 <= simd_sz; i += 4) {
    _mm_prefetch(reinterpret_cast<const char*>(s + 4 * i + 64), _MM_HINT_T0);
    for (size_t j = 0; j < 4; ++j) {
      _mm_store_ps(d + 4 * (i + j), _mm_mul_ps(_mm_load_ps(s + 4 * (i + j)), kk));
    }
  }
  for (; i < simd_sz; ++i) _mm_store_ps(d + 4 * i, _mm_mul_ps(_mm_load_ps(s + 4 * i), kk));
}

void SimdVector::scale(float k) {
  const __m128 kk = _mm_set1_ps(k);
  float* d = base;
  size_t i = 0;
  for (; i + 4 <= simd_sz; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      float* dj = d + 4 * (i + j);
      _mm_store_ps(dj, _mm_mul_ps(_mm_load_ps(dj), kk));
    }
  }
  for (; i < simd_sz; ++i) _mm_store_ps(d + 4 * i, _mm_mul_ps(_mm_load_ps(d + 4 * i), kk));
}

void SimdVector::addScalar(float k) {
  const __m128 kk = _mm_set1_ps(k);
  for (size_t i = 0; i < simd_sz; ++i) {
    _mm_store_ps(base + 4 * i, _mm_add_ps(_mm_load_ps(base + 4 * i), kk));
  }
  // The loop also adds k to the tail: with 6 floats and k = 0.5, floats 6 and 7 become 0.5 and
  // must be reset.
  zeroTail();
}

// Tracks the largest and smallest values separately and negates the smallest: 0.2 and -0.7 leave
// hi = 0.2 and lo = -0.7, so the peak is 0.7.
float SimdVector::peakAbs() const {
  // Both running extremes start at 0, so tail zeros are harmless and the result is >= 0.
  __m128 hi = _mm_setzero_ps();
  __m128 lo = _mm_setzero_ps();
  for (size_t i = 0; i < simd_sz; ++i) {
    const __m128 x = _mm_load_ps(base + 4 * i);
    hi = _mm_max_ps(hi, x);
    lo = _mm_min_ps(lo, x);
  }
  alignas(16) float h[4], l[4];
  _mm_store_ps(h, hi);
  _mm_store_ps(l, lo);
  float peak = 0.0f;
  for (int j = 0; j < 4; ++j) {
    if (h[j] > peak) peak = h[j];
    if (-l[j] > peak) peak = -l[j];
  }
  return peak;
}

void SimdVector::minMax(float& lo, float& hi) const {
  if (sz == 0) {
    lo = hi = 0.0f;
    return;
  }
  // Only full lanes go through SIMD, because tail zeros would distort the result. For 2, 3, 5, 4,
  // 6 the first four use a lane and the 6 is compared on its own; including the tail would report
  // a minimum of 0 instead of 2.
  const size_t full = sz / 4;
  if (full == 0) {
    lo = hi = base[0];
  } else {
    __m128 mn = _mm_load_ps(base);
    __m128 mx = mn;
    for (size_t i = 1; i < full; ++i) {
      const __m128 x = _mm_load_ps(base + 4 * i);
      mn = _mm_min_ps(mn, x);
      mx = _mm_max_ps(mx, x);
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, mn);
    _mm_store_ps(b, mx);
    lo = a[0];
    hi = b[0];
    for (int j = 1; j < 4; ++j) {
      if (a[j] < lo) lo = a[j];
      if (b[j] > hi) hi = b[j];
    }
  }
  for (size_t i = 4 * full; i < sz; ++i) {
    if (base[i] < lo) lo = base[i];
    if (base[i] > hi) hi = base[i];
  }
}

// Sums squares so that opposite signs cannot cancel. A value so small that its square underflows
// to zero counts as zero, and a NaN makes the result false.
bool SimdVector::isZero() const {
  __m128 acc = _mm_setzero_ps();
  for (size_t i = 0; i < simd_sz; ++i) {
    const __m128 x = _mm_load_ps(base + 4 * i);
    acc = _mm_add_ps(acc, _mm_mul_ps(x, x));
  }
  alignas(16) float a[4];
  _mm_store_ps(a, acc);
  return (a[0] + a[1]) + (a[2] + a[3]) == 0.0f;
}

float SimdVector::interpolate(float pos) const {
  // A negative, NaN or huge position would make the conversion undefined: same error.
  if (!(pos >= 0.0f && pos < static_cast<float>(sz))) internalError(kSimdVectorFile, 140);
  const size_t i = static_cast<size_t>(pos);
  // The last float has no successor, so with 4 floats a position of 3.0 passes the first check and
  // is refused here.
  if (!(i + 1 < sz)) internalError(kSimdVectorFile, 140);
  // For pos = 2.25 the result is 0.75 of float 2 plus 0.25 of float 3.
  const float f = pos - static_cast<float>(i);
  return (1.0f - f) * base[i] + f * base[i + 1];
}

}  // namespace vesk
