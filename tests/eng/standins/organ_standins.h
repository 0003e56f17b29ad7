// Test stand-ins for the organ and reverb components the real-time engine drives. Each pipe
// sounds a constant (c + 1 on channel c) from its start offset until its release offset, so
// event timing, gains and channel routing can be checked sample by sample.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/parametric_equalizer.h"
#include "dsp/samples_chunk.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/rtupdatable.h"

namespace vesk::standin {

// PipeGeneratorsManager::gen turns this into an index without a range check, so all three parts
// must lie within the organ that was built.
struct PipeRef {
  uint32_t group = 0;  // keyboard
  int32_t row = 0;     // stop
  int32_t column = 0;  // key
};

struct KeyboardLayout {
  // The sizes of notes and stops decide how many key and stop states KeyboardAction::buildData
  // creates; the remaining fields are just carried along.
  struct Keyboard {
    // Must be consecutive and ascending: keyOf reads only the first note and the size, not the
    // values in between.
    std::vector<int32_t> notes;
    uint32_t rankCount = 0;
    int32_t extent = 0;
    std::vector<ParamCoupler> couplers;
    std::vector<ParamStop> stops;
  };
  // Indexed by channels 0 to 15, so it needs 16 entries. A negative or too large keyboard number
  // makes keyOf refuse the channel's notes.
  std::vector<int32_t> channelKeyboard;
  std::vector<Keyboard> keyboards;
  std::vector<std::vector<bool>> couplerSwitches;
  // Stored but not applied: buildData starts with every stop off, and setStop has to draw them.
  std::vector<std::vector<bool>> stopSwitches;
};

// SoundRecording keeps a copy in its payload, but process reads none of it, so positions and gains
// leave the rendered samples unchanged.
struct RecordingSetup {
  struct Microphone {
    float x = 0, y = 0, z = 0;
    std::vector<float> gains;
  };
  struct NoiseSource {
    float x = 0, y = 0, z = 0, level = 0;
  };
  float sampleRate = 0;
  float speedOfSound = 0;
  uint32_t blockSize = 0;
  std::vector<Microphone> microphones;
  PipeIndices<PipeRadiators> pipeIndices;
  std::vector<NoiseSource> noiseSources;
};

// Kept by AmbientNoise for reading back through the payload; no noise is generated from it.
struct NoiseDefinition {
  float sampleRate = 0;
  uint32_t channels = 0;
  float gain = 0;
  std::vector<EqSectionSpec> sections;
};

// SimpleReverb stores the request and still passes audio through unchanged, so neither the gains
// nor the enabled flag can be heard in the output.
struct ReverbSelection {
  std::string id, name;
  bool enabled = false;
  float wetGain = 0, dryGain = 0, room_size = 0, resampling_factor = 0, rv_duration = 0;
  float envelope_decay_db = 0, predelay = 0, reflections_db = 0, tone_control = 0;
  // Starting at the marker's address rather than null lets a field that was never set be told
  // apart from one set to null.
  const void* externalImpulse = &kNoImpulse;
  float sampleRate = 0;
  uint32_t channels = 0, blockSize = 0;
  bool threaded = false;

  static const int kNoImpulse;  // a non-null marker the engine must replace
};

// ---------------------------------------------------------------- keyboard state

class KeyboardAction : public RtUpdatable {
 public:
  // Key and stop states live beside the layout because its shape gives them their indices;
  // replacing one without the other would break the lookups.
  struct Data : Payload {
    KeyboardLayout layout;
    // 0 is up, 1 is pressed and 2 is let go but kept by the sustain pedal. isKeyActive reports
    // both 1 and 2 as active.
    std::vector<std::vector<uint8_t>> down;  // per keyboard, per key
    std::vector<std::vector<bool>> stopOn;
    bool sustain = false;
  };
  explicit KeyboardAction(RtUpdatableManager* m) : RtUpdatable(m) {}

  void buildData(const KeyboardLayout& layout);
  void rtUpdate();
  void clearAll();
  uint32_t keyboardCount() const;
  uint32_t keyCount(uint32_t k) const;
  uint32_t stopCount(uint32_t k) const;
  bool isKeyActive(uint32_t k, uint32_t key) const;
  bool isStopOn(uint32_t k, uint32_t stop) const;
  // The methods taking a list append to it without clearing, so empty it between events that start
  // pipes and events that stop them.
  void keyOn(int32_t channel, int32_t note, std::vector<PipeRef>& list);
  void keyOff(int32_t channel, int32_t note, std::vector<PipeRef>& list);
  void allNotesOff(std::vector<PipeRef>& list);
  void setStop(int32_t k, int32_t stop, bool on, std::vector<PipeRef>& list);
  void setCouplerBit(int32_t k, int32_t bit, bool on, std::vector<PipeRef>& list);
  void setSustain(bool on, std::vector<PipeRef>& list);
  void setSostenuto(bool on, std::vector<PipeRef>& list);
  void releasePedals(std::vector<PipeRef>& list);

  // Counts calls even when there is no payload to clear.
  int clearAllCalls = 0;

