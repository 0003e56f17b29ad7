// The real program on a private JACK server with the dummy driver that is killed while a note
// sounds and a take records, then started again under its name: the program joins it again,
// no note hangs and nothing is played again, the take keeps what was played before the loss
// with every note released, and the program quits with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "standalone/jack_binding.h"
#include "tests/standalone/jack_server.h"
#include "tests/standalone/program_runner.h"
#include "tests/standalone/x_session.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/no_display.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace program_jack_fault_test {

using test::readText;

const std::string kClient = "Sorvanta Ember10";
const std::string kMidiIn = kClient + ":midi_in";

// A JACK client of the test's own that plays the messages it is given into the program's MIDI
// input, each at the start of the next cycle.
class MidiPlayer {
 public:
  explicit MidiPlayer(const std::string& target) {
    clear_ = reinterpret_cast<ClearFn>(jackSymbol("jack_midi_clear_buffer"));
    write_ = reinterpret_cast<WriteFn>(jackSymbol("jack_midi_event_write"));
    jack_status_t status = 0;
    client_ = jack_client_open("player", JackNoStartServer, &status);
    if (client_ == nullptr || clear_ == nullptr || write_ == nullptr) return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, process, this);
    jack_on_shutdown(client_, serverGone, this);
    jack_activate(client_);
    connected_ = port_ != nullptr && jack_connect(client_, jack_port_name(port_), target.c_str()) == 0;
  }
  MidiPlayer(const MidiPlayer&) = delete;
  MidiPlayer& operator=(const MidiPlayer&) = delete;
  // A player whose server went is not closed: the library's close may never end then.
  ~MidiPlayer() {
    if (client_ != nullptr && !gone_.load()) jack_client_close(client_);
  }

  bool connected() const { return connected_; }
  void send(uint8_t status, uint8_t number, uint8_t value) {
    const int head = head_.load();
    queue_[head % kQueue] = {status, number, value};
    head_.store(head + 1);
  }
  // True once every message sent has been played.
  bool played() const { return tail_.load() == head_.load(); }

 private:
  using ClearFn = void (*)(void*);
  using WriteFn = int (*)(void*, jack_nframes_t, const uint8_t*, size_t);
  static constexpr int kQueue = 64;

  static int process(jack_nframes_t frames, void* self) {
    auto* player = static_cast<MidiPlayer*>(self);
    void* buffer = jack_port_get_buffer(player->port_, frames);
    if (buffer == nullptr) return 0;
    player->clear_(buffer);
    for (int tail = player->tail_.load(); tail != player->head_.load(); ++tail) {
      player->write_(buffer, 0, player->queue_[tail % kQueue].data(), 3);
      player->tail_.store(tail + 1);
    }
    return 0;
  }
  static void serverGone(void* self) { static_cast<MidiPlayer*>(self)->gone_.store(true); }

  ClearFn clear_ = nullptr;
  WriteFn write_ = nullptr;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  bool connected_ = false;
  std::array<std::array<uint8_t, 3>, kQueue> queue_{};
  std::atomic<int> head_{0}, tail_{0};
  std::atomic<bool> gone_{false};
};

// Players whose server was killed live on untouched until the test program ends.
std::vector<std::unique_ptr<MidiPlayer>>& abandonedPlayers() {
  static auto* players = new std::vector<std::unique_ptr<MidiPlayer>>;
  return *players;
}

bool portExists(const test::TempDir& dir, const std::string& port) {
  test::runQuietly({"jack_lsp"}, dir / "ports");
  return readText(dir / "ports").find(port) != std::string::npos;
}

// The program's first output recorded for `seconds` by JACK's recorder; empty when it failed.
std::vector<float> recordOutput(const test::TempDir& dir, const std::string& seconds) {
  const std::string file = dir / "out.wav";
  std::filesystem::remove(file);
  if (test::runQuietly({"jack_rec", "-f", file, "-d", seconds, kClient + ":out_1"}) != 0) return {};
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(
      wav.createReaderFor(new juce::FileInputStream(juce::File(file)), true));
  if (reader == nullptr || reader->lengthInSamples <= 0) return {};
  juce::AudioBuffer<float> take(1, int(reader->lengthInSamples));
  reader->read(&take, 0, take.getNumSamples(), 0, true, false);
  return std::vector<float>(take.getReadPointer(0), take.getReadPointer(0) + take.getNumSamples());
}

