// The audio export: renders the open sequence, or every entry of the playlist, off line
// through the organ and writes the sound to WAV, FLAC or MP3 (through the "lame" encoder found
// beside the program). A file is only ever replaced by a complete new one.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "bas/output_target.h"

namespace vesk {

class AllUserParams;
class BrovaneJucePlugin;
class Transport;
class TransportServices;

// The export request that the export dialog posts to the main window.
class DoBounceMessage : public juce::Message {
 public:
  enum Format { kWav = 1, kFlac = 2, kMp3 = 3 };
  juce::String path;  // target file, or a folder where names are made
  bool offlineFlag = false;
  int format = kWav;
  int sampleRate = 44100;
  int bitsPerSample = 16;
  bool normalize = false;
  bool wholePlaylist = false;
  // What the form that asked for the export named as rendered; empty when nothing was named.
  juce::String subject;
};

// Noise-shaped triangular dither of one channel towards an integer output of `bits` bits.
struct DitherState {
  // Channel `channel`'s seeds; 32 bits means float output, which is not dithered.
  void init(int bits, int channel);
  void process(float* samples, int count);

  float scale = 0;  // 2^(bits - 1), 0 when not dithering
  float step = 0;   // 1 / scale
  float u = 0;
  float e1 = 0;
  float e2 = 0;
  uint32_t x = 0, y = 0, z = 0, w = 0;
  bool shaping = true;
};

// What the export shows while it runs: a modal window with a progress bar and a Cancel button.
class BounceProgress {
 public:
  virtual ~BounceProgress() = default;
  // Shows the window (again) with this title and the message "preparing...".
  virtual void open(const juce::String& title, double& progress) = 0;
  virtual void setMessage(const juce::String& text) = 0;
  // Lets the window repaint and its button work for a moment.
  virtual void pump() = 0;
  // False once the user pressed Cancel or closed the window.
  virtual bool active() = 0;
  virtual void close() = 0;
};

// The program's progress window.
class AlertBounceProgress : public BounceProgress {
 public:
  ~AlertBounceProgress() override;
  void open(const juce::String& title, double& progress) override;
  void setMessage(const juce::String& text) override;
  void pump() override;
  bool active() override;
  void close() override;

 private:
  std::unique_ptr<juce::AlertWindow> window_;
};

// Where "lame" is looked for: the program folder's "extra" when that folder exists, else the
// program folder itself.
juce::File lameLocation(const juce::File& programFolder);

class BounceTask {
 public:
  static constexpr float kNormalPeak = 0.8912509f;  // -1 dB of full scale
  static constexpr int kStreamBuffer = 16384;
  static constexpr int kNormalizeBlock = 16384;

  BounceTask(Transport& transport, BrovaneJucePlugin& processor, TransportServices& services,
             BounceProgress& progress, const DoBounceMessage& message);
  ~BounceTask();
  BounceTask(const BounceTask&) = delete;
  BounceTask& operator=(const BounceTask&) = delete;

  // Exports what the sequence document holds; false when nothing could be written or the
  // user cancelled.
  bool run(const juce::String& target, int index);
  // Opens the writer: to the normalising pass's temporary file, or to a hidden file beside
  // the target that replaces it once complete. A symbolic link is followed to its file; a
  // target that is not a regular file (a FIFO, a device) is staged in the temporary folder
  // and written where it stands; a file the user may not write is refused.
  bool openWriter(const juce::File& target, bool temporary);
  bool finishNormalized(const juce::File& target);
  // Whole playlist or the open sequence, as the message asks.
  void runAll();

  // The folder "lame" is looked for from (the program's folder).
  juce::File programFolder;
  // The names this export has written, so no entry overwrites another's.
  std::set<juce::String> written;

  Transport& transport;
  BrovaneJucePlugin& processor;
  std::unique_ptr<juce::AudioFormatWriter> writer;
  int sampleRate;
  int channels = 2;
  int bitsPerSample;
  bool dither;
  int format;
  bool normalize;
  bool wholePlaylist;
  bool offlineFlag;
  juce::String path;
  std::vector<DitherState> ditherStates;
  double progress = 0;
  float peak = 0;

 private:
  juce::File chooseTarget(const juce::String& target, int index);
  // Closes the writer and moves its hidden file onto the target; false when the file is
  // missing or empty (the encoder failed).
  bool commitOutput(const juce::File& target);
  void discardOutput();

  TransportServices& services_;
  BounceProgress& progressUi_;
  juce::File writing_;       // the file the writer writes
  juce::File temporary_;     // the normalising pass's input, when there is one
  OutputTarget real_;        // the target as the file system has it
};

// The main window's handling of an export request: runs it to the end before returning.
// Messages of any other kind are ignored.
void handleBounceMessage(const juce::Message& message, Transport& transport,
                         BrovaneJucePlugin& processor, TransportServices& services,
                         BounceProgress& progress);

}  // namespace vesk
