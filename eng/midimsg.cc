/*
 * Turns raw MIDI messages into MidiMsg values and describes such values as text. parse() takes one
 * message per call, status byte first, picks a branch by status, sends zero or more results
 * through emit(), and last of all records the bytes. That record lets the next call recognise the
 * second half of a parameter selection, and the selected parameter stays in rpn_ or nrpn_ to
 * decide what later data entry means. Messages must therefore be parsed in the order they arrive.
 * The text functions use none of this state.
 */
#include "eng/midimsg.h"

#include <atomic>
#include <cstdio>

#include "bas/error.h"
#include "bas/string_utils.h"

namespace vesk {

namespace {

// Shared by every parser: a clock byte inside a note message is reported once per process.
// Atomic only so that parsers on different threads stay well defined.
std::atomic<int32_t> noteOnClockWarnings{0};
std::atomic<int32_t> noteOffClockWarnings{0};

// Indexed by kind, so the rows must follow the order of the kind values; the assertion below
// checks the count but not the order. describeMidiMsg() fills the placeholders with the message's
// number.
const char* const kKindTexts[] = {
    "Invalid",
    "Controller %d",
    "NRPN Controller %d",
    "RPN Controller %d",
    "Pitch Bend",
    "Pitch Bend Range",
    "Aftertouch",
    "Bank Select",
    "Program Change %d",
    "MMC ",
    "All Notes Off",
    "All Sounds Off",
    "All Controllers Off",
    "Note %03d On",
    "Note %03d Off",
    "Note %03d Aftertouch",
    "Note %03d Tuning",
    "Damper %03d Pos ",
    "Damper %03d Vel ",
};
static_assert(sizeof kKindTexts / sizeof kKindTexts[0] == MidiMsg::kLastKind + 1, "one text per kind");

// Indexed by the command byte minus one, which is how systemExclusive() stores it: command 1 is
// entry 0, "Stop".
const char* const kMmcNames[] = {"Stop",     "Play",     "Deferred Play", "Forward", "Rewind",
                                 "Rec Start", "Rec Stop", "Rec Ready",     "Pause"};

// Total message length by status byte; 0 for variable-length and undefined ones.
uint32_t statusLength(uint8_t b) {
  // Expects a status byte: data bytes would also give 3 here, so record() returns before asking
  // for them.
  if (b < 0xC0) return 3;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  switch (b) {
    case 0xF0: return 0;
    case 0xF1: return 2;
    case 0xF2: return 3;
    case 0xF3: return 2;
    case 0xF4: case 0xF5: case 0xF6: return 1;
    case 0xF7: return 0;
    case 0xFF: return 0;
    default: return 1;  // 0xF8..0xFE
  }
}

}  // namespace

// Every parsed message leaves through here, which stamps it with the low 8 bits of the parser's
// tag.
void MidiParser::emit(const MidiMsg& msg, uint32_t time) {
  MidiMsg out = msg;
  out.tag = static_cast<uint8_t>(tag_ & 0xFF);
  messages.emit(out, time);
}

void MidiParser::parse(const uint8_t* bytes, uint32_t length, uint32_t time) {
  // The unsigned subtraction wraps length 0 to the largest value, so one test rejects both empty
  // input and more than 10000000 bytes. Rejected input is not recorded and leaves a half-finished
  // selection intact.
  if (length - 1u > 9999999u) return;
  const uint8_t b = bytes[0];
  const int8_t ch = static_cast<int8_t>(b & 0x0F);
  const uint8_t hi = b & 0xF0;

  if (hi == 0xB0 && length >= 3) {
    controlChange(b, bytes[1] & 0x7F, bytes[2] & 0x7F, time);
  } else if (hi == 0x90 && length >= 3) {
    checkClockBytes(bytes, length);
    const int32_t n = bytes[1] & 0x7F;
    const int32_t v = bytes[2] & 0x7F;
    // By MIDI convention a note-on with velocity 0 is a note-off.
    emit(MidiMsg(v > 0 ? MidiMsg::NoteOn : MidiMsg::NoteOff, n, v, 7, ch), time);
  } else if (hi == 0x80 && length >= 3) {
    checkClockBytes(bytes, length);
    emit(MidiMsg(MidiMsg::NoteOff, bytes[1] & 0x7F, bytes[2] & 0x7F, 7, ch), time);
  } else if (hi == 0xC0 && length >= 2) {
    emit(MidiMsg(MidiMsg::ProgramChange, bytes[1] & 0x7F, 0, 0, ch), time);
  } else if (hi == 0xE0 && length >= 3) {
    // The low 7 bits come first: data bytes 00 40 give 64 * 128 + 0 = 8192, the centre position.
    emit(MidiMsg(MidiMsg::PitchBend, 0, (bytes[2] & 0x7F) * 128 + (bytes[1] & 0x7F), 14, ch),
         time);
  } else if (hi == 0xA0 && length >= 3) {
    emit(MidiMsg(MidiMsg::NoteAftertouch, bytes[1] & 0x7F, bytes[2] & 0x7F, 7, ch), time);
  } else if (hi == 0xD0 && length >= 2) {
    emit(MidiMsg(MidiMsg::Aftertouch, 0, bytes[1] & 0x7F, 7, ch), time);
  } else if (b == 0xF0 && length >= 3) {
    systemExclusive(bytes, length, time);
  }
  // Must come after the branches, because controlChange() compares with the previous message.
  // Messages too short for their branch are recorded as well, and so is any message between the
  // two halves of a selection, which breaks the pair.
  record(bytes, length);
}

void MidiParser::controlChange(uint8_t status, uint8_t c, uint8_t v, uint32_t time) {
  const int8_t ch = static_cast<int8_t>(status & 0x0F);
  // Controllers 124 to 127 switch channel modes and, by the MIDI standard, also imply all notes
  // off.
  if (c >= 123) {
    emit(MidiMsg(MidiMsg::AllNotesOff, 0, 0, 0, ch), time);
  } else if (c == 120) {
    emit(MidiMsg(MidiMsg::AllSoundsOff, 0, 0, 0, ch), time);
  } else if (c == 121) {
    emit(MidiMsg(MidiMsg::AllControllersOff, 0, 0, 0, ch), time);
  } else if (c == 6) {
    // At most one of rpn_ and nrpn_ is set, since selecting one clears the other. Of the
    // registered parameters only number 0, pitch bend range, produces a message: a data entry of 2
    // gives the value 200. Data entry with nothing selected is dropped.
    if (rpn_ != -1) {
      if (rpn_ == 0) emit(MidiMsg(MidiMsg::PitchBendRange, 0, v * 100, 0, ch), time);
    } else if (nrpn_ != -1) {
      emit(MidiMsg(MidiMsg::NrpnController, nrpn_, v, ch == 0 ? 7 : 14, -1), time);
    }
  } else if (c == 38 || c == 96 || c == 97 || c == 122) {
    // Data entry low part, increment, decrement and local control are not used.
  } else if (c >= 98 && c <= 101) {
    // A selection is the pair 100/101 (or 98/99) in two consecutive inputs on one channel.
    if (status != lastStatus_) return;
    // For B0 64 00 followed by B0 65 00, the first message leaves 100 and 0 in the record, and the
    // second then sets rpn_ to 0 * 128 + 0 = 0.
    if (c == 101 && (lastData1_ & 0x7F) == 100) {
      rpn_ = (lastData2_ & 0x7F) * 128 + v;
      nrpn_ = -1;
    } else if (c == 99 && (lastData1_ & 0x7F) == 98) {
      nrpn_ = (lastData2_ & 0x7F) * 128 + v;
      rpn_ = -1;
    }
    // Two values of 127 give 127 * 128 + 127 = 16383, the null selection: later data entry is
    // ignored until a new parameter is selected.
    if (rpn_ == 16383 || nrpn_ == 16383) {
      rpn_ = -1;
      nrpn_ = -1;
    }
  } else {
    emit(MidiMsg(MidiMsg::Controller, c, v, 7, ch), time);
  }
}

// Reads bytes 1 and 2 unchecked, so the caller must pass at least 3 bytes.
void MidiParser::systemExclusive(const uint8_t* bytes, uint32_t length, uint32_t time) {
  if (bytes[1] == 0x7F && bytes[2] == 0x7F) {
    if (length >= 5 && bytes[3] == 0x06 && bytes[4] >= 1 && bytes[4] <= 9) {
      emit(MidiMsg(MidiMsg::Mmc, bytes[4] - 1, 0, 0, -1), time);
      return;
    }
    if (length >= 7 && bytes[3] == 0x08 && bytes[4] == 0x02 && bytes[5] == 0) {
      const uint32_t k = bytes[6] & 0x7F;
      // Seven bytes of header, k entries of 4 bytes and the closing F7: k = 2 needs length 16 with
      // F7 at index 15. The length is tested first because it bounds both the index beside it and
      // the loop below.
      if (length != 4 * k + 8 || bytes[4 * k + 7] != 0xF7) return;
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t* t = bytes + 7 + 4 * i;
        // Each entry is a note and its pitch as three 7-bit digits, semitone first: 60, 0, 0 gives
        // 60 * 16384 = 983040.
        emit(MidiMsg(MidiMsg::NoteTuning, t[0], (t[1] * 128 + t[2]) * 128 + t[3], 14, -1), time);
      }
    }
    return;
  }
  if (bytes[1] == 0x7E && length >= 408 && bytes[2] == 0x7F && bytes[3] == 0x08 &&
      bytes[4] == 0x01 && bytes[5] == 0 && bytes[407] == 0xF7) {
    for (int32_t i = 0; i < 128; ++i) {
      // The 3-byte pitches start after 6 header bytes and a 16-byte name. They end before index 22
      // + 3 * 128 = 406, which holds the checksum, with F7 at 407.
      const uint8_t* t = bytes + 22 + 3 * i;
      emit(MidiMsg(MidiMsg::NoteTuning, i, (t[0] * 128 + t[1]) * 128 + t[2], 14, -1), time);
    }
  }
}

