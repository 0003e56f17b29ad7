/*
 * Reads standard MIDI files into byte buffers per track and decodes them event by event, and
 * writes timed messages out as a single-track file. read loads the chunks, gathers the tempo map
 * for format 1 and builds a tournament tree over the tracks' next ticks; nextTrack then names the
 * earliest track, and readNextEvent takes its event and refreshes the tree. For writing, addEvent
 * appends delta times and messages to trackBytes, and write puts the file header in front.
 * Problems in the input are gathered as text in error_.
 */
#include "eng/midifileio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bas/error.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"

namespace vesk {

namespace {

// Scan limit of a meta event's length field, as every reader of the format uses it.
constexpr size_t kMetaLengthScan = 10000;
constexpr int kUnterminatedMeta = 10001;

// A delta at or above this many ticks is split by an empty text event (the format's numbers
// would reach 0x0FFFFFFF; the split keeps every delta well inside them).
constexpr float kMaxDeltaTicks = 1e8f;
constexpr uint32_t kSplitTicks = 99999999;
// Beyond this a delta means years of silence: a time that is not a time.
constexpr float kAbsurdDeltaTicks = 1e12f;

// Chunks of a track are read in pieces that grow with what really arrived, so a length field
// that lies costs no more memory than the stream holds.
constexpr uint64_t kFirstPiece = 1 << 16;

bool isChannelStatus(uint32_t b) { return b >= 0x80 && b <= 0xEF; }

// Reads one variable-length number that must end inside [p, end); the value wraps like the
// format's 32-bit readers do. False when it runs off the end.
bool readDelta(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  value = 0;
  while (p < end) {
    const uint8_t b = *p++;
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

float roundHalfAway(float x) { return std::round(x); }

}  // namespace

// Returns 0xFFFFFFFF when none of the maxBytes bytes has its top bit clear. The caller must have
// that many readable bytes at p, which is left behind the last byte read. Bytes 81 48 give (1 <<
// 7) | 72 = 200.
uint32_t readVarLen(const uint8_t*& p, uint32_t maxBytes) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < maxBytes; ++i) {
    const uint8_t b = *p++;
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) return value;
  }
  return 0xFFFFFFFFu;
}

int midiEventSize(const uint8_t* p) { return midiEventSize(p, kMetaLengthScan + 2); }

// Returns the total size of the event at p, -1 where no event can start, and 0 for F0 and F7,
// whose size does not follow from the status byte. A meta event is measured by its length field:
// FF 51 03 is 3 bytes of head plus 3 of data, so 6.
int midiEventSize(const uint8_t* p, size_t available) {
  if (p == nullptr) internalError("eng/midifileio", 362);
  if (available == 0) return -1;
  const uint8_t b = p[0];
  if (b < 0x80) return -1;
  if (b < 0xC0) return 3;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b == 0xF0 || b == 0xF7) return 0;
  if (b < 0xF8) return -1;
  if (b < 0xFF) return 1;
  if (available < 3) return kUnterminatedMeta;
  const uint8_t* q = p + 2;
  const size_t scan = std::min(available - 2, kMetaLengthScan);
  const uint32_t length = readVarLen(q, static_cast<uint32_t>(scan));
  if (length == 0xFFFFFFFFu) return kUnterminatedMeta;
  const uint64_t total = static_cast<uint64_t>(q - p) + length;
  return total > 0x7FFFFFFF ? kUnterminatedMeta : static_cast<int>(total);
}

// ---------------------------------------------------------------------------------------------
// Reader

void MidiFileReader::read(UStream& stream) {
  readChunks(stream);
  if (format == 1) buildMergeTree();
}

