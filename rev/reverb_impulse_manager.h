// Turns a reverb request (definition with the user's values, output rate and channels) into the
// impulse set the room reverb convolves: synthesised or read from a file or from samples, then
// delayed, enveloped, loudness-normalised and resampled. The last three sets stay cached.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "dsp/fft_conv.h"
#include "dsp/simd_vector.h"
#include "rev/reverb_definition.h"

namespace vesk {

struct ImpulseData {
  float sampleRate = 44100.0f;
  SimdVector samples;  // interleaved
  uint32_t channels = 2;
};

struct ImpulseRequest {
  ReverbDefinition definition;  // its first source holds the user's values
  float sampleRate = 44100.0f;
  uint32_t channels = 2;
  std::string impulseFile;                 // kind 4
  const ImpulseData* impulseData = nullptr;  // kind 2
};

struct ImpulseCacheEntry {
  uint8_t digest[16] = {};
  ConvPartitionList impulses;
  bool trueStereo = false;  // the impulses came from a "-L"/"-R" pair of stereo files
};

class ReverbImpulseManager {
 public:
  static constexpr size_t kCacheSize = 3;
  static constexpr double kLoudnessScale = 1.0422963598623964;

  static ReverbImpulseManager* create();
  static void destroy(ReverbImpulseManager* manager);

  // Makes the entry for the request current, computing it only when it is not cached.
  static void update(ReverbImpulseManager* manager, const ImpulseRequest& request);
  // The current impulse set; null for the algorithmic kind.
  static const ConvPartitionList* impulses(const ReverbImpulseManager* manager);
  // MD5 of everything that determines the impulses; with `normalise` the level is left out.
  static void digest(const ImpulseRequest& request, bool normalise, uint8_t out[16]);
  static void computeImpulse(ReverbImpulseManager* manager, const ImpulseRequest& request,
                             ConvPartitionList& target, ImpulseCacheEntry& entry);
  // Reads a WAV/AIFF impulse (joined with its "-L"/"-R" partner when both are stereo);
  // returns the audio reader's result code. A file over 60 s or below 1000 Hz gives no samples.
  static int readImpulseFile(const std::string& path, ImpulseCacheEntry& entry,
                             ImpulseData& data);

  // Loudness of one impulse at rate `rate`: a weighted spectral measure over its first 1.2 s
  // or a plain energy measure, whichever is larger.
  static double loudness(const float* x, size_t n, float rate);

  size_t cachedCount() const { return entries_.size(); }
  const ImpulseCacheEntry* current() const { return current_; }

 private:
  ReverbImpulseManager() = default;
  ~ReverbImpulseManager();

  std::list<ImpulseCacheEntry*> entries_;  // most recently used first
  ImpulseCacheEntry* current_ = nullptr;
};

}  // namespace vesk
