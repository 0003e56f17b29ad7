#include "standalone/jack_audio_device.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace vesk {

juce::MidiBuffer jackMidiInput;
std::atomic<int32_t> jackFreewheel{-1};
juce::String jackSessionUuid;
JackSessionHandler jackSessionHandler;

namespace {

const char* const kAutoConnectOn = "Auto-connect ON";
const char* const kAutoConnectOff = "Auto-connect OFF";
const char* const kNoServer = "Jack server is not running";

// The MIDI of one block is kept within this many bytes of the buffer, which is allocated once,
// so the process thread never grows it. A JUCE buffer entry is the bytes plus 6 of header.
constexpr size_t kMidiBytes = 16384;
constexpr size_t kMidiEntryHeader = sizeof(int32_t) + sizeof(uint16_t);
// The longest block a refused port's stand-in buffer covers.
constexpr jack_nframes_t kSpareFrames = 8192;

const char* statusLine(jack_status_t status) {
  if (status & (0x10 | 0x20)) return "Unable to connect to JACK server\n";
  if (status & 0x400) return "Client's protocol version does not match\n";
  if (status & 0x2) return "The operation contained an invalid or unsupported option\n";
  if (status & 0x4) return "The desired client name was not unique\n";
  if (status & 0x40) return "Requested client does not exist\n";
  if (status & 0x100) return "Unable to initialize client\n";
  return nullptr;
}

void nameByPosition(juce::StringArray& names, const char* prefix) {
  for (int i = 0; i < names.size(); ++i)
    if (names[i].isEmpty()) names.set(i, prefix + juce::String(i + 1));
}

// Clients are closed on threads of their own. After the server went away the library's close
// can wait for ever on a lock that one of its own threads keeps (a quit once hung there), and
// no thread of the program may wait with it: a close that does not end is left behind and the
// process's exit takes it. The library opens and closes clients under one lock, so a new
// client is opened only once the earlier ones are closed. Never destroyed: a close may still
// run when the program's statics go.
struct ClientCloses {
  std::mutex mutex;
  std::condition_variable ended;
  // When each close in progress began.
  std::multiset<std::chrono::steady_clock::time_point> started;
};

ClientCloses& clientCloses() {
  static ClientCloses* closes = new ClientCloses;
  return *closes;
}

void closeInBackground(jack_client_t* client) {
  ClientCloses& closes = clientCloses();
  std::multiset<std::chrono::steady_clock::time_point>::iterator mine;
  {
    std::lock_guard<std::mutex> hold(closes.mutex);
    mine = closes.started.insert(std::chrono::steady_clock::now());
  }
  const auto close = [client, &closes, mine] {
    jack_client_close(client);
    {
      std::lock_guard<std::mutex> hold(closes.mutex);
      closes.started.erase(mine);
    }
    closes.ended.notify_all();
  };
  try {
    std::thread(close).detach();
  } catch (const std::system_error&) {
    close();  // no thread to be had: closed here, as before
  }
}

// True once no close is in progress, waiting until at most `milliseconds` after the oldest
// one began. A close that took longer may never end, and waiting for it again holds the caller
// for nothing: the message thread, which asks at every attempt to join a server again, a
// second apart, then had no time left to answer its user or a quit.
bool waitForCloses(int milliseconds) {
  ClientCloses& closes = clientCloses();
  std::unique_lock<std::mutex> hold(closes.mutex);
  if (closes.started.empty()) return true;
  const auto until = *closes.started.begin() + std::chrono::milliseconds(milliseconds);
  return closes.ended.wait_until(hold, until, [&] { return closes.started.empty(); });
}

// What the user is told of the server, process-wide. The library reports each failure of its
// own in several lines, and a recovery that tries to join an absent server every second would
// repeat them for as long as it is away: while a client of ours is open (its failures reach the
// program through its answers and the shutdown notice, which the program reports itself) and
// while the server is known to be away, the library's lines are not shown. The first failure to
// reach a server is shown in full; the loss of a running server and its return in one line each.
std::atomic<int> openClients{0};
std::atomic<bool> serverAway{false};
// A running server was lost and its return has not been said yet.
bool lossSaid = false;

void libraryErrorCallback(const char* message) {
  if (openClients.load() > 0 || serverAway.load()) return;
  JackAudioIODevice::errorCallback(message);
}

// Whether a server is there to join is asked of its socket before the library is: a failed
// open starts and ends a thread of the library's and tries its sockets, and the recovery asks
// every second for as long as the server is away. A server that was killed leaves its socket
// file behind, and a connection to it is refused.
// Where the library puts the socket is not part of its interface: only a place where a socket
// was seen while a client of ours was open is trusted, and without one the library is asked.
// The place is kept as a form, not a path: the server the library joins is named when it joins
// (JACK_DEFAULT_SERVER), and the next one may have another name.
std::atomic<int> serverSocketForm{-1};

std::vector<std::string> serverSocketPaths() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  const std::string server = name != nullptr && *name != '\0' ? name : "default";
  const std::string prefix = "/dev/shm/jack_" + server + "_";
  return {prefix + std::to_string(getuid()) + "_0", prefix + "0"};
}

