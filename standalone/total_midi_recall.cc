/*
 * Writes the takes of a MIDI recorder into year and month folders, lists the recent files and
 * deletes old ones. The recorder's start and finish signals and a repeating timer drive it: a
 * finished take goes through saveTake to disk, and rescan then reads the file back, so `recent`
 * reflects the folders and not the recorder. The meta event carries start and manual mark from
 * saveTake to readArchiveEntry. `enabled` gates automatic saving, listing and the purge in the
 * destructor.
 */
#include "standalone/total_midi_recall.h"

#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "bas/chrono.h"
#include "bas/error.h"
#include "bas/mregex.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "eng/user_folder_manager.h"
#include "plugin/juce_text.h"
#include "plugin/preference_values.h"
#include "standalone/midi_auto_record.h"
#include "standalone/midi_sequence.h"
#include "standalone/preferences_link.h"
#include "standalone/sequence_save.h"

namespace vesk {

namespace {

constexpr const char* kTotalMidiRecallSource = "standalone/total_midi_recall.cc";
constexpr const char* kEnabledKey = "midiArchiveEnabled";
constexpr const char* kMaxSecondsKey = "midiArchiveMaxSeconds";
constexpr const char* kNamePattern =
    "\\d+-\\d+-\\d+ \\d+ \\(\\w+\\) \\d+ notes, \\d+ seconds.mid";
constexpr const char* kSelfTestSample = "/x/2017-05-02 1059 (Tuesday) 22 notes, 18 seconds.mid";
constexpr const char* kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr size_t kMetaSize = 19;

// A note-on with velocity 0 is a note-off in MIDI, so it is not counted. The mask drops the
// channel: 0x90 and 0x93 both count.
int32_t soundingNotes(const MidiSequence& s) {
  int32_t n = 0;
  for (const MidiSequence::Event& e : s.events)
    if ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0) ++n;
  return n;
}

// Layout read back by readArchiveEntry: FF 7F marks a sequencer-specific meta event and 0x10 is
// the length of the rest, 4 bytes signature, 4 bytes manual flag, 8 bytes start. With the head
// that makes kMetaSize, 19.
std::vector<uint8_t> archiveMeta(bool manual, double start) {
  DynamicMemUStream s;
  const uint8_t head[3] = {0xFF, 0x7F, 0x10};
  s.writeBytes(head, sizeof head);
  s.writeValue(TotalMidiRecall::kMetaSignature);
  s.writeValue(static_cast<uint32_t>(manual ? 1 : 0));
  s.writeValue(start);
  return s.content();
}

// The folder's name read as a number within [low, high]; 0 when it is none. Callers also
// require that the number written back gives the same name.
int folderNumber(const std::string& name, int low, int high) {
  // strtol skips leading blanks and takes a sign, so " 7" gives 7 too; the callers' comparison
  // drops it. The test of *end refuses "12a".
  char* end = nullptr;
  const long v = std::strtol(name.c_str(), &end, 10);
  if (name.empty() || end == nullptr || *end != '\0' || v < low || v > high) return 0;
  return static_cast<int>(v);
}

// The whole list is copied and the iterator closed before the caller sees an entry, so
// deleteArchivedFiles can remove files and folders while it loops.
std::vector<DirectoryIterator::Entry> listFolder(const Path& folder) {
  std::vector<DirectoryIterator::Entry> out;
  DirectoryIterator* it = DirectoryIterator::open(folder);
  while (it->next()) out.push_back(it->current());
  DirectoryIterator::close(it);
  return out;
}

}  // namespace

