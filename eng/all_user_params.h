// The whole set of parameters a user can change while the instrument runs, in four parts that
// are locked separately (mix and output, MIDI mappings, pedals, engine run-time state), with a
// change counter that lets other threads notice edits without comparing the data.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bas/mutex.h"
#include "eng/engine_status.h"
#include "eng/midimappings.h"

namespace vesk {

// Which stored reverb definition the user picked; found by `id`, `name` is for display.
struct ReverbRef {
  std::string name;
  std::string id;
};

struct ReverbSettings {
  uint32_t enabled = 1;
  ReverbRef ref;
  float P_dB = 0.0f;
  float room_size = 10.0f;
  float resampling_factor = 1.0f;
  float rv_duration = 1.0f;
  float envelope_decay_db = 0.0f;
  float predelay = 0.0f;
  float reflections_db = 0.0f;
  float tone_control = 0.0f;
  std::string wav_filename;
};

// Loaders fill these; the defaults only keep a fresh record defined.
struct LimiterSettings {
  uint32_t enabled = 0;
  float sharpness = 0.0f;
  float threshold_db = 0.0f;
  float gain_db = 0.0f;
};

struct MicrophoneSettings {
  std::vector<float> pos;
  uint32_t mictype = 0;
  std::vector<float> level;
  std::vector<float> delay;
};

// Tuning, volume, mix, reverb, limiter and microphones (archive key "userparam").
struct MixParams {
  int32_t spare0 = 0;  // not stored
  float temperature = 15.0f;
  float diapason = 440.0f;
  uint32_t temperament = 0;
  float mixage_volume_db = -1.0f;
  ReverbSettings reverb;
  float mixage_reverb_pc = 50.0f;
  LimiterSettings limiter;
  float topLevelVolume = 0.0f;  // not stored
  int32_t spare1 = 0;           // not stored
  int32_t spare2 = 0;           // not stored
  std::vector<std::pair<std::string, std::string>> textPairs;  // not stored
  std::vector<MicrophoneSettings> mics;
  uint32_t level_compensation = 0;
  uint32_t delay_compensation = 0;
};

// Output configuration and the switch tables (archive key "userconfig").
struct OutputParams {
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;

  float final_sample_rate = 0.0f;
  uint32_t nchunk = 256;
  int32_t hostBlockLength = 256;  // the device's block length; not stored
  std::vector<std::vector<bool>> all_coupler_switch;
  std::vector<std::vector<bool>> all_stop_switch;
  uint32_t final_nb_channels = kUnset;
  std::vector<uint32_t> keyb_of_channel = std::vector<uint32_t>(16, kUnset);
  int32_t group15 = 0;  // not stored
};

// One record of the list kept in part 2 beside the mapping set.
struct MappingPartRecord {
  int32_t numbers[4] = {0, 0, 0, 0};
  std::string texts[5];
};

// The pedal positions (the set's part 4).
struct PedalParams {
  uint32_t spare = 0;
  float sustain = 0.0f;
  float sostenuto = 0.0f;
  float superSostenuto = 0.0f;
};

// The data of the four parts without locks.
struct UserParams {
  MixParams mix;
  OutputParams output;
  std::vector<MappingPartRecord> records;
  MidiMappings mappings;
  PedalParams pedals;
  EngineStatus status;
};

class AllUserParams {
 public:
  static constexpr uint32_t kPartUser = 1;
  static constexpr uint32_t kPartMappings = 2;
  static constexpr uint32_t kPartPedals = 4;
  static constexpr uint32_t kPartRuntime = 8;
  static constexpr uint32_t kAllParts = 15;

  AllUserParams();
  AllUserParams(const AllUserParams&) = delete;
  AllUserParams& operator=(const AllUserParams&) = delete;

  // Takes the flagged parts in the order 1, 2, 4, 8 (waiting) / releases them 8, 4, 2, 1.
  void lock(uint32_t flags);
  void unlock(uint32_t flags);
  // Holds on the part with this flag; exact only for a holder.
  uint32_t lockCount(uint32_t part) const;
  Mutex& partMutex(uint32_t part);

  // Scoped read lock.
  class Lock {
   public:
    Lock(AllUserParams& params, uint32_t flags) : params_(params), flags_(flags) {
      params_.lock(flags_);
    }
    ~Lock() { params_.unlock(flags_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AllUserParams& params_;
    uint32_t flags_;
  };

  // Scoped edit lock: its release counts one change when it held part 1, 2 or 4, unless the
  // owner cleared the flag because nothing was changed.
  class EditLock {
   public:
    EditLock(AllUserParams& params, uint32_t flags)
        : params_(params), flags_(flags), changes_(true) {
      params_.lock(flags_);
    }
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

    bool changesVersion() const { return changes_ && (flags_ & 7) != 0; }
    void setChangesVersion(bool changes) { changes_ = changes; }

   private:
    AllUserParams& params_;
    uint32_t flags_;
    bool changes_;
  };

  // Edits of parts 1, 2 and 4 so far (wraps).
  uint32_t changeCounter() const;

  // Copies every member of the flagged parts, source locked first; counts one change of the
  // destination when parts 1, 2 or 4 are among them.
  static void copyParts(AllUserParams& destination, AllUserParams& source, uint32_t flags);

  // Part accessors: the part must be locked (by any thread), else internal error.
  MixParams& mix() { return checked(kPartUser).mix; }
  OutputParams& output() { return checked(kPartUser).output; }
  std::vector<MappingPartRecord>& records() { return checked(kPartMappings).records; }
  MidiMappings& mappings() { return checked(kPartMappings).mappings; }
  PedalParams& pedals() { return checked(kPartPedals).pedals; }
  EngineStatus& status() { return checked(kPartRuntime).status; }

 private:
  struct PartLock {
    std::atomic<uint32_t> count{0};
    Mutex mutex{true};
  };
  static int partIndex(uint32_t part);
  [[noreturn]] static void failUnlockedAccess();
  UserParams& checked(uint32_t part);

  UserParams data_;
  PartLock locks_[4];
  std::atomic<uint32_t> changeCounter_{0};
};

}  // namespace vesk
