// What the program stores in its preferences reads back the same at the next start: each
// value written through the program's own writers, in every form the properties file may hold
// it, then the file opened again as a start opens it. And the archive of takes over several
// starts and quits on a real archive folder: nothing purged that the retention keeps.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bas/env.h"
#include "eng/runtime_context.h"
#include "eng/user_folder_manager.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/persistent_config.h"
#include "plugin/preference_values.h"
#include "standalone/export_settings.h"
#include "standalone/midi_auto_record.h"
#include "standalone/preferences_link.h"
#include "standalone/total_midi_recall.h"
#include "tests/plugin/env_scope.h"
#include "tests/standalone/archive_rig.h"
#include "tests/standalone/program_runner.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace preferences_restart_test {

namespace fs = std::filesystem;

// The program's preferences, as a start opens them and a quit releases them.
class ProgramPreferences : public PreferencesLink {
 public:
  ProgramPreferences() : config_(openPersistentConfig("", false)) {}
  ~ProgramPreferences() override { config_->release(); }
  juce::PropertiesFile& getConfig() override { return config_->getPropertiesFile(); }

 private:
  PersistentConfig* config_;
};

class PreferencesRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    juce::MessageManager::getInstance();
    initBaseLibrary();
    // The program opens its preferences before it sets its identity.
    setProductNames("", "", "");
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    // The zoom's key names the run-time context, as the program's start sets it.
    if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
  }

  std::string prefsPath() const { return home_ / ".config/Velmora/Sorvanta Ember10.prefs"; }

  // One start and quit: `body` runs with the preferences open; the quit saves them.
  void session(const std::function<void(PreferencesLink&)>& body) {
    ProgramPreferences prefs;
    body(prefs);
  }

  // The stored text of `key` as the file on disk holds it.
  std::string storedText(const std::string& key) {
    std::string text;
    session([&](PreferencesLink& p) { text = p.getConfig().getValue(key).toStdString(); });
    return text;
  }

  // Puts `text` as the value of `key` into the file, as a hand or an older start may have.
  void store(const std::string& key, const std::string& text) {
    session([&](PreferencesLink& p) { p.getConfig().setValue(key, juce::String(text)); });
  }

  test::TempDir home_;
  test::EnvScope env_;
};

// The archive's settings, read and written by the archive itself at its start and end.
struct ArchiveSettings {
  bool enabled;
  double maxSeconds;
};

// One start and end of the archive; `edit` acts as the musician does between them.
ArchiveSettings startArchive(PreferencesLink& prefs,
                             const std::function<void(TotalMidiRecall&)>& edit = {}) {
  UserFolderManager::acquire();
  ArchiveSettings read{};
  {
    MidiAutoRecord recorder;
    TotalMidiRecall archive(prefs, recorder);
    read = {archive.enabled, archive.maxSeconds};
    if (edit) edit(archive);
  }
  UserFolderManager::release();
  return read;
}

TEST_F(PreferencesRestart, ArchiveSettingsWrittenAtQuitReadBackAtTheNextStart) {
  struct Case {
    bool enabled;
    double maxSeconds;
  };
  const Case cases[] = {
      {true, 31536000.0},                  // the default: stored as "3.1536e7"
      {true, 3600.0},                      // the shortest retention offered
      {false, TotalMidiRecall::kNoAgeLimit},  // the longest, archive switched off
      {true, 2678400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSeconds);
    session([&](PreferencesLink& p) {
      startArchive(p, [&](TotalMidiRecall& a) {
        a.enabled = c.enabled;
        a.maxSeconds = c.maxSeconds;
      });
    });
    // Three starts after it: each reads what the one before wrote back.
    for (int start = 0; start < 3; ++start) {
      session([&](PreferencesLink& p) {
        const ArchiveSettings read = startArchive(p);
        EXPECT_EQ(read.enabled, c.enabled) << "start " << start;
        EXPECT_EQ(read.maxSeconds, c.maxSeconds) << "start " << start;
      });
    }
  }
}