TotalMidiRecall::TotalMidiRecall(PreferencesLink& link, MidiAutoRecord& rec, WallClock clock)
    : recorder(rec), link_(link), clock_(std::move(clock)) {
  recorder.takeFinished.connect(this, &TotalMidiRecall::onTakeFinished);
  recorder.takeStarted.connect(this, &TotalMidiRecall::onTakeStarted);
  archiveRoot = UserFolderManager::get().getArchiveFolder();
  juce::PropertiesFile& config = link_.getConfig();
  enabled = preferenceBool(config, kEnabledKey, true);
  const std::optional<std::string> stored = preferenceText(config, kMaxSecondsKey);
  const std::optional<double> retention = retentionFromPreference(stored);
  // A damaged value would purge takes the musician means to keep at the end.
  if (stored && !retention) {
    warning("arcP", "%s = \"%s\" is not a retention time; %.0f seconds are used",
            kMaxSecondsKey, stored->c_str(), kDefaultMaxSeconds);
  }
  maxSeconds = retention.value_or(kDefaultMaxSeconds);
  recentLimit = 20;
  nextNumber = 1;
  changeCount = 0;
  recentWindow = 1209600;
  rescan();
  startTimer(kRescanMilliseconds);
  if (!isArchiveName(Path(kSelfTestSample, true))) internalError(kTotalMidiRecallSource, 82);
}

TotalMidiRecall::~TotalMidiRecall() {
  stopTimer();
  juce::PropertiesFile& config = link_.getConfig();
  config.setValue(kMaxSecondsKey, maxSeconds);
  config.setValue(kEnabledKey, enabled ? 1 : 0);
  if (!enabled) return;
  // The purge spares protected takes and has no upper age; with maxSeconds at kNoAgeLimit it
  // returns at once.
  deleteArchivedFiles(true, maxSeconds, kNoAgeLimit);
  // Only a take still running is saved: a finished one is on disk already, or was deleted on
  // purpose, and writing it again would lose its manual mark.
  if (recorder.state != MidiAutoRecord::Idle) saveTake();
}

int TotalMidiRecall::nearestRetention(double seconds) {
  int best = 0;
  // The strict comparison leaves a tie with the shorter retention: 55800 is 52200 away from both
  // 3600 and 108000 and gives index 0.
  for (int i = 1; i < static_cast<int>(std::size(kRetentions)); ++i)
    if (std::abs(kRetentions[i] - seconds) < std::abs(kRetentions[best] - seconds)) best = i;
  return best;
}

std::optional<double> TotalMidiRecall::retentionFromPreference(
    const std::optional<std::string>& text) {
  if (!text) return kDefaultMaxSeconds;
  const std::optional<double> v = parsePreferenceNumber(*text);
  // Nothing the program offers is shorter than an hour: a shorter value is damage (an older
  // start read "3.1536e7" as 3 seconds and stored that back).
  if (!v || *v < kRetentions[0]) return std::nullopt;
  return *v;
}

double TotalMidiRecall::now() const {
  return clock_ ? clock_() : static_cast<double>(juce::Time::currentTimeMillis()) / 1000.0;
}

void TotalMidiRecall::timerCallback() { rescan(); }

void TotalMidiRecall::onTakeStarted() {
  update();
  ++changeCount;
}

void TotalMidiRecall::update() {
  // In Idle the values of the last take stay in `current`. The number set below is a preview:
  // nextNumber advances when readArchiveEntry lists a new file.
  if (recorder.state == MidiAutoRecord::Idle) return;
  current.notes = soundingNotes(recorder.take);
  current.manual = recorder.state == MidiAutoRecord::Manual;
  current.unmarked = true;
  current.duration = recorder.elapsed();
  current.number = nextNumber;
  current.start = static_cast<double>(recorder.takeStartWall);
  current.path = Path();
}

void TotalMidiRecall::onTakeFinished() {
  if (!enabled) return;  // the take stays `current`, in memory
  // The recorder must still be in its take state here, because saveTake reads the manual mark from
  // it.
  if (recorder.state == MidiAutoRecord::Idle) internalError(kTotalMidiRecallSource, 406);
  saveTake();
  // A take that could not be written stays `current`, so it can still be loaded from memory.
  if (lastSaveError.empty()) current.number = 0;
  ++changeCount;
}

