/*
 * Keeps a list of paths with one current entry and makes the document hold what that entry names.
 * A load gathers files from folders, M3U lists and single MIDI files, replaces or extends the
 * list, then reads the current entry into the document and commits it. The commit comes back
 * through the document's signal, where a document path that differs is written into the current
 * entry. So the list must hold at least one entry, and the index must lie inside it, whenever the
 * document emits.
 */
#include "standalone/playlist_manager.h"

#include "bas/error.h"
#include "bas/fstools.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"
#include "standalone/sequence_document.h"
#include "standalone/total_midi_recall.h"
#include "standalone/whole_file.h"

namespace vesk {

namespace {

constexpr const char* kPlaylistManagerSource = "standalone/playlist_manager.cc";
// A file that is no playlist at all would otherwise fill the terminal.
constexpr int kReportedLines = 10;

}  // namespace

// The list starts with one empty path rather than none, because onDocumentChanged and entryAt stop
// the program when the index names no entry.
PlaylistManager::PlaylistManager(TotalMidiRecall* a)
    : document(std::make_unique<SequenceDocument>(a)), archive(a) {
  document->changed.connect(this, &PlaylistManager::onDocumentChanged);
  entries.assign(1, Path());
  currentIndex = 0;
}

// The document's signal goes with it and tells this object so.
PlaylistManager::~PlaylistManager() { document.reset(); }

bool PlaylistManager::isBuiltin(const Path& entry) {
  return entry.components().size() == 2 && entry.components()[0] == kBuiltinName;
}

const Path& PlaylistManager::entryAt(uint64_t index) const {
  if (index >= entries.size()) internalError(kPlaylistManagerSource, 42);
  return entries[index];
}

// The index may lie past the end of a shorter list until the caller sets it, so that has to happen
// before the document emits.
void PlaylistManager::setEntries(const std::vector<Path>& list) {
  if (list.empty()) internalError(kPlaylistManagerSource, 48);
  entries = list;
}

// Emits nothing for the new list itself: after loading a file its path equals the current entry,
// and onDocumentChanged returns early. Telling listeners is left to the caller.
juce::String PlaylistManager::load(const juce::StringArray& paths, bool replace, int index) {
  Collection collection;
  bool listLoaded = false;
  for (const juce::String& text : paths) {
    const std::string bytes = text.toStdString();
    // The same text is tried as a file and as a folder, and an existing folder wins. Paths that do
    // not exist are skipped without a message.
    Path p(bytes, true);
    const Path asFolder(bytes, false);
    if (asFolder.exists()) p = asFolder;
    if (!p.exists()) continue;
    const bool folder = p.isDirectory();
    if (folder || p.hasExtension("m3u")) {
      if (folder) {
        scanFolder(collection, p);
      } else {
        readM3u(collection.files, p);
      }
      if (!collection.files.empty()) {
        source = p;
        listLoaded = true;
      }
    } else if (p.hasExtension("mid")) {
      collection.files.push_back(p);
    }
  }

  // A folder or M3U file that gave files replaces the list even when `replace` is false. When
  // nothing was gathered, the list and the index stay as they were.
  if ((entries.size() == 1 && isBuiltin(entries[0])) || listLoaded || replace) {
    if (!collection.files.empty()) {
      entries = collection.files;
      currentIndex = 0;
    }
  } else if (!collection.files.empty()) {
    // Inserting a and b at index 1 into x, y gives x, a, b, y; an index equal to the size appends,
    // like -1.
    const uint64_t at = index == -1 ? entries.size() : static_cast<uint64_t>(index);
    if (index < -1 || at > entries.size()) internalError(kPlaylistManagerSource, 45);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at),
                   collection.files.begin(), collection.files.end());
  }
  return loadCurrent();
}

juce::String PlaylistManager::loadCurrent() {
  const Path entry = entryAt(currentIndex);
  if (document->path == entry) return juce::String();
  juce::String message;
  if (!isBuiltin(entry)) {
    // A file that does not load leaves the document, and so this entry, as they were.
    if (document->loadMidiFile(entry, message) == SequenceDocument::LoadResult::Failed)
      return message;
  }
  // A built-in entry reads no file; the signal from this commit lets onDocumentChanged put the
  // document's own path in the entry.
  document->commit(true);
  return message;
}

