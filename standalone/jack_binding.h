// The JACK client library, opened at load time when present and called through functions that
// keep the library's own names and signatures. The program never links libjack: without it (or
// with SKIP_LIBJACK set) every function here answers a neutral value and the JACK device type is
// not offered.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// The few JACK types the program passes around. Clients and ports stay opaque.
struct jack_client_t;
struct jack_port_t;
using jack_nframes_t = uint32_t;
using jack_options_t = int;
using jack_status_t = int;
using jack_midi_data_t = unsigned char;

enum : int {
  JackNullOption = 0x00,
  JackNoStartServer = 0x01,
  JackSessionID = 0x20,
};
enum : unsigned long {
  JackPortIsInput = 0x1,
  JackPortIsOutput = 0x2,
  JackPortIsPhysical = 0x4,
};
enum : int {
  JackCaptureLatency = 0,
  JackPlaybackLatency = 1,
};
enum : int {
  JackSessionSave = 1,
  JackSessionSaveAndQuit = 2,
  JackSessionSaveTemplate = 3,
};

constexpr const char* JACK_DEFAULT_AUDIO_TYPE = "32 bit float mono audio";
constexpr const char* JACK_DEFAULT_MIDI_TYPE = "8 bit raw midi";

struct jack_latency_range_t {
  jack_nframes_t min;
  jack_nframes_t max;
};

struct jack_midi_event_t {
  jack_nframes_t time;        // frame offset in the block
  size_t size;
  jack_midi_data_t* buffer;
};

// A session request from the server. The library frees it (and the command line, with free())
// in jack_session_event_free.
struct jack_session_event_t {
  int type;                   // JackSessionSave, JackSessionSaveAndQuit, ...
  const char* session_dir;
  const char* client_uuid;
  char* command_line;
  int flags;
  uint32_t future;
};

using JackProcessCallback = int (*)(jack_nframes_t frames, void* arg);
using JackFreewheelCallback = void (*)(int starting, void* arg);
using JackShutdownCallback = void (*)(void* arg);
using JackSessionCallback = void (*)(jack_session_event_t* event, void* arg);
using JackErrorFunction = void (*)(const char* message);

// Set once before main: 1 when libjack.so.0 was opened, and when it also has the session API.
extern int jackLibraryPresent;
extern int jackSessionApiPresent;

// The library's function of that name, or null (with a message on stderr).
void* jackSymbol(const char* name);

// Looks up the entry points the process callback calls, so that its first cycle does not
// run the dynamic loader on the audio thread. Message thread, before activating a client.
void jackResolveProcessEntries();

// The status is not written when the library is missing. With JackSessionID in the options
// the session UUID text follows as one more argument.
jack_client_t* jack_client_open(const char* clientName, jack_options_t options,
                                jack_status_t* status, ...);
int jack_client_close(jack_client_t* client);
int jack_activate(jack_client_t* client);
int jack_deactivate(jack_client_t* client);
jack_nframes_t jack_get_buffer_size(jack_client_t* client);
jack_nframes_t jack_get_sample_rate(jack_client_t* client);
void jack_on_shutdown(jack_client_t* client, JackShutdownCallback function, void* arg);
void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames);
jack_port_t* jack_port_register(jack_client_t* client, const char* portName,
                                const char* portType, unsigned long flags,
                                unsigned long bufferSize);
void jack_port_get_latency_range(jack_port_t* port, int mode, jack_latency_range_t* range);
void jack_set_error_function(JackErrorFunction function);
int jack_set_process_callback(jack_client_t* client, JackProcessCallback function, void* arg);
int jack_set_freewheel_callback(jack_client_t* client, JackFreewheelCallback function,
                                void* arg);
const char** jack_get_ports(jack_client_t* client, const char* portNamePattern,
                            const char* typeNamePattern, unsigned long flags);
int jack_connect(jack_client_t* client, const char* sourcePort, const char* destinationPort);
const char* jack_port_name(const jack_port_t* port);
uint32_t jack_midi_get_event_count(void* portBuffer);
int jack_midi_event_get(jack_midi_event_t* event, void* portBuffer, uint32_t eventIndex);
int jack_session_reply(jack_client_t* client, jack_session_event_t* event);
int jack_set_session_callback(jack_client_t* client, JackSessionCallback function, void* arg);
void jack_session_event_free(jack_session_event_t* event);

}  // namespace vesk
