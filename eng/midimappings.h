// MIDI mapping sets: which MIDI messages run an action (toggle a stop, press a pedal) instead
// of playing notes, plus the channel filter and transposition of the notes that no mapping
// takes. Sets carry an MD5 fingerprint so that a change is noticed by comparing 16 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bas/crypto/md5.h"
#include "eng/midimsg.h"
#include "eng/param_ref.h"

namespace vesk {

struct MidiMappingTarget {
  enum Flags : int32_t {
    kParam = 1,
    kPair = 2,
    kFirstArgument = 4,
    kSecondArgument = 8,
    kN = 16,
  };

  std::string action;
  int32_t flags = 0;  // which of the fields below belong to the target
  ParamRef param;
  float pairFirst = 0.0f;
  float pairSecond = 0.0f;
  std::string firstArgument;
  std::string secondArgument;
  int32_t n = 0;

  void clear() { *this = MidiMappingTarget(); }

  static MidiMappingTarget toggleStop(uint32_t row, uint32_t stop);
  static MidiMappingTarget sustainPedal();
  static MidiMappingTarget sostenutoPedal();

  // -1, 0 or 1; equal action names with different flags are an internal error.
  int compare(const MidiMappingTarget& other) const;
  // "{ToggleStop|12|0|1}".
  std::string toText() const;
};

struct MidiMapping {
  MidiMsg source;           // pattern: channel -1, tag 255 and number -1 match anything
  int32_t min = -1;         // value range; -1 and -1 for none
  int32_t max = -1;
  MidiMappingTarget target;
  bool priority = false;

  bool hasRange() const { return min != -1 || max != -1; }
  // The source text (with "|min|max" for a range) and the target text.
  std::pair<std::string, std::string> sourceText() const;
};

// Every "%" becomes "%%" and every "|" becomes "%:", so an argument never reads as a separator.
std::string escapeMappingText(const std::string& text);

class MidiMappings {
 public:
  MidiMappings();

  // With `replace`, overwrites the first mapping whose source the new source's pattern
  // matches; otherwise appends. Leaves the digest invalid until the next sort.
  void setMapping(const MidiMapping& mapping, bool replace);
  // Priority mappings first, then by source, range and target; refreshes the digest.
  void sort();
  void setChannel(int32_t channel);
  void setTranspose(int32_t semitones);
  void updateDigest();
  // Same digest and name; both digests must be valid.
  bool sameAs(const MidiMappings& other) const;

  const MidiMapping& at(uint32_t index) const;
  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  const std::vector<MidiMapping>& entries() const { return entries_; }

  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  int32_t channel() const { return channel_; }
  int32_t transposition() const { return transposition_; }
  bool digestValid() const { return digestValid_; }
  const uint8_t* digest() const { return digest_; }

 private:
  std::string name_;
  int32_t channel_ = -1;
  int32_t transposition_ = 0;
  std::vector<MidiMapping> entries_;
  uint8_t digest_[MD5::kDigestSize] = {};
  uint8_t priorityDigest_[MD5::kDigestSize] = {};
  uint8_t mainDigest_[MD5::kDigestSize] = {};
  bool digestValid_ = false;
};

// A named action that a mapping runs. Called on the thread that runs the dispatcher, normally
// the audio thread: `apply` must not allocate and may take only briefly held locks.
class IMidiMappingAction {
 public:
  virtual ~IMidiMappingAction() = default;

  virtual const char* name() const = 0;
  // The result is not used by the dispatcher.
  virtual int32_t apply(const MidiMsg& msg, std::pair<int32_t, int32_t> range,
                        const MidiMappingTarget& target, uint32_t time, void* data) = 0;
  // Data private to one table entry, made when the table is rebuilt; allocated with malloc,
  // released by the dispatcher with free.
  virtual void* createData() { return nullptr; }

  bool enabled = true;
};

}  // namespace vesk
