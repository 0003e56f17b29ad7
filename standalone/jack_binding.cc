/*
 * Turns each call on a jack_ name into a call through a function pointer looked up in a library
 * opened during static initialisation. Wrappers hand a cache slot and a name to resolve, which
 * goes to jackSymbol only while the slot is empty, then forward their arguments or return a fixed
 * fallback. Most slots are private to their wrapper; the three used for audio and MIDI blocks sit
 * at namespace level so that they can be filled before the first block.
 */
#include "standalone/jack_binding.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vesk {

// Both flags are 0 until openAtLoad is constructed, so a static initialiser in another source file
// may still read 0.
int jackLibraryPresent = 0;
int jackSessionApiPresent = 0;

namespace {

// Never closed, which keeps every cached function address valid until the process ends.
void* jackLibraryHandle = nullptr;

void openJackLibrary() {
  // Only the variable's presence counts: SKIP_LIBJACK=0 skips the library too.
  if (std::getenv("SKIP_LIBJACK") == nullptr)
    jackLibraryHandle = dlopen("libjack.so.0", RTLD_LAZY);
  jackLibraryPresent = jackLibraryHandle != nullptr ? 1 : 0;
  // The && keeps a null handle away from dlsym, which on Linux would take it as a request to
  // search everything already loaded.
  jackSessionApiPresent =
      jackLibraryPresent && dlsym(jackLibraryHandle, "jack_set_session_callback") ? 1 : 0;
}

// Before main, so no thread can see the handle change.
const struct OpenAtLoad {
  OpenAtLoad() { openJackLibrary(); }
} openAtLoad;

// The cached address of one entry point; looked up again on every call while unresolved.
// Two threads resolving the same entry store the same address, hence relaxed order.
template <typename Fn>
Fn resolve(std::atomic<void*>& cache, const char* name) {
  void* fn = cache.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    // A failure is not cached, so a missing entry costs a lookup and a line on stderr at each
    // call.
    fn = jackSymbol(name);
    if (fn != nullptr) cache.store(fn, std::memory_order_relaxed);
  }
  // The cast is unchecked: Fn comes from this namespace's own declaration, which must match the
  // library's signature exactly.
  return reinterpret_cast<Fn>(fn);
}

// The entry points of the process callback, resolved ahead of it.
std::atomic<void*> portGetBufferCache{nullptr};
std::atomic<void*> midiGetEventCountCache{nullptr};
std::atomic<void*> midiEventGetCache{nullptr};

}  // namespace

// The returned pointers are dropped because filling the caches is the point. A further function
// called from the process callback needs a namespace-level cache as well, since a static inside
// its wrapper cannot be reached from here.
void jackResolveProcessEntries() {
  resolve<decltype(&jack_port_get_buffer)>(portGetBufferCache, "jack_port_get_buffer");
  resolve<decltype(&jack_midi_get_event_count)>(midiGetEventCountCache,
                                                "jack_midi_get_event_count");
  resolve<decltype(&jack_midi_event_get)>(midiEventGetCache, "jack_midi_event_get");
}

void* jackSymbol(const char* name) {
  if (jackLibraryHandle == nullptr) {
    std::fprintf(stderr, "libjack not found, so do not try to load %s ffs !\n", name);
    return nullptr;
  }
  // Clears any older error, so the text read after a failed lookup belongs to this one.
  dlerror();
  void* fn = dlsym(jackLibraryHandle, name);
  if (fn == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "could not dlsym(%p), %s\n", jackLibraryHandle, why ? why : "");
  }
  return fn;
}

