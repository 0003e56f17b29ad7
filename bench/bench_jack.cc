// The instrument played through the JACK device as the program plays it: the audio processor
// rendering a held chord from MIDI in the device's process callback, on a private dummy server
// at 256 and 64 frames. Each run is timed against an idle client (a callback that only writes
// silence) on the same server in the same run; the two alternate over several repeats, so
// that load from the rest of the machine falls on both alike, and the worst and median of the
// repeats are reported: the server's xruns and the process callback's worst time, and for the
// organ the blocks whose reverb tail was late (played one block late instead of waited for).
// Each callback longer than half the period is also told apart by what the thread's own
// accounting saw during it: preempted (involuntary switches), waiting (voluntary switches:
// a lock or a sleep), page faults, or work alone (CPU time over half the period); the
// callback thread's scheduling policy shows whether the server got real-time scheduling.
// The server's own account of each xrun, read from what it reports on its standard error,
// tells which ones the client's work could have caused: those where its callback was still
// running at the deadline. The others are the machine's: the client's thread not yet woken
// when the deadline came, or the server's own timer waking late.
// Measuring costs every callback three system calls, the idle client's as much as the organ's.

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bas/env.h"
#include "eng/mtconvolver.h"
#include "eng/organ_engine.h"
#include "eng/runtime_context.h"
#include "eng/vorgan.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/embedded_resources.h"
#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_server.h"

namespace {

using namespace vesk;

constexpr double kSeconds = 5.0;
// Starting a server forks this process, after which every page of the organ takes a
// copy-on-write fault at its next write; a first run this long, not counted, takes them.
constexpr double kWarmUpSeconds = 1.0;
constexpr int kRepeats = 3;
constexpr double kRate = 48000.0;
const int kChord[] = {36, 43, 48, 52, 55, 60, 64, 67, 72, 76};

// Counts the server's xruns through a client of its own.
class XrunCounter {
 public:
  XrunCounter() {
    using SetXrun = int (*)(jack_client_t*, int (*)(void*), void*);
    const auto setXrun = reinterpret_cast<SetXrun>(jackSymbol("jack_set_xrun_callback"));
    jack_status_t status = 0;
    client_ = jack_client_open("xrun counter", JackNoStartServer, &status);
    if (client_ == nullptr || setXrun == nullptr) return;
    setXrun(client_, &XrunCounter::onXrun, this);
    jack_activate(client_);
  }
  ~XrunCounter() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  int count() const { return xruns_.load(); }

 private:
  static int onXrun(void* self) {
    static_cast<XrunCounter*>(self)->xruns_.fetch_add(1);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::atomic<int> xruns_{0};
};

// The xruns of one run by the server's account: each names the client it found unfinished
// and its state, or says the server's timer itself woke late.
struct ServerXruns {
  int running = 0;    // our callback still running at the deadline
  int notWoken = 0;   // our client signalled, its thread not started by the deadline
  int timerLate = 0;  // the server's own cycle began late
  int others = 0;     // another client unfinished (the xrun counter)
  void add(const ServerXruns& o) {
    running += o.running;
    notWoken += o.notWoken;
    timerLate += o.timerLate;
    others += o.others;
  }
};

std::streamoff fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// Reads what the server reported after `from` in its error log.
ServerXruns readServerXruns(const std::string& path, std::streamoff from) {
  ServerXruns x;
  std::ifstream in(path);
  in.seekg(from);
  std::string line;
  const std::string unfinished = "JackEngine::XRun: client = ";
  while (std::getline(in, line)) {
    if (line.rfind("JackTimedDriver::Process XRun", 0) == 0) {
      ++x.timerLate;
    } else if (line.rfind(unfinished, 0) == 0) {
      if (line.compare(unfinished.size(), 12, "xrun counter") == 0)
        ++x.others;
      else if (line.find("state = Running") != std::string::npos)
        ++x.running;
      else
        ++x.notWoken;
    }
  }
  return x;
}

// One callback as the thread's own accounting saw it.
struct Block {
  double took = 0.0;  // wall clock
  double cpu = 0.0;   // this thread's CPU time
  long faults = 0;    // minor and major page faults
  long waits = 0;     // voluntary context switches: blocked on a lock, a sleep or I/O
  long preempted = 0;  // involuntary context switches
  int64_t index = 0;   // blocks since the device started
};

// The thread's own CPU clock (its resource usage counts CPU time only in ticks) and its
// resource usage for faults and switches.
struct Sample {
  double wall, cpu;
  rusage usage;
  static Sample now() {
    Sample s;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    s.wall = t.tv_sec + 1e-9 * t.tv_nsec;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    s.cpu = t.tv_sec + 1e-9 * t.tv_nsec;
    getrusage(RUSAGE_THREAD, &s.usage);
    return s;
  }
  Block since(const Sample& a) const {
    return Block{wall - a.wall, cpu - a.cpu,
                 usage.ru_minflt - a.usage.ru_minflt + usage.ru_majflt - a.usage.ru_majflt,
                 usage.ru_nvcsw - a.usage.ru_nvcsw, usage.ru_nivcsw - a.usage.ru_nivcsw};
  }
};

// Callbacks over half the period, by what happened during them (a callback can count under
// several causes), and every callback that waited or faulted whatever its length.
struct LongBlocks {
  int64_t count = 0, preempted = 0, waited = 0, faulted = 0, worked = 0;
  int64_t anyWaited = 0, anyFaulted = 0;
  void seen(const Block& b) {
    anyWaited += b.waits > 0;
    anyFaulted += b.faults > 0;
  }
  void add(const Block& b, double half) {
    ++count;
    preempted += b.preempted > 0;
    waited += b.waits > 0;
    faulted += b.faults > 0;
    worked += b.cpu > half;
  }
  void merge(const LongBlocks& o) {
    count += o.count;
    preempted += o.preempted;
    waited += o.waited;
    faulted += o.faulted;
    worked += o.worked;
    anyWaited += o.anyWaited;
    anyFaulted += o.anyFaulted;
  }
};

// Times each block of the device. With a processor it is prepared when the device starts, as a
// host prepares it, and is handed the chord's note-ons in the first block; without one the
// block is silence.
class TimedCallback : public juce::AudioIODeviceCallback {
 public:
  explicit TimedCallback(BrovaneJucePlugin* processor) : processor_(processor) {
    midi_.ensureSize(1024);
  }

