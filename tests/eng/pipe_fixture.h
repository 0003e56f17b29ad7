// A hand-made flue pipe for the model tests: air of the default block, a round body of about
// principal scaling, jet constants under which the harmonic balance settles from its start.
#pragma once

#include <cmath>
#include <cstdint>

#include "eng/modeled_pipe.h"

namespace vesk::test {

constexpr double kTestPi = 3.14159265358979323846;

// Geometry and resonator inputs only; the mode lists are sized, nothing is computed yet.
inline ModeledPipe makeTestPipe(uint32_t ending, double f0, double sampleRate = 48000.0) {
  ModeledPipe p;
  p.ik = p.ir = p.ip = 0;
  p.rho = 1.2255988;
  p.c = 340.42883;
  p.eta = 1.782298e-5;
  p.endingType = ending;
  p.sectionType = 0;
  p.f0 = p.fRes = p.fSound = f0;
  p.radius = 0.022 * std::pow(f0 / 261.63, -0.75);
  p.mouthWidth = 2 * kTestPi * p.radius / 4.5;
  p.W = 0.25 * p.mouthWidth;
  p.h = 0.0005 * std::pow(f0 / 261.63, -0.3);
  p.area = kTestPi * p.radius * p.radius;
  p.mouthArea = p.mouthWidth * p.W;
  p.wallThickness = p.auxThickness = 0.001;
  const double a = std::sqrt(p.mouthArea / kTestPi);
  if (ending == 0) {
    p.length = 0.5 * p.c / f0 - 0.6 * p.radius - 0.82 * a * p.area / p.mouthArea;
    p.plannedModeCount = 20;
  } else {
    p.length = 0.25 * p.c / f0 - 0.82 * a * p.area / p.mouthArea;
    p.plannedModeCount = 11;
  }
  p.nominalLength = p.length;
  p.chimneyLength = 0.3 * p.length;
  p.chimneyRadius = 0.3 * p.radius;
  p.falias = 20000;
  p.sampleRate = sampleRate;
  p.modeCount = p.hbModeCount = p.plannedModeCount;
  for (auto* v : {&p.modeFreq, &p.modeQ, &p.modeA, &p.modeB, &p.modeEnd, &p.modeZero,
                  &p.modePressure})
    v->assign(p.plannedModeCount, 0.0);
  return p;
}

// Jet constants and the usual first start values of the harmonic balance.
inline void setTestJet(ModeledPipe& p, double bOverH = 0.5, double jetGrowth = 0.3,
                       double thPlat = 6.0, double y0OverH = 0.3) {
  p.bOverH = bOverH;
  p.jetGrowth = jetGrowth;
  p.cp = 0.5;
  p.venaContracta = 0.6;
  p.thStart = p.thPlat = p.thStop = thPlat;
  p.uStart = p.uPlat = p.uStop = thPlat * p.fRes * p.W;
  p.y0 = y0OverH * p.h;
  p.fSound = p.f0;
  p.hbAmp.assign(p.hbModeCount, 0.0);
  p.hbPhase.assign(p.hbModeCount, 0.0);
  for (uint32_t m = 0; m < p.hbModeCount; ++m)
    p.hbAmp[m] = 0.1 * p.uPlat * p.mouthArea / p.modeA[0] * std::pow(0.1, m);
}

}  // namespace vesk::test
