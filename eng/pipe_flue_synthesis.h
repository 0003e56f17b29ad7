// The sound generator of one flue pipe: a bank of damped resonator modes driven by a wind jet
// that a delayed mouth velocity deflects across the labium, with wind supply, turbulence, an
// attack boost and a smooth glide of every parameter when a rebuilt model takes over.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/filter.h"
#include "dsp/samples_chunk.h"
#include "dsp/varying_scalar.h"

namespace vesk {

struct ModeledPipe;

// Single-precision value that glides to its target along a tanh S-curve.
struct TanhRamp {
  // A ramp that ends 0.01 or more short of its target carries on over this many steps.
  static constexpr uint32_t kContinuation = 64;

  float value = 0.0f;
  float target = 0.0f;
  float start = 0.0f;
  float fraction = 0.0f;
  uint32_t count = 0;
  uint32_t total = 0;

  // Set-up: value and target jump to v, the ramp is idle.
  void set(float v) {
    start = value;
    value = target = v;
    count = total = 0;
  }
  void snap() {
    value = target;
    count = 0;
  }
  // Restarts from `from` towards the own target over `steps` steps.
  void restartFrom(float from, uint32_t steps);
  void step() {
    if (count != 0) stepWith(curve(count, total));
  }
  // One step with the curve value already computed for (count, total): many ramps of one voice
  // share one glide, so the voice evaluates the tanh once per sample.
  void stepWith(float b);
  static float curve(uint32_t count, uint32_t total);
};

// Marsaglia's xorshift128.
struct XorShift128 {
  uint32_t x = 0x000F14EF, y = 0x7EA6EBFC, z = 0x49E17285, w = 0x7DC078DA;
  uint32_t next() {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    return w;
  }
};

struct SupplySegment {
  enum Kind : int32_t { Rest = 0, Rise = 1, Fall = 2, Cross = 3 };
  int32_t kind = Rest;
  double origin = 0, end = 0, switchTime = 0;
  // Cross only, in the normalised supply (0 rest, 1 playing): value, slope /s, curvature /s².
  double startValue = 0, startSlope = 0, startCurvature = 0;
  double endValue = 0, endSlope = 0, endCurvature = 0;
};

class FlueSynthesis {
 public:
  static constexpr uint32_t kOscillators = 17;
  static constexpr uint32_t kSegmentRoom = 20;

  FlueSynthesis();
  FlueSynthesis(const FlueSynthesis&) = delete;
  FlueSynthesis& operator=(const FlueSynthesis&) = delete;

  // Off the audio thread: the whole set-up from the pipe's model, ending primed and silent.
  // A voice that is always lent its block inputs (see useBlockInputs) is set up without its
  // own arrays for them.
  void init(const ModeledPipe& p, bool ownBlockInputs = true);
  void reset();

  // Audio thread. Events come before prepareBlock, with their offset inside the coming block.
  void noteOn(uint32_t offset, bool retrigger);
  void noteOff(uint32_t offset);
  void prepareBlock();
  void runBlock();
  // The blocks of several voices at once (prepared by prepareBlocks; their turbulence is drawn
  // here): neighbours in the list with one block size step together in vector lanes, padded
  // to the most modes among them (so a list in order of mode count wastes least). Each voice
  // sounds exactly as it does alone.
  static void runBlocks(FlueSynthesis* const* voices, uint32_t count);
  // prepareBlock of several voices at once but for their turbulence, which runBlocks draws.
  static void prepareBlocks(FlueSynthesis* const* voices, uint32_t count);
  // How many voices step together on this processor.
  static uint32_t laneWidth();
  // The end of the lane group runBlocks forms from `voices[first]` on.
  static uint32_t laneGroupEnd(FlueSynthesis* const* voices, uint32_t first, uint32_t count);
  // Where prepareBlocks writes a voice's block inputs and its block loop reads them: by
  // default the voice's own arrays; a batch render lends each voice kBlockInputs runs of
  // blockSize from one scratch area, so that the inputs of every batch land in the same
  // cached memory instead of in arrays spread over the whole organ. The own arrays then do
  // not hold the block's inputs, and a voice whose block takes one wind flow and one noise
  // level throughout (a held note past its rise on a steady wind, or a pipe at rest) has them
  // handed to its block loop as two numbers instead of written out.
  static constexpr uint32_t kBlockInputs = 6;
  void useBlockInputs(double* area);
  void useOwnBlockInputs();
  // False for a voice set up without its own block input arrays: it runs only when lent some.
  bool hasOwnBlockInputs() const { return !supplyFlow.empty(); }
  void writeOutput(SamplesChunk& target) const;
  // The first `blockSize` frames of a voice's `output` (one or two channels) into `target`.
  static void writeChunk(const SamplesChunk& output, uint32_t blockSize, SamplesChunk& target);
  void takeOverState(FlueSynthesis& previous);

