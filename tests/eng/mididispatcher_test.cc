/*
 * Feeds MidiDispatcher single messages, mapping tables and raw MIDI bytes, and compares the engine
 * events that reach a recording organ. The dispatcher holds back one message, so an event appears
 * when the next message arrives or at a flush. A message that matches an entry of the mapping
 * table goes to a registered action; an unmapped one becomes an event or is dropped. The fixture's
 * first flush makes the test thread the audio thread, while messages from another thread wait in a
 * queue until a flush. Edited mappings and newly registered actions take effect at syncMappings.
 */
#include "eng/mididispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bas/string_utils.h"
#include "eng/all_user_params.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/recording_organ.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace mididispatcher_test {

using test::RecordingOrgan;

// "type/channel/note/value/time/keyboard/bit/stop/on".
std::string text(const EngineEvent& e) {
  // The expected strings depend on the numeric event types: 0 and 1 are key on and off, 2 is a
  // stop, 4 and 5 are the pedals, 8 is all notes off, and -1 is an event without effect. The time
  // is cast because %lld needs exactly long long.
  return sformat("%d/%d/%d/%g/%lld/%d/%d/%d/%d", e.type, e.channel, e.note, e.value,
                 static_cast<long long>(e.time), e.keyboard, e.bit, e.stop, e.on);
}

std::vector<std::string> texts(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) out.push_back(text(e));
  return out;
}

// The value has 7 bits and reaches the organ as v / 128, so 64 gives 0.5. Channels count from 0,
// and the monitor text shows channel 0 as Channel1.
MidiMsg note(bool on, int32_t n, int32_t v, int8_t ch) {
  return MidiMsg(on ? MidiMsg::NoteOn : MidiMsg::NoteOff, n, v, 7, ch);
}

MidiMapping mapping(uint8_t kind, int32_t number, MidiMappingTarget target, bool priority = false,
                    int32_t min = -1, int32_t max = -1) {
  MidiMapping m;
  // Channel -1 matches a message on any channel, and the value 0 plays no part in matching. With
  // min and max both at their default of -1, any value passes.
  m.source = MidiMsg(kind, number, 0, 7, -1);
  m.target = std::move(target);
  m.priority = priority;
  m.min = min;
  m.max = max;
  return m;
}

// Records what the monitors see.
struct Monitor : sigslot::HasSlots {
  // Builds strings and therefore allocates, so the allocation test disconnects it.
  void seen(const MidiMsg& m, uint32_t t) { got.push_back(describeMidiMsg(m) + sformat("@%u", t)); }
  std::vector<std::string> got;
};

class MidiDispatcherTest : public ::testing::Test {
 protected:
  // The monitor is constructed after the dispatcher but before this body runs, so it can be
  // connected here. The flush claims the audio-thread role; from then on dispatch calls on this
  // thread are handled directly instead of being queued.
  MidiDispatcherTest() : dispatcher(&organ, &params) {
    dispatcher.monitors.connect(&monitor, &Monitor::seen);
    // The test thread plays the audio thread.
    dispatcher.flush();
  }

  void registerShellActions() {
    // The dispatcher takes ownership of these raw pointers. The two pedal actions differ only in
    // the flag that selects the pedal. A mapping can reach them only after the next sync, which
    // editMappings performs.
    dispatcher.registerAction(new test::TestStopToggleAction(&organ));
    dispatcher.registerAction(new test::TestPedalAction(&organ, false));
    dispatcher.registerAction(new test::TestPedalAction(&organ, true));
  }

  // Writes the user's mapping set as the options panel does, then syncs.
  template <class F>
  void editMappings(F f) {
    {
      // The inner block ends the lock before syncMappings is called. Sorting puts priority
      // mappings ahead of ordinary ones, the order the dispatcher expects of its table.
      AllUserParams::EditLock edit(params, AllUserParams::kPartMappings);
      f(params.mappings());
      params.mappings().sort();
    }
    dispatcher.syncMappings();
  }

  // organ and params come before the dispatcher because it is constructed with their addresses,
  // and so they also outlive it.
  RecordingOrgan organ;
  AllUserParams params;
  MidiDispatcher dispatcher;
  Monitor monitor;
};

