/*
 * Turns a MidiSequence into a MIDI file in two stages: the events go into a MidiFileWriter, which
 * then renders the file into memory, and the finished bytes go to writeWholeFile in one call.
 * Events the file cannot replay are skipped silently, so the result can hold fewer events than the
 * sequence without being a failure.
 */
#include "standalone/sequence_save.h"

#include <vector>

#include "bas/env.h"
#include "bas/error.h"
#include "bas/path.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/midi_sequence.h"
#include "standalone/whole_file.h"

namespace vesk {

namespace {

// The title's length is written as a single byte, and 127 is the largest length that a MIDI
// variable-length number holds in one byte.
constexpr size_t kMaxTitleBytes = 127;

bool isReplayableMeta(uint8_t type) {
  return type == 0x51 || type == 0x58 || type == 0x59 || type == 0x7F;
}

}  // namespace

bool saveSequenceAsMidiFile(const Path& path, const MidiSequence& sequence, bool withTitle,
                            std::string* error) {
  MidiFileWriter writer;
  std::vector<uint8_t> message;
  if (withTitle) {
    std::string title = productTitle();
    if (title.size() > kMaxTitleBytes) title.resize(kMaxTitleBytes);
    message = {0xFF, 0x03, static_cast<uint8_t>(title.size())};
    message.insert(message.end(), title.begin(), title.end());
    writer.addEvent(message, 0.0);
  }
  for (const MidiSequence::Event& e : sequence.events) {
    if (e.hasLongBytes()) {
      if (e.longBytes[0] != 0xFF || e.longBytes.size() < 2 || !isReplayableMeta(e.longBytes[1]))
        continue;
      writer.addEvent(e.longBytes, e.time);
      continue;
    }
    const int size = midiEventSize(e.bytes, sizeof e.bytes);
    if (size < 1 || size > 3) continue;
    message.assign(e.bytes, e.bytes + size);
    writer.addEvent(message, e.time);
  }
  DynamicMemUStream bytes;
  writer.write(bytes);
  std::string reason;
  const bool written = writeWholeFile(path, bytes.content().data(), bytes.content().size(),
                                      reason);
  // The reason is handed over on success as well, so the return value decides, not the text.
  if (error != nullptr) *error = reason;
  return written;
}

}  // namespace vesk