void MidiFileReader::readChunks(UStream& stream) {
  if (stream.hasError() || stream.atEnd()) {
    error_ += "Invalid input stream";
    return;
  }
  stream.setByteOrder(UStream::BigEndian);

  char id[4] = {};
  const uint64_t got = stream.read(id, 4);
  if (got == 0) {
    error_ += "Could not read from midi file";
    return;
  }
  if (got != 4) stream.setUnexpectedEnd();
  uint32_t headerLength = 0;
  stream.readValue(headerLength);
  if (stream.hasError() || stream.atEnd() || std::memcmp(id, "MThd", 4) != 0 ||
      headerLength != 6) {
    error_ += "Not a midi file!";
    return;
  }

  stream.readValue(format);
  if (stream.hasError() || stream.atEnd() || format > 2) {
    error_ += "Invalid midi file format: " + std::to_string(format);
    return;
  }
  uint16_t trackCount = 0;
  stream.readValue(trackCount);
  if (stream.hasError() || stream.atEnd()) {
    error_ += "Could not read number of tracks";
    return;
  }
  if (trackCount == 0) {
    error_ += "This file is empty!";
    return;
  }
  // A single-track format holds one track whatever the header claims.
  if (format == 0) trackCount = 1;
  stream.readValue(division);
  if (stream.hasError() || stream.atEnd()) {
    error_ += "Could not read divisions";
    return;
  }

  smpte = (division & 0x8000) != 0;
  if (smpte) {
    // The high byte is the frame rate as a negative number (E8 is -24) and the low byte the ticks
    // per frame: E728 gives 25 * 40 = 1000 ticks per second.
    const uint8_t rate = static_cast<uint8_t>(division >> 8);
    const double framesPerSecond = rate == 0xE8 ? 24.0
                                 : rate == 0xE7 ? 25.0
                                 : rate == 0xE3 ? 29.97
                                 : rate == 0xE2 ? 30.0
                                                : 0.0;
    ticksPerSecondBase_ = framesPerSecond * (division & 0xFF);
  } else {
    ticksPerSecondBase_ = division;
  }
  // Without a time base every event time would be infinite.
  if (ticksPerSecondBase_ <= 0) {
    if (smpte)
      error_ += sformat("Invalid midi file time code: 0x%04X", division);
    else
      error_ += "Invalid midi file division: 0";
    return;
  }

  tracks.clear();
  for (uint32_t i = 1; i <= trackCount; ++i) {
    tracks.emplace_back();
    MidiTrackState& t = tracks.back();
    char chunk[4] = {};
    if (stream.read(chunk, 4) != 4 || std::memcmp(chunk, "MTrk", 4) != 0) {
      error_ += "Error reading track " + std::to_string(i);
      return;
    }
    uint32_t length = 0;
    stream.readValue(length);
    if (stream.hasError() || stream.atEnd()) {
      error_ += "Error reading track " + std::to_string(i);
      return;
    }
    // The length is trusted only as far as the bytes arrive; a short chunk keeps what is there.
    uint64_t want = length;
    uint64_t piece = std::min<uint64_t>(want, kFirstPiece);
    while (want > 0) {
      const size_t old = t.data.size();
      t.data.resize(old + piece);
      const uint64_t n = stream.read(t.data.data() + old, piece);
      t.data.resize(old + n);
      if (n == 0) break;
      want -= n;
      piece = std::min<uint64_t>(want, std::max<uint64_t>(t.data.size(), kFirstPiece));
    }
    if (t.data.empty()) {
      error_ += "Error while reading track " + std::to_string(i);
      return;
    }
    // Until a tempo event says otherwise a quarter note lasts 0.5 seconds, the format's default of
    // 120 beats per minute; at 480 ticks per quarter a tick is about 1.04 ms.
    t.secondsPerTick = smpte ? 1.0 / ticksPerSecondBase_ : 0.5 / ticksPerSecondBase_;
  }

  tempoMap.clear();
  tempoMap.push_back({0, tracks[0].secondsPerTick});
  if (format == 1 && !smpte) {
    // In format 1 the tempo events belong in the first track; the second is searched when the
    // first has none.
    if (!collectTempoMap(0) && tracks.size() > 1) collectTempoMap(1);
  }
}

// Reads the whole track in raw mode, which leaves tempo handling out while the map is still being
// built, then rewinds it so that the caller starts from the first event. The map must already hold
// an entry, since back() and front() are read.
bool MidiFileReader::collectTempoMap(uint32_t track) {
  MidiTrackState& t = tracks[track];
  bool found = false;
  std::vector<uint8_t> event;
  for (;;) {
    const uint64_t tick = readNextEvent(event, track, true);
    if (event.empty()) break;
    if (event.size() == 6 && event[0] == 0xFF && event[1] == 0x51 && event[2] == 0x03) {
      const uint32_t micros = (uint32_t{event[3]} << 16) | (uint32_t{event[4]} << 8) | event[5];
      const double spt = micros * 1e-6 * (1.0 / ticksPerSecondBase_);
      // Ticks in the map strictly ascend. A tempo at the tick of the last entry replaces it, so
      // one at tick 0 overrides the default and the later of two at the same tick wins.
      if (tick > tempoMap.back().tick)
        tempoMap.push_back({tick, spt});
      else
        tempoMap.back().secondsPerTick = spt;
      found = true;
    }
  }
  rewind(t);
  return found;
}

