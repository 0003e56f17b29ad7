// Builds small Standard MIDI Files byte by byte for the tests of the reader and its users.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

// High byte first, as the format stores its numbers: 0x01E0 becomes 01 E0. Bits above the low 16
// are dropped.
inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// The length is only written, never applied: six bytes of fields follow whatever value is given.
inline Bytes smfHeader(uint32_t format, uint32_t tracks, uint32_t division, uint32_t length = 6) {
  Bytes b = {'M', 'T', 'h', 'd'};
  put32(b, length);
  put16(b, format);
  put16(b, tracks);
  put16(b, division);
  return b;
}

// The chunk length is taken from events, which go in unchanged; an end-of-track event is present
// only if the caller included it.
inline void addTrack(Bytes& file, const Bytes& events) {
  file.insert(file.end(), {'M', 'T', 'r', 'k'});
  put32(file, static_cast<uint32_t>(events.size()));
  file.insert(file.end(), events.begin(), events.end());
}

// The header's track count is the size of the list, so the two agree.
inline Bytes smf(uint32_t format, uint32_t division, const std::vector<Bytes>& tracks) {
  Bytes file = smfHeader(format, static_cast<uint32_t>(tracks.size()), division);
  for (const Bytes& t : tracks) addTrack(file, t);
  return file;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace vesk::test
