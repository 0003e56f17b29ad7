#include "eng/tuning_presets.h"

#include <cmath>

#include "bas/error.h"
#include "eng/param.h"

namespace vesk {

namespace {

constexpr double kCentsPerNeper = 1731.2340490667561;  // 1200 / ln 2

// Ratios of C# .. B to C for the unequal presets 2..5 (C itself is 1).
const float kRatios[4][11] = {
    {1.04166663f, 1.125f, 1.18518519f, 1.25f, 1.33333337f, 1.40625f, 1.5f, 1.5625f,
     1.66666663f, 1.77777779f, 1.875f},
    {1.04490685f, 1.11803401f, 1.19627905f, 1.25f, 1.33748055f, 1.39754248f, 1.49534881f,
     1.5625f, 1.67185092f, 1.78885448f, 1.86918604f},
    {1.05353165f, 1.11893857f, 1.18520796f, 1.25202346f, 1.33334184f, 1.4047178f, 1.49595356f,
     1.58028734f, 1.6738801f, 1.77780044f, 1.87802327f},
    {1.05349791f, 1.11740005f, 1.18518519f, 1.25279999f, 1.33333337f, 1.40466392f,
     1.49489999f, 1.58024693f, 1.67040002f, 1.77777779f, 1.87919998f},
};

// Pythagorean deviations from equal temperament, in twelfths of the comma.
const int kPythagoreanExponents[12] = {-3, -8, -1, -6, 1, -4, 3, -2, -7, 0, -5, 2};

}  // namespace

void tuningPresetCents(uint32_t preset, std::vector<float>& out) {
  if (preset > 6) internalError("eng/tuning_presets.cc", 60);
  out.resize(12);
  if (preset == 0 || preset == 6) {
    for (int k = 1; k <= 11; ++k) out[k - 1] = static_cast<float>(100 * k);
  } else if (preset == 1) {
    const double q = 1.0011298656463623;
    float r[12];
    for (int k = 0; k < 12; ++k) r[k] = static_cast<float>(std::pow(q, kPythagoreanExponents[k]));
    for (int k = 1; k <= 11; ++k) {
      const float quotient = r[k] / r[0];
      out[k - 1] = static_cast<float>(100.0 * k + std::log(double(quotient)) * kCentsPerNeper);
    }
  } else {
    const float* r = kRatios[preset - 2];
    for (int k = 1; k <= 11; ++k) {
      const float quotient = r[k - 1] / 1.0f;
      out[k - 1] = static_cast<float>(std::log(double(quotient)) * kCentsPerNeper);
    }
  }
  out[11] = 1200.0f;
}

void TuningTable::compute(const Param& param) {
  compute(param.organ.diapason, param.mix.temperament);
}

void TuningTable::compute(float diapasonHz, uint32_t temperament) {
  freq.resize(128);
  note.resize(128);
  base = 2.0;
  diapason = diapasonHz;
  std::vector<float> cents;
  tuningPresetCents(temperament, cents);
  const float x = 1.0f / 12.0f;
  for (int i = 0; i < 128; ++i) {
    // Each note keeps its octave; C sits at its equal-tempered pitch and the other pitch
    // classes at the preset's distance above it.
    const int pc = i % 12;
    const float p = pc == 0 ? 0.0f : cents[pc - 1];
    note[i] = static_cast<float>(i - pc) + p / 100.0f;
    const float e = (note[i] - 69.0f) * x;
    freq[i] = static_cast<float>(diapason * std::pow(base, double(e)));
  }
}

}  // namespace vesk
