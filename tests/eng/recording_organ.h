// Test stand-ins for the organ facade and the instrument shell's three mapping actions: the
// organ records every posted event and keeps a stop table the stop action reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bas/mutex.h"
#include "eng/engine_event.h"
#include "eng/mididispatcher.h"

namespace vesk::test {

class RecordingOrgan : public IOrganFacade {
 public:
  int32_t postAction(const EngineEvent& event) override {
    MutexLock lock(mutex_);
    if (events_.size() < events_.capacity() || !fixedCapacity_) events_.push_back(event);
    posted.fetch_add(1, std::memory_order_release);
    return 1;
  }
  bool isStopOn(uint32_t row, uint32_t stop) override {
    MutexLock lock(mutex_);
    return drawn_.count({row, stop}) != 0;
  }
  void setStop(uint32_t row, uint32_t stop, bool on) {
    MutexLock lock(mutex_);
    if (on) {
      drawn_.insert({row, stop});
    } else {
      drawn_.erase({row, stop});
    }
  }
  // Keeps room for `n` events and never grows, so posting allocates nothing.
  void reserve(size_t n) {
    events_.reserve(n);
    fixedCapacity_ = true;
  }
  std::vector<EngineEvent> take() {
    MutexLock lock(mutex_);
    std::vector<EngineEvent> out;
    out.swap(events_);
    return out;
  }

  std::atomic<uint64_t> posted{0};

 private:
  Mutex mutex_;
  std::vector<EngineEvent> events_;
  std::set<std::pair<uint32_t, uint32_t>> drawn_;
  bool fixedCapacity_ = false;
};

// "ToggleStop": the target's arguments are the keyboard row and the stop; posts the inverse of
// the stop's current state.
class TestStopToggleAction : public IMidiMappingAction {
 public:
  explicit TestStopToggleAction(IOrganFacade* organ) : organ_(organ) {}
  const char* name() const override { return "ToggleStop"; }
  int32_t apply(const MidiMsg&, std::pair<int32_t, int32_t>, const MidiMappingTarget& target,
                uint32_t time, void*) override {
    const int32_t row = std::atoi(target.firstArgument.c_str());
    const int32_t stop = std::atoi(target.secondArgument.c_str());
    const bool on = organ_->isStopOn(static_cast<uint32_t>(row), static_cast<uint32_t>(stop));
    return organ_->postAction(EngineEvent::stopChange(row, stop, !on, time));
  }

 private:
  IOrganFacade* organ_;
};

// "SustainPedal" / "SostenutoPedal": pedal down for values of 64 and above.
class TestPedalAction : public IMidiMappingAction {
 public:
  TestPedalAction(IOrganFacade* organ, bool sustain) : organ_(organ), sustain_(sustain) {}
  const char* name() const override { return sustain_ ? "SustainPedal" : "SostenutoPedal"; }
  int32_t apply(const MidiMsg& msg, std::pair<int32_t, int32_t>, const MidiMappingTarget&,
                uint32_t time, void* data) override {
    if (data == nullptr) std::abort();  // each entry gets its own byte
    return organ_->postAction(sustain_ ? EngineEvent::sustain(msg.value, time)
                                       : EngineEvent::sostenuto(msg.value, time));
  }
  void* createData() override { return std::malloc(1); }

 private:
  IOrganFacade* organ_;
  bool sustain_;
};

}  // namespace vesk::test