void MidiFileReader::rewind(MidiTrackState& t) {
  t.position = 0;
  t.runningStatus = 0;
  t.tick = 0;
  t.tempoIndex = 0;
  t.secondsPerTick = tempoMap.front().secondsPerTick;
}

void MidiFileReader::parseError(int code, MidiTrackState& t) {
  error_ += "Parse error in midi file. L" + std::to_string(code) + "\n";
  // A damaged track ends here: later calls find it exhausted.
  t.position = static_cast<uint32_t>(t.data.size());
}

uint64_t MidiFileReader::readNextEvent(std::vector<uint8_t>& out, uint32_t track, bool raw) {
  const uint64_t tick = readEvent(out, track, raw);
  if (!winners_.empty() && track < candidates_.size()) updateMergeTree(track);
  return tick;
}

// An empty out means that the track does not exist, is exhausted or has a damaged next event. A
// message that runs past the end of the track still delivers the bytes that are there, with tick 0
// and an error. Sysex and meta events keep their length field in out.
uint64_t MidiFileReader::readEvent(std::vector<uint8_t>& out, uint32_t track, bool raw) {
  out.clear();
  if (track >= tracks.size()) return 0;
  MidiTrackState& t = tracks[track];
  const uint8_t* const begin = t.data.data();
  const uint8_t* const end = begin + t.data.size();
  const uint8_t* p = begin + t.position;
  if (p >= end) return 0;

  uint32_t delta = 0;
  if (!readDelta(p, end, delta) || delta == 0xFFFFFFFFu) {
    parseError(198, t);
    return 0;
  }

  // Where the message's bytes lie in the track, and how many there are.
  const uint8_t* from = p;
  uint64_t count = 0;
  bool tempoEvent = false;
  // A data byte where a status is due means running status: the previous channel status is put in
  // front, so 3E 40 after 90 3C 40 comes out as 90 3E 40.
  if (p >= end || *p < 0x80) {
    if (t.runningStatus < 0x80) {
      t.position = static_cast<uint32_t>(p - begin);
      parseError(237, t);
      return 0;
    }
    out.push_back(t.runningStatus);
    count = (t.runningStatus >= 0xC0 && t.runningStatus <= 0xDF) ? 1 : 2;
  } else {
    const uint8_t status = *p;
    if (status >= 0xF0 && status <= 0xF7) t.runningStatus = 0;
    if (isChannelStatus(status)) {
      t.runningStatus = status;
      count = (status >= 0xC0 && status <= 0xDF) ? 2 : 3;
    } else if (status == 0xF0 || status == 0xF7) {
      const uint8_t* q = p + 1;
      uint32_t length = 0;
      if (!readDelta(q, end, length)) {
        parseError(222, t);
        return 0;
      }
      count = static_cast<uint64_t>(q - p) + length;
    } else if (status == 0xFF) {
      if (end - p < 2) {
        parseError(217, t);
        return 0;
      }
      const uint8_t* q = p + 2;
      uint32_t length = 0;
      if (!readDelta(q, end, length)) {
        parseError(217, t);
        return 0;
      }
      count = static_cast<uint64_t>(q - p) + length;
      // Format 1 takes its tempo from the map instead, since a tempo event in one track has to act
      // on the others too.
      tempoEvent = p[1] == 0x51 && format != 1;
    } else {
      parseError(227, t);
      return 0;
    }
  }

  const uint64_t left = static_cast<uint64_t>(end - from);
  if (count > left) {
    out.insert(out.end(), from, end);
    parseError(244, t);
    return 0;
  }
  out.insert(out.end(), from, from + count);
  t.position = static_cast<uint32_t>(from + count - begin);

  t.tick += delta;
  // SMPTE ticks have a fixed length in seconds, so tempo events change nothing there.
  if (raw || smpte) return t.tick;

  if (tempoEvent) {
    if (out.size() < 6) {
      parseError(251, t);
      return 0;
    }
    const uint32_t micros = (uint32_t{out[3]} << 16) | (uint32_t{out[4]} << 8) | out[5];
    t.secondsPerTick = micros * 1e-6 / (division & 0x7FFF);
  }
  if (format == 1) {
    // Moves to the last entry at or before this tick: with entries at 0, 480 and 960, an event at
    // 960 uses the third. Going forward is enough because ticks within a track do not decrease.
    while (t.tempoIndex + 1 < tempoMap.size() && tempoMap[t.tempoIndex + 1].tick <= t.tick)
      ++t.tempoIndex;
    if (t.tempoIndex < tempoMap.size()) t.secondsPerTick = tempoMap[t.tempoIndex].secondsPerTick;
  }
  return t.tick;
}

