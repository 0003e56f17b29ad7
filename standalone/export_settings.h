// What the export dialog offers and remembers: format, rate, depth, quality, normalisation and
// the last target, kept in the preferences, and the export request those choices make. The
// dialog's window shows these lists and posts the request to the main window.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

#include "standalone/bounce_task.h"

namespace vesk {

class PlaylistManager;

// What an export renders now, in words: the open sequence by its file name (and, after a
// failed load, the entry that did not load), or the whole playlist with its count of files.
juce::String describeExport(const PlaylistManager& playlist, bool wholePlaylist);
// Why a request must not run, or empty: the form named something other than what would
// render now (the playlist moved on between the click and the export).
juce::String staleExportWarning(const DoBounceMessage& request, const PlaylistManager& playlist);

struct ExportChoices {
  // The lists the dialog shows, in order.
  static const juce::StringArray& formatNames();
  static const juce::StringArray& rateNames();
  static const juce::StringArray& depthNames();
  static const char* const kCurrentSettings;
  static const char* const kHighQualitySettings;
  static const char* const kNormalize;
  static const char* const kWholePlaylist;

  int format = 0;  // indices into the lists above
  int rate = 0;
  int depth = 0;
  bool highQuality = false;  // the other choice is "Use current settings"
  bool normalize = false;
  bool wholePlaylist = false;  // asked each time, not remembered
  juce::String target;

  // Stored values that are not among the choices fall back to the first choice.
  static ExportChoices read(juce::PropertiesFile& preferences);
  void store(juce::PropertiesFile& preferences) const;
  std::unique_ptr<DoBounceMessage> request() const;
};

}  // namespace vesk
