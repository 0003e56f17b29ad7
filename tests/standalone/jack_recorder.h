// Records one output port of the test's JACK server through a client of the test's own process:
// every frame of every cycle from the first in which the port is connected, into memory set
// aside before the client starts. A recorder in another process (jack_rec) hands its frames to
// a disk thread through a ring buffer and drops them when a loaded machine holds that thread
// back; this one has nothing to fall behind.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/standalone/jack_server.h"

namespace vesk::test {

struct JackTake {
  std::vector<float> samples;  // empty when the take did not complete
  double sampleRate = 0;
  // With a server given, the cycles it found a client unfinished in while the take ran steadily
  // (see recordJackPort); -1 otherwise.
  int unfinishedCycles = -1;
};

namespace jack_recorder_detail {

// The few calls of the server's library this needs, resolved at run time as the program's
// own binding does, so that the test links no JACK.
struct Library {
  using Open = void* (*)(const char*, int, int*, ...);
  using Close = int (*)(void*);
  using Register = void* (*)(void*, const char*, const char*, unsigned long, unsigned long);
  using SetProcess = int (*)(void*, int (*)(uint32_t, void*), void*);
  using Activate = int (*)(void*);
  using Connect = int (*)(void*, const char*, const char*);
  using PortName = const char* (*)(const void*);
  using Buffer = void* (*)(void*, uint32_t);
  using Connected = int (*)(const void*);
  using Rate = uint32_t (*)(void*);

  Library() {
    handle = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    open = reinterpret_cast<Open>(dlsym(handle, "jack_client_open"));
    close = reinterpret_cast<Close>(dlsym(handle, "jack_client_close"));
    registerPort = reinterpret_cast<Register>(dlsym(handle, "jack_port_register"));
    setProcess = reinterpret_cast<SetProcess>(dlsym(handle, "jack_set_process_callback"));
    activate = reinterpret_cast<Activate>(dlsym(handle, "jack_activate"));
    deactivate = reinterpret_cast<Activate>(dlsym(handle, "jack_deactivate"));
    connect = reinterpret_cast<Connect>(dlsym(handle, "jack_connect"));
    portName = reinterpret_cast<PortName>(dlsym(handle, "jack_port_name"));
    buffer = reinterpret_cast<Buffer>(dlsym(handle, "jack_port_get_buffer"));
    connected = reinterpret_cast<Connected>(dlsym(handle, "jack_port_connected"));
    rate = reinterpret_cast<Rate>(dlsym(handle, "jack_get_sample_rate"));
  }
  // The library stays loaded: a device binding in this process may hold the same one.
  bool complete() const {
    return open && close && registerPort && setProcess && activate && deactivate && connect &&
           portName && buffer && connected && rate;
  }

