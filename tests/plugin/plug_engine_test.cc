// The plug engine's parts that work without the organ: the blackboard of dispatched MIDI, the
// flip-flap of changed groups, and the three mapping actions behind the real dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eng/all_user_params.h"
#include "eng/flipflap.h"
#include "eng/midi_mapping_actions.h"
#include "eng/mididispatcher.h"
#include "eng/rtblackboard.h"
#include "tests/eng/recording_organ.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// The board has a fixed room of 1024 messages between two swaps. A message beyond that is refused
// with false instead of making the list grow.
TEST(RtBlackboard, Keeps1024MessagesBetweenSwapsWithoutAllocating) {
  RtBlackboard board;
  const MidiMsg msg(MidiMsg::NoteOn, 60, 100, 7, 0);
  {
    // The counter covers only this block, so the set-up before it may allocate.
    test::MallocCounter counter;
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(board.post(msg, i * 0.001)) << i;
    EXPECT_FALSE(board.post(msg, 2.0)) << "the 1025th";
    EXPECT_EQ(counter.count(), 0u);
  }
  const std::vector<RtBlackboard::Entry>& taken = board.swap();
  ASSERT_EQ(taken.size(), 1024u);
  // The last message kept is number 1023, posted at 1023 x 0.001 = 1.023. The refused one at 2.0
  // is not there.
  EXPECT_DOUBLE_EQ(taken[1023].time, 1.023);
  // The emptied list takes the next tick's messages, again without allocating.
  {
    test::MallocCounter counter;
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(board.post(msg, 0.0));
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(board.swap().size(), 1024u);
  // A second swap with nothing posted in between must not hand out the old messages again.
  EXPECT_TRUE(board.swap().empty());
}

TEST(FlipFlap, HandsOverEveryMaskProducedSinceTheLastConsume) {
  FlipFlap flip;
  ParamGroup a, b, none;
  a.set(0, 1);
  b.set(22, 1);
  // The second mask names the changes meant for the UI. Group 22 is produced without it, so it
  // shows up as changed but not in toUI.
  EXPECT_TRUE(flip.produce(a, a));
  EXPECT_TRUE(flip.produce(b, none));
  // Both masks produced above arrive merged in one consume. They are read here before the next
  // consume, which has to come back empty.
  const FlipFlap::Masks& got = flip.consume();
  EXPECT_TRUE(got.changed[0] && got.changed[22]);
  EXPECT_TRUE(got.toUI[0]);
  EXPECT_FALSE(got.toUI[22]);
  EXPECT_FALSE(flip.consume().changed.test(ParamGroup::kAll));
}

// The text must be a whole decimal number with an optional sign. Spaces, hex and fractions are
// refused, and so is 2147483648, one past the largest int32.
TEST(MappingActions, DecimalArgumentsTable) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"17", true, 17},          {"-3", true, -3},
      {"+4", true, 4},          {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},                    {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
      {"", false, 0},           {"-", false, 0},           {" 1", false, 0},
      {"1 ", false, 0},         {"0x10", false, 0},        {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    // The odd start value shows that a failed parse leaves the output alone instead of setting it
    // to 0.
    int32_t v = 12345;
    EXPECT_EQ(parseDecimalInt32(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

// The dispatcher with the shell's three actions over a recording organ.
struct Route {
  Route() {
    // The pointer is kept so that tests can later ask this action for its last row and stop or for
    // its report.
    toggle = new StopToggleAction(&organ);
    dispatcher.registerAction(toggle);
    dispatcher.registerAction(new SostenutoPedalAction(&organ));
    dispatcher.registerAction(new SustainPedalAction(&organ));
  }
  // Adds one mapping under the lock and sorts the list again. The dispatcher works with the new
  // mappings after syncMappings, which the tests call once all are added.
  void map(const MidiMsg& source, const MidiMappingTarget& target) {
    AllUserParams::EditLock lock(params, AllUserParams::kPartMappings);
    MidiMapping m;
    m.source = source;
    m.target = target;
    params.mappings().setMapping(m, false);
    params.mappings().sort();
  }
  // Dispatches at time 7, which the events carry on, and flushes so that they reach the organ
  // before the test takes them.
  void play(const MidiMsg& msg) {
    dispatcher.dispatch(msg, 7);
    dispatcher.flush();
  }
  test::RecordingOrgan organ;
  AllUserParams params;
  // Declared after the organ and the parameters because it takes their addresses. It is also
  // destroyed before them.
  MidiDispatcher dispatcher{&organ, &params};
  StopToggleAction* toggle;
};

TEST(MappingActions, ToggleStopInvertsTheReportedStateAndPedalsFollowTheValue) {
  Route r;
  r.map(MidiMsg(MidiMsg::NoteOn, 40, 64, 7, -1), MidiMappingTarget::toggleStop(0, 1));
  r.map(MidiMsg(MidiMsg::Controller, 64, 0, 7, -1), MidiMappingTarget::sustainPedal());
  r.map(MidiMsg(MidiMsg::Controller, 66, 0, 7, -1), MidiMappingTarget::sostenutoPedal());
  r.dispatcher.syncMappings();

  r.play(MidiMsg(MidiMsg::NoteOn, 40, 90, 7, 5));  // any channel
  // The toggle goes by the state the organ reports. The first press sends on = 1, and only this
  // call makes the organ report the stop as on, so the second sends 0.
  r.organ.setStop(0, 1, true);
  r.play(MidiMsg(MidiMsg::NoteOn, 40, 90, 7, 0));
  r.play(MidiMsg(MidiMsg::Controller, 64, 127, 7, 0));
  r.play(MidiMsg(MidiMsg::Controller, 64, 0, 7, 0));
  // The value 64 already counts as pressed, like 127 above.
  r.play(MidiMsg(MidiMsg::Controller, 66, 64, 7, 0));
  const std::vector<EngineEvent> events = r.organ.take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, EngineEvent::StopChange);
  EXPECT_EQ(events[0].keyboard, 0);
  EXPECT_EQ(events[0].stop, 1);
  EXPECT_EQ(events[0].on, 1);
  EXPECT_EQ(events[0].time, 7);
  EXPECT_EQ(events[1].on, 0);
  EXPECT_EQ(events[2].type, EngineEvent::Sustain);
  EXPECT_EQ(events[2].on, 1);
  EXPECT_EQ(events[3].type, EngineEvent::Sustain);
  EXPECT_EQ(events[3].on, 0);
  EXPECT_EQ(events[4].type, EngineEvent::Sostenuto);
  EXPECT_EQ(events[4].on, 1);
  EXPECT_EQ(r.toggle->row(), 0);
  EXPECT_EQ(r.toggle->stop(), 1);
}

TEST(MappingActions, ToggleStopWithABadArgumentIsDisabledWithOneWarning) {
  Route r;
  MidiMappingTarget bad = MidiMappingTarget::toggleStop(0, 1);
  // Not a decimal number, so the action cannot tell which stop is meant.
  bad.secondArgument = "one";
  r.map(MidiMsg(MidiMsg::NoteOn, 41, 64, 7, -1), bad);
  r.map(MidiMsg(MidiMsg::NoteOn, 42, 64, 7, -1), MidiMappingTarget::toggleStop(0, 2));
  r.dispatcher.syncMappings();

  testing::internal::CaptureStderr();
  // Three rounds show that the bad mapping does not warn on each press and does not disturb the
  // good one.
  for (int i = 0; i < 3; ++i) {
    r.play(MidiMsg(MidiMsg::NoteOn, 41, 100, 7, 0));
    r.play(MidiMsg(MidiMsg::NoteOn, 42, 100, 7, 0));
  }
  r.toggle->reportDisabled();
  // The second report has nothing new to say and must stay silent.
  r.toggle->reportDisabled();
  const std::string err = testing::internal::GetCapturedStderr();

  // The sound mapping still toggles; the bad one posts nothing and warns once.
  const std::vector<EngineEvent> events = r.organ.take();
  ASSERT_EQ(events.size(), 3u);
  for (const EngineEvent& e : events) EXPECT_EQ(e.stop, 2);
  // Counts line ends, so exactly one warning may have been printed in all.
  size_t lines = 0;
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("ToggleStop"), std::string::npos) << err;
  EXPECT_NE(err.find("\"one\""), std::string::npos) << err;
}

TEST(MappingActions, ApplyingAllocatesNothing) {
  Route r;
  // Room for the recorded events is made beforehand, so the recorder itself does not add to the
  // count.
  r.organ.reserve(64);
  MidiMappingTarget bad = MidiMappingTarget::toggleStop(0, 1);
  bad.firstArgument = std::string(200, 'x');  // longer than a report keeps
  r.map(MidiMsg(MidiMsg::NoteOn, 41, 64, 7, -1), bad);
  r.map(MidiMsg(MidiMsg::NoteOn, 40, 64, 7, -1), MidiMappingTarget::toggleStop(0, 1));
  r.map(MidiMsg(MidiMsg::Controller, 64, 0, 7, -1), MidiMappingTarget::sustainPedal());
  r.dispatcher.syncMappings();
  r.dispatcher.flush();  // the first flush names the audio thread
  {
    test::MallocCounter counter;
    // The bad mapping is played as well: noting it for the report must not allocate either. The
    // report is printed later, outside the counted block.
    r.play(MidiMsg(MidiMsg::NoteOn, 41, 100, 7, 0));
    r.play(MidiMsg(MidiMsg::NoteOn, 40, 100, 7, 0));
    r.play(MidiMsg(MidiMsg::Controller, 64, 127, 7, 0));
    EXPECT_EQ(counter.count(), 0u);
  }
  testing::internal::CaptureStderr();
  r.toggle->reportDisabled();
  // At least 39 of the 200 letters must stand directly before the closing quote.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string(39, 'x') + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace vesk