void learnServerSocket() {
  const std::vector<std::string> paths = serverSocketPaths();
  int form = -1;
  for (size_t i = 0; i < paths.size() && form < 0; ++i) {
    struct stat info {};
    if (stat(paths[i].c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) form = static_cast<int>(i);
  }
  serverSocketForm.store(form);
}

// True only when the server's known socket is gone or refuses a connection: no server runs
// there. A server that answers is not spoken to: the connection is closed at once, which a
// server takes as a client that left before it asked anything.
bool serverCertainlyAbsent() {
  const int form = serverSocketForm.load();
  if (form < 0) return false;
  const std::string path = serverSocketPaths()[static_cast<size_t>(form)];
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(fd);
  return refused;
}

}  // namespace

JackClientSettings::JackClientSettings()
    : clientName("Sorvanta Ember10"),
      outputChannelNames({"", "", "", ""}),
      midiBuffer(&jackMidiInput),
      freewheelState(&jackFreewheel),
      sessionUuid(jackSessionUuid),
      sessionCallback(jackSessionHandler) {
  static const bool sized = (jackMidiInput.ensureSize(kMidiBytes), true);
  (void)sized;
}

// ---------------------------------------------------------------------------------------------

JackAudioIODeviceType::JackAudioIODeviceType() : juce::AudioIODeviceType("JACK") {}

juce::StringArray JackAudioIODeviceType::getDeviceNames(bool) const {
  return {kAutoConnectOn, kAutoConnectOff};
}

int JackAudioIODeviceType::getDefaultDeviceIndex(bool) const { return 0; }

int JackAudioIODeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool) const {
  if (auto* jack = dynamic_cast<JackAudioIODevice*>(device)) return jack->autoConnects() ? 0 : 1;
  return -1;
}

juce::AudioIODevice* JackAudioIODeviceType::createDevice(const juce::String& outputDeviceName,
                                                         const juce::String&) {
  return new JackAudioIODevice(outputDeviceName == kAutoConnectOn, JackClientSettings());
}

juce::AudioIODeviceType* createJackAudioIODeviceType() {
  return jackLibraryPresent ? new JackAudioIODeviceType() : nullptr;
}

// ---------------------------------------------------------------------------------------------

struct JackAudioIODevice::SessionCallbackMessage : juce::Message {
  explicit SessionCallbackMessage(jack_session_event_t* e) : event(e) {}
  jack_session_event_t* event;
};

struct JackAudioIODevice::ServerShutdownMessage : juce::Message {};

