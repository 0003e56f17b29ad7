#include "standalone/transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "bas/debug_utils.h"
#include "bas/error.h"
#include "bas/ustream.h"
#include "eng/all_user_params.h"
#include "eng/engine_event.h"
#include "eng/midifileio.h"
#include "plugin/brovane_juce_plugin.h"
#include "standalone/device_manager.h"
#include "standalone/jack_audio_device.h"
#include "standalone/midi_auto_record.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"
#include "standalone/total_midi_recall.h"
#include "standalone/transport_services.h"

namespace vesk {

namespace {

constexpr const char* kTransportSource = "standalone/transport.cc";
constexpr double kCollectorRate = 33333.0;
constexpr int kCollectorPrefill = 1000;
constexpr int kBlockMidiBytes = 16384;
constexpr int kMinScratchFrames = 2048;

EngineEvent transportEvent(int32_t type, int32_t channel, float value) {
  EngineEvent e;
  e.type = type;
  e.channel = channel;
  e.note = 0;
  e.value = value;
  e.time = EngineEvent::kPreviousTime;
  e.keyboard = -1;
  e.bit = -1;
  e.stop = -1;
  return e;
}

// A take file as a sequence; false when it cannot be read.
bool readTakeFile(const Path& path, MidiSequence& out) {
  CFileUStream stream;
  if (!stream.open(path.str(true), "rb")) return false;
  MidiFileReader reader;
  reader.read(stream);
  if (!reader.errorText().empty()) return false;
  midiFileToSequence(out, reader);
  return true;
}

// Follows one message's effect on the keys and the sustain and sostenuto pedals held down:
// per key or pedal, a bit per channel.
void trackMessage(const uint8_t* data, uint16_t (&keys)[128], uint16_t (&pedals)[2]) {
  const uint8_t status = data[0] & 0xF0;
  const auto bit = static_cast<uint16_t>(1u << (data[0] & 0x0F));
  const uint8_t number = data[1] & 0x7F;
  const bool down = data[2] != 0;
  if (status == 0x90 && down) {
    keys[number] |= bit;
  } else if (status == 0x80 || status == 0x90) {
    keys[number] &= static_cast<uint16_t>(~bit);
  } else if (status == 0xB0 && (number == 64 || number == 66)) {
    uint16_t& pedal = pedals[number == 64 ? 0 : 1];
    pedal = data[2] > 63 ? static_cast<uint16_t>(pedal | bit) : static_cast<uint16_t>(pedal & ~bit);
  } else if (status == 0xB0 && number == 121) {
    for (uint16_t& pedal : pedals) pedal &= static_cast<uint16_t>(~bit);
  } else if (status == 0xB0 && (number == 120 || number >= 123)) {
    for (uint16_t& key : keys) key &= static_cast<uint16_t>(~bit);
  }
}

}  // namespace

Transport::Transport(BrovaneJucePlugin& processor, AudioAndMidiDeviceManager* devices,
                     TransportServices& services)
    : plugin(&processor), deviceManager(devices), services_(services) {
  scratch.setSize(1, 0);
  playCopy = std::make_unique<MidiSequence>();
  recorder = std::make_unique<MidiAutoRecord>();
  archive = std::make_unique<TotalMidiRecall>(services, *recorder);
  playlist = std::make_unique<PlaylistManager>(archive.get());
  document = playlist->document.get();
  document->changed.connect(this, &Transport::onDocumentChanged);
  playlist->changed.connect(this, &Transport::onPlaylistChanged);

  player = std::make_unique<SequencePlayer>();
  player->sequence = playCopy.get();
  player->playing = false;
  player->position = 0;
  player->nextIndex = 0;

  recordRequested = false;
  paused = false;
  playRequested = false;
  resumePosition = 0;
  hasNext = false;
  onPlaylistChanged();
  advanceRequested = false;
  sampleRate = 0;

  blockMidi.ensureSize(kBlockMidiBytes);

  // Grows the collector's storage once, so that queuing device MIDI later never allocates.
  collector.reset(kCollectorRate);
  for (int i = 0; i < kCollectorPrefill; ++i) {
    juce::MidiMessage off(0x80, 0, 0, juce::Time::getMillisecondCounter() * 0.001);
    collector.addMessageToQueue(off);
  }
  collector.reset(kCollectorRate);

  plugin->setPlayConfigDetails(0, 4, 0, 0);

  playbackParser.setTag(kPlaybackSource);
  playbackParser.messages.connect(this, &Transport::onPlaybackMessage);
  services_.panicSignal().connect(this, &Transport::onPanic);

  startTimer(kTimerMilliseconds);
}

Transport::~Transport() {
  stopTimer();
  plugin = nullptr;
  deviceManager = nullptr;
  // The devices are detached by now, so no block runs: what the last blocks recorded is
  // taken over, or the archive would save the running take without its last notes.
  recorder->update();
  recorder->endBlock(0, secondsPerSample);
  recorder->update();
  // The playlist's document refers to the archive, and the archive saves a running take from
  // the recorder while it goes: playlist, then archive, then recorder.
  document = nullptr;
  playlist.reset();
  player.reset();
  playCopy.reset();
  archive.reset();
  recorder.reset();
}

void Transport::connectToDevices(bool on) {
  if (deviceManager == nullptr) return;
  if (on)
    deviceManager->setAudioCallback(this, this);
  else
    deviceManager->setAudioCallback(nullptr, nullptr);
}

void Transport::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                 float* const* outputs, int numOutputs,
                                                 int numSamples,
                                                 const juce::AudioIODeviceCallbackContext&) {
  audioDeviceIOCallback(inputs, numInputs, outputs, numOutputs, numSamples);
}

