/*
 * Feeds raw MIDI bytes to the parser and checks the messages it emits, then checks the texts and
 * defaults of such messages. One parse() call takes one message as input; results leave through
 * the parser's signal, and a connected Recorder stores them with their time. The parser keeps its
 * parameter selection and tag between calls, so the case tables use a fresh parser per case, while
 * run() in the fixture shares one parser over its inputs. Two tests need more set-up: one reads
 * warnings from a child process, another counts allocations.
 */
#include "eng/midimsg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/eng/expect_fatal.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using Bytes = std::vector<uint8_t>;

struct Received {
  MidiMsg msg;
  uint32_t time;
};

struct Recorder : sigslot::HasSlots {
  // Stores a copy, so the result stays readable after the signal returns. The push_back may
  // allocate, which matters to the allocation test below.
  void onMessage(const MidiMsg& m, uint32_t t) { got.push_back({m, t}); }
  std::vector<Received> got;
};

// Channels count from 0 here, and -1 stands for a message without a channel. The tag stays at its
// default of 255.
MidiMsg msg(uint8_t kind, int32_t number, int32_t value, uint8_t bits, int8_t channel) {
  return MidiMsg(kind, number, value, bits, channel);
}

class MidiParserTest : public ::testing::Test {
 protected:
  MidiParserTest() { parser.messages.connect(&rec, &Recorder::onMessage); }

  // Parses each input at its index as time and returns what the last one emitted.
  std::vector<MidiMsg> run(const std::vector<Bytes>& inputs) {
    // Cleared for each input along with rec.got, so earlier inputs serve just to set the parser's
    // state and an empty input list returns nothing.
    std::vector<MidiMsg> last;
    for (size_t i = 0; i < inputs.size(); ++i) {
      rec.got.clear();
      // Copy into an exact-size heap block so that ASan sees any read past the end.
      std::vector<uint8_t> exact(inputs[i]);
      exact.shrink_to_fit();
      parser.parse(exact.data(), static_cast<uint32_t>(exact.size()), static_cast<uint32_t>(i));
      last.clear();
      for (const Received& r : rec.got) {
        EXPECT_EQ(r.time, i);
        last.push_back(r.msg);
      }
    }
    return last;
  }

  MidiParser parser;
  // Members are destroyed in reverse order, so the recorder goes before the parser it is connected
  // to.
  Recorder rec;
};

