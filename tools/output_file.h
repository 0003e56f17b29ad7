// The file a tool writes: written to a temporary file beside the target and renamed onto it
// when complete, so the target is either the old file or the whole new one. A write error
// (a full disk) is reported by the write that meets it; on any failure, on exit before the
// commit and on SIGINT, SIGTERM or SIGHUP the temporary file is removed. Only SIGKILL can
// leave it behind, and then beside the target, never in its place.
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
#include <string>

namespace vesk::tools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Creates the temporary file. False with `error` set ("cannot write <target>: <reason>").
  bool open(const std::string& target, std::string& error) {
    discard();
    target_ = target;
    const size_t slash = target.rfind('/');
    const bool bare = slash == std::string::npos;
    const std::string dir = bare ? std::string() : target.substr(0, slash + 1);
    const std::string base = bare ? target : target.substr(slash + 1);
    std::string name = dir + "." + base + ".XXXXXX";
    if (name.size() >= PATH_MAX || base.empty()) {
      errno = base.empty() ? EISDIR : ENAMETOOLONG;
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
    // Mode as a plain create would give it, not mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "wb");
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

  // Flushes, syncs and renames the temporary file onto the target.
  bool commit(std::string& error) {
    if (file_ == nullptr) return errno = EBADF, fail(error);
    if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) return failAndDiscard(error);
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return failAndDiscard(error);
    if (std::rename(pending(), target_.c_str()) != 0) return failAndDiscard(error);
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
    removePending();
    signal(sig, SIG_DFL);
    raise(sig);
  }

  static void installCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(removePending);  // fatal errors end the program through exit()
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = &OutputFile::onSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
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
  std::FILE* file_ = nullptr;
};

}  // namespace vesk::tools
