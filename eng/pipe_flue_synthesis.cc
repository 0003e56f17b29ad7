/*
 * Sets up a pipe voice from its model, returns it to a primed rest state and copies its finished
 * block out. init converts the model into coefficients, ramps, filters and buffers, then ends in
 * reset, which clears the running state and calls prime to seed the modes and the delay line. The
 * order matters throughout: sizes and filters come before reset, and ramps are snapped before the
 * coefficients computed from them. Block inputs are reached through six pointers, which refer
 * either to the voice's own arrays or to a lent area.
 */
#include "eng/pipe_flue_synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bas/error.h"
#include "bas/math_constants.h"
#include "dsp/parametric_equalizer.h"
#include "eng/modeled_pipe.h"

namespace vesk {

namespace {

void clearSection(SimdBiquad& f) {
  float* s = f.state.data();
  s[0] = s[1] = s[2] = s[3] = 0.0f;
}

// Memories of a section at rest under a constant input.
void settleSection(SimdBiquad& f, float in) {
  // The feedback coefficients are stored negated, hence the minus signs. Feed-forward terms
  // summing to 0.5 and na1 + na2 = 0.5 give a steady gain of 1.
  const float dc = (f.b0 + f.b1 + f.b2) / (1.0f - f.na1 - f.na2);
  float* s = f.state.data();
  s[0] = s[1] = in;
  s[2] = s[3] = in * dc;
}

}  // namespace

FlueSynthesis::FlueSynthesis() = default;

void FlueSynthesis::init(const ModeledPipe& p, bool ownBlockInputs) {
  // Later steps read members set by earlier ones: the couplings feed the phase alignment, and the
  // sample period and fundamental feed the filter designs. The model must supply at least
  // modeCount entries in each mode array and harmonicCount entries in hbAmp and hbPhase.
  airDensity = p.rho;
  fundamental = p.f0;
  endingType = p.endingType;
  cutUp.set(static_cast<float>(p.W));
  labiumOffset.set(static_cast<float>(p.y0));
  flueHeight.set(static_cast<float>(p.h));
  mouthWidth.set(static_cast<float>(p.mouthWidth));
  const float w0 = cutUp.value, h0 = flueHeight.value, bigH0 = mouthWidth.value;

  modeCount = p.modeCount;
  harmonicCount = p.hbModeCount;
  const uint32_t n = modeCount, m = harmonicCount;
  const double d0 = 1.0 / static_cast<double>(w0 * bigH0);
  mouthCouplingX.assign(n, 0.0);
  mouthCouplingY.assign(n, 0.0);
  endCouplingX.assign(n, 0.0);
  endCouplingY.assign(n, 0.0);
  for (auto* r : {&modeFrequency, &modeQ, &mouthCouplingXRamp, &mouthCouplingYRamp,
                  &endCouplingXRamp, &endCouplingYRamp})
    r->resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    mouthCouplingX[k] = p.modeA[k] * d0;
    mouthCouplingY[k] = p.modeB[k] * d0;
    endCouplingX[k] = p.modeEnd[k] * d0;
    endCouplingY[k] = p.modeZero[k] * d0;
    modeFrequency[k].set(static_cast<float>(p.modeFreq[k]));
    modeQ[k].set(static_cast<float>(p.modeQ[k]));
    mouthCouplingXRamp[k].set(static_cast<float>(mouthCouplingX[k]));
    mouthCouplingYRamp[k].set(static_cast<float>(mouthCouplingY[k]));
    endCouplingXRamp[k].set(static_cast<float>(endCouplingX[k]));
    endCouplingYRamp[k].set(static_cast<float>(endCouplingY[k]));
  }