// The largest amplitude of `frequency` over windows of 0.1 s at 48000 Hz.
double toneLevel(const std::vector<float>& samples, double frequency) {
  const size_t window = 4800;
  double loudest = 0;
  for (size_t from = 0; from + window <= samples.size(); from += window / 2) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < window; ++i)
      sum += double(samples[from + i]) * std::polar(1.0, -2 * M_PI * frequency * double(i) / 48000.0);
    loudest = std::max(loudest, 2.0 * std::abs(sum) / double(window));
  }
  return loudest;
}

double frequencyOf(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Plays `note` until the program is heard playing it, releasing it after each try; how loud it
// was, or 0 when it never was within `seconds`.
double playUntilHeard(MidiPlayer& player, const test::TempDir& dir, int note, double seconds) {
  double level = 0;
  test::waitFor(
      [&] {
        player.send(0x90, uint8_t(note), 100);
        level = toneLevel(recordOutput(dir, "1"), frequencyOf(note));
        player.send(0x80, uint8_t(note), 0);
        test::waitFor([&] { return player.played(); });
        return level > 0.002;
      },
      seconds);
  return level > 0.002 ? level : 0.0;
}

// Every note event of the archived takes under `home`, per file, as midicsv reads them:
// {file, channel, note, on}.
struct NoteEvent {
  std::string file;
  int channel, note;
  bool on;
};
std::vector<NoteEvent> archivedNotes(const test::TempDir& home) {
  std::vector<NoteEvent> notes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().extension() != ".mid") continue;
    const std::string csv = home / "take.csv";
    if (test::runQuietly({"midicsv", entry.path().string(), csv}) != 0) continue;
    std::istringstream lines(readText(csv));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
      if (fields.size() < 6 || (fields[2] != "Note_on_c" && fields[2] != "Note_off_c")) continue;
      const bool on = fields[2] == "Note_on_c" && std::stoi(fields[5]) > 0;
      notes.push_back({entry.path().string(), std::stoi(fields[3]), std::stoi(fields[4]), on});
    }
  }
  return notes;
}

const std::string kNoServer = "Unable to connect to JACK server";
const std::string kServerWent = "The JACK server went away";
const std::string kServerBack = "The JACK server is back";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t lineCount(const std::string& text) { return count(text, "\n"); }

