// Writes a sequence as a one-track Standard MIDI File: the archive's takes and the document's
// sequences take this road to disk.
#pragma once

#include <string>

namespace vesk {

class MidiSequence;
class Path;

// With `withTitle` the product title opens the track as its name. Only the messages a file can
// replay are written (channel, real-time and the tempo, time-signature, key-signature and
// sequencer-specific meta events). The file is replaced whole or not at all; false, with the
// reason in `error` when given, when it could not be written.
bool saveSequenceAsMidiFile(const Path& path, const MidiSequence& sequence, bool withTitle,
                            std::string* error = nullptr);

}  // namespace vesk
