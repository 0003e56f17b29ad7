// The real program on a private JACK server with the dummy driver, under an X server of the
// test's own: it plays the notes JACK's sequencer sends at their pitch, answers a session save
// with its preferences, quits on a save-and-quit, and outlives the server, showing its notice.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "tests/standalone/jack_midi_sender.h"
#include "tests/standalone/jack_recorder.h"
#include "tests/standalone/desktop_session.h"
#include "tests/standalone/jack_server.h"
#include "tests/standalone/program_runner.h"
#include "tests/standalone/x_session.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/frequency.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace program_jack_test {

using test::readText;

const std::string kClient = "Sorvanta Ember10";

using test::screenOf;

// A save-and-quit event with a session folder, sent through the server's own library: the
// shipped notify tool sends a quit only without a folder, and then fails. The commands the
// clients answered with, one a line, or nullopt when the server could not be asked.
std::optional<std::string> notifySaveAndQuit(const std::string& folder) {
  struct Command {
    const char* uuid;
    const char* clientName;
    const char* command;
    int flags;
  };
  void* library = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  using Open = void* (*)(const char*, int, int*, ...);
  using Notify = Command* (*)(void*, const char*, int, const char*);
  using Free = void (*)(Command*);
  using Close = int (*)(void*);
  const auto openClient = reinterpret_cast<Open>(dlsym(library, "jack_client_open"));
  const auto notify = reinterpret_cast<Notify>(dlsym(library, "jack_session_notify"));
  const auto release = reinterpret_cast<Free>(dlsym(library, "jack_session_commands_free"));
  const auto closeClient = reinterpret_cast<Close>(dlsym(library, "jack_client_close"));
  std::optional<std::string> answer;
  int status = 0;
  void* client = openClient != nullptr ? openClient("notifier", 1 /* no server start */, &status) : nullptr;
  if (client != nullptr && notify != nullptr && release != nullptr && closeClient != nullptr) {
    if (Command* commands = notify(client, nullptr, 2 /* save and quit */, folder.c_str())) {
      answer = std::string();
      for (Command* c = commands; c->uuid != nullptr; ++c)
        *answer += std::string(c->command != nullptr ? c->command : "") + "\n";
      release(commands);
    }
    closeClient(client);
  }
  // The library stays loaded: the device's own binding keeps the same one open.
  return answer;
}

bool portExists(const test::TempDir& dir, const std::string& port) {
  test::runQuietly({"jack_lsp"}, dir / "ports");
  return readText(dir / "ports").find(port) != std::string::npos;
}

