// The transport's play and record states: every operation from every state as a table, the
// manual take loaded into the document whatever the archive does with it, and an off-line
// render bracketed by the devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bas/chrono.h"
#include "bas/mutex.h"
#include "bas/path.h"
#include "standalone/midi_auto_record.h"
#include "standalone/sequence_save.h"
#include "standalone/total_midi_recall.h"
#include "tests/standalone/transport_rig.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace transport_states_test {

using test::notesAt;
using test::TransportTest;

enum class Start { Idle, Playing, Held, Recording, RecordingHeld };
enum class Op { Play, Pause, Resume, Record, Rewind, Stop, LoadTake, Next };

const char* name(Start s) {
  const char* names[] = {"idle", "playing", "held", "recording", "recording held"};
  return names[static_cast<int>(s)];
}
const char* name(Op o) {
  const char* names[] = {"play", "pause", "resume", "record", "rewind", "stop", "load take", "next"};
  return names[static_cast<int>(o)];
}

struct Observed {
  bool play, paused, record, playing;
  uint32_t recorder;
  bool recorderPaused;
  std::string events;
  bool operator==(const Observed& o) const {
    return play == o.play && paused == o.paused && record == o.record && playing == o.playing &&
           recorder == o.recorder && recorderPaused == o.recorderPaused && events == o.events;
  }
};

std::ostream& operator<<(std::ostream& out, const Observed& o) {
  return out << "{play " << o.play << ", paused " << o.paused << ", record " << o.record
             << ", playing " << o.playing << ", recorder " << o.recorder << ", recorder paused "
             << o.recorderPaused << ", events \"" << o.events << "\"}";
}

struct Row {
  Start start;
  Op op;
  Observed expected;
};

constexpr uint32_t I = MidiAutoRecord::Idle;
constexpr uint32_t M = MidiAutoRecord::Manual;
const char* const kTwoResets = "9:1 10 9:1 10";

// Engine events: 8 keys off, 9:0 reset before a playback, 9:1 all sound off, 10 pedals up.
const Row kRows[] = {
    {Start::Idle, Op::Play, {1, 0, 0, 1, I, 0, "9:0"}},
    {Start::Idle, Op::Pause, {0, 1, 0, 0, I, 0, ""}},
    {Start::Idle, Op::Resume, {0, 0, 0, 0, I, 0, ""}},
    {Start::Idle, Op::Record, {0, 0, 1, 0, M, 0, ""}},
    {Start::Idle, Op::Rewind, {0, 0, 0, 0, I, 0, "9:1 10"}},
    {Start::Idle, Op::Stop, {0, 0, 0, 0, I, 0, ""}},
    {Start::Idle, Op::LoadTake, {0, 0, 0, 0, I, 0, "9:1 10"}},
    {Start::Idle, Op::Next, {0, 0, 0, 0, I, 0, kTwoResets}},

    {Start::Playing, Op::Play, {1, 0, 0, 1, I, 0, ""}},
    {Start::Playing, Op::Pause, {1, 1, 0, 0, I, 0, "8 10"}},
    {Start::Playing, Op::Resume, {1, 0, 0, 1, I, 0, ""}},
    {Start::Playing, Op::Record, {0, 0, 1, 0, M, 0, "8 10"}},
    {Start::Playing, Op::Rewind, {1, 0, 0, 1, I, 0, "9:1 10"}},
    {Start::Playing, Op::Stop, {0, 0, 0, 0, I, 0, "8 10"}},
    {Start::Playing, Op::LoadTake, {1, 0, 0, 1, I, 0, "9:1 10"}},
    {Start::Playing, Op::Next, {1, 0, 0, 1, I, 0, kTwoResets}},

    {Start::Held, Op::Play, {1, 1, 0, 0, I, 0, ""}},
    {Start::Held, Op::Pause, {1, 1, 0, 0, I, 0, ""}},
    {Start::Held, Op::Resume, {1, 0, 0, 1, I, 0, "9:0"}},
    {Start::Held, Op::Record, {0, 1, 1, 0, I, 1, ""}},
    {Start::Held, Op::Rewind, {1, 1, 0, 0, I, 0, "9:1 10"}},
    {Start::Held, Op::Stop, {0, 1, 0, 0, I, 0, ""}},
    {Start::Held, Op::LoadTake, {1, 1, 0, 0, I, 0, "9:1 10"}},
    {Start::Held, Op::Next, {1, 1, 0, 0, I, 0, kTwoResets}},

    // Leaving a take loads it into the document (rewound: all sound off), before the
    // playback starts.
    {Start::Recording, Op::Play, {1, 0, 0, 1, I, 0, "9:1 10 9:0"}},
    {Start::Recording, Op::Pause, {0, 1, 1, 0, M, 1, ""}},
    {Start::Recording, Op::Resume, {0, 0, 1, 0, M, 0, ""}},
    {Start::Recording, Op::Record, {0, 0, 1, 0, M, 0, ""}},
    {Start::Recording, Op::Rewind, {0, 0, 1, 0, M, 0, "9:1 10"}},
    {Start::Recording, Op::Stop, {0, 0, 0, 0, I, 0, "9:1 10"}},
    {Start::Recording, Op::LoadTake, {0, 0, 1, 0, M, 0, ""}},
    {Start::Recording, Op::Next, {0, 0, 1, 0, M, 0, kTwoResets}},

    // A paused recorder resumes once the pause or the record request is gone.
    {Start::RecordingHeld, Op::Play, {1, 1, 0, 0, I, 0, ""}},
    {Start::RecordingHeld, Op::Pause, {0, 1, 1, 0, I, 1, ""}},
    {Start::RecordingHeld, Op::Resume, {0, 0, 1, 0, M, 0, ""}},
    {Start::RecordingHeld, Op::Record, {0, 1, 1, 0, I, 1, ""}},
    {Start::RecordingHeld, Op::Rewind, {0, 1, 1, 0, I, 1, "9:1 10"}},
    {Start::RecordingHeld, Op::Stop, {0, 1, 0, 0, I, 0, ""}},
    {Start::RecordingHeld, Op::LoadTake, {0, 1, 1, 0, I, 1, ""}},
    {Start::RecordingHeld, Op::Next, {0, 1, 1, 0, I, 1, kTwoResets}},
};

