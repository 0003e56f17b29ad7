/*
 * Builds small modeled organs and checks the layout of their pipes, when pipes are kept or
 * rebuilt, whether the build depends on its degree of parallelism, and where the radiators are
 * placed. compute() runs the full build from a Param, with its diagnostics redirected to a local
 * stream in the tests that build pipes. The placement test instead sets the shape and a few pipe
 * fields by hand and calls placePipes() directly. The pipe and radiator indices share one layout
 * of keyboard, rank and pipe, whose shape lists must agree in length.
 */
#include "eng/modeled_organ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "eng/param.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/organ_fixture.h"

namespace vesk {
namespace {

// Two octaves keep the builds quick; the stopped rank sounds an octave below.
Param smallOrgan() {
  // The lowest note is 48 and there are 25 keys, so the top note is 72.
  return test::testOrgan({test::testRank(0, "Principal"), test::testRank(1, "Bourdon")}, 48, 25);
}

TEST(ModeledOrgan, ShapeFollowsTheKeyboards) {
  Param param = smallOrgan();
  param.organ.keyboards[0].extent = 1;
  param.organ.keyboards[0].notes[0] = 49;  // keeps the lowest pipe at note 48
  ModeledOrgan organ;
  std::ostringstream log;
  // Declared after the stream it writes to, so it is destroyed first and never points at a dead
  // stream.
  PipeDiagnosticsRedirect redirect(log);
  organ.compute(param);
  EXPECT_EQ(organ.keyCount, std::vector<uint32_t>{25});
  EXPECT_EQ(organ.pipes.rowCount, std::vector<uint32_t>{2});
  // An extent of 1 adds a pipe at both ends of a rank: 25 + 2 * 1 = 27.
  EXPECT_EQ(organ.pipes.stride, std::vector<uint32_t>{27});
  // One entry more than there are keyboards: the last is the total, 2 ranks * 27 pipes = 54.
  EXPECT_EQ(organ.pipes.first, (std::vector<uint32_t>{0, 54}));
  ASSERT_EQ(organ.pipes.elements.size(), 54u);
  const ModeledPipe& p = organ.pipes.at(0, 1, 3);
  EXPECT_EQ(p.ik, 0u);
  EXPECT_EQ(p.ir, 1u);
  EXPECT_EQ(p.ip, 3u);
  // Pipe 0 sounds note 49 - 1 = 48, so pipe 3 is note 51.
  EXPECT_EQ(p.note, 51.0);
  EXPECT_EQ(organ.tuning.freq[69], 440.0f);
  // Every pipe sounds its target after auto-tune.
  for (const ModeledPipe& q : organ.pipes.elements)
    EXPECT_LT(std::abs(1200 * std::log2(q.fSound / q.f0)), 1.0) << q.ir << "," << q.ip;
}

TEST(ModeledOrgan, SameShapeKeepsEveryPipeAndItsResonator) {
  const Param param = smallOrgan();
  ModeledOrgan organ;
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  organ.compute(param);
  const ModeledPipe* storage = organ.pipes.elements.data();
  // 42 serves as a marker. A rebuilt pipe starts with 0 here, as the bigger organ shows below, so
  // a surviving 42 means the pipe was kept.
  for (ModeledPipe& p : organ.pipes.elements) p.modeZero[0] = 42.0;  // survives no rebuild
  organ.compute(param);
  EXPECT_EQ(organ.pipes.elements.data(), storage);
  for (const ModeledPipe& p : organ.pipes.elements) EXPECT_EQ(p.modeZero[0], 42.0);

  // One more rank: every pipe is built from scratch.
  Param bigger = param;
  // The shape changes to 3 ranks * 25 keys = 75 pipes, so nothing may be reused, not even pipes of
  // the two old ranks.
  bigger.organ.keyboards[0].ranks.push_back(test::testRank(0, "Celeste"));
  organ.compute(bigger);
  ASSERT_EQ(organ.pipes.elements.size(), 75u);
  for (const ModeledPipe& p : organ.pipes.elements) EXPECT_EQ(p.modeZero[0], 0.0);
}

TEST(ModeledOrgan, ParallelBuildMatchesSequentialBuild) {
  const Param param = smallOrgan();
  ModeledOrgan one, many;
  std::ostringstream logOne, logMany;
  {
    PipeDiagnosticsRedirect redirect(logOne);
    one.compute(param, 1);
  }
  {
    PipeDiagnosticsRedirect redirect(logMany);
    many.compute(param, 4);
  }
  // Equal logs mean that the diagnostics keep their order however the work is divided.
  EXPECT_EQ(logOne.str(), logMany.str());
  ASSERT_EQ(one.pipes.elements.size(), many.pipes.elements.size());
  for (size_t i = 0; i < one.pipes.elements.size(); ++i) {
    const ModeledPipe &a = one.pipes.elements[i], &b = many.pipes.elements[i];
    // Compared exactly, without a tolerance: dividing the work must not change a single bit of
    // rounding.
    EXPECT_EQ(a.fSound, b.fSound);
    EXPECT_EQ(a.modeFreq, b.modeFreq);
    EXPECT_EQ(a.hbAmp, b.hbAmp);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.radiatorX, b.radiatorX);
  }
}

// A rank shaped by hand: placement needs only each pipe's note, radiator count and half wave.
TEST(ModeledOrgan, PipesAlternateBetweenTheHalvesOfTheWindchest) {
  Param param = test::testOrgan({test::testRank(0, "a"), test::testRank(1, "b")}, 36, 56);
  for (auto& rank : param.organ.keyboards[0].ranks) rank.rank_pos = {0.0f, 1.5f, 2.0f};
  ModeledOrgan organ;
  // Only the shape is made, without compute(), so the loop has to fill the fields that placement
  // reads.
  organ.pipes.setShape({2}, {56});
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t k = 0; k < 56; ++k) {
      ModeledPipe& p = organ.pipes.at(0, r, k);
      p.note = 36 + k;
      p.radiatorCount = r == 0 ? 2 : 1;
      p.halfWave = 0.5 + 0.01 * k;
    }
  organ.placePipes(param);
  // The outer pipes stand at 1.5 and -1.5, a span of 3, with 0.75 left free in the middle. Each
  // half thus covers 1.125 in 27 steps of about 0.0417.
  const float step = (3.0f - 0.75f) / 54.0f;
  for (uint32_t k = 0; k < 56; ++k) {
    const ModeledPipe& p = organ.pipes.at(0, 0, k);
    // k / 2 is an integer division, so neighbours such as k = 0 and 1 stand equally far out on
    // opposite sides. At k = 54 this gives 1.5 - 27 * 0.0417 = 0.375.
    const float expected = (36 + k) % 2 ? float(-1.5 + (k / 2) * step)
                                        : float(1.5 - (k / 2) * step);
    EXPECT_FLOAT_EQ(p.radiatorX[0], expected) << k;
    EXPECT_EQ(p.radiatorY[0], 1.5f);
    EXPECT_EQ(p.radiatorZ[0], 2.0f);
    ASSERT_EQ(p.radiatorX.size(), 2u);
    EXPECT_EQ(p.radiatorX[1], p.radiatorX[0]);
    // The second radiator has the same x as the first and lies half a wave higher in z.
    EXPECT_EQ(p.radiatorZ[1], float(2.0 + p.halfWave));
    EXPECT_EQ(organ.pipes.at(0, 1, k).radiatorX.size(), 1u);
  }
  EXPECT_FLOAT_EQ(organ.pipes.at(0, 0, 0).radiatorX[0], 1.5f);   // note 36, even
  EXPECT_FLOAT_EQ(organ.pipes.at(0, 0, 1).radiatorX[0], -1.5f);  // note 37, odd
  EXPECT_NEAR(organ.pipes.at(0, 0, 54).radiatorX[0], 0.375, 1e-5);
  EXPECT_NEAR(organ.pipes.at(0, 0, 55).radiatorX[0], -0.375, 1e-5);

