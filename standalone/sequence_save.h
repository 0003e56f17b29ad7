// Writes a sequence as a one-track Standard MIDI File: the archive's takes and the document's
// sequences take this road to disk.
#pragma once

namespace vesk {

class MidiSequence;
class Path;

// With `withTitle` the product title opens the track as its name. Only the messages a file can
// replay are written (channel, real-time and the tempo, time-signature, key-signature and
// sequencer-specific meta events); failures to open or write the file are not reported.
void saveSequenceAsMidiFile(const Path& path, const MidiSequence& sequence, bool withTitle);

}  // namespace vesk
