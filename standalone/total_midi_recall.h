// Keeps everything the musician plays: each take the recorder finishes is written as a
// Standard MIDI File into a dated folder of the user's archive, the recent takes are listed
// from those files as they appear and disappear, and old takes are purged at the end.
#pragma once

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bas/fstools.h"
#include "bas/path.h"
#include "bas/sigslot.h"

namespace vesk {

class MidiAutoRecord;
class MidiSequence;
class PreferencesLink;

class TotalMidiRecall : public juce::Timer, public sigslot::HasSlots {
 public:
  struct Entry {
    Path path;  // empty for a take only in memory
    int32_t number = 0;
    double start = 0;     // seconds since 1970
    double duration = 0;  // time of the last event
    int32_t notes = 0;    // note-ons with a velocity above 0
    bool manual = false;
    bool unmarked = false;  // start and manual do not come from the archive's meta event
  };

  // Identifies the archive's meta event inside its files.
  static constexpr uint32_t kMetaSignature = 0x85762499u;
  // No take is dated before 1 January 2017, 01:00 UTC.
  static constexpr double kEarliestStart = 1483232400.0;
  // An age this large means "no bound".
  static constexpr double kNoAgeLimit = 1576800000.0;
  static constexpr int kRescanMilliseconds = 2000;
  static constexpr double kDefaultMaxSeconds = 31536000.0;
  // The retentions the archive panel offers, shortest first (an hour to no bound).
  static constexpr double kRetentions[7] = {3600.0,     108000.0,   691200.0,    2678400.0,
                                            16070400.0, 31536000.0, kNoAgeLimit};
  // The index of the offered retention nearest to `seconds`: the one the panel shows.
  static int nearestRetention(double seconds);
  // The retention a start reads from a stored text: the stored value itself, even when it
  // is none of the offered ones (the panel shows the nearest, but purging by that could
  // delete takes the musician chose to keep). Nothing for a text that cannot be a retention
  // the program stored.
  static std::optional<double> retentionFromPreference(const std::optional<std::string>& text);

  // Seconds since 1970; tests replace the system clock.
  using WallClock = std::function<double()>;

  TotalMidiRecall(PreferencesLink& link, MidiAutoRecord& recorder, WallClock clock = {});
  // Stores the settings, purges old takes and saves a take still running.
  ~TotalMidiRecall() override;
  TotalMidiRecall(const TotalMidiRecall&) = delete;
  TotalMidiRecall& operator=(const TotalMidiRecall&) = delete;

  void onTakeStarted();
  void onTakeFinished();
  // Refreshes `current` from the recorder while it is in a take.
  void update();
  // Writes the recorder's take when it qualifies; the path written, or the empty path.
  Path saveTake();
  // Rebuilds `recent` from what changed in the watched month folders.
  void rescan();
  void setEnabled(bool on);
  // Deletes the archive's takes whose age lies in [minAge, maxAge] (maxAge kNoAgeLimit: no
  // upper bound); with keepProtected the playlist's takes stay.
  void deleteArchivedFiles(bool keepProtected, double minAge, double maxAge);
  Path archiveFolder(int year, int month) const;
  static bool isArchiveName(const Path& path);
  void updateWatchedFolders();
  void readArchiveEntry(const DirectoryWalker::Entry& record);
  void setProtectedTakes(const std::vector<Path>& takes) { protectedTakes = takes; }

  double now() const;
  const Path& root() const { return archiveRoot; }

  void timerCallback() override;

  bool enabled = true;
  MidiAutoRecord& recorder;
  Path archiveRoot;
  double recentWindow = 1209600;
  uint64_t recentLimit = 20;
  double maxSeconds = 31536000;
  std::vector<Entry> recent;  // newest start first
  Entry current;              // number 0 when no take is running
  int32_t nextNumber = 1;
  std::vector<Path> watchedFolders;
  DirectoryWalker walker;
  std::vector<Path> protectedTakes;
  int32_t changeCount = 0;
  // The file the latest saveTake wrote (empty when it wrote none), so the take can be found by
  // its path; and why the latest save failed (empty when it did not).
  Path lastSaved;
  std::string lastSaveError;

 private:
  PreferencesLink& link_;
  WallClock clock_;
};

}  // namespace vesk
