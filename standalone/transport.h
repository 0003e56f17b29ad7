// The one object the program's audio and MIDI devices talk to: every device block gathers the
// block's MIDI, records it, plays the due events of the open sequence into the organ at their
// exact sample, renders the organ and maps its channels onto the device's. It owns the
// recorder, the archive and the playlist, and keeps the play and record state.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "eng/midimsg.h"
#include "standalone/midi_sequence.h"

namespace vesk {

class AllUserParams;
class AudioAndMidiDeviceManager;
class BrovaneJucePlugin;
class MidiAutoRecord;
class PlaylistManager;
class SequenceDocument;
class TotalMidiRecall;
class TransportServices;

class Transport : public juce::AudioIODeviceCallback,
                  public juce::MidiInputCallback,
                  public juce::Timer,
                  public sigslot::HasSlots {
 public:
  static constexpr int kTimerMilliseconds = 40;
  static constexpr int kMaxDeviceChannels = 128;
  // Messages played from the sequence carry this source; device messages carry 255.
  static constexpr int32_t kPlaybackSource = 119;
  static constexpr int kBounceBlock = 256;
  // With a next playlist entry, playback time runs on this long after the last event.
  static constexpr double kAdvanceDelay = 3.0;

  // `devices` may be null (no devices: connecting and the panic button do nothing).
  Transport(BrovaneJucePlugin& plugin, AudioAndMidiDeviceManager* devices,
            TransportServices& services);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void connectToDevices(bool on);

  // Device side.
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                        float* const* outputs, int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override;
  void audioDeviceIOCallback(const float* const* inputs, int numInputs, float* const* outputs,
                             int numOutputs, int numSamples);
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;
  void handleIncomingMidiMessage(juce::MidiInput* source,
                                 const juce::MidiMessage& message) override;

  void prepare(int blockSize, int inputs, int outputs, bool nonRealtime, double rate);
  void audioCallback(const float* const* inputs, int numInputs, float* const* outputs,
                     int numOutputs, int numSamples);
  // One block: device MIDI, recording, playback, the organ.
  void processBlock(juce::AudioBuffer<float>& buffer);

  double getPosition();
  double getLength();

  // Play and record state, message thread.
  void setPlaying(bool play, bool keepSound);
  void setRecording(bool on);
  void setPaused(bool on);
  void stop();
  void loadTake(int32_t number);
  void update(bool rewind, bool keepSound);
  void onDocumentChanged(bool sequenceChanged, bool stopNow);
  void onPlaylistChanged();
  void timerCallback() override;

  // Around an off-line render: the devices are detached, the sequence plays from 0 in
  // non-real-time blocks of kBounceBlock frames driven by the caller, then everything is put
  // back and the devices attached again.
  std::unique_ptr<AllUserParams> beginBounce(int sampleRate, int channels, bool flag);
  void endBounce(std::unique_ptr<AllUserParams> saved);

  void onPlaybackMessage(const MidiMsg& msg, uint32_t offset);
  void onPanic(int32_t press);

  void sendKeysOff();
  void sendResetEvent(bool full);
  void sendReleasePedals();

  // Read without the lock by the audio thread and the export.
  bool playRequestedNow() const { return playRequested.load(std::memory_order_acquire); }
  bool bouncing() const { return bouncing_; }

  std::unique_ptr<MidiAutoRecord> recorder;
  std::unique_ptr<TotalMidiRecall> archive;
  std::unique_ptr<SequencePlayer> player;
  std::unique_ptr<MidiSequence> playCopy;
  SequenceDocument* document = nullptr;
  std::unique_ptr<PlaylistManager> playlist;
  float resumePosition = 0;
  Mutex mutex{true};
  std::atomic<bool> playRequested{false};
  bool paused = false;
  bool recordRequested = false;
  bool hasNext = false;
  std::atomic<bool> advanceRequested{false};
  BrovaneJucePlugin* plugin;
  AudioAndMidiDeviceManager* deviceManager;
  std::atomic<double> sampleRate{0};
  double secondsPerSample = 0;
  juce::MidiMessageCollector collector;
  juce::MidiBuffer blockMidi;
  MidiParser playbackParser;
  juce::AudioBuffer<float> scratch;

 private:
  void playbackStep(int frames);
  // A manual take that the coming change ends (a play or record change, an export's begin or
  // end) is archived and loaded into the document first, before the caller takes the lock:
  // the audio thread waits on that lock, never on the disk.
  void endManualTake();
  // Follows the keys and pedals the devices hold down (audio thread).
  void trackHeld(const juce::MidiBuffer& midi);
  // Releases what the played events left pressed (under `mutex`, on the thread that plays).
  void releasePlayed(uint32_t offset);
  bool playedAny() const;
  // Forgets what the player pressed once every key has been released another way.
  void forgetPlayed();
  // The device stopped: what it held down will never be released by it (a JACK server that
  // went away takes its MIDI with it), so the take gets the releases now (message thread, no
  // block running).
  void recordReleasesOfHeld();
  // Ends the playback after the last event: nothing sounds any more, so no engine event.
  void endPlayback();
  TransportServices& services_;
  bool bouncing_ = false;
  // Set by every block and taken by the timer: with no device running and no block since the
  // previous tick, nothing the timer looks after can change, so it stops until a device starts
  // or an export begins.
  std::atomic<bool> blockSinceTick_{false};
  std::atomic<bool> deviceRunning_{false};
  // Per key, and for the sustain and sostenuto pedals: the channels holding it down.
  uint16_t heldKeys_[128] = {};
  uint16_t heldPedals_[2] = {};
  // The same for the played events: a sequence may end with keys down (a truncated file).
  uint16_t playedKeys_[128] = {};
  uint16_t playedPedals_[2] = {};
};

}  // namespace vesk