// The program started on the test's JACK server from the preferences of an earlier run there,
// with a recent file the session copy leaves out (or `more` stored values); its id once its
// client is up, else -1, with how it ended in "ended" of `dir`.
pid_t startOnJack(const test::TempDir& dir, const std::string& display,
                  const std::string& more =
                      "  <VALUE name=\"RecentMidi\" val=\"/music/fugue.mid\"/>\n") {
  test::writeJackPreferences(dir, more);
  const pid_t program = test::startSorvanta(dir, {{"HOME", dir.path()},
                                                  {"DISPLAY", display},
                                                  {"XDG_CONFIG_HOME", std::nullopt},
                                                  {"XDG_DATA_HOME", std::nullopt},
                                                  {"SKIP_LIBJACK", std::nullopt}});
  if (program <= 0) return -1;
  int status = 0;
  pid_t ended = 0;
  test::waitFor([&] {
    ended = waitpid(program, &status, WNOHANG);
    return ended != 0 || portExists(dir, kClient + ":midi_in");
  });
  if (ended == 0 && portExists(dir, kClient + ":midi_in")) return program;
  if (ended == 0) {
    kill(program, SIGKILL);
    test::waitProgram(program);
    dir.write("ended", "its client never showed");
  } else {
    dir.write("ended", WIFSIGNALED(status)
                           ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                           : "it exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return -1;
}

// What a program that did not start said, and how it ended.
std::string startFailure(const test::TempDir& dir) {
  return readText(dir / "ended") + "\nstdout:\n" + readText(dir / "stdout") + "\nstderr:\n" +
         readText(dir / "stderr");
}

TEST(ProgramOnJack, PlaysSavesASessionAndOutlivesTheServer) {
  test::TempDir dir;
  test::JackServer server(2, 256, false, dir / "jackd.log");
  ASSERT_TRUE(server.running()) << "jackd did not start";
  const std::string frameBuffer = dir / "fb";
  std::filesystem::create_directory(frameBuffer);
  test::XvfbServer x(frameBuffer);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.internWindowManagerAtoms());

  const pid_t program = startOnJack(dir, x.display());
  ASSERT_GT(program, 0) << startFailure(dir);
  test::EndsOnExit ending(program, SIGKILL);

  // A4 then E5, each 20000 frames in every second, looped.
  const pid_t sequencer = test::spawnProgram(
      {"jack_midiseq", "seq", "48000", "0", "69", "20000", "24000", "76", "20000"});
  ASSERT_GT(sequencer, 0);
  test::EndsOnExit sequencerEnding(sequencer);
  ASSERT_TRUE(test::waitFor([&] { return portExists(dir, "seq:out"); }));
  ASSERT_EQ(test::runQuietly({"jack_connect", "seq:out", kClient + ":midi_in"}), 0);

  // The client is there before the organ is built: the program sounds once it is ready. The
  // server is synchronous, so a take holds every cycle the program played however busy the
  // machine is; the server's own account of unfinished cycles, once the recorder has joined,
  // confirms it.
  test::JackTake take;
  ASSERT_TRUE(test::waitFor([&] {
    take = test::recordJackPort(kClient + ":out_1", 12000);
    float peak = 0;
    for (float v : take.samples) peak = std::max(peak, std::fabs(v));
    return peak > 0.001f;
  }, 240))
      << readText(dir / "stderr");
  const size_t settle = 48000 / 4;
  take = test::recordJackPort(kClient + ":out_1", settle + 2 * 48000, 300.0, &server, settle);
  sequencerEnding.end();
  ASSERT_EQ(take.samples.size(), settle + 2 * 48000) << readText(dir / "stderr");
  EXPECT_EQ(take.unfinishedCycles, 0) << readText(dir / "jackd.log");
  const double rate = take.sampleRate;
  ASSERT_EQ(rate, 48000.0);
  // Each note is measured over 0.3 s of its own steady sound: the window where it is loudest.
  const std::vector<double> measured{440.0, 440.0 * std::pow(2.0, 7 / 12.0)};
  const float* samples = take.samples.data();
  const size_t window = size_t(0.3 * rate);
  const auto level = [&](size_t from, double frequency) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < window; ++i) sum += double(samples[from + i]) * std::polar(1.0, -2 * M_PI * frequency * double(i) / rate);
    return std::abs(sum);
  };
  for (const double expected : measured) {
    size_t best = 0;
    double loudest = -1;
    for (size_t from = 0; from + window <= take.samples.size(); from += window / 8) {
      const double l = level(from, expected);
      if (l > loudest) {
        loudest = l;
        best = from;
      }
    }
    const double f = ::test::measureFrequency(samples + best, window, rate, expected);
    EXPECT_NEAR(1200 * std::log2(f / expected), 0.0, 3.0) << expected;
  }

  // A session save: the copy of the preferences without the recent files, and the line that
  // restarts the program, quoted for the shell.
  const std::string session = dir / "session";
  std::filesystem::create_directory(session);
  test::runQuietly({"jack_session_notify", "save", session + "/"}, dir / "notify");
  const std::string copy = readText(session + "/" + kClient + "/Sorvata.prefs");
  EXPECT_NE(copy.find("audio-setup"), std::string::npos) << copy;
  EXPECT_NE(copy.find("Auto-connect OFF"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("RecentMidi"), std::string::npos) << copy;
  const std::string reply = readText(dir / "notify");
  EXPECT_NE(reply.find("'" + test::sorvantaPath() + "' --jack-uuid '"), std::string::npos) << reply;
  EXPECT_NE(reply.find("--jack-session \"${SESSION_DIR}\""), std::string::npos) << reply;
  EXPECT_TRUE(test::stillRunning(program));

  // The server goes: the program stays and says so.
  server.stop(SIGTERM);
  EXPECT_TRUE(test::waitFor([&] {
    return !test::stillRunning(program) ||
           readText(dir / "stderr").find("The JACK server went away") != std::string::npos;
  })) << readText(dir / "stderr");
  EXPECT_TRUE(test::stillRunning(program)) << readText(dir / "stderr");
  const juce::Image screen = screenOf(frameBuffer + "/Xvfb_screen0");
  ASSERT_TRUE(screen.isValid());
  test::writeSnapshot(screen, "program_jack_stopped.png");

  EXPECT_EQ(test::stopWithSigint(program), 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos);
}