  riseTime = p.tAttack;
  releaseTime = p.tRelease;
  const double tails = static_cast<double>(static_cast<uint32_t>(p.ntfo));
  // Q / (pi f) is the time in which a resonator's amplitude falls by a factor of e. Q 50 at 100 Hz
  // gives 0.159 s, multiplied by the whole part of ntfo. Without modes there is no first entry to
  // read.
  decayTail = n == 0 ? 0.0 : tails * (2.0 * p.modeQ[0] / p.modeFreq[0]) / (2.0 * kPi);

  restVelocity = p.uStart;
  restFlow = p.uStart * p.rho * h0 * bigH0;
  playFlow.set(static_cast<float>(p.uPlat * p.rho * h0 * bigH0));
  onsetVelocity = p.uLim;
  onsetWidth = p.uDelta;
  fluctuationDepth = p.du1;

  sampleRate = p.sampleRate;
  samplePeriod = 1.0 / sampleRate;
  samplePeriodSquared = samplePeriod * samplePeriod;
  setupOscillators();

  convectionRatio = p.cp;
  jetWidthRatio = p.bOverH;
  jetGrowth = p.jetGrowth;
  // Negative by construction: a density of 1.2 and a contraction of 0.6 give -0.5 * 1.2 / 0.36 =
  // -1.67.
  lossCoefficient = -0.5 * p.rho / (p.venaContracta * p.venaContracta);
  maxSlope = p.maxSlope;
  noiseScale.set(1.0f);
  harmonicAmplitude.assign(p.hbAmp.begin(), p.hbAmp.begin() + m);
  harmonicPhase.assign(p.hbPhase.begin(), p.hbPhase.begin() + m);
  targetAmplitude = m == 0 ? 0.0 : 0.98 * harmonicAmplitude[0];
  mouthRadiationGain.set(static_cast<float>(w0 * bigH0 * p.gain / p.area));
  endRadiationGain.set(static_cast<float>(p.gain));
  attackNoiseGain = std::pow(10.0, 0.05 * p.turbAttackDb);
  sustainNoiseGain = std::pow(10.0, 0.05 * p.turbSteadyDb);

  delayLine.assign(p.jetDelayLineLength(), 0.0);
  // Writers advance the position before storing, so starting at the last slot puts the first value
  // in slot 0. The line needs at least one element.
  delayPos = static_cast<uint32_t>(delayLine.size() - 1);

  boostAmount = p.boostAttack;
  primeLevel = p.initBufferAmp;
  // Five periods of the fundamental, rounded up: 2400 samples for 100 Hz at 48 kHz.
  boostSteps = static_cast<uint32_t>(std::ceil(static_cast<float>(5.0 * sampleRate / fundamental)));
  boostWeight.assign(n, 0.0);
  // Harmonics are numbered from 1 in the mask. Modes past the tenth, or past the harmonic count,
  // keep weight 0.
  for (uint32_t k = 0; k < std::min(m, 10u) && k < n; ++k)
    boostWeight[k] = p.boostMask.evaluate(3, static_cast<float>(k + 1));
  modeGain.assign(n, 1.0);
  for (auto* v : {&harmonicStepCos, &harmonicStepSin, &harmonicCos, &harmonicSin,
                  &primeAmplitude})
    v->assign(m, 0.0);

  // The phase at which the slope of the primed mouth input is zero when the priming ends.
  const double g = std::pow(10.0, 0.05 * primeLevel);
  // Shifting every harmonic by one angle p makes the slope of the mouth input proportional to a *
  // cos(p) + b * sin(p), which vanishes where tan(p) = -a / b. The factor k + 1 comes from
  // differentiating the harmonic, and g cancels in the ratio.
  double a = 0, b = 0;
  for (uint32_t k = 0; k < m && k < n; ++k) {
    const double wk = (k + 1) * g * harmonicAmplitude[k];
    const double s = std::sin(harmonicPhase[k]), c = std::cos(harmonicPhase[k]);
    a += wk * (mouthCouplingX[k] * s + mouthCouplingY[k] * c);
    b += wk * (mouthCouplingX[k] * c - mouthCouplingY[k] * s);
  }
  phaseAlignment = std::atan(-a / b);