  // Quintic with value, slope and curvature (y0, d0, c0) at t = 0 and (y1, d1, c1) at t = 1.
  static double cros(double t, double y0, double d0, double c0, double y1, double d1,
                     double c1);

  uint32_t outputChannels() const { return output.channels; }
  uint32_t segmentCount() const { return segmentCount_; }
  const SupplySegment& segment(uint32_t i) const { return segments_[i]; }

  // ---- constants of the set-up
  double sampleRate = 0, samplePeriod = 0, samplePeriodSquared = 0;
  uint32_t blockSize = 0;
  double airDensity = 0, fundamental = 0;
  uint32_t modeCount = 0, harmonicCount = 0;
  uint32_t endingType = 0;
  std::vector<double> mouthCouplingX, mouthCouplingY, endCouplingX, endCouplingY;
  double jetWidthRatio = 0, jetGrowth = 0, convectionRatio = 0;
  double onsetVelocity = 0, onsetWidth = 0, lossCoefficient = 0;
  double restVelocity = 0, restFlow = 0, fluctuationDepth = 0;
  double riseTime = 0, releaseTime = 0, crossTime = 0.001, decayTail = 0;
  double attackNoiseGain = 0, sustainNoiseGain = 0, radiatedNoiseGain = 0, maxSlope = 0;
  std::vector<double> harmonicAmplitude, harmonicPhase;
  double primeLevel = 0, phaseAlignment = 0, targetAmplitude = 0;
  double boostAmount = 0;
  std::vector<double> boostWeight;
  uint32_t boostSteps = 0;
  double fadeTime = 0;
  uint32_t glideSamples = 0;
  double mouthFilterCutoff = 0;

  // ---- glided quantities
  TanhRamp cutUp, labiumOffset, flueHeight, mouthWidth, playFlow;
  TanhRamp mouthRadiationGain, endRadiationGain;
  // The turbulence's level against the one this voice's own steepest slope gives: 1, except
  // while it glides from a previous voice's level after a take-over.
  TanhRamp noiseScale;
  std::vector<TanhRamp> modeFrequency, modeQ;
  std::vector<TanhRamp> mouthCouplingXRamp, mouthCouplingYRamp, endCouplingXRamp,
      endCouplingYRamp;

  // ---- derived coefficients
  std::vector<double> modeNorm, modeKeep, modeTurn;
  double jetHalfWidth = 0, jetGain = 0, jetDriveGain = 0;
  double attackNoiseLevel = 0, sustainNoiseLevel = 0, radiatedNoiseLevel = 0;

  // ---- running state
  // The block loop steps x and y in place (each mode's new values replace its old ones once
  // nothing needs them); xNew, xSpare and yNew serve the priming and are handed on whole.
  std::vector<double> x, xNew, xSpare, y, yNew;
  std::vector<double> modeGain;
  double mouthVelocity = 0, mouthVelocityPrev = 0;
  double endVelocity = 0, endVelocityPrev = 0;
  double radiatedNoise = 0, radiatedNoisePrev = 0;
  double jetVelocity = 0, jetVelocityPrev = 0;
  double jetFlow = 0, jetFlowPrev = 0;
  double onset = 0, jetDrive = 0, turbulence = 0, mouthLoss = 0;
  bool supplyActive = false;
  std::vector<double> delayLine;
  uint32_t delayPos = 0;
  SimdBiquad mouthFilter, envelopeFilter;
  SimdBiquad noiseShape[2], jetNoiseFilter, radiatedNoiseFilter;
  double amplitude = 0;
  bool boostActive = false;
  VaryingScalar boostScalar;
  int32_t boostStartSample = -1;
  double time = 0, noteOnTime = 0, releaseStart = 1e10, fadeStart = 0;
  int32_t glideCountdown = 0;

