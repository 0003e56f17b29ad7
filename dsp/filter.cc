/*
 * Designs IIR and FIR coefficients in double precision and runs two filters that handle four
 * samples per step in single precision. Butterworth designs pass from analog poles and zeros
 * through a bilinear map to polynomialFromRoots, except for a direct formula at order 2; the
 * shelves use closed forms. The FIR designs meet in designLeastSquaresFirBank, and
 * designFromPrototype and designFromAnalogSections window its result. SimdBiquad and Fir4 carry
 * sample history from one call to the next, so each stream needs its own object and must be fed in
 * order. Setting coefficients on either one clears that history.
 */
#include "dsp/filter.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <gmm/gmm.h>

#include "bas/math_constants.h"

namespace vesk {

namespace {

using Complex = std::complex<double>;
// An empty list gives 1, which the gain formula in designButterworth relies on: a lowpass has no
// finite analog zeros.
Complex product(const std::vector<Complex>& v) {
  Complex p(1.0, 0.0);
  for (const Complex& x : v) p *= x;
  return p;
}

}  // namespace

// ---- IIR design ----------------------------------------------------------------------------

std::vector<Complex> polynomialFromRoots(const std::vector<Complex>& roots) {
  // Multiplies in one factor (1 - r z^-1) per root. Roots 2 and 3 take [1] to [1, -2] and then to
  // [1, -5, 6]; no roots leave just [1].
  std::vector<Complex> c(1, Complex(1.0, 0.0));
  for (const Complex& r : roots) {
    c.push_back(Complex(0.0, 0.0));
    // Runs from the highest delay down so that c[j - 1] still holds its value from before this
    // root.
    for (size_t j = c.size() - 1; j >= 1; --j) c[j] -= r * c[j - 1];
  }
  return c;
}

// Works on analog poles and zeros for any order, then maps them to the z plane. The caller
// provides the arrays, and nothing is allocated for the result here.
void designButterworth(unsigned n, double* a, double* b, int kind, double f1, double f2) {
  if (n == 2 && (kind == kIirLowpass || kind == kIirHighpass)) {
    // Direct second-order form with Q = 1/sqrt(2).
    const double w = kPi * f1;
    // This is sin(w) / (2Q). The sign u below swaps the lowpass numerator (1 - cos w) for the
    // highpass one (1 + cos w).
    const double alpha = std::sin(w) * 0.7071067811865475;
    const double t = 1.0 / (1.0 + alpha);
    const double u = kind == kIirLowpass ? 1.0 : -1.0;
    const double c = std::cos(w);
    b[0] = b[2] = 0.5 * t * (1.0 - u * c);
    b[1] = (u - c) * t;
    a[0] = 1.0;
    a[1] = -2.0 * c * t;
    a[2] = (1.0 - alpha) * t;
    return;
  }
  // Past the order-2 shortcut, a lowpass or highpass must be given f2 equal to f1, and a bandpass
  // two different edges.
  if ((f1 != f2) != (kind == kIirBandpass)) internalError("dsp/filter.cc", 1059);

  // Prewarps the edges so that the bilinear map puts them back at exactly f1 and f2; f1 = 0.5
  // gives an analog edge of 1.
  const double w1 = std::tan(f1 * kPi / 2.0);
  const double w2 = kind == kIirBandpass ? std::tan(f2 * kPi / 2.0) : 0.0;

  std::vector<Complex> proto(n);
  for (unsigned k = 0; k < n; ++k) {
    // Spreads the unit-cutoff poles evenly over the left half of the unit circle, which makes the
    // filter stable. Order 3 gives 120, 180 and 240 degrees.
    const double theta = (n + 1 + 2.0 * k) * kPi / (2.0 * n);
    proto[k] = Complex(std::cos(theta), std::sin(theta));
  }
  // The middle pole of an odd order is real; setting it exactly removes the rounding left in its
  // sine.
  if (n % 2 == 1) proto[(n - 1) / 2] = Complex(-1.0, 0.0);

  std::vector<Complex> poles, zeros;
  double gain = 1.0;
  if (kind == kIirLowpass) {
    for (const Complex& p : proto) poles.push_back(p * w1);
    gain = std::pow(w1, static_cast<double>(n));
  } else if (kind == kIirHighpass) {
    std::vector<Complex> negated;
    for (const Complex& p : proto) {
      // Substituting w1 / s for s inverts each pole and leaves n zeros at s = 0, hence the zeros
      // assigned below.
      poles.push_back(w1 / p);
      negated.push_back(-p);
    }
    gain = (1.0 / product(negated)).real();
    zeros.assign(n, Complex(0.0, 0.0));
  } else {
    const double bw = w2 - w1;
    const Complex w0sq(w1 * w2, 0.0);
    std::vector<Complex> second;
    for (const Complex& p : proto) {
      const Complex h = p * (bw / 2.0);
      // Each prototype pole p becomes the two roots of s^2 - p bw s + w1 w2 = 0, so a bandpass has
      // 2n poles.
      const Complex s = std::sqrt(h * h - w0sq);
      poles.push_back(h + s);
      second.push_back(h - s);
    }
    poles.insert(poles.end(), second.begin(), second.end());
    gain = std::pow(bw, static_cast<double>(n));
    zeros.assign(n, Complex(0.0, 0.0));
  }

  // Digital gain from the analog roots, before the bilinear transform.
  std::vector<Complex> oneMinusZ, oneMinusP;
  for (const Complex& z : zeros) oneMinusZ.push_back(1.0 - z);
  for (const Complex& p : poles) oneMinusP.push_back(1.0 - p);
  // With s = (z - 1) / (z + 1), a factor (s - r) turns into (1 - r)(z - r') / (z + 1), where r' is
  // the mapped root. The constants (1 - r) are gathered here; the (z + 1) parts become the zeros
  // at -1 that fill up dzeros.
  const double digitalGain = gain * (product(oneMinusZ) / product(oneMinusP)).real();

  // Analog zeros at 0 land on z = 1. A bandpass therefore ends with n zeros at 1 and n at -1, and
  // a lowpass with all of its zeros at -1.
  auto bilinear = [](const Complex& r) { return (1.0 + r) / (1.0 - r); };
  std::vector<Complex> dpoles, dzeros;
  for (const Complex& p : poles) dpoles.push_back(bilinear(p));
  for (const Complex& z : zeros) dzeros.push_back(bilinear(z));
  while (dzeros.size() < dpoles.size()) dzeros.push_back(Complex(-1.0, 0.0));

  const std::vector<Complex> ca = polynomialFromRoots(dpoles);
  const std::vector<Complex> cb = polynomialFromRoots(dzeros);
  const size_t count = kind == kIirBandpass ? 2 * n + 1 : n + 1;
  if (ca.size() != count) internalError("dsp/filter.cc", 1083);
  if (cb.size() != count) internalError("dsp/filter.cc", 1084);
  for (size_t i = 0; i < count; ++i) {
    // Complex roots come in conjugate pairs, so the imaginary parts dropped here are only
    // rounding.
    a[i] = ca[i].real();
    b[i] = digitalGain * cb[i].real();
  }
}

void designIirFilter(unsigned n, std::vector<double>& a, std::vector<double>& b, int kind,
                     double f1, double f2) {
  // Must match what designButterworth writes through the raw pointers: order 3 needs 4
  // coefficients, or 7 for a bandpass.
  const size_t count = kind == kIirBandpass ? 2 * static_cast<size_t>(n) + 1 : n + 1;
  a.assign(count, 0.0);
  b.assign(count, 0.0);
  designButterworth(n, a.data(), b.data(), kind, f1, f2);
}

void designFirstOrderShelf(double* a, double* b, double gainDb, double frequency) {
  const double g = std::min(std::max(gainDb, -400.0), 40.0);
  // Turns decibels into an amplitude ratio, 20 dB into 10. The absolute value keeps v at 1 or
  // more, so one cut design serves both signs.
  const double v = g == 0.0 ? 1.0 : std::exp(std::fabs(g) * 0.11512925464970229);
  const double c = (v - 1.0) / 2.0;
  // The cap at 0.95 keeps the tangent away from its pole at the Nyquist frequency.
  const double k = std::tan(std::min(frequency, 0.95) * kPi / 2.0);
  const double q = (k - 1.0) / (k + 1.0);
  // A cut: gain 1 at DC, 1/v at the Nyquist frequency.
  double nb[2] = {(1.0 + c * (1.0 + q)) / v, (q + c * (1.0 + q)) / v};
  double na[2] = {1.0, q};
  if (g > 0.0) {
    // The boost is the inverse filter.
    if (std::fabs(nb[0]) <= 1e-10) internalError("dsp/filter.cc", 852);
    // Swapping numerator and denominator needs a rescale to keep a[0] at 1. For 20 dB at frequency
    // 0.5, nb is {0.55, 0.45} and na {1, 0}, giving b = {1.818, 0} and a = {1, 0.818}: gain 1 at
    // DC and 10 at the Nyquist frequency.
    const double a0 = nb[0];
    a[0] = 1.0;
    a[1] = nb[1] / a0;
    b[0] = na[0] / a0;
    b[1] = na[1] / a0;
    return;
  }
  a[0] = na[0];
  a[1] = na[1];
  b[0] = nb[0];
  b[1] = nb[1];
}

// Order 2 has separate cut and boost forms, each the inverse of the other for gains of equal size
// and opposite sign. Both give 1 at DC and s2 at the Nyquist frequency.
void designShelvingFilter(unsigned order, std::vector<double>& a, std::vector<double>& b,
                          double gainDb, double frequency) {
  if (order != 1 && order != 2) internalError("dsp/filter.cc", 896);
  a.assign(order + 1, 0.0);
  b.assign(order + 1, 0.0);
  if (order == 1) {
    designFirstOrderShelf(a.data(), b.data(), gainDb, frequency);
    return;
  }
  const double g = std::min(std::max(gainDb, -400.0), 40.0);
  const double k = std::tan(std::min(frequency, 0.95) * kPi / 2.0);
  const double r = std::sqrt(2.0) * k;
  // Takes half the decibels, so s2 is the full amplitude ratio: -20 dB gives s2 = 0.1.
  const double s = g == 0.0 ? 1.0 : std::exp(g / 2.0 * 0.11512925464970229);
  const double s2 = s * s, k2 = k * k;
  a[0] = 1.0;
  if (g < 0.0) {
    const double m = 1.0 / (1.0 + r + k2);
    b[0] = (s2 + k2 + s * r) * m;
    b[1] = 2.0 * (k2 - s2) * m;
    b[2] = (s2 + k2 - s * r) * m;
    a[1] = 2.0 * (k2 - 1.0) * m;
    a[2] = (1.0 + k2 - r) * m;
  } else {
    const double m = 1.0 / (1.0 + s * r + s2 * k2);
    b[0] = s2 * (1.0 + r + k2) * m;
    b[1] = 2.0 * s2 * (k2 - 1.0) * m;
    b[2] = s2 * (1.0 + k2 - r) * m;
    a[1] = 2.0 * (s2 * k2 - 1.0) * m;
    a[2] = (1.0 + s2 * k2 - s * r) * m;
  }
}

// SimdBiquad::setCoefficients accepts exactly three coefficients, so first-order designs have to
// pass through here first.
void padToBiquad(std::vector<double>& a, std::vector<double>& b) {
  if (a.size() < 3) a.resize(3, 0.0);
  if (b.size() < 3) b.resize(3, 0.0);
}

// ---- Block biquad --------------------------------------------------------------------------

void SimdBiquad::reset() {
  // Touches only the signal history. prepareBlockCoefficients leaves that history alone, so the
  // two can be called separately.
  state.resize(4);
  float* s = state.data();
  s[0] = s[1] = s[2] = s[3] = 0.0f;
}

// Unrolls the recursion over four outputs, so that process needs only samples known before the
// step. It must run again after a change to b0 ... na2, because process reads just the table.
void SimdBiquad::prepareBlockCoefficients() {
  const double a1 = -na1, a2 = -na2;
  double h[4];
  // The first four samples of the impulse response. With b = (1, 0, 0) and a1 = -0.5 they are 1,
  // 0.5, 0.25 and 0.125.
  h[0] = b0;
  h[1] = b1 - a1 * h[0];
  h[2] = b2 - a1 * h[1] - a2 * h[0];
  h[3] = -a1 * h[2] - a2 * h[1];
  block.resize(32);
  float* m = block.data();
  // Lane k: weights of (x[n+3], x[n+2], x[n+1], x[n]) on y[n+k].
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 4; ++i) {
      // Entry i belongs to x[n + 3 - i], which reaches y[n + k] after k - 3 + i samples. A
      // negative delay means a later input, so its weight is 0.
      const int idx = k - 3 + i;
      m[4 * k + i] = idx < 0 ? 0.0f : static_cast<float>(h[idx]);
    }
  // Lanes 4..7: weights of x[n-1], x[n-2], y[n-1], y[n-2] on y[n..n+3], by the recursion.
  double w[4][4];
  // The old samples enter y[n] directly through first and y[n+1] directly through second; after
  // that they act only through earlier outputs, which is why w[2] and w[3] have no extra term.
  const double first[4] = {b1, b2, -a1, -a2};
  const double second[4] = {b2, 0.0, -a2, 0.0};
  for (int v = 0; v < 4; ++v) {
    w[0][v] = first[v];
    w[1][v] = -a1 * w[0][v] + second[v];
    w[2][v] = -a1 * w[1][v] - a2 * w[0][v];
    w[3][v] = -a1 * w[2][v] - a2 * w[1][v];
  }
  for (int v = 0; v < 4; ++v)
    for (int k = 0; k < 4; ++k) m[16 + 4 * v + k] = static_cast<float>(w[k][v]);
}

