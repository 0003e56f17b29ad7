// What changes what the organ plays (keys, stops, pedals, panic and reset) as a small fixed
// record, and the queue that carries such records from any thread to the audio thread, where
// they are taken once per output chunk and applied in time order.
#pragma once

#include <atomic>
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

// Bounded: both arrays keep their room and never grow, so neither producers nor the audio
// thread allocate. Producers block only for one append; the audio thread only while it takes
// the incoming events at the start of a chunk.
//
// No release is ever lost to a full queue: room beyond kCapacity is kept for events that end
// sound (key up, pedal up, all-off, reset), and a release that finds even that full is carried
// (as a bit per key and a flag per kind) and applied after everything queued before it. What
// is lost is counted: events that would start sound, refused when the queue is full. Events
// without effect take no room at all.
class EngineEventQueue {
 public:
  static constexpr size_t kCapacity = 512;     // events of any kind between two chunks
  static constexpr size_t kReleaseRoom = 128;  // further room for releases only
  static constexpr size_t kIncomingRoom = kCapacity + kReleaseRoom;
  // Events not yet due stay for the next chunk, so the audio side holds up to two chunks' worth.
  static constexpr size_t kProcessingRoom = 2 * kIncomingRoom;

  struct Entry {
    uint64_t sequence;
    EngineEvent event;
  };

  EngineEventQueue();

  // Any thread. Returns 1 when queued (or carried, or without effect), 0 when the queue was
  // full and the event was dropped.
  int32_t push(const EngineEvent& event);
  // Any thread: drops every pending event and queues a Reset.
  int32_t pushReset();

  // Audio thread, once per chunk. Events of the previous chunk that no sub-block reached keep
  // their order and become late (applied at the start of the next sub-block), unless their
  // time lay beyond that chunk's `previousChunkFrames` frames: those are discarded. Then the
  // incoming events are taken, as many as there is room for, and ordered by (time, sequence)
  // with the earliest last.
  void takeForChunk(int64_t previousChunkFrames = 0);
  // Audio thread: removes the earliest event when its time is at most `last`.
  bool popDue(int64_t last, EngineEvent& out);

  size_t processingCount() const { return processing_.size(); }
  // Events refused since construction, and releases carried past a full queue.
  uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t carriedCount() const { return carried_.load(std::memory_order_relaxed); }

  static bool hasEffect(const EngineEvent& event);
  static bool isRelease(const EngineEvent& event);

 private:
  static constexpr int kChannels = 16;
  static constexpr int kNotes = 128;

  // Releases waiting for room, in no particular order: releases commute.
  struct Carried {
    bool keys[kChannels][kNotes] = {};
    uint32_t keyCount = 0;
    uint32_t flags = 0;  // bit per event type
    bool empty() const { return keyCount == 0 && flags == 0; }
  };

  Mutex mutex_;
  uint32_t sequence_ = 0;
  std::vector<Entry> incoming_;
  std::vector<Entry> processing_;
  Carried carriedReleases_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> carried_{0};

  int32_t appendLocked(const EngineEvent& event);
  void carryLocked(const EngineEvent& event);
  void releaseCarriedLocked(int64_t time);
  void sortProcessing();
};

}  // namespace vesk
