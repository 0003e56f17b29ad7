// The file an output is meant for, as the file system has it: symbolic links followed to the
// file they name, whether the user may write it, and whether it is replaced (a regular file or
// none yet) or written into where it stands (a FIFO, a device).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vesk {

struct OutputTarget {
  std::string path;      // the target with its symbolic links followed
  bool exists = false;
  bool inPlace = false;  // not a regular file: its data goes into it, the entry stays
  mode_t mode = 0;       // permission bits of an existing target
  uid_t owner = 0;
  gid_t group = 0;
};

// Follows the links of `target` (a link to a missing file names the file it would create) and
// checks that it may be written: false with errno set for a folder (EISDIR), a file the user
// may not write or that has no write permission at all, which even the superuser leaves alone
// (EACCES), or a loop of links (ELOOP).
bool resolveOutputTarget(const std::string& target, OutputTarget& out);

// Gives a file that replaces `target` its permissions and, where allowed, its owner.
void takeOverAttributes(int fd, const OutputTarget& target);

// Writes everything from the start of `from` into the target where it stands. A FIFO is
// waited on until it has a reader, or with `waitForReader` false refused at once when it has
// none (ENXIO). False with errno set when it cannot be opened or a write fails.
bool copyIntoTarget(int from, const OutputTarget& target, bool waitForReader = true);

}  // namespace vesk