// Peeks at the next event's absolute tick without moving the position. A delta that cannot be read
// gives no candidate, so a track damaged there drops out of the merge.
uint64_t MidiFileReader::candidateOf(uint32_t track) const {
  const MidiTrackState& t = tracks[track];
  const uint8_t* p = t.data.data() + t.position;
  const uint8_t* end = t.data.data() + t.data.size();
  if (p >= end) return kNoCandidate;
  uint32_t delta = 0;
  if (!readDelta(p, end, delta) || delta == 0xFFFFFFFFu) return kNoCandidate;
  return t.tick + delta;
}

uint32_t MidiFileReader::earlier(uint32_t a, uint32_t b) const {
  if (a == kNoTrack) return b;
  if (b == kNoTrack) return a;
  // `a` lies left of `b`: the lower index wins a tie.
  return candidates_[b] < candidates_[a] ? b : a;
}

// The tree lies in an array: node n has children 2n and 2n + 1, node 1 is the root and track i
// sits at leaves_ + i. Three tracks make leaves_ 4, with leaves at 4, 5 and 6; slot 7 stays
// kNoTrack, which loses to any track.
void MidiFileReader::buildMergeTree() {
  leaves_ = 1;
  while (leaves_ < tracks.size()) leaves_ <<= 1;
  candidates_.assign(tracks.size(), kNoCandidate);
  winners_.assign(2 * leaves_, kNoTrack);
  for (uint32_t i = 0; i < tracks.size(); ++i) {
    candidates_[i] = candidateOf(i);
    winners_[leaves_ + i] = i;
  }
  for (size_t n = leaves_ - 1; n >= 1; --n)
    winners_[n] = earlier(winners_[2 * n], winners_[2 * n + 1]);
}

// Only the path from the track's leaf to the root can change: with 4 leaves, track 2 at node 6
// updates nodes 3 and 1.
void MidiFileReader::updateMergeTree(uint32_t track) {
  candidates_[track] = candidateOf(track);
  for (size_t n = (leaves_ + track) / 2; n >= 1; n /= 2)
    winners_[n] = earlier(winners_[2 * n], winners_[2 * n + 1]);
}

// Outside format 1 there is no merge and the answer is track 0, even when it is exhausted; -1
// means that no format 1 track has a readable event left.
int MidiFileReader::nextTrack() const {
  if (format != 1 || winners_.empty()) return format != 1 ? 0 : -1;
  const uint32_t best = winners_[1];
  return best == kNoTrack || candidates_[best] == kNoCandidate ? -1 : static_cast<int>(best);
}