// Only reports; the caller still emits the note with its data masked, so an F8 byte goes out as
// 120. Needs at least 3 bytes.
void MidiParser::checkClockBytes(const uint8_t* bytes, uint32_t length) {
  if (bytes[1] != 0xF8 && bytes[2] != 0xF8) return;
  const bool noteOn = (bytes[0] & 0xF0) == 0x90;
  std::atomic<int32_t>& counter = noteOn ? noteOnClockWarnings : noteOffClockWarnings;
  // fetch_add returns the old count, so just the first caller sees 0 and goes on to warn, even
  // when threads race. Note-on and note-off count separately.
  if (counter.fetch_add(1, std::memory_order_relaxed) != 0) return;
  // A byte the input does not hold prints as 0.
  const unsigned next = length >= 4 ? bytes[3] : 0;
  warning(noteOn ? "84YT" : "jf84",
          "UNEXPECTED midi clock message %02x %02x %02x %02x ! Please report that issue to us",
          bytes[0], bytes[1], bytes[2], next);
}

void MidiParser::record(const uint8_t* bytes, uint32_t length) {
  const uint8_t b = bytes[0];
  // Stored even when it is a data byte; as that equals no control change status, it cancels a
  // pending selection.
  lastStatus_ = b;
  lastData1_ = 0;
  lastData2_ = 0;
  if (b < 0x80) return;
  // Bytes the input does not hold are recorded as 0.
  const uint32_t total = statusLength(b);
  if (total >= 2 && length >= 2) lastData1_ = bytes[1];
  if (total >= 3 && length >= 3) lastData2_ = bytes[2];
}

