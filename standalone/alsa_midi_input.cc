/*
 * Carries MIDI in and out through one reference-counted ALSA sequencer client, which a listing or
 * an opening creates on demand and open ports keep alive. Opening takes an index into a fresh
 * listing, makes a port of our own and connects it to the chosen one. Starting the first input
 * starts a thread that polls, decodes events to bytes, joins them into messages and calls the
 * callback of the destination port; stopping the last input tells it to leave. Outputs encode on
 * the caller's thread and send directly. One lock guards the port table, also during callbacks,
 * and another the sends.
 */
#include "standalone/alsa_midi_input.h"

#include <juce_audio_basics/midi/juce_MidiDataConcatenator.h>
#include <poll.h>

#include <atomic>
#include <mutex>

#include "plugin/juce_text.h"
#include "standalone/realtime_priority.h"

namespace vesk {

namespace {

constexpr int kDecoderBytes = 16384;
constexpr int kEncoderBytes = 4096;
// The poll timeout is also about the longest an idle reading thread takes to notice an exit
// request, so it must stay well below the 3000 ms that stopping waits.
constexpr int kPollMilliseconds = 100;
constexpr int kThreadStopMilliseconds = 3000;
constexpr unsigned kPortType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

void silentAlsaErrorHandler(const char*, int, const char*, int, const char*, ...) {}

class SystemSequencer : public AlsaSequencer {
 public:
  ~SystemSequencer() override {
    if (handle_ != nullptr) snd_seq_close(handle_);
  }

  int open(const std::string& clientName) override {
    // The library would print its own line at every failed open, and the inputs are listed
    // again every half second: a machine without a sequencer stays quiet, as for audio.
    snd_lib_error_set_handler(&silentAlsaErrorHandler);
    // Duplex, because the same handle reads for the inputs and sends for the outputs.
    const int err = snd_seq_open(&handle_, "default", SND_SEQ_OPEN_DUPLEX, 0);
    if (err < 0) {
      handle_ = nullptr;
      return err;
    }
    // With a non-blocking handle an empty queue makes a read return an error at once, so the
    // reading thread waits in poll, where it has a timeout, and not in the read.
    snd_seq_nonblock(handle_, 1);
    snd_seq_set_client_name(handle_, clientName.c_str());
    return 0;
  }

  int clientId() override { return snd_seq_client_id(handle_); }

  std::vector<PortInfo> ports() override {
    std::vector<PortInfo> found;
    snd_seq_system_info_t* system;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_system_info_alloca(&system);
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    if (snd_seq_system_info(handle_, system) != 0) return found;
    int clientsLeft = snd_seq_system_info_get_cur_clients(system);
    // The query looks for the next client above the one stored, so -1 starts the walk; each call
    // writes its find back into the same structure. The port walk below works alike and restarts
    // for each client.
    snd_seq_client_info_set_client(client, -1);
    while (clientsLeft-- > 0 && snd_seq_query_next_client(handle_, client) == 0) {
      const int c = snd_seq_client_info_get_client(client);
      snd_seq_port_info_set_client(port, c);
      snd_seq_port_info_set_port(port, -1);
      int portsLeft = snd_seq_client_info_get_num_ports(client);
      while (portsLeft-- > 0 && snd_seq_query_next_port(handle_, port) == 0) {
        found.push_back({c, snd_seq_port_info_get_port(port),
                         snd_seq_port_info_get_capability(port), snd_seq_port_info_get_name(port)});
      }
    }
    return found;
  }

  int createSimplePort(const std::string& name, unsigned capabilities, unsigned type) override {
    return snd_seq_create_simple_port(handle_, name.c_str(), capabilities, type);
  }
  void deleteSimplePort(int port) override { snd_seq_delete_simple_port(handle_, port); }
  int connectFrom(int ownPort, int sourceClient, int sourcePort) override {
    return snd_seq_connect_from(handle_, ownPort, sourceClient, sourcePort);
  }
  int connectTo(int ownPort, int destClient, int destPort) override {
    return snd_seq_connect_to(handle_, ownPort, destClient, destPort);
  }
  int eventOutputDirect(snd_seq_event_t* event) override {
    return snd_seq_event_output_direct(handle_, event);
  }