TEST_F(MidiParserTest, DecodesEveryChannelMessageKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<MidiMsg> expected;
  };
  // The low four bits of the status byte give the channel, so 0x9F is channel 15. Data bytes lose
  // their top bit: 0xBC becomes 0x3C, or 60, and 0xE4 becomes 0x64, or 100. Pitch bend sends its
  // low part first, so 0x01 0x40 gives 64 * 128 + 1 = 0x2001. A note on with velocity 0 is
  // reported as a note off.
  const std::vector<Case> cases = {
      {"note on", {0x9F, 0x3C, 0x64}, {msg(MidiMsg::NoteOn, 60, 100, 7, 15)}},
      {"note on velocity 0", {0x90, 0x3C, 0x00}, {msg(MidiMsg::NoteOff, 60, 0, 7, 0)}},
      {"note off keeps velocity", {0x83, 0x40, 0x22}, {msg(MidiMsg::NoteOff, 64, 0x22, 7, 3)}},
      {"data bytes masked", {0x90, 0xBC, 0xE4}, {msg(MidiMsg::NoteOn, 60, 100, 7, 0)}},
      {"poly pressure", {0xA2, 0x30, 0x11}, {msg(MidiMsg::NoteAftertouch, 48, 17, 7, 2)}},
      {"channel pressure", {0xD5, 0x7F}, {msg(MidiMsg::Aftertouch, 0, 127, 7, 5)}},
      {"program change", {0xC9, 0x00}, {msg(MidiMsg::ProgramChange, 0, 0, 0, 9)}},
      {"pitch bend", {0xE1, 0x01, 0x40}, {msg(MidiMsg::PitchBend, 0, 0x2001, 14, 1)}},
      {"controller 7", {0xB0, 0x07, 0x64}, {msg(MidiMsg::Controller, 7, 100, 7, 0)}},
      {"controller 64", {0xB0, 0x40, 0x7F}, {msg(MidiMsg::Controller, 64, 127, 7, 0)}},
      {"controller 119", {0xB0, 0x77, 0x01}, {msg(MidiMsg::Controller, 119, 1, 7, 0)}},
      {"all sounds off", {0xB4, 0x78, 0x00}, {msg(MidiMsg::AllSoundsOff, 0, 0, 0, 4)}},
      {"all controllers off", {0xB0, 0x79, 0x00}, {msg(MidiMsg::AllControllersOff, 0, 0, 0, 0)}},
      {"all notes off 123", {0xB0, 0x7B, 0x00}, {msg(MidiMsg::AllNotesOff, 0, 0, 0, 0)}},
      {"omni on 125", {0xB1, 0x7D, 0x00}, {msg(MidiMsg::AllNotesOff, 0, 0, 0, 1)}},
      {"poly on 127", {0xB0, 0x7F, 0x00}, {msg(MidiMsg::AllNotesOff, 0, 0, 0, 0)}},
      {"increment ignored", {0xB0, 0x60, 0x00}, {}},
      {"decrement ignored", {0xB0, 0x61, 0x00}, {}},
      {"data entry LSB ignored", {0xB0, 0x26, 0x00}, {}},
      {"local control ignored", {0xB0, 0x7A, 0x00}, {}},
      {"data entry without selection", {0xB0, 0x06, 0x10}, {}},
      {"lone status byte", {0x90}, {}},
      {"short note", {0x90, 0x3C}, {}},
      {"short program change", {0xC0}, {}},
      {"data byte first", {0x3C, 0x64, 0x00}, {}},
      {"system common", {0xF2, 0x00, 0x00}, {}},
      {"real time", {0xF8}, {}},
      {"short sysex", {0xF0, 0x7F}, {}},
  };
  for (const Case& c : cases) {
    // A fresh parser keeps a parameter selection from leaking into the next case.
    MidiParser fresh;
    Recorder r;
    fresh.messages.connect(&r, &Recorder::onMessage);
    Bytes exact(c.bytes);
    fresh.parse(exact.data(), static_cast<uint32_t>(exact.size()), 77);
    // Must be an ASSERT: the loop below indexes r.got by the expected count and would read past
    // its end if fewer messages arrived.
    ASSERT_EQ(r.got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(r.got[i].msg, c.expected[i]) << c.name;
      EXPECT_EQ(r.got[i].msg.tag, 255) << c.name;
      EXPECT_EQ(r.got[i].time, 77u) << c.name;
    }
  }
}

TEST_F(MidiParserTest, IgnoresEmptyAndHugeLengthsWithoutStateChange) {
  const uint8_t sel[] = {0xB0, 0x64, 0x00};
  // First half of a parameter selection; the second half must be the next message that the parser
  // accepts.
  parser.parse(sel, 3, 0);
  parser.parse(sel, 0, 0);            // no state change: the pair below still completes
  // The array holds three bytes, so the claimed length has to be refused before anything is read
  // from it.
  parser.parse(sel, 10000001u, 0);
  const uint8_t second[] = {0xB0, 0x65, 0x00};
  parser.parse(second, 3, 0);
  EXPECT_EQ(parser.rpn(), 0);
}