  const PipeIndices<PipeRadiators> radiators = makePipeIndices(organ);
  EXPECT_EQ(radiators.first, (std::vector<uint32_t>{0, 112}));
  EXPECT_EQ(radiators.at(0, 0, 7).count, 2u);
  EXPECT_EQ(radiators.at(0, 0, 7).x, organ.pipes.at(0, 0, 7).radiatorX);
  EXPECT_EQ(radiators.at(0, 1, 7).z, organ.pipes.at(0, 1, 7).radiatorZ);
}

TEST(ModeledOrgan, EmptyOrganHasNoPipes) {
  ModeledOrgan organ;
  organ.compute(Param());
  const PipeIndices<PipeRadiators> radiators = makePipeIndices(organ);
  EXPECT_TRUE(radiators.rowCount.empty());
  EXPECT_TRUE(radiators.stride.empty());
  // The closing total is present even without keyboards, so the list is never empty.
  EXPECT_EQ(radiators.first, std::vector<uint32_t>{0});
  EXPECT_TRUE(radiators.elements.empty());
}

TEST(ModeledOrgan, MismatchedShapeListsStopWithTheirLocation) {
  test::expectInternalError([] {
    PipeIndices<PipeRadiators> p;
    // Two rank counts but one stride, so the second keyboard would have no pipe count.
    p.setShape({1, 2}, {3});
  }, "./eng/indices_def.hh:157");
}

}  // namespace
}  // namespace vesk