// Adds the response to the four new inputs and the response to the four remembered samples, which
// together equal the plain recursion.
void SimdBiquad::process(float* data, size_t frames) {
  const float* m = block.data();
  const __m128 l0 = _mm_load_ps(m), l1 = _mm_load_ps(m + 4), l2 = _mm_load_ps(m + 8),
               l3 = _mm_load_ps(m + 12);
  const __m128 hx1 = _mm_load_ps(m + 16), hx2 = _mm_load_ps(m + 20),
               hy1 = _mm_load_ps(m + 24), hy2 = _mm_load_ps(m + 28);
  float* s = state.data();
  float x1 = s[0], x2 = s[1], y1 = s[2], y2 = s[3];
  for (size_t i = 0; i + 4 <= frames; i += 4) {
    const __m128 x = _mm_load_ps(data + i);
    // Reversed input lane (x[n+3], x[n+2], x[n+1], x[n]) against lanes 0..3.
    const __m128 r = _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 1, 2, 3));
    __m128 p0 = _mm_mul_ps(r, l0), p1 = _mm_mul_ps(r, l1), p2 = _mm_mul_ps(r, l2),
           p3 = _mm_mul_ps(r, l3);
    // Each product lane belongs to one output. After the transpose, the four horizontal sums
    // become plain lane additions.
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    __m128 y = _mm_add_ps(_mm_add_ps(p0, p1), _mm_add_ps(p2, p3));
    y = _mm_add_ps(y, _mm_mul_ps(hx1, _mm_set1_ps(x1)));
    y = _mm_add_ps(y, _mm_mul_ps(hx2, _mm_set1_ps(x2)));
    y = _mm_add_ps(y, _mm_mul_ps(hy1, _mm_set1_ps(y1)));
    y = _mm_add_ps(y, _mm_mul_ps(hy2, _mm_set1_ps(y2)));
    alignas(16) float xs[4], ys[4];
    _mm_store_ps(xs, x);
    _mm_store_ps(ys, y);
    // The newest two inputs and outputs become the history of the next step. The inputs come from
    // the register x, as the store below overwrites them in data.
    x1 = xs[3];
    x2 = xs[2];
    y1 = ys[3];
    y2 = ys[2];
    _mm_store_ps(data + i, y);
  }
  s[0] = x1;
  s[1] = x2;
  s[2] = y1;
  s[3] = y2;
}

