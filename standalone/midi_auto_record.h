// Records everything played into the instrument. The audio thread hands over the MIDI of every
// block without ever waiting; the message thread takes it over, orders it and builds takes:
// automatic ones that start with the first message after a silence and end after a few
// seconds without new ones, and manual ones that the transport starts and ends.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "standalone/midi_sequence.h"

namespace vesk {

class MidiAutoRecord {
 public:
  static constexpr uint32_t Idle = 0;
  static constexpr uint32_t Automatic = 1;
  static constexpr uint32_t Manual = 2;

  // Events kept between two hand-overs; later ones of that interval are dropped.
  static constexpr size_t kIncomingLimit = 10000;
  // Room of both hand-over vectors: below this the audio thread never allocates.
  static constexpr size_t kRoom = 1000;

  static constexpr double kSilenceLimit = 5.0;
  static constexpr double kHeldSilenceLimit = 15.0;

  MidiAutoRecord();
  MidiAutoRecord(const MidiAutoRecord&) = delete;
  MidiAutoRecord& operator=(const MidiAutoRecord&) = delete;

  // Audio thread, every real-time block. `midi` iterates messages with `data`, `numBytes` and
  // `samplePosition` (the audio framework's MIDI buffer does). Never waits; allocates only when
  // more than kRoom messages pile up before the message thread takes them.
  template <class Block>
  void recordBlock(const Block& midi, int frames, double secondsPerSample) {
    for (const auto& m : midi)
      recordMessage(m.data, m.numBytes, m.samplePosition, secondsPerSample);
    endBlock(frames, secondsPerSample);
  }
  // The two halves of recordBlock.
  void recordMessage(const uint8_t* data, int size, int samplePosition, double secondsPerSample);
  void endBlock(int frames, double secondsPerSample);

  // Message thread, every 40 ms: takes the handed-over messages into the take.
  void update();
  // Automatic: only from idle, the take starts at `start`. Manual: starts (or restarts) a take
  // at the current recording time, dropping a running automatic take.
  void startTake(uint32_t kind, double start = 0.0);
  // Ends the running take; announces it when it holds events.
  void endTake();

  // Seconds of the current take so far; 0 while it is empty.
  double elapsed() const;

  uint32_t state = Idle;
  bool paused = false;
  Mutex mutex;  // guards handover, publishedClock and handoverClock
  double clock = 0;  // audio thread only
  std::vector<MidiSequence::Event> incoming;  // audio thread only
  double publishedClock = 0;
  std::vector<MidiSequence::Event> handover;
  double viewClock = 0;
  double handoverClock = 0;
  double takeStart = 0;
  int64_t takeStartWall = 0;  // seconds since 1970
  double pausedTime = 0;
  MidiSequence take;  // times from the take's start
  std::vector<MidiSequence::Event> pending;
  bool keyDown[128] = {};
  int32_t keysDown = 0;
  bool sustain = false;
  // Recording time of the latest note-on with a velocity above 0 (keeps the screen awake).
  double lastNoteOnTime = 0;

  sigslot::Signal0 takeStarted;
  sigslot::Signal0 takeFinished;

 private:
  void trackKeys(const MidiSequence::Event& e);
};

}  // namespace vesk