TEST_F(PreferencesRestart, EveryFormOfAStoredRetentionOrSwitchReadsAsItsValue) {
  struct Case {
    const char* key;
    const char* text;
    double value;  // the retention in seconds, or the switch as 0/1
  };
  const Case cases[] = {
      {"midiArchiveMaxSeconds", "31536000", 31536000.0},
      {"midiArchiveMaxSeconds", "3.1536e7", 31536000.0},
      {"midiArchiveMaxSeconds", "3.1536e+07", 31536000.0},
      {"midiArchiveMaxSeconds", " 3.1536E7 ", 31536000.0},
      {"midiArchiveMaxSeconds", "3600.0", 3600.0},
      {"midiArchiveMaxSeconds", "1.5768e9", TotalMidiRecall::kNoAgeLimit},
      // Not offered: read as stored (the panel shows the nearest offered one).
      {"midiArchiveMaxSeconds", "5000", 5000.0},
      {"midiArchiveMaxSeconds", "2e9", 2e9},
      {"midiArchiveEnabled", "1", 1},
      {"midiArchiveEnabled", "1.0", 1},
      {"midiArchiveEnabled", "true", 1},
      {"midiArchiveEnabled", "TRUE", 1},
      {"midiArchiveEnabled", "0", 0},
      {"midiArchiveEnabled", "false", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = \"" + c.text + "\"");
    store(c.key, c.text);
    session([&](PreferencesLink& p) {
      const ArchiveSettings read = startArchive(p);
      if (std::string(c.key) == "midiArchiveEnabled")
        EXPECT_EQ(read.enabled ? 1.0 : 0.0, c.value);
      else
        EXPECT_EQ(read.maxSeconds, c.value);
    });
  }
}

TEST_F(PreferencesRestart, ADamagedRetentionFallsBackToAYearWithAWarning) {
  // "3.0" is what an older start stored back after reading "3.1536e7" as 3 seconds.
  for (const char* text : {"abc", "", "0", "-5", "3.0", "nan", "1e400", "3.1536e7x"}) {
    SCOPED_TRACE(text);
    store("midiArchiveMaxSeconds", text);
    const test::ChildResult r = test::runInChild([&] {
      session([&](PreferencesLink& p) { std::printf("%.0f", startArchive(p).maxSeconds); });
    });
    EXPECT_EQ(r.out, "31536000");
    EXPECT_NE(r.err.find("midiArchiveMaxSeconds = \"" + std::string(text) +
                         "\" is not a retention time; 31536000 seconds are used"),
              std::string::npos)
        << r.err;
    // The quit stores the year, so the warning is not repeated at every start.
    EXPECT_EQ(storedText("midiArchiveMaxSeconds"), "3.1536e7");
  }
  // An absent value is no damage: the default, silently.
  const test::ChildResult r = test::runInChild([&] {
    session([&](PreferencesLink& p) {
      p.getConfig().removeValue("midiArchiveMaxSeconds");
      std::printf("%.0f", startArchive(p).maxSeconds);
    });
  });
  EXPECT_EQ(r.out, "31536000");
  EXPECT_EQ(r.err.find("retention"), std::string::npos) << r.err;
}

TEST_F(PreferencesRestart, TheZoomReadsBackInEveryStoredForm) {
  for (const float zoom : {0.5f, 1.0f, 1.46f, 2.5f}) {
    SCOPED_TRACE(zoom);
    session([&](PreferencesLink& p) { BrovaneUIManager::storeZoom(p.getConfig(), zoom); });
    session([&](PreferencesLink& p) {
      EXPECT_EQ(BrovaneUIManager::readStoredZoom(p.getConfig()), zoom);
    });
  }
  const std::string key = BrovaneUIManager::zoomKey().toStdString();
  for (const char* text : {"1460", "1.46e3", "1.46e+03", "1460.0"}) {
    SCOPED_TRACE(text);
    store(key, text);
    session([&](PreferencesLink& p) {
      EXPECT_EQ(BrovaneUIManager::readStoredZoom(p.getConfig()), 1.46f);
    });
  }
  // Text that is no zoom leaves the console at its normal size.
  store(key, "large");
  session([&](PreferencesLink& p) {
    EXPECT_EQ(BrovaneUIManager::readStoredZoom(p.getConfig()), 1.0f);
  });
}

TEST_F(PreferencesRestart, TheExportChoicesReadBackAsStored) {
  ExportChoices first;  // every first choice, nothing ticked
  ExportChoices last;
  last.format = 2;
  last.rate = ExportChoices::rateNames().size() - 1;
  last.depth = ExportChoices::depthNames().size() - 1;
  last.highQuality = true;
  last.normalize = true;
  last.target = juce::String::fromUTF8("/tmp/Pr\xc3\xa4ludium in e, take 3.flac");
  for (const ExportChoices& c : {first, last}) {
    session([&](PreferencesLink& p) { c.store(p.getConfig()); });
    session([&](PreferencesLink& p) {
      const ExportChoices read = ExportChoices::read(p.getConfig());
      EXPECT_EQ(read.format, c.format);
      EXPECT_EQ(read.rate, c.rate);
      EXPECT_EQ(read.depth, c.depth);
      EXPECT_EQ(read.highQuality, c.highQuality);
      EXPECT_EQ(read.normalize, c.normalize);
      EXPECT_EQ(read.target, c.target);
    });
  }
  // The same values in the other forms the file may hold them.
  store("wav_export_fmt", "3.0");
  store("wav_export_rate", "9.6e4");
  store("wav_export_bit_depth", "2.4e+01");
  store("wav_export_hq", "true");
  store("wav_export_normalize", "1");
  session([&](PreferencesLink& p) {
    const ExportChoices read = ExportChoices::read(p.getConfig());
    EXPECT_EQ(read.format, 2);
    EXPECT_EQ(ExportChoices::rateNames()[read.rate], "96000 Hz");
    EXPECT_EQ(ExportChoices::depthNames()[read.depth], "24 bits");
    EXPECT_TRUE(read.highQuality);
    EXPECT_TRUE(read.normalize);
  });
}

