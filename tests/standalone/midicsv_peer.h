// midicsv's reading of a Standard MIDI File, and our reader's events written the way midicsv
// writes them, so the two can be compared line for line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eng/midifileio.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

// One line of midicsv's output for an event as our reader hands it out.
inline std::string csvLine(int track, uint64_t tick, const Bytes& m) {
  std::ostringstream s;
  s << track << ", " << tick << ", ";
  // The low nibble is the channel only for statuses 0x80 to 0xEF. For 0xF0 and 0xFF the value is
  // computed but not printed.
  const int ch = m[0] & 0x0F;
  auto data = [&](size_t from) {
    for (size_t i = from; i < m.size(); ++i) s << ", " << int(m[i]);
  };
  switch (m[0] & 0xF0) {
    case 0x80: s << "Note_off_c, " << ch << ", " << int(m[1]) << ", " << int(m[2]); return s.str();
    case 0x90: s << "Note_on_c, " << ch << ", " << int(m[1]) << ", " << int(m[2]); return s.str();
    case 0xA0:
      s << "Poly_aftertouch_c, " << ch << ", " << int(m[1]) << ", " << int(m[2]);
      return s.str();
    case 0xB0: s << "Control_c, " << ch << ", " << int(m[1]) << ", " << int(m[2]); return s.str();
    case 0xC0: s << "Program_c, " << ch << ", " << int(m[1]); return s.str();
    case 0xD0: s << "Channel_aftertouch_c, " << ch << ", " << int(m[1]); return s.str();
    // Bend is 14 bits, with the low seven in the first data byte: 0x00, 0x40 prints as 64 << 7 =
    // 8192, the centre.
    case 0xE0: s << "Pitch_bend_c, " << ch << ", " << (m[1] | (m[2] << 7)); return s.str();
    default: break;
  }
  if (m[0] == 0xF0) {
    const uint8_t* p = m.data() + 1;
    // readVarLen moves p past the length bytes, so p - m.data() is the index of the first data
    // byte. F0 05 7E 7F 09 01 F7 prints as "System_exclusive, 5, 126, 127, 9, 1, 247".
    const uint32_t length = readVarLen(p, static_cast<uint32_t>(m.size() - 1));
    s << "System_exclusive, " << length;
    data(static_cast<size_t>(p - m.data()));
    return s.str();
  }
  if (m[0] == 0xFF) {
    const uint8_t* p = m.data() + 2;
    const uint32_t length = readVarLen(p, static_cast<uint32_t>(m.size() - 2));
    const size_t at = static_cast<size_t>(p - m.data());
    const std::string text(m.begin() + at, m.end());
    switch (m[1]) {
      case 0x01: s << "Text_t, \"" << text << "\""; break;
      case 0x03: s << "Title_t, \"" << text << "\""; break;
      case 0x2F: s << "End_track"; break;
      // The fixed indices rely on a one-byte length at m[2]. The three bytes after it are
      // big-endian microseconds per quarter note: 07 A1 20 is 500000.
      case 0x51: s << "Tempo, " << ((m[3] << 16) | (m[4] << 8) | m[5]); break;
      case 0x58: s << "Time_signature"; data(at); break;
      case 0x7F: s << "Sequencer_specific, " << length; data(at); break;
      default: s << "Meta " << int(m[1]); break;
    }
    return s.str();
  }
  s << "Unknown " << int(m[0]);
  return s.str();
}

struct PeerReading {
  int format = -1;
  int division = 0;
  std::vector<std::string> lines;  // the events, without header, track starts and file end
};

inline PeerReading parseMidicsv(const std::string& csv) {
  PeerReading r;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    if (line.find(", Header, ") != std::string::npos) {
      int track = 0, time = 0, tracks = 0;
      // "0, 0, Header, 1, 3, 480" gives format 1 and division 480. The other three numbers are
      // scanned only to reach those two.
      std::sscanf(line.c_str(), "%d, %d, Header, %d, %d, %d", &track, &time, &r.format, &tracks,
                  &r.division);
      continue;
    }
    if (line.find("Start_track") != std::string::npos ||
        line.find("End_of_file") != std::string::npos)
      continue;
    r.lines.push_back(line);
  }
  return r;
}

// Seconds of every note message from midicsv's reading: ticks through the tempo changes that
// midicsv reports, merged over all tracks.
inline std::vector<std::pair<double, std::string>> peerNoteTimes(const PeerReading& r) {
  struct Line {
    uint64_t tick;
    std::string rest;
  };
  std::vector<std::pair<uint64_t, double>> tempos;  // tick, seconds per tick
  std::vector<Line> notes;
  for (const std::string& line : r.lines) {
    int track = 0;
    unsigned long long tick = 0;
    char type[64] = {};
    if (std::sscanf(line.c_str(), "%d, %llu, %63[A-Za-z_]", &track, &tick, type) != 3) continue;
    const std::string t = type;
    // Dropping track and tick leaves text such as "Note_on_c, 0, 60, 64", which compares equal
    // whichever track held the note.
    const std::string rest = line.substr(line.find(t));
    // The 7 skips "Tempo, ". With division 480, a tempo of 500000 becomes 0.5 / 480 seconds per
    // tick, so the header must have supplied a division other than zero.
    if (t == "Tempo") tempos.push_back({tick, std::stod(rest.substr(7)) * 1e-6 / r.division});
    if (t == "Note_on_c" || t == "Note_off_c") notes.push_back({tick, rest});
  }
  // The sort must be stable: of several changes at one tick, the one read last has to stay last,
  // because it sets the speed from there on.
  std::stable_sort(tempos.begin(), tempos.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<double, std::string>> out;
  for (const Line& n : notes) {
    // Until the first tempo change a quarter note lasts half a second, the MIDI default of 120
    // beats a minute.
    double seconds = 0, spt = 0.5 / r.division;
    uint64_t at = 0;
    for (const auto& [tick, value] : tempos) {
      // A change on the note's own tick is still applied but adds no time. With division 480 and
      // tempo 250000 at tick 480, a note at 960 falls at 0.5 + 0.25 = 0.75 seconds.
      if (tick > n.tick) break;
      seconds += (tick - at) * spt;
      at = tick;
      spt = value;
    }
    out.push_back({seconds + (n.tick - at) * spt, n.rest});
  }
  // Pairs sort by time and then by text, so notes sounding together come out in one order however
  // the tracks were arranged.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vesk::test
