// What the archive, document and playlist tests share: the framework's message manager, a
// private HOME with a fixed time zone, the preferences as a file of their own (standing in for
// the user interface), an injected wall clock, and small MIDI helpers.
#pragma once

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/path.h"
#include "eng/user_folder_manager.h"
#include "standalone/midi_auto_record.h"
#include "standalone/midi_sequence.h"
#include "standalone/preferences_link.h"
#include "standalone/sequence_save.h"
#include "standalone/total_midi_recall.h"
#include "tests/plugin/env_scope.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

class HeadlessPreferences : public PreferencesLink {
 public:
  explicit HeadlessPreferences(const std::string& file)
      : properties_(juce::File(file), options()) {}
  juce::PropertiesFile& getConfig() override { return properties_; }

 private:
  static juce::PropertiesFile::Options options() {
    juce::PropertiesFile::Options o;
    o.millisecondsBeforeSaving = -1;  // saved only when asked
    return o;
  }
  juce::PropertiesFile properties_;
};

// Seconds since 1970 of a local date and time under the current TZ.
inline double localTime(int year, int month, int day, int hour = 12, int minute = 0,
                        int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t));
}

inline void setModificationTime(const std::string& path, double t) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(t);
  times.modtime = static_cast<time_t>(t);
  utime(path.c_str(), &times);
}

// Writes `s` as a MIDI file at `path`, making its folder first.
inline void saveFile(const std::string& path, const MidiSequence& s) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  saveSequenceAsMidiFile(Path(path, true), s, false);
}

inline MidiSequence::Event event(double time, std::vector<uint8_t> bytes) {
  return MidiSequence::Event(time, bytes);
}

// `notes` sounding notes, one every `spacing` seconds, each released half way.
inline MidiSequence notes(int count, double spacing = 1.0) {
  MidiSequence s;
  for (int i = 0; i < count; ++i) {
    const auto key = static_cast<uint8_t>(60 + i % 24);
    s.events.push_back(event(i * spacing, {0x90, key, 100}));
    s.events.push_back(event(i * spacing + spacing / 2, {0x80, key, 64}));
  }
  return s;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    juce::MessageManager::getInstance();
    initBaseLibrary();
    setShellIdentity();
    env_.set("HOME", home_.path());
    env_.set("XDG_DATA_HOME", std::nullopt);
    setTimeZone("UTC0");
    UserFolderManager::acquire();
    prefs_ = std::make_unique<HeadlessPreferences>(home_ / "prefs.xml");
    now_ = localTime(2018, 3, 4, 18, 0);
  }
  void TearDown() override {
    archive_.reset();
    UserFolderManager::release();
    env_.set("TZ", std::nullopt);
    tzset();
  }

  void setTimeZone(const std::string& tz) {
    env_.set("TZ", tz);
    tzset();
  }

  TotalMidiRecall& makeArchive() {
    archive_ = std::make_unique<TotalMidiRecall>(*prefs_, recorder_, [this] { return now_; });
    return *archive_;
  }

  // The recorder holding a finished take of `take`'s events, started at `startWall`.
  void holdTake(const MidiSequence& take, double startWall, uint32_t state) {
    recorder_.take = take;
    recorder_.takeStartWall = static_cast<int64_t>(startWall);
    recorder_.state = state;
  }

  std::string archivePath(const std::string& relative) const {
    return home_ / (".local/share/Velmora/Sorvanta Ember/Archive/" + relative);
  }

  TempDir home_;
  EnvScope env_;
  std::unique_ptr<HeadlessPreferences> prefs_;
  MidiAutoRecord recorder_;
  std::unique_ptr<TotalMidiRecall> archive_;
  double now_ = 0;
};

}  // namespace vesk::test
