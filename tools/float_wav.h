// Writing 32-bit float WAV files for the render tools: little-endian fields and the header of
// a file whose length is known before its samples are written.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vesk::tools {

inline void putU32(std::string& f, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  f.append(b, 4);
}

inline void putU16(std::string& f, uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  f.append(b, 2);
}

inline void putFloat(std::string& f, float s) {
  uint32_t u;
  std::memcpy(&u, &s, 4);
  putU32(f, u);
}

inline std::string floatWavHeader(uint32_t channels, uint32_t rate, uint64_t frames) {
  const uint32_t bytes = static_cast<uint32_t>(frames * channels * 4);
  std::string f;
  f.append("RIFF", 4);
  putU32(f, 38 + bytes);
  f.append("WAVEfmt ", 8);
  putU32(f, 18);
  putU16(f, 3);  // IEEE float
  putU16(f, static_cast<uint16_t>(channels));
  putU32(f, rate);
  putU32(f, rate * channels * 4);
  putU16(f, static_cast<uint16_t>(channels * 4));
  putU16(f, 32);
  putU16(f, 0);  // no extension
  f.append("data", 4);
  putU32(f, bytes);
  return f;
}

}  // namespace vesk::tools
