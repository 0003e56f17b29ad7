// The console's logic without windows: the notification queue on an injected clock, the MIDI
// state tracker, the level meter's reading and ballistics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>

#include "bas/env.h"
#include "plugin/midi_state_tracker.h"
#include "plugin/notifications.h"
#include "plugin/vu_meter.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

// ---- notifications --------------------------------------------------------------------------

struct QueueFixture {
  time_t now = 1000;
  // The clock lambda holds this fixture's address, so a fixture must stay where it was built.
  // Tests move time by changing now.
  NotificationBackend backend{[this] { return now; }};

  // Returns whether the queue took the message. With id -1 repeats are recognised by their text,
  // with another id by that id.
  bool post(const std::string& text, int id = -1, int display = 10) {
    NotificationMessage m;
    m.text = text;
    m.id = id;
    m.displaySeconds = display;
    return m.post(backend);
  }
  // Takes the queue's own item number, which is 1 for the first message posted, not the id given
  // to post(). Gives -1 once the item is gone.
  int stateOf(int itemId) const {
    for (const auto& i : backend.items())
      if (i.itemId == itemId) return i.state;
    return -1;
  }
};

// The clock reads 1000, 1002, 1008 and 1013. The message is first shown by the tick at 1002 and
// stays for 10 s, so at 1008 its 5 s guard is over but it still blocks a repeat, and the tick at
// 1013 expires it.
TEST(Notifications, RepeatsAreDroppedWhilePendingOrWithinTheirGuard) {
  QueueFixture q;
  EXPECT_TRUE(q.post("device lost"));
  q.now += 2;
  EXPECT_FALSE(q.post("device lost")) << "within 5 s";
  q.backend.tick();
  EXPECT_EQ(q.stateOf(1), NotificationBackend::kShown);
  q.now += 6;
  EXPECT_FALSE(q.post("device lost")) << "still shown after 5 s";
  q.now += 5;  // 14 s after showing: expired
  q.backend.tick();
  EXPECT_EQ(q.stateOf(1), NotificationBackend::kExpired);
  EXPECT_TRUE(q.post("device lost")) << "expired and past the guard";
  EXPECT_TRUE(q.post("another text"));

  // One id stands for one message whatever its text.
  EXPECT_TRUE(q.post("saving 10%", 7));
  EXPECT_FALSE(q.post("saving 20%", 7));
}

TEST(Notifications, DisplayTimeZeroStaysUntilDismissedById) {
  QueueFixture q;
  ASSERT_TRUE(q.post("recording", 3, 0));
  q.backend.tick();
  q.now += 3600;
  q.backend.tick();
  EXPECT_EQ(q.stateOf(1), NotificationBackend::kShown);
  // The 3 is the message's id, while stateOf(1) looks up the same message by item number.
  q.backend.dismiss(3);
  EXPECT_EQ(q.stateOf(1), NotificationBackend::kExpired);
}

TEST(Notifications, ExpiredItemsArePurgedPastThirtyOrWhenOld) {
  QueueFixture q;
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(q.post("message " + std::to_string(i), -1, 1));
  q.backend.tick();
  q.now += 2;
  // Expiring and purging take separate ticks: this one marks the items and removes none, the next
  // one removes just enough to get back to 30.
  q.backend.tick();  // all expire
  EXPECT_EQ(q.backend.items().size(), 31u);
  q.backend.tick();  // 31 > 30: expired ones go until 30 are left
  EXPECT_EQ(q.backend.items().size(), 30u);

  QueueFixture few;
  ASSERT_TRUE(few.post("old", -1, 1));
  few.backend.tick();
  few.now += 2;
  few.backend.tick();  // expired, posted at 1000
  few.now = 1300;
  ASSERT_TRUE(few.post("newer"));
  few.backend.tick();
  EXPECT_EQ(few.backend.items().size(), 2u) << "300 s older than the newest: kept";
  // Age counts from posting, not from expiry: 1301 - 1000 = 301 is over the limit, whereas 1301 -
  // 1002 would be 299 and keep the item.
  few.now = 1301;
  ASSERT_TRUE(few.post("newest"));
  few.backend.tick();
  const auto left = few.backend.items();
  ASSERT_EQ(left.size(), 2u) << "301 s older than the newest: purged";
  EXPECT_EQ(left[0].text, "newer");
}

TEST(Notifications, FormatCutsAt1023BytesWithoutBreakingUtf8) {
  const std::string ascii(2000, 'x');
  EXPECT_EQ(NotificationMessage::format("%s", ascii.c_str()).text.size(), 1023u);
  // 1022 bytes, then a two-byte letter cut in half by the limit.
  const std::string text = std::string(1022, 'a') + "\xc3\xa9" + "tail";
  const NotificationMessage m = NotificationMessage::format("%s", text.c_str());
  EXPECT_EQ(m.text.size(), 1023u);
  // Byte 1023 would be 0xc3, the first half of the letter. Alone it is invalid UTF-8, so a space
  // replaces it and the length stays 1023.
  EXPECT_EQ(m.text.back(), ' ');
  EXPECT_EQ(m.displaySeconds, 10);
  EXPECT_EQ(m.repeatGuardSeconds, 5);
  EXPECT_EQ(m.id, -1);
}