 private:
  // Can be null; clearAll, keyOf and keyboardCount check for that, while the other methods expect
  // a payload.
  Data* d() const { return current<Data>(); }
  bool keyOf(int32_t channel, int32_t note, uint32_t& k, uint32_t& key) const;
  void appendPipes(uint32_t k, uint32_t key, std::vector<PipeRef>& list) const;
};

// ---------------------------------------------------------------- pipe generators

class PipeGeneratorsManager : public RtUpdatable {
 public:
  struct Generator {
    bool sounding = false;
    uint32_t start = 0;          // offset in the next sub-block where it starts
    // UINT32_MAX means no release is pending, and render then leaves the pipe sounding for the
    // next block.
    uint32_t release = UINT32_MAX;  // offset in the next sub-block where it stops
  };
  struct Data : Payload {
    // Parallel arrays with one entry per keyboard; first holds the index in generators where that
    // keyboard begins.
    std::vector<uint32_t> keysPerKeyboard, stopsPerKeyboard, first;
    std::vector<Generator> generators;
    // In starting order. A finished pipe stays listed until purgeFinished runs, although its
    // generator is no longer marked as sounding.
    std::vector<PipeRef> sounding;
  };
  explicit PipeGeneratorsManager(RtUpdatableManager* m) : RtUpdatable(m) {}

  void buildData(const Param& params, const ModeledOrgan& organ);
  void rtUpdate();
  // The offset is narrowed to 32 bits and must lie within the block rendered next: a pipe released
  // beyond its end still finishes with that block.
  void noteOn(const std::vector<PipeRef>& list, int64_t offset);
  void noteOff(const std::vector<PipeRef>& list, int64_t offset);
  void purgeFinished();
  void resetAll();
  const std::vector<PipeRef>& soundingPipes() const;
  // Adds every sounding pipe into `out`: gain x (c + 1) on channel c, to tell channels apart.
  void render(SamplesChunk& out, float gain);

  int resetAllCalls = 0;

 private:
  Generator& gen(const PipeRef& p);
  // Stays empty, so that soundingPipes can return a reference even without a payload.
  std::vector<PipeRef> empty_;
};

// ---------------------------------------------------------------- ambient noise

class AmbientNoise : public RtUpdatable {
 public:
  struct Data : Payload {
    NoiseDefinition definition;
  };
  explicit AmbientNoise(RtUpdatableManager* m) : RtUpdatable(m) {}
  void buildData(const NoiseDefinition& def);
  void rtUpdate();
};

// ---------------------------------------------------------------- recording stage

class SoundRecording : public RtUpdatable {
 public:
  struct Data : Payload {
    RecordingSetup setup;
  };
  // The pointers are borrowed: nothing here deletes them, and pipes must still be alive whenever
  // process runs.
  SoundRecording(RtUpdatableManager* m, PipeGeneratorsManager* pipes, AmbientNoise* noise)
      : RtUpdatable(m), pipes_(pipes), noise_(noise) {}
  void buildData(const RecordingSetup& setup);
  void rtUpdate();
  void process(SamplesChunk& chunk);
  void resetChannels() { ++resetCalls; }

  int resetCalls = 0;
  int processCalls = 0;

 private:
  PipeGeneratorsManager* pipes_;
  AmbientNoise* noise_;
};

// ---------------------------------------------------------------- waveform history

class WaveformHistory : public RtUpdatable {
 public:
  struct Data : Payload {
    uint32_t key = 0, channels = 0, frames = 0;
  };
  explicit WaveformHistory(RtUpdatableManager* m) : RtUpdatable(m) {}
  void addStream(uint32_t key, uint32_t channels, uint32_t frames);
  void publish();
  void rtUpdate();
  // Records the key and adds up the frames; the samples themselves are not kept.
  void push(uint32_t key, const SamplesChunk& chunk);
  // Leaves the chunk untouched, so pushed audio never returns to the output.
  void mixQueued(SamplesChunk&) {}

  uint64_t pushedFrames = 0;
  uint32_t lastKey = 0;

 private:
  // Collects changes from addStream, which reach a payload only when publish copies them.
  Data pending_;
};

// ---------------------------------------------------------------- reverb front

class SimpleReverb {
 public:
  class Front : public RtUpdatable {
   public:
    struct Data : Payload {
      ReverbSelection request;
    };
    explicit Front(RtUpdatableManager* m) : RtUpdatable(m) {}
  };
  using Data = Front::Data;

  static void create(SimpleReverb& holder, RtUpdatableManager* m, void* convolver);
  void rtUpdate();
  // Only counts, since a plain copy has no reverb tail to clear.
  void requestClear() { ++clearRequests; }
  void process(const SamplesChunk& in, SamplesChunk& out);
  void setReverb(const ReverbSelection& request);
  // Dereferences front_, so create must have run first.
  template <class T>
  T* current() const {
    return front_->current<T>();
  }

  int clearRequests = 0;
  int processCalls = 0;

 private:
  std::unique_ptr<Front> front_;
};

// Groups the component types under fixed names, so that a template can take the whole set as one
// argument.
struct Parts {
  using KeyboardAction = standin::KeyboardAction;
  using PipeGeneratorsManager = standin::PipeGeneratorsManager;
  using SoundRecording = standin::SoundRecording;
  using AmbientNoise = standin::AmbientNoise;
  using WaveformHistory = standin::WaveformHistory;
  using SimpleReverb = standin::SimpleReverb;
  using Param = vesk::Param;
  using ModeledOrgan = vesk::ModeledOrgan;
  using PipeRef = standin::PipeRef;
  using KeyboardLayout = standin::KeyboardLayout;
  using RecordingSetup = standin::RecordingSetup;
  using NoiseDefinition = standin::NoiseDefinition;
  using ReverbSelection = standin::ReverbSelection;
  // Forwards to the real function, so the pipe indices are not imitated here.
  static PipeIndices<PipeRadiators> makePipeIndices(const ModeledOrgan& organ) {
    return vesk::makePipeIndices(organ);
  }
};

}  // namespace vesk::standin
