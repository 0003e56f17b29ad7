#include "eng/harmonic_balance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>

#include "bas/error.h"
#include "bas/math_constants.h"
#include "dsp/filter.h"
#include "eng/modeled_pipe.h"

namespace vesk {

namespace {

using cplx = std::complex<double>;
constexpr int kN = HarmonicTables::N;
constexpr int kMaxNewtonSteps = 15;
constexpr uint32_t kFullHarmonics = 20;

std::unique_ptr<HarmonicTables> makeTables(uint32_t h) {
  auto t = std::make_unique<HarmonicTables>();
  t->h = h;
  // Unit circle in steps of pi/64 by rotation.
  const double cs = 0.9987954562051724, sn = 0.049067674327418015;
  double cosT[kN], sinT[kN];
  cosT[0] = 1.0;
  sinT[0] = 0.0;
  for (int m = 1; m < kN; ++m) {
    cosT[m] = cosT[m - 1] * cs - sinT[m - 1] * sn;
    sinT[m] = sinT[m - 1] * cs + cosT[m - 1] * sn;
  }
  t->ac.assign(h + 1, std::vector<double>(kN));
  t->as.assign(h + 1, std::vector<double>(kN));
  t->s.assign(kN, std::vector<double>(2 * h + 2));
  for (uint32_t k = 0; k <= h; ++k)
    for (int n = 0; n < kN; ++n) {
      const int m = static_cast<int>((k * n) % kN);
      t->ac[k][n] = cosT[m] / kN;
      t->as[k][n] = -sinT[m] / kN;
    }
  for (int n = 0; n < kN; ++n) {
    auto& row = t->s[n];
    row[0] = 1.0;
    row[h + 1] = 0.0;
    for (uint32_t k = 1; k <= h; ++k) {
      const int m = static_cast<int>((k * n) % kN);
      row[k] = 2 * cosT[m];
      row[h + 1 + k] = -2 * sinT[m];
    }
  }
  return t;
}

// One read of the mouth velocity a fixed time ago, interpolated on the 128-sample period.
struct DelayTap {
  double weight = 0, seconds = 0;
  double phi = 0;
  int D = 0;
  std::vector<int> i1, i2;
};

// Everything one evaluation of the residual computes, kept for the Jacobian.
struct HbState {
  uint32_t h = 0, H = 0;
  double theta = 0;
  std::vector<double> v, slopeGain;  // velocity; d s / d eta
  DelayTap taps[2];
  std::vector<cplx> jetRaw, lossSpec;         // per harmonic, before the factors below
  std::vector<cplx> jetFactor, lossFactor;    // from them to the mouth velocity
  std::vector<cplx> dJetFactor, dLossFactor;  // their derivatives by the frequency
  std::vector<double> G;
};

cplx dft(const HarmonicTables& t, uint32_t k, const double* x) {
  double re = 0, im = 0;
  const double* c = t.ac[k].data();
  const double* s = t.as[k].data();
  for (int n = 0; n < kN; ++n) {
    re += c[n] * x[n];
    im += s[n] * x[n];
  }
  return {re, im};
}

// The spectra of two signals at harmonics 1..h, into fx[1..h] and fy[1..h]: dft()'s sums, each
// taken in the same order, so the same to the bit. Two harmonics of both signals share a pass
// over the samples: eight independent sums instead of dft()'s two keep the processor's adders
// busy, and each table and sample is read once for the four sums that use it.
void spectraOfTwo(const HarmonicTables& t, uint32_t h, const double* x, const double* y,
                  cplx* fx, cplx* fy) {
  uint32_t k = 1;
  for (; k + 1 <= h; k += 2) {
    const double* c0 = t.ac[k].data();
    const double* s0 = t.as[k].data();
    const double* c1 = t.ac[k + 1].data();
    const double* s1 = t.as[k + 1].data();
    double xr0 = 0, xi0 = 0, yr0 = 0, yi0 = 0, xr1 = 0, xi1 = 0, yr1 = 0, yi1 = 0;
    for (int n = 0; n < kN; ++n) {
      const double xn = x[n], yn = y[n];
      xr0 += c0[n] * xn;
      xi0 += s0[n] * xn;
      yr0 += c0[n] * yn;
      yi0 += s0[n] * yn;
      xr1 += c1[n] * xn;
      xi1 += s1[n] * xn;
      yr1 += c1[n] * yn;
      yi1 += s1[n] * yn;
    }
    fx[k] = {xr0, xi0};
    fy[k] = {yr0, yi0};
    fx[k + 1] = {xr1, xi1};
    fy[k + 1] = {yr1, yi1};
  }
  if (k <= h) {
    fx[k] = dft(t, k, x);
    fy[k] = dft(t, k, y);
  }
}

void evaluate(const HbProblem& p, const std::vector<double>& X, double f, HbState& st) {
  const uint32_t H = static_cast<uint32_t>(X.size() / 2);
  const uint32_t h = H - 1;
  const HarmonicTables& t = harmonicTables(h);
  st.h = h;
  st.H = H;
  const double af = std::abs(f);
  st.theta = 2 * kPi * af / p.fs;
  st.v.assign(kN, 0.0);
  for (int n = 0; n < kN; ++n) {
    const auto& row = t.s[n];
    double acc = X[0];
    for (uint32_t k = 1; k <= h; ++k) acc += row[k] * X[k] + row[H + k] * X[H + k];
    st.v[n] = acc;
  }
  // The voice's jet reads its delay line at the sample rate, between the two stored samples
  // around its travel time. The newest of them is the previous sample's, so the read reaches
  // back (travel - 1 sample) from it, and never past it: the taps sit 1 + w and 2 + w
  // samples back, weighted by the interpolation.
  const double back = std::max(p.delay * p.fs - 1.0, 0.0);
  if (std::isfinite(back) && back < 1e9) {
    const double whole = std::floor(back), frac = back - whole;
    st.taps[0].weight = 1 - frac;
    st.taps[0].seconds = (1 + whole) / p.fs;
    st.taps[1].weight = frac;
    st.taps[1].seconds = (2 + whole) / p.fs;
  } else {
    // No usable jet delay (no jet at all): the state can only be non-finite.
    for (DelayTap& tap : st.taps) {
      tap.weight = std::numeric_limits<double>::quiet_NaN();
      tap.seconds = 0;
    }
  }
  for (DelayTap& tap : st.taps) {
    const double d = tap.seconds * af * kN;
    const double D = std::floor(d);
    tap.D = std::isfinite(d) && d < 1e9 ? static_cast<int>(D) : 0;
    tap.phi = std::isfinite(d) && d < 1e9 ? d - D : std::numeric_limits<double>::quiet_NaN();
    tap.i1.resize(kN);
    tap.i2.resize(kN);
  }
  st.slopeGain.resize(kN);
  std::vector<double> s(kN), l(kN);
  for (int n = 0; n < kN; ++n) {
    double eta = 0;
    for (DelayTap& tap : st.taps) {
      const int a = wrapIndex(n - tap.D, kN), b = wrapIndex(n - tap.D - 1, kN);
      tap.i1[n] = a;
      tap.i2[n] = b;
      eta += tap.weight * ((1 - tap.phi) * st.v[a] + tap.phi * st.v[b]);
    }
    const double th = std::tanh(p.jetGain * eta - p.offset);
    s[n] = p.drive * th;
    st.slopeGain[n] = p.drive * p.jetGain * (1 - th * th);
    l[n] = -p.loss * std::abs(st.v[n]) * st.v[n];
  }
  st.jetRaw.assign(H, 0.0);
  st.lossSpec.assign(H, 0.0);
  for (auto* v : {&st.jetFactor, &st.lossFactor, &st.dJetFactor, &st.dLossFactor})
    v->assign(H, 0.0);
  st.lossSpec[0] = dft(t, 0, l.data());
  spectraOfTwo(t, h, s.data(), l.data(), st.jetRaw.data(), st.lossSpec.data());
  const double fs = p.fs;
  const cplx j(0.0, 1.0);
  for (uint32_t k = 1; k <= h; ++k) {
    // u = z^-1 at this harmonic; every factor below is a function of it, du/df = -j k u 2pi/fs.
    const double kt = k * st.theta;
    // A harmonic at or above the Nyquist frequency does not exist in the voice as such: it
    // folds onto another frequency. Modelled as a harmonic it would meet the resonator's
    // response at its folded frequency, and where that lands on a mode (a pipe near fs/7
    // folds its sixth harmonic onto its fundamental) Newton finds no solution. The voice's
    // own low-pass (the mouth filter, the interpolated delay) keeps what folds small.
    if (kt >= kPi) continue;
    const cplx u(std::cos(kt), -std::sin(kt)), du = -j * double(k) * u * (2 * kPi / fs);
    // Each mode as the voice steps it: a half step of y from the previous x, then x from the
    // new y and the source, and the mouth sees x plus the mean of the two y values. From the
    // source to the mouth that is
    //   (B w u (1 + u) / 2 + A E) / (E^2 + w^2 u),  E = (fs + v) - (fs - v) u,  v = w / (4Q).
    cplx resp = 0.0, dResp = 0.0;
    for (uint32_t m = 0; m < p.M; ++m) {
      const double w = p.omega[m], A = p.A[m], B = p.B[m];
      const double v = w / (4 * p.Q[m]);
      const cplx E = (fs + v) - (fs - v) * u, dE = -(fs - v);
      const cplx num = 0.5 * B * w * u * (1.0 + u) + A * E;
      const cplx dNum = 0.5 * B * w * (1.0 + 2.0 * u) + A * dE;
      const cplx den = E * E + w * w * u, dDen = 2.0 * E * dE + w * w;
      resp += num / den;
      dResp += (dNum * den - num * dDen) / (den * den) * du;
    }
    // Backward difference of the jet flow; the loss of the previous sample.
    const cplx diff = fs * (1.0 - u), dDiff = -fs * du;
    const cplx lossLag = u, dLossLag = du;
    const cplx fden = 1.0 + p.filterA1 * u;
    const cplx filt = (p.filterB0 + p.filterB1 * u) / fden;
    const cplx dFilt = (p.filterB1 - p.filterA1 * p.filterB0) / (fden * fden) * du;
    const cplx toMouth = filt * resp, dToMouth = dFilt * resp + filt * dResp;
    st.jetFactor[k] = toMouth * diff;
    st.dJetFactor[k] = dToMouth * diff + toMouth * dDiff;
    st.lossFactor[k] = toMouth * lossLag;
    st.dLossFactor[k] = dToMouth * lossLag + toMouth * dLossLag;
  }
  st.G.assign(2 * H, 0.0);
  for (uint32_t k = 1; k <= h; ++k) {
    const cplx g = st.jetFactor[k] * st.jetRaw[k] + st.lossFactor[k] * st.lossSpec[k];
    st.G[k] = g.real();
    st.G[H + k] = g.imag();
  }
}

}  // namespace

const HarmonicTables& harmonicTables(uint32_t h) {
  static std::once_flag once[31];
  static std::unique_ptr<HarmonicTables> tables[31];
  if (h < 1 || h > 30) internalError("eng/modeled_organ.cc", 1110);
  std::call_once(once[h], [h] { tables[h] = makeTables(h); });
  return *tables[h];
}

int32_t wrapIndex(int32_t i, int32_t n) {
  if (i >= 0) return i;
  const int32_t a = -i;
  return i + n * ((a + n - 1) / n);
}

void hbResidual(const HbProblem& p, const std::vector<double>& X, double f,
                std::vector<double>& G) {
  HbState st;
  evaluate(p, X, f, st);
  G.swap(st.G);
}

namespace {

void jacobianFromState(const HbProblem& p, const std::vector<double>& X, double f,
                       const HbState& st, const std::vector<double>& G,
                       gmm::dense_matrix<double>& J) {
  const uint32_t H = st.H, h = st.h, n2 = 2 * H;
  const HarmonicTables& t = harmonicTables(h);
  gmm::resize(J, n2, n2);
  gmm::clear(J);
  std::vector<double> ds(kN), dl(kN);
  std::vector<cplx> dsSpec(H), dlSpec(H);
  for (uint32_t i = 0; i < n2; ++i) {
    if (i == H + 1) continue;
    for (int n = 0; n < kN; ++n) {
      double dEta = 0;
      for (const DelayTap& tap : st.taps)
        dEta += tap.weight * ((1 - tap.phi) * t.s[tap.i1[n]][i] + tap.phi * t.s[tap.i2[n]][i]);
      ds[n] = st.slopeGain[n] * dEta;
      dl[n] = -2 * p.loss * std::abs(st.v[n]) * t.s[n][i];
    }
    spectraOfTwo(t, h, ds.data(), dl.data(), dsSpec.data(), dlSpec.data());
    for (uint32_t l = 1; l <= h; ++l) {
      const cplx dG = st.jetFactor[l] * dsSpec[l] + st.lossFactor[l] * dlSpec[l];
      J(l, i) = -dG.real();
      J(H + l, i) = -dG.imag();
    }
  }
  // The phase reference's column carries the frequency, per harmonic number.
  std::vector<double> dsf(kN);
  for (int n = 0; n < kN; ++n) {
    double dEta = 0;
    for (const DelayTap& tap : st.taps)
      dEta += tap.weight * (st.v[tap.i2[n]] - st.v[tap.i1[n]]) * tap.seconds * kN;
    dsf[n] = st.slopeGain[n] * dEta;
  }
  (void)f;
  for (uint32_t k = 1; k <= h; ++k) {
    const cplx dG = st.dJetFactor[k] * st.jetRaw[k] + st.jetFactor[k] * dft(t, k, dsf.data()) +
                    st.dLossFactor[k] * st.lossSpec[k];
    J(k, H + 1) = -dG.real() / k;
    J(H + k, H + 1) = -dG.imag() / k;
  }
  for (uint32_t r = 0; r < n2; ++r) J(r, 1) -= (X[r] - G[r]) / X[1];
  for (uint32_t r = 0; r < n2; ++r)
    if (r != H + 1) J(r, r) += 1.0;
}

}  // namespace

void hbJacobian(const HbProblem& p, const std::vector<double>& X, double f,
                const std::vector<double>& G, gmm::dense_matrix<double>& J) {
  HbState st;
  evaluate(p, X, f, st);
  jacobianFromState(p, X, f, st, G, J);
}

namespace {

// Newton's method on X - G. `damped`: a step that does not lower the residual is halved (at
// most five times) and the steps are three times as many.
bool newton(const HbProblem& p, std::vector<double>& X, double& f, bool damped,
            uint64_t* stepsLeft) {
  const size_t n2 = X.size();
  const uint32_t H = static_cast<uint32_t>(n2 / 2);
  HbState st;
  gmm::dense_matrix<double> J(n2, n2);
  std::vector<double> r(n2), delta(n2), trialX;
  auto normOf = [&](const std::vector<double>& x, const HbState& s, std::vector<double>* res) {
    double norm = 0;
    for (size_t j = 0; j < n2; ++j) {
      const double d = x[j] - s.G[j];
      if (res != nullptr) (*res)[j] = d;
      const double q = d / x[1];
      norm += q * q;
    }
    return norm;
  };
  evaluate(p, X, f, st);
  for (int it = 0; it < (damped ? 3 : 1) * kMaxNewtonSteps; ++it) {
    const double norm = normOf(X, st, &r);
    if (norm < 1e-6) return true;
    // Once the state is not finite no later step can pass the test.
    if (!std::isfinite(norm)) return false;
    if (stepsLeft != nullptr) {
      if (*stepsLeft == 0) return false;
      --*stepsLeft;
    }
    jacobianFromState(p, X, f, st, st.G, J);
    try {
      gmm::lu_solve(J, delta, r);
    } catch (const std::exception&) {
      return false;  // singular Newton matrix
    }
    double scale = 1.0;
    for (int halving = 0;; ++halving) {
      trialX = X;
      double trialF = f;
      if (std::abs(scale * delta[H + 1]) < f) trialF = f - scale * delta[H + 1];
      for (size_t j = 0; j < n2; ++j) trialX[j] -= scale * delta[j];
      trialX[H + 1] = 0.0;
      evaluate(p, trialX, trialF, st);
      const double trialNorm = normOf(trialX, st, nullptr);
      if (!damped || halving == 5 || trialNorm < norm) {
        X.swap(trialX);
        f = trialF;
        break;
      }
      scale *= 0.5;
    }
  }
  // The plain method gives up after its last step untested, as it always has.
  return damped && normOf(X, st, nullptr) < 1e-6;
}

}  // namespace

bool hbSolve(const HbProblem& p, std::vector<double>& X, double& f, uint64_t* stepsLeft) {
  const std::vector<double> startX = X;
  const double startF = f;
  if (newton(p, X, f, false, stepsLeft)) return true;
  // Newton's full steps can overshoot from a start too far from the oscillation; from the same
  // start, steps that always lower the residual reach it.
  X = startX;
  f = startF;
  return newton(p, X, f, true, stepsLeft);
}

HbProblem hbProblemOf(const ModeledPipe& pipe) {
  HbProblem p;
  const double b = pipe.bOverH * pipe.h;
  p.fs = pipe.sampleRate;
  p.jetGain = pipe.h * std::exp(pipe.jetGrowth * pipe.W / pipe.h) / (b * pipe.uPlat);
  p.delay = pipe.W / (pipe.cp * pipe.uPlat);
  p.offset = pipe.y0 / b;
  p.drive = 1.2732395447351628 * pipe.rho * b * std::sqrt(2 * pipe.h * pipe.W) * pipe.uPlat /
            pipe.W;
  p.loss = pipe.rho / (2 * pipe.venaContracta * pipe.venaContracta);
  // The voice's mouth filter, with its coefficients in single precision as it runs them (none
  // without a rate to run at).
  const double cut = 2.0 * pipe.falias / pipe.sampleRate;
  if (cut > 0 && cut < 1) {
    std::vector<double> a, bc;
    designIirFilter(1, a, bc, kIirLowpass, cut, cut);
    p.filterB0 = static_cast<float>(bc[0]);
    p.filterB1 = static_cast<float>(bc[1]);
    p.filterA1 = static_cast<float>(a[1]);
  }
  p.M = pipe.hbModeCount;
  if (p.M > kFullHarmonics) p.M = kFullHarmonics;
  for (uint32_t m = 0; m < p.M; ++m) {
    p.A.push_back(pipe.modeA[m] / pipe.mouthArea);
    p.B.push_back(pipe.modeB[m] / pipe.mouthArea);
    p.Q.push_back(pipe.modeQ[m]);
    p.omega.push_back(2 * kPi * pipe.modeFreq[m]);
  }
  return p;
}

bool ModeledPipe::getF0SoundHB() {
  const HbProblem p = hbProblemOf(*this);

  double amp[kFullHarmonics + 1] = {}, ph[kFullHarmonics + 1] = {};
  for (uint32_t m = 0; m < p.M && m < hbAmp.size() && m < hbPhase.size(); ++m) {
    amp[m + 1] = 0.5 * hbAmp[m] * p.A[m];
    ph[m + 1] = hbPhase[m];
  }
  auto startVector = [&](uint32_t hh) {
    std::vector<double> X(2 * (hh + 1));
    for (uint32_t k = 0; k <= hh; ++k) {
      X[k] = amp[k] * std::cos(ph[k]);
      X[hh + 1 + k] = amp[k] * std::sin(ph[k]);
    }
    return X;
  };

  uint64_t* const stepsLeft =
      newtonStepsLeft == std::numeric_limits<uint64_t>::max() ? nullptr : &newtonStepsLeft;
  std::vector<double> X;
  double f = fSound;
  bool solved = false;
  for (uint32_t hh = 1; hh < kFullHarmonics; ++hh) {
    std::vector<double> Xh = startVector(hh);
    double fh = fSound;
    if (hbSolve(p, Xh, fh, stepsLeft)) {
      const uint32_t H = kFullHarmonics + 1;
      X.assign(2 * H, 0.0);
      for (uint32_t k = 1; k <= hh; ++k) {
        X[k] = Xh[k];
        X[H + k] = Xh[hh + 1 + k];
      }
      f = fh;
      solved = true;
      break;
    }
    pipeDiagnostics() << "ModeledPipe::getF0SoundHB() WARNING: pipe (" << ik << "," << ir << ","
                      << ip << ")\n"
                      << "         convergence failed for " << hh << " harmonics\n";
    if (newtonStepsLeft == 0) return false;
  }
  if (!solved) {
    X = startVector(kFullHarmonics);
    f = fSound;
  }
  if (!hbSolve(p, X, f, stepsLeft)) {
    pipeDiagnostics() << "No convergence within the allowed number of iteration ("
                      << kMaxNewtonSteps << ").\n";
    return false;
  }

  const uint32_t H = kFullHarmonics + 1;
  fSound = f;
  if (hbAmp.size() < p.M) hbAmp.resize(p.M);
  if (hbPhase.size() < p.M) hbPhase.resize(p.M);
  for (uint32_t m = 0; m < p.M; ++m) {
    const cplx cm(X[m + 1], X[H + m + 1]);
    hbAmp[m] = 2 * std::abs(cm) / p.A[m];
    hbPhase[m] = std::arg(cm);
  }
  // Slope of the waveform at the radiating end, which sets the pipe's output normalisation.
  // A stopped pipe's far end is closed (its coupling is zero to rounding, which would make the
  // gain astronomically large), so its mouth is the end that radiates: its velocity, scaled
  // as the voice scales the mouth's radiation (mouth area over pipe area).
  const bool mouthRadiates = endingType == 1;
  double w[kN];
  for (int n = 0; n < kN; ++n) {
    double acc = 0;
    for (uint32_t m = 0; m < p.M; ++m) {
      const cplx cm(X[m + 1], X[H + m + 1]);
      const double ang = 2 * kPi * (m + 1) * n / kN;
      const double weight = mouthRadiates ? mouthArea / area : modeEnd[m] / modeA[m];
      acc += 2 * weight * (cm * cplx(std::cos(ang), std::sin(ang))).real();
    }
    w[n] = acc;
  }
  double best = 0;
  for (int n = 0; n < kN; ++n) {
    const double d = std::abs(w[n] - w[(n + kN - 1) % kN]);
    if (d > best) best = d;
  }
  maxSlope = best * kN * fSound;
  return true;
}

}  // namespace vesk
