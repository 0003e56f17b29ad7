// Aligned float vector organised in lanes of four floats: the storage under every audio
// buffer, kernel and FFT work area. Owns its storage or views memory owned elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

class SimdVector {
 public:
  static constexpr uint8_t kLocked = 1;  // a view of foreign memory
  static constexpr uint8_t kOwned = 2;   // frees its storage

  SimdVector() = default;
  explicit SimdVector(size_t n);
  SimdVector(const SimdVector& other);
  explicit SimdVector(const std::vector<float>& values);
  // Takes the other's storage and flags; the other is left empty and owned.
  SimdVector(SimdVector&& other) noexcept;
  ~SimdVector();

  // Copies content and size as assign does.
  SimdVector& operator=(const SimdVector& other);
  // Releases owned storage (without poisoning) and takes the other's storage and flags.
  SimdVector& operator=(SimdVector&& other) noexcept;

  // Turns a fresh vector into a view of n floats at p (16-byte aligned).
  void wrap(size_t n, float* p);
  // As wrap, for a vector that may own storage: frees it first.
  void rewrap(size_t n, float* p);
  // Shrinking and growth within the capacity keep the content; growth beyond reallocates and
  // leaves poison in the new floats. The tail floats are zeroed either way.
  void resize(size_t n);
  void assign(const SimdVector& other);
  void swap(SimdVector& other);

  void addScaled(const SimdVector& other, float k);
  void add(const SimdVector& other);
  void setScaled(const SimdVector& other, float k);
  void scale(float k);
  void addScalar(float k);
  float peakAbs() const;
  void minMax(float& lo, float& hi) const;
  bool isZero() const;
  // Linear interpolation between float floor(pos) and the one after it.
  float interpolate(float pos) const;

  size_t size() const { return sz; }
  float* data() { return base; }
  const float* data() const { return base; }
  float& operator[](size_t i) { return base[i]; }
  float operator[](size_t i) const { return base[i]; }
  bool isLocked() const { return (flags & kLocked) != 0; }
  bool isOwned() const { return (flags & kOwned) != 0; }

  float* base = nullptr;
  uint64_t sz = 0;
  uint64_t simd_sz = 0;
  uint64_t max_simd_sz = 0;
  uint8_t flags = kOwned;

 private:
  // Replaces the storage by a poisoned block of ceil(n / 4) lanes; sizes are the caller's.
  void reallocate(size_t n);
  void setSizeZeroTail(size_t n);
  void zeroTail();
};

// n lanes of four floats at 16-byte aligned addresses.
void zeroFloat4Blocks(float* p, size_t n);
void copyFloat4Blocks(float* dst, const float* src, size_t n);

}  // namespace vesk