TEST(PreferenceValues, NumbersAndSwitchesInEveryFormTheFileHolds) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  const Case cases[] = {
      {"31536000", 31536000.0}, {"3.1536e7", 31536000.0}, {"3.1536e+07", 31536000.0},
      {"+12", 12.0},            {"-0.5", -0.5},           {".5", 0.5},
      {"\t7 ", 7.0},            {"", std::nullopt},       {"true", std::nullopt},
      {"12abc", std::nullopt},  {"+-1", std::nullopt},    {"+ 1", std::nullopt},
      {"1e999", std::nullopt},  {"inf", std::nullopt},    {"nan", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePreferenceNumber(c.text), c.number) << c.text;

  juce::PropertySet p;
  p.setValue("big", "3e10");
  p.setValue("half", "2.5");
  p.setValue("word", "many");
  EXPECT_EQ(preferenceInt(p, "big", 7), 7) << "beyond int";
  EXPECT_EQ(preferenceInt(p, "half", 7), 3);
  EXPECT_EQ(preferenceInt(p, "word", 7), 7);
  EXPECT_EQ(preferenceInt(p, "absent", 7), 7);

  struct Flag {
    const char* text;
    bool fallback;
    bool value;
  };
  const Flag flags[] = {
      {"1", false, true},    {"0", true, false},     {"true", false, true},
      {"False", true, false}, {"2.0", false, true},  {"", true, false},  // stored empty on purpose
      {"maybe", true, true},  {"maybe", false, false},
  };
  for (const Flag& f : flags) {
    p.setValue("flag", f.text);
    EXPECT_EQ(preferenceBool(p, "flag", f.fallback), f.value) << f.text;
  }
  EXPECT_TRUE(preferenceBool(p, "absent", true));
}

// Three starts and quits of the archive on a real archive folder, with the program's own
// preferences file: every take kept, only a take older than the retention purged.
TEST_F(PreferencesRestart, TakesSurviveStartsAndQuitsAndOnlyTheTooOldArePurged) {
  const double now = static_cast<double>(juce::Time::currentTimeMillis()) / 1000.0;
  std::vector<std::string> kept;
  std::string tooOld;

  // The take a musician played a minute ago, archived as the recorder hands it over.
  const auto recordTake = [&](TotalMidiRecall& archive, MidiAutoRecord& recorder, int notes) {
    recorder.take = test::notes(notes);
    recorder.takeStartWall = static_cast<int64_t>(now - 60);
    recorder.state = MidiAutoRecord::Automatic;
    archive.onTakeStarted();
    archive.onTakeFinished();
    recorder.state = MidiAutoRecord::Idle;
    ASSERT_FALSE(archive.lastSaved.isEmpty()) << archive.lastSaveError;
    kept.push_back(archive.lastSaved.str(true));
    test::setModificationTime(kept.back(), now - 60);
  };

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    session([&](PreferencesLink& prefs) {
      UserFolderManager::acquire();
      {
        MidiAutoRecord recorder;
        TotalMidiRecall archive(prefs, recorder);
        EXPECT_EQ(archive.maxSeconds, 31536000.0);
        recordTake(archive, recorder, 6 + start);
        if (start == 1) {
          // A take from over a year ago, as an older archive holds it.
          tooOld = archive.archiveFolder(2016, 11).str(true) +
                   "/2016-11-02 1000 (Wednesday) 8 notes, 8 seconds.mid";
          test::saveFile(tooOld, test::notes(8));
          test::setModificationTime(tooOld, now - 31536000.0 - 86400.0);
        }
      }
      UserFolderManager::release();
    });
    for (const std::string& take : kept) EXPECT_TRUE(fs::exists(take)) << take;
    if (start >= 1) {
      EXPECT_FALSE(fs::exists(tooOld)) << "older than the year kept";
    }
  }
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(storedText("midiArchiveMaxSeconds"), "3.1536e7");
}

