/*
 * Keeps, for each key, a 16-bit mask of the MIDI channels holding it, fed by two streams. Received
 * messages have their note shifted by the transposition last read from the mappings, while engine
 * events carry a key that is used as it is. Both streams end in keyDown and keyUp, and both can
 * clear all keys at once.
 */
#include "plugin/midi_state_tracker.h"

#include "eng/midimappings.h"

namespace vesk {

namespace {

constexpr int32_t kMappingsGroup = 22;

}  // namespace

void MidiStateTracker::paramsChanged(const ParamGroup& changed) {
  if (!changed.test(kMappingsGroup)) return;
  AllUserParams* params = registry() != nullptr ? registry()->params() : nullptr;
  if (params == nullptr) return;
  // The lock covers only this read; the value is kept, so handling a message needs no lock on the
  // parameters.
  AllUserParams::Lock lock(*params, AllUserParams::kPartMappings);
  transposition_ = params->mappings().transposition();
}

// A negative channel sets all 16 bits. Otherwise one bit is added: a key at 0x0001 pressed on
// channel 2 becomes 0x0005.
void MidiStateTracker::keyDown(int key, int channel) {
  if (channel < 0) {
    keys_[key] = 0xffff;
  } else {
    // Channels past 15 fall outside the 16-bit mask and change nothing.
    keys_[key] = static_cast<uint16_t>(keys_[key] | (uint32_t{1} << (channel % 32)));
  }
}

// Releasing 0x0005 on channel 0 leaves 0x0004, so the key still counts as held; a negative channel
// releases it for all.
void MidiStateTracker::keyUp(int key, int channel) {
  if (channel < 0) {
    keys_[key] = 0;
  } else {
    keys_[key] = static_cast<uint16_t>(keys_[key] & ~(uint32_t{1} << (channel % 32)));
  }
}

void MidiStateTracker::midiEventsReceived(const std::vector<MidiEventRecord>& events) {
  for (const MidiEventRecord& record : events) {
    const MidiMsg& m = record.msg;
    switch (m.kind) {
      case MidiMsg::AllNotesOff:
      case MidiMsg::AllSoundsOff:
        clearAll();
        break;
      case MidiMsg::NoteOn:
      case MidiMsg::NoteOff: {
        // Widened to 64 bits so the sum cannot overflow. With +12, note 60 marks key 72, while
        // note 120 gives 132 and is dropped.
        const int64_t key = int64_t{m.number} + transposition_;
        if (key < 0 || key >= kKeys) break;
        if (m.kind == MidiMsg::NoteOn) {
          keyDown(static_cast<int>(key), m.channel);
        } else {
          keyUp(static_cast<int>(key), m.channel);
        }
        break;
      }
      default:
        break;
    }
  }
}

void MidiStateTracker::engineEventSent(const EngineEvent& event) {
  switch (event.type) {
    case EngineEvent::KeyDown:
    case EngineEvent::KeyUp: {
      if (event.note < 0 || event.note >= kKeys) break;
      // An event's channel field names the MIDI channel that holds the key.
      const int channel = event.channel == EngineEvent::kNoChannel ? -1 : event.channel;
      if (event.type == EngineEvent::KeyDown) {
        keyDown(event.note, channel);
      } else {
        keyUp(event.note, channel);
      }
      break;
    }
    case EngineEvent::AllNotesOff:
    case EngineEvent::AllSoundOff:
    case EngineEvent::Reset:
      clearAll();
      break;
    default:
      break;
  }
}

}  // namespace vesk