// ---- FIR design ----------------------------------------------------------------------------

namespace {

// The normalised form sin(pi x) / (pi x); zero is handled apart to avoid 0 / 0.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 0.0, term = 1.0;
  const double half = x / 2.0;
  for (int k = 0; k <= 29; ++k) {
    // Term k is (x/2)^(2k) / (k!)^2, built from the one before it. The loop ends once a term falls
    // below 1e-10, or after 30 terms.
    if (k > 0) term *= (half * half) / (static_cast<double>(k) * k);
    sum += term;
    if (term * term < 1e-20) break;
  }
  return sum;
}

}  // namespace

// Writes the amplitude as a sum of cosines cos(2 pi k f) and finds the coefficients with the least
// weighted squared error by solving Q coef = rhs. Q depends only on edges and weights, so all
// curves share it and differ only in rhs.
bool designLeastSquaresFirBank(int n, const std::vector<double>& edges,
                               const std::vector<std::vector<double>>& desired,
                               const std::vector<double>& weights,
                               std::vector<std::vector<double>>& out) {
  for (const auto& d : desired)
    if (d.size() != edges.size()) internalError("dsp/filter.cc", 562);
  if (edges.size() != 2 * weights.size()) internalError("dsp/filter.cc", 564);
  out.assign(desired.size(), std::vector<double>());
  if (n < 0) n = 0;

  // A band reaching the Nyquist frequency with a non-zero amplitude needs an odd length.
  if (!desired.empty() && !desired[0].empty() && desired[0].back() != 0.0 && !edges.empty() &&
      std::fabs(edges.back() - 1.0) < 1e-6 && n % 2 == 1)
    ++n;

  const size_t taps = static_cast<size_t>(n) + 1;
  const bool oddLength = taps % 2 == 1;
  const size_t half = static_cast<size_t>(n) / 2;
  const size_t terms = half + 1;
  std::vector<double> k(terms);
  // An odd number of taps has a centre tap and whole cosine indices; an even number is symmetric
  // about a half sample. n = 4 gives 0, 1, 2 and n = 5 gives 0.5, 1.5, 2.5.
  for (size_t i = 0; i < terms; ++i) k[i] = oddLength ? static_cast<double>(i) : i + 0.5;
  for (auto& h : out) h.assign(taps, 0.0);

  const size_t bands = weights.size();
  // Touching bands with one common weight make the cosines orthogonal, so no system needs solving.
  // That shortcut also counts on the edges running from 0 to 1, as designFromPrototype and
  // designFromAnalogSections pass them.
  bool fullSolve = false;
  for (size_t b = 0; b + 1 < bands; ++b)
    if (std::fabs(edges[2 * b + 1] - edges[2 * b + 2]) > 1e-5) fullSolve = true;
  for (double w : weights)
    if (w != weights[0]) fullSolve = true;

  std::vector<std::vector<double>> rhs(desired.size(), std::vector<double>(terms, 0.0));
  std::vector<double> s(terms), r(terms);
  for (size_t b = 0; b < bands; ++b) {
    // Halving turns edges relative to the Nyquist frequency into cycles per sample. Over the band,
    // s[i] is the integral of f cos(2 pi k f) and r[i] that of cos(2 pi k f); k = 0 has its own
    // form because the general one divides by k.
    const double f1 = edges[2 * b] / 2.0, f2 = edges[2 * b + 1] / 2.0;
    for (size_t i = 0; i < terms; ++i) {
      if (k[i] == 0.0) {
        s[i] = (f2 * f2 - f1 * f1) / 2.0;
        r[i] = f2 - f1;
      } else {
        const double tk = 2.0 * kPi * k[i];
        s[i] = (std::cos(tk * f2) - std::cos(tk * f1)) / (tk * tk) +
               f2 * f2 * sinc(2.0 * k[i] * f2) - f1 * f1 * sinc(2.0 * k[i] * f1);
        r[i] = f2 * sinc(2.0 * k[i] * f2) - f1 * sinc(2.0 * k[i] * f1);
      }
    }
    for (size_t o = 0; o < desired.size(); ++o) {
      // The desired line is m f + c. A band from 0 to 0.5 falling from 1 to 0 has f2 = 0.25, m =
      // -4 and c = 1. Each band needs some width, since the slope divides by it.
      const double m = (desired[o][2 * b + 1] - desired[o][2 * b]) / (f2 - f1);
      const double c = desired[o][2 * b] - m * f1;
      for (size_t i = 0; i < terms; ++i) rhs[o][i] += weights[b] * (m * s[i] + c * r[i]);
    }
  }

  std::vector<std::vector<double>> coef(desired.size(), std::vector<double>(terms, 0.0));
  if (fullSolve) {
    try {
      gmm::dense_matrix<double> q(terms, terms);
      for (size_t i = 0; i < terms; ++i)
        for (size_t j = 0; j < terms; ++j) {
          double v = 0.0;
          for (size_t b = 0; b < bands; ++b) {
            const double f1 = edges[2 * b] / 2.0, f2 = edges[2 * b + 1] / 2.0;
            // The integral of the product of two cosines, split into their sum and difference
            // frequencies.
            v += weights[b] / 2.0 *
                 (f2 * (sinc(2.0 * (k[i] + k[j]) * f2) + sinc(2.0 * (k[j] - k[i]) * f2)) -
                  f1 * (sinc(2.0 * (k[i] + k[j]) * f1) + sinc(2.0 * (k[j] - k[i]) * f1)));
          }
          q(i, j) = v;
        }
      for (size_t o = 0; o < desired.size(); ++o) {
        gmm::dense_matrix<double> lu(terms, terms);
        gmm::copy(q, lu);
        gmm::lu_solve(lu, coef[o], rhs[o]);
      }
    } catch (const std::exception&) {
      // A singular or malformed system: the responses stay zero.
      for (auto& h : out) h.assign(taps, 0.0);
      return false;
    }
    // A nearly singular system can yield infinities or NaN without an exception; one such value
    // rejects the whole bank.
    for (auto& a : coef)
      for (double v : a)
        if (!std::isfinite(v)) {
          for (auto& h : out) h.assign(taps, 0.0);
          return false;
        }
  } else {
    // Q is then w/4 times the identity (w/2 for an odd length's first term); the right
    // sides already carry the weight, so it divides out and a common weight has no effect.
    if (weights.empty() || weights[0] == 0.0) {
      for (auto& h : out) h.assign(taps, 0.0);
      return false;
    }
    for (size_t o = 0; o < desired.size(); ++o) {
      // A squared cosine integrates to 1/4 over 0 to 0.5, but the constant term to 1/2, hence the
      // extra halving. A flat curve of 1 with weight 1 has rhs[0] = 0.5, and so coefficient 1.
      for (size_t i = 0; i < terms; ++i) coef[o][i] = 4.0 / weights[0] * rhs[o][i];
      if (oddLength) coef[o][0] /= 2.0;
    }
  }

  for (size_t o = 0; o < desired.size(); ++o)
    for (size_t i = 0; i < terms; ++i) {
      // Each cosine splits into two mirrored taps. With an odd length both writes for i = 0 hit
      // the centre tap, so they have to add rather than assign.
      out[o][half - i] += coef[o][i] / 2.0;
      out[o][static_cast<size_t>(n) - half + i] += coef[o][i] / 2.0;
    }
  return true;
}

