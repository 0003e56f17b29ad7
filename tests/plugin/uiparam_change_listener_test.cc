/*
 * Checks how a registry passes parameter, MIDI and engine notifications to the listeners attached
 * to it. The fixture attaches `first` to a registry that holds a set of parameters, and most tests
 * add listeners by constructing them from `first`, so that a call on `first` travels through the
 * shared registry to the others. Recorders store what reaches them, and the tests compare those
 * records with the listener count and the parameters' change counter. The last test covers
 * lifetime mistakes that must end in an internal error.
 */
#include "plugin/uiparam_change_listener.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/eng/expect_fatal.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

struct Recorder : UIParamChangeListener {
  using UIParamChangeListener::UIParamChangeListener;
  void paramsChanged(const ParamGroup& changed) override {
    calls.push_back(changed);
    // The change is stored before the hook runs, so a listener that detaches itself in the hook
    // has still recorded the call.
    if (onChange) onChange();
  }
  std::vector<ParamGroup> calls;
  std::function<void()> onChange;
};

struct MidiRecorder : Recorder {
  using Recorder::Recorder;
  void midiEventsReceived(const std::vector<MidiEventRecord>& events) override {
    // Counts records, not batches: one call with 3 events adds 3.
    midi += static_cast<int>(events.size());
  }
  void engineEventSent(const EngineEvent& event) override { engine.push_back(event.type); }
  int midi = 0;
  std::vector<int32_t> engine;
};

class ParamListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.setParams(&params);
    first.attach(&registry);
  }
  void TearDown() override { first.detach(); }
  AllUserParams params;
  UIParamRegistry registry;
  // Declared after the registry and so destroyed before it. A registry deleted while a listener is
  // attached is an internal error.
  MidiRecorder first{nullptr};
};

TEST_F(ParamListenerTest, ListenersJoinFromAttachedSourcesOnly) {
  Recorder fromNull(nullptr);
  Recorder fromDetached(&fromNull);
  EXPECT_EQ(fromNull.registry(), nullptr);
  EXPECT_EQ(fromDetached.registry(), nullptr);
  {
    Recorder joined(&first);
    EXPECT_EQ(joined.registry(), &registry);
    EXPECT_EQ(registry.listenerCount(), 2u);
  }
  // Destroying `joined` at the end of the block also took it out of the registry.
  EXPECT_EQ(registry.listenerCount(), 1u);
}

TEST_F(ParamListenerTest, ParameterNotificationsCountOneChangeAndHonourExcludeSelf) {
  Recorder other(&first);
  for (const bool excludeSelf : {true, false}) {
    first.calls.clear();
    other.calls.clear();
    const uint32_t before = params.changeCounter();
    first.notifyGroupChanged(excludeSelf, ParamGroup::kVolume);
    // The counter rises once per notification, not once per listener reached: with excludeSelf
    // false two recorders are called and it still grows by 1.
    EXPECT_EQ(params.changeCounter(), before + 1);
    EXPECT_EQ(first.calls.size(), excludeSelf ? 0u : 1u);
    ASSERT_EQ(other.calls.size(), 1u);
    EXPECT_TRUE(other.calls[0].test(ParamGroup::kVolume));
    EXPECT_FALSE(other.calls[0].test(ParamGroup::kPedals));
  }
  // Callers may already hold part 1: the part locks are recursive.
  AllUserParams::Lock held(params, AllUserParams::kPartUser);
  first.notifyGroupChanged(true, ParamGroup::kMix);
  // The last pass of the loop left one call in `other`, and this notification adds the second.
  EXPECT_EQ(other.calls.size(), 2u);
}

TEST_F(ParamListenerTest, MidiAndEngineEventsReachTheRightListeners) {
  MidiRecorder other(&first);
  Recorder plain(&first);
  const std::vector<MidiEventRecord> events(3);
  // The flag has the opposite sense to excludeSelf above: false leaves the sender out, true
  // includes it.
  first.notifyMidiEvents(events, false);
  EXPECT_EQ(first.midi, 0);
  EXPECT_EQ(other.midi, 3);
  first.notifyMidiEvents(events, true);
  EXPECT_EQ(first.midi, 3);
  const uint32_t before = params.changeCounter();
  // Engine events have no such flag. They reach the sender too, and they leave the parameter
  // change counter alone.
  first.notifyEngineEvent(EngineEvent::sustain(64, 0));
  EXPECT_EQ(first.engine, std::vector<int32_t>{EngineEvent::Sustain});
  EXPECT_EQ(other.engine, std::vector<int32_t>{EngineEvent::Sustain});
  EXPECT_EQ(params.changeCounter(), before);
  EXPECT_TRUE(plain.calls.empty());
}

TEST_F(ParamListenerTest, JoiningAndLeavingDuringAWalkAreSafe) {
  Recorder leaver(&first);
  Recorder late(nullptr);
  // Attached right behind `leaver`, so it shows that removing an entry in mid-walk does not make
  // the walk skip the next one.
  Recorder afterLeaver(&first);
  // The first callback adds a listener (reached in the same pass) and removes one that has
  // not been called yet (never called).
  first.onChange = [&] {
    late.attach(&registry);
    leaver.detach();
    first.onChange = nullptr;
  };
  first.notifyGroupChanged(false, ParamGroup::kMix);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(leaver.calls.empty());
  EXPECT_EQ(afterLeaver.calls.size(), 1u);
  EXPECT_EQ(late.calls.size(), 1u);
  // `first`, `afterLeaver` and `late` remain.
  EXPECT_EQ(registry.listenerCount(), 3u);
  // A listener leaving from inside its own callback.
  afterLeaver.onChange = [&] { afterLeaver.detach(); };
  first.notifyGroupChanged(true, ParamGroup::kMix);
  // `late` comes after `afterLeaver`, so its second call proves that the walk went on after a
  // listener removed itself.
  EXPECT_EQ(late.calls.size(), 2u);
  EXPECT_EQ(registry.listenerCount(), 2u);
  late.detach();
}

TEST(ParamListenerErrors, BrokenLifetimesAreInternalErrors) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"plugin/uiparam_change_listener.cc:57", [] {
         auto* registry = new UIParamRegistry;
         Recorder* left = new Recorder(nullptr);
         left->attach(registry);
         // `left` is still attached here, which is the error under test.
         delete registry;
       }},
      {"plugin/uiparam_change_listener.cc:99", [] {
         UIParamRegistry registry;
         Recorder r(nullptr);
         r.attach(&registry);
         // Attaching twice is an error even when the registry is the same one.
         r.attach(&registry);
       }},
  };
  for (const auto& [where, body] : cases) test::expectInternalError(body, where);
}

}  // namespace
}  // namespace vesk