JackAudioIODevice::JackAudioIODevice(bool autoConnect_, const JackClientSettings& settings)
    : juce::AudioIODevice(autoConnect_ ? kAutoConnectOn : kAutoConnectOff, "JACK"),
      autoConnect(autoConnect_),
      clientName(settings.clientName),
      inputChannelNames(settings.inputChannelNames),
      outputChannelNames(settings.outputChannelNames),
      midiBuffer(settings.midiBuffer),
      freewheelState(settings.freewheelState),
      sessionUuid(settings.sessionUuid),
      sessionCallback(settings.sessionCallback) {
  nameByPosition(inputChannelNames, "in_");
  nameByPosition(outputChannelNames, "out_");
  jack_set_error_function(libraryErrorCallback);

  jack_status_t status = 0;
  const bool libraryFree = waitForCloses(kCloseWaitMilliseconds);
  // Asked only once the server is known away: the first failure is the library's, in full.
  const bool absent = libraryFree && serverAway.load() && serverCertainlyAbsent();
  if (!libraryFree || absent) {
    // The library is still closing an earlier client (its server went away): opening now
    // would wait with it. Or the server is not there. No client; a later device tries again.
    std::fputs("Unable to connect to JACK server\n", stdout);
    std::fflush(stdout);
  } else if (sessionUuid.isNotEmpty() && jackSessionApiPresent)
    client = jack_client_open(clientName.toRawUTF8(), JackSessionID, &status,
                              sessionUuid.toRawUTF8());
  else
    client = jack_client_open(clientName.toRawUTF8(), JackNoStartServer, &status);

  if (client != nullptr) {
    openClients.fetch_add(1);
    serverAway.store(false);
    learnServerSocket();
    if (lossSaid) {
      lossSaid = false;
      std::fputs("The JACK server is back: joined it again\n", stderr);
    }
    for (const auto& name : inputChannelNames)
      inputPorts.push_back(jack_port_register(client, name.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                              JackPortIsInput, 0));
    for (const auto& name : outputChannelNames)
      outputPorts.push_back(jack_port_register(client, name.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput, 0));
    if (midiBuffer != nullptr)
      midiPort = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (jackSessionApiPresent && sessionCallback)
      jack_set_session_callback(client, sessionCallbackFromJack, this);
  } else if (!libraryFree || absent) {
    // Not asked: said above.
  } else if (const char* line = statusLine(status)) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  } else {
    std::printf("Unknown jack error [%d]\n", status);
    std::fflush(stdout);
  }
  // Said once: the attempts that follow find it away too until one joins it.
  if (client == nullptr) serverAway.store(true);

  inChans.resize(static_cast<size_t>(inputChannelNames.size()));
  outChans.resize(static_cast<size_t>(outputChannelNames.size()));
  spareBuffer.resize(kSpareFrames * (inChans.size() + outChans.size()));
}

JackAudioIODevice::~JackAudioIODevice() {
  close();
  releaseClient(kCloseWaitMilliseconds);
}

int JackAudioIODevice::closesInProgress() {
  ClientCloses& closes = clientCloses();
  std::lock_guard<std::mutex> hold(closes.mutex);
  return static_cast<int>(closes.started.size());
}

void JackAudioIODevice::releaseClient(int waitMilliseconds) {
  if (client == nullptr) return;
  if (!serverGone.load() && jackSessionApiPresent && sessionCallback)
    jack_set_session_callback(client, sessionCallbackFromJack, nullptr);
  closeInBackground(client);
  client = nullptr;
  openClients.fetch_sub(1);
  if (waitMilliseconds > 0) waitForCloses(waitMilliseconds);
}

juce::Array<double> JackAudioIODevice::getAvailableSampleRates() {
  if (client == nullptr) return {};
  return {static_cast<double>(jack_get_sample_rate(client))};
}

juce::Array<int> JackAudioIODevice::getAvailableBufferSizes() {
  if (client == nullptr) return {};
  return {static_cast<int>(jack_get_buffer_size(client))};
}

int JackAudioIODevice::getDefaultBufferSize() { return getCurrentBufferSizeSamples(); }

int JackAudioIODevice::getCurrentBufferSizeSamples() {
  return client != nullptr ? static_cast<int>(jack_get_buffer_size(client)) : 0;
}

double JackAudioIODevice::getCurrentSampleRate() {
  return client != nullptr ? static_cast<double>(jack_get_sample_rate(client)) : 0.0;
}

juce::BigInteger JackAudioIODevice::getActiveOutputChannels() const {
  juce::BigInteger bits;
  bits.setRange(0, static_cast<int>(outputPorts.size()), true);
  return bits;
}

juce::BigInteger JackAudioIODevice::getActiveInputChannels() const {
  juce::BigInteger bits;
  bits.setRange(0, static_cast<int>(inputPorts.size()), true);
  return bits;
}

