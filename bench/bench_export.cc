// The audio export's speed: a one-minute piece on the full organ exported to a 16-bit WAV file
// through the transport and the audio processor, beside the off-line renderer playing the same
// piece through the organ facade. Prints both real-time factors and their ratio.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
#include "eng/runtime_context.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/embedded_resources.h"
#include "standalone/bounce_task.h"
#include "standalone/sequence_document.h"
#include "standalone/transport.h"
#include "standalone/transport_services.h"

namespace {

using namespace vesk;

// At two seconds per bar this gives 30 bars of four chord notes and four melody notes, 240 notes
// in all.
constexpr double kPieceSeconds = 60.0;
constexpr int kRate = 48000;

// Times are in seconds from the start of the piece; note is a MIDI key number.
struct Note {
  double on, off;
  int note;
};

// Two voices on the first manual: a held chord changing every two seconds and a melody of
// quarter notes above it.
std::vector<Note> piece() {
  std::vector<Note> notes;
  const int roots[] = {48, 53, 55, 48, 57, 53, 55, 52};
  for (int bar = 0; bar * 2.0 < kPieceSeconds; ++bar) {
    const double t = bar * 2.0;
    const int root = roots[bar % 8];
    // Released after 1.9 of 2 seconds, so a key that the next chord repeats is let go before it is
    // struck again.
    for (int interval : {0, 12, 16, 19}) notes.push_back({t, t + 1.9, root + interval});
    for (int q = 0; q < 4; ++q) {
      // Steps of 5 modulo 12 visit all twelve keys from 72 to 83 before one repeats: 72, 77, 82,
      // 75 and so on.
      const int melody = 72 + ((bar * 4 + q) * 5) % 12;
      notes.push_back({t + q * 0.5, t + q * 0.5 + 0.45, melody});
    }
  }
  return notes;
}

MidiSequence asSequence(const std::vector<Note>& notes) {
  MidiSequence s;
  for (const Note& n : notes) {
    // 0x90 and 0x80 are note on and note off on the first MIDI channel.
    s.events.push_back(MidiSequence::Event(n.on, {0x90, uint8_t(n.note), 90}));
    s.events.push_back(MidiSequence::Event(n.off, {0x80, uint8_t(n.note), 0}));
  }
  // The events were added as on and off pairs, so a chord's release at 1.9 s stands before a
  // melody note at 0. Sorting puts them in playing order, and being stable it keeps events of
  // equal time in the order they were added.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const MidiSequence::Event& a, const MidiSequence::Event& b) {
                     return a.time < b.time;
                   });
  return s;
}

// The renderer's score: the stops the instrument draws by default, then the same notes.
std::string asScore(const std::vector<Note>& notes) {
  std::ostringstream out;
  // Unlike asSequence, the lines are left in the order of the note list, not in time order: "1.9
  // off 1 48" comes before "0 on 1 60". Times up to 59.95 fit the stream's default six digits.
  out << "0 stop 0 0 on\n0 stop 0 1 on\n";
  for (const Note& n : notes) {
    out << n.on << " on 1 " << n.note << "\n";
    out << n.off << " off 1 " << n.note << "\n";
  }
  return out.str();
}

// Stands in for the application around the transport: settings live in a file of the caller's
// choice, engine events are dropped, and warnings go to stderr, which keeps them apart from the
// figures on stdout.
class BenchServices : public TransportServices {
 public:
  explicit BenchServices(const std::string& file)
      : properties_(juce::File(file), juce::PropertiesFile::Options()) {}
  juce::PropertiesFile& getConfig() override { return properties_; }
  void sendEngineEvent(const EngineEvent&) override {}
  sigslot::Signal1<int32_t>& panicSignal() override { return panic_; }
  void showWarning(const juce::String& text) override {
    std::fprintf(stderr, "bench_export: %s\n", text.toRawUTF8());
  }

 private:
  juce::PropertiesFile properties_;
  sigslot::Signal1<int32_t> panic_;
};

// Progress display without a window. active() answers true every time, so no cancellation ever
// comes from here.
class Unattended : public BounceProgress {
 public:
  void open(const juce::String&, double&) override {}
  void setMessage(const juce::String&) override {}
  void pump() override {}
  bool active() override { return true; }
  void close() override {}
};

