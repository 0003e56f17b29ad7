// The list of MIDI files the transport plays one after the other: built from files, folders
// and M3U playlists, read from and written to M3U files, with the current entry loaded into
// the sequence document. It tells the archive which takes the list refers to, so they stay.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bas/noncopyable.h"
#include "bas/path.h"
#include "bas/sigslot.h"

namespace vesk {

class SequenceDocument;
class TotalMidiRecall;

class PlaylistManager : public sigslot::HasSlots, public NonCopyable {
 public:
  // What a load gathered: the files in order, and the last folder scanned.
  struct Collection {
    std::vector<Path> files;
    Path folder;
  };

  // The first component of the entry that stands for the sequence the document holds.
  static constexpr const char* kBuiltinName = "-=%builtin-sequence%=-";

  explicit PlaylistManager(TotalMidiRecall* archive);
  ~PlaylistManager() override;

  // Replaces or extends the list from files, folders and M3U files; index -1 appends. The
  // result is the message of loading the current entry (empty when it loaded cleanly).
  juce::String load(const juce::StringArray& paths, bool replace, int index);
  void setCurrentIndex(uint64_t index);
  // Loads the current entry into the document. On a failure the document and the list stay
  // as they were; the message says why.
  juce::String loadCurrent();
  // Moves to the next entry; false at the last one.
  bool next();
  void notifyChanged();
  // Writes the list as an M3U file; nothing unless the target's extension is "m3u". False
  // when the file could not be written.
  bool writeM3u(const Path& target) const;
  // Appends the playable entries of an M3U file; lines that name nothing playable are reported
  // on stderr and skipped.
  static void readM3u(std::vector<Path>& destination, const Path& m3u);
  // The MIDI files of a folder (not of its sub-folders), in listing order.
  static void scanFolder(Collection& destination, const Path& folder);
  static bool isBuiltin(const Path& entry);

  void onDocumentChanged(bool, bool);

  const Path& entryAt(uint64_t index) const;
  // The caller sets the current index itself.
  void setEntries(const std::vector<Path>& list);
  uint64_t entryCount() const { return entries.size(); }

  std::unique_ptr<SequenceDocument> document;
  TotalMidiRecall* archive;
  std::vector<Path> entries;
  uint64_t currentIndex = 0;
  Path source;
  sigslot::Signal0 changed;
};

}  // namespace vesk
