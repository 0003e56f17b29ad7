// Stands in for a JACK client library whose server goes away right after the client is
// activated, and whose close of that client then never ends (as the real library's did once,
// waiting on a lock one of its own threads kept). The first $VESK_JACK_STUB_REFUSALS opens
// find no server.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

char clientStorage;
char portStorage[8];
void (*shutdownFunction)(void*) = nullptr;
void* shutdownArgument = nullptr;

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* jack_client_open(const char*, int, int* status, ...) {
  static int refusals = [] {
    const char* count = std::getenv("VESK_JACK_STUB_REFUSALS");
    return count != nullptr ? std::atoi(count) : 0;
  }();
  if (refusals > 0) {
    --refusals;
    if (status != nullptr) *status = 0x01 | 0x10;  // failure, no server
    return nullptr;
  }
  if (status != nullptr) *status = 0;
  return &clientStorage;
}

EXPORT int jack_client_close(void*) {
  // Never returns: the process's exit ends this thread.
  std::mutex never;
  std::condition_variable nobody;
  std::unique_lock<std::mutex> hold(never);
  for (;;) nobody.wait(hold);
}

EXPORT void* jack_port_register(void*, const char*, const char*, unsigned long, unsigned long) {
  static int next = 0;
  return &portStorage[next++ % 8];
}

EXPORT int jack_set_process_callback(void*, int (*)(unsigned, void*), void*) { return 0; }
EXPORT int jack_set_freewheel_callback(void*, void (*)(int, void*), void*) { return 0; }
EXPORT int jack_set_session_callback(void*, void (*)(void*, void*), void*) { return 0; }
EXPORT void jack_set_error_function(void (*)(const char*)) {}
EXPORT unsigned jack_get_buffer_size(void*) { return 256; }
EXPORT unsigned jack_get_sample_rate(void*) { return 48000; }
EXPORT const char** jack_get_ports(void*, const char*, const char*, unsigned long) {
  return nullptr;
}
EXPORT void* jack_port_get_buffer(void*, unsigned) { return nullptr; }
EXPORT unsigned jack_midi_get_event_count(void*) { return 0; }
EXPORT int jack_midi_event_get(void*, void*, unsigned) { return -1; }
EXPORT int jack_deactivate(void*) { return 0; }

EXPORT void jack_on_shutdown(void*, void (*function)(void*), void* argument) {
  shutdownFunction = function;
  shutdownArgument = argument;
}

// The server goes away a moment after the client joins it.
EXPORT int jack_activate(void*) {
  void (*function)(void*) = shutdownFunction;
  void* argument = shutdownArgument;
  std::thread([function, argument] {
    usleep(50000);
    if (function != nullptr) function(argument);
  }).detach();
  return 0;
}