TEST_F(MidiDispatcherTest, PlaysANoteOneMessageLateOrAtFlush) {
  dispatcher.dispatch(note(true, 60, 64, 0), 17);
  EXPECT_TRUE(organ.take().empty());  // held as look-ahead
  // Pushes out the message held before it, whose event keeps its own time of 17 rather than 30.
  dispatcher.dispatch(note(false, 60, 0, 0), 30);
  EXPECT_EQ(texts(organ.take()), std::vector<std::string>{"0/0/60/0.5/17/-1/-1/-1/0"});
  dispatcher.flush();
  EXPECT_EQ(texts(organ.take()), std::vector<std::string>{"1/0/60/0/30/-1/-1/-1/0"});
  dispatcher.flush();  // nothing held: nothing happens
  EXPECT_TRUE(organ.take().empty());
  EXPECT_EQ(monitor.got, (std::vector<std::string>{"Note 060 On / Channel1@17",
                                                   "Note 060 Off / Channel1@30"}));
}

TEST_F(MidiDispatcherTest, TurnsEachKindIntoItsEvent) {
  struct Case {
    MidiMsg m;
    uint32_t time;
    std::vector<std::string> events;
  };
  // Values are divided by the range of their bit count: 127 / 128 = 0.992188 and 8192 / 16384 =
  // 0.5. A missing channel (-1) becomes 0 for notes and note tuning, but 65534 for aftertouch. All
  // sounds off is posted at time 0 although it was sent at 100. An empty list means that no event
  // reaches the organ, unlike type -1, which arrives but has no effect.
  const Case cases[] = {
      {note(true, 61, 127, 3), 5, {"0/3/61/0.992188/5/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::NoteOn, 61, 8192, 14, -1), 5, {"0/0/61/0.5/5/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::AllNotesOff, 0, 0, 0, 1), 9, {"8/1/0/0/9/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::AllControllersOff, 0, 0, 0, 2), 9, {"10/2/0/0/9/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::AllSoundsOff, 0, 0, 0, 0), 100, {"9/0/0/0/0/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::Controller, 7, 100, 7, 0), 4, {"-1/0/0/0/4/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::NrpnController, 7, 100, 7, -1), 4, {}},
      {MidiMsg(MidiMsg::Aftertouch, 0, 1, 7, -1), 4, {"-1/65534/0/0/4/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::NoteTuning, 70, 1, 14, -1), 4, {"-1/0/70/0/4/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::NoteAftertouch, 70, 1, 7, 2), 4, {"-1/2/70/0/4/-1/-1/-1/0"}},
      {MidiMsg(MidiMsg::ProgramChange, 3, 0, 0, 0), 4, {}},
      {MidiMsg(MidiMsg::PitchBend, 0, 1, 14, 0), 4, {}},
      {MidiMsg(MidiMsg::Mmc, 1, 0, 0, -1), 4, {}},
      {MidiMsg(MidiMsg::BankSelect, 1, 0, 0, 0), 4, {}},
  };
  for (const Case& c : cases) {
    dispatcher.dispatch(c.m, c.time);
    // Without this the message would stay held and its event would be counted for the next case.
    dispatcher.flush();
    EXPECT_EQ(texts(organ.take()), c.events) << describeMidiMsg(c.m);
  }
  dispatcher.dispatch(MidiMsg(), 3);  // an invalid message is never reported
  dispatcher.flush();
  EXPECT_TRUE(organ.take().empty());
  // One report for each of the 14 cases: messages that post no event are reported as well.
  EXPECT_EQ(monitor.got.size(), 14u);
}

TEST_F(MidiDispatcherTest, TransposesAndFiltersUnmappedNotes) {
  // Transposed notes are clamped to the MIDI range: 126 + 3 = 129 becomes 127, and 10 + 3 is 13.
  // With -5 below, 2 - 5 = -3 becomes 0.
  editMappings([](MidiMappings& m) { m.setTranspose(3); });
  dispatcher.dispatch(note(true, 126, 64, 0), 0);
  dispatcher.dispatch(note(true, 10, 64, 0), 0);
  // Flushed before the next edit, because a held message is handled under the table in force when
  // it is released.
  dispatcher.flush();
  editMappings([](MidiMappings& m) { m.setTranspose(-5); });
  dispatcher.dispatch(note(true, 2, 64, 0), 0);
  dispatcher.flush();
  editMappings([](MidiMappings& m) {
    m.setTranspose(0);
    // With channel 2 selected, the note on channel 1 is dropped, but all notes off from channel 1
    // still passes. So does a note without a channel, which is posted on channel 0.
    m.setChannel(2);
  });
  dispatcher.dispatch(note(true, 50, 64, 1), 0);
  dispatcher.dispatch(MidiMsg(MidiMsg::AllNotesOff, 0, 0, 0, 1), 0);
  dispatcher.dispatch(note(true, 51, 64, 2), 0);
  dispatcher.dispatch(MidiMsg(MidiMsg::NoteOn, 52, 64, 7, -1), 0);
  dispatcher.flush();
  std::vector<std::string> notes;
  for (const EngineEvent& e : organ.take()) notes.push_back(sformat("%d:%d:%d", e.type, e.channel, e.note));
  EXPECT_EQ(notes, (std::vector<std::string>{"0:0:127", "0:0:13", "0:0:0", "8:1:0", "0:2:51",
                                             "0:0:52"}));
}

