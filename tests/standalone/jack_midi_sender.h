// Plays MIDI into a port of the test's JACK server through a client of the test's own process:
// a given list of messages, one a cycle from the first cycle its port is connected, so the
// test knows exactly what was sent and when the last message went (a looping sequencer
// program would keep sending).
#pragma once

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/standalone/jack_recorder.h"

namespace vesk::test {

class JackMidiSender {
 public:
  using Message = std::array<uint8_t, 3>;

  // A client with one MIDI output connected to `destination`; ready() tells whether it is.
  explicit JackMidiSender(const std::string& destination) {
    static const jack_recorder_detail::Library library;
    library_ = &library;
    clear_ = reinterpret_cast<Clear>(dlsym(library.handle, "jack_midi_clear_buffer"));
    write_ = reinterpret_cast<Write>(dlsym(library.handle, "jack_midi_event_write"));
    if (!library.complete() || clear_ == nullptr || write_ == nullptr) return;
    int status = 0;
    client_ = library.open("vesk_sender", 1 /* no server start */, &status);
    if (client_ == nullptr) return;
    port_ = library.registerPort(client_, "out", "8 bit raw midi", 0x2 /* output */, 0);
    ready_ = port_ != nullptr && library.setProcess(client_, &process, this) == 0 &&
             library.activate(client_) == 0 &&
             library.connect(client_, library.portName(port_), destination.c_str()) == 0;
  }
  ~JackMidiSender() {
    if (client_ == nullptr) return;
    library_->deactivate(client_);
    library_->close(client_);
  }
  JackMidiSender(const JackMidiSender&) = delete;
  JackMidiSender& operator=(const JackMidiSender&) = delete;

  bool ready() const { return ready_; }

  // Sends `messages` and waits until the last has gone; false when it has not within
  // `seconds` (a bound for a hang).
  bool send(const std::vector<Message>& messages, double seconds = 120.0) {
    if (!ready_) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_ = messages;
      sent_ = 0;
    }
    return waitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return sent_ >= messages_.size();
        },
        seconds);
  }

 private:
  using Clear = void (*)(void*);
  using Write = int (*)(void*, uint32_t, const uint8_t*, size_t);

  static int process(uint32_t frames, void* arg) {
    auto* self = static_cast<JackMidiSender*>(arg);
    void* buffer = self->library_->buffer(self->port_, frames);
    self->clear_(buffer);
    // The test's own thread holds the list only for an instant: this cycle sends nothing then.
    std::unique_lock<std::mutex> lock(self->mutex_, std::try_to_lock);
    if (!lock.owns_lock() || self->library_->connected(self->port_) <= 0) return 0;
    if (self->sent_ < self->messages_.size() &&
        self->write_(buffer, 0, self->messages_[self->sent_].data(), 3) == 0)
      ++self->sent_;
    return 0;
  }

  const jack_recorder_detail::Library* library_ = nullptr;
  Clear clear_ = nullptr;
  Write write_ = nullptr;
  void* client_ = nullptr;
  void* port_ = nullptr;
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<Message> messages_;
  size_t sent_ = 0;
};

}  // namespace vesk::test
