// The targets other than a plain file that a program writing its output meets: a FIFO with a
// reader, a device node, a read-only file, and an entry read without following a link, for
// the tests that write through each of them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vesk::test {

// Everything written into a FIFO while it is open, read on a thread until stop().
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this] { loop(); }) {}
  ~FifoReader() {
    if (thread_.joinable()) stop();
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  std::string stop() {
    done_ = true;
    thread_.join();
    ::close(fd_);
    return bytes_;
  }

 private:
  void loop() {
    char buffer[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 20);
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) bytes_.append(buffer, static_cast<size_t>(n));
      else if (done_) return;
    }
  }
  int fd_;
  std::string bytes_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An entry as it stands, a link not followed.
struct PathEntry {
  bool exists = false;
  mode_t type = 0;  // S_IFREG, S_IFLNK, S_IFIFO, ...; 0 where there is no entry
  mode_t mode = 0;
  uid_t owner = 0;
  dev_t device = 0;
};

inline PathEntry entryOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid, st.st_rdev};
}

// A character device node at `path` standing for the null device, open to everyone; false
// where nodes cannot be made (without the privilege to).
inline bool makeNullDevice(const std::string& path) {
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 && chmod(path.c_str(), 0666) == 0;
}

// A file holding `bytes` that nobody may write; its path.
inline std::string writeReadOnlyFile(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  chmod(path.c_str(), 0444);
  return path;
}

}  // namespace vesk::test