// A save-and-quit event: the session gets its copy of the preferences, the program answers
// JACK before it goes, saves its own preferences and ends as after any quit, with 0.
TEST(ProgramOnJack, SessionSaveAndQuitWritesThePreferencesAndEndsTheProgram) {
  test::TempDir dir;
  test::JackServer server(2);
  ASSERT_TRUE(server.running()) << "jackd did not start";
  test::XvfbServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(x.internWindowManagerAtoms());

  const pid_t program = startOnJack(dir, x.display());
  ASSERT_GT(program, 0) << startFailure(dir);
  test::EndsOnExit ending(program, SIGKILL);
  const std::string prefs = dir / ".config/Velmora/Sorvanta Ember10.prefs";
  // Its own preferences are written anew at the quit: an old copy must not pass for them.
  std::filesystem::remove(prefs);

  const std::string session = dir / "session";
  std::filesystem::create_directory(session);
  const std::optional<std::string> reply = notifySaveAndQuit(session + "/");
  ASSERT_TRUE(reply.has_value());
  int status = 0;
  ASSERT_TRUE(test::waitFor([&] { return waitpid(program, &status, WNOHANG) == program; }))
      << readText(dir / "stderr");
  ASSERT_TRUE(WIFEXITED(status)) << readText(dir / "stderr");
  EXPECT_EQ(WEXITSTATUS(status), 0) << readText(dir / "stderr");

  const std::string copy = readText(session + "/" + kClient + "/Sorvata.prefs");
  EXPECT_NE(copy.find("Auto-connect OFF"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("RecentMidi"), std::string::npos) << copy;
  EXPECT_NE(reply->find("'" + test::sorvantaPath() + "' --jack-uuid '"), std::string::npos) << *reply;
  const std::string saved = readText(prefs);
  EXPECT_NE(saved.find("Auto-connect OFF"), std::string::npos) << saved;
  EXPECT_NE(saved.find("/music/fugue.mid"), std::string::npos) << saved;
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos);
}

// What the system sends to end a program (a logout, a shutdown, a service manager; the
// terminal going away) ends this one as the keyboard's interrupt does. Its user chose a
// retention in the archive dialog by clicking and played a few notes just before: the take is
// archived, the choice is saved, the program exits with 0 in time, and its next start shows
// the choice. The clicks are X input events on a desktop with a window manager; the screens
// are written under the build tree (tests/standalone/snapshots/ended_*.png).
class ProgramEndedBySystem : public ::testing::TestWithParam<int> {};

constexpr int kMenuBarHeight = 24;
constexpr int kItemHeight = 18;  // a menu item at zoom 1; the first one's middle lies at 12
constexpr double kHang = 90;     // seconds: only a program that hangs takes this long
const std::string kMainTitle = "Sorvanta Ember";

// The program's open menu (the framework shows it in a window of that name).
std::optional<test::WindowGeometry> openMenu(const test::TempDir& dir) {
  return test::findWindow(dir, "menu");
}

