// Parametric equaliser: per channel, a cascade of second-order sections of sixteen kinds
// (peak, shelves, pass filters, notch, all-pass, first-order forms) whose parameters move
// through ramps; run in direct form I with the section gains gathered into one output gain.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bas/error.h"
#include "bas/math_constants.h"
#include "dsp/varying_scalar.h"

namespace vesk {

// One section as described by the parameters; a flat list writes it as the quadruple
// (frequency, gain in dB, quality factor, type).
struct EqSectionSpec {
  int32_t type = 0;
  float frequency = 1000.0f;
  float gainDb = 0.0f;
  float q = 0.7071f;
};

struct EqSection {
  int32_t type = 0;
  ExpVaryingScalar frequency;
  ExpVaryingScalar q;
  VaryingScalar gainDb;
  float sectionGain = 1.0f;
  bool active = false;  // the coefficients are recomputed at the next group
};

// One channel's chain. Pair k of `state` holds the two latest values entering section k
// (older first); the last pair holds the chain's last two outputs.
struct ParametricEqualizer {
  ExpVaryingScalar gain;
  float outputGain = 1.0f;
  bool ramping = false;
  std::vector<float> state;
  std::vector<float> rows;  // b1', b2', -a1', -a2' per section
  std::vector<EqSection> sections;
};

// Designs one section at the angle w (radians per sample, in (0, pi)). The row receives
// (b1/b0, b2/b0, a1/a0, a2/a0), the section gain M * b0 / a0.
inline void designEqSectionAtAngle(int32_t type, double w, double q, double gainDb,
                                   float row[4], float& sectionGain) {
  const double bigA = std::pow(10.0, gainDb * 0.025);
  bool negate = false;
  bool fixedAlpha = false;
  if (type == 12) {
    type = 4;
    q = 0.5;
  } else if (type == 13) {
    type = 5;
    q = 0.5;
    negate = true;
  } else if (type == 14) {
    type = 4;
    q = 0.7071067690849304;
  } else if (type == 15) {
    type = 5;
    fixedAlpha = true;
  }
  if (type < 0 || type > 11) internalError("./dsp/parametric_equalizer.h", 159);

  const double sn = std::sin(w), c = std::cos(w);
  const double alpha = fixedAlpha ? sn * 0.7071067932881648 : sn / (2.0 * q);
  const double sa = std::sqrt(bigA);
  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0, m = bigA * bigA;
  switch (type) {
    case 0:
      m = 1.0;
      break;
    case 1:
      b0 = 1 + alpha * bigA, b1 = -2 * c, b2 = 1 - alpha * bigA;
      a0 = 1 + alpha / bigA, a1 = -2 * c, a2 = 1 - alpha / bigA;
      m = 1.0;
      break;
    case 2:
      b0 = bigA * ((bigA + 1) - (bigA - 1) * c + 2 * sa * alpha);
      b1 = 2 * bigA * ((bigA - 1) - (bigA + 1) * c);
      b2 = bigA * ((bigA + 1) - (bigA - 1) * c - 2 * sa * alpha);
      a0 = (bigA + 1) + (bigA - 1) * c + 2 * sa * alpha;
      a1 = -2 * ((bigA - 1) + (bigA + 1) * c);
      a2 = (bigA + 1) + (bigA - 1) * c - 2 * sa * alpha;
      m = 1.0;
      break;
    case 3:
      b0 = bigA * ((bigA + 1) + (bigA - 1) * c + 2 * sa * alpha);
      b1 = -2 * bigA * ((bigA - 1) + (bigA + 1) * c);
      b2 = bigA * ((bigA + 1) + (bigA - 1) * c - 2 * sa * alpha);
      a0 = (bigA + 1) - (bigA - 1) * c + 2 * sa * alpha;
      a1 = 2 * ((bigA - 1) - (bigA + 1) * c);
      a2 = (bigA + 1) - (bigA - 1) * c - 2 * sa * alpha;
      m = 1.0;
      break;
    case 4:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case 5:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case 6:
      b0 = alpha, b1 = 0, b2 = -alpha;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case 7:
      b0 = 1, b1 = -2 * c, b2 = 1;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case 8:
      b0 = 1 - alpha, b1 = -2 * c, b2 = 1 + alpha;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    default: {  // 9, 10, 11: first-order forms
      const double k = std::tan(w / 2);
      const double j = (k - 1) / (k + 1);
      if (type == 9) b0 = (1 + j) / 2, b1 = (1 + j) / 2;
      if (type == 10) b0 = (1 - j) / 2, b1 = (j - 1) / 2;
      if (type == 11) b0 = j, b1 = 1;
      b2 = 0;
      a0 = 1, a1 = j, a2 = 0;
      break;
    }
  }
  if (type != 7 && std::fabs(b0) <= 1e-20) {
    // A vanishing leading coefficient: drop the leading delay-free term.
    b0 = b1, b1 = b2, b2 = 0;
    if (std::fabs(b0) <= 1e-20) internalError("./dsp/parametric_equalizer.h", 164);
  }
  if (std::fabs(a0) <= 1e-20) internalError("./dsp/parametric_equalizer.h", 164);
  row[0] = static_cast<float>(b1 / b0);
  row[1] = static_cast<float>(b2 / b0);
  row[2] = static_cast<float>(a1 / a0);
  row[3] = static_cast<float>(a2 / a0);
  sectionGain = static_cast<float>(m * b0 / a0) * (negate ? -1.0f : 1.0f);
}

// Designs one section at f (normalised to the Nyquist frequency, kept inside (0, 1)); the
// angle is rounded to single precision, as the sections have always been designed.
inline void designEqSection(int32_t type, double f, double q, double gainDb, float row[4],
                            float& sectionGain) {
  const double fc = std::min(std::max(f, 3e-5), 0.99997);
  designEqSectionAtAngle(type, static_cast<float>(kPi * fc), q, gainDb, row, sectionGain);
}

// Quadruples (frequency, gain dB, Q, type); the type must be an integer 0 ... 15.
inline std::vector<EqSectionSpec> parseEqSectionList(const std::vector<float>& values) {
  if (values.size() % 4 != 0) internalError("./dsp/parametric_equalizer.h", 207);
  std::vector<EqSectionSpec> specs;
  for (size_t i = 0; i < values.size(); i += 4) {
    const float t = values[i + 3];
    if (!(t >= 0.0f && t <= 15.0f) || t != std::floor(t))
      internalError("./dsp/parametric_equalizer.h", 210);
    EqSectionSpec s;
    s.frequency = values[i];
    s.gainDb = values[i + 1];
    s.q = values[i + 2];
    s.type = static_cast<int32_t>(t);
    specs.push_back(s);
  }
  return specs;
}

// One chain per channel, every ramp at its target and every section due for design.
inline void buildEqualizers(std::vector<ParametricEqualizer>& chains, int32_t channels,
                            float gain, const std::vector<EqSectionSpec>& specs, float fs) {
  if (channels < 0 || channels > 99) internalError("./dsp/parametric_equalizer.h", 421);
  chains.assign(static_cast<size_t>(channels), ParametricEqualizer());
  for (ParametricEqualizer& eq : chains) {
    eq.gain.setTarget(gain, 0.0f);
    eq.ramping = true;
    eq.outputGain = 1.0f;
    eq.state.assign(2 * (specs.size() + 1), 0.0f);
    eq.rows.assign(4 * specs.size(), 0.0f);
    for (const EqSectionSpec& spec : specs) {
      EqSection s;
      s.type = spec.type;
      s.frequency.setTarget(std::min(spec.frequency, 0.49975012493753124f * fs), 0.0f);
      s.gainDb.setTarget(spec.gainDb, 0.0f);
      s.q.setTarget(spec.q, 0.0f);
      s.active = true;
      eq.sections.push_back(s);
    }
    if (eq.sections.size() != specs.size()) internalError("./dsp/parametric_equalizer.h", 439);
  }
}

// Filters `channels` planar channels of `frames` samples (channel c at data + c * stride) in
// place. The channel count must match the chains and frames must be a multiple of 8.
inline void processEqualizers(std::vector<ParametricEqualizer>& chains, float* data,
                              uint32_t channels, size_t stride, size_t frames, float fs) {
  if (channels != chains.size() || frames % 8 != 0)
    internalError("./dsp/parametric_equalizer.h", 338);
  for (uint32_t ch = 0; ch < channels; ++ch) {
    ParametricEqualizer& eq = chains[ch];
    const size_t n = eq.sections.size();
    if (n == 0) continue;
    float* st = eq.state.data();
    // Keep the recursion out of denormal arithmetic once the signal has died away.
    for (size_t k = 0; k <= n; ++k)
      if (std::fabs(st[2 * k]) + std::fabs(st[2 * k + 1]) < 1e-20f) st[2 * k] = st[2 * k + 1] = 0;
    float* x = data + ch * stride;
    for (size_t g = 0; g < frames; g += 8) {
      if (eq.ramping) {
        // A ramp's last step is designed in the group after it: next() hands out the value
        // from before its step, so the chain keeps ramping until a design used the targets.
        bool any = eq.gain.steps != 0;
        eq.outputGain = eq.gain.next();
        for (size_t k = 0; k < n; ++k) {
          EqSection& s = eq.sections[k];
          if (s.active) {
            const bool moving = s.frequency.steps != 0 || s.gainDb.steps != 0 || s.q.steps != 0;
            const float f = s.frequency.next();
            const float gdb = s.gainDb.next();
            const float q = s.q.next();
            float row[4];
            designEqSection(s.type, f / (0.5f * fs), q, gdb, row, s.sectionGain);
            float* r = &eq.rows[4 * k];
            r[0] = row[0];
            r[1] = row[1];
            r[2] = -row[2];
            r[3] = -row[3];
            s.active = moving;
          }
          any = any || s.active;
          eq.outputGain *= s.sectionGain;
        }
        eq.ramping = any;
      }
      const float* rows = eq.rows.data();
      for (size_t i = g; i < g + 8; ++i) {
        float y = x[i];
        for (size_t k = 1; k <= n; ++k) {
          float* in = st + 2 * (k - 1);
          const float* out = st + 2 * k;
          const float* r = rows + 4 * (k - 1);
          const float x2 = in[0], x1 = in[1];
          const float yk = y + r[0] * x1 + r[1] * x2 + r[2] * out[1] + r[3] * out[0];
          in[0] = x1;
          in[1] = y;
          y = yk;
        }
        float* last = st + 2 * n;
        last[0] = last[1];
        last[1] = y;
        x[i] = y * eq.outputGain;
      }
    }
  }
}

}  // namespace vesk