TEST_F(MidiDispatcherTest, PlaysARecordedStreamThroughParserAndMappings) {
  registerShellActions();
  // Stop 4 of row 1 starts drawn and stop 2 of row 0 does not, so the two toggles in the stream go
  // opposite ways.
  organ.setStop(1, 4, true);
  editMappings([](MidiMappings& m) {
    MidiMapping stop = mapping(MidiMsg::NoteOn, 36, MidiMappingTarget::toggleStop(1, 4));
    // Restricts this mapping to channel 9. The mapping for note 37 keeps channel -1 and is
    // triggered from channel 1.
    stop.source.channel = 9;
    m.setMapping(stop, true);
    m.setMapping(mapping(MidiMsg::NoteOn, 37, MidiMappingTarget::toggleStop(0, 2)), true);
    m.setMapping(mapping(MidiMsg::Controller, 64, MidiMappingTarget::sustainPedal()), true);
    m.setMapping(mapping(MidiMsg::Controller, 66, MidiMappingTarget::sostenutoPedal()), true);
    m.setChannel(-1);
  });
  ASSERT_EQ(dispatcher.tableSize(), 4u);

  struct Timed {
    uint32_t time;
    std::vector<uint8_t> bytes;
  };
  // Two audio blocks of device MIDI.
  const std::vector<std::vector<Timed>> blocks = {
      {{0, {0x90, 0x3C, 0x64}},   // key down C3
       {10, {0xB0, 0x40, 0x7F}},  // sustain down
       {20, {0x80, 0x3C, 0x00}},  // key up
       {30, {0x99, 0x24, 0x40}},  // stop toggle (row 1, stop 4 is drawn: retire it)
       {31, {0x89, 0x24, 0x40}},  // its note off is no mapping: ordinary key up on channel 9
       {40, {0xB0, 0x42, 0x40}}},  // sostenuto down
      {{0, {0x91, 0x25, 0x01}},   // stop toggle (row 0, stop 2 not drawn: draw it)
       {5, {0xB0, 0x40, 0x00}},   // sustain up
       {6, {0xB0, 0x42, 0x10}},   // sostenuto up
       {7, {0xB0, 0x07, 0x50}},   // volume: an event that has no effect
       {8, {0xB0, 0x78, 0x00}},   // all sounds off
       {9, {0xB2, 0x7B, 0x00}}},  // all notes off on channel 2
  };
  MidiParser parser;
  struct Route : sigslot::HasSlots {
    MidiDispatcher* d;
    void onMessage(const MidiMsg& m, uint32_t t) { d->dispatch(m, t); }
  } route;
  // Must be set before the first parse, since onMessage uses it for each message the parser emits.
  route.d = &dispatcher;
  parser.messages.connect(&route, &Route::onMessage);
  std::vector<std::string> got;
  for (const auto& block : blocks) {
    for (const Timed& e : block) {
      parser.parse(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), e.time);
    }
    // Releases the block's last message, so that its event comes before this block's "--" marker
    // and not after the next block's first message.
    dispatcher.flush();
    for (const std::string& s : texts(organ.take())) got.push_back(s);
    got.push_back("--");
  }
  // The first key has value 0x64 = 100, and 100 / 128 = 0.78125. The pedals count as down at 0x7F
  // and 0x40 and as up at 0x10 and 0x00; the state is the last field, and their events carry
  // channel 65535.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0/0/60/0.78125/0/-1/-1/-1/0",
                     "4/65535/-1/0/10/-1/-1/-1/1",
                     "1/0/60/0/20/-1/-1/-1/0",
                     "2/0/-1/0/30/1/-1/4/0",
                     "1/9/36/0.5/31/-1/-1/-1/0",
                     "5/65535/-1/0/40/-1/-1/-1/1",
                     "--",
                     "2/0/-1/0/0/0/-1/2/1",
                     "4/65535/-1/0/5/-1/-1/-1/0",
                     "5/65535/-1/0/6/-1/-1/-1/0",
                     "-1/0/0/0/7/-1/-1/-1/0",
                     "9/0/0/0/0/-1/-1/-1/0",
                     "8/2/0/0/9/-1/-1/-1/0",
                     "--",
                 }));
}