// The program on the test's JACK server and desktop with the preferences `dir` holds; its id
// once its window shows and its client is up, else -1.
pid_t startOnDesktop(const test::TempDir& dir, const std::string& display) {
  const pid_t program = test::startSorvanta(dir, {{"HOME", dir.path()},
                                                  {"DISPLAY", display},
                                                  {"XDG_CONFIG_HOME", std::nullopt},
                                                  {"XDG_DATA_HOME", std::nullopt},
                                                  {"SKIP_LIBJACK", std::nullopt},
                                                  {"JACK_NO_START_SERVER", "1"}});
  if (program <= 0) return -1;
  // The window comes after the transport is attached to the device: every cycle is recorded.
  const auto up = [&] {
    return test::findWindow(dir, kMainTitle).has_value() && portExists(dir, kClient + ":midi_in");
  };
  if (test::waitWhileRunning(program, up)) return program;
  kill(program, SIGKILL);
  test::waitProgram(program);
  return -1;
}

// The time the main thread (the message thread) has waited for a processor, in seconds; read
// from an ended program too, as long as it is not reaped.
double processorWait(pid_t pid) {
  std::istringstream fields(readText("/proc/" + std::to_string(pid) + "/schedstat"));
  double running = -1, waiting = -1;
  fields >> running >> waiting;
  return waiting / 1e9;
}

// Sends `sig`; once the program has ended (up to a bound for a hang), its exit status (128 and
// the signal's number when a signal ended it, as a shell tells it; -2 when it had to be killed) and the seconds it took, net of the time its
// message thread, which does the quit, waited for a processor: a loaded machine's delay is
// not the program's.
std::pair<int, double> endWith(pid_t pid, int sig) {
  const double waitedBefore = processorWait(pid);
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, sig);
  siginfo_t info{};
  const bool ended = test::waitFor(
      [&] {
        info.si_pid = 0;
        return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
      },
      kHang);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  if (!ended) {
    std::fprintf(stderr, "the program did not end within %g s of %s; its threads:\n", kHang,
                 strsignal(sig));
    test::printThreadStacks(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {-2, took};
  }
  const double net = took - std::max(0.0, processorWait(pid) - waitedBefore);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), net};
}

// The archived takes under the program's data folder, by file name.
std::vector<std::string> archivedTakes(const test::TempDir& dir) {
  std::vector<std::string> takes;
  const std::string archive = dir / ".local/share/Velmora";
  if (std::filesystem::exists(archive))
    for (const auto& e : std::filesystem::recursive_directory_iterator(archive))
      if (e.path().extension() == ".mid") takes.push_back(e.path().filename().string());
  return takes;
}

// The stored retention in seconds, or -1 when the preferences hold none.
double storedRetention(const test::TempDir& dir) {
  const std::string saved = readText(dir / ".config/Velmora/Sorvanta Ember10.prefs");
  const std::string key = "name=\"midiArchiveMaxSeconds\" val=\"";
  const size_t at = saved.find(key);
  return at == std::string::npos ? -1 : std::atof(saved.c_str() + at + key.size());
}