void Transport::audioDeviceIOCallback(const float* const* inputs, int numInputs,
                                      float* const* outputs, int numOutputs, int numSamples) {
  markMallocForbiddenThread(true, 0);
  audioCallback(inputs, numInputs, outputs, numOutputs, numSamples);
  markMallocForbiddenThread(false, 0);
}

void Transport::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  deviceRunning_.store(true);
  if (!isTimerRunning()) startTimer(kTimerMilliseconds);
  const int inputs = device->getActiveInputChannels().countNumberOfSetBits();
  int outputs = device->getActiveOutputChannels().countNumberOfSetBits();
  const bool forceStereo = deviceManager != nullptr && deviceManager->forceStereo();
  if (outputs >= 5) outputs = forceStereo ? 2 : 4;
  if (forceStereo && (outputs == 3 || outputs == 4)) outputs = 2;
  prepare(device->getCurrentBufferSizeSamples(), inputs, outputs, false,
          device->getCurrentSampleRate());
}

void Transport::prepare(int blockSize, int inputs, int outputs, bool nonRealtime, double rate) {
  const double r = (rate == 0.0 || std::isnan(rate)) ? 44100.0 : rate;
  int scratchFrames = kMinScratchFrames;
  if (blockSize < 10) {
    blockSize = 64;
  } else {
    scratchFrames = std::max(2 * blockSize, kMinScratchFrames);
  }
  plugin->setPlayConfigDetails(inputs, outputs, r, blockSize);
  secondsPerSample = 1.0 / r;
  const int channels = plugin->getTotalNumOutputChannels() + 1;
  if (scratch.getNumChannels() != channels || scratch.getNumSamples() != scratchFrames)
    scratch.setSize(channels, scratchFrames);
  scratch.clear();
  collector.reset(r);
  plugin->setNonRealtime(nonRealtime);
  sampleRate.store(r);
  plugin->prepareToPlay(r, blockSize);
}

void Transport::audioDeviceStopped() {
  deviceRunning_.store(false);
  recordReleasesOfHeld();
  plugin->releaseResources();
  if (scratch.getNumChannels() != 1 || scratch.getNumSamples() != 32) scratch.setSize(1, 32);
}

void Transport::handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message) {
  markMallocForbiddenThread(true, 1);
  if (sampleRate.load() > 0) collector.addMessageToQueue(message);
  markMallocForbiddenThread(false, 1);
}