void PlaylistManager::setCurrentIndex(uint64_t index) {
  if (index >= entries.size()) internalError(kPlaylistManagerSource, 88);
  currentIndex = index;
}

// The sum is compared instead of size minus one, which would wrap round for an unsigned zero. With
// three entries, index 1 moves to 2 and the following call returns false.
bool PlaylistManager::next() {
  if (currentIndex + 1 >= entries.size()) return false;
  ++currentIndex;
  loadCurrent();
  notifyChanged();
  return true;
}

// The archive hears of the takes before the signal goes out, so listeners run with the protection
// already matching the list.
void PlaylistManager::notifyChanged() {
  if (archive != nullptr) {
    std::vector<Path> takes;
    for (const Path& e : entries)
      if (archive->root().contains(e) && TotalMidiRecall::isArchiveName(e)) takes.push_back(e);
    archive->setProtectedTakes(takes);
  }
  changed.emit();
}

void PlaylistManager::onDocumentChanged(bool, bool) {
  if (entries.empty()) internalError(kPlaylistManagerSource, 158);
  if (currentIndex >= entries.size()) internalError(kPlaylistManagerSource, 159);
  if (document->path == entries[currentIndex]) return;
  entries[currentIndex] = document->path;
  notifyChanged();
}

// Appends without clearing, so several folders can add to one collection, while `folder` keeps the
// last one. The iterator is closed by hand, so any new exit from the loop must close it too.
void PlaylistManager::scanFolder(Collection& destination, const Path& folder) {
  if (!folder.isDirectory()) return;
  destination.folder = folder;
  DirectoryIterator* it = DirectoryIterator::open(folder);
  while (it->next()) {
    const DirectoryIterator::Entry& e = it->current();
    if (!e.isFolder && e.path.hasExtension("mid")) destination.files.push_back(e.path);
  }
  DirectoryIterator::close(it);
}

void PlaylistManager::readM3u(std::vector<Path>& destination, const Path& m3u) {
  const std::string listName = m3u.str(true);
  CFileUStream file;
  if (!file.open(listName, "rt")) {
    warning("m3uR", "%s: %s", listName.c_str(), file.errorText().c_str());
    return;
  }
  Path folder(m3u);
  folder.toParent();
  std::string line;
  int skipped = 0;
  bool more = true;
  while (more && !file.hasError()) {
    // The line is still handled when getline returns false, so text delivered by that last call is
    // not lost.
    more = file.getline(line);
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    // In /music/list.m3u the line bach/a.mid means /music/bach/a.mid.
    const bool relative = text[0] != '/';
    const Path asFile = relative ? Path(folder, text, true) : Path(text, true);
    const Path asFolder = relative ? Path(folder, text, false) : Path(text, false);
    // A folder line stands for the MIDI files directly in it. An M3U file named inside an M3U file
    // is not followed but counted as skipped.
    if (asFolder.exists()) {
      Collection found;
      scanFolder(found, asFolder);
      destination.insert(destination.end(), found.files.begin(), found.files.end());
    } else if (asFile.exists() && asFile.hasExtension("mid")) {
      destination.push_back(asFile);
    } else if (++skipped <= kReportedLines) {
      // The name may be long or not even text: shown cut and as bytes.
      warning("m3uL", "%s: nothing to play at \"%.200s\"", listName.c_str(), text.c_str());
    }
  }
  // With 25 unusable lines, ten are reported one by one and this adds that there are 15 more.
  if (skipped > kReportedLines)
    warning("m3uL", "%s: %d more lines with nothing to play", listName.c_str(),
            skipped - kReportedLines);
}

bool PlaylistManager::writeM3u(const Path& target) const {
  if (target.isDirectory() || !target.hasExtension("m3u")) return false;
  Path folder(target);
  folder.toParent();
  // Entries that begin with the target's folder lose that part, and readM3u puts the list's folder
  // back in front. A relative target leaves the prefix empty, so entries are written as they
  // stand.
  const std::string prefix = target.isAbsolute() ? folder.str() : std::string();
  std::string text;
  for (const Path& e : entries) {
    if (e.isEmpty() || isBuiltin(e)) continue;
    std::string line = e.str();
    if (!prefix.empty() && startsWith(line, prefix)) line.erase(0, prefix.size());
    text += line + "\n";
  }
  std::string error;
  return writeWholeFile(target, text.data(), text.size(), error);
}

}  // namespace vesk