  // Wind fluctuation oscillators and their phase generator; the turbulence generator.
  double oscWeight[kOscillators] = {}, oscStepCos[kOscillators] = {},
         oscStepSin[kOscillators] = {};
  double oscPhaseCos[kOscillators] = {}, oscPhaseSin[kOscillators] = {};
  XorShift128 phaseRandom, noiseRandom;

  // Per-block work buffers.
  std::vector<double> supplyFlow, fluctuation, noiseEnvelope, jetNoise, radiatedNoiseIn;
  SamplesChunk output;

  // Priming oscillators.
  std::vector<double> harmonicStepCos, harmonicStepSin, harmonicCos, harmonicSin,
      primeAmplitude;

 private:
  friend struct FlueLanes;
  void setupOscillators();
  void drawPhases();
  void seedTurbulence();
  void designNoiseFilters();
  void designMouthFilter();
  void designEnvelopeFilter();
  void updateCoefficients();
  // The part of updateCoefficients that does not depend on the modes.
  void updateJetCoefficients();
  void prime();
  void primeJet();
  double readDelay(double delaySamples) const;
  // Glide steps: one ramp, given the shared glide's count before the step and its curve value
  // and fraction there; a ramp off the shared glide; the six ramps that are not per mode.
  void stepGlideRamp(TanhRamp& r, uint32_t shared, float b, float fraction) const;
  void stepOwnRamp(TanhRamp& r) const;
  void stepGlideScalars(uint32_t shared, float b, float fraction);
  // One glide step of every ramp, then the coefficients: the voice stepping alone.
  void stepGlide();
  // TanhRamp::curve(count, total) for every count of a glide of `total` steps, shared by the
  // voices of that length; built off the audio thread, when a voice is set up.
  static const float* sharedGlideCurve(uint32_t total);
  void appendSegment(const SupplySegment& s);
  void fillSupply();
  void fillFluctuation();
  // fillFluctuation of several voices, neighbours of one block size in vector lanes.
  static void fillFluctuations(FlueSynthesis* const* voices, uint32_t count);
  // The fluctuation from the oscillators' sum σ of the block.
  void scaleFluctuation();
  void fillNoiseEnvelope();
  void fillNoise();

  SupplySegment segments_[kSegmentRoom];
  uint32_t segmentCount_ = 0;
  uint32_t glideRampCount_ = 0;  // steps left of the glide shared by the ramps
  const float* glideCurve_ = nullptr;  // sharedGlideCurve(glideSamples)
  const float* continuationCurve_ = nullptr;  // sharedGlideCurve(TanhRamp::kContinuation)
  // Glide mode: the current coupling ramp values as doubles, four runs of N (mouth X, mouth Y,
  // end X, end Y), so both modes feed the mode bank from plain arrays.
  std::vector<double> glideCoupling_;
  std::vector<double> fluctuationSum_;  // per block: the oscillators' weighted sum
  // The block inputs in use (see useBlockInputs): supply, fluctuation, noise envelope, σ, and
  // the turbulence a voice stepping alone draws before its block loop (jet and radiated).
  double *flowIn_ = nullptr, *wobbleIn_ = nullptr, *envelopeIn_ = nullptr, *sigmaIn_ = nullptr;
  double *jetNoiseIn_ = nullptr, *radiatedNoiseIn_ = nullptr;
  bool lentInputs_ = false;
  // This block's constant inputs (see useBlockInputs): the wind flow the jet is fed and the
  // turbulence's level.
  bool constantInputs_ = false;
  double constantFlow_ = 0, constantNoiseLevel_ = 0;
  // Whether the whole coming block takes one fed flow and one noise level; `flow` is that flow.
  bool constantBlock(double& flow) const;
};

// Evaluates one section for one sample in single precision.
inline float biquadTick(SimdBiquad& f, float in) {
  float* s = f.state.data();
  const float out = f.b0 * in + f.b1 * s[0] + f.b2 * s[1] + f.na1 * s[2] + f.na2 * s[3];
  s[1] = s[0];
  s[0] = in;
  s[3] = s[2];
  s[2] = out;
  return out;
}

}  // namespace vesk