  // The organ and its reverb's convolver, when there is a processor.
  Vorgan* organ() const {
    return processor_ != nullptr && processor_->getEngine() != nullptr
               ? processor_->getEngine()->organ()
               : nullptr;
  }
  MTConvolver* convolver() const {
    Vorgan* o = organ();
    return o != nullptr ? o->engine().reverb().convolver() : nullptr;
  }
  // Read once the device is closed: the callback thread has ended by then.
  double worstSeconds() const { return worst_.took; }
  const Block& worstBlock() const { return worst_; }
  const Block& firstBlock() const { return first_; }
  const LongBlocks& longBlocks() const { return long_; }
  float peak() const { return peak_; }
  int64_t blocks() const { return blocks_; }
  int policy() const { return policy_; }
  int priority() const { return priority_; }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    worst_ = Block{};
    first_ = Block{};
    long_ = LongBlocks{};
    peak_ = 0.0f;
    blocks_ = 0;
    policy_ = -1;
    half_ = 0.5 * device->getCurrentBufferSizeSamples() / device->getCurrentSampleRate();
    if (processor_ == nullptr) return;
    const int outputs = device->getActiveOutputChannels().countNumberOfSetBits();
    const double rate = device->getCurrentSampleRate();
    const int block = device->getCurrentBufferSizeSamples();
    processor_->setPlayConfigDetails(0, outputs, rate, block);
    processor_->prepareToPlay(rate, block);
    midi_.clear();
    for (int note : kChord) midi_.addEvent(juce::MidiMessage::noteOn(1, note, juce::uint8(100)), 0);
  }
  void audioDeviceStopped() override {}
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                        int outputCount, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    if (policy_ < 0) {
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy_, &param);
      priority_ = param.sched_priority;
    }
    const Sample before = Sample::now();
    bool all = true;
    for (int c = 0; c < outputCount; ++c) all = all && outputs[c] != nullptr;
    if (processor_ != nullptr && all) {
      // Refers to the device's buffers: nothing is allocated here.
      juce::AudioBuffer<float> buffer(outputs, outputCount, frames);
      processor_->processBlock(buffer, midi_);
      midi_.clear();
      peak_ = std::max(peak_, buffer.getMagnitude(0, frames));
    } else {
      for (int c = 0; c < outputCount; ++c)
        if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + frames, 0.0f);
    }
    Block block = Sample::now().since(before);
    block.index = blocks_++;
    if (block.index == 0) first_ = block;
    if (block.took > worst_.took) worst_ = block;
    long_.seen(block);
    if (block.took > half_) long_.add(block, half_);
  }

 private:
  BrovaneJucePlugin* processor_;
  juce::MidiBuffer midi_;
  double half_ = 0.0;
  Block worst_;
  Block first_;
  LongBlocks long_;
  float peak_ = 0.0f;
  int64_t blocks_ = 0;
  int policy_ = -1;
  int priority_ = 0;
};