int JackAudioIODevice::largestLatency(const std::vector<jack_port_t*>& ports, int mode) const {
  jack_nframes_t largest = 0;
  for (jack_port_t* port : ports) {
    if (port == nullptr) continue;
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(port, mode, &range);
    largest = std::max(largest, range.min);
  }
  return static_cast<int>(largest);
}

int JackAudioIODevice::getOutputLatencyInSamples() {
  return client != nullptr ? largestLatency(outputPorts, JackPlaybackLatency) : 0;
}

int JackAudioIODevice::getInputLatencyInSamples() {
  return client != nullptr ? largestLatency(inputPorts, JackCaptureLatency) : 0;
}

juce::String JackAudioIODevice::open(const juce::BigInteger&, const juce::BigInteger&, double,
                                     int) {
  if (client == nullptr || serverGone.load()) return kNoServer;
  close();
  jack_set_process_callback(client, processCallback, this);
  jack_set_freewheel_callback(client, freewheelCallback, this);
  jack_on_shutdown(client, shutdownCallback, this);
  jackResolveProcessEntries();
  jack_activate(client);
  activated = true;

  if (autoConnect) {
    // Audio playback ports only: a physical MIDI port would refuse an audio connection.
    const char** physical =
        jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (physical != nullptr) {
      for (size_t i = 0; i < 2 && i < outputPorts.size() && physical[i] != nullptr; ++i)
        if (outputPorts[i] != nullptr)
          jack_connect(client, jack_port_name(outputPorts[i]), physical[i]);
      std::free(physical);
    }
  }
  deviceIsOpen = true;
  return {};
}

void JackAudioIODevice::deactivate() {
  if (client != nullptr && activated) {
    // A server that went away has no client left to talk to.
    if (!serverGone.load()) {
      jack_deactivate(client);
      jack_set_process_callback(client, processCallback, nullptr);
      jack_set_freewheel_callback(client, freewheelCallback, nullptr);
      jack_on_shutdown(client, shutdownCallback, nullptr);
    }
    activated = false;
  }
}

void JackAudioIODevice::close() {
  stop();
  deactivate();
  if (freewheelState != nullptr) freewheelState->store(-1);
  deviceIsOpen = false;
}

void JackAudioIODevice::start(juce::AudioIODeviceCallback* newCallback) {
  if (!deviceIsOpen) newCallback = nullptr;
  // Told before it is installed, so the process thread never runs a callback not yet told.
  if (newCallback != nullptr) newCallback->audioDeviceAboutToStart(this);
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    callback = newCallback;
  }
  deviceIsPlaying = newCallback != nullptr;
}

void JackAudioIODevice::stop() {
  juce::AudioIODeviceCallback* old;
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    old = callback;
    callback = nullptr;
    if (midiBuffer != nullptr) midiBuffer->clear();
  }
  deviceIsPlaying = false;
  if (old != nullptr) old->audioDeviceStopped();
}

// The library cancels its threads asynchronously when a client closes; one cancelled while it
// holds the callback lock would leave it held for ever. So a block runs with cancellation off;
// a cancellation asked for meanwhile takes effect when it is turned back on, with no lock held
// and nothing of ours left to unwind.
int JackAudioIODevice::processCallback(jack_nframes_t frames, void* device) {
  if (device == nullptr) return 0;
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  static_cast<JackAudioIODevice*>(device)->process(frames);
  pthread_setcancelstate(previous, nullptr);
  return 0;
}

void JackAudioIODevice::readMidi(jack_nframes_t frames) {
  midiBuffer->clear();
  void* buffer = jack_port_get_buffer(midiPort, frames);
  if (buffer == nullptr) return;
  const uint32_t count = jack_midi_get_event_count(buffer);
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event{0, 0, nullptr};
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.buffer == nullptr || event.size == 0)
      continue;
    used += event.size + kMidiEntryHeader;
    if (used > kMidiBytes) break;
    midiBuffer->addEvent(event.buffer, static_cast<int>(event.size),
                         static_cast<int>(event.time));
  }
}

