#include "standalone/alsa_midi_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>

#include "tests/standalone/midi_recorder.h"
#include "tests/support/capture.h"

namespace vesk {
namespace alsa_midi_input_test {

const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

// What the fake sequencer was asked and what it holds for the reader.
struct SequencerState {
  std::mutex mutex;
  std::condition_variable wake;
  int openResult = 0;
  int ownClient = 128;
  std::vector<AlsaSequencer::PortInfo> ports;
  struct Created {
    int number;
    unsigned capabilities, type;
    std::string name;
  };
  std::vector<Created> created;
  std::vector<int> deleted;
  std::vector<std::tuple<int, int, int>> connections;  // own port, client, port
  std::deque<snd_seq_event_t> queue;
  std::deque<std::vector<unsigned char>> sysexBytes;  // kept alive for queued events
  int nextPort = 0;

  void push(snd_seq_event_t e) {
    {
      const std::lock_guard<std::mutex> l(mutex);
      queue.push_back(e);
    }
    wake.notify_all();
  }
  void pushSysex(int port, std::vector<unsigned char> bytes) {
    snd_seq_event_t e;
    snd_seq_ev_clear(&e);
    {
      const std::lock_guard<std::mutex> l(mutex);
      sysexBytes.push_back(std::move(bytes));
      snd_seq_ev_set_sysex(&e, static_cast<unsigned>(sysexBytes.back().size()),
                           sysexBytes.back().data());
    }
    e.dest.port = static_cast<unsigned char>(port);
    push(e);
  }
};

class FakeSequencer : public AlsaSequencer {
 public:
  explicit FakeSequencer(std::shared_ptr<SequencerState> s) : s_(std::move(s)) {}
  int open(const std::string&) override { return s_->openResult; }
  int clientId() override { return s_->ownClient; }
  std::vector<PortInfo> ports() override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    return s_->ports;
  }
  int createSimplePort(const std::string& name, unsigned caps, unsigned type) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    s_->created.push_back({s_->nextPort, caps, type, name});
    return s_->nextPort++;
  }
  void deleteSimplePort(int port) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    s_->deleted.push_back(port);
  }
  int connectFrom(int own, int client, int port) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    s_->connections.emplace_back(own, client, port);
    return 0;
  }
  bool waitForInput(int ms) override {
    std::unique_lock<std::mutex> l(s_->mutex);
    return s_->wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return !s_->queue.empty(); });
  }
  int eventInput(snd_seq_event_t** event) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    if (s_->queue.empty()) return -EAGAIN;
    current_ = s_->queue.front();
    s_->queue.pop_front();
    *event = &current_;
    return 1;
  }
  int eventInputPending() override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    return static_cast<int>(s_->queue.size());
  }

 private:
  std::shared_ptr<SequencerState> s_;
  snd_seq_event_t current_{};
};

constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

class AlsaMidiInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->ports = {
        {0, 1, kReadable, "Announce"},   // the system client
        {128, 0, kReadable, "Our own"},  // this program
        {20, 0, kReadable, "Keyboard"},
        {21, 0, kWritable, "Synth"},  // only takes messages
        {22, 0, kReadable, "keyboard"},
        {23, 2, SND_SEQ_PORT_CAP_SUBS_READ, "Sequencer out"},
        {24, 0, kReadable | kWritable, "Duplex"},
    };
    backend_ =
        createAlsaMidiInputBackend([s = state_] { return std::make_unique<FakeSequencer>(s); });
  }

  static snd_seq_event_t noteOn(int port, int note) {
    snd_seq_event_t e;
    snd_seq_ev_clear(&e);
    snd_seq_ev_set_noteon(&e, 0, note, 100);
    e.dest.port = static_cast<unsigned char>(port);
    return e;
  }

  std::shared_ptr<SequencerState> state_ = std::make_shared<SequencerState>();
  std::unique_ptr<MidiInputBackend> backend_;
};

TEST_F(AlsaMidiInputTest, ListsPortsThatCanBeReadNumberingRepeatsIgnoringCase) {
  EXPECT_EQ(backend_->getDevices().joinIntoString("|"),
            "Keyboard (1)|keyboard (2)|Sequencer out|Duplex");
}

