// Reading a large Standard MIDI File (1 million events over 16 tracks, with tempo changes):
// the reader walking every event in time order, and the conversion to a timed sequence; then
// the same file converted by midicsv in the same run, with the ratio between the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/midi_sequence.h"
#include "bench/peer_timing.h"

namespace {

using vesk::bench::peerSeconds;
using vesk::bench::secondsSince;

constexpr int kTracks = 16;
constexpr int kEvents = 1000000;

void putVarLen(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) b.push_back(groups[--n] | 0x80);
  b.push_back(groups[0]);
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A format-1 file: a conductor track with a tempo change every 480 ticks and 15 tracks of
// notes in running status, kEvents events in all.
std::vector<uint8_t> makeFile() {
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, kTracks, 0x01, 0xE0};
  const int perTrack = kEvents / kTracks;
  uint32_t x = 12345;
  for (int t = 0; t < kTracks; ++t) {
    std::vector<uint8_t> track;
    for (int i = 0; i < perTrack - 1; ++i) {
      x = x * 1664525u + 1013904223u;
      if (t == 0) {
        putVarLen(track, 480);
        const uint32_t micros = 400000 + (x >> 16) % 200000;
        track.insert(track.end(), {0xFF, 0x51, 0x03, static_cast<uint8_t>(micros >> 16),
                                   static_cast<uint8_t>(micros >> 8),
                                   static_cast<uint8_t>(micros)});
      } else {
        putVarLen(track, (x >> 20) % 120);
        if (i == 0) track.push_back(static_cast<uint8_t>(0x90 | (t - 1)));
        track.push_back(static_cast<uint8_t>(36 + (x >> 8) % 60));
        track.push_back(static_cast<uint8_t>((i & 1) ? 0 : 1 + (x >> 4) % 126));
      }
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put32(file, static_cast<uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
  }
  return file;
}

struct Fixture {
  Fixture() {
    vesk::initBaseLibrary();
    bytes = makeFile();
    char dir[] = "/tmp/bench_midi_file_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    folder = dir;
    path = folder + "/large.mid";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) path.clear();
  }
  ~Fixture() {
    if (!path.empty()) unlink(path.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
  std::vector<uint8_t> bytes;
  std::string folder, path;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads the file from disk and walks every event in time order; returns the event count.
size_t readAll(const std::string& path) {
  vesk::CFileUStream stream;
  if (!stream.open(path, "rb")) return 0;
  vesk::MidiFileReader reader;
  reader.read(stream);
  if (!reader.errorText().empty()) return 0;
  std::vector<uint8_t> event;
  size_t count = 0;
  for (int track; (track = reader.nextTrack()) >= 0;) {
    reader.readNextEvent(event, static_cast<uint32_t>(track), false);
    if (event.empty()) break;
    ++count;
  }
  return count;
}

size_t convert(const std::string& path) {
  vesk::CFileUStream stream;
  if (!stream.open(path, "rb")) return 0;
  vesk::MidiFileReader reader;
  reader.read(stream);
  vesk::MidiSequence seq;
  vesk::midiFileToSequence(seq, reader);
  return seq.events.size();
}

// Times `work` on the large file; it must hand back `expected` events (0: any but none).
void timeWholeFile(benchmark::State& state, size_t (*work)(const std::string&), size_t expected) {
  const Fixture& f = fixture();
  size_t events = 0;
  for (auto _ : state) events = work(f.path);
  if (events == 0 || (expected != 0 && events != expected))
    state.SkipWithError("the file did not read whole");
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kEvents * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadMidiFile(benchmark::State& state) { timeWholeFile(state, readAll, kEvents); }
BENCHMARK(BM_ReadMidiFile)->Unit(benchmark::kMillisecond);

// Trailing end-of-track events are not part of a sequence.
void BM_MidiFileToSequence(benchmark::State& state) { timeWholeFile(state, convert, 0); }
BENCHMARK(BM_MidiFileToSequence)->Unit(benchmark::kMillisecond);

// Best of three of each on the same file, read from the page cache.
void comparePeer() {
  const Fixture& f = fixture();
  if (f.path.empty()) return;
  double read = 1e30, converted = 1e30, peer = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readAll(f.path));
    read = std::min(read, secondsSince(t0));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(convert(f.path));
    converted = std::min(converted, secondsSince(t0));
    const double s = peerSeconds("midicsv", f.path);
    if (s >= 0) peer = std::min(peer, s);
  }
  std::printf("MIDI file of %d events (%.1f MB): read %.1f ms, to sequence %.1f ms", kEvents,
              f.bytes.size() / 1e6, read * 1e3, converted * 1e3);
  if (peer < 1e30)
    std::printf(", midicsv %.1f ms, ours/midicsv time ratio %.3f (read) %.3f (sequence)\n",
                peer * 1e3, read / peer, converted / peer);
  else
    std::printf(", midicsv not available\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  comparePeer();
  return 0;
}
