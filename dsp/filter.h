// Filter design (Butterworth and shelving IIR, least-squares linear-phase FIR, windows) and the
// two filters that run four samples per step: the block biquad and the four-lane FIR.
// Frequencies are normalised to the Nyquist frequency; coefficients come in increasing delay.
#pragma once

#include <xmmintrin.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "bas/error.h"
#include "dsp/simd_vector.h"

namespace vesk {

// ---- IIR design ----------------------------------------------------------------------------

enum IirKind { kIirLowpass = 0, kIirHighpass = 1, kIirBandpass = 2 };

// Resizes a and b to n + 1 coefficients (2n + 1 for bandpass) and fills them; a[0] = 1.
void designIirFilter(unsigned n, std::vector<double>& a, std::vector<double>& b, int kind,
                     double f1, double f2);
// The arrays hold n + 1 (bandpass 2n + 1) doubles. f2 only matters for bandpass.
void designButterworth(unsigned n, double* a, double* b, int kind, double f1, double f2);

// High shelf of order 1 or 2: gain 1 at DC and gainDb at the Nyquist frequency.
void designShelvingFilter(unsigned order, std::vector<double>& a, std::vector<double>& b,
                          double gainDb, double frequency);
void designFirstOrderShelf(double* a, double* b, double gainDb, double frequency);

// Coefficients of prod (1 - r_k z^-1); c[0] = 1.
std::vector<std::complex<double>> polynomialFromRoots(
    const std::vector<std::complex<double>>& roots);

// One second-order section prepared to produce four outputs per step without recursion
// inside the step.
struct SimdBiquad {
  SimdBiquad() : state(4), block(32) {}

  float b2 = 0, na2 = 0, b1 = 0, na1 = 0, b0 = 1;  // na1 = -a1, na2 = -a2
  // x[n-1], x[n-2], y[n-1], y[n-2]
  SimdVector state;
  // Lanes 0..3: weights of (x[n+3], x[n+2], x[n+1], x[n]) on y[n+k]; lanes 4..7: weights of
  // x[n-1], x[n-2], y[n-1], y[n-2] on (y[n], ..., y[n+3]).
  SimdVector block;

  // a and b must hold three coefficients each (a first-order design is padded with zeros
  // by padToBiquad) and a[0] must be exactly 1.
  inline void setCoefficients(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != 3 || b.size() != 3) internalError("./dsp/filter.h", 285);
    if (a[0] != 1.0) internalError("./dsp/filter.h", 290);
    b2 = static_cast<float>(b[2]);
    na2 = static_cast<float>(-a[2]);
    b1 = static_cast<float>(b[1]);
    na1 = static_cast<float>(-a[1]);
    b0 = static_cast<float>(b[0]);
    reset();
    prepareBlockCoefficients();
  }
  void reset();
  void prepareBlockCoefficients();
  // Filters `frames` samples in place; frames must be a multiple of 4 and data 16-byte aligned.
  void process(float* data, size_t frames);
};

// Pads a first-order pair (two coefficients) to three with zeros; longer vectors are untouched.
void padToBiquad(std::vector<double>& a, std::vector<double>& b);

// ---- FIR design ----------------------------------------------------------------------------

// Weighted least squares over piecewise-linear bands: edges e[2b], e[2b+1] per band, one
// desired amplitude per edge, one weight per band. One response of n + 1 taps (n + 2 when an
// odd order is raised for a band reaching the Nyquist frequency) per desired vector.
// False when the linear solve failed; the responses are then zero.
bool designLeastSquaresFirBank(int n, const std::vector<double>& edges,
                               const std::vector<std::vector<double>>& desired,
                               const std::vector<double>& weights,
                               std::vector<std::vector<double>>& out);
bool designLeastSquaresFir(int n, const std::vector<double>& edges,
                           const std::vector<double>& desired, const std::vector<double>& weights,
                           std::vector<double>& out);

// Hamming-windowed lowpass of order n with its taps summing to 1.
bool designFromPrototype(int n, std::vector<double>& out, double cutoff);

// One Hamming-windowed FIR per gain curve; the curves give gains at the frequencies in Hz,
// which run from 0 to fs / 2, and the response is linear in frequency between them.
bool designFromAnalogSections(int n, const std::vector<float>& frequencies,
                              const std::vector<std::vector<float>>& gains,
                              std::vector<std::vector<float>>& out, float fs);

std::vector<double> hammingWindow(size_t n);
std::vector<double> kaiserWindow(size_t n, double beta);

// Short FIR run one lane of four samples at a time.
struct Fir4 {
  SimdVector coefficients;
  SimdVector history;  // the last `lanes` input lanes, newest at `position`
  uint32_t position = 0;
  uint32_t lanes = 0;

  void setCoefficients(const std::vector<double>& taps);
  __m128 process(__m128 input);
};

}  // namespace vesk