TEST(Notifications, WithoutADisplayEachMessageGoesToStderrOnce) {
  initBaseLibrary();
  const test::ChildResult out = test::runInChild([] {
    time_t now = 50;
    JuceNotificationBackend backend([&] { return now; });
    NotificationMessage m;
    // The angle brackets and the ampersand must come out unescaped.
    m.text = "MIDI input <gone> & back";
    m.post(backend);
    backend.tick();
    // The second tick finds the message already shown and must not print it again.
    backend.tick();
    now += 11;
    backend.tick();
    // The child reports a wrong state through its exit status, which the parent checks below.
    if (backend.items()[0].state != NotificationBackend::kExpired) _exit(3);
  });
  EXPECT_TRUE(out.exited && out.exitStatus == 0);
  EXPECT_EQ(out.err, "MIDI input <gone> & back\n");
}

// ---- MIDI state -----------------------------------------------------------------------------

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    registry.setParams(&params);
    tracker.attach(&registry);
  }
  // Detaching here, before the members are destroyed, means the registry is still alive when the
  // tracker leaves it.
  ~TrackerTest() override { tracker.detach(); }

  // The tracker is notified by hand, after the inner block has released the edit lock, so that it
  // picks up the new transposition.
  void setTransposition(int t) {
    {
      AllUserParams::EditLock lock(params, AllUserParams::kPartMappings);
      params.mappings().setTranspose(t);
    }
    ParamGroup g;
    g.clear();
    g.set(22, 1);
    tracker.paramsChanged(g);
  }
  void receive(uint8_t kind, int number, int channel) {
    tracker.midiEventsReceived({{MidiMsg(kind, number, 100, 7, static_cast<int8_t>(channel)), 0}});
  }
  void engine(int32_t type, int note, int32_t channel) {
    EngineEvent e;
    e.type = type;
    e.note = note;
    e.channel = channel;
    e.value = 1.0f;
    tracker.engineEventSent(e);
  }

  AllUserParams params;
  UIParamRegistry registry;
  MidiStateTracker tracker{nullptr};
};

TEST_F(TrackerTest, ReceivedNotesAreTransposedAndKeptInRange) {
  setTransposition(12);
  // 120 + 12 = 132 lies above the last key, 127. The note is dropped, neither clamped to 127 nor
  // shown untransposed at 120.
  receive(MidiMsg::NoteOn, 120, 0);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(tracker.keyMask(k), 0) << k;
  receive(MidiMsg::NoteOn, 100, 3);
  EXPECT_EQ(tracker.keyMask(112), 1u << 3);
  receive(MidiMsg::NoteOn, 100, 5);
  // A key's mask has one bit per channel, so the release on channel 3 leaves bit 5 set for the
  // channel still holding key 112.
  receive(MidiMsg::NoteOff, 100, 3);
  EXPECT_EQ(tracker.keyMask(112), 1u << 5);
  // Sent on channel 0, yet it also clears the note held on channel 5.
  receive(MidiMsg::AllNotesOff, 0, 0);
  EXPECT_EQ(tracker.keyMask(112), 0);
}

TEST_F(TrackerTest, EngineEventsMarkChannelsWithoutTransposition) {
  setTransposition(12);
  // An event without a channel stands for all 16, hence the full mask; the release on channel 2
  // then takes out just that bit.
  engine(EngineEvent::KeyDown, 60, EngineEvent::kNoChannel);
  EXPECT_EQ(tracker.keyMask(60), 0xffff);
  engine(EngineEvent::KeyUp, 60, 2);
  EXPECT_EQ(tracker.keyMask(60), 0xffff & ~(1u << 2));
  engine(EngineEvent::KeyDown, 61, 20);  // bit 20 lies outside the mask
  EXPECT_EQ(tracker.keyMask(61), 0);
  engine(EngineEvent::KeyDown, 128, 0);
  // Key 60 still has 15 channels set at this point, and a reset for channel 0 with note -1 clears
  // them all.
  engine(EngineEvent::Reset, -1, 0);
  EXPECT_EQ(tracker.keyMask(60), 0);
}

// ---- level meter ----------------------------------------------------------------------------

StatsEntry entry(int count, float peak, float minGain = 1.0f) {
  StatsEntry e;
  e.count = count;
  e.peak = peak;
  e.minGain = minGain;
  return e;
}