struct Run {
  int xruns = -1;
  int64_t lateTails = 0;
  uint64_t rebuilds = 0;  // of the organ while the run played
  double worst = 0.0;
  Block worstBlock;
  Block firstBlock;
  LongBlocks longBlocks;
  int policy = -1, priority = 0;
  int64_t blocks = 0;
  float peak = 0.0f;
  ServerXruns server;
};

// Plays `callback` through a fresh JACK device, stereo, for `seconds`; `serverLog` is the
// server's error log.
Run play(TimedCallback& callback, const XrunCounter& xruns, const std::string& serverLog,
         double seconds = kSeconds) {
  JackAudioIODevice device(true, JackClientSettings());
  Run run;
  const juce::String error = device.open({}, juce::BigInteger(3), kRate, 0);
  if (error.isNotEmpty()) {
    std::fprintf(stderr, "bench_jack: %s\n", error.toRawUTF8());
    return run;
  }
  const int before = xruns.count();
  const MTConvolver* convolver = callback.convolver();
  const uint64_t lateBefore = convolver != nullptr ? convolver->lateBlocks() : 0;
  Vorgan* organ = callback.organ();
  const std::streamoff logFrom = fileSize(serverLog);
  device.start(&callback);
  const uint64_t rebuildsBefore = organ != nullptr ? organ->rebuildCount() : 0;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  device.close();
  run.xruns = xruns.count() - before;
  run.server = readServerXruns(serverLog, logFrom);
  if (convolver != nullptr) run.lateTails = int64_t(convolver->lateBlocks() - lateBefore);
  if (organ != nullptr) run.rebuilds = organ->rebuildCount() - rebuildsBefore;
  run.worst = callback.worstSeconds();
  run.worstBlock = callback.worstBlock();
  run.firstBlock = callback.firstBlock();
  run.longBlocks = callback.longBlocks();
  run.policy = callback.policy();
  run.priority = callback.priority();
  run.blocks = callback.blocks();
  run.peak = callback.peak();
  return run;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  int xrunsMedian, xrunsWorst;
  int64_t lateMedian, lateWorst;
  uint64_t rebuilds = 0;
  double worstMedian, worstWorst;
  Block worstBlock;
  std::vector<Block> firstBlocks;
  LongBlocks longBlocks;
  int policy = -1, priority = 0;
  int64_t blocks = 0;
  float peak = 0.0f;
  ServerXruns server;  // over all runs
};

Summary summarise(const std::vector<Run>& runs) {
  std::vector<int> xruns;
  std::vector<double> worst;
  std::vector<int64_t> late;
  Summary s{};
  for (const Run& r : runs) {
    xruns.push_back(r.xruns);
    late.push_back(r.lateTails);
    worst.push_back(r.worst);
    s.blocks += r.blocks;
    s.peak = std::max(s.peak, r.peak);
    if (r.worstBlock.took > s.worstBlock.took) s.worstBlock = r.worstBlock;
    s.firstBlocks.push_back(r.firstBlock);
    s.rebuilds += r.rebuilds;
    s.server.add(r.server);
    s.longBlocks.merge(r.longBlocks);
    s.policy = r.policy;
    s.priority = r.priority;
  }
  s.xrunsMedian = median(xruns);
  s.xrunsWorst = *std::max_element(xruns.begin(), xruns.end());
  s.worstMedian = median(worst);
  s.worstWorst = *std::max_element(worst.begin(), worst.end());
  s.lateMedian = median(late);
  s.lateWorst = *std::max_element(late.begin(), late.end());
  return s;
}

const char* policyName(int policy) {
  switch (policy) {
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_OTHER: return "SCHED_OTHER";
    default: return "unknown";
  }
}

