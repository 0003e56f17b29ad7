/*
 * Turns mapped MIDI messages into stop and pedal events, posted through the organ facade. When a
 * toggle's arguments do not parse, apply sets the flag byte made by createData, so later messages
 * for that mapping return at once, and leaves a report in a small ring. reportDisabled prints the
 * ring from another thread; each side stores its own index with release and loads the other's with
 * acquire.
 */
#include "eng/midi_mapping_actions.h"

#include <cstdlib>
#include <cstring>

#include "bas/error.h"

namespace vesk {

namespace {

void copyTruncated(char* out, uint32_t size, const std::string& text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool parseDecimalInt32(const char* text, int32_t& out) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return false;
  int64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Stops a long digit string before value can overflow. One more than INT32_MAX passes here
    // because -2147483648 needs that magnitude; without the sign it is refused below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = static_cast<int32_t>(value);
  return true;
}

int32_t StopToggleAction::apply(const MidiMsg&, std::pair<int32_t, int32_t>,
                                const MidiMappingTarget& target, uint32_t time, void* data) {
  auto* disabled = static_cast<uint8_t*>(data);
  if (disabled != nullptr && *disabled != 0) return 0;
  int32_t row = 0;
  int32_t stop = 0;
  if (!parseDecimalInt32(target.firstArgument.c_str(), row) ||
      !parseDecimalInt32(target.secondArgument.c_str(), stop)) {
    if (disabled != nullptr) *disabled = 1;
    queueReport(target);
    return 0;
  }
  row_ = row;
  stop_ = stop;
  const bool on = organ_->isStopOn(static_cast<uint32_t>(row), static_cast<uint32_t>(stop));
  return organ_->postAction(EngineEvent::stopChange(row, stop, !on, time));
}

// Zeroed, since apply reads this byte as the disabled flag before anything has set it.
void* StopToggleAction::createData() { return std::calloc(1, 1); }

void StopToggleAction::queueReport(const MidiMappingTarget& target) {
  const uint32_t w = written_.load(std::memory_order_relaxed);
  // The indices run on and wrap; their unsigned difference is still the number of waiting reports:
  // 10 written and 2 read means all 8 slots are taken.
  if (w - read_.load(std::memory_order_acquire) >= kPendingReports) {
    unreported_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The argument strings are read only within their capacity: copying allocates nothing.
  Report& r = reports_[w % kPendingReports];
  copyTruncated(r.first, kArgumentChars, target.firstArgument);
  copyTruncated(r.second, kArgumentChars, target.secondArgument);
  written_.store(w + 1, std::memory_order_release);
}

void StopToggleAction::reportDisabled() {
  uint32_t r = read_.load(std::memory_order_relaxed);
  const uint32_t w = written_.load(std::memory_order_acquire);
  for (; r != w; ++r) {
    const Report& report = reports_[r % kPendingReports];
    warning("mtgs",
            "MIDI mapping to ToggleStop disabled: row \"%s\" and stop \"%s\" must be decimal "
            "32-bit numbers",
            report.first, report.second);
    // Moved on only after printing, since the producer may reuse the slot from here on.
    read_.store(r + 1, std::memory_order_release);
  }
  const uint32_t more = unreported_.exchange(0, std::memory_order_relaxed);
  if (more != 0) warning("mtgs", "%u more MIDI mappings to ToggleStop disabled", more);
}

int32_t SustainPedalAction::apply(const MidiMsg& msg, std::pair<int32_t, int32_t>,
                                  const MidiMappingTarget&, uint32_t time, void*) {
  return organ_->postAction(EngineEvent::sustain(msg.value, time));
}

// apply ignores this byte; it comes from malloc because the dispatcher's table releases it with
// std::free.
void* SustainPedalAction::createData() { return std::malloc(1); }

int32_t SostenutoPedalAction::apply(const MidiMsg& msg, std::pair<int32_t, int32_t>,
                                    const MidiMappingTarget&, uint32_t time, void*) {
  return organ_->postAction(EngineEvent::sostenuto(msg.value, time));
}

void* SostenutoPedalAction::createData() { return std::malloc(1); }

}  // namespace vesk