// Counts its calls; optionally records the range it was given.
class CountingAction : public IMidiMappingAction {
 public:
  // Keeps the pointer and not a copy, so the text must outlive the action. The tests pass string
  // literals.
  explicit CountingAction(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  // Posts nothing to the organ, so a mapped message leaves no event behind and the call counter is
  // the only trace that the action ran.
  int32_t apply(const MidiMsg&, std::pair<int32_t, int32_t> range, const MidiMappingTarget&,
                uint32_t, void*) override {
    ++calls;
    lastRange = range;
    return 0;
  }
  int calls = 0;
  std::pair<int32_t, int32_t> lastRange{0, 0};

 private:
  const char* name_;
};

// Does not check that the action exists, which lets a test map a note to a name that is not
// registered.
MidiMappingTarget named(const char* action) {
  MidiMappingTarget t;
  t.action = action;
  return t;
}

TEST_F(MidiDispatcherTest, MappedMessagesPostNoKeyEvents) {
  auto* a = new CountingAction("A");
  a->enabled = false;
  dispatcher.registerAction(a);
  editMappings([](MidiMappings& m) {
    m.setMapping(mapping(MidiMsg::NoteOn, 40, named("A")), false);
    m.setMapping(mapping(MidiMsg::NoteOn, 41, named("Unregistered")), false);
  });
  // Only the mapping to A gets an entry. Note 41 names an action that is not registered, so it
  // plays as an ordinary key, while the disabled A keeps its entry and swallows note 40.
  EXPECT_EQ(dispatcher.tableSize(), 1u);
  dispatcher.dispatch(note(true, 40, 64, 0), 0);
  dispatcher.dispatch(note(true, 41, 64, 0), 1);
  dispatcher.flush();
  EXPECT_EQ(a->calls, 0);  // disabled, but the message still counts as mapped
  EXPECT_EQ(texts(organ.take()), std::vector<std::string>{"0/0/41/0.5/1/-1/-1/-1/0"});
}

TEST_F(MidiDispatcherTest, RangesApplyToControllersAndNotesOnly) {
  auto* a = new CountingAction("A");
  auto* b = new CountingAction("B");
  dispatcher.registerAction(a);
  dispatcher.registerAction(b);
  editMappings([](MidiMappings& m) {
    m.setMapping(mapping(MidiMsg::NoteOn, 40, named("A"), false, 1, 63), false);
    m.setMapping(mapping(MidiMsg::Controller, 7, named("B"), false, 10, -1), false);
    m.setMapping(mapping(MidiMsg::NoteOff, 40, named("B"), false, 1, 2), false);
  });
  dispatcher.dispatch(note(true, 40, 50, 0), 0);
  dispatcher.dispatch(note(true, 40, 100, 0), 1);
  dispatcher.dispatch(MidiMsg(MidiMsg::NoteOn, 40, 50 << 7, 14, 0), 2);  // 14 bits: 50
  dispatcher.dispatch(MidiMsg(MidiMsg::Controller, 7, 20, 7, 0), 3);     // max -1: never
  dispatcher.dispatch(note(false, 40, 100, 0), 4);  // range not looked at for note off
  dispatcher.flush();
  // Value 50 lies within 1 to 63 and runs A, but 100 does not and plays as a key, seen below as
  // 0@1. The 14-bit value 50 << 7 = 6400 is reduced to 50 before it is compared, which gives the
  // second call.
  EXPECT_EQ(a->calls, 2);
  EXPECT_EQ(a->lastRange, (std::pair<int32_t, int32_t>{1, 63}));
  // The single call is the note off, which runs B although its value of 100 is outside 1 to 2. The
  // controller value 20 is above the maximum of -1, so that message is treated as unmapped and
  // shows up as -1@3.
  EXPECT_EQ(b->calls, 1);
  std::vector<std::string> kinds;
  for (const EngineEvent& e : organ.take()) kinds.push_back(sformat("%d@%lld", e.type, (long long)e.time));
  EXPECT_EQ(kinds, (std::vector<std::string>{"0@1", "-1@3"}));
}

TEST_F(MidiDispatcherTest, PriorityMappingsExcludeOrdinaryOnes) {
  auto* a = new CountingAction("A");
  auto* b = new CountingAction("B");
  auto* p = new CountingAction("P");
  dispatcher.registerAction(a);
  dispatcher.registerAction(b);
  dispatcher.registerAction(p);
  editMappings([](MidiMappings& m) {
    m.setMapping(mapping(MidiMsg::Controller, 7, named("A")), false);
    // Number -1 matches any controller, so B would take controller 8 too if the priority mapping
    // for it did not exclude ordinary ones.
    m.setMapping(mapping(MidiMsg::Controller, -1, named("B")), false);
    m.setMapping(mapping(MidiMsg::Controller, 8, named("P"), true), false);
  });
  dispatcher.dispatch(MidiMsg(MidiMsg::Controller, 7, 1, 7, 0), 0);  // A and B
  dispatcher.dispatch(MidiMsg(MidiMsg::Controller, 8, 1, 7, 0), 0);  // P only
  dispatcher.flush();
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(p->calls, 1);
  // Both messages were mapped, so neither is posted as a controller event.
  EXPECT_TRUE(organ.take().empty());
}

TEST_F(MidiDispatcherTest, SyncKeepsTheHeldMessage) {
  dispatcher.dispatch(note(true, 60, 64, 0), 0);
  dispatcher.syncMappings();  // unchanged set, no new action: nothing happens
  dispatcher.flush();
  EXPECT_EQ(organ.take().size(), 1u);

  dispatcher.dispatch(note(true, 61, 64, 0), 0);
  // A new name alone is enough for the sync to adopt the edited set. Note 61 is already held at
  // this point and has to survive the change of table.
  editMappings([](MidiMappings& m) { m.setName("changed"); });
  dispatcher.flush();
  EXPECT_EQ(organ.take().size(), 1u);  // processed under the new table
  EXPECT_EQ(dispatcher.mappings().name(), "changed");

  dispatcher.dispatch(note(true, 62, 64, 0), 0);
  dispatcher.registerAction(new CountingAction("late"));
  dispatcher.syncMappings();  // a new action rebuilds even for the same set
  dispatcher.flush();
  EXPECT_EQ(organ.take().size(), 1u);
}

TEST_F(MidiDispatcherTest, ReplacedActionTakesOverAtTheNextSync) {
  auto* first = new CountingAction("A");
  dispatcher.registerAction(first);
  editMappings([](MidiMappings& m) { m.setMapping(mapping(MidiMsg::NoteOn, 40, named("A")), false); });
  // Shares its name with the first action and so replaces it, but both objects exist until the
  // next sync.
  auto* second = new CountingAction("A");
  dispatcher.registerAction(second);  // the table in force still calls the first one
  dispatcher.dispatch(note(true, 40, 64, 0), 0);
  dispatcher.flush();
  // Has to be read before the sync below, after which this pointer must no longer be used.
  EXPECT_EQ(first->calls, 1);
  dispatcher.syncMappings();  // deletes the first one
  dispatcher.dispatch(note(true, 40, 64, 0), 0);
  dispatcher.flush();
  EXPECT_EQ(second->calls, 1);
}

TEST_F(MidiDispatcherTest, OtherThreadsGoThroughTheBoundedQueue) {
  // Held by the audio thread as its look-ahead. Messages dispatched on the other thread do not
  // push it out.
  dispatcher.dispatch(note(true, 70, 64, 0), 1);
  std::thread keyboard([&] {
    // More messages than the queue can hold, so that the overflow is exercised. The newest ones
    // are lost and the oldest are kept.
    for (int i = 0; i < 1100; ++i) dispatcher.dispatch(note(true, i % 128, 64, 0), 2);
  });
  keyboard.join();
  EXPECT_TRUE(organ.take().empty());  // nothing runs outside the audio thread
  dispatcher.flush();
  const std::vector<EngineEvent> events = organ.take();
  ASSERT_EQ(events.size(), 1u + MidiDispatcher::kQueueCapacity);  // the rest was dropped
  // The held note comes out ahead of the queue, so the queued message i ends up at events[i + 1].
  // Thus events[1024] is i = 1023, whose note is 1023 % 128 = 127.
  EXPECT_EQ(events[0].note, 70);
  EXPECT_EQ(events[1].note, 0);
  EXPECT_EQ(events[1024].note, 1023 % 128);
}

TEST_F(MidiDispatcherTest, DispatchAndFlushAllocateNothing) {
  registerShellActions();
  editMappings([](MidiMappings& m) {
    m.setMapping(mapping(MidiMsg::Controller, 64, MidiMappingTarget::sustainPedal()), true);
    m.setMapping(mapping(MidiMsg::NoteOn, 36, MidiMappingTarget::toggleStop(0, 1)), true);
  });
  // Room for the events is reserved beforehand, so that recording them does not add to the count.
  organ.reserve(64);
  monitor.got.reserve(64);
  dispatcher.monitors.disconnectAll();
  MidiParser parser;
  struct Route : sigslot::HasSlots {
    MidiDispatcher* d;
    void onMessage(const MidiMsg& m, uint32_t t) { d->dispatch(m, t); }
  } route;
  route.d = &dispatcher;
  parser.messages.connect(&route, &Route::onMessage);
  const uint8_t stream[][3] = {{0x90, 0x3C, 0x40}, {0xB0, 0x40, 0x7F}, {0x90, 0x24, 0x40},
                               {0x80, 0x3C, 0x00}, {0xB0, 0x07, 0x10}, {0xB0, 0x78, 0x00}};
  {
    // Covers parsing, dispatching and flushing only. Mappings and connections are set up before
    // it, and take() follows after the scope has closed.
    test::MallocCounter counter;
    for (const auto& b : stream) parser.parse(b, 3, 0);
    dispatcher.flush();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.frees(), 0u);
  }
  // Each of the six messages yields one event, including the two that go through actions and the
  // volume change without effect. This shows that the zero counts were reached with the whole
  // stream handled.
  EXPECT_EQ(organ.take().size(), 6u);
}

