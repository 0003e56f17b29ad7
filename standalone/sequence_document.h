// The one MIDI sequence the program has open (the take just recorded, an archived take or a
// file of the playlist): its content, where it came from, what to call it, links between
// events of the same key, and a ring of its last ten committed states.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bas/path.h"
#include "bas/sigslot.h"
#include "standalone/midi_sequence.h"

namespace vesk {

class SequenceDocument;
class TotalMidiRecall;

// Aborts unless first <= current < top and top - first <= size.
void checkUndoRing(uint64_t first, uint64_t current, uint64_t top, uint64_t size);

// A ring of the newest states; state number k lives in slot k mod kSize. Numbers only grow.
template <class State>
class UndoStack {
 public:
  static constexpr uint64_t kSize = 10;

  virtual ~UndoStack() = default;
  virtual void storeState(State& state) = 0;
  virtual void restoreState(const State& state) = 0;

  bool empty() const { return first == top; }
  void clear() { first = top = current = 0; }
  State& slot(uint64_t number) { return states[number % kSize]; }

  // The first state, number 0.
  void start() {
    first = current = 0;
    top = 1;
    storeState(slot(0));
  }
  // A new state after the current one; those above it are gone, the oldest beyond kSize too.
  void push() {
    checkUndoRing(first, current, top, kSize);
    ++current;
    top = current + 1;
    if (top - first > kSize) first = top - kSize;
    checkUndoRing(first, current, top, kSize);
    storeState(slot(current));
  }

  std::vector<State> states = std::vector<State>(kSize);
  uint64_t first = 0;
  uint64_t top = 0;
  uint64_t current = 0;
};

struct SequencerUndoableState {
  MidiSequence sequence;
  Path path;
  juce::String title;
  juce::String description;
};

class SequencerUndo : public UndoStack<SequencerUndoableState> {
 public:
  explicit SequencerUndo(SequenceDocument& document) : document_(document) {}
  void storeState(SequencerUndoableState& state) override;
  void restoreState(const SequencerUndoableState& state) override;

 private:
  SequenceDocument& document_;
};

class SequenceDocument {
 public:
  struct EventLink {
    int32_t previous = -1;
    int32_t next = -1;
  };

  enum class LoadResult { Loaded, LoadedWithDefects, Failed };

  // `archive` (may be null) tells archived takes and the date.
  explicit SequenceDocument(TotalMidiRecall* archive);
  ~SequenceDocument();
  SequenceDocument(const SequenceDocument&) = delete;
  SequenceDocument& operator=(const SequenceDocument&) = delete;

  // Content only: path, title and description stay, nothing is committed.
  void setSequence(const MidiSequence& s);
  // Failed: the document is as it was and `message` says why. LoadedWithDefects: the content
  // is loaded and `message` holds the warning. Nothing is committed. The file is opened by the
  // bytes of its name; only the message shows the name as text, which a name that is not
  // UTF-8 cannot be exactly.
  LoadResult loadMidiFile(const Path& file, juce::String& message);
  LoadResult loadMidiFile(const juce::String& path, juce::String& message);
  void setPath(const Path& p);
  // Removes what comes after `t` and ends the sequence with all sound off at `t`.
  void truncateAt(double t);
  void updateEventLinks();
  // Records the document in the ring when it differs from the current state, then emits
  // `changed` (content differed, content differed).
  void commit(bool store);
  void clearUndoHistory() { undo->clear(); }

  MidiSequence sequence;
  std::vector<EventLink> links;
  Path path;
  juce::String title;
  juce::String description;
  std::unique_ptr<SequencerUndo> undo;
  TotalMidiRecall* archive;
  sigslot::Signal2<bool, bool> changed;
};

}  // namespace vesk
