// Drives a MIDI recorder as the transport does: blocks of 10 ms at 48 kHz from the "audio
// thread", an update every 40 ms from the "message thread", and a record of the signals.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/sigslot.h"
#include "standalone/midi_auto_record.h"

namespace vesk::test {

// One message of a block, shaped as the audio framework's MIDI buffer hands them out.
struct BlockMessage {
  const uint8_t* data;
  int numBytes;
  int samplePosition;
};

// A block's MIDI over caller-owned storage: iterating it never allocates.
struct BlockMidi {
  const BlockMessage* first = nullptr;
  size_t count = 0;
  const BlockMessage* begin() const { return first; }
  const BlockMessage* end() const { return first + count; }
};

class RecorderRig : public sigslot::HasSlots {
 public:
  static constexpr int kFrames = 480;
  static constexpr double kSecondsPerSample = 1.0 / 48000;

  RecorderRig() {
    rec.takeStarted.connect(this, &RecorderRig::onStarted);
    rec.takeFinished.connect(this, &RecorderRig::onFinished);
  }

  // One block with `messages` at the given sample offsets; an update every fourth block.
  void block(const std::vector<std::vector<uint8_t>>& messages = {},
             const std::vector<int>& offsets = {}) {
    std::vector<BlockMessage> list;
    for (size_t i = 0; i < messages.size(); ++i) {
      list.push_back({messages[i].data(), static_cast<int>(messages[i].size()),
                      i < offsets.size() ? offsets[i] : 0});
    }
    rec.recordBlock(BlockMidi{list.data(), list.size()}, kFrames, kSecondsPerSample);
    if (++blocks_ % 4 == 0) rec.update();
  }

  // Silent blocks for about `seconds`.
  void wait(double seconds) {
    const long n = static_cast<long>(seconds * 100 + 0.5);
    for (long i = 0; i < n; ++i) block();
  }

  void onStarted() { ++started; }
  void onFinished() {
    ++finished;
    finishedTakes.push_back(rec.take);
    finishedStates.push_back(rec.state);
  }

  MidiAutoRecord rec;
  int started = 0;
  int finished = 0;
  std::vector<MidiSequence> finishedTakes;
  std::vector<uint32_t> finishedStates;

 private:
  long blocks_ = 0;
};

}  // namespace vesk::test