  bool waitForInput(int milliseconds) override {
    const int n = snd_seq_poll_descriptors_count(handle_, POLLIN);
    std::vector<pollfd> fds(static_cast<size_t>(std::max(n, 0)));
    snd_seq_poll_descriptors(handle_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    return poll(fds.data(), fds.size(), milliseconds) > 0;
  }

  int eventInput(snd_seq_event_t** event) override { return snd_seq_event_input(handle_, event); }
  // The 0 asks for what the library has already read into its own buffer. One read can bring in
  // several events, and poll would not report those left there.
  int eventInputPending() override { return snd_seq_event_input_pending(handle_, 0); }

 private:
  snd_seq_t* handle_ = nullptr;
};

juce::String applicationName() {
  if (auto* app = juce::JUCEApplicationBase::getInstance()) return app->getApplicationName();
  return juce::File::getSpecialLocation(juce::File::currentExecutableFile)
      .getFileNameWithoutExtension();
}

class AlsaClient;
class AlsaOutputPort;

// An opened input, silent until start. It holds a reference to the client, so the client outlives
// it, and a plain pointer to the callback, which must stay valid as long as the port can deliver.
// The number is both the sequencer's port number and the index in the client's table.
class AlsaInputPort : public MidiInputPort {
 public:
  AlsaInputPort(juce::ReferenceCountedObjectPtr<AlsaClient> client, int number,
                const juce::String& name, juce::MidiInputCallback* callback)
      : client_(std::move(client)), number_(number), name_(name), callback_(callback) {}
  ~AlsaInputPort() override;

  void start() override;
  void stop() override;
  juce::String getName() const override { return name_; }

  int number() const { return number_; }
  bool enabled() const { return enabled_; }
  juce::MidiInputCallback* callback() const { return callback_; }

 private:
  friend class AlsaClient;
  juce::ReferenceCountedObjectPtr<AlsaClient> client_;
  int number_;
  juce::String name_;
  juce::MidiInputCallback* callback_;
  bool enabled_ = false;  // changed on the message thread under the client's port lock
};

// The process's one sequencer client, alive while a port or a listing holds it.
class AlsaClient : public juce::ReferenceCountedObject {
 public:
  using Ptr = juce::ReferenceCountedObjectPtr<AlsaClient>;

  // The factory matters when no client exists; otherwise the existing client is returned whatever
  // factory is passed. The stored pointer holds no reference, so the client goes with its last
  // Ptr. A failed open still gives a client, one whose isOpen is false, and a new attempt is made
  // once that one is released.
  static Ptr getInstance(const AlsaSequencerFactory& factory) {
    const std::lock_guard<std::mutex> l(instanceMutex());
    if (instance() == nullptr) instance() = new AlsaClient(factory);
    return instance();
  }
  static bool threadRunning() {
    const std::lock_guard<std::mutex> l(instanceMutex());
    return instance() != nullptr && instance()->thread_ != nullptr &&
           instance()->thread_->isThreadRunning();
  }

  ~AlsaClient() override {
    {
      const std::lock_guard<std::mutex> l(instanceMutex());
      if (instance() == this) instance() = nullptr;
    }
    // The thread reads through the sequencer, so it must have ended before the sequencer is
    // destroyed.
    if (thread_ != nullptr) thread_->stop();
    thread_.reset();
    sequencer_.reset();
  }

  bool isOpen() const { return sequencer_ != nullptr; }

  // The names of the ports others can be read from, numbered when repeated; with
  // `openIndex` >= 0 the port at that position is connected to a new port of ours.
  juce::StringArray findInputs(int openIndex, std::unique_ptr<AlsaInputPort>* opened,
                               juce::MidiInputCallback* callback) {
    juce::StringArray names;
    if (!isOpen()) return names;
    const std::vector<AlsaSequencer::PortInfo> ports = sequencer_->ports();
    const std::vector<const AlsaSequencer::PortInfo*> inputs =
        listPorts(ports, SND_SEQ_PORT_CAP_SUBS_READ, names);
    if (openIndex >= 0 && openIndex < static_cast<int>(inputs.size()) && opened != nullptr) {
      const AlsaSequencer::PortInfo& source = *inputs[static_cast<size_t>(openIndex)];
      const int number = createPort(names[openIndex]);
      if (number >= 0) {
        sequencer_->connectFrom(number, source.client, source.port);
        *opened = std::make_unique<AlsaInputPort>(this, number, names[openIndex], callback);
        const std::lock_guard<std::mutex> l(portMutex_);
        // From here the reading thread can find the port, but toPort delivers nothing to it until
        // it is enabled.
        ports_[static_cast<size_t>(number)] = opened->get();
      }
    }
    return names;
  }

