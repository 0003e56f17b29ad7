// Temperaments and the note table of the organ: the pitches of the twelve notes of the octave
// for each tuning preset, and the frequency and fractional note number of every MIDI note.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

struct Param;

// Fills `out` with 12 entries: entry k-1 is the pitch of pitch class k above C in cents
// (k = 1..11) and entry 11 is the octave, 1200. Presets above 6 are an internal error.
void tuningPresetCents(uint32_t preset, std::vector<float>& out);

struct TuningTable {
  std::vector<float> freq;  // Hz of MIDI note i
  std::vector<float> note;  // fractional note number of MIDI note i
  double base = 2.0;
  double diapason = 0.0;

  // From the organ's diapason and the mix record's temperament.
  void compute(const Param& param);
  // The same from the two values themselves.
  void compute(float diapasonHz, uint32_t temperament);
};

}  // namespace vesk