// A start whose stored retention is one hour, chosen in the panel: a take of a minute ago
// stays over the quit, one of two hours goes.
TEST_F(PreferencesRestart, AnHourOfRetentionPurgesOnlyTakesOlderThanAnHour) {
  const double now = static_cast<double>(juce::Time::currentTimeMillis()) / 1000.0;
  session([&](PreferencesLink& p) {
    startArchive(p, [](TotalMidiRecall& a) { a.maxSeconds = 3600.0; });
  });
  std::string recent;
  std::string old;
  session([&](PreferencesLink& prefs) {
    UserFolderManager::acquire();
    {
      MidiAutoRecord recorder;
      TotalMidiRecall archive(prefs, recorder);
      EXPECT_EQ(archive.maxSeconds, 3600.0);
      const Path folder = archive.archiveFolder(2019, 5);
      recent = folder.str(true) + "/2019-05-06 1000 (Monday) 7 notes, 7 seconds.mid";
      old = folder.str(true) + "/2019-05-06 0800 (Monday) 7 notes, 7 seconds.mid";
      test::saveFile(recent, test::notes(7));
      test::saveFile(old, test::notes(7));
      test::setModificationTime(recent, now - 60);
      test::setModificationTime(old, now - 7200);
    }
    UserFolderManager::release();
  });
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_FALSE(fs::exists(old));
}

// A retention the panel does not offer, as a hand or another version stored it: the purge
// keeps to it over three starts and quits, and it stays stored as it was, not as the nearest
// offered hour.
TEST_F(PreferencesRestart, AStoredRetentionThatIsNotOfferedPurgesByItsOwnValue) {
  const double now = static_cast<double>(juce::Time::currentTimeMillis()) / 1000.0;
  store("midiArchiveMaxSeconds", "5000");
  std::string kept;
  std::string old;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    session([&](PreferencesLink& prefs) {
      UserFolderManager::acquire();
      {
        MidiAutoRecord recorder;
        TotalMidiRecall archive(prefs, recorder);
        EXPECT_EQ(archive.maxSeconds, 5000.0);
        if (start == 0) {
          const Path folder = archive.archiveFolder(2019, 5);
          kept = folder.str(true) + "/2019-05-06 1000 (Monday) 7 notes, 7 seconds.mid";
          old = folder.str(true) + "/2019-05-06 0800 (Monday) 7 notes, 7 seconds.mid";
          test::saveFile(kept, test::notes(7));
          test::saveFile(old, test::notes(7));
        }
        // The same ages at every quit, however long the starts take.
        test::setModificationTime(kept, now - 4000);
        if (fs::exists(old)) test::setModificationTime(old, now - 6000);
      }
      UserFolderManager::release();
    });
    EXPECT_TRUE(fs::exists(kept)) << "a take of 4000 s ago went under a retention of 5000 s";
    EXPECT_FALSE(fs::exists(old)) << "a take of 6000 s ago stayed";
    EXPECT_EQ(std::stod(storedText("midiArchiveMaxSeconds")), 5000.0);
  }
}

// The real program started and quit three times on a home whose archive holds a take of a
// minute ago: the take is there after each quit, and the stored retention stays a year.
TEST(ProgramRestarts, KeepTheArchivedTakeOfAMinuteAgo) {
  test::XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  test::TempDir home;
  home.write(".asoundrc", "\n");  // no audio device to open
  const std::string take = home / (".local/share/Velmora/Sorvanta Ember/Archive/" +
                                   juce::Time::getCurrentTime().formatted("%Y/%m").toStdString() +
                                   "/2019-05-06 1000 (Monday) 7 notes, 7 seconds.mid");
  test::saveFile(take, test::notes(7));
  const double now = static_cast<double>(juce::Time::currentTimeMillis()) / 1000.0;
  test::setModificationTime(take, now - 60);
  const std::string prefs = home / ".config/Velmora/Sorvanta Ember10.prefs";
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const pid_t pid = test::startDeviceless(home, server.display());
    ASSERT_GT(pid, 0);
    // Quit once the window shows: the archive is up by then.
    ASSERT_TRUE(test::waitWhileRunning(pid, [&] { return server.showsWindow("Sorvanta Ember"); }))
        << test::readText(home / "stderr");
    ASSERT_EQ(test::stopWithSigint(pid), 0) << test::readText(home / "stderr");
    EXPECT_TRUE(fs::exists(take)) << "the quit purged a take of a minute ago";
    EXPECT_NE(test::readText(prefs).find("name=\"midiArchiveMaxSeconds\" val=\"3.1536e7\""),
              std::string::npos)
        << test::readText(prefs);
    EXPECT_EQ(test::readText(home / "stderr").find("is not a retention time"), std::string::npos);
  }
}

}  // namespace preferences_restart_test
}  // namespace vesk
