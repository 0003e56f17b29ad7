// Resonator of a flue pipe: the body as a lossy cylindrical line between the mouth's radiation
// and the far-end load, its resonances as admittance peaks, and a complex pole per resonance.

#include <cmath>
#include <cstdint>

#include "bas/error.h"
#include "bas/math_constants.h"
#include "eng/modeled_pipe.h"

namespace vesk {

namespace {

using cplx = std::complex<double>;
// Loops of the peak search and the length iteration normally end within a few dozen steps;
// running past these bounds means the bracket or the iteration has lost its way.
constexpr int kMaxSlopeSteps = 2000;
constexpr int kMaxBisections = 400;
constexpr int kMaxLengthRounds = 200;

// Calibrated loss of a real pipe that the smooth, rigid-wall formulas leave out (yielding
// walls, leaky joints and stopper, the mouth's edges). It acts as a decay rate nearly
// independent of frequency (1/s), so it sets the bass pipes' Q and release and leaves the
// treble's, already far lower, almost untouched. It enters as a series resistance at the
// mouth: sigma * length / c on the body's normalised impedance scale.
constexpr double kCalibratedDecayRate = 2.5;

// A search that lost its way ends the resonator computation: a pipe's build then leaves the
// pipe silent; a direct computation stops with the internal error.
struct SearchFailed {};
[[noreturn]] void searchFailed() { throw SearchFailed(); }

// End-correction coefficient of an unflanged open end for a wall of the given thickness.
double endCorrection(double radius, double wall) {
  const double u = radius / (radius + wall);
  return 0.811 - 0.21400000000000008 * u + 0.057 * u * (1.0 - std::pow(u, 5));
}

// Keefe's propagation constant of a tube of radius r at angular frequency w.
cplx propagation(double w, double r, double rho, double c, double eta) {
  const double k = w / c;
  const double rv = r * std::sqrt(w * rho / eta);
  return cplx(k * (1.08 / (rv * rv) + 1.044 / rv), k * (1.0 + 1.044 / rv));
}

// Normalised radiation impedance of an unflanged open end of radius r (Z / Zc of that tube).
cplx openEndLoad(double w, double r, double c, double delta) {
  const double kr = w / c * r;
  return cplx(kr * kr / 4.0, kr * delta);
}

}  // namespace

cplx ModeledPipe::farEndAngle(double w) const {
  switch (endingType) {
    case 0:
      return std::atanh(openEndLoad(w, radius, c, endCorrection(radius, wallThickness)));
    case 1:
      return cplx(0.0, kPi / 2);
    case 2: {
      // The chimney is a short open tube on the stopper: its radiating top, carried down its
      // length, is the load the body sees at the stopper (pressure and volume flow continue
      // through the junction).
      const double zch = rho * c / (kPi * chimneyRadius * chimneyRadius);
      const double zc = rho * c / area;
      const cplx top =
          std::atanh(openEndLoad(w, chimneyRadius, c, endCorrection(radius, wallThickness)));
      const cplx zin = zch * std::tanh(propagation(w, chimneyRadius, rho, c, eta) *
                                           chimneyLength + top);
      return std::atanh(zin / zc);
    }
    default:
      return 0.0;
  }
}

std::vector<cplx> ModeledPipe::admittance(const std::vector<double>& freqs) const {
  std::vector<cplx> out(freqs.size());
  const double zc = rho * c / area;
  const double am = std::sqrt(mouthArea / kPi);
  const double s = area / mouthArea;
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double w = 2 * kPi * freqs[i];
    const double kam = w / c * am;
    // Flanged mouth of the mouth's area, as an angle on the body's impedance scale.
    const cplx thetaM = std::atanh(
        cplx(s * kam * kam / 2.0 + kCalibratedDecayRate * length / c, s * 0.82 * kam));
    const cplx gl = propagation(w, radius, rho, c, eta) * length;
    const cplx thetaE = farEndAngle(w);
    out[i] = std::cosh(thetaM) * std::cosh(gl + thetaE) / (zc * std::sinh(gl + thetaM + thetaE));
  }
  return out;
}

