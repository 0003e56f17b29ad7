/*
 * Translates export choices between three forms: list indices for the form, numbers in the
 * preferences, and the fields of a request. The rate and depth lists serve as their own tables,
 * since the number at the start of each text is the value stored and requested. read() turns
 * numbers into indices, while store() and request() turn them back, and both directions replace an
 * unknown value with the first choice. Separately, describeExport() words what would render now,
 * and staleExportWarning() compares that wording with the one a request carries.
 */
#include "standalone/export_settings.h"

#include "plugin/juce_text.h"
#include "plugin/preference_values.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"

namespace vesk {

namespace {

// There is no key for the whole playlist choice, so read() leaves it false.
constexpr const char* kFormatKey = "wav_export_fmt";
constexpr const char* kRateKey = "wav_export_rate";
constexpr const char* kDepthKey = "wav_export_bit_depth";
constexpr const char* kQualityKey = "wav_export_hq";
constexpr const char* kNormalizeKey = "wav_export_normalize";
constexpr const char* kRecentKey = "RecentWav";

// The number a choice's text starts with ("48000 Hz" is 48000).
int leadingNumber(const juce::String& text) { return text.getIntValue(); }

// The index of the choice whose number is `value`; 0 when none is.
int indexOfNumber(const juce::StringArray& names, int value) {
  // With the rate list, 48000 gives index 1, while 22050 matches no entry and gives 0.
  for (int i = 0; i < names.size(); ++i)
    if (leadingNumber(names[i]) == value) return i;
  return 0;
}

// The choice at `index`, the first one for an index outside the list.
const juce::String& choice(const juce::StringArray& names, int index) {
  // Returns a reference into the list, so the list must outlive its use; the callers pass the
  // function-local statics below, which last as long as the program. The list must not be empty.
  return names[index >= 0 && index < names.size() ? index : 0];
}

// An entry that names a file (not the built-in sequence, not an empty one).
bool namesFile(const Path& p) { return !p.components().empty() && !PlaylistManager::isBuiltin(p); }

}  // namespace

juce::String describeExport(const PlaylistManager& playlist, bool wholePlaylist) {
  if (wholePlaylist) {
    // Counts the entries that name a file: two files and the built-in sequence read "2 files", and
    // a playlist with no file reads "0 files".
    int files = 0;
    for (const Path& e : playlist.entries)
      if (namesFile(e)) ++files;
    return "the whole playlist: " + juce::String(files) + (files == 1 ? " file" : " files") +
           ", one output file each";
  }
  // Needs an open document; the whole playlist branch above returns without touching it.
  const SequenceDocument& document = *playlist.document;
  juce::String text = namesFile(document.path)
                          ? textFromBytes(document.path.componentFromEnd(0))
                          : juce::String("the recorded sequence (no file)");
  // After a failed load the playlist points at the entry that did not load, while the
  // document still holds the piece before it: that piece is what renders.
  const Path& current = playlist.entryAt(playlist.currentIndex);
  // With a.mid still open and b.mid failed, the text is "a.mid (b.mid did not load)". A current
  // entry that names no file adds nothing.
  if (namesFile(current) && !(current == document.path))
    text += " (" + textFromBytes(current.componentFromEnd(0)) + " did not load)";
  return text;
}

juce::String staleExportWarning(const DoBounceMessage& request, const PlaylistManager& playlist) {
  if (request.subject.isEmpty()) return {};
  // Worded by the same function as the form's subject, so equal state gives equal text. A file
  // added to the playlist is enough to differ: "3 files" against "4 files".
  const juce::String now = describeExport(playlist, request.wholePlaylist);
  if (now == request.subject) return {};
  return "Nothing was exported: the export was asked for \"" + request.subject +
         "\", but what would render now is \"" + now + "\". Please export again.";
}

const char* const ExportChoices::kCurrentSettings = "Use current settings";
const char* const ExportChoices::kHighQualitySettings = "Use high quality settings";
const char* const ExportChoices::kNormalize = "Normalize output volume";
const char* const ExportChoices::kWholePlaylist = "Export the whole playlist";

const juce::StringArray& ExportChoices::formatNames() {
  // The order is fixed by the request's codes: index plus kWav is the code, so a new format needs
  // its place both here and there, and the limit of 3 in store() and request() must grow with it.
  static const juce::StringArray names{"WAV (uncompressed audio)",
                                       "FLAC (compressed audio, lossless)",
                                       "MP3 (compressed audio, lossy)"};
  return names;
}

const juce::StringArray& ExportChoices::rateNames() {
  // Each text must keep its number in front, because leadingNumber() reads the rate from it; the
  // same holds for the depths.
  static const juce::StringArray names{"44100 Hz", "48000 Hz", "88000 Hz", "96000 Hz",
                                       "192000 Hz"};
  return names;
}

const juce::StringArray& ExportChoices::depthNames() {
  static const juce::StringArray names{"16 bits", "24 bits", "32 bits"};
  return names;
}

ExportChoices ExportChoices::read(juce::PropertiesFile& preferences) {
  ExportChoices c;
  // The format is stored as the request's code, 1 to 3.
  const int format = preferenceInt(preferences, kFormatKey, DoBounceMessage::kWav);
  // Code 3 becomes index 2, and a code outside the range, such as 7, becomes index 0.
  c.format = format >= DoBounceMessage::kWav && format <= DoBounceMessage::kMp3
                 ? format - DoBounceMessage::kWav
                 : 0;
  c.rate = indexOfNumber(rateNames(), preferenceInt(preferences, kRateKey, 44100));
  c.depth = indexOfNumber(depthNames(), preferenceInt(preferences, kDepthKey, 16));
  c.highQuality = preferenceBool(preferences, kQualityKey, false);
  c.normalize = preferenceBool(preferences, kNormalizeKey, false);
  c.target = preferences.getValue(kRecentKey);
  return c;
}

void ExportChoices::store(juce::PropertiesFile& preferences) const {
  // Checked again here because the fields are public and a combo box without a selection gives -1,
  // which is stored as kWav.
  preferences.setValue(kFormatKey, DoBounceMessage::kWav + (format >= 0 && format < 3 ? format : 0));
  // The rate itself is stored, not its index, so a remembered 48000 still finds its entry if the
  // list gains others before it.
  preferences.setValue(kRateKey, leadingNumber(choice(rateNames(), rate)));
  preferences.setValue(kDepthKey, leadingNumber(choice(depthNames(), depth)));
  preferences.setValue(kQualityKey, highQuality);
  preferences.setValue(kNormalizeKey, normalize);
  preferences.setValue(kRecentKey, target);
}

// Makes a new request that the caller owns. The subject is not filled in, since the choices don't
// know the playlist; ExportDialog::submit() adds it. Rate index 1 and depth index 1 give 48000 and
// 24, and the depth is passed on for MP3 as well.
std::unique_ptr<DoBounceMessage> ExportChoices::request() const {
  auto m = std::make_unique<DoBounceMessage>();
  m->path = target;
  m->offlineFlag = highQuality;
  m->format = DoBounceMessage::kWav + (format >= 0 && format < 3 ? format : 0);
  m->sampleRate = leadingNumber(choice(rateNames(), rate));
  m->bitsPerSample = leadingNumber(choice(depthNames(), depth));
  m->normalize = normalize;
  m->wholePlaylist = wholePlaylist;
  return m;
}

}  // namespace vesk