void saveSequence(const std::string& path, const MidiSequence& s) {
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(path, true), s, false));
}

class TransportStates : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    const std::string first = host().home() / "first.mid";
    const std::string second = host().home() / "second.mid";
    saveSequence(first, notesAt({0.01}, 60));
    saveSequence(second, notesAt({0.01}, 72));
    transport->playlist->load({juce::String(first), juce::String(second)}, true, 0);
    transport->playlist->notifyChanged();
    services->take();
  }

  void enter(Start s) {
    Transport& t = *transport;
    switch (s) {
      case Start::Idle: break;
      case Start::Playing: t.setPlaying(true, false); break;
      case Start::Held:
        t.setPlaying(true, false);
        t.setPaused(true);
        break;
      case Start::Recording: t.setRecording(true); break;
      case Start::RecordingHeld:
        t.setPaused(true);
        t.setRecording(true);
        break;
    }
    services->take();
  }

  void apply(Op o) {
    Transport& t = *transport;
    switch (o) {
      case Op::Play: t.setPlaying(true, false); break;
      case Op::Pause: t.setPaused(true); break;
      case Op::Resume: t.setPaused(false); break;
      case Op::Record: t.setRecording(true); break;
      case Op::Rewind: t.stop(); break;
      case Op::Stop: t.setPlaying(false, false); break;
      case Op::LoadTake: t.loadTake(t.archive->nextNumber); break;
      case Op::Next:
        t.advanceRequested = true;
        t.timerCallback();
        break;
    }
  }

  Observed observe() {
    Transport& t = *transport;
    return {t.playRequestedNow(), t.paused,           t.recordRequested,  t.player->playing,
            t.recorder->state,    t.recorder->paused, services->take()};
  }
};

TEST_F(TransportStates, EveryOperationFromEveryState) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << name(row.op) << " from " << name(row.start));
    TearDown();
    SetUp();
    enter(row.start);
    apply(row.op);
    EXPECT_EQ(observe(), row.expected);
  }
}

TEST_F(TransportStates, ARequestedPlaybackStartsAgainFromZeroAfterStop) {
  plugin().suspendProcessing(true);
  transport->prepare(512, 0, 2, false, 48000);
  transport->setPlaying(true, false);
  juce::AudioBuffer<float> buffer(2, 512);
  transport->processBlock(buffer);
  EXPECT_GT(transport->player->position, 0.0);
  services->take();
  transport->stop();
  EXPECT_EQ(services->take(), "9:1 10");
  EXPECT_EQ(transport->player->position, 0.0);
  EXPECT_TRUE(transport->player->playing);
  EXPECT_NEAR(transport->getLength(), 0.06, 1e-3);
}

