// The mapping actions the instrument registers with its MIDI dispatcher: a MIDI message can
// toggle a stop or work the sustain or sostenuto pedal. Each queues an engine event in the
// organ; they run on the audio thread, so they neither allocate nor print there.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "eng/mididispatcher.h"

namespace vesk {

// "ToggleStop": the target's two arguments are the keyboard row and the stop, in decimal.
// A mapping whose arguments are not decimal 32-bit numbers is disabled at its first message;
// the warning about it is printed later, off the audio thread, by reportDisabled.
class StopToggleAction : public IMidiMappingAction {
 public:
  static constexpr uint32_t kPendingReports = 8;
  static constexpr uint32_t kArgumentChars = 40;

  explicit StopToggleAction(IOrganFacade* organ) : organ_(organ) {}

  const char* name() const override { return "ToggleStop"; }
  int32_t apply(const MidiMsg& msg, std::pair<int32_t, int32_t> range,
                const MidiMappingTarget& target, uint32_t time, void* data) override;
  // One flag per mapping: set once the mapping is disabled.
  void* createData() override;

  // Prints one warning for each mapping disabled since the last call. Not on the audio thread.
  void reportDisabled();

  // The row and stop of the last toggle.
  int32_t row() const { return row_; }
  int32_t stop() const { return stop_; }

 private:
  struct Report {
    char first[kArgumentChars];
    char second[kArgumentChars];
  };

  void queueReport(const MidiMappingTarget& target);

  IOrganFacade* organ_;
  int32_t row_ = 0;
  int32_t stop_ = 1;
  // Single producer (the dispatcher's thread), single consumer (reportDisabled).
  Report reports_[kPendingReports];
  std::atomic<uint32_t> written_{0};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint32_t> unreported_{0};
};

// "SustainPedal": down for values of 64 and above.
class SustainPedalAction : public IMidiMappingAction {
 public:
  explicit SustainPedalAction(IOrganFacade* organ) : organ_(organ) {}
  const char* name() const override { return "SustainPedal"; }
  int32_t apply(const MidiMsg& msg, std::pair<int32_t, int32_t> range,
                const MidiMappingTarget& target, uint32_t time, void* data) override;
  void* createData() override;

 private:
  IOrganFacade* organ_;
};

// "SostenutoPedal": down for values of 64 and above.
class SostenutoPedalAction : public IMidiMappingAction {
 public:
  explicit SostenutoPedalAction(IOrganFacade* organ) : organ_(organ) {}
  const char* name() const override { return "SostenutoPedal"; }
  int32_t apply(const MidiMsg& msg, std::pair<int32_t, int32_t> range,
                const MidiMappingTarget& target, uint32_t time, void* data) override;
  void* createData() override;

 private:
  IOrganFacade* organ_;
};

// A decimal integer that fits 32 signed bits: an optional sign and at least one digit,
// nothing else. False leaves `out` unchanged.
bool parseDecimalInt32(const char* text, int32_t& out);

}  // namespace vesk
