// A private JACK server with the dummy driver for one test: a unique name, no real-time
// scheduling, 48000 Hz and 256 frames, synchronous, stopped by its process id at the end.
// Clients of this process reach it through JACK_DEFAULT_SERVER; none of them may start a
// server of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::test {

// Starts `args` without a shell, standard output into `stdoutPath` (or nowhere), standard
// error nowhere; its process id, or -1.
inline pid_t spawnProgram(const std::vector<std::string>& args,
                          const std::string& stdoutPath = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of a started program, or -1 when it died of a signal.
inline int waitProgram(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Ends a started program when the scope ends, unless it ended already: a test that stops
// early leaves no program behind to play into the next one. A JACK client is best ended with
// SIGTERM while its server runs (a killed one holds a synchronous server's exit up for tens of
// seconds), with SIGKILL once the server went (its close may then never end).
class EndsOnExit {
 public:
  explicit EndsOnExit(pid_t pid = -1, int signal = SIGTERM) : pid_(pid), signal_(signal) {}
  ~EndsOnExit() { end(); }
  EndsOnExit(const EndsOnExit&) = delete;
  EndsOnExit& operator=(const EndsOnExit&) = delete;
  void watch(pid_t pid) { pid_ = pid; }
  // Ends it now with the signal and waits for it; its exit status as waitProgram gives it.
  int end(int signal) {
    signal_ = signal;
    return end();
  }
  int end() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Ended, or already waited for elsewhere (then its number may be another's by now).
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended != 0) {
      pid_ = -1;
      return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    kill(pid_, signal_);
    const int result = waitProgram(pid_);
    pid_ = -1;
    return result;
  }

 private:
  pid_t pid_;
  int signal_;
};

inline int runQuietly(const std::vector<std::string>& args,
                      const std::string& stdoutPath = "/dev/null") {
  return waitProgram(spawnProgram(args, stdoutPath));
}

// Waits until a client can join the server `name`, for up to two minutes while `pid` runs.
// jack_wait joins as "wait", and JACK names a client's notification socket after the client
// alone: one opening at the same moment on another server of the machine can take its socket
// and fail it, so a failed wait is tried again while the server still runs. Each wait is
// short, so that a server that ended without starting is seen at once.
inline bool waitForServer(const std::string& name, pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (true) {
    if (runQuietly({"jack_wait", "-w", "-s", name, "-t", "2"}) == 0) return true;
    // Ended? (Looked at without reaping it: the server's owner waits for it.)
    siginfo_t info{};
    if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      return false;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline std::string uniqueJackServerName() {
  static std::atomic<int> count{0};
  return "vesk" + std::to_string(getpid()) + "_" + std::to_string(count++);
}

// Starts jackd with `args`, its standard output nowhere and its standard error appended to
// `errorPath` (nowhere by default); it gets SIGTERM should this thread end first, so a test
// that dies leaves no server behind. Its process id, or -1.
inline pid_t spawnServer(const std::vector<std::string>& args,
                         const std::string& errorPath = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);
  const int null = open("/dev/null", O_WRONLY);
  const int error = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(null, 1);
  dup2(error >= 0 ? error : null, 2);
  execvp(argv[0], argv.data());
  _exit(127);
}

class JackServer {
 public:
  // `errorLog`: a file that receives what the server reports (its xruns among them).
  // `synchronous` (-S): each cycle waits until every client has finished it, for up to ten
  // times the client timeout (-t), so a client that a loaded machine holds back makes the
  // cycle late instead of being left out of it. What the clients play and record is then the
  // same on a busy machine as on a quiet one; only the server's clock slips. Tests want that;
  // a benchmark that counts the cycles a client misses wants the server that does not wait.
  explicit JackServer(int playbackPorts = 2, int frames = 256, bool realtime = false,
                      const std::string& errorLog = "/dev/null", bool synchronous = true)
      : name_(uniqueJackServerName()), errorLog_(errorLog) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    std::vector<std::string> args = {"jackd", "-n", name_};
    if (synchronous)
      for (const char* a : {"-S", "-t", "3000"}) args.push_back(a);
    if (!realtime) args.push_back("--no-realtime");
    for (const char* a : {"-d", "dummy", "-r", "48000", "-p"}) args.push_back(a);
    args.push_back(std::to_string(frames));
    args.push_back("-P");
    args.push_back(std::to_string(playbackPorts));
    args.push_back("-C");
    args.push_back("0");
    args_ = args;
    // Without a log of the caller's, what the server says goes to a file of this server's own,
    // so that a server that does not start can say why ("Too many servers already active").
    if (errorLog == "/dev/null")
      ownLog_ = std::filesystem::temp_directory_path() / ("vesk-jackd-" + name_ + ".log");
    std::string said;
    if (launch(said)) {
      setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    } else {
      std::fprintf(stderr, "jackd -n %s did not start; it said:\n%s\n", name_.c_str(),
                   said.c_str());
      stop();
    }
  }
  ~JackServer() { stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool running() const { return pid_ > 0; }
  // Cycles in which the server found a client unfinished, as its error log tells them so far
  // (none without a log): a client's output is broken in each, unless the server is
  // synchronous, which then holds the next cycle back. A synchronous server has none unless a
  // client hangs or has just joined the graph (see recordJackPort). A cycle that merely began
  // late is not counted, as every client still ran in it.
  int unfinishedCycles() const {
    std::ifstream in(errorLog_);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.rfind("JackEngine::XRun", 0) == 0;
    return count;
  }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Kills the server at once (SIGKILL) and waits for it, leaving what it leaves (its entry in
  // JACK's table of servers, its segments) for restart() to take over under the same name.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitProgram(pid_);
    pid_ = -1;
    killed_ = true;
  }

  // Starts the server again under its name after kill9() or a stop; true once it runs.
  bool restart() {
    if (pid_ > 0) return true;
    std::string said;
    if (launch(said)) return true;
    stop();
    return false;
  }

  // Ends the server by its process id with `signal` and waits for it.
  void stop(int signal = SIGTERM) {
    std::error_code ec;
    if (!ownLog_.empty()) std::filesystem::remove(ownLog_, ec);
    bool clean = !killed_;
    if (pid_ > 0) {
      kill(pid_, signal);
      clean = waitProgram(pid_) >= 0;
      pid_ = -1;
    } else if (!killed_) {
      return;
    }
    killed_ = false;
    // A server that did not exit by itself keeps its entry in JACK's machine-wide table of
    // servers, which has room for eight: starting it again under its name takes the entry
    // over, and a clean exit gives it back.
    if (!clean) {
      const pid_t again = spawnServer(args_);
      if (again > 0) {
        waitForServer(name_, again);
        kill(again, SIGTERM);
        waitProgram(again);
      }
    }
    // What a killed server leaves: its own segment and semaphores, named after it.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("jack_", 0) == 0 && file.find("_" + name_ + "_") != std::string::npos)
        std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  // Starts the server and waits until it takes clients; what it said, when it did not start.
  // JACK's machine-wide table of servers has room for eight, and the servers of other tests
  // and programs on the machine may fill it for a while: a server turned away for that waits
  // for an entry to come free, for as long as any other wait for a server.
  bool launch(std::string& said) {
    const std::string log = ownLog_.empty() ? errorLog_ : ownLog_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      std::error_code ec;
      const auto from = std::filesystem::file_size(log, ec);
      pid_ = spawnServer(args_, log);
      if (pid_ > 0) killed_ = false;  // a new server takes a killed one's entry over
      if (pid_ > 0 && waitForServer(name_, pid_)) return true;
      // A server still running never took clients: stop() ends it.
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) return false;
      pid_ = -1;
      // What this attempt said: a caller's log may hold earlier servers' words.
      std::ifstream in(log);
      if (!ec && log != "/dev/null") in.seekg(static_cast<std::streamoff>(from));
      said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (said.find("Too many servers already active") == std::string::npos ||
          std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::string name_;
  std::string errorLog_;
  std::string ownLog_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool killed_ = false;  // killed without a restart: its entry is still in the table
};

// Polls `done` for up to `seconds`; its last answer. The bound only catches a hang: a loaded
// machine may take many times what a quiet one does.
template <typename F>
bool waitFor(F done, double seconds = 120.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vesk::test