double MidiFileReader::secondsPerTick(uint32_t track) const {
  return track < tracks.size() ? tracks[track].secondsPerTick : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Writer

int MidiFileWriter::writeVarLen(uint32_t value, uint8_t highBits) {
  // Recursion writes the high groups first, each with the top bit set, and the last group without
  // it: 200 becomes 81 48, and the result is the byte count, 2.
  int n = 0;
  if (value >= 0x80) n = writeVarLen(value >> 7, 0x80);
  trackBytes.push_back(static_cast<uint8_t>((value & 0x7F) | highBits));
  return n + 1;
}

// Returns the time at which the message lands after rounding to ticks. A message of the wrong size
// returns lastTime and a dropped one returns time; neither writes anything.
double MidiFileWriter::addEvent(const std::vector<uint8_t>& message, double time) {
  if (message.empty()) internalError("eng/midifileio", 437);
  const uint8_t b0 = message[0];
  const int actual = static_cast<int>(std::min<size_t>(message.size(), 0x7FFFFFFF));

  if (b0 == 0xF0) {
    if (message.back() != 0xF7) std::fputs("missing sysex end marke (0xf7)\n", stderr);
  } else {
    const int expected = midiEventSize(message.data(), message.size());
    if (expected != actual) {
      const unsigned m1 = message.size() > 1 ? message[1] : 0;
      const unsigned m2 = message.size() > 2 ? message[2] : 0;
      std::fputs(sformat("ca colle pas: len(%02x %02x %02x) = %d != %d\n", b0, m1, m2, expected,
                         actual)
                     .c_str(),
                 stderr);
      // No length field could make such bytes a valid track event.
      return lastTime;
    }
  }

  // Real-time bytes have no place in a file track, and an end-of-track is dropped because write
  // appends its own; one in the middle would cut the track short.
  if (b0 >= 0xF8 && b0 <= 0xFE) return time;
  if (message.size() == 3 && b0 == 0xFF && message[1] == 0x2F && message[2] == 0x00) return time;

  const float micros = roundHalfAway(static_cast<float>(60000000.0 / tempo));
  const double secondsPerTick = micros * 1e-6 / division;
  // A time before lastTime is written with delta 0, since a track cannot go backwards.
  const float dt = static_cast<float>(std::max(0.0, time - lastTime));
  const float ticks = dt / static_cast<float>(secondsPerTick);
  // The negated test catches NaN as well as infinity.
  if (!(ticks < kAbsurdDeltaTicks)) internalError("eng/midifileio", 452);
  uint32_t delta = 0;
  if (ticks < kMaxDeltaTicks) {
    delta = static_cast<uint32_t>(roundHalfAway(ticks));
  } else {
    // Long silences go out in pieces, each closed by an empty text event; counted in double
    // precision, since a single-precision count is 8 ticks coarse up there.
    double rest = std::max(0.0, time - lastTime) / secondsPerTick;
    // 250000000 ticks go out as 99999999 twice and a remainder of 50000002.
    while (std::round(rest) >= kMaxDeltaTicks) {
      writeVarLen(kSplitTicks, 0);
      trackBytes.insert(trackBytes.end(), {0xFF, 0x01, 0x00});
      // Makes the next message carry its status byte, as a meta event breaks running status.
      lastStatus = 0xFF;
      lastTime += kSplitTicks * secondsPerTick;
      rest -= kSplitTicks;
    }
    delta = static_cast<uint32_t>(std::round(std::max(rest, 0.0)));
  }
  writeVarLen(delta, 0);

  const uint32_t previous = lastStatus;
  lastStatus = b0;
  if (b0 == 0xF0) {
    trackBytes.push_back(0xF0);
    // The length counts what follows it, including the closing F7 but not the F0.
    writeVarLen(static_cast<uint32_t>(message.size() - 1), 0);
    trackBytes.insert(trackBytes.end(), message.begin() + 1, message.end());
  } else if (b0 == previous && isChannelStatus(previous)) {
    trackBytes.insert(trackBytes.end(), message.begin() + 1, message.end());
  } else {
    trackBytes.insert(trackBytes.end(), message.begin(), message.end());
  }

  // lastTime follows the rounded ticks, not the requested time, so the next delta makes up for the
  // rounding and errors do not add up.
  lastTime += delta * secondsPerTick;
  return lastTime;
}

// Writes format 0 with one track. Call it once, after the last addEvent: the end-of-track event is
// appended to trackBytes itself, and before the length is written, because the length must count
// it.
void MidiFileWriter::write(UStream& stream) {
  stream.setByteOrder(UStream::BigEndian);
  stream.writeBytes("MThd", 4);
  stream.writeValue(uint32_t{6});
  stream.writeValue(uint16_t{0});
  stream.writeValue(uint16_t{1});
  stream.writeValue(division);
  stream.writeBytes("MTrk", 4);
  trackBytes.insert(trackBytes.end(), {0x00, 0xFF, 0x2F, 0x00});
  stream.writeValue(static_cast<uint32_t>(trackBytes.size()));
  stream.write(trackBytes.data(), trackBytes.size());
}

}  // namespace vesk