TEST(LevelMeter, ReadsTheNewestEntryAndAtMostFourOlderNonEmptyOnes) {
  StatsHistory h;
  h.position = 10;
  h.entries[9] = entry(0, 0.2f);      // newest complete: used whatever its count
  h.entries[8] = entry(0, 0.9f);      // empty: skipped but counted
  h.entries[7] = entry(4, 0.3f, 0.5f);
  h.entries[5] = entry(4, 0.4f);      // fourth older entry: the last visited
  h.entries[4] = entry(4, 1.5f);      // fifth older: out of reach
  // Position 10 is the slot to be written next, so reading starts at 9 and goes back over 8, 7, 6
  // and 5. The level is the largest of 0.2, 0.3 and 0.4, and the gain is the smallest one found.
  // Using the empty entry 8 would give 0.9, going one further back 1.5.
  const MeterReading r = readStatsHistory(h, -1);
  EXPECT_FLOAT_EQ(r.level, 0.4f);
  EXPECT_FLOAT_EQ(r.minGain, 0.5f);

  StatsHistory one;
  // A single entry with count 0 shows that the newest one is read even when empty.
  one.entries.assign(1, entry(0, 0.7f));
  EXPECT_FLOAT_EQ(readStatsHistory(one, -1).level, 0.7f);

  // The ring wraps: position 0 reads the last entry as newest.
  StatsHistory wrap;
  wrap.entries[127] = entry(1, 0.25f);
  EXPECT_FLOAT_EQ(readStatsHistory(wrap, -1).level, 0.25f);
  // An index of 0 or more reads that element of level, while -1 reads the peak, which is still
  // 0.25 here.
  wrap.entries[127].level[2] = 0.125f;
  EXPECT_FLOAT_EQ(readStatsHistory(wrap, 2).level, 0.125f);
}

TEST(LevelMeter, BarFollowsTheCubeRootOfTheLevel) {
  const int width = 101;
  const struct {
    float level;
    // The bar is (width - 1) times the cube root, so 0.125 gives 100 * 0.5 = 50. Levels above 1
    // stop at the right end.
    float bar;
  } cases[] = {{0.001f, 10.0f}, {0.125f, 50.0f}, {1.0f, 100.0f}, {3.0f, 100.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    MeterBallistics b;
    b.step({c.level, 1.0f}, width, true);
    EXPECT_NEAR(b.levelPosition, c.bar, 1e-3) << c.level;
    // Even level 0 sets the hold, because reaching the current position counts like a rise.
    EXPECT_EQ(b.holdTicks, 3);
  }
  MeterBallistics narrow;
  // With one pixel the scale is width - 1 = 0, so both positions stay at 0 even for full level and
  // zero gain.
  narrow.step({1.0f, 0.0f}, 1, true);
  EXPECT_EQ(meterRound(narrow.levelPosition), 0);
  EXPECT_EQ(meterRound(narrow.limiterPosition), 0);
}

TEST(LevelMeter, FallsAfterThreeHeldTicksByATenthAtLeastOnePixel) {
  MeterBallistics b;
  b.step({1.0f, 1.0f}, 101, true);
  // The first step set a hold of three ticks, which gives the three values of 100. After that a
  // tenth of the current position goes per tick: 100, 90, 81, 72.9.
  const float expected[] = {100, 100, 100, 90, 81, 72.9f};
  for (float e : expected) {
    b.step({0.0f, 1.0f}, 101, true);
    EXPECT_NEAR(b.levelPosition, e, 1e-3);
  }
  MeterBallistics low;
  // Set directly, the position comes with no hold, so it falls at once. A tenth of 5 is 0.5, below
  // the minimum of 1, hence 4.
  low.levelPosition = 5.0f;
  low.step({0.0f, 1.0f}, 101, true);
  EXPECT_FLOAT_EQ(low.levelPosition, 4.0f) << "at least one pixel per tick";
}

TEST(LevelMeter, LimiterMarkerRisesAtOnceAndFallsTwoPixelsPerTick) {
  MeterBallistics b;
  // The marker shows the gain reduction: (1 - 0.5) * 100 = 50.
  b.step({0.0f, 0.5f}, 101, true);
  EXPECT_FLOAT_EQ(b.limiterPosition, 50.0f);
  b.step({0.0f, 1.0f}, 101, true);
  EXPECT_FLOAT_EQ(b.limiterPosition, 48.0f);
  b.step({0.0f, 0.5f}, 101, false);
  EXPECT_FLOAT_EQ(b.limiterPosition, 0.0f) << "no limiter picture, no marker";
}

TEST(LevelMeter, ClipLampLightsOnlyAboveFullScaleAndFades) {
  // Exactly 1.0 is not clipping, so the counter just runs down. Anything above restarts it at 20
  // whatever is left, and at 0 it stays there, as the unsigned value must not wrap.
  EXPECT_EQ(stepClipCounter(20, 1.0f), 19u);
  EXPECT_EQ(stepClipCounter(3, 1.0001f), 20u);
  EXPECT_EQ(stepClipCounter(0, 0.5f), 0u);
  // Halves round away from zero, in both directions.
  EXPECT_EQ(meterRound(2.5f), 3);
  EXPECT_EQ(meterRound(-2.5f), -3);
  EXPECT_EQ(meterRound(2.49f), 2);
}

}  // namespace
}  // namespace vesk
