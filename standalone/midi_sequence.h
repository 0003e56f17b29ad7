// A piece of MIDI in memory: messages stamped in seconds plus the texts of the file it came
// from, the play cursor the transport moves through it, and the conversion from a parsed
// Standard MIDI File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class MidiFileReader;

class MidiSequence {
 public:
  struct Event {
    Event() = default;
    // `bytes` from the first three bytes (0 where missing); the whole message is kept in
    // `longBytes` only when it is longer than three bytes.
    Event(double time, const std::vector<uint8_t>& message);
    Event(double time, const uint8_t* message, size_t size);

    bool hasLongBytes() const { return !longBytes.empty(); }

    double time = 0;
    uint8_t bytes[3] = {0, 0, 0};
    uint8_t muted = 0;
    // Empty means none. A meta event keeps its file form (FF, type, length, data); a system
    // exclusive its wire form (F0, data, F7) while `bytes` keeps its first three file bytes.
    std::vector<uint8_t> longBytes;
  };

  void clear();

  std::string notice;  // notice meta events (type 2), cleaned
  std::string name;    // first non-empty sequence or track name (type 3)
  std::string text;    // every text meta event (type 1), joined with "\n"
  std::vector<Event> events;  // non-decreasing time
};

// The destination receives `source` with every byte from 0 to 31 replaced by a space and the
// trailing spaces removed.
void cleanMetaText(std::string& destination, const std::string& source);

// The play cursor of a sequence; the transport advances `position` by `step` while `playing`.
class SequencePlayer {
 public:
  struct Length {
    uint64_t events = 0;
    double seconds = 0;  // time of the last event
  };

  // Sets the position and the first event to play: the first one strictly after `time`, except
  // that a time at or before the first event keeps the first one. Returns `time`.
  double seek(double time);
  Length getLength() const;

  bool playing = false;
  double position = 0;
  double step = 0;
  const MidiSequence* sequence = nullptr;  // not owned
  uint64_t nextIndex = 0;
};

// Merges the tracks of a file that `reader` has read without error into `destination`, in time
// order and in seconds, keeping the texts and the messages that can be played. False when the
// file held a defect or broke off; what came before stays in `destination` either way.
bool midiFileToSequence(MidiSequence& destination, MidiFileReader& reader);

}  // namespace vesk
