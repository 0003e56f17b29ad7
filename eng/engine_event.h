// What changes what the organ plays (keys, stops, pedals, panic and reset) as a small fixed
// record, and the queue that carries such records from any thread to the audio thread, where
// they are taken once per output chunk and applied in time order.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/mutex.h"

namespace vesk {

struct EngineEvent {
  enum Type : int32_t {
    KeyDown = 0,
    KeyUp = 1,
    StopChange = 2,
    CouplerBit = 3,
    Sustain = 4,
    Sostenuto = 5,
    KeyPressure = 7,
    AllNotesOff = 8,
    AllSoundOff = 9,
    AllControllersOff = 10,
    Reset = 11,
  };

  // At the time of the event queued just before it; resolved when the event is queued.
  static constexpr int64_t kPreviousTime = -42;
  static constexpr int32_t kPedalChannel = 0xffff;
  static constexpr int32_t kNoChannel = 0xfffe;

  // The fields an event does not use hold these values; type -1 has no effect.
  int32_t type = -1;
  int32_t channel = 0;
  int32_t note = -1;
  float value = 0.0f;
  int64_t time = 0;
  int32_t keyboard = -1;
  int32_t bit = -1;
  int32_t stop = -1;
  uint8_t on = 0;

  static EngineEvent stopChange(int32_t keyboard, int32_t stop, bool on, int64_t time);
  // Pedals are down for controller values of 64 and above.
  static EngineEvent sustain(int32_t value, int64_t time);
  static EngineEvent sostenuto(int32_t value, int64_t time);
};

static_assert(sizeof(EngineEvent) == 40, "engine events are 40-byte records");

// Bounded: both arrays keep room for kCapacity entries and never grow, so neither producers
// nor the audio thread allocate. Producers block only for one append; the audio thread only
// for the swap at the start of a chunk.
class EngineEventQueue {
 public:
  static constexpr size_t kCapacity = 512;

  struct Entry {
    uint64_t sequence;
    EngineEvent event;
  };

  EngineEventQueue();

  // Any thread. Returns 1 when queued, 0 when the queue was full and the event was dropped.
  int32_t push(const EngineEvent& event);
  // Any thread: drops every pending event and queues a Reset.
  int32_t pushReset();

  // Audio thread, once per chunk: discards what the previous chunk never popped, takes the
  // incoming events and orders them by (time, sequence) with the earliest last.
  void takeForChunk();
  // Audio thread: removes the earliest event when its time is at most `last`.
  bool popDue(int64_t last, EngineEvent& out);

  size_t processingCount() const { return processing_.size(); }

 private:
  Mutex mutex_;
  uint32_t sequence_ = 0;
  std::vector<Entry> incoming_;
  std::vector<Entry> processing_;

  int32_t appendLocked(const EngineEvent& event);
};

}  // namespace vesk
