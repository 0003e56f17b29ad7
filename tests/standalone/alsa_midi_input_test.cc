/*
 * Runs the ALSA MIDI input and output backends against a fake sequencer whose state the test can
 * see and steer. Both fixtures hand the backends a factory for fakes that share one
 * SequencerState. Ports and result codes set there decide what the backends find, events pushed
 * there reach the recorders through the input thread, and sent events come back as text. Device
 * numbers in the tests are positions in the filtered port list. The final test uses the default
 * factory in a child process instead, on a machine with no sequencer device.
 */
#include "standalone/alsa_midi_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "tests/standalone/midi_recorder.h"
#include "tests/support/capture.h"

namespace vesk {
namespace alsa_midi_input_test {

// Registered during static initialization, so the environment is set up before the first test
// runs. GoogleTest owns and deletes the object.
const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

// What the fake sequencer was asked and what it holds for the reader.
struct SequencerState {
  std::mutex mutex;
  std::condition_variable wake;
  // Zero or a negative errno value, as the library returns. A test changes these result fields to
  // make one call fail.
  int openResult = 0;
  int opens = 0;
  int connectToResult = 0;
  int outputResult = 0;
  // Matches the port at client 128 in SetUp, which both lists must leave out.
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
  std::vector<std::tuple<int, int, int>> connectionsTo;  // own port, client, port
  // What each sent event carried: "port 0 -> 254:253 queue 253: 90 3C 64".
  std::vector<std::string> sent;
  // Events are stored by value, but a system exclusive event holds just a pointer to its bytes.
  // Those bytes stay in sysexBytes, where appending to a deque leaves earlier elements in place.
  std::deque<snd_seq_event_t> queue;
  std::deque<std::vector<unsigned char>> sysexBytes;  // kept alive for queued events
  // Counts up from 0 and is not turned back when a port is deleted, so port numbers follow the
  // order in which devices were opened.
  int nextPort = 0;

  void push(snd_seq_event_t e) {
    {
      const std::lock_guard<std::mutex> l(mutex);
      queue.push_back(e);
    }
    wake.notify_all();
  }
  // The bytes are stored first, because the event must point at the kept copy and not at the
  // parameter. The inner scope ends before push(), which locks the same non-recursive mutex and
  // would otherwise deadlock.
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

// Keeps its own share of the state, so a test can still inspect what was asked after the backend
// has taken ownership of the fake.
class FakeSequencer : public AlsaSequencer {
 public:
  explicit FakeSequencer(std::shared_ptr<SequencerState> s) : s_(std::move(s)) {}
  ~FakeSequencer() override {
    if (decoder_ != nullptr) snd_midi_event_free(decoder_);
  }
  int open(const std::string&) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    // Counted before the result is returned, so failed attempts count too.
    ++s_->opens;
    return s_->openResult;
  }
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
  int connectTo(int own, int client, int port) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    // Recorded even when the result is a refusal.
    s_->connectionsTo.emplace_back(own, client, port);
    return s_->connectToResult;
  }
  // Decodes what would go out, as a receiving client would see it.
  int eventOutputDirect(snd_seq_event_t* e) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    // A refused event returns before it is recorded, so the sent list holds accepted events alone.
    if (s_->outputResult < 0) return s_->outputResult;
    // Made on the first send. The mutex is already held, so two sending threads cannot both create
    // it. The 65536 bytes leave room for the 5000-byte message one test sends.
    if (decoder_ == nullptr) snd_midi_event_new(1 << 16, &decoder_);
    std::vector<unsigned char> bytes(1 << 16);
    const long n = snd_midi_event_decode(decoder_, bytes.data(), static_cast<long>(bytes.size()), e);
    // Forgets the running status. Without this, a second note on the same channel would decode as
    // "3C 64" with no leading 90, and the comparisons by prefix would fail.
    snd_midi_event_reset_decode(decoder_);
    char head[64];
    snprintf(head, sizeof head, "port %d -> %d:%d queue %d: ", e->source.port, e->dest.client,
             e->dest.port, e->queue);
    // The decoder returns a negative code for an event with no MIDI form, which is shown here as a
    // head with no bytes after it.
    s_->sent.push_back(head + test::MidiRecorder::hex(bytes.data(), static_cast<int>(std::max(n, 0L))));
    return 0;
  }
  bool waitForInput(int ms) override {
    std::unique_lock<std::mutex> l(s_->mutex);
    // The predicate covers an event pushed before the wait began as well as spurious wakeups. A
    // timeout with an empty queue gives false.
    return s_->wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return !s_->queue.empty(); });
  }
  int eventInput(snd_seq_event_t** event) override {
    const std::lock_guard<std::mutex> l(s_->mutex);
    if (s_->queue.empty()) return -EAGAIN;
    // The caller gets a pointer into this member, so the event stays valid until the next
    // eventInput() overwrites it.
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
  snd_midi_event_t* decoder_ = nullptr;
};

