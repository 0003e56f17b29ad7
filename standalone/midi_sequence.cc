/*
 * Stores MIDI events in seconds, finds the play position among them and fills a sequence from a
 * file reader. The conversion takes events in the reader's order, turns ticks into seconds piece
 * by piece between tempo changes, checks the counted length of meta and system exclusive messages,
 * and collects the texts on the way. The player's binary search relies on the resulting time
 * order.
 */
#include "standalone/midi_sequence.h"

#include "eng/midifileio.h"

namespace vesk {

MidiSequence::Event::Event(double t, const std::vector<uint8_t>& message)
    : Event(t, message.data(), message.size()) {}

MidiSequence::Event::Event(double t, const uint8_t* message, size_t size) : time(t) {
  for (size_t i = 0; i < 3 && i < size; ++i) bytes[i] = message[i];
  if (size > 3) longBytes.assign(message, message + size);
}

void MidiSequence::clear() {
  events.clear();
  notice.clear();
  name.clear();
  text.clear();
}

void cleanMetaText(std::string& destination, const std::string& source) {
  destination = source;
  for (char& c : destination) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  const size_t last = destination.find_last_not_of(' ');
  // Text made up of spaces alone finds no last character and is erased whole.
  destination.erase(last == std::string::npos ? 0 : last + 1);
}

double SequencePlayer::seek(double time) {
  position = time;
  if (sequence == nullptr || sequence->events.empty()) return time;
  const auto& events = sequence->events;
  if (time <= events.front().time) {
    nextIndex = 0;
  } else if (time >= events.back().time) {
    nextIndex = events.size();
  } else {
    // Keeps events[low].time <= time, and time < events[high].time once high has moved, so high
    // ends on the first later event. With times 0, 1, 1, 2 a seek to 1 gives index 3, past both
    // events at 1.
    uint64_t low = 0, high = events.size();
    while (high - low > 1) {
      const uint64_t middle = low + (high - low) / 2;
      if (time < events[middle].time)
        high = middle;
      else
        low = middle;
    }
    nextIndex = high;
  }
  return time;
}

SequencePlayer::Length SequencePlayer::getLength() const {
  Length length;
  if (sequence == nullptr) return length;
  length.events = sequence->events.size();
  if (!sequence->events.empty()) length.seconds = sequence->events.back().time;
  return length;
}

namespace {

// Reads the length field at `from` (bounded by the message) and tells whether the data it
// counts ends exactly at the message's last byte; `data` then points at the data.
bool countedDataFits(const std::vector<uint8_t>& m, size_t from, const uint8_t*& data,
                     uint32_t& length) {
  if (m.size() <= from) return false;
  const uint8_t* p = m.data() + from;
  length = readVarLen(p, static_cast<uint32_t>(m.size() - from));
  // readVarLen reports an unreadable length with this value, so it cannot pass for a real count.
  if (length == 0xFFFFFFFFu) return false;
  data = p;
  // Added in 64 bits, so a huge length cannot wrap round and seem to fit.
  return static_cast<uint64_t>(p - m.data()) + length == m.size();
}

}  // namespace

bool midiFileToSequence(MidiSequence& destination, MidiFileReader& reader) {
  destination.clear();
  bool defect = false;

  // The tempo in force before the first event is the file's initial one, so a file that opens
  // with a tempo change after tick 0 places it where its own tempo says.
  double previousSpt =
      reader.tempoMap.empty() ? reader.secondsPerTick(0) : reader.tempoMap.front().secondsPerTick;
  uint64_t baseTick = 0;
  double baseTime = 0;

  std::vector<uint8_t> m;
  for (;;) {
    uint32_t track = 0;
    // Format 1 has its tracks merged by asking the reader which one comes next; other formats stay
    // on track 0.
    if (reader.format == 1) {
      const int next = reader.nextTrack();
      if (next < 0) break;
      track = static_cast<uint32_t>(next);
    }
    const uint64_t tick = reader.readNextEvent(m, track, false);
    if (m.empty() || !reader.errorText().empty()) break;

    const double spt = reader.secondsPerTick(track);
    // The rate in force before this event covers the ticks up to it; a new rate counts from here.
    // At 0.001 seconds per tick, a change to 0.002 at tick 960 falls at 0.96, and tick 1060 then
    // falls at 0.96 + 0.2 = 1.16.
    const double time = previousSpt * static_cast<double>(tick - baseTick) + baseTime;
    if (spt != previousSpt) {
      baseTick = tick;
      baseTime = time;
    }
    previousSpt = spt;

    // A lone byte marks the file as defective, yet reading goes on, so the events after it are
    // kept.
    if (m.size() <= 1) {
      defect = true;
      continue;
    }
    const uint8_t b0 = m[0];
    if (b0 == 0xFF) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (m.size() < 3 || !countedDataFits(m, 2, data, length)) continue;
      const std::string payload(reinterpret_cast<const char*>(data), length);
      if (m[1] == 2) {
        cleanMetaText(destination.notice, payload);
      } else if (m[1] == 3) {
        if (destination.name.empty()) destination.name = payload;
      } else if (m[1] == 1) {
        if (!destination.text.empty()) destination.text += "\n";
        destination.text += payload;
      }
      destination.events.emplace_back(time, m);
    } else if (b0 == 0xF0) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (m.back() != 0xF7 || !countedDataFits(m, 1, data, length)) continue;
      MidiSequence::Event e;
      e.time = time;
      for (size_t i = 0; i < 3 && i < m.size(); ++i) e.bytes[i] = m[i];
      // One byte more than the data, for the leading F0; the file's length field is left out. F0
      // 03 01 02 F7 is stored as F0 01 02 F7, while bytes holds F0 03 01.
      e.longBytes.reserve(length + 1);
      e.longBytes.push_back(0xF0);
      e.longBytes.insert(e.longBytes.end(), data, data + length);
      destination.events.push_back(std::move(e));
    } else if (b0 >= 0x80 && b0 <= 0xEF) {
      destination.events.emplace_back(time, m);
    }
  }

  // Trailing meta events (names, end of track) must not lengthen the sequence.
  while (!destination.events.empty() && destination.events.back().bytes[0] == 0xFF)
    destination.events.pop_back();

  return !defect && reader.errorText().empty();
}

}  // namespace vesk