// Three notes played into the recorder as the audio thread hands them over.
void playThreeNotes(MidiAutoRecord& r) {
  const double spp = 1.0 / 48000;
  for (int i = 0; i < 3; ++i) {
    const uint8_t on[] = {0x90, static_cast<uint8_t>(60 + i), 90};
    r.recordMessage(on, 3, 10, spp);
    r.endBlock(4800, spp);
    r.update();
  }
}

// Recording while playing stops the playback; ending the take, by the record request or by
// an export that begins, loads it into the document: from its archive file when the archive
// wrote one, from memory when it is off or cannot write, so the take is never lost.
TEST_F(TransportStates, AManualTakeEndsUpInTheDocumentWhateverTheArchiveDoes) {
  enum Archive { Writes, Disabled, CannotWrite };
  const struct {
    Archive mode;
    bool byExport;
  } cases[] = {{Writes, false}, {Disabled, false}, {CannotWrite, false},
               {Writes, true},  {Disabled, true},  {CannotWrite, true}};
  for (const auto& c : cases) {
    const Archive mode = c.mode;
    const bool byExport = c.byExport;
    SCOPED_TRACE(testing::Message() << "archive mode " << mode << ", ended by "
                                    << (byExport ? "an export" : "record off"));
    TearDown();
    SetUp();
    TotalMidiRecall& archive = *transport->archive;
    const std::filesystem::path root(archive.root().str(true));
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    // Stated each time: the switch is stored and read back by the next set-up.
    archive.setEnabled(mode != Disabled);
    if (mode == CannotWrite) {
      // A file where the archive's folder belongs: no folder can be made below it, whoever
      // runs the test (a read-only folder stops no superuser).
      std::filesystem::remove_all(root);
      test::writeFile(root.string(), "");
    }

    transport->setPlaying(true, false);
    services->take();
    transport->setRecording(true);
    EXPECT_EQ(services->take(), "8 10");
    EXPECT_EQ(transport->recorder->state, MidiAutoRecord::Manual);
    EXPECT_EQ(transport->player->position, 0.0);

    playThreeNotes(*transport->recorder);
    ASSERT_EQ(transport->recorder->take.events.size(), 3u);

    std::unique_ptr<AllUserParams> saved;
    if (byExport)
      saved = transport->beginBounce(44100, 2, false);
    else
      transport->setRecording(false);
    EXPECT_EQ(transport->recorder->state, MidiAutoRecord::Idle);
    const MidiSequence& loaded = transport->document->sequence;
    int notes = 0;
    for (const MidiSequence::Event& e : loaded.events) notes += (e.bytes[0] & 0xF0) == 0x90;
    EXPECT_EQ(notes, 3);
    if (mode == Writes) {
      ASSERT_FALSE(archive.lastSaved.isEmpty());
      EXPECT_EQ(transport->document->path, archive.lastSaved);
      EXPECT_TRUE(transport->document->title.startsWith("(today at "));
    } else {
      EXPECT_TRUE(transport->document->path.components().empty());
    }
    EXPECT_EQ(transport->playCopy->events.size(), loaded.events.size());
    if (byExport) transport->endBounce(std::move(saved));
    if (mode == CannotWrite) std::filesystem::remove(root);
  }
}

TEST_F(TransportStates, AnOffLineRenderLeavesNothingRequestedAndThePlayerAtTheStart) {
  transport->setPlaying(true, false);
  std::unique_ptr<AllUserParams> saved = transport->beginBounce(44100, 2, false);
  EXPECT_TRUE(plugin().isNonRealtime());
  EXPECT_EQ(plugin().getSampleRate(), 44100.0);
  EXPECT_EQ(plugin().getBlockSize(), Transport::kBounceBlock);
  EXPECT_TRUE(transport->playRequestedNow());
  EXPECT_TRUE(transport->player->playing);
  juce::AudioBuffer<float> buffer(2, Transport::kBounceBlock);
  for (int b = 0; b < 4; ++b) transport->processBlock(buffer);
  EXPECT_GT(transport->player->position, 0.0);
  transport->endBounce(std::move(saved));
  EXPECT_FALSE(plugin().isNonRealtime());
  EXPECT_FALSE(transport->playRequestedNow());
  EXPECT_FALSE(transport->recordRequested);
  EXPECT_FALSE(transport->paused);
  EXPECT_FALSE(transport->player->playing);
  EXPECT_EQ(transport->player->position, 0.0);
}