void printSummary(const char* who, const Summary& s, double period) {
  std::printf(
      "  %-18s xruns median %d, worst %d | worst callback median %.3f ms (%.0f%%), worst "
      "%.3f ms (%.0f%%) | %lld blocks, peak %.3f\n",
      who, s.xrunsMedian, s.xrunsWorst, 1e3 * s.worstMedian, 100.0 * s.worstMedian / period,
      1e3 * s.worstWorst, 100.0 * s.worstWorst / period, static_cast<long long>(s.blocks),
      s.peak);
  const LongBlocks& l = s.longBlocks;
  const Block& w = s.worstBlock;
  std::printf(
      "  %-18s callback thread %s %d | over half the period: %lld (preempted %lld, waited "
      "%lld, page faults %lld, CPU over half %lld) | worst: block %lld, %.3f ms CPU, %ld "
      "faults, %ld waits, %ld preemptions\n",
      "", policyName(s.policy), s.priority, static_cast<long long>(l.count),
      static_cast<long long>(l.preempted), static_cast<long long>(l.waited),
      static_cast<long long>(l.faulted), static_cast<long long>(l.worked),
      static_cast<long long>(w.index), 1e3 * w.cpu, w.faults, w.waits, w.preempted);
  std::string first;
  for (const Block& b : s.firstBlocks) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%.3f ms (%.3f CPU, %ld faults)",
                  first.empty() ? "" : ", ", 1e3 * b.took, 1e3 * b.cpu, b.faults);
    first += text;
  }
  std::printf("  %-18s first block of each run: %s | callbacks that waited %lld, faulted %lld\n",
              "", first.c_str(), static_cast<long long>(l.anyWaited),
              static_cast<long long>(l.anyFaulted));
  const ServerXruns& x = s.server;
  std::printf("  %-18s the server's account of all runs: callback still running at the deadline "
              "%d | thread not yet woken %d | the server's timer late %d | the xrun counter "
              "late %d\n",
              "", x.running, x.notWoken, x.timerLate, x.others);
}

// A private server for one block size: real-time when this machine allows it, which the
// callback thread's policy in the output shows, and not waiting for late clients, whose missed
// cycles are what is counted.
std::unique_ptr<test::JackServer> startServer(int frames, const std::string& log) {
  auto server = std::make_unique<test::JackServer>(2, frames, true, log, false);
  if (!server->running())
    server = std::make_unique<test::JackServer>(2, frames, false, log, false);
  if (!server->running()) {
    std::fprintf(stderr, "bench_jack: no JACK server could be started at %d frames\n", frames);
    return nullptr;
  }
  return server;
}

bool benchFrames(BrovaneJucePlugin& processor, const test::JackServer& server,
                 const std::string& log, int frames) {
  setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  XrunCounter xruns;
  if (!xruns.ok()) {
    std::fprintf(stderr, "bench_jack: the xrun counter could not join the server\n");
    return false;
  }

  TimedCallback idle(nullptr);
  TimedCallback playing(&processor);
  if (play(playing, xruns, log, kWarmUpSeconds).xruns < 0) return false;
  std::vector<Run> idleRuns, organRuns;
  for (int r = 0; r < kRepeats; ++r) {
    // Alternating order, so that neither side always follows the other.
    if (r % 2 == 0) idleRuns.push_back(play(idle, xruns, log));
    organRuns.push_back(play(playing, xruns, log));
    if (r % 2 == 1) idleRuns.push_back(play(idle, xruns, log));
    if (idleRuns.back().xruns < 0 || organRuns.back().xruns < 0) return false;
  }

  const double period = frames / kRate;
  const Summary organ = summarise(organRuns), quiet = summarise(idleRuns);
  std::printf("jack %d frames (period %.3f ms), %d runs of %.0f s each:\n", frames,
              1e3 * period, kRepeats, kSeconds);
  printSummary("organ (processor):", organ, period);
  std::printf("  %-18s reverb tail late in %lld blocks (median), %lld (worst) | organ rebuilt "
              "%llu times while playing\n",
              "", static_cast<long long>(organ.lateMedian), static_cast<long long>(organ.lateWorst),
              static_cast<unsigned long long>(organ.rebuilds));
  printSummary("idle client:", quiet, period);
  const bool met = organ.xrunsMedian <= quiet.xrunsMedian && organ.worstMedian < 0.5 * period;
  std::printf("  median xruns no more than the idle client's, median worst callback under half "
              "the period: %s\n",
              met ? "yes" : "no");
  std::printf("  xruns with the callback still running at the deadline, organ against idle "
              "client: %d against %d\n",
              organ.server.running, quiet.server.running);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  char home[] = "/tmp/vesk-bench-jack-XXXXXX";
  if (mkdtemp(home) == nullptr) {
    std::perror("bench_jack: mkdtemp");
    return 1;
  }
  setenv("HOME", home, 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  initBaseLibrary();
  if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
  useEmbeddedResources();
  bool ok = true;
  {
    juce::ScopedJuceInitialiser_GUI juce;
    BrovaneJucePlugin processor;
    for (int frames : {256, 64}) {
      const std::string log = std::string(home) + "/jackd-" + std::to_string(frames) + ".log";
      const auto server = startServer(frames, log);
      ok = server != nullptr && benchFrames(processor, *server, log, frames) && ok;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return ok ? 0 : 1;
}
