// Lowers the sample rate of a signal by a whole factor: a low-pass whose stopband begins at the
// lower rate's Nyquist frequency, so that nothing above it folds back, then one sample kept of
// every `factor`. Voices computed at a multiple of the output rate hand their sound on through
// it.
#pragma once

#include <array>
#include <cstdint>

namespace vesk {

class Decimator {
 public:
  static constexpr int kSections = 6;
  static constexpr uint32_t kMaxFactor = 8;

  struct Section {
    double b1, a1, a2, gain;  // numerator 1 + b1 z^-1 + z^-2 (zeros on the unit circle)
  };
  // The cascade for one factor (2 to kMaxFactor), the same at every rate: the filter is
  // designed relative to the input rate.
  static const std::array<Section, kSections>& sections(uint32_t factor);

  // A factor outside 2 to kMaxFactor is an internal error.
  explicit Decimator(uint32_t factor = 2);
  uint32_t factor() const { return factor_; }
  void clear();
  // `in` holds factor x `frames` samples at the input rate, `out` receives `frames`.
  void process(const float* in, float* out, uint32_t frames);
  // Two signals through two decimators of one factor at once: each section's recursion waits
  // on its previous sample, so two independent ones cost little more than one.
  static void processPair(Decimator& a, const float* inA, float* outA, Decimator& b,
                          const float* inB, float* outB, uint32_t frames);
  // Several signals, each through its own decimator (all of one factor), stepped together in
  // vector lanes: each result is bit for bit what process gives for that signal alone.
  static void processEach(Decimator* const* decimators, const float* const* in,
                          float* const* out, uint32_t count, uint32_t frames);

 private:
  friend struct DecimatorLanes;

  const std::array<Section, kSections>* sections_;
  uint32_t factor_;
  double state_[kSections][2] = {};
};

}  // namespace vesk
