// Runs the built program in the background for the program's tests: its environment, its
// output into files, a clean stop by a signal, and the PNG snapshots the tests write.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "tests/support/temp_dir.h"
#include "tests/support/snapshot.h"

namespace vesk::test {

inline const std::string& sorvantaPath() {
  static const std::string path = std::string(VESK_BINARY_DIR) + "/standalone/sorvanta";
  return path;
}

// Environment changes: a name with no value is unset.
using Env = std::map<std::string, std::optional<std::string>>;

inline void applyEnv(const Env& env) {
  for (const auto& [name, value] : env) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

inline std::string readText(const std::string& path) { return readFile(path); }

// The framework opens the X and font libraries at run time and closes them at its exit, after
// which the leak checker can no longer name what they kept and reports it as ours: a child
// that opens a display is left out of leak checking (every in-process test still checks ours).
inline void leaveDisplayChildOutOfLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  const char* old = getenv("ASAN_OPTIONS");
  const std::string options = old != nullptr ? old : "";
  setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
}

// Preferences in `home` as an earlier run on JACK left them: the JACK device without
// auto-connection, then the `more` values given.
inline void writeJackPreferences(const TempDir& home, const std::string& more = "") {
  std::filesystem::create_directories(home / ".config/Velmora");
  home.write(".config/Velmora/Sorvanta Ember10.prefs",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
             "  <VALUE name=\"audio-setup\">\n"
             "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"Auto-connect OFF\"/>\n"
             "  </VALUE>\n" +
                 more + "</PROPERTIES>\n");
}

// The program started with `args`, its output into "stdout" and "stderr" of `dir`.
inline pid_t startSorvanta(const TempDir& dir, const Env& env,
                           const std::vector<std::string>& args = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  applyEnv(env);
  leaveDisplayChildOutOfLeakCheck();
  const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> argv{const_cast<char*>(sorvantaPath().c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(sorvantaPath().c_str(), argv.data());
  _exit(127);
}

inline bool stillRunning(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// The program on `display` with a private home and no audio device to open (the home needs
// an empty ".asoundrc").
inline pid_t startDeviceless(const TempDir& home, const std::string& display) {
  return startSorvanta(home, {{"HOME", home.path()},
                              {"DISPLAY", display},
                              {"SKIP_LIBJACK", "1"},
                              {"XDG_CONFIG_HOME", std::nullopt},
                              {"XDG_DATA_HOME", std::nullopt},
                              {"ALSA_CONFIG_PATH", std::nullopt}});
}

// Polls `shown` until it holds or the program ends; the bound only catches a program that
// hangs, a loaded machine takes seconds.
template <typename Shown>
bool waitWhileRunning(pid_t pid, Shown shown) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (stillRunning(pid) && std::chrono::steady_clock::now() < end) {
    if (shown()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return shown();
}

// The stacks of every thread of `pid` on standard error (when gdb is there), to show where a
// program that does not do what it should is waiting.
inline void printThreadStacks(pid_t pid) {
  const std::string stacks = "command -v gdb >/dev/null && gdb -p " + std::to_string(pid) +
                             " -batch -ex 'thread apply all bt 30' 1>&2 2>/dev/null";
  [[maybe_unused]] const int shown = std::system(stacks.c_str());
}

// `sig`, then up to 60 s for the program to end (a bound for a hang: a loaded machine takes
// seconds): its exit status, -1 when a signal ended it, -2 when it had to be killed. A program
// that does not end has its threads' stacks written to standard error first.
inline int stopWithSignal(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  for (int i = 0; i < 1200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the program did not end within 60 s of %s; its threads:\n",
               strsignal(sig));
  printThreadStacks(pid);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

inline int stopWithSigint(pid_t pid) { return stopWithSignal(pid, SIGINT); }

// Writes build/tests/standalone/snapshots/<name>.
inline void writeSnapshot(const juce::Image& image, const std::string& name) {
  writeSnapshotIn("standalone", image, name);
}

}  // namespace vesk::test