std::vector<double> ModeledPipe::findPeaks(uint32_t n, double x) const {
  const double tol = x * fRes;
  const double delta = tol / 2;
  auto slope = [&](double f) {
    const std::vector<cplx> y = admittance({f, f + delta});
    return std::abs(y[1]) - std::abs(y[0]);
  };
  std::vector<double> peaks(n);
  double lastLo = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    double lo, hi;
    if (i == 0) {
      lo = 0.75 * fRes;
      hi = 1.25 * fRes;
    } else {
      const double g = peaks[i - 1];
      // A chimney pipe's modes stay near the stopped pipe's odd series, so its search starts
      // there as well; starting on the previous peak would only find that peak again.
      if (endingType == 0)
        lo = g * (i + 1) / i;
      else if (endingType == 1 || endingType == 2)
        lo = g * (2.0 * i + 1) / (2.0 * i - 1);
      else
        lo = lastLo;
      hi = lo + (lo - g) / 2;
    }
    double sLo = slope(lo), sHi = slope(hi);
    bool widen;
    if (sLo < 0) {
      int steps = 0;
      while (sLo < 0) {
        if (++steps > kMaxSlopeSteps) searchFailed();
        lo = 1.01 * lo;
        sLo = slope(lo);
      }
      widen = !(sHi <= 0);
    } else {
      widen = !(sHi <= 0);
    }
    if (widen) {
      const double h0 = hi, lo0 = lo;
      bool shrinking = true;
      int steps = 0;
      for (;;) {
        if (++steps > kMaxSlopeSteps) searchFailed();
        if (shrinking) {
          hi = 0.99 * hi;
          sHi = slope(hi);
          if (std::abs(hi - lo) / lo0 < 0.01) {
            hi = h0;
            shrinking = false;
          }
        } else {
          hi = 1.01 * hi;
          sHi = slope(hi);
        }
        if (sHi <= 0) break;
      }
    }
    int steps = 0;
    for (;;) {
      if (hi - lo <= tol) break;
      if (++steps > kMaxBisections) searchFailed();
      const double mid = (lo + hi) / 2;
      const double s = slope(mid);
      if (s != 0) {
        if (sLo * s < 0) {
          hi = mid;
          sHi = s;
        } else {
          lo = mid;
          sLo = s;
        }
      } else {
        lo = lo - delta;
      }
      if (!(sHi < 0) || !(sLo > 0)) searchFailed();
    }
    peaks[i] = lo;
    lastLo = lo;
  }
  return peaks;
}

void ModeledPipe::fitMode(uint32_t i, double peakHz) {
  const double w = 2 * kPi * peakHz;
  const double k = w / c;
  const double L = length, R = radius;
  cplx te, dte;
  double coshTeReal = 0;
  bool stopped = false;
  switch (endingType) {
    case 0: {
      const double delta = endCorrection(R, wallThickness);
      const cplx z((k * R) * (k * R) / 4.0, k * R * delta);
      te = std::atanh(z);
      dte = cplx(w * R * R / (2 * c * c), R * delta / c) / (1.0 - z * z);
      break;
    }
    case 1:
      te = cplx(0.0, kPi / 2);
      dte = 0.0;
      coshTeReal = 6.123233995736766e-17;
      stopped = true;
      break;
    case 2: {
      // The chimney's load has no closed-form derivative here: central difference.
      te = farEndAngle(w);
      const double dw = w * 1e-6;
      dte = (farEndAngle(w + dw) - farEndAngle(w - dw)) / (2 * dw);
      break;
    }
    default:
      te = 0.0;
      dte = 0.0;
  }
  const double am = std::sqrt(mouthArea / kPi);
  const double s = area / mouthArea;
  const cplx zm(s * (k * am) * (k * am) / 2.0 + kCalibratedDecayRate * L / c, s * 0.82 * k * am);
  const cplx tm = std::atanh(zm);
  const cplx dtm = cplx(s * w * am * am / (c * c), 0.82 * am * s / c) / (1.0 - zm * zm);
  const double q = (1.044 / (c * R)) * std::sqrt(eta * w / rho);
  const cplx gamma(1.08 * eta / (rho * c * R * R) + q, w / c + q);
  const cplx T = gamma * L + te;
  const cplx dT = L * cplx(q / (2 * w), 1.0 / c + q / (2 * w)) + dte;
  const double zc = rho * c / area;
  const cplx chT = std::cosh(T), shT = std::sinh(T);
  const cplx chM = std::cosh(tm), shM = std::sinh(tm);
  const cplx shS = std::sinh(T + tm), chS = std::cosh(T + tm);
  const cplx Y = chT * chM / (zc * shS);
  const cplx dY =
      ((shT * dT * chM + chT * shM * dtm) / shS - chT * chM * chS * (dT + dtm) / (shS * shS)) / zc;
  const cplx p = w + Y / dY;
  const double wm = std::sqrt(p.real() * p.real() + p.imag() * p.imag() - p.imag() * p.imag());
  const double Q = wm / (2 * p.imag());
  modeFreq[i] = wm / (2 * kPi);
  modeQ[i] = Q;
  modeA[i] = 2 * (Y * Y / dY).imag();
  modeB[i] = modeA[i] / (2 * Q);
  const cplx ys = Y * wm / Q;
  const cplx chTe = stopped ? cplx(coshTeReal, 0.0) : std::cosh(te);
  modeEnd[i] = (ys * chTe / chT).real();
  modeZero[i] = 0.0;
  modePressure[i] = (rho * c / mouthArea) * (ys * std::tanh(T)).real();
}

