// Runs a function in a forked child and captures what it writes to stdout and stderr and how
// it ends: lets tests pin exact error texts and exit statuses byte for byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

struct ChildResult {
  bool exited = false;   // ended through exit()/_exit()
  int exitStatus = -1;   // valid when exited
  bool signaled = false;
  int signal = 0;        // valid when signaled
  std::string out;
  std::string err;
};

// The child runs `body` and then exits with status 0.
ChildResult runInChild(const std::function<void()>& body);

// Runs the program at `path` with `args` in a child and captures it as runInChild does.
ChildResult runProgram(const std::string& path, std::vector<std::string> args);

// The names in a folder, sorted, "." and ".." left out.
std::vector<std::string> folderEntries(const std::string& path);

// Sets the identity the instrument shell installs ("Sorvanta Ember", "1.0.0/20171215", ...).
void setShellIdentity();

}  // namespace vesk::test
