// Decoded MIDI messages and the parser that turns the raw bytes of one MIDI event into them,
// stamped with the event's sample offset inside the audio block, plus the texts that the user
// interface and the mapping fingerprints print for them.
#pragma once

#include <cstdint>
#include <string>

#include "bas/sigslot.h"

namespace vesk {

struct MidiMsg {
  enum Kind : uint8_t {
    Invalid = 0,
    Controller = 1,
    NrpnController = 2,
    RpnController = 3,
    PitchBend = 4,
    PitchBendRange = 5,
    Aftertouch = 6,
    BankSelect = 7,
    ProgramChange = 8,
    Mmc = 9,
    AllNotesOff = 10,
    AllSoundsOff = 11,
    AllControllersOff = 12,
    NoteOn = 13,
    NoteOff = 14,
    NoteAftertouch = 15,
    NoteTuning = 16,
    DamperPosition = 17,
    DamperVelocity = 18,
  };
  static constexpr uint8_t kLastKind = DamperVelocity;

  MidiMsg() = default;
  MidiMsg(uint8_t kind, int32_t number, int32_t value, uint8_t bits, int8_t channel)
      : kind(kind), channel(channel), bits(bits), number(number), value(value) {}

  bool operator==(const MidiMsg& o) const {
    return kind == o.kind && tag == o.tag && channel == o.channel && bits == o.bits &&
           number == o.number && value == o.value;
  }
  bool operator!=(const MidiMsg& o) const { return !(*this == o); }

  uint8_t kind = Invalid;
  uint8_t tag = 255;      // source tag of the producing parser; 255 = none (any, in patterns)
  int8_t channel = -1;    // 0..15, or -1 for messages without a channel (any, in patterns)
  uint8_t bits = 0;       // nominal width of `value`: 7, 14 or 0
  int32_t number = 0;     // note, controller, parameter or command
  int32_t value = 0;
};
static_assert(sizeof(MidiMsg) == 12, "MidiMsg is a 12-byte record");

class MidiParser {
 public:
  MidiParser() = default;
  MidiParser(const MidiParser&) = delete;
  MidiParser& operator=(const MidiParser&) = delete;

  // Decodes one whole MIDI message (no running status) and emits its 0..128 messages with
  // `time` before returning. Never reads beyond `length` bytes.
  void parse(const uint8_t* bytes, uint32_t length, uint32_t time);
  // Emits a copy of `msg` carrying this parser's tag.
  void emit(const MidiMsg& msg, uint32_t time);

  void setTag(int32_t tag) { tag_ = tag; }
  int32_t tag() const { return tag_; }
  int32_t rpn() const { return rpn_; }
  int32_t nrpn() const { return nrpn_; }

  sigslot::Signal2<const MidiMsg&, uint32_t> messages;

 private:
  void controlChange(uint8_t status, uint8_t controller, uint8_t value, uint32_t time);
  void systemExclusive(const uint8_t* bytes, uint32_t length, uint32_t time);
  void checkClockBytes(const uint8_t* bytes, uint32_t length);
  void record(const uint8_t* bytes, uint32_t length);

  uint8_t lastStatus_ = 0;
  uint8_t lastData1_ = 0;
  uint8_t lastData2_ = 0;
  int32_t rpn_ = -1;
  int32_t nrpn_ = -1;
  int32_t tag_ = -1;
};

// "Note 060 On / Channel1", "MMC Play", "Bank Select 001.002 / Channel1", ...
std::string describeMidiMsg(const MidiMsg& msg);
std::string bankSelectText(const MidiMsg& msg, bool shortForm);
// "C3" for 60, "C-2" for 0, "G8" for 127.
std::string midiNoteName(int32_t note);

}  // namespace vesk
