// A power cut while the archive writes: a child process saving take after take is killed at
// random moments, and what the archive then lists and holds is only whole takes, each the one
// its name describes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "bas/mregex.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/total_midi_recall.h"
#include "tests/standalone/archive_rig.h"

namespace vesk {
namespace {

using test::ArchiveTest;

bool archiveHoldsATake(const std::string& folder) {
  for (const std::string& name : test::folderEntries(folder))
    if (name[0] != '.') return true;
  return false;
}

TEST_F(ArchiveTest, AKilledWriterLeavesNoDamagedOrHalfNamedTake) {
  TotalMidiRecall& archive = makeArchive();
  const std::string folder = archivePath("2018/03");
  std::mt19937 random(29);
  int listed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const unsigned first = static_cast<unsigned>(random());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = first;; ++i) {
        holdTake(test::notes(6 + static_cast<int>(i % 3000), 0.05), now_ - 3000 + (i % 40) * 60,
                 MidiAutoRecord::Automatic);
        archive.saveTake();
      }
    }
    // The first round lets the writer finish a take before the cut, however slow the build.
    for (int waited = 0; round == 0 && waited < 10000 && !archiveHoldsATake(folder); ++waited)
      usleep(1000);
    usleep(2000 + random() % 40000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    // Every file under a take's name is whole and holds what its name says.
    for (const std::string& name : test::folderEntries(folder)) {
      if (name[0] == '.') {
        EXPECT_FALSE(Path(name, true).hasExtension("mid")) << name;  // a write cut short
        continue;
      }
      ASSERT_TRUE(TotalMidiRecall::isArchiveName(Path(name, true))) << name;
      CFileUStream file;
      ASSERT_TRUE(file.open(folder + "/" + name, "rb"));
      MidiFileReader reader;
      reader.read(file);
      ASSERT_EQ(reader.errorText(), "") << name;
      MidiSequence take;
      EXPECT_TRUE(midiFileToSequence(take, reader)) << name;
      int notes = 0, seconds = 0;
      MRegex pattern(".* (\\d+) notes, (\\d+) seconds.mid");
      ASSERT_TRUE(pattern.match(name.c_str(), notes, seconds));
      int sounding = 0;
      for (const MidiSequence::Event& e : take.events)
        if ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0) ++sounding;
      EXPECT_EQ(sounding, notes) << name;
      EXPECT_NEAR(take.events.back().time, seconds, 0.5) << name;
    }
    // And the archive lists exactly those.
    archive.rescan();
    for (const TotalMidiRecall::Entry& e : archive.recent) {
      EXPECT_TRUE(TotalMidiRecall::isArchiveName(e.path)) << e.path.str();
      EXPECT_FALSE(e.unmarked) << e.path.str();
    }
    listed = static_cast<int>(archive.recent.size());
  }
  EXPECT_GT(listed, 0) << "the writer never finished a take";
}

}  // namespace
}  // namespace vesk