// Capabilities are named from the other clients' side: a port that can be read is a source, and so
// an input for this program.
constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

class AlsaMidiInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order fixes the device numbers. Inputs are 0 to 3 for 20:0, 22:0, 23:2 and 24:0; outputs
    // are 0 to 2 for 21:0, 24:0 and 25:3. Ports 23:2 and 25:3 carry the subscription bit alone,
    // which is enough to be listed.
    state_->ports = {
        {0, 0, kWritable, "Timer"},      // the system client
        {0, 1, kReadable, "Announce"},
        {128, 0, kReadable | kWritable, "Our own"},  // this program
        {20, 0, kReadable, "Keyboard"},
        {21, 0, kWritable, "Synth"},  // only takes messages
        {22, 0, kReadable, "keyboard"},
        {23, 2, SND_SEQ_PORT_CAP_SUBS_READ, "Sequencer out"},
        {24, 0, kReadable | kWritable, "Duplex"},
        {25, 3, SND_SEQ_PORT_CAP_SUBS_WRITE, "SYNTH"},
    };
    backend_ =
        createAlsaMidiInputBackend([s = state_] { return std::make_unique<FakeSequencer>(s); });
  }

  static snd_seq_event_t noteOn(int port, int note) {
    snd_seq_event_t e;
    snd_seq_ev_clear(&e);
    // Channel 0 and velocity 100 give the bytes 90, the note and 64, so note 60 reads "90 3C 64".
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
  // Without the SUBS_WRITE bit, other clients cannot subscribe to this port on their own.
  EXPECT_EQ(state_->created[0].capabilities, unsigned{SND_SEQ_PORT_CAP_WRITE});
  EXPECT_EQ(state_->created[0].type,
            unsigned{SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION});
  ASSERT_EQ(state_->connections.size(), 1u);
  EXPECT_EQ(state_->connections[0], std::make_tuple(0, 23, 2));
  // Four inputs are listed, so 3 is the last valid index.
  EXPECT_EQ(backend_->openDevice(4, &recorder), nullptr) << "past the end of the list";
  input.reset();
  EXPECT_EQ(state_->deleted, std::vector<int>{0});
}

TEST_F(AlsaMidiInputTest, EventsReachTheInputTheyWereSentTo) {
  test::MidiRecorder first, second;
  auto a = backend_->openDevice(0, &first);
  auto b = backend_->openDevice(3, &second);
  ASSERT_TRUE(a && b);
  // Opening a device does not start the reader thread; start() does.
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
  // The event for port 0 was queued ahead of this one, so once the second input hears its note,
  // the first has had its chance. That makes the unchanged count below meaningful without a sleep.
  ASSERT_TRUE(second.waitForEvents(2));
  EXPECT_EQ(second.events().back(), "90 41 64");
  EXPECT_EQ(first.events().size(), 1u);

  b->stop();
  // Polled, because the thread may end a little after stop() has returned.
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
  // Three queued events give four reports. The second partial still lacks 03, so it was made
  // before the last piece was joined on, and the piece ending in F7 completes the message.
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
  // SetUp has already made the backend, so this relies on the sequencer being opened at first use.
  state_->openResult = -ENOENT;
  test::MidiRecorder recorder;
  EXPECT_TRUE(backend_->getDevices().isEmpty());
  EXPECT_EQ(backend_->openDevice(0, &recorder), nullptr);
  EXPECT_FALSE(alsaMidiInputThreadRunning());
  EXPECT_TRUE(state_->created.empty());
}

