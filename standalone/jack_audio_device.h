// The program's JACK audio and MIDI device for the framework's device manager: one JACK client
// with audio outputs (inputs when configured) and a MIDI input, the framework's audio callback
// run on JACK's process thread, JACK's freewheel state, the server going away, and session
// requests handed to the application on the message thread.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "standalone/jack_binding.h"
#include "standalone/jack_session.h"

namespace vesk {

using JackSessionHandler = std::function<void(JackSessionEvent&)>;

// Shared with the transport: the MIDI that arrived on "midi_in" in the current block (written
// and read on the process thread), and the freewheel state (1 on, 0 off, -1 device closed).
extern juce::MidiBuffer jackMidiInput;
extern std::atomic<int32_t> jackFreewheel;
// The session to reopen the client in; empty for none.
extern juce::String jackSessionUuid;
// The application's handler of session requests, installed at start-up; while it is empty the
// client registers no session callback.
extern JackSessionHandler jackSessionHandler;

struct JackClientSettings {
  // The program's values: client "Sorvanta Ember10", no inputs, four outputs, and the
  // process-wide MIDI buffer, freewheel state, session UUID and handler above.
  JackClientSettings();

  juce::String clientName;
  juce::StringArray inputChannelNames;   // an empty name is "in_<position>"
  juce::StringArray outputChannelNames;  // an empty name is "out_<position>"
  juce::MidiBuffer* midiBuffer = nullptr;          // null: no MIDI port
  std::atomic<int32_t>* freewheelState = nullptr;  // may be null
  juce::String sessionUuid;
  JackSessionHandler sessionCallback;
};

class JackAudioIODeviceType : public juce::AudioIODeviceType {
 public:
  JackAudioIODeviceType();

  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
  int getDefaultDeviceIndex(bool forInput) const override;
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
  bool hasSeparateInputsAndOutputs() const override { return false; }
  juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) override;
};

// A new JACK device type, or null when libjack is not there.
juce::AudioIODeviceType* createJackAudioIODeviceType();

class JackAudioIODevice : public juce::AudioIODevice, private juce::MessageListener {
 public:
  JackAudioIODevice(bool autoConnect, const JackClientSettings& settings);
  ~JackAudioIODevice() override;

  juce::StringArray getOutputChannelNames() override { return outputChannelNames; }
  juce::StringArray getInputChannelNames() override { return inputChannelNames; }
  juce::Array<double> getAvailableSampleRates() override;
  juce::Array<int> getAvailableBufferSizes() override;
  int getDefaultBufferSize() override;
  // JACK decides the rate and block size; the framework's requests are not used.
  juce::String open(const juce::BigInteger& inputChannels,
                    const juce::BigInteger& outputChannels, double sampleRate,
                    int bufferSizeSamples) override;
  void close() override;
  bool isOpen() override { return deviceIsOpen; }
  void start(juce::AudioIODeviceCallback* callback) override;
  void stop() override;
  bool isPlaying() override { return deviceIsPlaying; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override;
  double getCurrentSampleRate() override;
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override;
  juce::BigInteger getActiveInputChannels() const override;
  int getOutputLatencyInSamples() override;
  int getInputLatencyInSamples() override;

  bool autoConnects() const { return autoConnect; }
  // True while the device holds a client of a running server.
  bool hasClient() const { return client != nullptr; }
  // The server went away under this device: it can never play again, a new device must join
  // the server when it is back.
  bool lostServer() const { return serverGone.load(); }

  // How long a new device waits for the clients of earlier ones to be closed, counted from the
  // start of the oldest close still in progress.
  static constexpr int kCloseWaitMilliseconds = 1000;
  // Clients still being closed by the library, on threads of their own.
  static int closesInProgress();

  static void errorCallback(const char* message);

 private:
  static int processCallback(jack_nframes_t frames, void* device);
  static void freewheelCallback(int starting, void* device);
  static void shutdownCallback(void* device);
  static void sessionCallbackFromJack(jack_session_event_t* event, void* device);
  void handleMessage(const juce::Message& message) override;

  int process(jack_nframes_t frames);
  void readMidi(jack_nframes_t frames);
  void deactivate();
  // Hands the client to a thread of its own to be closed and forgets it; waits at most
  // `waitMilliseconds` for the close to end.
  void releaseClient(int waitMilliseconds);
  int largestLatency(const std::vector<jack_port_t*>& ports, int mode) const;

  struct SessionCallbackMessage;
  struct ServerShutdownMessage;

  const bool autoConnect;
  juce::String clientName;
  juce::StringArray inputChannelNames, outputChannelNames;
  juce::MidiBuffer* midiBuffer;
  std::atomic<int32_t>* freewheelState;
  juce::String sessionUuid;
  JackSessionHandler sessionCallback;

  bool deviceIsOpen = false;
  bool deviceIsPlaying = false;
  // Held by the process thread around each block (try-locked: a busy lock gives silence) and
  // by start/stop, so no block reaches a callback after stop has returned. The MIDI buffer is
  // written only under it, while a callback is installed, and is left empty by stop: what this
  // device received never reaches the blocks of another.
  std::mutex callbackLock;
  juce::AudioIODeviceCallback* callback = nullptr;
  std::vector<float*> inChans, outChans;
  // Stands in for the buffer of a port JACK refused.
  std::vector<float> spareBuffer;
  jack_client_t* client = nullptr;
  bool activated = false;
  // Set by JACK's shutdown thread; the message thread then lets the client go.
  std::atomic<bool> serverGone{false};
  std::vector<jack_port_t*> inputPorts, outputPorts;
  jack_port_t* midiPort = nullptr;

  JUCE_DECLARE_NON_COPYABLE(JackAudioIODevice)
};

}  // namespace vesk
