// Writing 32-bit float WAV files for the render tools: little-endian fields and the header of
// a file whose length is known before its samples are written.
#pragma once

#include <cstdint>
#include <ostream>

namespace vesk::tools {

inline void putU32(std::ostream& f, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  f.write(reinterpret_cast<const char*>(b), 4);
}

inline void putU16(std::ostream& f, uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  f.write(reinterpret_cast<const char*>(b), 2);
}

inline void writeFloatWavHeader(std::ostream& f, uint32_t channels, uint32_t rate,
                                uint64_t frames) {
  const uint32_t bytes = static_cast<uint32_t>(frames * channels * 4);
  f.write("RIFF", 4);
  putU32(f, 38 + bytes);
  f.write("WAVEfmt ", 8);
  putU32(f, 18);
  putU16(f, 3);  // IEEE float
  putU16(f, static_cast<uint16_t>(channels));
  putU32(f, rate);
  putU32(f, rate * channels * 4);
  putU16(f, static_cast<uint16_t>(channels * 4));
  putU16(f, 32);
  putU16(f, 0);  // no extension
  f.write("data", 4);
  putU32(f, bytes);
}

}  // namespace vesk::tools
