// The Standard MIDI File reader and the conversion to a sequence on arbitrary bytes: neither may
// crash, loop or allocate beyond the input, and what they produce must be well formed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/midi_sequence.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (vesk::initBaseLibrary(), true);
  (void)ready;

  // Walk every track event by event, as the tempo map and the conversion do.
  {
    vesk::MidiFileReader reader;
    vesk::MemUStream stream(data, size);
    reader.read(stream);
    size_t held = 0;
    for (const auto& t : reader.tracks) held += t.data.size();
    check(held <= size);
    std::vector<uint8_t> event;
    size_t steps = 0;
    for (int track; reader.errorText().empty() && (track = reader.nextTrack()) >= 0;) {
      reader.readNextEvent(event, static_cast<uint32_t>(track), false);
      if (event.empty()) break;
      check(event.size() <= size);
      check(++steps <= size);  // every event consumes at least one byte
      check(event[0] >= 0x80);
    }
  }

  // Convert: times are finite and never go back; long messages keep their shape.
  vesk::MidiFileReader reader;
  vesk::MemUStream stream(data, size);
  reader.read(stream);
  if (!reader.errorText().empty()) return 0;
  vesk::MidiSequence seq;
  vesk::midiFileToSequence(seq, reader);
  double previous = 0;
  for (const auto& e : seq.events) {
    check(std::isfinite(e.time) && e.time >= previous);
    previous = e.time;
    if (e.hasLongBytes()) {
      check(e.longBytes.size() > 1);
      check(e.longBytes[0] == 0xFF || (e.longBytes[0] == 0xF0 && e.longBytes.back() == 0xF7));
      if (e.longBytes[0] == 0xFF)
        check(vesk::midiEventSize(e.longBytes.data(), e.longBytes.size()) ==
              static_cast<int>(e.longBytes.size()));
    } else {
      check(e.bytes[0] >= 0x80 && e.bytes[0] != 0xF0);
    }
  }
  vesk::SequencePlayer player;
  player.sequence = &seq;
  player.seek(previous / 2);
  check(player.nextIndex <= seq.events.size());
  return 0;
}
