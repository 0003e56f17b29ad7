// The legacy algorithmic room (the built-in "old-default" parameters) with a chosen room size
// and duration, for the reverb tests and benchmarks.
#pragma once

#include "rev/reverb_definition.h"

namespace vesk::test {

inline ReverbDefinition legacyRoom(float roomSize, float duration) {
  ReverbDefinition d;
  d.kind = 3;
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.spareFactor = 1.8f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0, 0.475f, 0.8833f, 1}, {0, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f,  0.0824f, 0.088f,  0.0883f, 0.0884f,
                   0.0912f, 0.0914f, 0.093f,  0.0942f, 0.0986f, 0.1021f, 0.1022f,
                   0.1024f, 0.1024f, 0.1028f, 0.1039f, 0.1071f, 0.1094f},
                  {0.0806f, 0.0807f, 0.0836f, 0.0844f, 0.0866f, 0.0878f, 0.0892f,
                   0.0897f, 0.0925f, 0.0941f, 0.0944f, 0.0976f, 0.0979f, 0.1019f,
                   0.1042f, 0.1051f, 0.1057f, 0.1058f, 0.1082f, 0.1125f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200;
  d.allpassDelays = {0.0028125f, 0.0042625f, 0.0055125f, 0.00695f};
  d.allpassGains = {0.4f, 0.55f, 0.7f, 0.84f};
  ReverbSource s;
  s.name = "Legacy reverb";
  s.room_size = roomSize;
  s.rv_duration = duration;
  d.sources = {s};
  return d;
}

}  // namespace vesk::test