Path TotalMidiRecall::saveTake() {
  // Both results are cleared first, so a take that does not qualify leaves no path and no error,
  // and onTakeFinished treats it as done.
  lastSaved = Path();
  lastSaveError.clear();
  MidiSequence copy = recorder.take;
  const int32_t notes = soundingNotes(copy);
  const bool manual = recorder.state == MidiAutoRecord::Manual;
  // An automatic take with 5 notes is dropped and one with 6 is kept; a manual take needs just one
  // event.
  if (copy.events.empty() || (notes <= 5 && !manual)) return Path();

  // Folder, file name and meta event share this clamped start, so they agree even when the
  // recorder reports an earlier time.
  const int64_t start =
      std::max<int64_t>(recorder.takeStartWall, static_cast<int64_t>(kEarliestStart));
  std::tm t{};
  timeToTm(start, t, true);
  const Path folder = archiveFolder(t.tm_year + 1900, t.tm_mon + 1);
  if (!folder.createDirectories()) {
    lastSaveError = folder.str(true) + ": the folder cannot be created";
  } else {
    const int seconds =
        static_cast<int>(std::round(static_cast<float>(copy.events.back().time)));
    const std::string name =
        sformat("%04d-%02d-%02d %02d%02d (%s) %d notes, %d seconds", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, kWeekdays[t.tm_wday % 7], notes,
                seconds);
    Path path(folder, name, true);
    path.addExtension("mid");
    // deleteArchivedFiles skips names that fail this test, so a format that drifts from
    // kNamePattern would leave files the purge cannot reach.
    if (!isArchiveName(path)) internalError(kTotalMidiRecallSource, 274);
    copy.events.insert(copy.events.begin(),
                       MidiSequence::Event(0.0, archiveMeta(manual, static_cast<double>(start))));
    std::string reason;
    if (saveSequenceAsMidiFile(path, copy, true, &reason)) {
      lastSaved = path;
      juce::File(textFromBytes(path.str(true)))
          .setCreationTime(juce::Time(start * 1000));
    } else {
      lastSaveError = reason;
    }
  }
  if (!lastSaveError.empty())
    warning("arcW", "The take could not be archived, it is kept in memory: %s",
            lastSaveError.c_str());
  rescan();
  return lastSaved;
}

void TotalMidiRecall::rescan() {
  if (!enabled) {
    if (!recent.empty()) {
      recent.clear();
      ++changeCount;
    }
    return;
  }
  updateWatchedFolders();
  walker.rewind();
  const double t = now();
  bool changed = false;
  DirectoryWalker::Entry record;
  while (walker.next(record)) {
    if (record.path.isDirectory()) continue;
    if (static_cast<double>(record.time) < t - recentWindow) continue;
    if (!record.path.hasExtension("mid")) continue;
    readArchiveEntry(record);
    changed = true;
  }
  // Sorting comes before the cut so that the oldest takes are the ones dropped. The cut waits
  // until the list passes 3 * 20 = 60 entries, then leaves 20.
  std::stable_sort(recent.begin(), recent.end(),
                   [](const Entry& a, const Entry& b) { return a.start > b.start; });
  if (recent.size() > 3 * recentLimit) recent.resize(recentLimit);
  if (changed) ++changeCount;
}

void TotalMidiRecall::setEnabled(bool on) {
  enabled = on;
  // Forgetting the folders makes updateWatchedFolders rebuild the walker when one exists, so known
  // files are read again after recording is turned back on.
  watchedFolders.clear();
  rescan();
}

Path TotalMidiRecall::archiveFolder(int year, int month) const {
  return Path(Path(archiveRoot, sformat("%4d", year), false), sformat("%02d", month), false);
}

bool TotalMidiRecall::isArchiveName(const Path& path) {
  // Tests the file name without its folders. A file named "solo.mid" fails, so deletion by age
  // passes it over, though rescan lists it by its extension.
  MRegex pattern(kNamePattern, MRegex::kCaseInsensitive);
  return pattern.match(path.componentFromEnd(0).c_str());
}

void TotalMidiRecall::updateWatchedFolders() {
  std::tm t{};
  timeToTm(static_cast<int64_t>(now()), t, true);
  const int year = t.tm_year + 1900;
  const int month = t.tm_mon + 1;
  // The window of 14 days can reach into the month before: in January 2024 the folders are 2024/01
  // and 2023/12. A missing one joins at a later rescan, once created.
  std::vector<Path> folders;
  for (const Path& f : {archiveFolder(year, month),
                        month == 1 ? archiveFolder(year - 1, 12) : archiveFolder(year, month - 1)})
    if (f.exists()) folders.push_back(f);
  // An unchanged set keeps the walker and what it has already seen; clearing it on each tick would
  // make it report known files again.
  if (folders == watchedFolders) return;
  watchedFolders = folders;
  walker.clear();
  for (const Path& f : watchedFolders) walker.addRoot(f, 1, 0);
}