bool designLeastSquaresFir(int n, const std::vector<double>& edges,
                           const std::vector<double>& desired, const std::vector<double>& weights,
                           std::vector<double>& out) {
  std::vector<std::vector<double>> bank;
  const bool ok = designLeastSquaresFirBank(n, edges, {desired}, weights, bank);
  // Copied on failure too, so the caller still gets zeros of the right length.
  out = bank[0];
  return ok;
}

bool designFromPrototype(int n, std::vector<double>& out, double cutoff) {
  // Passband and stopband meet at the cutoff with equal weights, so this takes the closed form;
  // the Hamming window then smooths the ripple of the abrupt edge.
  const bool ok = designLeastSquaresFir(n, {0.0, cutoff, cutoff, 1.0}, {1.0, 1.0, 0.0, 0.0},
                                        {1.0, 1.0}, out);
  const std::vector<double> w = hammingWindow(out.size());
  double sum = 0.0;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] *= w[i];
    sum += out[i];
  }
  // Checked before the division by the sum. A failed design keeps its length but is all zeros.
  if (!ok || sum == 0.0 || !std::isfinite(sum)) {
    out.assign(out.size(), 0.0);
    return false;
  }
  for (double& v : out) v /= sum;
  return true;
}

bool designFromAnalogSections(int n, const std::vector<float>& frequencies,
                              const std::vector<std::vector<float>>& gains,
                              std::vector<std::vector<float>>& out, float fs) {
  if (gains.empty()) internalError("dsp/filter.cc", 677);
  const size_t points = frequencies.size();
  // The first frequency must be exactly 0 and the last within 0.01 Hz of fs / 2.
  if (points < 2 || frequencies[0] != 0.0f ||
      !(std::fabs(frequencies[points - 1] - fs / 2.0f) < 0.01f))
    internalError("dsp/filter.cc", 682);
  // A curve may be longer than the frequency list; its extra gains are ignored.
  for (const auto& g : gains)
    if (g.size() < points) internalError("dsp/filter.cc", 562);

  std::vector<double> edges, weights;
  for (size_t i = 0; i + 1 < points; ++i) {
    const float e1 = frequencies[i] * 2.0f / fs;
    const float e2 = frequencies[i + 1] * 2.0f / fs;
    // Written as a negated comparison so that NaN fails too, along with equal or falling
    // frequencies. The solver divides by this width.
    if (!(e2 - e1 > 1e-5f)) internalError("dsp/filter.cc", 688);
    edges.push_back(e1);
    edges.push_back(e2);
    weights.push_back(1.0);
  }
  // The 0.01 Hz tolerance can exceed the solver's 1e-6 test for the Nyquist edge: at fs = 8000, a
  // last point of 3999.995 Hz is off by 1.25e-6.
  edges.back() = 1.0;

  std::vector<std::vector<double>> desired;
  for (const auto& g : gains) {
    std::vector<double> d;
    for (size_t i = 0; i + 1 < points; ++i) {
      // Inner gains appear twice, closing one band and opening the next: 1, 2, 4 becomes 1, 2, 2,
      // 4.
      d.push_back(g[i]);
      d.push_back(g[i + 1]);
    }
    desired.push_back(d);
  }
  std::vector<std::vector<double>> bank;
  const bool ok = designLeastSquaresFirBank(n, edges, desired, weights, bank);
  // Sized from the bank, not from n, because the solver may have raised an odd order. Unlike
  // designFromPrototype, the taps are not rescaled afterwards.
  const std::vector<double> w = hammingWindow(bank[0].size());
  out.assign(bank.size(), std::vector<float>());
  for (size_t o = 0; o < bank.size(); ++o) {
    out[o].resize(bank[o].size());
    for (size_t i = 0; i < bank[o].size(); ++i)
      out[o][i] = static_cast<float>(bank[o][i] * w[i]);
  }
  return ok;
}

