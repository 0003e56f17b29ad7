// The built-in reverb definitions as the reverb code uses them: one selectable room with its
// id, kind, default room values and the parameters of its kind (synthesised impulse, impulse
// from samples or a file, or the algorithmic reverb).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eng/interpolated_data.h"

namespace vesk {

class BinaryArchiveReader;

// A spectrum (level in dB against Hz) at a key time in seconds.
struct KeyedCurve {
  float key = 0.0f;
  InterpolatedData curve;
  bool operator==(const KeyedCurve& o) const { return key == o.key && curve == o.curve; }
};

// Named room values, in the order of the user's reverb settings.
struct ReverbSource {
  std::string name;
  float P_dB = 0.0f;
  float room_size = 0.0f;
  float resampling_factor = 0.0f;
  float rv_duration = 0.0f;
  float envelope_decay_db = 0.0f;
  float predelay = 0.0f;
  float reflections_db = 0.0f;
  float tone_control = 0.0f;

  static void read(ReverbSource& source, BinaryArchiveReader& ar);
  bool operator==(const ReverbSource& o) const;
};

struct ReverbSection {
  std::vector<float> times;
  std::vector<float> amplitudes;
  std::vector<float> chirpPowers;
  std::vector<float> durations;
  std::vector<float> chirpTops;
  std::vector<float> late;
  std::vector<InterpolatedData> spectra;

  static void read(ReverbSection& section, BinaryArchiveReader& ar);
  static void readCurve(InterpolatedData& curve, BinaryArchiveReader& ar);
  bool operator==(const ReverbSection& o) const;
};

// What a synthesised impulse (kind 1) is made from: the decay spectra and how they stretch
// with the room, the sections of resonances, the tone tables and the noise's seed. A definition
// holds them as read; the synthesis takes them with the user's room values added.
struct ReverbSynthRoom {
  static constexpr uint32_t kDefaultSeed = 98300;

  float earlyLevelDb = 0.0f;
  InterpolatedData frequencyMap;
  InterpolatedData decayScale;
  InterpolatedData durationWeight;
  std::vector<std::vector<KeyedCurve>> spectra;
  std::vector<ReverbSection> sections;
  float refDuration = 1.0f;
  float refRoomSize = 1.0f;
  std::vector<float> toneTimes;
  std::vector<float> tonePivots;
  std::vector<float> toneSlopes;
  float toneSlopeMin = 0.0f;
  float toneSlopeMax = 0.0f;
  InterpolatedData toneDecayWeight;
  float synthRate = 29400.0f;
  uint32_t seed = kDefaultSeed;
  float firstReflection = 0.0f;

  bool operator==(const ReverbSynthRoom& o) const;
};

// The kind-1 fields come from ReverbSynthRoom.
struct ReverbDefinition : ReverbSynthRoom {
  std::string name;
  std::string id;
  int32_t kind = 0;
  float reserved = 0.0f;

  // Kind 3: the algorithmic reverb.
  float earlyGain = 0.0f;
  float distanceOffset = 0.0f;
  float spareFactor = 0.0f;
  float durationExponent = 0.0f;
  std::vector<std::vector<float>> tapPositions;
  std::vector<std::vector<float>> combDelays;
  int32_t filterOrder = 0;
  float filterCutoff = 0.0f;
  std::vector<float> allpassDelays;
  std::vector<float> allpassGains;

  // Kinds 2 and 4: an impulse from samples or a file.
  std::string impulseName;
  std::vector<float> channelDelays;

  std::vector<ReverbSource> sources;

  // Readers of the stored records inside a definition.
  struct SynthParams {
    static void read(ReverbDefinition& def, BinaryArchiveReader& ar);
  };
  struct ImpulseFile {
    static void read(ReverbDefinition& def, BinaryArchiveReader& ar);
  };
  struct LegacyParams {
    static void read(ReverbDefinition& def, BinaryArchiveReader& ar);
  };
  struct NumberCurve {
    static void read(KeyedCurve& curve, BinaryArchiveReader& ar);
  };
  struct TableSet {
    static void read(ReverbDefinition& def, BinaryArchiveReader& ar);
  };
  static void readNumberCurveGroup(std::vector<KeyedCurve>& group, BinaryArchiveReader& ar);
  static void read(ReverbDefinition& def, BinaryArchiveReader& ar);

  bool operator==(const ReverbDefinition& o) const;
  bool operator!=(const ReverbDefinition& o) const { return !(*this == o); }
};

}  // namespace vesk