  // The same for the ports others can be written to; the port at `openIndex` gets a port of
  // ours connected to it, or nothing when the connection is refused.
  juce::StringArray findOutputs(int openIndex, std::unique_ptr<AlsaOutputPort>* opened);

  // Sends one event from a port of ours to its subscribers; the outputs share the handle.
  int output(snd_seq_event_t* event) {
    // A lock apart from portMutex_, which is held during input callbacks: a callback can send to
    // an output without waiting for itself.
    const std::lock_guard<std::mutex> l(outputMutex_);
    return sequencer_->eventOutputDirect(event);
  }

  void deleteOutputPort(int number) {
    if (isOpen()) sequencer_->deleteSimplePort(number);
  }

  // Switches delivery for one port and counts the enabled ones. With two inputs, the first start
  // takes the count to 1 and starts the thread, and the second takes it to 2; the stops take it to
  // 1 and then to 0, which signals the thread. Callbacks run under the same lock, so once a
  // disable returns none is running for that port, and a callback must not call start or stop
  // itself.
  void enable(AlsaInputPort& port, bool enable) {
    bool startThread = false, stopThread = false;
    {
      const std::lock_guard<std::mutex> l(portMutex_);
      if (enable == port.enabled()) return;
      setEnabled(port, enable);
      enabledCount_ += enable ? 1 : -1;
      startThread = enable && enabledCount_ == 1;
      stopThread = !enable && enabledCount_ == 0;
    }
    // Done after the lock is released: the thread needs portMutex_ to deliver, so waiting for its
    // end with the lock held could stall both.
    if (startThread) {
      if (thread_ == nullptr) thread_ = std::make_unique<InputThread>(*this);
      // An earlier last stop may have left the thread on its way out. startThread does nothing
      // while it still runs, so its end is awaited first.
      if (thread_->threadShouldExit()) thread_->stop();
      thread_->startThread(juce::Thread::Priority::highest);
    } else if (stopThread && thread_ != nullptr) {
      thread_->signalThreadShouldExit();
    }
  }

  // The order matters: delivery ends, the table forgets the pointer, and then the sequencer port
  // goes. The reading thread cannot reach a port being destroyed, and the slot is already empty
  // when the sequencer can give the number out again.
  void deletePort(AlsaInputPort& port) {
    enable(port, false);
    {
      const std::lock_guard<std::mutex> l(portMutex_);
      const auto n = static_cast<size_t>(port.number());
      if (n < ports_.size() && ports_[n] == &port) ports_[n] = nullptr;
    }
    if (isOpen()) sequencer_->deleteSimplePort(port.number());
  }

 private:
  explicit AlsaClient(const AlsaSequencerFactory& factory) {
    sequencer_ = factory ? factory() : createSystemSequencer();
    // A sequencer that is missing or does not open leaves the client closed, which listings and
    // openings answer with no names and no port.
    if (sequencer_ == nullptr || sequencer_->open(applicationName().toStdString()) < 0) {
      sequencer_.reset();
      return;
    }
    ownClient_ = sequencer_->clientId();
    ports_.assign(32, nullptr);
  }

  static std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
  }
  static AlsaClient*& instance() {
    static AlsaClient* c = nullptr;
    return c;
  }

