// The export form says what it will render: the open sequence by name (after a failed load the
// piece still open, with the entry that did not load), or the whole playlist; it follows the
// playlist while it is open, and a request whose subject no longer holds is refused. MP3 has
// no depth to offer, and the target's hint fits its box.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/path.h"
#include "standalone/export_dialog.h"
#include "standalone/export_settings.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"
#include "tests/standalone/archive_rig.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

class ExportSubject : public ::testing::Test {
 protected:
  std::string midi(const std::string& name) {
    const std::string path = dir / name;
    test::saveFile(path, test::notes(3));
    return path;
  }
  static juce::StringArray files(std::initializer_list<std::string> paths) {
    juce::StringArray list;
    for (const std::string& p : paths) list.add(juce::String::fromUTF8(p.c_str()));
    return list;
  }

  test::TempDir dir;
  PlaylistManager playlist{nullptr};
};

TEST_F(ExportSubject, NamesTheOpenPieceTheEntryThatFailedAndTheWholePlaylist) {
  const std::string hymn = midi("hymn.mid");
  const std::string bad = dir.write("bad.mid", "RIFF, not MIDI at all");
  const std::string next = midi("next\xe9.mid");  // not UTF-8: shown with the byte blanked
  EXPECT_EQ(describeExport(playlist, false), "the recorded sequence (no file)");
  EXPECT_EQ(describeExport(playlist, true), "the whole playlist: 0 files, one output file each");

  playlist.setEntries({Path(hymn, true), Path(bad, true), Path(next, true)});
  ASSERT_EQ(playlist.loadCurrent(), "");
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* single;
  };
  const Step steps[] = {
      {"loaded", [] {}, "hymn.mid"},
      {"a failed load",
       [&] {
         playlist.setCurrentIndex(1);
         EXPECT_NE(playlist.loadCurrent(), "");
       },
       "hymn.mid (bad.mid did not load)"},
      {"moved on", [&] { EXPECT_TRUE(playlist.next()); }, "next .mid"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(describeExport(playlist, false).toStdString(), s.single);
    EXPECT_EQ(describeExport(playlist, true), "the whole playlist: 3 files, one output file each");
  }
}

TEST_F(ExportSubject, ARequestWhosePieceIsNoLongerOpenIsRefused) {
  const std::string hymn = midi("hymn.mid");
  const std::string next = midi("next.mid");
  ASSERT_EQ(playlist.load(files({hymn, next}), true, -1), "");
  DoBounceMessage request;
  EXPECT_EQ(staleExportWarning(request, playlist), "") << "a request that names nothing runs";
  request.subject = describeExport(playlist, false);
  EXPECT_EQ(staleExportWarning(request, playlist), "");

  ASSERT_TRUE(playlist.next());
  const std::string warning = staleExportWarning(request, playlist).toStdString();
  EXPECT_NE(warning.find("Nothing was exported"), std::string::npos) << warning;
  EXPECT_NE(warning.find("\"hymn.mid\""), std::string::npos) << warning;
  EXPECT_NE(warning.find("\"next.mid\""), std::string::npos) << warning;

  // The whole playlist is the same whichever entry is open.
  request.wholePlaylist = true;
  request.subject = describeExport(playlist, true);
  playlist.setCurrentIndex(0);
  ASSERT_EQ(playlist.loadCurrent(), "");
  EXPECT_EQ(staleExportWarning(request, playlist), "");
}

class ExportForm : public ::testing::Test {
 protected:
  // Runs the message loop until `done`; the bound only catches what never comes.
  template <class F>
  static bool runUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    return done();
  }

  juce::ScopedJuceInitialiser_GUI gui;
  test::TempDir dir;
  std::unique_ptr<juce::PropertiesFile> prefs = [this] {
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return std::make_unique<juce::PropertiesFile>(juce::File(dir / "prefs.xml"), options);
  }();
};

TEST_F(ExportForm, OffersADepthOnlyForFormatsThatHaveOneAndItsHintFits) {
  ExportDialog form(*prefs, {});
  const struct {
    int format;
    bool depth;
  } cases[] = {{DoBounceMessage::kWav, true}, {DoBounceMessage::kFlac, true},
               {DoBounceMessage::kMp3, false}, {DoBounceMessage::kWav, true}};
  for (const auto& c : cases) {
    form.format.setSelectedItemIndex(c.format - DoBounceMessage::kWav, juce::sendNotificationSync);
    EXPECT_EQ(form.depth.isVisible(), c.depth) << c.format;
    // The rows below close up where the depth is left out.
    EXPECT_EQ(form.highQuality.getY() < form.depth.getBottom(), !c.depth) << c.format;
  }
  const juce::String hint = form.target.getTextToShowWhenEmpty();
  ASSERT_TRUE(hint.isNotEmpty());
  EXPECT_LE(form.target.getFont().getStringWidthFloat(hint),
            float(form.target.getWidth() - 2 * form.target.getLeftIndent()))
      << "\"" << hint << "\" is cut in a box " << form.target.getWidth() << " pixels wide";
}

TEST_F(ExportForm, NamesWhatItRendersFollowsItAndSendsItWithTheRequest) {
  juce::String open = "hymn.mid";
  std::unique_ptr<DoBounceMessage> sent;
  ExportDialog form(
      *prefs, [&](std::unique_ptr<DoBounceMessage> m) { sent = std::move(m); },
      [&](bool whole) { return whole ? juce::String("the whole playlist") : open; });
  EXPECT_EQ(form.subject.getText(), "hymn.mid");
  EXPECT_TRUE(form.subject.isVisible());
  for (const char* shown : {"the whole playlist", "hymn.mid"}) {
    form.wholePlaylist.triggerClick();
    EXPECT_TRUE(runUntil([&] { return form.subject.getText() == shown; }))
        << form.subject.getText();
  }

  // The playlist moves on while the form is open: the form follows by itself.
  open = "next.mid";
  EXPECT_TRUE(runUntil([&] { return form.subject.getText() == open; })) << form.subject.getText();

  form.target.setText(juce::String(dir / "out.wav"));
  ASSERT_TRUE(form.submit());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->subject, "next.mid");
  EXPECT_FALSE(sent->wholePlaylist);
}

}  // namespace
}  // namespace vesk
