// MIDI from the ALSA sequencer: one client of the process, a port of it connected to each
// opened input or output, and one real-time thread that decodes the events and hands every
// complete message (and partial system exclusive) to the callback of the port it reached.
// The sequencer calls sit behind AlsaSequencer so that tests can play the sequencer.
#pragma once

#include <alsa/asoundlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standalone/midi_input.h"
#include "standalone/midi_output.h"

namespace vesk {

class AlsaSequencer {
 public:
  struct PortInfo {
    int client = 0;
    int port = 0;
    unsigned capabilities = 0;
    std::string name;
  };

  virtual ~AlsaSequencer() = default;
  // 0, or the negative error of opening the sequencer.
  virtual int open(const std::string& clientName) = 0;
  virtual int clientId() = 0;
  // Every port of every client, in the sequencer's walk order.
  virtual std::vector<PortInfo> ports() = 0;
  // The new port's number, or a negative error.
  virtual int createSimplePort(const std::string& name, unsigned capabilities, unsigned type) = 0;
  virtual void deleteSimplePort(int port) = 0;
  virtual int connectFrom(int ownPort, int sourceClient, int sourcePort) = 0;
  virtual int connectTo(int ownPort, int destClient, int destPort) = 0;
  // Sends one event at once, bypassing the output buffer; a negative error on failure.
  virtual int eventOutputDirect(snd_seq_event_t* event) = 0;
  // True when events wait to be read; returns after at most `milliseconds`.
  virtual bool waitForInput(int milliseconds) = 0;
  // One event (valid until the next call) or a negative error such as -EAGAIN.
  virtual int eventInput(snd_seq_event_t** event) = 0;
  virtual int eventInputPending() = 0;
};

using AlsaSequencerFactory = std::function<std::unique_ptr<AlsaSequencer>()>;

// The system's sequencer.
std::unique_ptr<AlsaSequencer> createSystemSequencer();

// The inputs of the sequencer made by `factory` (the system's when empty). Inputs are ports
// others can subscribe to for reading; repeated names are numbered " (1)", " (2)", ...
// ignoring case. Without a sequencer the list is empty and nothing opens.
std::unique_ptr<MidiInputBackend> createAlsaMidiInputBackend(AlsaSequencerFactory factory = {});

// The outputs of the same client: ports others can subscribe to for writing, numbered
// alike. An opened output is a port of ours connected to the one chosen.
std::unique_ptr<MidiOutputBackend> createAlsaMidiOutputBackend(AlsaSequencerFactory factory = {});

// Whether the reading thread of the process's sequencer client runs (for tests).
bool alsaMidiInputThreadRunning();

}  // namespace vesk
