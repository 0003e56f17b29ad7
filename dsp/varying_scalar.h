// Parameter ramps that move a value to a new target without audible jumps (linear for
// additive quantities, geometric for gains and frequencies), and the periodic 2-D gradient
// noise used for widget textures.
#pragma once

#include <cstdint>

namespace vesk {

// Linear ramp: `increment` is added once per step until `steps` reaches 0.
struct VaryingScalar {
  float value = 0.0f;
  float target = 0.0f;
  float increment = 0.0f;
  int32_t steps = 0;

  // `stepCount` is a duration in blocks or samples, truncated toward zero.
  void setTarget(float t, float stepCount);
  // The current value, then one step.
  float next() {
    const float v = value;
    advance();
    return v;
  }
  void advance() {
    if (steps != 0) step();
  }

 private:
  void step();
};

// Geometric ramp: `value` is multiplied by `factor` once per step.
struct ExpVaryingScalar {
  float value = 0.0f;
  float target = 0.0f;
  float factor = 1.0f;
  int32_t steps = 0;

  void setTarget(float t, float stepCount);
  float next() {
    const float v = value;
    if (steps != 0) step();
    return v;
  }

 private:
  void step();
  void jump(float t);
  // Factor that moves the current value to `target` in 1 / `perStep` steps; both ends are
  // pushed at least 1e-6 away from zero on the target's side so the logarithm exists.
  void setFactor(float perStep);
};

// Periodic Perlin gradient noise, roughly in -1 ... 1; periods px and py must be positive.
float gradientNoise2D(int32_t px, int32_t py, float x, float y);

}  // namespace vesk