  fadeTime = 0.1 / fundamental;
  mouthFilterCutoff = p.falias;
  designMouthFilter();
  designEnvelopeFilter();
  glideSamples = static_cast<uint32_t>(std::ceil(static_cast<float>(0.05 * sampleRate)));
  glideCurve_ = sharedGlideCurve(glideSamples);
  continuationCurve_ = sharedGlideCurve(TanhRamp::kContinuation);
  radiatedNoiseGain = std::pow(10.0, 0.05 * p.turbHnDb);

  seedTurbulence();
  designNoiseFilters();
  crossTime = 0.001;

  blockSize = p.nchunk;
  for (auto* v : {&supplyFlow, &fluctuation, &noiseEnvelope, &jetNoise, &radiatedNoiseIn,
                  &fluctuationSum_}) {
    // Releasing the storage as well leaves supplyFlow empty, which is what hasOwnBlockInputs
    // tests.
    if (ownBlockInputs) {
      v->assign(blockSize, 0.0);
    } else {
      v->clear();
      v->shrink_to_fit();
    }
  }
  output = SamplesChunk();
  output.allocate(endingType == 1 ? 1 : 2, blockSize);
  for (auto* v : {&x, &xNew, &xSpare, &y, &yNew}) v->assign(n, 0.0);
  modeNorm.assign(n, 0.0);
  modeKeep.assign(n, 0.0);
  modeTurn.assign(n, 0.0);
  glideCoupling_.assign(4 * static_cast<size_t>(n), 0.0);
  // Takes raw pointers into the arrays, so it must follow their last resize.
  useOwnBlockInputs();
  // The voice steps its sections sample by sample (biquadTick, or in lanes): their
  // coefficients for whole blocks are never read.
  for (SimdBiquad* f : {&noiseShape[0], &noiseShape[1], &jetNoiseFilter, &radiatedNoiseFilter,
                        &mouthFilter, &envelopeFilter})
    f->block = SimdVector();

  reset();
}

void FlueSynthesis::designMouthFilter() {
  std::vector<double> a, b;
  // The cutoff is given as a fraction of half the sample rate: 12 kHz at 48 kHz becomes 0.5. The
  // zero padding below fills the three coefficients of a section.
  const double f = 2.0 * mouthFilterCutoff * samplePeriod;
  designIirFilter(1, a, b, kIirLowpass, f, f);
  a.resize(3, 0.0);
  b.resize(3, 0.0);
  mouthFilter.setCoefficients(a, b);
}

// The amplitude follower: the equaliser's second-order low-pass (Q 0.7) at half the
// fundamental, its angle taken in single precision.
void FlueSynthesis::designEnvelopeFilter() {
  // Multiplying this ratio by pi instead of 2 pi is what halves the frequency: 440 Hz at 48 kHz
  // gives 0.00917, the angle of 220 Hz. The bounds keep the angle strictly between 0 and pi.
  const float fc = std::min(std::max(static_cast<float>(fundamental * samplePeriod), 3e-5f),
                            0.99997f);
  float row[4], gain;
  designEqSectionAtAngle(4, static_cast<float>(kPi) * fc, 0.7f, 0.0, row, gain);
  // The numerator comes back relative to its first coefficient, so gain scales all three terms;
  // the denominator changes sign to match biquadTick.
  envelopeFilter.b0 = gain;
  envelopeFilter.b1 = gain * row[0];
  envelopeFilter.b2 = gain * row[1];
  envelopeFilter.na1 = -row[2];
  envelopeFilter.na2 = -row[3];
  envelopeFilter.reset();
  envelopeFilter.prepareBlockCoefficients();
}

