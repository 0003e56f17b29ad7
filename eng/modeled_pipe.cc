#include "eng/modeled_pipe.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>

#include "bas/error.h"
#include "bas/math_constants.h"
#include "bas/whole_number.h"
#include "dsp/decimator.h"
#include "eng/param.h"
#include "eng/tuning_presets.h"

namespace vesk {

namespace {
thread_local std::ostream* diagnostics = nullptr;
}

std::ostream& pipeDiagnostics() { return diagnostics ? *diagnostics : std::cerr; }

PipeDiagnosticsRedirect::PipeDiagnosticsRedirect(std::ostream& to) : previous_(diagnostics) {
  diagnostics = &to;
}
PipeDiagnosticsRedirect::~PipeDiagnosticsRedirect() { diagnostics = previous_; }

ModeledPipe::ModeledPipe()
    : ik(std::numeric_limits<uint32_t>::max()),
      ir(std::numeric_limits<uint32_t>::max()),
      ip(std::numeric_limits<uint32_t>::max()),
      rho(0), c(0), eta(0), note(0), f0(0), fRes(0), fHelmholtz(0),
      sectionType(0), endingType(0),
      y0(0), h(0), W(0), mouthWidth(0), area(0), mouthArea(0), helmholtzA(0), helmholtzB(0),
      length(-1.0), nominalLength(0), halfWave(0), radius(0), chimneyLength(0),
      chimneyRadius(0), auxThickness(0), wallThickness(0),
      modeCount(0), hbModeCount(0), plannedModeCount(0),
      thStart(0), thPlat(0), thStop(0), thLim(0), deltaTh(0), tAttack(0), tRelease(0),
      ntfo(0), du1(0), levelDb(0), radiatorCount(0), falias(0), sampleRate(0), nchunk(0),
      decimation(1),
      uStart(0), uPlat(0), uStop(0), uLim(0), uDelta(0), jetDelayLim(0),
      bOverH(0), jetGrowth(0), cp(0), venaContracta(0),
      turbAttackDb(0), turbSteadyDb(0), turbHnDb(0), randomSeed(0), filterType(0),
      boostAttack(0), initBufferAmp(0), gainNorm(0), gain(0), maxSlope(0), fSound(0),
      fresh(1), silent(0), newtonStepsLeft(std::numeric_limits<uint64_t>::max()) {}

namespace {

// Pipes sounding above kTrebleFrom (a sixteenth of 44.1 kHz, rounded down between the keys of
// the usual pitch) run at the smallest multiple of the device's rate that reaches kTrebleRate.
constexpr double kTrebleFrom = 2700.0;
constexpr double kTrebleRate = 96000.0;

// Stores `value` into `member` and tells whether it changed it; a NaN never counts as a change.
template <typename T, typename U>
bool store(T& member, U value) {
  const T v = static_cast<T>(value);
  const bool differs = v < member || v > member;
  member = v;
  return differs;
}

float clampEval(const InterpolatedData& t, double x) { return t.evaluate(3, float(x)); }
float extEval(const InterpolatedData& t, double x) { return t.evaluate(2, float(x)); }
// Geometric interpolation and continuation, whatever the table's own flags say.
float geoEval(const InterpolatedData& t, double x) { return t.evaluateColumn(0, 4, float(x)); }

}  // namespace

void ModeledPipe::build(const Param& param, const TuningTable& tuning, uint32_t g, uint32_t r,
                        uint32_t k, uint32_t position, bool autoTune) {
  const ParamModel& kb = param.organ.keyboards[g];
  const RankParams& rank = kb.ranks[r];
  bool changed = false;

  ik = g;
  ir = r;
  ip = k;
  changed |= store(rho, param.air[Param::kAirDensity]);
  changed |= store(c, param.air[Param::kSoundSpeed]);
  changed |= store(eta, param.air[Param::kViscosity]);

  if (kb.notes.empty()) internalError("eng/modeled_organ.cc", 56);
  const float first = kb.notes[0] - static_cast<float>(kb.extent);
  if (!(std::abs(first) < 1e6f)) internalError("eng/modeled_organ.cc", 56);
  const int64_t n = static_cast<int64_t>(position) + static_cast<int64_t>(std::trunc(first));
  if (n < 0 || n > 127) internalError("eng/modeled_organ.cc", 56);

  changed |= store(note, tuning.note[n]);

  const double p = double(extEval(rank.nharmo_m, note)) * tuning.freq[n];
  const double soundingNote = 12.0 * std::log(p / (tuning.diapason * std::pow(2.0, -5.75))) /
                              std::log(2.0);
  changed |= store(f0, p * std::pow(2.0, double(clampEval(rank.fine_tuning, note)) *
                                             double(0.00083333335f)));

  changed |= store(sectionType, rank.section_type);
  changed |= store(endingType, rank.ending_type);

  const double roundNote = std::round(note);
  changed |= store(radius, geoEval(rank.scal_R_m, note) *
                               std::pow(2.0, double(clampEval(rank.diversity_R_m, roundNote)) *
                                                 rank.diversity_R_sig));
  changed |= store(W, geoEval(rank.scal_W_m, note));

  bool shape = store(mouthWidth, 2 * kPi * radius / extEval(rank.scal_H_m, note));
  if (sectionType == 0)
    shape |= store(area, kPi * radius * radius);
  else if (sectionType == 1)
    shape |= store(area, radius * radius);
  changed |= shape;

  auxThickness = wallThickness = 0.001;
  mouthArea = mouthWidth * W;
  const double a = std::sqrt(mouthArea / kPi);

  bool hasLength = true;
  double L = nominalLength;
  switch (endingType) {
    case 0:
      L = 0.5 * c / f0 - 0.6 * radius - 0.82 * a * area / mouthArea;
      plannedModeCount = 20;
      break;
    case 1:
    case 2:
      L = 0.25 * c / f0 - 0.82 * a * area / mouthArea;
      plannedModeCount = 11;
      break;
    default:
      hasLength = false;
  }
  halfWave = c / (2 * f0);

  const bool lengthChanged = hasLength && (L < nominalLength || L > nominalLength);
  const double deviceRate = param.output.final_sample_rate;
  // The jet's tanh makes partials far above the pitch; computed at 44.1 or 48 kHz those of
  // the treble fold back under the Nyquist frequency as inharmonic lines 30 dB under the
  // tone. At 96 kHz and more what folds into the device's band is 60 dB down (at 88.2 kHz
  // not quite), and the decimator removes everything above that band. One rate for the
  // treble at every device rate also gives it one wind: the voice's pitch depends a little
  // on its rate.
  uint32_t newDecimation = 1;
  if (deviceRate > 0 && deviceRate < kTrebleRate && f0 > kTrebleFrom)
    newDecimation = std::min(Decimator::kMaxFactor,
                             static_cast<uint32_t>(std::ceil(kTrebleRate / deviceRate)));
  const double newRate = deviceRate * newDecimation;

  silent = 0;
  radiatorCount = endingType == 0 ? 2 : 1;
  if (!(f0 > 0 && std::isfinite(f0)) || (deviceRate > 0 && f0 >= 0.5 * deviceRate)) {
    // Nothing at or above the Nyquist frequency can sound at this rate. The pipe is rebuilt
    // from scratch should it come back within range.
    std::ostringstream why;
    why << "its frequency " << f0 << " Hz is not below the Nyquist frequency "
        << 0.5 * deviceRate << " Hz";
    leaveSilent(why.str());
    return;
  }
  // The modes kept and the voice's mouth filter both stop at falias, which must lie below the
  // Nyquist frequency of the device's rate: above it the filter's pole leaves the unit circle
  // and every voice blows up. The organ's own falias suits 44.1 kHz and up.
  double newFalias = param.simu.falias;
  if (newRate > 0) newFalias = std::min(newFalias, 0.95 * 0.5 * newRate);
  const bool aliasChanged = newFalias < falias || newFalias > falias;
  const bool rateChanged = newRate < sampleRate || newRate > sampleRate;
  if (changed || lengthChanged || aliasChanged || rateChanged) {
    if (hasLength) nominalLength = L;
    falias = newFalias;
    sampleRate = newRate;
    decimation = newDecimation;
    length = nominalLength;
    fRes = f0;
    filterType = static_cast<uint32_t>(param.simu.filterType);
    chimneyLength = extEval(rank.scal_Lc_m, note) * length;
    chimneyRadius = extEval(rank.scal_Rc_m, note) * radius;
    modeCount = hbModeCount = plannedModeCount;
    for (auto* v : {&modeFreq, &modeQ, &modeA, &modeB, &modeEnd, &modeZero, &modePressure})
      v->resize(plannedModeCount);
    if (!tryComputeResonator()) {
      std::ostringstream why;
      why << "no resonance of its body found near " << f0 << " Hz";
      leaveSilent(why.str());
      return;
    }
    changed = true;
  } else {
    filterType = static_cast<uint32_t>(param.simu.filterType);
  }

  changed |= store(h, geoEval(rank.scal_h_m, note));
  bool jet = store(y0, (double(clampEval(rank.diversity_y0_m, roundNote)) * rank.diversity_y0_sig +
                        extEval(rank.scal_y0_m, note)) *
                           h);
  helmholtzB = 0.001;
  jet |= store(helmholtzA, kPi * radius * nominalLength / 7);
  jet |= store(fHelmholtz, std::sqrt(h * mouthWidth * c * c / (helmholtzA * helmholtzB)) /
                               (2 * kPi));
  jet |= store(bOverH, param.sources.jd_b_over_h);
  jet |= store(jetGrowth, param.sources.jd_coef_alpha_i);
  jet |= store(cp, param.sources.jd_coef_cp);
  jet |= store(venaContracta, param.sources.vx_alpha);
  changed |= jet;

  turbAttackDb = param.sources.turb_attack_dB;
  turbSteadyDb = param.sources.turb_steady_dB;
  turbHnDb = param.sources.turb_hn_dB;
  randomSeed = static_cast<uint32_t>(param.simu.randomSeed);
  changed |= store(thPlat, clampEval(rank.th_plat_m, note));

  boostAttack = double(clampEval(param.simu.boostAttackCoef, soundingNote)) * f0;
  initBufferAmp = param.simu.initBufferAmp;
  boostMask = soundingNote < 54 ? param.simu.boostLowerMask : param.simu.boostMask;

  tAttack = clampEval(rank.tatt_m, note);
  tRelease = clampEval(rank.trel_m, note);
  ntfo = truncateToInt32(clampEval(rank.ntfo_m, note));
  thStart = clampEval(rank.th_start_m, note);
  thLim = clampEval(rank.th_lim_m, note);
  deltaTh = clampEval(rank.delta_th_m, note);
  thStop = clampEval(rank.th_stop_m, note);
  du1 = clampEval(rank.du1_m, note);
  nchunk = param.output.nchunk * decimation;

  const double v = fRes * W;
  uStart = thStart * v;
  uPlat = thPlat * v;
  uStop = thStop * v;
  uLim = thLim * v;
  uDelta = deltaTh * v;
  jetDelayLim = W / (uLim * cp);

  radiatorX.resize(radiatorCount);
  radiatorY.resize(radiatorCount);
  radiatorZ.resize(radiatorCount);

  bool solved = !fresh && getF0SoundHB() && inRegime();
  if (!solved) {
    const uint64_t bound = searchNewtonSteps();
    newtonStepsLeft = bound;
    // The starts' own diagnostics are kept for a pipe that solves from a later one; a pipe
    // that solves from none gets one warning instead.
    std::ostringstream starts;
    {
      PipeDiagnosticsRedirect redirect(starts);
      solved = solveFromStarts();
    }
    if (!solved) {
      // What the raised wind found is the pipe's oscillation: the failed starts before it
      // say nothing about the pipe.
      std::ostringstream ignored;
      PipeDiagnosticsRedirect redirect(ignored);
      solved = solveByRaisingTheWind();
      starts.str("");
    }
    const bool exhausted = newtonStepsLeft == 0;
    newtonStepsLeft = std::numeric_limits<uint64_t>::max();
    if (!solved) {
      std::ostringstream why;
      why << "no steady oscillation found at " << f0 << " Hz";
      if (exhausted) why << " within " << bound << " Newton steps";
      leaveSilent(why.str());
      return;
    }
    pipeDiagnostics() << starts.str();
  }

  gainNorm = 1 / maxSlope;
  levelDb = double(clampEval(rank.level_prog_dB, note)) - 0.5;
  gain = gainNorm * std::pow(10.0, 0.05 * levelDb);

  if (changed && autoTune) this->autoTune();
  if (!jetFitsItsDelayLine()) {
    std::ostringstream why;
    why << "its jet does not fit its delay line (velocity at rest " << uStart
        << " m/s, at the onset " << uLim << " m/s, cut-up " << W
        << " m): all must be above 0, the velocity at rest above about half that at the onset";
    leaveSilent(why.str());
    return;
  }
  fresh = 0;
}

uint64_t ModeledPipe::searchNewtonSteps() const {
  // With few samples per period the voice, which reads its jet between samples and
  // differentiates backwards, departs far from the continuous pipe the starts are made for, and
  // few harmonics lie below the Nyquist frequency: the starts fail (some 1200 steps each) and
  // the wind is raised from below before the oscillation is found. The built-in organ's treble
  // at 8 kHz needs up to 13798 steps at 3.8 samples per period, 11717 at 4.0, 2534 at 6.6 and
  // 1586 at 8.1; this bound is about twice that, while a failing pipe with many samples per
  // period, the usual case, still stops at kSearchNewtonSteps.
  double scale = 14.0 * f0 / sampleRate;
  if (!(scale > 1.0)) return kSearchNewtonSteps;
  // Only a pipe below the Nyquist frequency is searched, at under 7; none left to search (no
  // rate) gets that most.
  scale = std::min(scale, 7.0);
  return static_cast<uint64_t>(std::ceil(double(kSearchNewtonSteps) * scale * scale));
}

size_t ModeledPipe::jetDelayLineLength() const {
  // The voice keeps the cut-up in single precision.
  const double onsetTravel = static_cast<float>(W) / (cp * uLim);
  return static_cast<size_t>(std::max(std::lround(2.0 * sampleRate * onsetTravel), 3L));
}

bool ModeledPipe::jetFitsItsDelayLine() const {
  if (!(uLim > 0 && uStart > 0)) return false;
  // A line of at most a second: the bound only keeps a damaged file from asking for gigabytes,
  // a real pipe's jet travels in about a millisecond.
  const double onsetTravel = static_cast<float>(W) / (cp * uLim);
  if (!(onsetTravel > 0 && onsetTravel <= 0.5)) return false;
  // As the voice computes it when primed.
  const double restSamples = static_cast<float>(W) / (cp * uStart) * sampleRate;
  return restSamples + 1.0 < static_cast<double>(jetDelayLineLength());
}

bool ModeledPipe::inRegime() const {
  // Far enough from f0 for any detuning auto-tune corrects, near enough to exclude the
  // octave and twelfth regimes and a resonance of a chimney.
  return fSound > f0 / 1.5 && fSound < 1.5 * f0;
}

bool ModeledPipe::solveFromStarts() {
  // After the usual three, two smaller starts: nearer the onset of the oscillation, they
  // reach it where Newton overshoots from the larger ones.
  for (double s : {0.1, 0.09, 0.11, 0.03, 0.01}) {
    if (modeA.empty() || hbModeCount == 0 || newtonStepsLeft == 0) return false;
    fSound = f0;
    hbAmp.assign(hbModeCount, 0.0);
    hbPhase.assign(hbModeCount, 0.0);
    for (uint32_t m = 0; m < hbModeCount; ++m)
      hbAmp[m] = s * uPlat * mouthArea / modeA[0] * std::pow(0.1, m);
    if (getF0SoundHB() && inRegime()) return true;
  }
  return false;
}

bool ModeledPipe::solveByRaisingTheWind() {
  // A weaker jet drives a smaller oscillation, nearer its onset, which Newton reaches from
  // the starts; each step up in wind then starts from the solution of the step below, and a
  // step that loses it is halved.
  const double playing = uPlat;
  bool solved = false;
  for (double lowest : {0.9, 0.8, 0.7, 0.6, 0.5}) {
    if (newtonStepsLeft == 0) break;
    uPlat = lowest * playing;
    if (!solveFromStarts()) continue;
    double at = lowest, step = (1 - lowest) / 4;
    while (at < 1 && step > 1e-3 && newtonStepsLeft > 0) {
      const std::vector<double> amp = hbAmp, phase = hbPhase;
      const double f = fSound;
      const double next = std::min(1.0, at + step);
      uPlat = next * playing;
      if (getF0SoundHB() && inRegime()) {
        at = next;
      } else {
        hbAmp = amp;
        hbPhase = phase;
        fSound = f;
        step /= 2;
      }
    }
    if (at >= 1) {
      solved = true;
      break;
    }
  }
  uPlat = playing;
  return solved;
}

void ModeledPipe::leaveSilent(const std::string& why) {
  pipeDiagnostics() << "ModeledPipe::build() WARNING: pipe (" << ik << "," << ir << "," << ip
                    << ") left silent\n"
                    << "         " << why << "\n";
  silent = 1;
  // Forgets the resonator and the oscillation, so that a later build starts afresh.
  length = -1.0;
  nominalLength = 0;
  sampleRate = 0;
  decimation = 1;
  falias = 0;
  fresh = 1;
  radiatorX.resize(radiatorCount);
  radiatorY.resize(radiatorCount);
  radiatorZ.resize(radiatorCount);
}

void ModeledPipe::swap(ModeledPipe& other) { std::swap(*this, other); }

void ModeledPipe::autoTune() {
  ModeledPipe backup = *this;
  const double target = f0;
  const double tol = 1e-4 * f0;
  std::ostream& out = pipeDiagnostics();
  auto restore = [&] { swap(backup); };
  auto previousValue = [&] {
    out << "         the resonance frequency has been set to its\n"
        << "         previous value: " << backup.fRes << " Hz\n";
  };
  for (int i = 0;;) {
    const double d = fSound - target;
    if (std::abs(d) < tol) {
      // After a single correction the gains keep the values of the uncorrected pipe.
      if (i != 1) {
        gainNorm = 1 / maxSlope;
        gain = gainNorm * std::pow(10.0, 0.05 * levelDb);
      }
      return;
    }
    if (d > target) {
      out << "ModeledPipe::autoTune() WARNING: pipe (" << ik << "," << ir << "," << ip << ")\n"
          << "         didn't achieve the tuning process\n"
          << "         possible overblowing at " << std::round(fSound / f0) << " f0\n";
      previousValue();
      restore();
      return;
    }
    const double cents = 1200 * std::log2(fSound / target);
    if (std::abs(cents) > 10)
      out << "ModeledPipe::autoTune() WARNING: pipe ik=" << ik << " ir=" << ir << " ip=" << ip
          << "\n         autoTune applied for a deviation > 10 cents : " << cents << " cents\n";
    const double ratio = target / fSound;
    fRes *= ratio;
    for (uint32_t m = 0; m < modeCount && m < modeFreq.size(); ++m) modeFreq[m] *= ratio;
    const double v = fRes * W;
    uStart = thStart * v;
    uPlat = thPlat * v;
    uStop = thStop * v;
    // The whole resonator and the jet moved by `ratio`, so the stored oscillation now sits at
    // fSound * ratio: start there, not at the frequency of the uncorrected pipe.
    fSound *= ratio;
    if (!getF0SoundHB()) {
      out << "ModeledPipe::autoTune() WARNING: pipe (" << ik << "," << ir << "," << ip << ")\n"
          << "         didn't achieve the tuning process\n"
          << "         because setF0SoundHB() did not converge\n";
      previousValue();
      restore();
      return;
    }
    if (++i == 11) {
      out << "ModeledPipe::autoTune() WARNING: pipe (" << ik << "," << ir << "," << ip << ")\n"
          << "       didn't achieve the tuning process within " << 11 << " iterations\n"
          << "       the resonance frequency has been set to its\n"
          << "         previous value: " << backup.fRes << " Hz\n";
      restore();
      return;
    }
  }
}

}  // namespace vesk
