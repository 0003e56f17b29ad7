#include "tests/support/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bas/env.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VESK_CHILD_IGNORES_LEAKS() __lsan_disable()
#else
#define VESK_CHILD_IGNORES_LEAKS() ((void)0)
#endif

namespace vesk::test {

namespace {


std::string slurp(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

ChildResult runInChild(const std::function<void()>& body) {
  // Temporary files rather than pipes: the child may write more than a pipe holds before
  // the parent starts reading.
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ChildResult r;
  if (out == nullptr || err == nullptr) return r;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A child that ends through exit() in the middle of its work leaves live objects behind
    // on purpose; whether the leak checker still sees them on the stack is luck.
    VESK_CHILD_IGNORES_LEAKS();
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exited = WIFEXITED(status);
  if (r.exited) r.exitStatus = WEXITSTATUS(status);
  r.signaled = WIFSIGNALED(status);
  if (r.signaled) r.signal = WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

ChildResult runProgram(const std::string& path, std::vector<std::string> args) {
  return runInChild([&] {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  });
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void setShellIdentity() {
  setProductNames("Velmora", "Sorvanta Ember", "");
  setVersionInfo("1.0.0", "1.0", "20171215", "", "");
  setWebAddresses("https://sorvanta.example", "https://sorvanta.example/bug_report");
}

}  // namespace vesk::test