void TotalMidiRecall::readArchiveEntry(const DirectoryWalker::Entry& record) {
  auto it = std::find_if(recent.begin(), recent.end(),
                         [&](const Entry& e) { return e.path == record.path; });
  if (record.status == DirectoryWalker::Removed) {
    // A file never listed takes no number.
    if (it != recent.end()) recent.erase(it);
    return;
  }
  if (it == recent.end()) {
    Entry fresh;
    fresh.path = record.path;
    fresh.number = nextNumber++;
    it = recent.insert(recent.begin(), fresh);
  }
  Entry& entry = *it;
  entry.start = static_cast<double>(record.time);

  MidiFileReader reader;
  {
    CFileUStream file;
    if (!file.open(record.path.str(true), "rb")) {
      recent.erase(it);
      return;
    }
    reader.read(file);
  }
  // A file that cannot be read leaves the list even if it was there before; its number is not
  // reused.
  if (!reader.errorText().empty()) {
    recent.erase(it);
    return;
  }
  MidiSequence sequence;
  midiFileToSequence(sequence, reader);
  entry.notes = soundingNotes(sequence);
  entry.manual = true;
  entry.unmarked = true;
  entry.duration = sequence.events.empty() ? 0.0 : sequence.events.back().time;
  // A start less than one second ahead of the clock is accepted. Written as !(start < limit), the
  // test below also refuses NaN.
  const double limit = now() + 1.0;
  for (const MidiSequence::Event& e : sequence.events) {
    if (e.bytes[0] != 0xFF || e.bytes[1] != 0x7F || e.bytes[2] != 0x10 ||
        e.longBytes.size() != kMetaSize)
      continue;
    // Skips the 3 head bytes; the reads must follow the order archiveMeta wrote. The loop goes on,
    // so a later valid mark wins.
    MemUStream s(e.longBytes.data() + 3, kMetaSize - 3);
    uint32_t signature = 0;
    uint32_t manual = 0;
    double start = 0;
    s.readValue(signature);
    s.readValue(manual);
    s.readValue(start);
    if (signature != kMetaSignature || !(start < limit)) continue;
    entry.start = start;
    entry.unmarked = false;
    entry.manual = manual != 0;
  }
}

void TotalMidiRecall::deleteArchivedFiles(bool keepProtected, double minAge, double maxAge) {
  // A lower bound of kNoAgeLimit selects nothing; the unlimited retention and item 1 of the clear
  // menu rely on it.
  if (minAge >= kNoAgeLimit) return;
  const double t = now();
  for (const DirectoryIterator::Entry& y : listFolder(archiveRoot)) {
    const std::string yearName = y.path.componentFromEnd(0);
    const int year = folderNumber(yearName, 2000, 3000);
    if (!y.isFolder || year == 0 || sformat("%4d", year) != yearName) continue;
    for (const DirectoryIterator::Entry& m : listFolder(y.path)) {
      const std::string monthName = m.path.componentFromEnd(0);
      const int month = folderNumber(monthName, 1, 12);
      // A folder counts when its name is just what archiveFolder writes: month "7" is passed over
      // because 7 is written "07".
      if (!m.isFolder || month == 0 || sformat("%02d", month) != monthName) continue;
      for (const DirectoryIterator::Entry& f : listFolder(m.path)) {
        if (f.isFolder || !f.path.hasExtension("mid") || !isArchiveName(f.path)) continue;
        const double age = t - static_cast<double>(f.modificationTime);
        // Both bounds are inclusive and the age comes from the modification time: with minAge 3600
        // a file of 3599 seconds stays, one of 3600 goes.
        if (age < minAge || (age > maxAge && maxAge != kNoAgeLimit)) continue;
        if (keepProtected &&
            std::find(protectedTakes.begin(), protectedTakes.end(), f.path) !=
                protectedTakes.end())
          continue;
        f.path.remove();
      }
      m.path.remove();  // only when it became empty
    }
    y.path.remove();
  }
}

}  // namespace vesk