  // Other clients' ports (never ours, never the system's) offering `capability`; their names
  // are appended to `names`, numbered when repeated.
  std::vector<const AlsaSequencer::PortInfo*> listPorts(
      const std::vector<AlsaSequencer::PortInfo>& ports, unsigned capability,
      juce::StringArray& names) const {
    // The pointers refer into ports, so that vector must outlive the result. names has to arrive
    // empty for its positions to match those of found.
    std::vector<const AlsaSequencer::PortInfo*> found;
    for (const auto& p : ports) {
      if (p.client == ownClient_ || p.client == 0) continue;
      if ((p.capabilities & capability) == 0) continue;
      names.add(textFromBytes(p.name));
      found.push_back(&p);
    }
    numberDuplicatesIgnoringCase(names);
    return found;
  }

  static void numberDuplicatesIgnoringCase(juce::StringArray& names) {
    // Compares with a copy, since names changes on the way. Synth, synth, Keys become Synth (1),
    // synth (2), Keys: at i = 1 the total is 2 and the occurrence 2, while Keys has a total of 1
    // and stays as it is.
    const juce::StringArray original = names;
    for (int i = 0; i < original.size(); ++i) {
      int total = 0, occurrence = 0;
      for (int j = 0; j < original.size(); ++j) {
        if (!original[j].equalsIgnoreCase(original[i])) continue;
        ++total;
        if (j <= i) ++occurrence;
      }
      if (total > 1) names.set(i, original[i] + " (" + juce::String(occurrence) + ")");
    }
  }

  static void setEnabled(AlsaInputPort& port, bool enable);

  int createPort(const juce::String& name) {
    const int number =
        sequencer_->createSimplePort(name.toStdString(), SND_SEQ_PORT_CAP_WRITE, kPortType);
    if (number < 0) return -1;
    const std::lock_guard<std::mutex> l(portMutex_);
    // Makes the number a valid index: port 40 grows the initial 32 slots to 41. Outputs get their
    // port here too, but their slots stay null, so toPort drops what is sent to them.
    if (static_cast<size_t>(number) >= ports_.size())
      ports_.resize(static_cast<size_t>(number) + 1);
    return number;
  }

  // Delivery from the reading thread to the port an event was sent to.
  template <class Deliver>
  void toPort(int number, Deliver&& deliver) {
    const std::lock_guard<std::mutex> l(portMutex_);
    if (number < 0 || static_cast<size_t>(number) >= ports_.size()) return;
    AlsaInputPort* port = ports_[static_cast<size_t>(number)];
    if (port != nullptr && port->enabled()) deliver(*port);
  }

  // Turns sequencer events into callbacks. It has a plain reference to the client, as a counted
  // one would let the thread keep its own client alive; the client's destructor stops it instead.
  class InputThread : public juce::Thread {
   public:
    explicit InputThread(AlsaClient& client) : juce::Thread("Juce MIDI Input"), client_(client) {}

    // The concatenator's receiver: the user data is the destination port.
    void handleIncomingMidiMessage(const int* port, const juce::MidiMessage& message) {
      client_.toPort(*port, [&](AlsaInputPort& p) {
        p.callback()->handleIncomingMidiMessage(nullptr, message);
      });
    }
    void handlePartialSysexMessage(const int* port, const juce::uint8* data, int size,
                                   double time) {
      client_.toPort(*port, [&](AlsaInputPort& p) {
        p.callback()->handlePartialSysexMessage(nullptr, data, size, time);
      });
    }

    // Stops the thread and orders all it did before what the caller does next.
    void stop() {
      stopThread(kThreadStopMilliseconds);
      const std::lock_guard<std::mutex> l(finished_);
    }

