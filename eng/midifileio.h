// Standard MIDI Files: a reader that parses a whole file into per-track byte buffers and a
// tempo map and then hands out the events one by one, and a writer that builds a one-track
// file from timed messages. Every number of the format is big-endian on the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class UStream;

// Reads one variable-length number of at most `maxBytes` bytes and advances `p` past the bytes
// it read. 0xFFFFFFFF when `maxBytes` is 0 or the number does not end within that many bytes.
uint32_t readVarLen(const uint8_t*& p, uint32_t maxBytes);

// Expected length of the message starting at `p`, from its first byte: -1 for data bytes and
// undefined system messages, 0 for system exclusive (its first byte does not say), 1 to 3 for
// channel and real-time messages, and for a meta event 2 + the length of its length field + its
// value (10001 when the field does not end within 10000 bytes). Trusts that a meta event's
// bytes are there; messages from outside go through the bounded form.
int midiEventSize(const uint8_t* p);
// The same, reading no further than `available` bytes: a meta event whose length field does
// not end inside them gives 10001; nothing available gives -1.
int midiEventSize(const uint8_t* p, size_t available);

struct TempoEntry {
  uint64_t tick = 0;
  double secondsPerTick = 0;
};

struct MidiTrackState {
  std::vector<uint8_t> data;  // the chunk's bytes, as many as the file really holds
  uint32_t position = 0;      // next unread byte of data
  uint8_t runningStatus = 0;  // last channel status seen, 0 = none
  double secondsPerTick = 0;  // at the current point of this track
  // Absolute tick of the last event read. 64 bits so that a file with huge deltas cannot wrap
  // time backwards.
  uint64_t tick = 0;
  uint32_t tempoIndex = 0;  // tempoMap entry in force (format 1)
};

class MidiFileReader {
 public:
  uint16_t format = 0;
  uint16_t division = 0;  // the header's word as stored
  bool smpte = false;     // time-code division
  std::vector<MidiTrackState> tracks;
  std::vector<TempoEntry> tempoMap;  // format 1 only: first entry at tick 0

  // Parses the whole stream. Stops at the first failure, whose text errorText() then holds;
  // what was parsed before it stays. Never throws on file content, and allocates no more than
  // the bytes the stream really holds.
  void read(UStream& stream);
  // Empty after a clean read.
  const std::string& errorText() const { return error_; }

  // Absolute tick of the next event of `track`, with its complete bytes (status included,
  // running status resolved) in `out`. 0 with `out` empty at the end of the track, for a track
  // out of range and after a parse error. With `raw` the track's tempo is left as it is.
  uint64_t readNextEvent(std::vector<uint8_t>& out, uint32_t track, bool raw);
  // Format 1: the track whose next event comes first (lowest index on ties), -1 when every
  // track is exhausted. Formats 0 and 2: always 0. Takes constant time, whatever the number of
  // tracks.
  int nextTrack() const;
  // The track's current seconds per tick; 0 for a track out of range.
  double secondsPerTick(uint32_t track) const;

 private:
  static constexpr uint32_t kNoTrack = 0xFFFFFFFFu;
  static constexpr uint64_t kNoCandidate = ~uint64_t{0};

  void readChunks(UStream& stream);
  uint64_t readEvent(std::vector<uint8_t>& out, uint32_t track, bool raw);
  void parseError(int code, MidiTrackState& t);
  // Walks `track` for tempo events into tempoMap; true when it held one.
  bool collectTempoMap(uint32_t track);
  void rewind(MidiTrackState& t);

  // The merge of format 1 as a tournament: each track's next tick, and per node of a complete
  // binary tree over the tracks the one whose next event comes first.
  uint64_t candidateOf(uint32_t track) const;
  void buildMergeTree();
  void updateMergeTree(uint32_t track);
  uint32_t earlier(uint32_t a, uint32_t b) const;

  std::vector<uint64_t> candidates_;
  std::vector<uint32_t> winners_;
  size_t leaves_ = 0;

  std::string error_;
  double ticksPerSecondBase_ = 0;  // K: division, or frames per second times ticks per frame
};

class MidiFileWriter {
 public:
  MidiFileWriter() = default;

  // Appends one message at `time` seconds (calls in non-decreasing time; an earlier time gives
  // a zero delta). Returns the time of the last written event as quantised to ticks. A message
  // whose length does not fit its first byte is complained about on stderr and left out.
  double addEvent(const std::vector<uint8_t>& message, double time);
  // Writes the complete file. Appends the end of track to trackBytes, so call it once.
  void write(UStream& stream);
  // Appends a variable-length number; `highBits` is or-ed into the last byte written (0 from
  // outside). Returns the byte count appended.
  int writeVarLen(uint32_t value, uint8_t highBits);

  int16_t division = 960;
  std::vector<uint8_t> trackBytes;
  double lastTime = 0;
  double tempo = 120;  // beats per minute; no tempo event is written, so it must stay the default
  uint32_t lastStatus = 0;
};

}  // namespace vesk
