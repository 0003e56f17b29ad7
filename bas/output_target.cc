#include "bas/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

bool fail(int e) {
  errno = e;
  return false;
}

}  // namespace

bool resolveOutputTarget(const std::string& target, OutputTarget& out) {
  out = OutputTarget();
  std::string path = target;
  struct stat st;
  for (int links = 0;; ++links) {
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      out.path = path;  // created where the last link points
      return true;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return fail(ELOOP);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= buf.size()) return fail(ENAMETOOLONG);  // grew meanwhile
    const std::string link(buf.data(), static_cast<size_t>(n));
    if (link.empty()) return fail(ENOENT);
    const size_t slash = path.rfind('/');
    path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  out.path = path;
  out.exists = true;
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // The superuser passes access(); a file nobody may write is still not replaced under it.
  if (access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) return fail(EACCES);
  out.inPlace = !S_ISREG(st.st_mode);
  out.mode = st.st_mode & 0777;
  out.owner = st.st_uid;
  out.group = st.st_gid;
  return true;
}

void takeOverAttributes(int fd, const OutputTarget& target) {
  if (!target.exists) return;
  struct stat st;
  // Only the superuser may give a file away; anyone may keep a group they belong to.
  if (fstat(fd, &st) == 0 && (st.st_uid != target.owner || st.st_gid != target.group)) {
    if (fchown(fd, target.owner, target.group) != 0) (void)!fchown(fd, -1, target.group);
  }
  fchmod(fd, target.mode);
}

bool copyIntoTarget(int from, const OutputTarget& target, bool waitForReader) {
  if (lseek(from, 0, SEEK_SET) != 0) return false;
  // No O_TRUNC: a device keeps its contents past what is written, and a FIFO has none.
  const int to = open(target.path.c_str(),
                      O_WRONLY | O_NOCTTY | O_CLOEXEC | (waitForReader ? 0 : O_NONBLOCK));
  if (to < 0) return false;
  if (!waitForReader) fcntl(to, F_SETFL, fcntl(to, F_GETFL) & ~O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(to);
      return fail(e);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        close(to);
        return fail(e);
      }
      done += w;
    }
  }
  return close(to) == 0 || errno == EINTR;
}

}  // namespace vesk