TEST_F(AlsaMidiInputTest, OpeningConnectsAWriteOnlyPortOfOursFromTheSource) {
  test::MidiRecorder recorder;
  auto input = backend_->openDevice(2, &recorder);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->getName(), "Sequencer out");
  ASSERT_EQ(state_->created.size(), 1u);
  EXPECT_EQ(state_->created[0].name, "Sequencer out");
  EXPECT_EQ(state_->created[0].capabilities, unsigned{SND_SEQ_PORT_CAP_WRITE});
  EXPECT_EQ(state_->created[0].type,
            unsigned{SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION});
  ASSERT_EQ(state_->connections.size(), 1u);
  EXPECT_EQ(state_->connections[0], std::make_tuple(0, 23, 2));
  EXPECT_EQ(backend_->openDevice(4, &recorder), nullptr) << "past the end of the list";
  input.reset();
  EXPECT_EQ(state_->deleted, std::vector<int>{0});
}

TEST_F(AlsaMidiInputTest, EventsReachTheInputTheyWereSentTo) {
  test::MidiRecorder first, second;
  auto a = backend_->openDevice(0, &first);
  auto b = backend_->openDevice(3, &second);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(alsaMidiInputThreadRunning());
  a->start();
  b->start();
  EXPECT_TRUE(alsaMidiInputThreadRunning());

  state_->push(noteOn(0, 60));
  state_->push(noteOn(1, 62));
  ASSERT_TRUE(first.waitForEvents(1));
  ASSERT_TRUE(second.waitForEvents(1));
  EXPECT_EQ(first.events(), std::vector<std::string>{"90 3C 64"});
  EXPECT_EQ(second.events(), std::vector<std::string>{"90 3E 64"});

  // One input stopped: the thread still serves the other, and the stopped one hears nothing.
  a->stop();
  EXPECT_TRUE(alsaMidiInputThreadRunning());
  state_->push(noteOn(0, 64));
  state_->push(noteOn(1, 65));
  ASSERT_TRUE(second.waitForEvents(2));
  EXPECT_EQ(second.events().back(), "90 41 64");
  EXPECT_EQ(first.events().size(), 1u);

  b->stop();
  EXPECT_TRUE(test::waitFor([] { return !alsaMidiInputThreadRunning(); }));
  b->start();
  EXPECT_TRUE(alsaMidiInputThreadRunning()) << "a restart after the last stop";
}

TEST_F(AlsaMidiInputTest, SystemExclusiveArrivesInPiecesThenWholeWithClocksAtOnce) {
  test::MidiRecorder recorder;
  auto input = backend_->openDevice(0, &recorder);
  ASSERT_NE(input, nullptr);
  input->start();
  state_->pushSysex(0, {0xF0, 0x7D, 0x01, 0x02});
  snd_seq_event_t clock;
  snd_seq_ev_clear(&clock);
  clock.type = SND_SEQ_EVENT_CLOCK;
  clock.dest.port = 0;
  state_->push(clock);
  state_->pushSysex(0, {0x03, 0xF7});
  ASSERT_TRUE(recorder.waitForEvents(4));
  const std::vector<std::string> expected = {
      "partial F0 7D 01 02",
      "F8",
      "partial F0 7D 01 02",
      "F0 7D 01 02 03 F7",
  };
  EXPECT_EQ(recorder.events(), expected);
}

TEST_F(AlsaMidiInputTest, WithoutASequencerNothingIsListedOrOpened) {
  state_->openResult = -ENOENT;
  test::MidiRecorder recorder;
  EXPECT_TRUE(backend_->getDevices().isEmpty());
  EXPECT_EQ(backend_->openDevice(0, &recorder), nullptr);
  EXPECT_FALSE(alsaMidiInputThreadRunning());
  EXPECT_TRUE(state_->created.empty());
}

// This machine has no sequencer device: the program goes on without MIDI.
TEST(AlsaMidiInputSystem, AnAbsentSequencerGivesNoInputsAndTheProgramRuns) {
  const test::ChildResult r = test::runInChild([] {
    auto backend = createAlsaMidiInputBackend();
    test::MidiRecorder recorder;
    const int listed = backend->getDevices().size();
    const bool opened = backend->openDevice(0, &recorder) != nullptr;
    printf("listed %d, opened %d, thread %d, still running", listed, opened ? 1 : 0,
           alsaMidiInputThreadRunning() ? 1 : 0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  if (access("/dev/snd/seq", R_OK) != 0) {
    EXPECT_EQ(r.out, "listed 0, opened 0, thread 0, still running");
    EXPECT_EQ(r.err, "") << "the library's failure lines are not shown";
  }
}

}  // namespace alsa_midi_input_test
}  // namespace vesk
