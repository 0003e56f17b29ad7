// The file a tool writes: written to a temporary file beside the target and renamed onto it
// when complete, so the target is either the old file or the whole new one. A symbolic link is
// followed to the file it names; a target that is not a regular file (a FIFO, a device) is
// written where it stands, from a spool file that no name leads to, once the whole output is
// made; a file the user may not write is refused. A replaced file keeps its permissions. A
// write error (a full disk) is reported by the write that meets it; on any failure, on exit
// before the commit and on every signal that ends the program by default the temporary file is
// removed. Only SIGKILL can leave it behind, and then beside the target, never in its place.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bas/output_target.h"

namespace vesk::tools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Checks the target and creates the temporary file. False with `error` set ("cannot write
  // <target>: <reason>").
  bool open(const std::string& target, std::string& error) {
    discard();
    target_ = target;
    if (!resolveOutputTarget(target, real_)) return fail(error);
    std::string name;
    if (real_.inPlace) {
      const char* tmp = std::getenv("TMPDIR");
      name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/.vesk-output.XXXXXX";
    } else {
      const std::string& path = real_.path;
      const size_t slash = path.rfind('/');
      const bool bare = slash == std::string::npos;
      const std::string dir = bare ? std::string() : path.substr(0, slash + 1);
      const std::string base = bare ? path : path.substr(slash + 1);
      if (base.empty()) {
        errno = EISDIR;
        return fail(error);
      }
      name = dir + "." + base + ".XXXXXX";
    }
    if (name.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return fail(error);
    }
    // The handlers come first: a signal between creating the file and installing them would
    // leave it behind.
    installCleanup();
    std::strcpy(pending(), name.c_str());
    const int fd = mkstemp(pending());
    if (fd < 0) {
      const int e = errno;
      pending()[0] = '\0';
      errno = e;
      return fail(error);
    }
    if (real_.inPlace) {
      // The spool needs no name: nothing is left of it however the program ends.
      unlink(pending());
      pending()[0] = '\0';
    } else if (real_.exists) {
      takeOverAttributes(fd, real_);
    } else {
      // Mode as a plain create would give it, not mkstemp's 0600.
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0666 & ~mask);
    }
    file_ = fdopen(fd, real_.inPlace ? "w+b" : "wb");
    if (file_ == nullptr) {
      const int e = errno;
      close(fd);
      errno = e;
      fail(error);
      discard();
      return false;
    }
    return true;
  }

  bool write(const void* data, size_t size, std::string& error) {
    if (file_ == nullptr) return errno = EBADF, fail(error);
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) return failAndDiscard(error);
    return true;
  }
  bool write(const std::string& bytes, std::string& error) {
    return write(bytes.data(), bytes.size(), error);
  }

  // Flushes, syncs and renames the temporary file onto the target, or copies the spool into a
  // target written in place.
  bool commit(std::string& error) {
    if (file_ == nullptr) return errno = EBADF, fail(error);
    if (std::fflush(file_) != 0) return failAndDiscard(error);
    if (real_.inPlace) {
      if (!copyIntoTarget(fileno(file_), real_)) return failAndDiscard(error);
      discard();
      return true;
    }
    if (fsync(fileno(file_)) != 0) return failAndDiscard(error);
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return failAndDiscard(error);
    if (std::rename(pending(), real_.path.c_str()) != 0) return failAndDiscard(error);
    pending()[0] = '\0';
    return true;
  }

  // Removes the temporary file; the target is left as it was.
  void discard() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    if (pending()[0] != '\0') {
      unlink(pending());
      pending()[0] = '\0';
    }
  }

  const std::string& target() const { return target_; }

 private:
  // One file at a time per process: the signal handler and the exit hook see its name here.
  static char* pending() {
    static char path[PATH_MAX];
    return path;
  }

  static void removePending() {
    if (pending()[0] != '\0') unlink(pending());
  }

  static void onSignal(int sig) {
    const int e = errno;
    removePending();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns
    errno = e;
  }

  // Every signal whose default action ends the program, as long as nobody else handles it: a
  // signal the caller ignores stays ignored, and a sanitizer keeps its fault handlers.
  static void installCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(removePending);  // fatal errors end the program through exit()
    const int fatal[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                         SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,
                         SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
                         SIGSTKFLT,
#endif
#ifdef SIGPWR
                         SIGPWR,
#endif
    };
    for (int sig : fatal) catchSignal(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catchSignal(sig);
#endif
  }

  static void catchSignal(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &OutputFile::onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }

  bool fail(std::string& error) const {
    error = "cannot write " + target_ + ": " + std::strerror(errno);
    return false;
  }
  bool failAndDiscard(std::string& error) {
    fail(error);
    discard();
    return false;
  }

  std::string target_;
  OutputTarget real_;
  std::FILE* file_ = nullptr;
};

// A tool's main around its `run`: running out of memory is a failure like any other, said as
// "<tool>: out of memory" with status 1. An OutputFile being written has removed its temporary
// file by then, as the stack unwound.
inline int runTool(const char* tool, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Made on the stack: nothing more to allocate on the way out.
    char line[128];
    std::snprintf(line, sizeof line, "%s: out of memory\n", tool);
    std::fputs(line, stderr);
    return 1;
  }
}

}  // namespace vesk::tools
