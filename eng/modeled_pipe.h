// Physical model of one flue pipe: geometry, the acoustic modes of its body, the wind-jet
// constants, its steady oscillation found by harmonic balance, output gains and the position of
// its radiating openings. Built off the audio thread; copied by value into the pipe generators.
#pragma once

#include <complex>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "eng/interpolated_data.h"

namespace vesk {

struct Param;
struct TuningTable;

struct ModeledPipe {
  ModeledPipe();

  // Builds or refreshes the pipe (g, r, k): recomputes only what depends on changed inputs
  // and warm-starts the harmonic balance from the previous solution.
  void build(const Param& param, const TuningTable& tuning, uint32_t g, uint32_t r, uint32_t k,
             uint32_t position, bool autoTune);
  // Retunes the resonator until the sounding frequency meets f0; on failure leaves the pipe
  // exactly as it was.
  void autoTune();

  // Resonator model.
  std::vector<std::complex<double>> admittance(const std::vector<double>& freqs) const;
  std::vector<double> findPeaks(uint32_t n, double x) const;
  void fitModes(uint32_t n);
  void computeResonator();
  // The same, false (and the pipe's modes meaningless) when no resonance can be found.
  bool tryComputeResonator();

  // Harmonic balance; on success writes fSound, hbAmp, hbPhase and maxSlope.
  bool getF0SoundHB();

  void swap(ModeledPipe& other);

  uint32_t ik, ir, ip;
  double rho, c, eta;
  double note;
  double f0;
  double fRes;
  double fHelmholtz;
  uint32_t sectionType, endingType;
  double y0;
  double h;
  double W;
  double mouthWidth;
  double area;
  double mouthArea;
  double helmholtzA, helmholtzB;
  double length;
  double nominalLength;
  double halfWave;
  double radius;
  double chimneyLength, chimneyRadius;
  double auxThickness, wallThickness;
  uint32_t modeCount, hbModeCount, plannedModeCount;
  std::vector<double> modeFreq, modeQ, modeA, modeB, modeEnd, modeZero, modePressure;
  double thStart, thPlat, thStop, thLim, deltaTh;
  double tAttack, tRelease;
  int32_t ntfo;
  double du1;
  double levelDb;
  uint32_t radiatorCount;
  std::vector<float> radiatorX, radiatorY, radiatorZ;
  double falias;
  // The rate the voice runs at and its block: the device's, or for a treble pipe a multiple
  // of it (`decimation`), whose sound is then brought down to the device's rate.
  double sampleRate;
  uint32_t nchunk;
  uint32_t decimation;
  double uStart, uPlat, uStop, uLim, uDelta;
  double jetDelayLim;
  double bOverH, jetGrowth, cp, venaContracta;
  double turbAttackDb, turbSteadyDb, turbHnDb;
  uint32_t randomSeed, filterType;
  double boostAttack, initBufferAmp;
  InterpolatedData boostMask;
  double gainNorm, gain;
  std::vector<double> hbAmp, hbPhase;
  double maxSlope;
  double fSound;
  uint8_t fresh;
  // Set when the model cannot be built at this rate (its pitch at or above the Nyquist
  // frequency, or no steady oscillation found): the pipe stays silent, the organ plays on.
  uint8_t silent;
  // Newton steps the harmonic balance may still take; the largest count stands for no bound.
  // Only the search for a pipe's oscillation is bounded, by searchNewtonSteps().
  uint64_t newtonStepsLeft;
  // A pipe of the built-in organ with 17 or more samples per period at its own rate finds its
  // oscillation in at most 24 steps, a hand-voiced chimney pipe of the tests in about 1200; a
  // voicing too weak to sound searches some 35000 before failing, seconds per pipe.
  static constexpr uint64_t kSearchNewtonSteps = 2000;
  // The bound on this pipe's search, from its pitch and rate: kSearchNewtonSteps from 14
  // samples per period up, and as the square of 14 over the samples per period below.
  uint64_t searchNewtonSteps() const;

  double outputRate() const { return sampleRate / decimation; }
  // The voice's jet delay line: twice the travel at the onset velocity, but never under three
  // samples, so that a small pipe at a low rate still fits its read at rest (the travel plus
  // the next sample).
  size_t jetDelayLineLength() const;
  // Whether the voice, primed at the rest velocity, reads its jet within that line.
  bool jetFitsItsDelayLine() const;
  uint32_t outputFrames() const { return nchunk / decimation; }

 private:
  // Warns that the pipe is left silent and why, marks it so and drops what a later build must
  // compute anew.
  void leaveSilent(const std::string& why);
  // The harmonic balance from the usual start amplitudes; true once one of them reaches the
  // pipe's own regime.
  bool solveFromStarts();
  // The harmonic balance followed from a lower wind, where it is found, up to the pipe's own.
  bool solveByRaisingTheWind();
  // Whether the last balance found the pipe near its own pitch, not a regime far above or
  // below it.
  bool inRegime() const;
  void solveResonator();
  // Far-end hyperbolic load angle (tanh of it = load impedance / Zc) at angular frequency w.
  std::complex<double> farEndAngle(double w) const;
  // Pole fit of the admittance at one peak; writes entry i of the mode lists.
  void fitMode(uint32_t i, double peakHz);
};

// Where the model's diagnostics go on this thread (standard error unless redirected); the
// organ collects them per pipe when it builds pipes in parallel, to print them in pipe order.
std::ostream& pipeDiagnostics();
class PipeDiagnosticsRedirect {
 public:
  explicit PipeDiagnosticsRedirect(std::ostream& to);
  ~PipeDiagnosticsRedirect();
  PipeDiagnosticsRedirect(const PipeDiagnosticsRedirect&) = delete;
  PipeDiagnosticsRedirect& operator=(const PipeDiagnosticsRedirect&) = delete;

 private:
  std::ostream* previous_;
};

}  // namespace vesk