// Each binding: the library's function of the same name and type, or the neutral answer.
#define VESK_JACK_FN(name) \
  static std::atomic<void*> cache{nullptr}; \
  const auto fn = resolve<decltype(&name)>(cache, #name)

jack_client_t* jack_client_open(const char* clientName, jack_options_t options,
                                jack_status_t* status, ...) {
  VESK_JACK_FN(jack_client_open);
  if (fn == nullptr) return nullptr;
  // The extra argument may be read only when the caller passed one. Options 0x21 contain 0x20, so
  // the UUID is fetched and forwarded; options 0x01 do not, and the call ends at status.
  if ((options & JackSessionID) == 0) return fn(clientName, options, status);
  va_list args;
  va_start(args, status);
  const char* uuid = va_arg(args, const char*);
  va_end(args);
  return fn(clientName, options, status, uuid);
}

int jack_client_close(jack_client_t* client) {
  VESK_JACK_FN(jack_client_close);
  // The fallback 0 is also JACK's success value, here and in the other int wrappers, so a missing
  // library shows up as a null client from jack_client_open instead.
  return fn ? fn(client) : 0;
}

int jack_activate(jack_client_t* client) {
  VESK_JACK_FN(jack_activate);
  return fn ? fn(client) : 0;
}

int jack_deactivate(jack_client_t* client) {
  VESK_JACK_FN(jack_deactivate);
  return fn ? fn(client) : 0;
}

jack_nframes_t jack_get_buffer_size(jack_client_t* client) {
  VESK_JACK_FN(jack_get_buffer_size);
  // A fallback of 0 frames, like the rate of 0 below, must be ruled out before dividing by it.
  return fn ? fn(client) : 0;
}

jack_nframes_t jack_get_sample_rate(jack_client_t* client) {
  VESK_JACK_FN(jack_get_sample_rate);
  return fn ? fn(client) : 0;
}

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback function, void* arg) {
  VESK_JACK_FN(jack_on_shutdown);
  if (fn) fn(client, function, arg);
}

void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
  const auto fn = resolve<decltype(&jack_port_get_buffer)>(portGetBufferCache,
                                                           "jack_port_get_buffer");
  return fn ? fn(port, frames) : nullptr;
}

jack_port_t* jack_port_register(jack_client_t* client, const char* portName,
                                const char* portType, unsigned long flags,
                                unsigned long bufferSize) {
  VESK_JACK_FN(jack_port_register);
  return fn ? fn(client, portName, portType, flags, bufferSize) : nullptr;
}

void jack_port_get_latency_range(jack_port_t* port, int mode, jack_latency_range_t* range) {
  VESK_JACK_FN(jack_port_get_latency_range);
  // Without the function the range stays untouched, so callers need to initialise min and max.
  if (fn) fn(port, mode, range);
}

void jack_set_error_function(JackErrorFunction function) {
  VESK_JACK_FN(jack_set_error_function);
  if (fn) fn(function);
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback function, void* arg) {
  VESK_JACK_FN(jack_set_process_callback);
  return fn ? fn(client, function, arg) : 0;
}

int jack_set_freewheel_callback(jack_client_t* client, JackFreewheelCallback function,
                                void* arg) {
  VESK_JACK_FN(jack_set_freewheel_callback);
  return fn ? fn(client, function, arg) : 0;
}

const char** jack_get_ports(jack_client_t* client, const char* portNamePattern,
                            const char* typeNamePattern, unsigned long flags) {
  VESK_JACK_FN(jack_get_ports);
  return fn ? fn(client, portNamePattern, typeNamePattern, flags) : nullptr;
}

int jack_connect(jack_client_t* client, const char* sourcePort, const char* destinationPort) {
  VESK_JACK_FN(jack_connect);
  return fn ? fn(client, sourcePort, destinationPort) : 0;
}

const char* jack_port_name(const jack_port_t* port) {
  VESK_JACK_FN(jack_port_name);
  return fn ? fn(port) : nullptr;
}

uint32_t jack_midi_get_event_count(void* portBuffer) {
  const auto fn = resolve<decltype(&jack_midi_get_event_count)>(midiGetEventCountCache,
                                                                "jack_midi_get_event_count");
  // A count of 0 ends a read loop before it asks for an event.
  return fn ? fn(portBuffer) : 0;
}

int jack_midi_event_get(jack_midi_event_t* event, void* portBuffer, uint32_t eventIndex) {
  const auto fn = resolve<decltype(&jack_midi_event_get)>(midiEventGetCache,
                                                          "jack_midi_event_get");
  // The fallback 0 leaves the event unwritten, so its fields mean something only for an index
  // below the count.
  return fn ? fn(event, portBuffer, eventIndex) : 0;
}

int jack_session_reply(jack_client_t* client, jack_session_event_t* event) {
  VESK_JACK_FN(jack_session_reply);
  return fn ? fn(client, event) : 0;
}

int jack_set_session_callback(jack_client_t* client, JackSessionCallback function, void* arg) {
  VESK_JACK_FN(jack_set_session_callback);
  // 0 does not prove that the callback was registered; jackSessionApiPresent tells whether the
  // library has this entry.
  return fn ? fn(client, function, arg) : 0;
}

void jack_session_event_free(jack_session_event_t* event) {
  VESK_JACK_FN(jack_session_event_free);
  if (fn) fn(event);
}

#undef VESK_JACK_FN

}  // namespace vesk
