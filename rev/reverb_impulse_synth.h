// Synthesis of reverb impulses from a room described by data: time-varying decay spectra turned
// into FIR slices, seeded noise filtered slice by slice, room resonances and early reflections.
// Deterministic: the same parameters always give the same samples.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/simd_vector.h"
#include "eng/interpolated_data.h"
#include "rev/reverb_definition.h"

namespace vesk {

// A definition's synthesised room with the user's room values and the channel count.
struct ReverbSynthParams : ReverbSynthRoom {
  uint32_t channels = 2;
  float roomSize = 1.0f;
  float duration = 1.0f;
  float tone = 0.0f;

  // The synthesised-kind fields of a definition with the user's values of `source` (room size,
  // duration, tone and the early-reflection level added to the definition's own).
  static ReverbSynthParams fromDefinition(const ReverbDefinition& def, const ReverbSource& source,
                                          uint32_t channels);
};

struct SpectrumSlice {
  float time = 0.0f;  // seconds from the start of the impulse
  SimdVector filter;  // linear-phase FIR taps
};

// Per spectra list: what spectrumAtTime needs that does not depend on time (the mapped
// frequencies, the decay stretch per frequency and the keyed curves at the mapped frequencies),
// filled by the first call and reused by the others.
struct SpectrumCurveCache {
  bool filled = false;
  std::vector<float> mapped;
  std::vector<float> stretch;
  std::vector<std::vector<float>> curves;
  InterpolatedData keyPositions;
};

// The frequency grid of the spectra: ceil(rate / 110.25) points from 0 to the Nyquist frequency.
std::vector<float> spectrumFrequencyGrid(float synthRate);

// Level in dB at each grid point of spectra list j at time t (seconds).
std::vector<float> spectrumAtTime(const ReverbSynthParams& params, size_t j,
                                  const std::vector<float>& grid, SpectrumCurveCache& cache,
                                  float t);

// Slices every 20 ms for half a second, then 5 % further apart each, until the spectrum has
// fallen below -85 dB (and the last early reflection is passed) or 40 s.
std::vector<SpectrumSlice> buildSpectrumSlices(const ReverbSynthParams& params, size_t j);

// Marsaglia's xorshift128, seeded by an LCG chain from one word.
class Xorshift128 {
 public:
  explicit Xorshift128(uint32_t s);
  uint32_t next();
  // Uniform in [-a, a).
  float sample(float a) { return (static_cast<float>(next()) * 4.656612873e-10f - 1.0f) * a; }

 private:
  uint32_t x_, y_, z_, w_;
};

// One impulse per channel at params.synthRate; `out` is resized to params.channels.
void synthesizeReverbImpulses(const ReverbSynthParams& params, std::vector<SimdVector>& out);

// Adds the early reflections whose `late` flag equals `late`; channels may grow to hold them.
void addReflections(const ReverbSynthParams& params, std::vector<SimdVector>& channels, bool late);

}  // namespace vesk