// Only differences between two calls mean anything. The steady clock does not jump when the system
// time is set.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds of audio in a WAV file written by the export (16-bit stereo).
double wavSeconds(const std::string& path) {
  juce::WavAudioFormat wav;
  // The released stream passes to the reader, and the true argument has it deleted if no reader
  // can be made. In that case the function returns 0, which main treats as a failed export.
  std::unique_ptr<juce::AudioFormatReader> r(
      wav.createReaderFor(juce::File(path).createInputStream().release(), true));
  return r ? static_cast<double>(r->lengthInSamples) / r->sampleRate : 0.0;
}

// Runs the renderer; its whole wall-clock time and the real-time factor it reports.
bool runRenderer(const std::string& score, const std::string& wav, double& wall, double& rtf,
                 double& seconds) {
  // The child's stdout goes to this file, from which the figures are read once it has ended.
  const std::string log = wav + ".log";
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    execl(VESK_RENDER_TOOL, VESK_RENDER_TOOL, "--param", VESK_PARAM_DAT, "--out", wav.c_str(),
          score.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves without flushing the stdio buffers copied from
    // the parent, which would otherwise be written twice.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return false;
  // Covers the whole process, with its start and loading, while the factor parsed below is the
  // renderer's own.
  wall = now() - t0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // A line that does not match leaves the variable alone, so each value comes from its own line
    // and keeps the caller's 0 if that line never appears.
    std::sscanf(line.c_str(), "real-time factor: %lf", &rtf);
    std::sscanf(line.c_str(), "duration: %lf", &seconds);
  }
  return true;
}

}  // namespace

int main() {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char home[] = "/tmp/vesk-bench-export-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  // Set before the libraries start, so that whatever looks up the home directory finds the
  // temporary one. The renderer inherits it.
  setenv("HOME", home, 1);
  initBaseLibrary();
  if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
  useEmbeddedResources();
  const std::string folder = home;
  int status = 0;
  {
    // Declared first in this block so that it is destroyed last, after the processor and the
    // transport. The block closes before the folder is deleted.
    juce::ScopedJuceInitialiser_GUI gui;
    const std::vector<Note> notes = piece();
    BrovaneJucePlugin processor;
    BenchServices services(folder + "/settings");
    Transport transport(processor, nullptr, services);
    transport.stopTimer();
    transport.document->setSequence(asSequence(notes));
    transport.document->commit(true);

    DoBounceMessage request;
    request.path = juce::String(folder + "/export.wav");
    request.format = DoBounceMessage::kWav;
    request.sampleRate = kRate;
    request.bitsPerSample = 16;
    Unattended progress;
    const double t0 = now();
    // The file is measured right after this, so the export has to be finished and the file closed
    // when the call returns.
    handleBounceMessage(request, transport, processor, services, progress);
    const double exportWall = now() - t0;
    const double exportSeconds = wavSeconds(folder + "/export.wav");

    // The temporary stream closes at the end of this statement, so the score is fully on disk
    // before the renderer opens it.
    std::ofstream(folder + "/piece.score") << asScore(notes);
    double renderWall = 0, renderRtf = 0, renderSeconds = 0;
    // The renderer is not started at all if the export produced no audio.
    if (exportSeconds <= 0 ||
        !runRenderer(folder + "/piece.score", folder + "/render.wav", renderWall, renderRtf,
                     renderSeconds)) {
      std::fprintf(stderr, "bench_export: the export or the renderer failed\n");
      status = 1;
    } else {
      // Seconds of audio per second of work: 60 s exported in 3 s is a factor of 20. In the ratios
      // below, more than 1 means the export was faster.
      const double exportRtf = exportSeconds / exportWall;
      const double renderWholeRtf = renderSeconds / renderWall;
      std::printf("export, one-minute piece, WAV 16 bits at %d Hz: %.1f s of audio in %.2f s, "
                  "real-time factor %.2f\n",
                  kRate, exportSeconds, exportWall, exportRtf);
      std::printf("renderer, same piece: %.1f s of audio in %.2f s, real-time factor %.2f "
                  "(render loop alone %.2f)\n",
                  renderSeconds, renderWall, renderWholeRtf, renderRtf);
      std::printf("ratio export/renderer: %.3f (loop alone %.3f)\n", exportRtf / renderWholeRtf,
                  exportRtf / renderRtf);
    }
  }
  juce::File(juce::String(folder)).deleteRecursively();
  return status;
}