TEST_F(MidiParserTest, SelectsParametersOnlyByConsecutivePairs) {
  struct Case {
    const char* name;
    std::vector<Bytes> inputs;
    std::vector<MidiMsg> expected;  // emitted by the last input
  };
  // A pair is 0x64 then 0x65, or 0x62 then 0x63, on one channel with nothing between. For the NRPN
  // pair 1 and 5 the number is 1 * 128 + 5 = 133. A bend range of 2 becomes 2 * 100 = 200. The
  // finished selection is not tied to a channel: a pair on channel 0 also serves data entry on
  // channel 3. A lone 0xB0 counts as 0xB0 0x00 0x00, which is no first half.
  const std::vector<Case> cases = {
      {"rpn 0 gives pitch bend range",
       {{0xB0, 0x64, 0x00}, {0xB0, 0x65, 0x00}, {0xB0, 0x06, 0x02}},
       {msg(MidiMsg::PitchBendRange, 0, 200, 0, 0)}},
      {"reversed pair selects nothing",
       {{0xB0, 0x65, 0x00}, {0xB0, 0x64, 0x00}, {0xB0, 0x06, 0x02}},
       {}},
      {"other rpn emits nothing",
       {{0xB0, 0x64, 0x01}, {0xB0, 0x65, 0x00}, {0xB0, 0x06, 0x02}},
       {}},
      {"nrpn on channel 1 has 7 bits",
       {{0xB0, 0x62, 0x01}, {0xB0, 0x63, 0x05}, {0xB0, 0x06, 0x10}},
       {msg(MidiMsg::NrpnController, 133, 16, 7, -1)}},
      {"nrpn on another channel has 14 bits",
       {{0xB1, 0x62, 0x01}, {0xB1, 0x63, 0x05}, {0xB1, 0x06, 0x10}},
       {msg(MidiMsg::NrpnController, 133, 16, 14, -1)}},
      {"null rpn clears both",
       {{0xB0, 0x62, 0x01}, {0xB0, 0x63, 0x05}, {0xB0, 0x64, 0x7F}, {0xB0, 0x65, 0x7F},
        {0xB0, 0x06, 0x10}},
       {}},
      {"note between breaks the pair",
       {{0xB0, 0x64, 0x00}, {0x90, 0x3C, 0x40}, {0xB0, 0x65, 0x00}, {0xB0, 0x06, 0x02}},
       {}},
      {"other channel breaks the pair",
       {{0xB0, 0x64, 0x00}, {0xB1, 0x65, 0x00}, {0xB1, 0x06, 0x02}},
       {}},
      {"selection survives other messages",
       {{0xB0, 0x64, 0x00}, {0xB0, 0x65, 0x00}, {0x90, 0x3C, 0x40}, {0xB3, 0x06, 0x01}},
       {msg(MidiMsg::PitchBendRange, 0, 100, 0, 3)}},
      {"rpn replaces nrpn",
       {{0xB0, 0x62, 0x01}, {0xB0, 0x63, 0x05}, {0xB0, 0x64, 0x00}, {0xB0, 0x65, 0x00},
        {0xB0, 0x06, 0x01}},
       {msg(MidiMsg::PitchBendRange, 0, 100, 0, 0)}},
      {"truncated first of pair records missing bytes as 0",
       {{0xB0}, {0xB0, 0x65, 0x00}, {0xB0, 0x06, 0x01}},
       {}},
  };
  for (const Case& c : cases) {
    MidiParser fresh;
    Recorder r;
    fresh.messages.connect(&r, &Recorder::onMessage);
    // One parser takes all inputs of a case, since a pair spans two calls. Clearing per input
    // leaves what the last one emitted.
    for (const Bytes& in : c.inputs) {
      r.got.clear();
      Bytes exact(in);
      fresh.parse(exact.data(), static_cast<uint32_t>(exact.size()), 0);
    }
    ASSERT_EQ(r.got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(r.got[i].msg, c.expected[i]) << c.name;
  }
}

// The emitted number is the command byte less one, so 0x02 gives 1 and 0x09 gives 8. Commands 0x00
// and 0x0A lie outside the accepted range.
TEST_F(MidiParserTest, DecodesMachineControlCommands) {
  EXPECT_EQ(run({{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}}),
            std::vector<MidiMsg>{msg(MidiMsg::Mmc, 1, 0, 0, -1)});
  EXPECT_EQ(run({{0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7}}),
            std::vector<MidiMsg>{msg(MidiMsg::Mmc, 8, 0, 0, -1)});
  EXPECT_TRUE(run({{0xF0, 0x7F, 0x7F, 0x06, 0x0A, 0xF7}}).empty());
  EXPECT_TRUE(run({{0xF0, 0x7F, 0x7F, 0x06, 0x00, 0xF7}}).empty());
  EXPECT_TRUE(run({{0xF0, 0x7F, 0x7F, 0x06}}).empty());  // cut before the command
  // The third byte addresses a device; 0x7F means all devices, and a message for device 0x10 is
  // ignored.
  EXPECT_TRUE(run({{0xF0, 0x7F, 0x10, 0x06, 0x02, 0xF7}}).empty());
}

// Builds seven header bytes, four bytes per note and one end byte, so two notes take 7 + 2 * 4 + 1
// = 16 bytes. The count byte always matches the notes written, so a wrong length has to be made by
// the caller.
Bytes singleNoteTuning(uint8_t count, uint8_t program) {
  Bytes b = {0xF0, 0x7F, 0x7F, 0x08, 0x02, program, count};
  for (uint8_t i = 0; i < count; ++i) {
    b.insert(b.end(), {static_cast<uint8_t>(60 + i), 0x3C, static_cast<uint8_t>(i), 0x05});
  }
  b.push_back(0xF7);
  return b;
}

TEST_F(MidiParserTest, DecodesSingleNoteTuningOnlyWithExactLength) {
  const Bytes two = singleNoteTuning(2, 0);
  ASSERT_EQ(two.size(), 16u);
  // The three pitch bytes join as 7-bit digits, highest first: (60 * 128 + 0) * 128 + 5 = 983045
  // for the first note, and 983173 for the second.
  EXPECT_EQ(run({two}), (std::vector<MidiMsg>{
                            msg(MidiMsg::NoteTuning, 60, (0x3C * 128 + 0) * 128 + 5, 14, -1),
                            msg(MidiMsg::NoteTuning, 61, (0x3C * 128 + 1) * 128 + 5, 14, -1)}));
  Bytes shorter(two.begin(), two.end() - 1);
  EXPECT_TRUE(run({shorter}).empty());
  Bytes longer = two;
  longer.push_back(0xF7);
  EXPECT_TRUE(run({longer}).empty());
  Bytes noEnd = two;
  // The length is right here, so the end byte alone causes the refusal.
  noEnd.back() = 0x00;
  EXPECT_TRUE(run({noEnd}).empty());
  EXPECT_TRUE(run({singleNoteTuning(2, 1)}).empty());
  EXPECT_TRUE(run({singleNoteTuning(0, 0)}).empty());
  // A count byte that promises more than the input holds reads nothing beyond it.
  EXPECT_TRUE(run({{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x7F}}).empty());
}

// The tuning data takes 128 * 3 = 384 bytes after a 22-byte head, up to index 405. Bytes 6 to 21
// and 406 stay 0, and the end byte sits at 407.
Bytes bulkDump(uint8_t program) {
  Bytes b(408, 0);
  b[0] = 0xF0;
  b[1] = 0x7E;
  b[2] = 0x7F;
  b[3] = 0x08;
  b[4] = 0x01;
  b[5] = program;
  for (int i = 0; i < 128; ++i) {
    b[22 + 3 * i] = static_cast<uint8_t>(i);
    b[23 + 3 * i] = 0x01;
    b[24 + 3 * i] = 0x02;
  }
  b[407] = 0xF7;
  return b;
}

TEST_F(MidiParserTest, DecodesBulkTuningDumpOfProgramZero) {
  const std::vector<MidiMsg> got = run({bulkDump(0)});
  ASSERT_EQ(got.size(), 128u);
  for (int i = 0; i < 128; ++i) {
    // Key 60, for example, gives (60 * 128 + 1) * 128 + 2 = 983170.
    EXPECT_EQ(got[i], msg(MidiMsg::NoteTuning, i, (i * 128 + 1) * 128 + 2, 14, -1));
  }
  EXPECT_TRUE(run({bulkDump(1)}).empty());
  // 407 bytes: a dump that is one byte short emits nothing, not even the notes that are complete.
  Bytes cut = bulkDump(0);
  cut.pop_back();
  EXPECT_TRUE(run({cut}).empty());
  Bytes badEnd = bulkDump(0);
  badEnd[407] = 0;
  EXPECT_TRUE(run({badEnd}).empty());
}

TEST_F(MidiParserTest, StampsItsTag) {
  parser.setTag(119);
  EXPECT_EQ(run({{0x90, 0x3C, 0x40}}).at(0).tag, 119);
  // 0x1FF does not fit the 8-bit tag and ends as 255, the same value an untagged message has.
  parser.setTag(0x1FF);
  EXPECT_EQ(run({{0x90, 0x3C, 0x40}}).at(0).tag, 255);
}

TEST(MidiParserClock, WarnsOncePerKindAndDecodesAnyway) {
  // The child's error output comes back in r.err for the search below. A failed check inside the
  // child would not reach this process, so it reports through the exit status.
  const test::ChildResult r = test::runInChild([] {
    MidiParser p;
    Recorder rec;
    p.messages.connect(&rec, &Recorder::onMessage);
    // 0xF8 is the clock byte, placed where a data byte belongs. It is still masked and decoded:
    // 0xF8 becomes 0x78, here as the note number and in the next two inputs as the velocity.
    const uint8_t on[] = {0x90, 0xF8, 0x40};
    const uint8_t onWithNext[] = {0x90, 0x3C, 0xF8, 0x55};
    const uint8_t off[] = {0x80, 0x3C, 0xF8, 0x12};
    p.parse(on, 3, 0);
    p.parse(onWithNext, 4, 0);
    p.parse(off, 4, 0);
    p.parse(off, 4, 0);
    if (rec.got.size() != 4 || rec.got[0].msg != MidiMsg(MidiMsg::NoteOn, 0x78, 0x40, 7, 0) ||
        rec.got[2].msg != MidiMsg(MidiMsg::NoteOff, 0x3C, 0x78, 7, 0)) {
      _exit(3);
    }
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.exitStatus;
  // The warning prints four bytes. This input had three, so the last shows as 00, while the note
  // off shows its fourth byte, 12.
  const std::string onText =
      "[84YT]: UNEXPECTED midi clock message 90 f8 40 00 ! Please report that issue to us\n";
  const std::string offText =
      "[jf84]: UNEXPECTED midi clock message 80 3c f8 12 ! Please report that issue to us\n";
  EXPECT_NE(r.err.find(onText), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(offText), std::string::npos) << r.err;
  // Two note ons and two note offs were sent, and each kind may warn once, which makes two. The
  // search restarts one past the last hit so that it moves on.
  size_t count = 0;
  for (size_t p = r.err.find("UNEXPECTED"); p != std::string::npos;
       p = r.err.find("UNEXPECTED", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << r.err;
}

TEST(MidiParserRealTime, ParseAllocatesNothing) {
  MidiParser p;
  Recorder rec;
  p.messages.connect(&rec, &Recorder::onMessage);
  // Reserved up front, and the inputs are built before the counter starts, so that no allocation
  // by the test itself is counted.
  rec.got.reserve(1024);
  const Bytes dump = bulkDump(0);
  const Bytes inputs[] = {{0x90, 0x3C, 0x40}, {0xB0, 0x64, 0x00}, {0xB0, 0x65, 0x00},
                          {0xB0, 0x06, 0x02}, {0xE0, 0x00, 0x40}, {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}};
  test::MallocCounter counter;
  for (const Bytes& b : inputs) p.parse(b.data(), static_cast<uint32_t>(b.size()), 0);
  p.parse(dump.data(), static_cast<uint32_t>(dump.size()), 0);
  EXPECT_EQ(counter.count(), 0u);
  // The dump gives 128. The note, the data entry, the pitch bend and the machine command give one
  // each, and the two selection halves give none: 132.
  EXPECT_EQ(rec.got.size(), 132u);
}

TEST(MidiMsgText, DescribesEveryKind) {
  struct Case {
    MidiMsg m;
    const char* text;
  };
  // Channels and programs print one higher than stored, and channel -1 drops the suffix. Note and
  // damper numbers are padded to three digits. Bank 130 splits into 130 / 128 = 1 and a remainder
  // of 2, printed as 001.002.
  const Case cases[] = {
      {MidiMsg(), "Invalid"},
      {msg(MidiMsg::NoteOn, 60, 1, 7, 0), "Note 060 On / Channel1"},
      {msg(MidiMsg::NoteOff, 5, 1, 7, 15), "Note 005 Off / Channel16"},
      {msg(MidiMsg::NoteAftertouch, 127, 1, 7, -1), "Note 127 Aftertouch"},
      {msg(MidiMsg::NoteTuning, 61, 1, 14, -1), "Note 061 Tuning"},
      {msg(MidiMsg::DamperPosition, 1, 0, 0, -1), "Damper 001 Pos "},
      {msg(MidiMsg::DamperVelocity, 2, 0, 0, 1), "Damper 002 Vel  / Channel2"},
      {msg(MidiMsg::ProgramChange, 0, 0, 0, 9), "Program Change 1 / Channel10"},
      {msg(MidiMsg::Controller, 64, 0, 7, 2), "Controller 64 / Channel3"},
      {msg(MidiMsg::NrpnController, 133, 0, 7, -1), "NRPN Controller 133"},
      {msg(MidiMsg::RpnController, 0, 0, 7, -1), "RPN Controller 0"},
      {msg(MidiMsg::PitchBend, 0, 99, 14, 0), "Pitch Bend / Channel1"},
      {msg(MidiMsg::PitchBendRange, 0, 99, 0, 0), "Pitch Bend Range / Channel1"},
      {msg(MidiMsg::Aftertouch, 0, 9, 7, 0), "Aftertouch / Channel1"},
      {msg(MidiMsg::Mmc, 1, 0, 0, -1), "MMC Play"},
      {msg(MidiMsg::Mmc, 9, 0, 0, -1), "MMC "},
      {msg(MidiMsg::AllNotesOff, 0, 0, 0, 0), "All Notes Off / Channel1"},
      {msg(MidiMsg::AllSoundsOff, 0, 0, 0, 0), "All Sounds Off / Channel1"},
      {msg(MidiMsg::AllControllersOff, 0, 0, 0, 0), "All Controllers Off / Channel1"},
      {msg(MidiMsg::BankSelect, 130, 0, 0, 0), "Bank Select 001.002 / Channel1"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeMidiMsg(c.m), c.text);
  EXPECT_EQ(bankSelectText(msg(MidiMsg::BankSelect, 130, 0, 0, 0), true), "Bank001.002");
  // Integer division rounds toward zero, so -130 splits into -1 and -2. The sign takes one of the
  // three places of the padding.
  EXPECT_EQ(bankSelectText(msg(MidiMsg::BankSelect, -130, 0, 0, 0), false),
            "Bank Select -01.-02");
}

TEST(MidiMsgText, UnknownKindIsAnInternalError) {
  test::expectInternalError([] { describeMidiMsg(msg(19, 0, 0, 0, 0)); }, "eng/midimsg.cc:80");
}

TEST(MidiMsgText, NamesNotes) {
  // The octave is the note divided by 12, less 2: 60 / 12 - 2 = 3. For 127 that is 10 - 2 = 8 with
  // a remainder of 7, a G. Black keys are named as flats.
  EXPECT_EQ(midiNoteName(60), "C3");
  EXPECT_EQ(midiNoteName(61), "Db3");
  EXPECT_EQ(midiNoteName(0), "C-2");
  EXPECT_EQ(midiNoteName(127), "G8");
  EXPECT_EQ(midiNoteName(11), "B-2");
}

TEST(MidiMsgRecord, DefaultsAndConstructor) {
  const MidiMsg empty;
  EXPECT_EQ(empty.kind, MidiMsg::Invalid);
  EXPECT_EQ(empty.tag, 255);
  EXPECT_EQ(empty.channel, -1);
  EXPECT_EQ(empty.bits, 0);
  EXPECT_EQ(empty.number, 0);
  EXPECT_EQ(empty.value, 0);
  const MidiMsg m(MidiMsg::NoteOn, 60, 64, 7, 3);
  EXPECT_EQ(m.tag, 255);
  EXPECT_EQ(m.channel, 3);
}

}  // namespace
}  // namespace vesk