TEST_P(ProgramEndedBySystem, ArchivesTheTakeAndKeepsTheRetentionChosenByClicking) {
  const int sig = GetParam();
  const std::string name = sig == SIGTERM ? "term" : "hangup";
  test::TempDir dir;
  test::JackServer server(2);
  ASSERT_TRUE(server.running()) << "jackd did not start";
  const std::string frameBuffer = dir / "fb";
  std::filesystem::create_directory(frameBuffer);
  test::XvfbServer x(frameBuffer);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // xdotool talks to the display of this process.
  setenv("DISPLAY", x.display().c_str(), 1);
  struct DisplayReset {
    ~DisplayReset() { test::pinNoDisplay(test::NamedDisplay::kReplace); }
  } displayReset;
  ASSERT_TRUE(x.internWindowManagerAtoms());
  test::WindowManager wm(x.display());
  ASSERT_TRUE(test::waitFor([&] { return !wm.running() || x.hasWindowManager(); }, kHang));
  ASSERT_TRUE(wm.running()) << "the window manager did not start";

  const auto screen = [&] { return test::screenOf(frameBuffer + "/Xvfb_screen0"); };
  // The screen once it stopped changing.
  const auto settled = [&] {
    juce::Image last = screen();
    test::waitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const juce::Image now = screen();
          const bool still = now.isValid() && last.isValid() &&
                             test::changedShare(now, last, now.getBounds()) < 0.001;
          last = now;
          return still;
        },
        10);
    return last;
  };
  // The settled screen, written as ended_<name>_<step>.png.
  const auto snapshot = [&](const std::string& step) {
    const juce::Image last = settled();
    test::writeSnapshot(last, "ended_" + name + "_" + step + ".png");
    return last;
  };
  // What a failed step left: its screen and what the program said.
  const auto seen = [&](const std::string& step) {
    snapshot(step);
    return "\n  screen: tests/standalone/snapshots/ended_" + name + "_" + step +
           ".png\n  stderr: " + readText(dir / "stderr");
  };
  test::WindowGeometry main;  // the console's window
  // One click at (x, y) on the console, made once the window manager has given it the keyboard
  // (see test::pointInto), then waits for `done`; a click that did nothing fails the test with
  // `expected` and its screen, written as <step>.
  const auto clickOnce = [&](int x, int y, const std::function<bool()>& done,
                             const std::string& expected, const std::string& step) {
    if (!test::pointInto(dir, main, x, y, kHang)) {
      ADD_FAILURE() << "the window manager did not give the console the keyboard, for: " << expected
                    << seen(step);
      return false;
    }
    if (test::xdotool(dir, {"click", "1"}) && test::waitFor(done, kHang)) return true;
    ADD_FAILURE() << "one click at " << x << "," << y << " did nothing; expected: " << expected
                  << seen(step);
    return false;
  };
  // The item at `at` of the open menu `menu`, picked with one click once it lights up under
  // the pointer (the settled screen is past the menu's first quarter second, in which it takes
  // no click); then waits for `done`, as clickOnce does.
  const auto pickItem = [&](const test::WindowGeometry& menu, juce::Point<int> at,
                            const std::function<bool()>& done, const std::string& expected,
                            const std::string& step) {
    const juce::Image unlit = settled();
    const juce::Rectangle<int> row(menu.x + 4, at.y - 2, menu.width - 8, 4);
    if (!test::pointTo(dir, at.x, at.y) ||
        !test::waitFor([&] { return test::changedShare(screen(), unlit, row) > 0.2; }, kHang)) {
      ADD_FAILURE() << "the menu's item did not light up under the pointer, for: " << expected
                    << seen(step);
      return false;
    }
    if (test::xdotool(dir, {"click", "1"}) && test::waitFor(done, kHang)) return true;
    ADD_FAILURE() << "one click on the menu's item at " << at.x << "," << at.y
                  << " did nothing; expected: " << expected << seen(step);
    return false;
  };

  // File > MIDI archive, clicked: the dialog stands over the console, its white text box above
  // the console's middle and its retention box right of its label. The picture of that box,
  // taken with the pointer away from it.
  juce::Rectangle<int> retentionBox;
  const auto openArchiveDialog = [&](const std::string& step) {
    main = *test::findWindow(dir, kMainTitle);
    const juce::Rectangle<int> console(main.x, main.y + kMenuBarHeight, main.width,
                                       main.height - kMenuBarHeight);
    retentionBox = juce::Rectangle<int>(70, 16).withCentre(console.getCentre().translated(136, 32));
    const auto shown = [&] { return test::archiveDialogShown(screen(), console); };
    if (!clickOnce(main.x + 22, main.y + kMenuBarHeight / 2,
                   [&] { return openMenu(dir).has_value(); }, "the File menu opens",
                   "failed_" + step + "_file_menu"))
      return juce::Image();
    const test::WindowGeometry file = *openMenu(dir);
    if (!pickItem(file, {file.x + 40, file.y + 12 + 3 * kItemHeight}, shown,
                  "File > MIDI archive opens the archive dialog", "failed_" + step))
      return juce::Image();
    test::pointTo(dir, 2, 2);
    return snapshot(step).getClippedImage(retentionBox).createCopy();
  };

  // The first start, with no retention stored: the dialog shows the default, a year. One month
  // is chosen from the box's menu, its fourth item.
  test::writeJackPreferences(dir);
  pid_t program = startOnDesktop(dir, x.display());
  ASSERT_GT(program, 0) << readText(dir / "stderr");
  test::EndsOnExit ending(program, SIGKILL);
  const juce::Image yearShown = openArchiveDialog("1_archive_dialog");
  ASSERT_TRUE(yearShown.isValid());
  ASSERT_TRUE(clickOnce(retentionBox.getCentreX(), retentionBox.getCentreY(),
                        [&] { return openMenu(dir).has_value(); }, "the retention menu opens",
                        "failed_retention_menu"));
  snapshot("2_retention_menu");
  const test::WindowGeometry menu = *openMenu(dir);
  EXPECT_GT(menu.y, retentionBox.getY()) << "the retention menu opens under its box";
  ASSERT_TRUE(pickItem(menu, {menu.x + 40, menu.y + 12 + 3 * kItemHeight},
                       [&] { return !openMenu(dir); }, "one month is chosen", "failed_month"));
  test::pointTo(dir, 2, 2);
  const juce::Image monthShown =
      snapshot("3_one_month_chosen").getClippedImage(retentionBox).createCopy();
  ASSERT_GT(test::changedShare(yearShown, monthShown, yearShown.getBounds()), 0.02)
      << "the retention box still shows what it showed before the choice";

  // Sixteen notes, and the system's request to end 0.3 s after them.
  {
    test::JackMidiSender sender(kClient + ":midi_in");
    ASSERT_TRUE(sender.ready());
    std::vector<test::JackMidiSender::Message> notes;
    for (uint8_t i = 0; i < 16; ++i) {
      notes.push_back({0x90, uint8_t(60 + i), 100});
      notes.push_back({0x80, uint8_t(60 + i), 0});
    }
    ASSERT_TRUE(sender.send(notes));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto [status, seconds] = endWith(program, sig);
  ending.end();
  EXPECT_EQ(status, 0) << readText(dir / "stderr");
  RecordProperty("quitMilliseconds", int(seconds * 1000));
  EXPECT_LE(seconds, 2.0) << "the quit took too long";
  const std::vector<std::string> takes = archivedTakes(dir);
  ASSERT_EQ(takes.size(), 1u) << "the take was not archived";
  EXPECT_NE(takes[0].find(" 16 notes, "), std::string::npos) << takes[0];
  EXPECT_EQ(storedRetention(dir), 2678400.0) << "the chosen retention was not saved";
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos);

  // The next start reads the choice back: its dialog shows one month, the take is kept, and
  // its own quit stores the month again.
  program = startOnDesktop(dir, x.display());
  ASSERT_GT(program, 0) << readText(dir / "stderr");
  test::EndsOnExit endingAgain(program, SIGKILL);
  const juce::Image shownAgain = openArchiveDialog("4_next_start");
  ASSERT_TRUE(shownAgain.isValid());
  EXPECT_LT(test::changedShare(monthShown, shownAgain, monthShown.getBounds()), 0.01)
      << "the next start does not show the chosen retention";
  EXPECT_EQ(test::stopWithSigint(program), 0) << readText(dir / "stderr");
  endingAgain.end();
  EXPECT_EQ(archivedTakes(dir), takes);
  EXPECT_EQ(storedRetention(dir), 2678400.0);
}

#if defined(__SANITIZE_ADDRESS__)
// Both signals take the same way out; the sanitizers check it once, the normal build for each.
INSTANTIATE_TEST_SUITE_P(TermAndHangUp, ProgramEndedBySystem, ::testing::Values(SIGTERM),
#else
INSTANTIATE_TEST_SUITE_P(TermAndHangUp, ProgramEndedBySystem, ::testing::Values(SIGTERM, SIGHUP),
#endif
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "HangUp");
                         });

}  // namespace program_jack_test
}  // namespace vesk
