/*
 * Every step after the temporary file is opened shares one error code. The first failure is kept,
 * the steps that depend on success are then skipped, and a single exit removes the temporary file
 * and reports the reason.
 */
#include "standalone/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bas/path.h"

namespace vesk {

namespace {

bool fail(const std::string& target, int code, std::string& error) {
  // The code comes in as a value, so nothing done since the failure can have changed it.
  error = target + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool writeWholeFile(const Path& target, const void* data, size_t size, std::string& error) {
  const std::string text = target.str(true);
  const std::string name = target.componentFromEnd(0);
  if (text.empty() || name.empty() || target.isDirectory()) return fail(text, EISDIR, error);
  // Hidden and without the target's extension, so no folder scan takes it for a finished file.
  std::string temp = text.substr(0, text.size() - name.size()) + "." + name + ".XXXXXX";
  // mkstemp writes the chosen name into its argument, hence a writable, terminated copy.
  std::vector<char> buf(temp.begin(), temp.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return fail(text, errno, error);
  temp = buf.data();
  // The mode a plain create would give, not mkstemp's 0600.
  const mode_t mask = umask(0);
  // The mask can only be read by replacing it, so it is put back at once. A mask of 022 gives mode
  // 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  const auto* p = static_cast<const char*>(data);
  size_t left = size;
  int code = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (code == 0 && fsync(fd) != 0) code = errno;
  // Closed after a failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && std::rename(temp.c_str(), text.c_str()) != 0) code = errno;
  if (code != 0) {
    unlink(temp.c_str());
    return fail(text, code, error);
  }
  return true;
}

}  // namespace vesk