  void* handle = nullptr;
  Open open = nullptr;
  Close close = nullptr;
  Register registerPort = nullptr;
  SetProcess setProcess = nullptr;
  Activate activate = nullptr;
  Activate deactivate = nullptr;
  Connect connect = nullptr;
  PortName portName = nullptr;
  Buffer buffer = nullptr;
  Connected connected = nullptr;
  Rate rate = nullptr;
};

struct Take {
  const Library* library = nullptr;
  void* port = nullptr;
  std::vector<float> samples;
  std::atomic<size_t> filled{0};
};

inline int process(uint32_t frames, void* arg) {
  auto* take = static_cast<Take*>(arg);
  if (take->library->connected(take->port) <= 0) return 0;
  const size_t at = take->filled.load(std::memory_order_relaxed);
  const size_t n = std::min<size_t>(frames, take->samples.size() - at);
  if (n == 0) return 0;
  const auto* in = static_cast<const float*>(take->library->buffer(take->port, frames));
  std::copy(in, in + n, take->samples.begin() + static_cast<std::ptrdiff_t>(at));
  take->filled.store(at + n, std::memory_order_release);
  return 0;
}

}  // namespace jack_recorder_detail

// `frames` frames of `sourcePort` on the server of JACK_DEFAULT_SERVER; an empty take when the
// server cannot be reached, the port cannot be connected, or the take is not complete within
// `seconds` (a bound for a hang, not a measure: a synchronous server's cycles run late on a
// loaded machine).
// With `server`, the take also counts the cycles that server found unfinished from `settle`
// frames in to its end. A client joining the graph, or a connection changing its order, can be
// found late in its first cycles on a loaded machine; a synchronous server then holds the next
// cycle back, so nothing is lost, but it says so. Past those first cycles it waits for every
// client, and a cycle it still finds unfinished is one a client broke.
inline JackTake recordJackPort(const std::string& sourcePort, size_t frames, double seconds = 300.0,
                               const JackServer* server = nullptr, size_t settle = 0) {
  static const jack_recorder_detail::Library library;
  JackTake result;
  if (!library.complete() || frames == 0) return result;
  jack_recorder_detail::Take take;
  take.library = &library;
  take.samples.assign(frames, 0.0f);
  int status = 0;
  void* client = library.open("vesk_recorder", 1 /* no server start */, &status);
  if (client == nullptr) return result;
  take.port = library.registerPort(client, "in", "32 bit float mono audio", 0x1 /* input */, 0);
  bool ok = take.port != nullptr &&
            library.setProcess(client, &jack_recorder_detail::process, &take) == 0 &&
            library.activate(client) == 0 &&
            library.connect(client, sourcePort.c_str(), library.portName(take.port)) == 0;
  if (ok) {
    const auto reached = [&](size_t n) {
      return waitFor([&] { return take.filled.load(std::memory_order_acquire) >= n; }, seconds);
    };
    const int before =
        server != nullptr && reached(std::min(settle, frames)) ? server->unfinishedCycles() : -1;
    ok = reached(frames);
    if (ok && before >= 0) result.unfinishedCycles = server->unfinishedCycles() - before;
    result.sampleRate = library.rate(client);
  }
  library.deactivate(client);
  library.close(client);
  if (ok) result.samples = std::move(take.samples);
  return result;
}

// A recording of one output port that runs from its start to its end, every frame of every
// cycle in which its input is connected, into memory set aside before its client starts. Its
// frames can be read while it runs; a source port that goes and comes back (a device the
// program reopens) is connected again with connect(), and the cycles in between are not in it.
class JackRecording {
 public:
  // Room for `capacity` frames; ready() tells whether the client runs.
  explicit JackRecording(size_t capacity) {
    take_.library = &library();
    take_.samples.assign(capacity, 0.0f);
    if (!library().complete() || capacity == 0) return;
    int status = 0;
    client_ = library().open("vesk_recording", 1 /* no server start */, &status);
    if (client_ == nullptr) return;
    take_.port = library().registerPort(client_, "in", "32 bit float mono audio", 0x1, 0);
    ready_ = take_.port != nullptr &&
             library().setProcess(client_, &jack_recorder_detail::process, &take_) == 0 &&
             library().activate(client_) == 0;
  }
  ~JackRecording() {
    if (client_ == nullptr) return;
    library().deactivate(client_);
    library().close(client_);
  }
  JackRecording(const JackRecording&) = delete;
  JackRecording& operator=(const JackRecording&) = delete;

  bool ready() const { return ready_; }
  // Connects `sourcePort` to the recording's input unless it is connected already.
  bool connect(const std::string& sourcePort) {
    if (!ready_) return false;
    if (connected()) return true;
    return library().connect(client_, sourcePort.c_str(), library().portName(take_.port)) == 0;
  }
  bool connected() const { return ready_ && library().connected(take_.port) > 0; }
  // The frames recorded so far.
  size_t frames() const { return take_.filled.load(std::memory_order_acquire); }
  bool full() const { return frames() >= take_.samples.size(); }
  // The recorded frames [from, to), to at most frames().
  std::vector<float> samples(size_t from, size_t to) const {
    to = std::min(to, frames());
    if (from >= to) return {};
    return {take_.samples.begin() + static_cast<std::ptrdiff_t>(from),
            take_.samples.begin() + static_cast<std::ptrdiff_t>(to)};
  }

 private:
  static const jack_recorder_detail::Library& library() {
    static const jack_recorder_detail::Library loaded;
    return loaded;
  }

  jack_recorder_detail::Take take_;
  void* client_ = nullptr;
  bool ready_ = false;
};

}  // namespace vesk::test