    void run() override {
      // The thread's last act, whichever way it leaves.
      struct Finish {
        std::mutex& m;
        // The empty lock pairs with the one in stop(): whoever takes the mutex after this release
        // sees all the thread wrote. Being the first local of run, it is destroyed after the
        // others.
        ~Finish() { const std::lock_guard<std::mutex> l(m); }
      } finish{finished_};
      acquireRealtimeScheduling(90, "Midi");
      snd_midi_event_t* decoder = nullptr;
      if (snd_midi_event_new(kDecoderBytes, &decoder) < 0) return;
      std::vector<unsigned char> buffer(kDecoderBytes);
      AlsaSequencer& seq = *client_.sequencer_;
      while (!threadShouldExit()) {
        if (!seq.waitForInput(kPollMilliseconds) || threadShouldExit()) continue;
        do {
          snd_seq_event_t* event = nullptr;
          if (seq.eventInput(&event) < 0 || event == nullptr) break;
          const long n = snd_midi_event_decode(decoder, buffer.data(), kDecoderBytes, event);
          // Forgets the running status, so that each event decodes with its status byte. Otherwise
          // the second of two note-ons on one channel would come out as 2 bytes instead of 3,
          // though it may belong to another port.
          snd_midi_event_reset_decode(decoder);
          // Events without a MIDI form, such as connection notices, decode to nothing and are
          // skipped.
          if (n > 0) {
            const int port = event->dest.port;
            const double time = juce::Time::getMillisecondCounter() * 0.001;
            concatenator_.pushMidiData(buffer.data(), static_cast<int>(n), time, &port, *this);
          }
          snd_seq_free_event(event);
        } while (seq.eventInputPending() > 0 && !threadShouldExit());
      }
      snd_midi_event_free(decoder);
    }

   private:
    AlsaClient& client_;
    // A member and not a local of the loop, so a system exclusive message spread over several
    // events is put together across reads.
    juce::MidiDataConcatenator concatenator_{2048};
    std::mutex finished_;
  };

  std::unique_ptr<AlsaSequencer> sequencer_;
  int ownClient_ = -1;
  std::mutex portMutex_;
  std::mutex outputMutex_;
  // Indexed by sequencer port number and guarded by portMutex_, like enabledCount_. The pointers
  // own nothing; deletePort clears them.
  std::vector<AlsaInputPort*> ports_;
  int enabledCount_ = 0;
  // Created at the first start and then reused. It is handled outside portMutex_, so ports must be
  // started, stopped and destroyed from one thread.
  std::unique_ptr<InputThread> thread_;

  friend class AlsaInputPort;
};

AlsaInputPort::~AlsaInputPort() { client_->deletePort(*this); }
void AlsaInputPort::start() { client_->enable(*this, true); }
void AlsaInputPort::stop() { client_->enable(*this, false); }
void AlsaClient::setEnabled(AlsaInputPort& port, bool enable) { port.enabled_ = enable; }

// A port of ours that sends to the one it is connected to. Its encoder turns the bytes of a
// message into sequencer events; it grows to the longest message sent, so that a system
// exclusive message leaves as one event.
class AlsaOutputPort : public MidiOutputPort {
 public:
  AlsaOutputPort(AlsaClient::Ptr client, int number, const juce::String& name,
                 snd_midi_event_t* encoder)
      : client_(std::move(client)), number_(number), name_(name), encoder_(encoder) {}
  ~AlsaOutputPort() override {
    snd_midi_event_free(encoder_);
    client_->deleteOutputPort(number_);
  }

  juce::String getName() const override { return name_; }

  void sendMessageNow(const juce::MidiMessage& message) override {
    const std::lock_guard<std::mutex> l(mutex_);
    const int size = message.getRawDataSize();
    if (size <= 0) return;
    // A message of 5000 bytes replaces the initial 4096-byte encoder with one of 5000. The old one
    // is freed after the new one exists, so a failed allocation loses this message but keeps a
    // usable encoder.
    if (size > encoderSize_) {
      snd_midi_event_t* larger = nullptr;
      if (snd_midi_event_new(static_cast<size_t>(size), &larger) < 0) return;
      snd_midi_event_free(encoder_);
      encoder_ = larger;
      encoderSize_ = size;
    }
    const juce::uint8* data = message.getRawData();
    long left = size;
    while (left > 0) {
      snd_seq_event_t event;
      snd_seq_ev_clear(&event);
      const long used = snd_midi_event_encode(encoder_, data, left, &event);
      // Bytes that make no complete event (a message cut short) are not sent.
      if (used <= 0 || event.type == SND_SEQ_EVENT_NONE) break;
      data += used;
      left -= used;
      snd_seq_ev_set_source(&event, static_cast<unsigned char>(number_));
      // Goes to whatever is connected to our port, at once and not through a queue.
      snd_seq_ev_set_subs(&event);
      snd_seq_ev_set_direct(&event);
      if (client_->output(&event) < 0) break;
    }
    // Drops the bytes of an unfinished message, which would otherwise run into the next one.
    snd_midi_event_reset_encode(encoder_);
  }