void Transport::audioCallback(const float* const* inputs, int numInputs, float* const* outputs,
                              int numOutputs, int numSamples) {
  const int n = std::min(plugin->getTotalNumOutputChannels(), kMaxDeviceChannels);
  float* channels[kMaxDeviceChannels];
  int listed = 0;
  for (int i = 0; i < numOutputs && listed < kMaxDeviceChannels; ++i)
    if (outputs[i] != nullptr) channels[listed++] = outputs[i];

  const int deviceChannels = listed;
  if (n > listed) {
    if (numSamples > scratch.getNumSamples() || n - listed > scratch.getNumChannels() - 1)
      internalError(kTransportSource, 140);
    // Channel 0 of the scratch is never lent.
    for (int c = listed; c < n; ++c) channels[c] = scratch.getWritePointer(1 + c - listed);
    listed = n;
  }
  juce::AudioBuffer<float> buffer(channels, n, numSamples);
  for (int i = 0; i < numInputs && i < numOutputs && i < n; ++i)
    if (inputs[i] != nullptr) buffer.copyFrom(i, 0, inputs[i], numSamples);

  processBlock(buffer);

  if (deviceManager != nullptr && deviceManager->forceStereo() && deviceChannels > 2) {
    for (int c = 2; c < deviceChannels; ++c)
      std::memcpy(channels[c], channels[c & 1], sizeof(float) * static_cast<size_t>(numSamples));
  }
}

void Transport::processBlock(juce::AudioBuffer<float>& buffer) {
  blockSinceTick_.store(true, std::memory_order_relaxed);
  const int frames = buffer.getNumSamples();
  blockMidi.clear();
  collector.removeNextBlockOfMessages(blockMidi, frames);
  // While an export renders on the message thread the JACK buffer and freewheel state belong
  // to the JACK thread and to the device, not to the render.
  if (!bouncing_) {
    for (const juce::MidiMessageMetadata m : jackMidiInput)
      blockMidi.addEvent(m.data, m.numBytes, m.samplePosition);
    const int32_t freewheel = jackFreewheel.load(std::memory_order_relaxed);
    if (freewheel != -1) plugin->setNonRealtime(freewheel != 0);
  }

  if (!plugin->isNonRealtime()) {
    trackHeld(blockMidi);
    recorder->recordBlock(blockMidi, frames, secondsPerSample);
  }

  if (playRequested.load(std::memory_order_acquire)) {
    MutexLock lock(mutex);
    if (playRequested.load(std::memory_order_relaxed)) playbackStep(frames);
  }

  const juce::ScopedLock callbackLock(plugin->getCallbackLock());
  if (plugin->isSuspended()) {
    if (!buffer.hasBeenCleared()) buffer.clear();
  } else {
    plugin->processBlock(buffer, blockMidi);
  }
}

void Transport::trackHeld(const juce::MidiBuffer& midi) {
  for (const juce::MidiMessageMetadata m : midi)
    if (m.numBytes >= 3) trackMessage(m.data, heldKeys_, heldPedals_);
}

void Transport::releasePlayed(uint32_t offset) {
  for (int channel = 0; channel < 16; ++channel) {
    const auto bit = static_cast<uint16_t>(1u << channel);
    const auto status = static_cast<uint8_t>(channel);
    for (int key = 0; key < 128; ++key) {
      if (!(playedKeys_[key] & bit)) continue;
      const uint8_t off[3] = {static_cast<uint8_t>(0x80 | status), static_cast<uint8_t>(key), 0};
      playbackParser.parse(off, 3, offset);
    }
    for (int pedal = 0; pedal < 2; ++pedal) {
      if (!(playedPedals_[pedal] & bit)) continue;
      const uint8_t up[3] = {static_cast<uint8_t>(0xB0 | status),
                             static_cast<uint8_t>(pedal == 0 ? 64 : 66), 0};
      playbackParser.parse(up, 3, offset);
    }
  }
  forgetPlayed();
}

bool Transport::playedAny() const {
  const auto down = [](uint16_t channels) { return channels != 0; };
  return std::any_of(std::begin(playedKeys_), std::end(playedKeys_), down) ||
         std::any_of(std::begin(playedPedals_), std::end(playedPedals_), down);
}

void Transport::forgetPlayed() {
  std::fill(std::begin(playedKeys_), std::end(playedKeys_), uint16_t(0));
  std::fill(std::begin(playedPedals_), std::end(playedPedals_), uint16_t(0));
}

