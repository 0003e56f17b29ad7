// The MIDI messages the audio thread dispatched, collected for the user interface's list of
// latest events: the audio thread appends to one list, the message thread's timer swaps it for
// the other. Both lists hold their full capacity from the start, so appending never allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/mutex.h"
#include "eng/midimsg.h"

namespace vesk {

class RtBlackboard {
 public:
  // Messages kept between two swaps; later ones are dropped.
  static constexpr size_t kCapacity = 1024;

  struct Entry {
    MidiMsg msg;
    double time = 0.0;  // seconds on the engine's time line
  };

  RtBlackboard();
  RtBlackboard(const RtBlackboard&) = delete;
  RtBlackboard& operator=(const RtBlackboard&) = delete;

  // Audio thread; waits at most for a swap. False when the list is full.
  bool post(const MidiMsg& msg, double time);
  // Message thread: the messages posted since the last swap (valid until the next swap).
  const std::vector<Entry>& swap();

 private:
  Mutex mutex_{false};
  int32_t useCount_ = 0;
  std::vector<Entry> front_;
  std::vector<Entry> back_;
};

}  // namespace vesk
