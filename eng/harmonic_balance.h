// Harmonic balance of a flue pipe: the steady oscillation in which the delayed, saturating wind
// jet and the resonator's modes sustain each other, solved for the mouth velocity's harmonics
// and the sounding frequency by Newton's method on a 128-sample period. It models the voice as
// it runs at the sample rate, so that the frequency found is the one the voice sounds: the jet
// reads the mouth velocity from a delay line of whole samples, interpolated; its flow is
// differentiated backwards; the mouth loss acts on the previous sample's velocity; each mode
// responds as the voice steps it; the resonator's output passes the mouth filter. Harmonics at
// or above the Nyquist frequency are left out.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <gmm/gmm_dense_lu.h>
#include <gmm/gmm_matrix.h>

namespace vesk {

// DFT and synthesis rows of one harmonic count h over N = 128 samples.
struct HarmonicTables {
  static constexpr int N = 128;
  uint32_t h = 0;
  std::vector<std::vector<double>> ac;  // h + 1 rows: cos(2pi k t / N) / N
  std::vector<std::vector<double>> as;  // h + 1 rows: -sin(2pi k t / N) / N
  std::vector<std::vector<double>> s;   // N rows of 2h + 2: [1, 2cos.., 0, -2sin..]
};

// Process-wide tables for h = 1..30, built on first use; other counts are an internal error.
const HarmonicTables& harmonicTables(uint32_t h);

// i for i >= 0, else i + n * ceil(|i| / n).
int32_t wrapIndex(int32_t i, int32_t n);

struct HbProblem {
  int N = 128;
  double fs = 0;
  double jetGain = 0;
  double delay = 0;  // jet travel time, s
  double offset = 0;
  double drive = 0;
  double loss = 0;
  // First-order mouth filter (b0 + b1 z^-1) / (1 + a1 z^-1); the identity by default.
  double filterB0 = 1, filterB1 = 0, filterA1 = 0;
  uint32_t M = 0;
  std::vector<double> A, B, Q, omega;  // per mode
};

struct ModeledPipe;
// The problem of a built pipe, as ModeledPipe::getF0SoundHB solves it.
HbProblem hbProblemOf(const ModeledPipe& pipe);

// X holds Re c_0..c_h then Im c_0..c_h; the residual G has the same layout.
void hbResidual(const HbProblem& p, const std::vector<double>& X, double f,
                std::vector<double>& G);
void hbJacobian(const HbProblem& p, const std::vector<double>& X, double f,
                const std::vector<double>& G, gmm::dense_matrix<double>& J);
// At most 15 Newton steps, then 45 damped ones; false without convergence or on a singular
// system. With `stepsLeft`, each step spends one of them, and none left is a failure.
bool hbSolve(const HbProblem& p, std::vector<double>& X, double& f,
             uint64_t* stepsLeft = nullptr);

}  // namespace vesk