void Transport::recordReleasesOfHeld() {
  bool any = false;
  const auto record = [&](uint8_t status, uint8_t number) {
    const uint8_t bytes[3] = {status, number, 0};
    recorder->recordMessage(bytes, 3, 0, secondsPerSample);
    any = true;
  };
  for (int channel = 0; channel < 16; ++channel) {
    const auto bit = static_cast<uint16_t>(1u << channel);
    const auto status = static_cast<uint8_t>(channel);
    for (int key = 0; key < 128; ++key)
      if (heldKeys_[key] & bit) record(0x80 | status, static_cast<uint8_t>(key));
    if (heldPedals_[0] & bit) record(0xB0 | status, 64);
    if (heldPedals_[1] & bit) record(0xB0 | status, 66);
  }
  std::fill(std::begin(heldKeys_), std::end(heldKeys_), uint16_t(0));
  std::fill(std::begin(heldPedals_), std::end(heldPedals_), uint16_t(0));
  if (!any) return;
  // The hand-over may still hold the device's last messages: taken first, then the releases
  // follow them at the time the device stopped.
  recorder->update();
  recorder->endBlock(0, secondsPerSample);
}

void Transport::playbackStep(int frames) {
  const double dt = frames * secondsPerSample;
  SequencePlayer& p = *player;
  const std::vector<MidiSequence::Event>& events = playCopy->events;
  if (p.nextIndex >= events.size()) {
    if (!plugin->isNonRealtime() && hasNext) {
      if (p.position > p.getLength().seconds + kAdvanceDelay) {
        advanceRequested.store(true, std::memory_order_release);
      } else {
        p.step = dt;
        if (p.playing) p.position += dt;
      }
    } else {
      // A sequence that ends with keys down (a file cut off mid-piece) would leave them
      // sounding for good: they are released where it ends, as its missing notes would.
      releasePlayed(0);
      endPlayback();
    }
    return;
  }
  p.step = dt;
  if (p.playing) p.position += dt;
  const double rate = sampleRate.load(std::memory_order_relaxed);
  while (p.playing && p.nextIndex < events.size() && events[p.nextIndex].time < p.position) {
    const MidiSequence::Event& e = events[p.nextIndex];
    ++p.nextIndex;
    double offset = std::max(0.0, e.time - p.position + dt) * rate;
    // Rounding can bring an event due just before the block's end onto the next block's
    // first frame; it belongs to this block.
    uint32_t at = static_cast<uint32_t>(offset);
    if (frames > 0 && at >= static_cast<uint32_t>(frames)) at = static_cast<uint32_t>(frames - 1);
    if (e.muted != 0 || e.bytes[0] == 0xFF) continue;
    if (!e.hasLongBytes()) {
      if (e.bytes[0] >= 0x80 && e.bytes[0] < 0xF0)
        trackMessage(e.bytes, playedKeys_, playedPedals_);
      playbackParser.parse(e.bytes, 3, at);
    } else if (e.longBytes[0] == 0xF0) {
      playbackParser.parse(e.longBytes.data(), static_cast<uint32_t>(e.longBytes.size()), at);
    }
  }
}

void Transport::endPlayback() {
  playRequested.store(false, std::memory_order_release);
  recordRequested = false;
  update(false, true);
}

void Transport::onPlaybackMessage(const MidiMsg& msg, uint32_t offset) {
  plugin->sendMidiMessage(msg, offset);
}

double Transport::getPosition() {
  MutexLock lock(mutex);
  if (recorder->state == MidiAutoRecord::Manual) return recorder->elapsed();
  return player->position;
}

double Transport::getLength() {
  MutexLock lock(mutex);
  if (recorder->state == MidiAutoRecord::Manual) return recorder->elapsed();
  return playCopy->events.empty() ? 0.0 : playCopy->events.back().time;
}

void Transport::onPanic(int32_t press) {
  if (deviceManager == nullptr) return;
  if (press != 0) {
    juce::AudioIODevice* device = deviceManager->audioDeviceManager().getCurrentAudioDevice();
    if (device != nullptr && device->isPlaying()) {
      juce::Thread::sleep(10);
      deviceManager->closeDevices();
      return;
    }
    deviceManager->closeDevices();
    deviceManager->applyAudioSetup(nullptr);
    return;
  }
  juce::Thread::sleep(10);
  deviceManager->closeDevices();
  deviceManager->applyAudioSetup(nullptr);
}

// Play and record state.

void Transport::sendKeysOff() {
  {
    MutexLock lock(mutex);
    forgetPlayed();
  }
  services_.sendEngineEvent(transportEvent(EngineEvent::AllNotesOff, EngineEvent::kNoChannel, 0));
}

void Transport::sendResetEvent(bool full) {
  {
    MutexLock lock(mutex);
    forgetPlayed();
  }
  services_.sendEngineEvent(transportEvent(EngineEvent::AllSoundOff, 0, full ? 1.0f : 0.0f));
}