std::vector<double> hammingWindow(size_t n) {
  std::vector<double> w(n, 1.0);
  // Avoids dividing by n - 1 = 0; a single tap keeps weight 1.
  if (n < 2) return w;
  // Writes each value to both ends, making the window exactly symmetric. The end points are 0.08,
  // and the centre of an odd length is 1.
  for (size_t i = 0; i <= n / 2; ++i) {
    w[i] = 0.54 - 0.46 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1));
    w[n - 1 - i] = w[i];
  }
  return w;
}

std::vector<double> kaiserWindow(size_t n, double beta) {
  std::vector<double> w(n, 1.0);
  if (n < 2) return w;
  const double norm = besselI0(beta);
  // Symmetric about the centre; for odd n the centre is a tap.
  for (size_t i = 0; i < n; ++i) {
    // Maps the taps onto -1 to 1. The clamp below stops rounding from putting a negative number
    // under the root at the ends.
    const double t = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
    w[i] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / norm;
  }
  // Copies the first half over the second, so rounding cannot disturb the symmetry of a
  // linear-phase filter.
  for (size_t i = 0; i < n / 2; ++i) w[n - 1 - i] = w[i];
  return w;
}

// ---- Four-lane FIR -------------------------------------------------------------------------

void Fir4::setCoefficients(const std::vector<double>& taps) {
  coefficients.resize(taps.size());
  // Rounds up to whole lanes: 5 taps give 2 lanes, the last three weights being zero. No taps give
  // 0 lanes, and process then returns silence.
  lanes = static_cast<uint32_t>((taps.size() + 3) / 4);
  float* c = coefficients.data();
  for (size_t i = 0; i < 4 * static_cast<size_t>(lanes); ++i)
    c[i] = i < taps.size() ? static_cast<float>(taps[i]) : 0.0f;
  history.resize(4 * static_cast<size_t>(lanes));
  float* h = history.data();
  for (size_t i = 0; i < 4 * static_cast<size_t>(lanes); ++i) h[i] = 0.0f;
  position = 0;
}

