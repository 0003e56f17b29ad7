#include "eng/harmonic_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "eng/modeled_pipe.h"
#include "eng/pipe_generator.h"
#include "eng/param.h"
#include "eng/tuning_presets.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/organ_fixture.h"
#include "tests/eng/pipe_fixture.h"
#include "tests/eng/voice_fixture.h"

namespace vesk {
namespace {

using test::kTestPi;

// A three-mode problem with a pipe's orders of magnitude, a labium offset and a mouth filter,
// so that every term of the residual is active.
HbProblem smallProblem() {
  HbProblem q;
  q.fs = 48000;
  q.jetGain = 27.7;
  q.delay = 0.4444 / 261.63;
  q.offset = 0.1;
  q.drive = 0.001;
  q.loss = 1.7;
  // A first-order low-pass near the Nyquist frequency, as the voice's mouth filter.
  q.filterB0 = 0.79;
  q.filterB1 = 0.79;
  q.filterA1 = 0.58;
  q.M = 3;
  const double freq[3] = {261.6, 525, 792};
  for (int m = 0; m < 3; ++m) {
    q.A.push_back(15.0 * (1 - 0.1 * m));
    q.B.push_back(0.02 * (1 + m));
    q.Q.push_back(60 - 5 * m);
    q.omega.push_back(2 * kTestPi * freq[m]);
  }
  return q;
}

std::vector<double> randomState(uint32_t h, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  std::vector<double> X(2 * (h + 1));
  for (double& x : X) x = u(gen);
  X[1] = 0.7;
  X[h + 2] = 0.0;
  return X;
}

TEST(HarmonicBalance, WrapIndexFoldsNegativeIndicesOnly) {
  struct Case {
    int32_t i, n, expected;
  };
  for (const Case& c : {Case{0, 128, 0}, Case{5, 128, 5}, Case{130, 128, 130}, Case{-1, 128, 127},
                        Case{-128, 128, 0}, Case{-129, 128, 127}, Case{-300, 128, 84}})
    EXPECT_EQ(wrapIndex(c.i, c.n), c.expected) << c.i;
}

TEST(HarmonicBalance, TablesAnalyseWhatTheySynthesise) {
  for (uint32_t h : {1u, 7u, 20u, 30u}) {
    SCOPED_TRACE(h);
    const HarmonicTables& t = harmonicTables(h);
    EXPECT_EQ(&t, &harmonicTables(h));
    ASSERT_EQ(t.ac.size(), h + 1);
    ASSERT_EQ(t.s.size(), 128u);
    ASSERT_EQ(t.s[0].size(), 2 * h + 2);
    const std::vector<double> X = randomState(h, h);
    const uint32_t H = h + 1;
    std::vector<double> v(128);
    for (int n = 0; n < 128; ++n) {
      v[n] = 0;
      for (uint32_t i = 0; i < 2 * H; ++i) v[n] += t.s[n][i] * X[i];
    }
    for (uint32_t k = 0; k <= h; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 128; ++n) {
        re += t.ac[k][n] * v[n];
        im += t.as[k][n] * v[n];
      }
      EXPECT_NEAR(re, X[k], 1e-12) << k;
      if (k > 0) {
        EXPECT_NEAR(im, X[H + k], 1e-12) << k;
      }
    }
  }
}

TEST(HarmonicBalance, HarmonicCountsOutsideTheTablesStopWithTheirLocation) {
  for (uint32_t h : {0u, 31u})
    test::expectInternalError([h] { harmonicTables(h); }, "eng/modeled_organ.cc:1110");
}

TEST(HarmonicBalance, ResidualHasNoDirectCurrentTerm) {
  const HbProblem q = smallProblem();
  for (uint32_t h : {1u, 3u, 20u}) {
    std::vector<double> X = randomState(h, 10 + h);
    std::vector<double> G;
    hbResidual(q, X, 258.3, G);
    ASSERT_EQ(G.size(), X.size());
    EXPECT_EQ(G[0], 0.0);
    EXPECT_EQ(G[h + 1], 0.0);
  }
}

// The voice has nothing at or above the Nyquist frequency: those harmonics get no response,
// whatever the jet's spectrum holds there (here 258 Hz at 2 kHz: harmonics 4 to 6).
TEST(HarmonicBalance, HarmonicsAtOrAboveTheNyquistFrequencyAreLeftOut) {
  HbProblem q = smallProblem();
  q.fs = 2000;
  const uint32_t h = 6, H = h + 1;
  std::vector<double> G;
  hbResidual(q, randomState(h, 5), 258.3, G);
  for (uint32_t k = 1; k <= h; ++k) {
    SCOPED_TRACE(k);
    if (k * 258.3 < 1000) {
      EXPECT_GT(std::hypot(G[k], G[H + k]), 0.0);
    } else {
      EXPECT_EQ(G[k], 0.0);
      EXPECT_EQ(G[H + k], 0.0);
    }
  }
}

// The Newton matrix is the derivative of X - G with two designed changes: the phase
// reference's column carries d/df divided by the harmonic number, and column 1 carries the
// normalisation by X[1].
TEST(HarmonicBalance, JacobianMatchesFiniteDifferences) {
  const HbProblem q = smallProblem();
  const uint32_t h = 3, H = h + 1;
  const std::vector<double> X = randomState(h, 3);
  const double f = 258.3;
  std::vector<double> G;
  hbResidual(q, X, f, G);
  gmm::dense_matrix<double> J;
  hbJacobian(q, X, f, G, J);
  ASSERT_EQ(gmm::mat_nrows(J), 2 * H);
  for (uint32_t i = 0; i < 2 * H; ++i) {
    std::vector<double> Xp = X, Xm = X, Gp, Gm;
    double fp = f, fm = f;
    const double e = i == H + 1 ? 1e-6 * f : 1e-6;
    if (i == H + 1) {
      fp += e;
      fm -= e;
    } else {
      Xp[i] += e;
      Xm[i] -= e;
    }
    hbResidual(q, Xp, fp, Gp);
    hbResidual(q, Xm, fm, Gm);
    for (uint32_t r = 0; r < 2 * H; ++r) {
      const double dG = (Gp[r] - Gm[r]) / (2 * e);
      double expected;
      if (i == H + 1) {
        const uint32_t k = r < H ? r : r - H;
        expected = k == 0 ? 0.0 : -dG / k;
      } else {
        expected = (r == i ? 1.0 : 0.0) - dG;
        if (i == 1) expected -= (X[r] - G[r]) / X[1];
      }
      EXPECT_NEAR(J(r, i), expected, 1e-6 * (1 + std::abs(expected))) << r << "," << i;
    }
  }
}

// Newton's matrix against central differences of the residual, on built pipes (open and
// stopped, bottom and top of a 61-note compass) at states near their oscillation, with one,
// a few and all harmonics. Every column but the frequency's is the exact derivative of X - G
// (column 1 with the normalisation by X[1]); the frequency's is -dG/df divided by the harmonic
// number of each row, so its fundamental row is exact. hbSolve factors this same matrix.
TEST(HarmonicBalance, NewtonMatrixOfBuiltPipesMatchesFiniteDifferences) {
  const Param param = test::testOrgan({test::testRank(0, "Open"), test::testRank(1, "Stopped")});
  TuningTable tuning;
  tuning.compute(param);
  for (uint32_t rank : {0u, 1u})
    for (uint32_t k : {0u, 60u}) {
      ModeledPipe p;
      std::ostringstream log;
      {
        PipeDiagnosticsRedirect redirect(log);
        p.build(param, tuning, 0, rank, k, k, false);
      }
      const HbProblem q = hbProblemOf(p);
      for (uint32_t h : {1u, 4u, 20u}) {
        SCOPED_TRACE(::testing::Message() << "rank " << rank << " key " << k << " h " << h);
        const uint32_t H = h + 1;
        // The stored solution, scaled and detuned a little so that the residual is not 0.
        std::vector<double> X(2 * H, 0.0);
        for (uint32_t m = 0; m < h && m < q.M; ++m) {
          const std::complex<double> c = std::polar(0.55 * p.hbAmp[m] * q.A[m], p.hbPhase[m]);
          X[m + 1] = c.real();
          X[H + m + 1] = c.imag();
        }
        X[0] = 0.01 * X[1];
        X[H + 1] = 0.0;
        const double f = p.fSound * 1.002;
        std::vector<double> G;
        hbResidual(q, X, f, G);
        gmm::dense_matrix<double> J;
        hbJacobian(q, X, f, G, J);
        ASSERT_EQ(gmm::mat_nrows(J), 2 * H);
        for (uint32_t i = 0; i < 2 * H; ++i) {
          const bool freq = i == H + 1;
          const double e = freq ? 1e-7 * f : 1e-7 * std::abs(X[1]);
          std::vector<double> Xp = X, Xm = X, Gp, Gm;
          if (!freq) {
            Xp[i] += e;
            Xm[i] -= e;
          }
          hbResidual(q, Xp, freq ? f + e : f, Gp);
          hbResidual(q, Xm, freq ? f - e : f, Gm);
          std::vector<double> expected(2 * H);
          double scale = 0;
          for (uint32_t r = 0; r < 2 * H; ++r) {
            const double dG = (Gp[r] - Gm[r]) / (2 * e);
            const uint32_t harmonic = r < H ? r : r - H;
            if (freq)
              expected[r] = harmonic == 0 ? 0.0 : -dG / harmonic;
            else
              expected[r] = (r == i ? 1.0 : 0.0) - dG - (i == 1 ? (X[r] - G[r]) / X[1] : 0.0);
            scale = std::max(scale, std::abs(expected[r]));
          }
          for (uint32_t r = 0; r < 2 * H; ++r)
            ASSERT_NEAR(J(r, i), expected[r], (freq ? 1e-4 : 1e-6) * scale) << r << "," << i;
        }
      }
    }
}

ModeledPipe solvedPipe(uint32_t ending, double f0) {
  ModeledPipe p = test::makeTestPipe(ending, f0);
  p.computeResonator();
  // Constants under which each kind settles from the first start value.
  if (ending == 0)
    test::setTestJet(p);
  else
    test::setTestJet(p, 0.3, 0.2, 6.0, 0.3);
  return p;
}

TEST(HarmonicBalance, NewtonKeepsThePhaseReferenceAndClearsDirectCurrent) {
  ModeledPipe p = solvedPipe(0, 261.63);
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  ASSERT_TRUE(p.getF0SoundHB()) << log.str();
  EXPECT_EQ(log.str(), "");
  // Re-run the final solve from the stored solution to look at the state itself.
  const HbProblem q = hbProblemOf(p);
  const uint32_t H = 21;
  std::vector<double> X(2 * H, 0.0);
  X[0] = 0.01;  // a direct-current offset that Newton has to remove
  X[H] = -0.02;
  for (uint32_t m = 0; m < q.M; ++m) {
    const std::complex<double> c = std::polar(0.5 * p.hbAmp[m] * q.A[m], p.hbPhase[m]);
    X[m + 1] = c.real();
    X[H + m + 1] = c.imag();
  }
  // Rebuilding c from the stored amplitude and phase gives back the solution: with the
  // phase reference rotated to zero it is already converged but for the offsets.
  EXPECT_NEAR(X[H + 1], 0.0, 1e-12);
  double f = p.fSound;
  ASSERT_TRUE(hbSolve(q, X, f));
  EXPECT_EQ(X[H + 1], 0.0);
  // Converged means every residual entry within 1e-3 of the phase reference.
  EXPECT_LT(std::abs(X[0]), 1e-3 * std::abs(X[1]));
  EXPECT_LT(std::abs(X[H]), 1e-3 * std::abs(X[1]));
  EXPECT_LT(std::abs(X[H]), 0.02);
  EXPECT_NEAR(f, p.fSound, 1e-4 * p.fSound);
}

TEST(HarmonicBalance, OpenAndStoppedPipesSettleNearTheirResonance) {
  for (uint32_t ending : {0u, 1u}) {
    SCOPED_TRACE(ending);
    ModeledPipe p = solvedPipe(ending, ending == 0 ? 261.63 : 130.8);
    std::ostringstream log;
    PipeDiagnosticsRedirect redirect(log);
    ASSERT_TRUE(p.getF0SoundHB()) << log.str();
    EXPECT_LT(std::abs(1200 * std::log2(p.fSound / p.f0)), 50.0);
    EXPECT_GT(p.maxSlope, 0.0);
    ASSERT_EQ(p.hbAmp.size(), p.hbModeCount);
    EXPECT_GT(p.hbAmp[0], 0.0);
    for (double ph : p.hbPhase) {
      EXPECT_GT(ph, -kTestPi);
      EXPECT_LE(ph, kTestPi);
    }
    // Warm start: the stored solution is found again without a warning.
    const double first = p.fSound;
    const std::vector<double> amp = p.hbAmp;
    ASSERT_TRUE(p.getF0SoundHB());
    EXPECT_EQ(log.str(), "");
    EXPECT_NEAR(p.fSound, first, 1e-4 * first);
    EXPECT_NEAR(p.hbAmp[0], amp[0], 1e-3 * amp[0]);
  }
}

TEST(HarmonicBalance, FailedHarmonicCountsAreReportedInOrder) {
  ModeledPipe p = test::makeTestPipe(1, 130.8);
  p.ik = 2;
  p.ir = 5;
  p.ip = 17;
  p.computeResonator();
  test::setTestJet(p, 0.2, 0.1, 5.8, 0.0);
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  ASSERT_TRUE(p.getF0SoundHB());
  EXPECT_EQ(log.str(),
            "ModeledPipe::getF0SoundHB() WARNING: pipe (2,5,17)\n"
            "         convergence failed for 1 harmonics\n");
}

// A bounded balance spends one step per Newton step: with as many as the solution takes it
// finds the same one, with one fewer it fails, and outside a search nothing is spent.
TEST(HarmonicBalance, BoundedSolveSpendsItsStepsAndFindsTheSameSolution) {
  auto start = [] {
    ModeledPipe p = test::makeTestPipe(1, 130.8);
    p.computeResonator();
    // A start whose first harmonic count fails, so that the bound spans several solves.
    test::setTestJet(p, 0.2, 0.1, 5.8, 0.0);
    return p;
  };
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  ModeledPipe free = start();
  EXPECT_EQ(free.newtonStepsLeft, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(free.getF0SoundHB());
  EXPECT_EQ(free.newtonStepsLeft, std::numeric_limits<uint64_t>::max());

  ModeledPipe counted = start();
  counted.newtonStepsLeft = 1000;
  ASSERT_TRUE(counted.getF0SoundHB());
  const uint64_t needed = 1000 - counted.newtonStepsLeft;
  ASSERT_GT(needed, 1u);

  const struct {
    uint64_t budget;
    bool solves;
  } cases[] = {{needed, true}, {needed - 1, false}, {1, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    ModeledPipe p = start();
    p.newtonStepsLeft = c.budget;
    EXPECT_EQ(p.getF0SoundHB(), c.solves);
    EXPECT_EQ(p.newtonStepsLeft, 0u);
    if (c.solves) {
      EXPECT_EQ(p.fSound, free.fSound);
      EXPECT_EQ(p.hbAmp, free.hbAmp);
      EXPECT_EQ(p.maxSlope, free.maxSlope);
    }
  }
}

TEST(HarmonicBalance, NoSolutionLeavesThePipeUnchanged) {
  ModeledPipe p = solvedPipe(0, 261.63);
  p.ip = 3;
  p.uPlat = 0.0;  // no jet: nothing can sustain an oscillation
  p.maxSlope = 123.0;
  const ModeledPipe before = p;
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  EXPECT_FALSE(p.getF0SoundHB());
  std::string expected;
  for (int h = 1; h <= 19; ++h)
    expected += "ModeledPipe::getF0SoundHB() WARNING: pipe (0,0,3)\n"
                "         convergence failed for " +
                std::to_string(h) + " harmonics\n";
  expected += "No convergence within the allowed number of iteration (15).\n";
  EXPECT_EQ(log.str(), expected);
  EXPECT_EQ(p.fSound, before.fSound);
  EXPECT_EQ(p.hbAmp, before.hbAmp);
  EXPECT_EQ(p.hbPhase, before.hbPhase);
  EXPECT_EQ(p.maxSlope, 123.0);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The output gain is the inverse of the radiating end's largest slope. A stopped pipe's far end
// is closed, so its mouth radiates and sets the gain: open and stopped pipes of one scale then
// sound at comparable levels instead of the stopped one some 260 dB louder.
TEST(HarmonicBalance, StoppedPipesAreNormalisedAtTheirMouth) {
  auto level = [](const ModeledPipe& pipe) {
    PipeGenerator g;
    g.init(pipe);
    SamplesChunk chunk;
    chunk.allocate(2, g.model.outputFrames());
    g.noteOn(0);
    std::vector<float> out;
    for (int b = 0; b < 100; ++b) {
      g.render(chunk);
      // Both openings of an open pipe, as a microphone between them hears them.
      for (uint32_t i = 0; i < chunk.frames; ++i) {
        float v = 0.0f;
        for (uint32_t c = 0; c < g.outputChannels(); ++c) v += chunk.channel(c)[i];
        out.push_back(v);
      }
    }
    return test::rms(out, out.size() / 2, out.size());
  };
  for (uint32_t position : {0u, 6u, 12u}) {
    SCOPED_TRACE(position);
    const ModeledPipe& stopped = test::testPipe(1, position);
    EXPECT_GT(stopped.maxSlope, 1.0);
    const double db = 20 * std::log10(level(stopped) / level(test::testPipe(0, position)));
    EXPECT_NEAR(db, 0.0, 12.0);
  }
}

}  // namespace
}  // namespace vesk