void Transport::sendReleasePedals() {
  services_.sendEngineEvent(transportEvent(EngineEvent::AllControllersOff, 0, 0));
}

void Transport::endManualTake() {
  if (recorder->state != MidiAutoRecord::Manual) return;
  {
    MutexLock lock(mutex);
    recordRequested = false;
  }
  loadTake(archive->nextNumber);
}

void Transport::setPlaying(bool play, bool keepSound) {
  endManualTake();
  MutexLock lock(mutex);
  playRequested.store(play, std::memory_order_release);
  recordRequested = false;
  update(false, keepSound);
}

void Transport::setRecording(bool on) {
  if (!on) endManualTake();
  bool started = false;
  {
    MutexLock lock(mutex);
    const bool was = recordRequested;
    recordRequested = on;
    playRequested.store(false, std::memory_order_release);
    update(false, false);
    started = was != on && on;
  }
  if (started) document->commit(true);
}

void Transport::setPaused(bool on) {
  MutexLock lock(mutex);
  paused = on;
  update(false, false);
}

void Transport::stop() {
  MutexLock lock(mutex);
  update(true, false);
  sendResetEvent(true);
  sendReleasePedals();
}

void Transport::update(bool rewind, bool keepSound) {
  MutexLock lock(mutex);
  SequencePlayer& p = *player;
  const bool wasPlaying = p.playing;
  const bool play = playRequested.load(std::memory_order_relaxed);
  if (recordRequested && play) internalError(kTransportSource, 422);

  // Every change that clears the record request ends the manual take before it locks
  // (endManualTake), and a playback that ends never ran during one: this finds no take to end,
  // so no file is written or read while the audio thread may wait on the lock.
  if (!recordRequested && recorder->state == MidiAutoRecord::Manual)
    loadTake(archive->nextNumber);

  if (p.playing && !play) {
    p.playing = false;
    const float length = static_cast<float>(p.getLength().seconds);
    if (resumePosition >= 0.0f && resumePosition <= length)
      p.seek(std::max(0.0f, resumePosition - 0.000001f));
    else
      p.seek(0.0);
  }

  if (play) {
    if (recorder->state == MidiAutoRecord::Manual) internalError(kTransportSource, 423);
    p.playing = !paused;
  }

  // A paused recorder resumes as soon as the pause or the record request clears.
  if (recorder->paused && (!paused || !recordRequested)) recorder->paused = false;

  if (recordRequested) {
    resumePosition = 0;
    if (play) internalError(kTransportSource, 432);
    if (p.playing) internalError(kTransportSource, 433);
    if (paused) {
      recorder->paused = true;
    } else {
      if (recorder->state != MidiAutoRecord::Manual) recorder->startTake(MidiAutoRecord::Manual);
      if (recorder->state != MidiAutoRecord::Manual) internalError(kTransportSource, 443);
    }
  }

  if (rewind) {
    resumePosition = 0;
    if (recorder->state == MidiAutoRecord::Manual) recorder->startTake(MidiAutoRecord::Manual);
    p.seek(0.0);
  }

  if (!keepSound) {
    if (wasPlaying && !p.playing) {
      sendKeysOff();
      sendReleasePedals();
    } else if (!wasPlaying && p.playing) {
      sendResetEvent(false);
    }
  }
}

void Transport::loadTake(int32_t number) {
  {
    MutexLock lock(mutex);
    if (recordRequested) return;
  }
  // Without the lock from here: the take is written and read back, and the audio thread must
  // not wait for the disk. The document's change takes the lock only to swap the sequence in.
  TotalMidiRecall& a = *archive;
  // The take still running, when it is the one asked for: kept from memory until we know
  // whether the archive wrote it, so a manual take is never lost to a failed write.
  const bool running = recorder->state != MidiAutoRecord::Idle && !recorder->take.events.empty();
  if (running) a.update();
  const bool wantsRunning = running && number != 0 && number == a.current.number;
  MidiSequence fromMemory;
  if (wantsRunning) fromMemory = recorder->take;

  a.lastSaved = Path();
  recorder->endTake();

  MidiSequence loaded;
  Path path;
  bool found = false;
  if (wantsRunning && !a.lastSaved.isEmpty() && readTakeFile(a.lastSaved, loaded)) {
    path = a.lastSaved;
    found = true;
  } else if (wantsRunning || (number != 0 && number == a.current.number)) {
    loaded = wantsRunning ? fromMemory : recorder->take;
    a.update();
    path = a.current.path;
    found = true;
  }
  if (!found) {
    for (const TotalMidiRecall::Entry& e : a.recent) {
      if (e.number != number) continue;
      if (readTakeFile(e.path, loaded))
        path = e.path;
      else
        loaded.clear();
      break;
    }
  }
  document->setSequence(loaded);
  document->setPath(path);
  document->commit(true);
}