TEST(MidiDispatcherErrors, NullPartnersAreInternalErrors) {
  // Each case passes just one null pointer, so that each partner's own check is the one that
  // fires.
  test::expectInternalError(
      [] {
        AllUserParams p;
        MidiDispatcher d(nullptr, &p);
      },
      "eng/mididispatcher.cc:15");
  test::expectInternalError(
      [] {
        RecordingOrgan o;
        MidiDispatcher d(&o, nullptr);
      },
      "eng/mididispatcher.cc:16");
}

TEST(MidiDispatcherErrors, OutOfOrderTableWarnsOnce) {
  // Runs in a child process, whose error output comes back in r.err and whose verdict comes back
  // as an exit status.
  const test::ChildResult r = test::runInChild([] {
    RecordingOrgan organ;
    AllUserParams params;
    MidiDispatcher d(&organ, &params);
    auto* a = new CountingAction("A");
    auto* p = new CountingAction("P");
    d.registerAction(a);
    d.registerAction(p);
    {
      AllUserParams::EditLock edit(params, AllUserParams::kPartMappings);
      // Unsorted on purpose: the ordinary mapping first. Valid digest, table out of order.
      params.mappings().setMapping(mapping(MidiMsg::Controller, 7, named("A")), false);
      // The priority mapping comes second, after an ordinary one for the same controller. Both
      // actions still run for each message, so two messages give two calls each.
      params.mappings().setMapping(mapping(MidiMsg::Controller, 7, named("P"), true), false);
      // Stands in for the sort() that editMappings would call, which would put the priority
      // mapping first and remove the condition under test.
      params.mappings().updateDigest();
    }
    d.syncMappings();
    // Makes this thread the audio thread before the first dispatch, as the fixture's constructor
    // does for the other tests.
    d.flush();
    d.dispatch(MidiMsg(MidiMsg::Controller, 7, 1, 7, 0), 0);
    d.dispatch(MidiMsg(MidiMsg::Controller, 7, 1, 7, 0), 0);
    d.flush();
    // The counts are checked inside the child, so a mismatch is passed on as status 3, and the
    // parent accepts only 0.
    if (a->calls != 2 || p->calls != 2) _exit(3);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.exitStatus;
  const std::string text = "[kjld]: You just found a bug in midifilter, please contact support\n";
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  // The first and the last occurrence are at the same position, so the text was printed exactly
  // once although two messages met the misordered table.
  EXPECT_EQ(r.err.find(text), r.err.rfind(text)) << r.err;
}

}  // namespace mididispatcher_test
}  // namespace vesk