// The processor time a process has used so far and when it was read, in seconds.
struct ProcessorUse {
  double used, at;
};
ProcessorUse processorUse(pid_t pid) {
  const double at = std::chrono::duration<double>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
  std::istringstream stat(readText("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // Past the name in parentheses, which may hold spaces: user and system time are the 12th
  // and 13th fields after it, in clock ticks.
  std::getline(stat, field, ')');
  double ticks = 0;
  for (int i = 1; i <= 13 && stat >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return {ticks / double(sysconf(_SC_CLK_TCK)), at};
}

TEST(ProgramOnJackFault, AServerKilledMidNoteIsJoinedAgainWithNothingHangingOrReplayed) {
  test::TempDir dir;
  test::JackServer server(2, 1024, false, dir / "jackd.log");
  ASSERT_TRUE(server.running()) << "jackd did not start";
  test::XvfbServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.internWindowManagerAtoms());

  test::writeJackPreferences(dir);
  const pid_t program = test::startSorvanta(dir, {{"HOME", dir.path()},
                                                  {"DISPLAY", x.display()},
                                                  {"XDG_CONFIG_HOME", std::nullopt},
                                                  {"XDG_DATA_HOME", std::nullopt},
                                                  {"SKIP_LIBJACK", std::nullopt}});
  ASSERT_GT(program, 0);
  test::EndsOnExit ending(program, SIGKILL);
  ASSERT_TRUE(test::waitFor(
      [&] { return !test::stillRunning(program) || portExists(dir, kMidiIn); }, 60));
  ASSERT_TRUE(test::stillRunning(program)) << readText(dir / "stderr");

  auto player = std::make_unique<MidiPlayer>(kMidiIn);
  ASSERT_TRUE(player->connected());
  // The organ is built once the device runs: C4 until it is heard.
  ASSERT_GT(playUntilHeard(*player, dir, 60, 120), 0.0) << readText(dir / "stderr");
  // A phrase (a take of five notes or fewer is not kept), then A4 held down while the server
  // is killed. A JACK server drops the MIDI of a cycle a client misses, which a loaded machine
  // makes happen: A4 is struck again until it is heard, and the archive below is judged by
  // what may have been lost, not by what was sent.
  const std::vector<int> phrase = {62, 64, 65, 67, 71, 72, 74, 76, 77, 79};
  for (int note : phrase) {
    player->send(0x90, uint8_t(note), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    player->send(0x80, uint8_t(note), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int strikesOfA = 0;
  double held = 0;
  ASSERT_TRUE(test::waitFor(
      [&] {
        player->send(0x90, 69, 100);
        ++strikesOfA;
        held = toneLevel(recordOutput(dir, "1"), 440.0);
        return held > 0.002;
      },
      60))
      << "A4 does not sound";

  const size_t saidBefore = lineCount(readText(dir / "stderr"));
  const size_t attemptsBefore = count(readText(dir / "stdout"), kNoServer);
  server.kill9();
  abandonedPlayers().push_back(std::move(player));
  // The program notices, and tries to join the server again every second meanwhile: three
  // attempts, each of which once wrote the library's complaints, without spinning.
  ASSERT_TRUE(test::waitFor([&] {
    return !test::stillRunning(program) ||
           readText(dir / "stderr").find(kServerWent) != std::string::npos;
  }, 60)) << readText(dir / "stderr");
  const ProcessorUse awayFrom = processorUse(program);
  ASSERT_TRUE(test::waitFor([&] {
    return !test::stillRunning(program) ||
           count(readText(dir / "stdout"), kNoServer) >= attemptsBefore + 3;
  }, 60)) << readText(dir / "stdout");
  ASSERT_TRUE(test::stillRunning(program)) << readText(dir / "stderr");
  const ProcessorUse awayTo = processorUse(program);
  EXPECT_LT(awayTo.used - awayFrom.used, 0.5 * (awayTo.at - awayFrom.at))
      << "the program spins while the server is away";
  ASSERT_TRUE(server.restart()) << "jackd did not start again";

  // The program joins the server again by itself.
  if (!test::waitFor([&] { return !test::stillRunning(program) || portExists(dir, kMidiIn); },
                     60)) {
    if (test::stillRunning(program)) test::printThreadStacks(program);
    FAIL() << "the program did not join the server again\n"
           << readText(dir / "stderr") << "Its standard output:\n"
           << readText(dir / "stdout");
  }
  ASSERT_TRUE(test::stillRunning(program)) << readText(dir / "stderr");
  ASSERT_TRUE(test::waitFor([&] {
    return readText(dir / "stderr").find(kServerBack) != std::string::npos;
  }, 60)) << readText(dir / "stderr");
  // The loss and the return, each said once, and nothing of the library's.
  EXPECT_LE(lineCount(readText(dir / "stderr")) - saidBefore, 3u) << readText(dir / "stderr");
  player = std::make_unique<MidiPlayer>(kMidiIn);
  ASSERT_TRUE(player->connected());
  // Sound returns: B5 is heard and released.
  ASSERT_GT(playUntilHeard(*player, dir, 83, 60), 0.0) << "no sound after the server came back";
  // Nothing hangs and nothing is played again: A4 fades to nothing, as do the notes before.
  // (Only a hang or an endless replay keeps them up this long.)
  const auto quiet = [&] {
    const std::vector<float> s = recordOutput(dir, "1");
    for (int note : {60, 64, 67, 69, 83})
      if (s.empty() || toneLevel(s, frequencyOf(note)) > held / 30) return false;
    return true;
  };
  EXPECT_TRUE(test::waitFor(quiet, 60)) << "a note hangs or is played again";

  EXPECT_EQ(test::stopWithSigint(program), 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos);

  // The archive: the take of the notes before the loss, every note released in its file; no
  // note struck more often than it was sent (a note played again is struck in every block).
  const std::vector<NoteEvent> notes = archivedNotes(dir);
  std::map<std::pair<std::string, int>, int> down;  // (file, channel * 128 + note) -> held
  std::map<int, int> struck;
  std::string seen;
  for (const NoteEvent& n : notes) {
    int& d = down[{n.file, n.channel * 128 + n.note}];
    if (n.on) {
      ++d;
      ++struck[n.note];
    } else if (d > 0) {
      --d;
    }
    seen += std::to_string(n.note) + (n.on ? "+ " : "- ");
  }
  for (const auto& [key, count] : down)
    EXPECT_EQ(count, 0) << "note " << key.second % 128 << " is never released in " << key.first;
  EXPECT_GE(struck[69], 1) << "A4 is in the take: " << seen;
  EXPECT_LE(struck[69], strikesOfA) << seen;
  int phraseKept = 0;
  for (int note : phrase) {
    EXPECT_LE(struck[note], 1) << "note " << note << ": " << seen;
    phraseKept += struck[note];
  }
  EXPECT_GT(phraseKept, 0) << seen;
}

// A client library that finds no server when the program starts, and a server a moment later
// that goes away right after the program joins it; the library's close of that client then
// never ends (as the real library's did once). The program keeps trying to join the server
// again; while it does, the console still answers its user's keys, and a SIGINT still ends the
// program with 0.
TEST(ProgramOnJackFault, AClientCloseThatNeverEndsLeavesTheConsoleAnsweringAndTheQuitEnds) {
  constexpr double kHang = 90;  // seconds: only a program that hangs takes this long
  test::TempDir dir;
  const std::string frameBuffer = dir / "fb";
  std::filesystem::create_directory(frameBuffer);
  test::XvfbServer x(frameBuffer);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.internWindowManagerAtoms());
  // A test that stops early leaves no program behind.
  struct Ending {
    pid_t program = -1;
    ~Ending() {
      if (program > 0 && test::stillRunning(program)) {
        kill(program, SIGKILL);
        test::waitProgram(program);
      }
      test::pinNoDisplay(test::NamedDisplay::kReplace);
    }
  } ending;
  setenv("DISPLAY", x.display().c_str(), 1);  // xdotool's display
  test::WindowManager wm(x.display());
  ASSERT_TRUE(test::waitFor([&] { return !wm.running() || x.hasWindowManager(); }, kHang));

  test::writeJackPreferences(dir);
  const pid_t program = test::startSorvanta(
      dir, {{"HOME", dir.path()},
            {"DISPLAY", x.display()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"SKIP_LIBJACK", std::nullopt},
            {"LD_LIBRARY_PATH", VESK_BINARY_DIR "/tests/standalone/jack_stub_stuck"},
            {"VESK_JACK_STUB_REFUSALS", "1"}});
  ASSERT_GT(program, 0);
  ending.program = program;

  // The start finds no server; every attempt to join again once the server went finds the
  // library still closing.
  const auto attempts = [&] { return count(readText(dir / "stdout"), kNoServer); };
  ASSERT_TRUE(
      test::waitFor([&] { return !test::stillRunning(program) || attempts() >= 3; }, kHang))
      << readText(dir / "stdout") << readText(dir / "stderr");
  ASSERT_TRUE(test::stillRunning(program)) << readText(dir / "stderr");

  std::optional<test::WindowGeometry> console;
  ASSERT_TRUE(test::waitFor(
      [&] { return (console = test::findWindow(dir, "Sorvanta Ember")).has_value(); }, kHang));
  ASSERT_TRUE(test::pointTo(dir, console->x + console->width / 2, console->y + 40));
  ASSERT_TRUE(test::keys(dir, {"ctrl+shift+a"}));
  EXPECT_TRUE(test::waitFor(
      [&] { return test::findWindow(dir, "Sorvanta Ember v1.0.0 Options").has_value(); }, kHang))
      << "the options window did not open";
  test::writeSnapshot(test::screenOf(frameBuffer + "/Xvfb_screen0"),
                      "program_jack_close_hangs.png");

  EXPECT_EQ(test::stopWithSigint(program), 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos);
}

}  // namespace program_jack_fault_test
}  // namespace vesk
