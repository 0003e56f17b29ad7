// The MIDI parser on arbitrary bytes: the input is cut into messages (a length byte before
// each), parsed by one parser so that the parameter selection state carries over, and every
// emitted message must be well formed and describable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eng/midimsg.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Sink : vesk::sigslot::HasSlots {
  void onMessage(const vesk::MidiMsg& m, uint32_t time) {
    check(m.kind != vesk::MidiMsg::Invalid && m.kind <= vesk::MidiMsg::kLastKind);
    check(m.channel >= -1 && m.channel <= 15);
    check(m.bits == 0 || m.bits == 7 || m.bits == 14);
    check(time == expectedTime);
    (void)vesk::describeMidiMsg(m);
    ++count;
  }
  uint32_t expectedTime = 0;
  uint32_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::MidiParser parser;
  Sink sink;
  parser.messages.connect(&sink, &Sink::onMessage);
  size_t pos = 0;
  uint32_t time = 0;
  while (pos < size) {
    // A length byte of 0xFF takes the whole rest, so long system-exclusive messages occur.
    const size_t want = data[pos] == 0xFF ? size : data[pos];
    ++pos;
    const size_t n = want < size - pos ? want : size - pos;
    // An exact-size copy, so that reading past the message is caught.
    std::vector<uint8_t> message(data + pos, data + pos + n);
    sink.expectedTime = time;
    sink.count = 0;
    parser.parse(message.empty() ? nullptr : message.data(), static_cast<uint32_t>(n), time);
    check(sink.count <= 128);
    pos += n;
    ++time;
  }
  return 0;
}
