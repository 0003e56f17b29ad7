// A take played through the recorder lands in the archive as a dated file whose name states
// its notes and duration, and midicsv reads that file as our reader does, with the events the
// recorder took.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bas/chrono.h"
#include "bas/env.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/total_midi_recall.h"
#include "tests/standalone/archive_rig.h"
#include "tests/standalone/midicsv_peer.h"
#include "tests/standalone/recorder_rig.h"

namespace vesk {
namespace {

using test::ArchiveTest;

std::string findProgram(const std::string& name) {
  std::stringstream dirs(getenvOr("PATH", ""));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

TEST_F(ArchiveTest, APlayedTakeLandsAsADatedFileThatMidicsvReadsAlike) {
  const std::string midicsv = findProgram("midicsv");
  ASSERT_FALSE(midicsv.empty()) << "midicsv is needed (scripts/install-deps installs it)";
  // The recorder dates takes by the real clock.
  now_ = static_cast<double>(std::time(nullptr)) + 60;
  test::RecorderRig rig;
  TotalMidiRecall archive(*prefs_, rig.rec, [this] { return now_; });

  rig.wait(1.0);
  const int kNotes = 24;
  for (int i = 0; i < kNotes; ++i) {
    const auto key = static_cast<uint8_t>(48 + (i * 7) % 36);
    const auto velocity = static_cast<uint8_t>(40 + i * 3);
    if (i == 8) rig.block({{0xB0, 64, 127}});
    if (i == 16) rig.block({{0xB0, 64, 0}});
    rig.block({{0x90, key, velocity}}, {(i * 37) % 480});
    rig.wait(0.25);
    rig.block({{0x80, key, 64}, {0xE0, 0, static_cast<uint8_t>(64 + i)}}, {100, 300});
    rig.wait(0.2);
  }
  rig.wait(6.0);
  ASSERT_EQ(rig.finished, 1);
  const MidiSequence& take = rig.finishedTakes[0];

  // The file's name: where and when the take started, its notes and its rounded length.
  std::tm t{};
  timeToTm(rig.rec.takeStartWall, t, true);
  const char* days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                        "Thursday", "Friday", "Saturday"};
  const int seconds = static_cast<int>(std::lround(take.events.back().time));
  const std::string name = sformat(
      "%04d/%02d/%04d-%02d-%02d %02d%02d (%s) %d notes, %d seconds.mid", t.tm_year + 1900,
      t.tm_mon + 1, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
      days[t.tm_wday], kNotes, seconds);
  EXPECT_EQ(archive.lastSaved.str(), archivePath(name));
  ASSERT_EQ(archive.recent.size(), 1u);
  EXPECT_EQ(archive.recent[0].notes, kNotes);
  EXPECT_FALSE(archive.recent[0].manual);
  EXPECT_EQ(archive.recent[0].start, static_cast<double>(rig.rec.takeStartWall));

  const std::string file = test::readFile(archivePath(name));
  const test::ChildResult peer = test::runProgram(midicsv, {archivePath(name)});
  ASSERT_TRUE(peer.exited && peer.exitStatus == 0) << peer.err;
  const test::PeerReading reading = test::parseMidicsv(peer.out);
  EXPECT_EQ(reading.format, 0);
  EXPECT_EQ(reading.division, 960);

  // Our reader's events, line for line as midicsv has them.
  MidiFileReader reader;
  MemUStream s(file.data(), file.size());
  reader.read(s);
  ASSERT_EQ(reader.errorText(), "");
  std::vector<std::string> ours;
  test::Bytes m;
  for (;;) {
    const uint64_t tick = reader.readNextEvent(m, 0, true);
    if (m.empty()) break;
    ours.push_back(test::csvLine(1, tick, m));
  }
  EXPECT_EQ(ours, reading.lines);

  // And midicsv's channel messages are the recorder's, at their times to within a tick.
  std::vector<std::string> peerMessages;
  std::vector<double> peerTimes;
  for (const std::string& line : reading.lines) {
    if (line.find("_c, ") == std::string::npos) continue;
    unsigned long long tick = 0;
    std::sscanf(line.c_str(), "1, %llu", &tick);
    peerTimes.push_back(static_cast<double>(tick) / 1920.0);
    peerMessages.push_back(line.substr(line.find(", ", 3) + 2));
  }
  ASSERT_EQ(peerMessages.size(), take.events.size());
  for (size_t i = 0; i < take.events.size(); ++i) {
    const MidiSequence::Event& e = take.events[i];
    const std::string line = test::csvLine(1, 0, test::Bytes(e.bytes, e.bytes + 3));
    EXPECT_EQ(peerMessages[i], line.substr(line.find(", ", 3) + 2)) << i;
    EXPECT_NEAR(peerTimes[i], e.time, 1.0 / 1920) << i;
  }
  // The meta event and the title lead the track.
  ASSERT_GE(reading.lines.size(), 2u);
  EXPECT_NE(reading.lines[0].find("Title_t"), std::string::npos);
  EXPECT_NE(reading.lines[1].find("Sequencer_specific, 16, 153, 36, 118, 133, 0, 0, 0, 0"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk
