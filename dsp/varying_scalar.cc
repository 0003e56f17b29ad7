/*
 * Implements two kinds of parameter ramp and a stateless 2-D noise function. For a ramp, setTarget
 * works out one increment or factor in advance, and step applies it while counting steps down.
 * When the count reaches zero, step either puts the value exactly on the target or starts a short
 * follow-up ramp if rounding left too large a gap. step must not run with steps at 0, because the
 * count would pass below zero; the inline callers in the header test for that.
 */
#include "dsp/varying_scalar.h"

#include <algorithm>
#include <cmath>

#include "bas/error.h"
#include "bas/whole_number.h"

namespace vesk {

namespace {

constexpr float kTargetBound = 1e20f;

// The range test is negated so that NaN, which fails both comparisons, is caught along with
// infinities and huge values.
void checkTarget(float t) {
  if (!(t > -kTargetBound && t < kTargetBound)) internalError("dsp/varying_scalar.cc", 16);
}

}  // namespace

void VaryingScalar::setTarget(float t, float stepCount) {
  target = t;
  steps = truncateToInt32(stepCount);
  // Going from 0 to 1 in 4 steps gives an increment of 0.25. A zero count or a gap under 1e-6
  // lands at once, and steps stays 0 so that advance() leaves the value alone.
  if (steps != 0 && std::fabs(t - value) >= 1e-6f) {
    increment = (t - value) / static_cast<float>(static_cast<uint32_t>(steps));
  } else {
    value = t;
    steps = 0;
    increment = 0.0f;
  }
}

void VaryingScalar::step() {
  value += increment;
  steps -= 1;
  if (steps != 0) return;
  // Rounding can leave the ramp short of its target: finish with a short second ramp rather
  // than a jump. A second ramp whose steps vanish in the value's rounding (large values) would
  // never arrive, so the value snaps to the target instead.
  if (std::fabs(value - target) >= 0.01f) {
    // The fraction is 1/64 and must match the 64 steps set below: a gap of 0.64 is closed by 0.01
    // per step.
    const float correction = (target - value) * 0.015625f;
    // Near 1e9 neighbouring floats are 64 apart, so a gap of 64 gives a correction of 1, which the
    // addition loses.
    if (value + correction != value) {
      steps = 64;
      increment = correction;
      return;
    }
  }
  value = target;
}

void ExpVaryingScalar::jump(float t) {
  target = t;
  value = t;
  factor = 1.0f;
  steps = 0;
}

void ExpVaryingScalar::setFactor(float perStep) {
  float T, V;
  if (target > 0.0f || (target == 0.0f && value >= 0.0f)) {
    T = std::max(target, 1e-6f);
    V = std::max(value, 1e-6f);
  } else {
    T = std::min(target, -1e-6f);
    V = std::min(value, -1e-6f);
  }
  factor = std::exp(std::clamp(std::log(T / V) * perStep, -20.0f, 20.0f));
}

void ExpVaryingScalar::setTarget(float t, float stepCount) {
  checkTarget(t);
  const int32_t s = truncateToInt32(stepCount);
  // Multiplying by a positive factor can't change the sign, so a target across zero is reached by
  // a jump.
  if (value * t < 0.0f && s != 0) {
    jump(t);
    return;
  }
  target = t;
  steps = s;
  // The zero test must come before the division by s below.
  if (s == 0 || std::fabs(t - value) < 1e-6f) {
    jump(t);
    return;
  }
  setFactor(1.0f / static_cast<float>(s));
}

void ExpVaryingScalar::step() {
  float base = value;
  // Zero times any factor stays zero, so the ramp starts from a tiny value on the target's side.
  if (base == 0.0f) base = target <= 0.0f ? -1e-6f : 1e-6f;
  value = base * factor;
  steps -= 1;
  if (steps != 0) return;
  // For positive values this accepts an error of about 0.01 percent: with target 100, a value of
  // 99.98 starts another ramp while 99.995 snaps to the target.
  if (0.9999f * target > value || target < 0.9999f * value) {
    checkTarget(target);
    if (value * target < 0.0f) {
      jump(target);
      return;
    }
    // Four steps pair with the 0.25 passed to setFactor; jump() sets the count back to 0 if the
    // gap is already negligible.
    steps = 4;
    if (std::fabs(target - value) < 1e-6f) {
      jump(target);
      return;
    }
    setFactor(0.25f);
  } else {
    value = target;
  }
}

namespace {

// The published permutation of improved gradient noise.
constexpr uint8_t kPermutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,
    103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,
    0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149,
    56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187,
    208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186,
    3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248,
    152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,
    150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,
    215, 61,  156, 180};

inline int perm(int i) { return kPermutation[i & 255]; }

inline float fade(float u) { return u * u * u * (u * (u * 6.0f - 15.0f) + 10.0f); }

inline float lerp(float w, float a, float b) { return a + w * (b - a); }

// The low three bits of h pick one of eight gradients, (±1, ±2) or (±2, ±1). For example, h = 0
// gives a + 2b and h = 5 gives 2a - b.
inline float grad(int h, float a, float b) {
  h &= 7;
  const float u = h < 4 ? a : b;
  const float v = h < 4 ? b : a;
  return ((h & 1) ? -u : u) + ((h & 2) ? -2.0f * v : 2.0f * v);
}

}  // namespace

float gradientNoise2D(int32_t px, int32_t py, float x, float y) {
  // Truncation goes toward zero, so one is subtracted for inputs at or below zero: -0.3 falls in
  // cell -1 with fraction 0.7. Exactly 0 also falls in cell -1, with fraction 1, where the fade
  // weight selects corner 0 completely.
  int ix0 = x > 0.0f ? static_cast<int>(x) : static_cast<int>(x) - 1;
  int iy0 = y > 0.0f ? static_cast<int>(y) : static_cast<int>(y) - 1;
  const float fx0 = x - static_cast<float>(ix0);
  const float fy0 = y - static_cast<float>(iy0);
  const float fx1 = fx0 - 1.0f;
  const float fy1 = fy0 - 1.0f;
  // The far corner wraps with the period: with px = 4, cell 3 has corner 0 on its right, so the
  // pattern joins up. It is derived before ix0 itself is reduced.
  const int ix1 = ((ix0 + 1) % px) & 255;
  const int iy1 = ((iy0 + 1) % py) & 255;
  ix0 = (ix0 % px) & 255;
  iy0 = (iy0 % py) & 255;
  const float s = fade(fx0);
  const float t = fade(fy0);
  // ix + P[iy] stays below 512; masking into the single table gives the doubled table's entry.
  const float lo = lerp(t, grad(perm(ix0 + perm(iy0)), fx0, fy0),
                        grad(perm(ix0 + perm(iy1)), fx0, fy1));
  const float hi = lerp(t, grad(perm(ix1 + perm(iy0)), fx1, fy0),
                        grad(perm(ix1 + perm(iy1)), fx1, fy1));
  return 0.507f * lerp(s, lo, hi);
}

}  // namespace vesk