// ---- output ----------------------------------------------------------------------------------

class AlsaMidiOutputTest : public AlsaMidiInputTest {
 protected:
  // Built before SetUp fills the port table, which works because ports are read when a list is
  // asked for.
  std::unique_ptr<MidiOutputBackend> outputs_ =
      createAlsaMidiOutputBackend([s = state_] { return std::make_unique<FakeSequencer>(s); });

  // Copies under the lock, since the fake appends to the list under the same one.
  std::vector<std::string> sent() {
    const std::lock_guard<std::mutex> l(state_->mutex);
    return state_->sent;
  }
};

TEST_F(AlsaMidiOutputTest, ListsPortsThatCanBeWrittenNumberingRepeatsIgnoringCase) {
  EXPECT_EQ(outputs_->getDevices().joinIntoString("|"), "Synth (1)|Duplex|SYNTH (2)");
}

TEST_F(AlsaMidiOutputTest, MessagesGoDirectlyToTheSubscribersOfAConnectedPortOfOurs) {
  auto out = outputs_->openDevice(2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getName(), "SYNTH (2)");
  ASSERT_EQ(state_->created.size(), 1u);
  EXPECT_EQ(state_->created[0].name, "SYNTH (2)");
  EXPECT_EQ(state_->created[0].capabilities, unsigned{SND_SEQ_PORT_CAP_WRITE});
  EXPECT_EQ(state_->created[0].type,
            unsigned{SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION});
  ASSERT_EQ(state_->connectionsTo.size(), 1u);
  EXPECT_EQ(state_->connectionsTo[0], std::make_tuple(0, 25, 3));
  EXPECT_TRUE(state_->connections.empty()) << "an output reads nothing";

  // A system exclusive message longer than the encoder's first size still leaves whole.
  std::vector<juce::uint8> sysex(5000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  out->sendMessageNow(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)));
  out->sendMessageNow(juce::MidiMessage(sysex.data(), static_cast<int>(sysex.size())));
  out->sendMessageNow(juce::MidiMessage::midiClock());
  out->sendMessageNow(juce::MidiMessage::controllerEvent(16, 7, 127));
  const std::vector<std::string> s = sent();
  // Four sends give four entries, so the long message left as one event and not in pieces.
  ASSERT_EQ(s.size(), 4u);
  // Client 254 is ALSA's address for all subscribers, port 253 its unknown address, and queue 253
  // means direct delivery without a queue.
  const std::string head = "port 0 -> 254:253 queue 253: ";  // subscribers, at once
  EXPECT_EQ(s[0], head + "90 3C 64");
  EXPECT_EQ(s[1], head + test::MidiRecorder::hex(sysex.data(), static_cast<int>(sysex.size())));
  EXPECT_EQ(s[2], head + "F8");
  // JUCE counts channels from 1, so channel 16 becomes the low nibble F.
  EXPECT_EQ(s[3], head + "BF 07 7F");
  out.reset();
  EXPECT_EQ(state_->deleted, std::vector<int>{0});
}

TEST_F(AlsaMidiOutputTest, NoOutputPastTheListOrWhenTheConnectionIsRefused) {
  EXPECT_EQ(outputs_->openDevice(3), nullptr);
  EXPECT_EQ(outputs_->openDevice(-1), nullptr);
  // A bad index is turned down before any port is created.
  EXPECT_TRUE(state_->created.empty());

  state_->connectToResult = -EPERM;
  EXPECT_EQ(outputs_->openDevice(0), nullptr);
  ASSERT_EQ(state_->created.size(), 1u);
  EXPECT_EQ(state_->deleted, std::vector<int>{0}) << "the port made for it is gone again";
}