 private:
  AlsaClient::Ptr client_;
  int number_;
  juce::String name_;
  std::mutex mutex_;  // one message at a time through the encoder
  snd_midi_event_t* encoder_;
  int encoderSize_ = kEncoderBytes;
};

juce::StringArray AlsaClient::findOutputs(int openIndex, std::unique_ptr<AlsaOutputPort>* opened) {
  juce::StringArray names;
  if (!isOpen()) return names;
  const std::vector<AlsaSequencer::PortInfo> ports = sequencer_->ports();
  const std::vector<const AlsaSequencer::PortInfo*> outputs =
      listPorts(ports, SND_SEQ_PORT_CAP_SUBS_WRITE, names);
  if (openIndex < 0 || openIndex >= static_cast<int>(outputs.size()) || opened == nullptr)
    return names;
  const AlsaSequencer::PortInfo& dest = *outputs[static_cast<size_t>(openIndex)];
  snd_midi_event_t* encoder = nullptr;
  // Made before the sequencer port, so a failure here leaves nothing to undo. If createPort then
  // fails, the encoder is freed by hand, as no port owns it yet.
  if (snd_midi_event_new(kEncoderBytes, &encoder) < 0) return names;
  const int number = createPort(names[openIndex]);
  if (number < 0) {
    snd_midi_event_free(encoder);
    return names;
  }
  // The port owns the encoder and deletes our sequencer port when it goes.
  auto port = std::make_unique<AlsaOutputPort>(this, number, names[openIndex], encoder);
  // Without the connection every message would go nowhere: that is no output.
  if (sequencer_->connectTo(number, dest.client, dest.port) < 0) return names;
  *opened = std::move(port);
  return names;
}

// Holds no client between calls: with no port open, a listing creates one and releases it at the
// end of the statement.
class AlsaMidiInputBackend : public MidiInputBackend {
 public:
  explicit AlsaMidiInputBackend(AlsaSequencerFactory factory) : factory_(std::move(factory)) {}

  juce::StringArray getDevices() override {
    return AlsaClient::getInstance(factory_)->findInputs(-1, nullptr, nullptr);
  }

  std::unique_ptr<MidiInputPort> openDevice(int index, juce::MidiInputCallback* callback) override {
    if (index < 0 || callback == nullptr) return nullptr;
    std::unique_ptr<AlsaInputPort> port;
    // The opened port takes its own reference before this temporary one ends, which keeps the
    // client alive.
    AlsaClient::getInstance(factory_)->findInputs(index, &port, callback);
    return port;
  }

 private:
  AlsaSequencerFactory factory_;
};

class AlsaMidiOutputBackend : public MidiOutputBackend {
 public:
  explicit AlsaMidiOutputBackend(AlsaSequencerFactory factory) : factory_(std::move(factory)) {}

  juce::StringArray getDevices() override {
    return AlsaClient::getInstance(factory_)->findOutputs(-1, nullptr);
  }

  std::unique_ptr<MidiOutputPort> openDevice(int index) override {
    if (index < 0) return nullptr;
    // Stays null when the index is past the list, or when the encoder, the port or the connection
    // fails.
    std::unique_ptr<AlsaOutputPort> port;
    AlsaClient::getInstance(factory_)->findOutputs(index, &port);
    return port;
  }

 private:
  AlsaSequencerFactory factory_;
};

}  // namespace

std::unique_ptr<AlsaSequencer> createSystemSequencer() {
  return std::make_unique<SystemSequencer>();
}

std::unique_ptr<MidiInputBackend> createAlsaMidiInputBackend(AlsaSequencerFactory factory) {
  return std::make_unique<AlsaMidiInputBackend>(std::move(factory));
}

std::unique_ptr<MidiOutputBackend> createAlsaMidiOutputBackend(AlsaSequencerFactory factory) {
  return std::make_unique<AlsaMidiOutputBackend>(std::move(factory));
}

bool alsaMidiInputThreadRunning() { return AlsaClient::threadRunning(); }

}  // namespace vesk