void Transport::onDocumentChanged(bool sequenceChanged, bool stopNow) {
  {
    MutexLock lock(mutex);
    hasNext = playlist->currentIndex + 1 < playlist->entryCount();
  }
  if (!sequenceChanged) return;
  // Copied before the lock and swapped in under it; the old events are freed after it.
  const MidiSequence& s = document->sequence;
  MidiSequence copy;
  copy.notice = s.notice;
  copy.name = s.name;
  copy.text = s.text;
  copy.events = s.events;
  MutexLock lock(mutex);
  std::swap(playCopy->notice, copy.notice);
  std::swap(playCopy->name, copy.name);
  std::swap(playCopy->text, copy.text);
  std::swap(playCopy->events, copy.events);
  if (stopNow) stop();
}

void Transport::onPlaylistChanged() {
  MutexLock lock(mutex);
  hasNext = playlist->currentIndex + 1 < playlist->entryCount();
  // An entry removed after the audio thread asked to move on: the playback ends instead.
  if (!hasNext) advanceRequested.store(false, std::memory_order_release);
}

void Transport::timerCallback() {
  recorder->update();
  const bool blocks = blockSinceTick_.exchange(false, std::memory_order_relaxed);
  if (!advanceRequested.load(std::memory_order_acquire)) {
    // Asleep while no block can run; a device that started meanwhile, maybe on another
    // thread, stored its flag before starting the timer, so it is read after the stop.
    if (!blocks && !bouncing_ && !deviceRunning_.load()) {
      stopTimer();
      if (deviceRunning_.load()) startTimer(kTimerMilliseconds);
    }
    return;
  }
  // The next entry's file is read before the lock is taken. The audio thread may ask again
  // meanwhile; the request is cleared under the lock, with the rewind that ends the asking.
  const bool moved = playlist->next();
  MutexLock lock(mutex);
  advanceRequested.store(false, std::memory_order_release);
  if (!moved) {
    // Not the audio thread: the keys the sequence left down are released by the engine.
    if (playedAny()) {
      sendKeysOff();
      sendReleasePedals();
    }
    endPlayback();
    return;
  }
  update(true, false);
  sendResetEvent(true);
  sendReleasePedals();
}

std::unique_ptr<AllUserParams> Transport::beginBounce(int rate, int channels, bool flag) {
  if (deviceManager != nullptr) deviceManager->setAudioCallback(nullptr, nullptr);
  // A manual take ends here as a playback request ends it, archived and loaded into the
  // document: the rewind below would otherwise restart it and drop what was played.
  endManualTake();
  bouncing_ = true;
  if (!isTimerRunning()) startTimer(kTimerMilliseconds);
  prepare(kBounceBlock, 0, channels, true, rate);
  {
    MutexLock lock(mutex);
    update(true, false);
    sendResetEvent(true);
    sendReleasePedals();
    playRequested.store(true, std::memory_order_release);
    recordRequested = false;
    update(false, false);
  }
  return plugin->beginOfflineRender(channels, flag ? 1 : 0, static_cast<float>(rate));
}

void Transport::endBounce(std::unique_ptr<AllUserParams> saved) {
  audioDeviceStopped();
  plugin->endOfflineRender(std::move(saved));
  plugin->setNonRealtime(false);
  // A take started during the export ends before the lock, as every change that ends one.
  endManualTake();
  {
    MutexLock lock(mutex);
    const bool wasPlaying = player->playing;
    resumePosition = wasPlaying ? static_cast<float>(player->position) : 0.0f;
    playRequested.store(false, std::memory_order_release);
    recordRequested = false;
    paused = false;
    update(false, false);
    sendReleasePedals();
    if (!wasPlaying) sendResetEvent(true);
    update(true, false);
    sendResetEvent(true);
    sendReleasePedals();
  }
  bouncing_ = false;
  if (deviceManager != nullptr) deviceManager->setAudioCallback(this, this);
}

}  // namespace vesk