// Requires an earlier init, since it indexes the delay line and reuses the designed filters. It
// keeps coefficients and array sizes and restarts only the state. The envelope filter is absent
// from the clearing loop because prime settles it at the primed amplitude.
void FlueSynthesis::reset() {
  mouthVelocity = mouthVelocityPrev = 0;
  endVelocity = endVelocityPrev = 0;
  radiatedNoise = radiatedNoisePrev = 0;
  jetVelocity = jetVelocityPrev = restVelocity;
  supplyActive = true;
  drawPhases();

  for (auto* v : {&supplyFlow, &fluctuation, &noiseEnvelope, &jetNoise, &radiatedNoiseIn, &x,
                  &xNew, &xSpare, &y, &yNew, &delayLine})
    std::fill(v->begin(), v->end(), 0.0);
  if (output.channels != 0)
    std::memset(output.samples.data(), 0, output.samples.size() * sizeof(float));
  delayPos = static_cast<uint32_t>(delayLine.size() - 1);
  for (SimdBiquad* f : {&noiseShape[0], &noiseShape[1], &jetNoiseFilter, &radiatedNoiseFilter,
                        &mouthFilter})
    clearSection(*f);

  glideCountdown = 0;
  glideRampCount_ = 0;
  boostActive = true;
  boostScalar.setTarget(static_cast<float>(boostAmount), 0.0f);
  boostStartSample = -1;
  // A default segment is of kind Rest, so the supply list restarts with one resting entry instead
  // of being empty.
  segments_[0] = SupplySegment();
  segmentCount_ = 1;

  for (TanhRamp* r : {&cutUp, &labiumOffset, &flueHeight, &mouthWidth, &playFlow,
                      &mouthRadiationGain, &endRadiationGain, &noiseScale})
    r->snap();
  for (auto* v : {&modeFrequency, &modeQ, &mouthCouplingXRamp, &mouthCouplingYRamp,
                  &endCouplingXRamp, &endCouplingYRamp})
    for (TanhRamp& r : *v) r.snap();
  boostScalar.value = boostScalar.target;

  // The jet flow of the resting jet, deflected by the labium offset alone.
  jetFlow = jetFlowPrev =
      restVelocity *
      std::tanh(-labiumOffset.value / (static_cast<double>(flueHeight.value) * jetWidthRatio));
  // Needs the snapped ramps above, and must itself come before prime seeds the voice.
  updateCoefficients();
  prime();
}

// Loads the modes and the delay line with a scaled copy of the steady oscillation, so a note
// grows from a coherent seed instead of from silence.
void FlueSynthesis::prime() {
  const uint32_t m = std::min(harmonicCount, modeCount);
  const double level = std::pow(10.0, 0.05 * primeLevel);
  const int32_t length = static_cast<int32_t>(delayLine.size());
  for (uint32_t k = 0; k < m; ++k) {
    primeAmplitude[k] = harmonicAmplitude[k] * level;
    const double wk = (k + 1) * fundamental * samplePeriod * 2.0 * kPi;
    harmonicStepCos[k] = std::cos(wk);
    harmonicStepSin[k] = std::sin(wk);
    // The phase starts length + 10 steps early and the loop below makes exactly that many steps,
    // each rotating before use. The last sample therefore lands on phaseAlignment + harmonicPhase,
    // where the mouth input has zero slope.
    const double phase = phaseAlignment + harmonicPhase[k] + wk * (-10 - length);
    harmonicCos[k] = std::cos(phase);
    harmonicSin[k] = std::sin(phase);
  }
  double e = 0, mOut = 0;
  // Ten extra samples run the mouth filter in before the values that remain. A line of 100 slots
  // gets 110 writes, so the first ten are overwritten and the position ends at slot 9.
  for (int32_t n = -10; n < length; ++n) {
    if (n == length - 1) primeJet();
    double mIn = 0;
    e = 0;
    for (uint32_t k = 0; k < m; ++k) {
      const double cs = harmonicStepCos[k], sn = harmonicStepSin[k];
      const double c = harmonicCos[k], s = harmonicSin[k];
      // Rotates the phase by one sample using the angle-sum formulas, which replaces a sine and
      // cosine call for each harmonic and sample.
      const double c1 = cs * c - sn * s, s1 = c * sn + cs * s;
      harmonicCos[k] = c1;
      harmonicSin[k] = s1;
      const double amp = primeAmplitude[k];
      yNew[k] = s1 * amp;
      xNew[k] = -amp * c1;
      mIn += mouthCouplingY[k] * yNew[k] + mouthCouplingX[k] * xNew[k];
      e += xNew[k] * endCouplingX[k] + yNew[k] * endCouplingY[k];
    }
    const float in = static_cast<float>(mIn);
    // Starting the filter at rest on the first input avoids the step response that zeroed memories
    // would add to the delay line.
    if (n == -10) settleSection(mouthFilter, in);
    mOut = biquadTick(mouthFilter, in);
    delayPos = delayPos + 1 == delayLine.size() ? 0 : delayPos + 1;
    delayLine[delayPos] = mOut;
    y = yNew;
  }
  const float a0 = m == 0 ? 0.0f : static_cast<float>(primeAmplitude[0]);
  // The follower starts as if the primed amplitude had always been present; state[2] is its latest
  // output.
  settleSection(envelopeFilter, a0);
  amplitude = envelopeFilter.state[2];
  x = xNew;
  // Equal current and previous values mean the first block sees no jump in velocity, in keeping
  // with the zero slope chosen for the end of priming.
  mouthVelocity = mouthVelocityPrev = mOut;
  endVelocity = endVelocityPrev = e;
  jetFlowPrev = jetFlow;
}