std::string describeMidiMsg(const MidiMsg& msg) {
  // Must precede the table lookup, which kind indexes directly.
  if (msg.kind > MidiMsg::kLastKind) internalError("eng/midimsg.cc", 80);
  std::string text =
      msg.kind == MidiMsg::BankSelect ? bankSelectText(msg, false) : kKindTexts[msg.kind];
  if (msg.kind != MidiMsg::BankSelect && text.find('%') != std::string::npos) {
    // Programs are shown counting from 1, so number 0 reads "Program Change 1"; other numbers
    // print as stored.
    const long long number =
        static_cast<long long>(msg.number) + (msg.kind == MidiMsg::ProgramChange ? 1 : 0);
    text = (Formatter(text) % number).str();
  }
  if (msg.kind == MidiMsg::Mmc && msg.number >= 0 && msg.number <= 8) {
    text += kMmcNames[msg.number];
  }
  // Channels are stored from 0 and shown from 1; -1 adds no suffix.
  if (msg.channel >= 0) text += sformat(" / Channel%d", msg.channel + 1);
  return text;
}

std::string bankSelectText(const MidiMsg& msg, bool shortForm) {
  // The number packs two 7-bit halves: 129 prints as "001.001".
  return std::string(shortForm ? "Bank" : "Bank Select ") +
         sformat("%03d.%03d", msg.number / 128, msg.number % 128);
}

std::string midiNoteName(int32_t note) {
  static const char* const kNames[] = {"C",  "Db", "D",  "Eb", "E",  "F",
                                       "Gb", "G",  "Ab", "A",  "Bb", "B"};
  char buf[12];
  // Note 60 gives index 0 and octave 60 / 12 - 2 = 3, hence "C3"; note 0 is "C-2".
  snprintf(buf, sizeof buf, "%s%d", kNames[static_cast<uint32_t>(note) % 12], note / 12 - 2);
  return buf;
}

}  // namespace vesk