// The writing end of `fifo`, opened once a reader has opened it (then the reader stays in its
// read until this end closes); -1 when no reader came.
int openOnceRead(const std::string& fifo) {
  // A bound for a reader that never comes, not a measure.
  for (int i = 0; i < 600; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A file that is slow to read (a FIFO blocks its reader until a writer comes) is read while a
// playback runs: the audio thread still gets through its blocks, since the transport reads
// files without holding the lock that the audio thread takes. A manual take that an export
// ends, as it begins or as it ends, is written and the archive rescanned (its folder holds the
// FIFO) without that lock too: no device block runs during an export, but the lock is free for
// whoever asks.
TEST_F(TransportStates, AFileSlowToReadNeverHoldsUpAnAudioBlock) {
  enum Work { ArchiveTake, NextEntry, ExportBegins, ExportEnds };
  struct Case {
    const char* name;
    Work work;
  };
  const Case cases[] = {{"a take from the archive", ArchiveTake},
                        {"the next playlist entry", NextEntry},
                        {"a manual take ended as an export begins", ExportBegins},
                        {"a manual take ended as an export ends", ExportEnds}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const bool exporting = c.work == ExportBegins || c.work == ExportEnds;
    std::string fifo = host().home() / "slow.mid";
    std::unique_ptr<AllUserParams> saved;
    constexpr int32_t kTake = 777;
    if (!exporting) {
      plugin().suspendProcessing(true);
      transport->prepare(512, 0, 2, false, 48000);
    } else {
      // In the month folder the archive rescans once it has written the take.
      TotalMidiRecall& archive = *transport->archive;
      archive.setEnabled(true);  // an earlier test may have stored it switched off
      std::tm t{};
      timeToTm(static_cast<int64_t>(std::time(nullptr)), t, true);
      const std::string month = archive.archiveFolder(t.tm_year + 1900, t.tm_mon + 1).str(true);
      std::filesystem::create_directories(month);
      fifo = month + "/slow.mid";
    }
    std::filesystem::remove(fifo);
    if (!exporting) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    if (c.work == ArchiveTake) {
      TotalMidiRecall::Entry e;
      e.path = Path(fifo, true);
      e.number = kTake;
      transport->archive->recent.insert(transport->archive->recent.begin(), e);
    } else if (c.work == NextEntry) {
      transport->playlist->load({juce::String(transport->playlist->entries[0].str(true)),
                                 juce::String(fifo)},
                                true, 0);
      transport->playlist->notifyChanged();
      ASSERT_TRUE(transport->hasNext);
    } else {
      if (c.work == ExportEnds) saved = transport->beginBounce(44100, 2, false);
      transport->setRecording(true);
      playThreeNotes(*transport->recorder);
      // Made only now: nothing before the take's end rescans the folder.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    if (!exporting) {
      transport->setPlaying(true, false);
      juce::AudioBuffer<float> buffer(2, 512);
      transport->processBlock(buffer);
      ASSERT_TRUE(transport->playRequestedNow());
    }

    // The message thread's work, which stops in the FIFO's read.
    std::thread message([&] {
      switch (c.work) {
        case ArchiveTake: transport->loadTake(kTake); break;
        case NextEntry:
          transport->advanceRequested = true;  // as the audio thread asks at the end
          transport->timerCallback();
          break;
        case ExportBegins: saved = transport->beginBounce(44100, 2, false); break;
        case ExportEnds: transport->endBounce(std::move(saved)); break;
      }
    });
    const int writer = openOnceRead(fifo);
    EXPECT_GE(writer, 0) << "the file was never read";
    std::atomic<bool> done{false};
    std::thread other([&] {
      if (exporting) {
        MutexLock lock(transport->mutex);
      } else {
        juce::AudioBuffer<float> b(2, 512);
        transport->processBlock(b);
      }
      done = true;
    });
    // A bound for a hang, not a measure: a block takes microseconds.
    for (int i = 0; i < 600 && !done && writer >= 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(writer < 0 || done) << "the lock was held while the file was read";
    if (writer >= 0) ::close(writer);  // the reader finds an empty file, which is no MIDI file
    message.join();
    other.join();
    if (c.work == ExportBegins) transport->endBounce(std::move(saved));
    std::filesystem::remove(fifo);
  }
}

}  // namespace transport_states_test
}  // namespace vesk