// The area must hold kBlockInputs * blockSize doubles and outlive its use, as only pointers are
// kept. The runs follow one another without gaps: with a block size of 64 the jet noise starts at
// element 256. Call it after init, which sets blockSize and switches back to the own arrays.
void FlueSynthesis::useBlockInputs(double* area) {
  flowIn_ = area;
  wobbleIn_ = area + blockSize;
  envelopeIn_ = area + 2 * static_cast<size_t>(blockSize);
  sigmaIn_ = area + 3 * static_cast<size_t>(blockSize);
  jetNoiseIn_ = area + 4 * static_cast<size_t>(blockSize);
  radiatedNoiseIn_ = area + 5 * static_cast<size_t>(blockSize);
  lentInputs_ = true;
}

// Also drops the constant-input mode. A voice set up without its own arrays has nothing usable
// behind these pointers and must be lent an area before it runs.
void FlueSynthesis::useOwnBlockInputs() {
  flowIn_ = supplyFlow.data();
  wobbleIn_ = fluctuation.data();
  envelopeIn_ = noiseEnvelope.data();
  sigmaIn_ = fluctuationSum_.data();
  jetNoiseIn_ = jetNoise.data();
  radiatedNoiseIn_ = radiatedNoiseIn.data();
  lentInputs_ = constantInputs_ = false;
}

void FlueSynthesis::writeOutput(SamplesChunk& target) const {
  writeChunk(output, blockSize, target);
}

// Overwrites the target instead of adding to it. A one-channel target receives the first channel
// only, even from a pipe with two.
void FlueSynthesis::writeChunk(const SamplesChunk& output, uint32_t blockSize,
                               SamplesChunk& target) {
  if (target.channels != 1 && target.channels != 2)
    internalError("eng/pipe_flue_synthesis.cc", 1414);
  // The shorter length wins: a block of 64 into 48 frames copies 48, and into 128 frames copies 64
  // and leaves the rest untouched.
  const uint32_t frames = std::min(blockSize, target.frames);
  std::memcpy(target.channel(0), output.channel(0), frames * sizeof(float));
  if (target.channels == 2) {
    // A pipe with one opening has nothing to radiate on the second channel.
    if (output.channels == 2)
      std::memcpy(target.channel(1), output.channel(1), frames * sizeof(float));
    else
      std::memset(target.channel(1), 0, frames * sizeof(float));
  }
}

}  // namespace vesk