// Pass l applies taps 4l to 4l + 3. Tap j of the four needs the samples j places earlier, so d is
// joined with the older lane f and shifted by j.
__m128 Fir4::process(__m128 input) {
  if (lanes == 0) return _mm_setzero_ps();
  const float* c = coefficients.data();
  float* h = history.data();
  __m128 acc = _mm_setzero_ps();
  __m128 d = input;
  uint32_t p = position;
  for (uint32_t l = 0; l < lanes; ++l) {
    const __m128 f = _mm_load_ps(h + 4 * p);  // the lane before d
    const __m128 t = _mm_shuffle_ps(f, d, _MM_SHUFFLE(0, 0, 3, 3));       // f3 f3 d0 d0
    const __m128 s1 = _mm_shuffle_ps(t, d, _MM_SHUFFLE(2, 1, 2, 0));      // f3 d0 d1 d2
    const __m128 s2 = _mm_shuffle_ps(f, d, _MM_SHUFFLE(1, 0, 3, 2));      // f2 f3 d0 d1
    const __m128 s3 = _mm_shuffle_ps(f, t, _MM_SHUFFLE(2, 0, 2, 1));      // f1 f2 f3 d0
    const float* cl = c + 4 * l;
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(cl[0]), d));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(cl[1]), s1));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(cl[2]), s2));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(cl[3]), s3));
    d = f;
    // Higher positions hold older lanes, wrapping at the end of the ring.
    if (++p == lanes) p = 0;
  }
  // Stores the input only after the loop, because the slot it takes holds the oldest lane, which
  // the last pass still reads. With 3 lanes, position 0 moves to 2, and the next call reads 2, 0,
  // 1 from newest to oldest.
  position = position == 0 ? lanes - 1 : position - 1;
  _mm_store_ps(h + 4 * position, input);
  return acc;
}

}  // namespace vesk