TEST_F(AlsaMidiOutputTest, ARefusedSendLosesOnlyThatMessage) {
  auto out = outputs_->openDevice(0);
  ASSERT_NE(out, nullptr);
  state_->outputResult = -ENOMEM;
  out->sendMessageNow(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)));
  state_->outputResult = 0;
  out->sendMessageNow(juce::MidiMessage::noteOff(1, 60));
  EXPECT_EQ(sent(), std::vector<std::string>{"port 0 -> 254:253 queue 253: 80 3C 00"});
}

// One client serves inputs and outputs; outputs may send from several threads at once.
TEST_F(AlsaMidiOutputTest, InputsAndOutputsShareOneClientAndOutputsSendFromAnyThread) {
  test::MidiRecorder recorder;
  auto in = backend_->openDevice(0, &recorder);
  auto a = outputs_->openDevice(0);
  auto b = outputs_->openDevice(1);
  ASSERT_TRUE(in && a && b);
  // Each backend got its own factory, yet the sequencer was opened once for both. The ports are
  // therefore numbered together: 0 for the input, 1 and 2 for the outputs.
  EXPECT_EQ(state_->opens, 1);
  constexpr int kEach = 300;
  auto play = [](MidiOutputPort& port, int channel) {
    // Notes wrap at 128 and velocities run from 1 to 127: i = 126 gives 127 and i = 127 gives 1
    // again. Velocity 0 is avoided because it would mean note off.
    for (int i = 0; i < kEach; ++i)
      port.sendMessageNow(juce::MidiMessage::noteOn(channel, i % 128, juce::uint8(1 + i % 127)));
  };
  std::thread t1(play, std::ref(*a), 1), t2(play, std::ref(*b), 2);
  t1.join();
  t2.join();
  size_t fromA = 0, fromB = 0;
  for (const std::string& e : sent()) {
    // Tests for a prefix, as the two threads' messages may interleave in any order. Port and
    // status are checked together, so a message sent through the wrong port counts for neither
    // side.
    if (e.rfind("port 1 -> 254:253 queue 253: 90 ", 0) == 0) ++fromA;
    if (e.rfind("port 2 -> 254:253 queue 253: 91 ", 0) == 0) ++fromB;
  }
  EXPECT_EQ(fromA, size_t{kEach});
  EXPECT_EQ(fromB, size_t{kEach});
}

TEST_F(AlsaMidiOutputTest, WithoutASequencerNoOutputIsListedOrOpened) {
  state_->openResult = -ENOENT;
  EXPECT_TRUE(outputs_->getDevices().isEmpty());
  EXPECT_EQ(outputs_->openDevice(0), nullptr);
  EXPECT_TRUE(state_->created.empty());
}

// This machine has no sequencer device: the program goes on without MIDI.
TEST(AlsaMidiInputSystem, AnAbsentSequencerGivesNoInputsAndTheProgramRuns) {
  if (access("/dev/snd/seq", F_OK) == 0)
    GTEST_SKIP() << "this machine has a sequencer device: the test needs a machine without one";
  // A child process lets the test check everything written to both output streams, and a crash
  // shows up as a failed exit instead of ending the test run.
  const test::ChildResult r = test::runInChild([] {
    auto backend = createAlsaMidiInputBackend();
    test::MidiRecorder recorder;
    const int listed = backend->getDevices().size();
    const bool opened = backend->openDevice(0, &recorder) != nullptr;
    auto outputs = createAlsaMidiOutputBackend();
    const int outputsListed = outputs->getDevices().size();
    const bool outputOpened = outputs->openDevice(0) != nullptr;
    printf("listed %d, opened %d, thread %d, outputs %d, opened %d, still running", listed,
           opened ? 1 : 0, alsaMidiInputThreadRunning() ? 1 : 0, outputsListed,
           outputOpened ? 1 : 0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "listed 0, opened 0, thread 0, outputs 0, opened 0, still running");
  // By default the ALSA library prints its errors to standard error, so an empty stream shows they
  // were silenced.
  EXPECT_EQ(r.err, "") << "the library's failure lines are not shown";
}

}  // namespace alsa_midi_input_test
}  // namespace vesk