void ModeledPipe::fitModes(uint32_t n) {
  const std::vector<double> peaks = findPeaks(n, 1e-4);
  for (uint32_t i = 0; i < n; ++i) fitMode(i, peaks[i]);
}

void ModeledPipe::computeResonator() {
  if (!tryComputeResonator()) internalError("eng/modeled_organ.cc", 709);
}

bool ModeledPipe::tryComputeResonator() {
  try {
    solveResonator();
    return true;
  } catch (const SearchFailed&) {
    return false;
  }
}

void ModeledPipe::solveResonator() {
  const double tol = 1e-4 * fRes;
  for (int round = 0;; ++round) {
    if (round >= kMaxLengthRounds) searchFailed();
    fitMode(0, findPeaks(1, 1e-4)[0]);
    const double f1 = modeFreq[0];
    const double factor = f1 / fRes;
    length *= factor;
    if (endingType == 2) chimneyLength *= factor;
    if (std::abs(f1 - fRes) <= tol) break;
    if (!std::isfinite(f1)) searchFailed();
  }

  fitModes(hbModeCount);

  // A chimney's own resonances can leave admittance peaks whose fitted pole is not a passive
  // resonance (quality factor below one half or a negative residue); such a mode would make
  // the oscillation and the synthesis unstable, so it is dropped. The fundamental stays.
  uint32_t valid = hbModeCount > 0 ? 1 : 0;
  for (uint32_t i = 1; i < hbModeCount; ++i) {
    if (!(modeQ[i] > 0.5 && modeA[i] > 0 && std::isfinite(modeFreq[i]))) continue;
    for (auto* v : {&modeFreq, &modeQ, &modeA, &modeB, &modeEnd, &modeZero, &modePressure})
      (*v)[valid] = (*v)[i];
    ++valid;
  }
  hbModeCount = valid;

  uint32_t kept = 0;
  while (kept < hbModeCount && modeFreq[kept] <= falias) ++kept;
  // A pipe whose first mode is already above falias keeps that one mode: it still speaks,
  // only without overtones.
  if (kept == 0) kept = 1;
  hbModeCount = kept;
  for (auto* v : {&modeFreq, &modeQ, &modeA, &modeB, &modeEnd, &modeZero, &modePressure,
                  &hbAmp, &hbPhase})
    v->resize(kept);

  const double d = modeFreq[kept - 1];
  const uint64_t N = static_cast<uint64_t>(std::floor(10000.0 / d));
  if (N >= 2) {
    const int Z = static_cast<int>(std::floor(std::log2(static_cast<double>(N))));
    const uint32_t top = kept - 1;
    for (int j = 1; j <= Z; ++j) {
      const double g = std::pow(0.5, j);
      modeFreq.push_back(d * std::pow(2.0, j));
      modeQ.push_back(5.0);
      modeA.push_back(g * modeA[top]);
      modeB.push_back(g * modeB[top]);
      modeEnd.push_back(g * modeEnd[top]);
      modeZero.push_back(g * modeZero[top]);
      modePressure.push_back(g * modePressure[top]);
    }
  }
  modeCount = static_cast<uint32_t>(modeFreq.size());

  // Map every mode onto the synthesis grid: the discrete resonator's centre frequency and
  // gain at the sample rate.
  const double fs = sampleRate, T = 1.0 / fs;
  for (uint32_t i = 0; i < modeCount; ++i) {
    const double w = 2 * kPi * modeFreq[i];
    const double wd = std::sqrt(2.0 * (1.0 - std::cos(w * T))) * fs;
    modeQ[i] = modeQ[i] * wd / w;
    modeFreq[i] = wd / (2 * kPi);
    const double g = std::sin(w * T) / (2.0 * std::sin(w * T / 2));
    modeA[i] *= g;
    modeB[i] *= g;
    modeEnd[i] *= g;
    modeZero[i] *= g;
    modePressure[i] *= g;
  }
}

}  // namespace vesk
