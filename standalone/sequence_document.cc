/*
 * Holds the open MIDI sequence with its labels, the links between its events and a ring of
 * committed states. New content is copied in and the links, which are indices into the events, are
 * rebuilt at once. The labels are derived from the path and the content's texts, so the content
 * has to be in place first. Changes reach the ring and the listeners through a commit, which
 * compares the document with the ring's current state.
 */
#include "standalone/sequence_document.h"

#include <ctime>

#include "bas/chrono.h"
#include "bas/error.h"
#include "bas/i18n.h"
#include "bas/mregex.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "plugin/juce_text.h"
#include "standalone/total_midi_recall.h"

namespace vesk {

namespace {

// One slot for each of 128 keys or controllers on each of 16 channels.
constexpr size_t kKeys = 16 * 128;
constexpr int kDescriptionPart = 512;

// The text is translated with its placeholder still in it, so the lookup does not depend on the
// path.
juce::String withFileName(const char* marked, const juce::String& path) {
  return textFromBytes(translate(marked)).replace("%{FILENAME}", path);
}

// The muted flag is not compared. The sizes must match before the loop, which indexes both lists.
bool sameContent(const MidiSequence& a, const MidiSequence& b) {
  if (a.notice != b.notice || a.name != b.name || a.text != b.text) return false;
  if (a.events.size() != b.events.size()) return false;
  for (size_t i = 0; i < a.events.size(); ++i) {
    const MidiSequence::Event& x = a.events[i];
    const MidiSequence::Event& y = b.events[i];
    if (x.time != y.time || x.bytes[0] != y.bytes[0] || x.bytes[1] != y.bytes[1] ||
        x.bytes[2] != y.bytes[2] || x.longBytes != y.longBytes)
      return false;
  }
  return true;
}

// Each member that sameContent compares has to be copied here, or commit would find a difference
// after every store.
void copyContent(MidiSequence& to, const MidiSequence& from) {
  to.notice = from.notice;
  to.name = from.name;
  to.text = from.text;
  to.events = from.events;
}

// The local calendar day of `t`, `daysBack` days earlier, as year * 10000 + month * 100 + day.
int localDay(double t, int daysBack) {
  std::tm tm{};
  timeToTm(static_cast<int64_t>(t), tm, true);
  // Noon keeps a day of 23 or 25 hours from moving the date.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // mktime brings a day of zero or less back into range: one day before 1 March 2023 is day 0 of
  // March and becomes 20230228. The -1 below lets it work out daylight saving for the new date.
  tm.tm_mday -= daysBack;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace

// An empty ring, all zeros, fails this check too, so callers test for emptiness first.
void checkUndoRing(uint64_t first, uint64_t current, uint64_t top, uint64_t size) {
  if (first > current || current >= top || top - first > size)
    internalError("standalone/sequence_document.cc", 23);
}

void SequencerUndo::storeState(SequencerUndoableState& state) {
  copyContent(state.sequence, document_.sequence);
  state.path = document_.path;
  state.title = document_.title;
  state.description = document_.description;
}

// The links are not part of a state and are rebuilt from the restored events. No signal is emitted
// here.
void SequencerUndo::restoreState(const SequencerUndoableState& state) {
  copyContent(document_.sequence, state.sequence);
  document_.path = state.path;
  document_.title = state.title;
  document_.description = state.description;
  document_.updateEventLinks();
}

SequenceDocument::SequenceDocument(TotalMidiRecall* a)
    : undo(std::make_unique<SequencerUndo>(*this)), archive(a) {}

SequenceDocument::~SequenceDocument() {
  undo.reset();
  changed.disconnectAll();
}

void SequenceDocument::setSequence(const MidiSequence& s) {
  copyContent(sequence, s);
  updateEventLinks();
}

// Note-on and note-off share one table, controllers have another. If a key has events 0, 1 and 4,
// event 1 gets previous 0 and next 4. Other kinds of event keep -1 on both sides.
void SequenceDocument::updateEventLinks() {
  links.assign(sequence.events.size(), EventLink());
  std::vector<int32_t> notes(kKeys, -1);
  std::vector<int32_t> controllers(kKeys, -1);
  for (size_t i = 0; i < sequence.events.size(); ++i) {
    const MidiSequence::Event& e = sequence.events[i];
    const uint8_t status = e.bytes[0] & 0xF0;
    std::vector<int32_t>* table = nullptr;
    if (status == 0x80 || status == 0x90) table = &notes;
    if (status == 0xB0) table = &controllers;
    // A data byte with its top bit set comes from a damaged file and names no key.
    if (table == nullptr || e.bytes[1] > 127) continue;
    // Channel bits 2 and key 60 give 2 * 128 + 60 = 316. The largest value is 2047, the last slot.
    const size_t key = (e.bytes[0] & 0x0F) * 128u + e.bytes[1];
    const int32_t previous = (*table)[key];
    links[i].previous = previous;
    if (previous >= 0) links[static_cast<size_t>(previous)].next = static_cast<int32_t>(i);
    (*table)[key] = static_cast<int32_t>(i);
  }
}

// Relies on events sorted by time, since the scan stops at the first later one. With events at 1,
// 2 and 3 and `t` 2, the first two stay and the closing message follows at 2. When nothing lies
// after `t`, the sequence is left untouched and no message is added.
void SequenceDocument::truncateAt(double t) {
  MidiSequence copy = sequence;
  size_t cut = 0;
  while (cut < copy.events.size() && copy.events[cut].time <= t) ++cut;
  if (cut == copy.events.size()) return;
  copy.events.resize(cut);
  const uint8_t allSoundOff[3] = {0xB0, 0x78, 0x00};
  copy.events.emplace_back(t, allSoundOff, sizeof allSoundOff);
  sequence.events.swap(copy.events);
  updateEventLinks();
}

SequenceDocument::LoadResult SequenceDocument::loadMidiFile(const juce::String& pathText,
                                                            juce::String& message) {
  return loadMidiFile(Path(pathText.toStdString(), true), message);
}

// Every failing return comes before the document is first written, which is what keeps it
// unchanged on failure.
SequenceDocument::LoadResult SequenceDocument::loadMidiFile(const Path& file,
                                                            juce::String& message) {
  const juce::String pathText = textFromBytes(file.str(true));
  if (!file.exists()) {
    message = withFileName("@QUIL$\tST$\tCould not read the MIDI file %{FILENAME}", pathText);
    return LoadResult::Failed;
  }
  MidiFileReader reader;
  {
    CFileUStream stream;
    if (!stream.open(file.str(true), "rb")) {
      message = withFileName("@QUIL$\tST$\tCould not read the MIDI file %{FILENAME}", pathText);
      return LoadResult::Failed;
    }
    reader.read(stream);
  }
  if (!reader.errorText().empty()) {
    message = withFileName("@QUIL$\tST$\tThe MIDI file %{FILENAME} is invalid", pathText);
    return LoadResult::Failed;
  }
  MidiSequence loaded;
  const bool clean = midiFileToSequence(loaded, reader);

  // Drums on channel 10 beside other parts are muted: the organ has no percussion.
  bool playsOn[16] = {};
  for (const MidiSequence::Event& e : loaded.events)
    if ((e.bytes[0] & 0xF0) == 0x90) playsOn[e.bytes[0] & 0x0F] = true;
  bool others = false;
  // Notes on channels 1 and 10 mute channel 10, but a file that plays on channel 10 alone keeps
  // its notes.
  for (int c = 0; c < 16; ++c) others = others || (c != 9 && playsOn[c]);
  if (playsOn[9] && others) {
    // Just channel messages carry a channel in their low four bits; a system message such as 0xF9
    // must not be taken for channel 10.
    for (MidiSequence::Event& e : loaded.events)
      if (e.bytes[0] >= 0x80 && e.bytes[0] < 0xF0 && (e.bytes[0] & 0x0F) == 9) e.muted = 1;
  }
  if (!clean) message = "Warning, the MIDI file contains errors, or is truncated.";

  copyContent(sequence, loaded);
  updateEventLinks();
  // Comes after the content, because the description quotes the sequence's texts.
  setPath(file);
  return clean ? LoadResult::Loaded : LoadResult::LoadedWithDefects;
}

void SequenceDocument::setPath(const Path& p) {
  title = juce::String();
  description = juce::String();
  path = p;
  const bool named = !p.components().empty() || !p.root().empty() || p.isAbsolute();
  const std::string name = p.componentFromEnd(0);
  title = named ? textFromBytes(name) : juce::String("(unnamed)");

  if (archive != nullptr && archive->root().contains(p) && TotalMidiRecall::isArchiveName(p)) {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
    MRegex date("(\\d+)-(\\d+)-(\\d+) (\\d\\d)(\\d\\d) .*");
    if (date.match(name.c_str(), year, month, day, hour, minute)) {
      const double now = archive->now();
      // Packed the same way as localDay, so 9 March 2024 is 20240309 and one comparison settles
      // the day.
      const int taken = year * 10000 + month * 100 + day;
      std::string when;
      if (taken == localDay(now, 0)) {
        when = "today";
      } else if (taken == localDay(now, 1)) {
        when = "yesterday";
      } else {
        when = sformat("%4d/%02d/%02d", year, month, day);
      }
      when += sformat(" at %02d:%02d%s", (hour - 1) % 12 + 1, minute, hour >= 12 ? "pm" : "am");
      title = textFromBytes("(" + when + ")");
    }
    description = "Recorded sequence, stored in\n" + textFromBytes(p.str());
    return;
  }
  description = title;
  // The line break counts towards the limit, so each text contributes at most 511 characters of
  // its own.
  for (const std::string* text : {&sequence.notice, &sequence.name, &sequence.text}) {
    if (!text->empty()) description += ("\n" + textFromBytes(*text)).substring(0, kDescriptionPart);
  }
}

// Each path emits, even when nothing differs, and PlaylistManager relies on that to compare paths.
// A change of labels alone is stored but reported as false, false.
void SequenceDocument::commit(bool store) {
  if (!store) {
    changed.emit(true, true);
    return;
  }
  if (undo->empty()) {
    undo->start();
    changed.emit(true, true);
    return;
  }
  checkUndoRing(undo->first, undo->current, undo->top, SequencerUndo::kSize);
  const SequencerUndoableState& state = undo->slot(undo->current);
  const bool content = !sameContent(sequence, state.sequence);
  const bool labels =
      path != state.path || title != state.title || description != state.description;
  if (!content && !labels) {
    changed.emit(false, false);
    return;
  }
  // Both comparisons are done before this, and the state is stored before listeners run. With
  // states 0 to 9 in the ring, the next one is number 10, takes slot 0 and drops state 0.
  undo->push();
  changed.emit(content, content);
}

}  // namespace vesk