int JackAudioIODevice::process(jack_nframes_t frames) {
  bool complete = true;
  float* spare = spareBuffer.data();
  auto fill = [&](std::vector<float*>& chans, const std::vector<jack_port_t*>& ports,
                  bool input) {
    for (size_t i = 0; i < chans.size(); ++i) {
      void* buffer = i < ports.size() && ports[i] != nullptr
                         ? jack_port_get_buffer(ports[i], frames)
                         : nullptr;
      if (buffer == nullptr && frames <= kSpareFrames) {
        buffer = spare;
        if (input) std::fill(spare, spare + frames, 0.0f);
      }
      spare += kSpareFrames;
      chans[i] = static_cast<float*>(buffer);
      complete = complete && buffer != nullptr;
    }
  };
  fill(inChans, inputPorts, true);
  fill(outChans, outputPorts, false);

  std::unique_lock<std::mutex> hold(callbackLock, std::try_to_lock);
  if (hold.owns_lock() && callback != nullptr && complete) {
    if (midiBuffer != nullptr && midiPort != nullptr) readMidi(frames);
    callback->audioDeviceIOCallbackWithContext(
        inChans.data(), static_cast<int>(inChans.size()), outChans.data(),
        static_cast<int>(outChans.size()), static_cast<int>(frames), {});
  } else {
    for (float* out : outChans)
      if (out != nullptr) std::fill(out, out + frames, 0.0f);
  }
  return 0;
}

void JackAudioIODevice::freewheelCallback(int starting, void* device) {
  auto* self = static_cast<JackAudioIODevice*>(device);
  if (self != nullptr && self->freewheelState != nullptr)
    self->freewheelState->store(starting ? 1 : 0);
}

// The library cancels its thread (asynchronously) when the client is closed, which the message
// thread may do as soon as our message is queued, while this thread is still inside the post:
// a cancellation there would unwind through the framework's noexcept code and end the program.
// So the post runs with cancellation off; turning it back on is the last thing done, with
// nothing of ours left to unwind should a cancellation be waiting.
void JackAudioIODevice::shutdownCallback(void* device) {
  // On a JACK thread: only a note, the message thread closes the device.
  auto* self = static_cast<JackAudioIODevice*>(device);
  if (self == nullptr) return;
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  self->serverGone.store(true);
  self->postMessage(new ServerShutdownMessage());
  pthread_setcancelstate(previous, nullptr);
}

void JackAudioIODevice::sessionCallbackFromJack(jack_session_event_t* event, void* device) {
  if (device == nullptr) {
    // The device is gone: nobody answers for it.
    jack_session_event_free(event);
    return;
  }
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  static_cast<JackAudioIODevice*>(device)->postMessage(new SessionCallbackMessage(event));
  pthread_setcancelstate(previous, nullptr);
}

void JackAudioIODevice::handleMessage(const juce::Message& message) {
  if (dynamic_cast<const ServerShutdownMessage*>(&message) != nullptr) {
    if (client == nullptr) return;
    if (!serverAway.exchange(true)) {
      lossSaid = true;
      std::fputs("The JACK server went away: joining it again when it is back\n", stderr);
    }
    close();
    // The library keeps the dead client's memory until it is closed; no call reaches the
    // server any more. Waited for a while, so that the next client (a recovery attempt) finds
    // the library free, but never for ever.
    releaseClient(kCloseWaitMilliseconds);
    return;
  }
  if (auto* session = dynamic_cast<const SessionCallbackMessage*>(&message)) {
    jack_session_event_t* event = session->event;
    if (sessionCallback) {
      JackSessionEvent e;
      e.sessionFolder = event->session_dir ? event->session_dir : "";
      e.clientUuid = event->client_uuid ? event->client_uuid : "";
      e.quit = event->type == JackSessionSaveAndQuit;
      sessionCallback(e);
      event->command_line = strdup(e.commandLine.c_str());
    }
    if (client != nullptr) jack_session_reply(client, event);
    jack_session_event_free(event);
  }
}

void JackAudioIODevice::errorCallback(const char* message) {
  const char* suffix = "";
  if (std::strcmp(message, "Only external clients need attach port segments") == 0)
    suffix =
        "\nThis probably means that you are trying to connect a 32-bit jack client to a 64-bit "
        "server -- you need to make sure that you are using a recent version of jack (at least "
        "0.116)";
  char text[1024];
  std::snprintf(text, sizeof(text), "Jack error: %s%s", message, suffix);
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace vesk
