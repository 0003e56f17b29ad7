#include "bas/error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include "bas/env.h"

namespace vesk {

ErrorHandler errorHandler = defaultErrorHandler;

namespace {

constexpr size_t kMessageBufferSize = 4096;

// Counted without ordering: two simultaneous warnings may both be among the first eight,
// which only changes how the line is shown.
std::atomic<int32_t> warningCounter{0};

bool onMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// Off the main thread, exit() would run static destructors under the feet of the threads
// still running; _exit after a flush ends the process without that race.
[[noreturn]] void endProcess() {
  fflush(stderr);
  if (onMainThread()) exit(1);
  fflush(stdout);
  _exit(1);
}

std::string withTag(std::string prefix, const char* where) {
  if (where != nullptr && where[0] != '\0') {
    prefix += " [";
    prefix += where;
    prefix += "]";
  }
  return prefix;
}

// Output already written to stdout comes before the error line.
__attribute__((format(printf, 3, 0))) void report(int kind, const char* where,
                                                  const char* format, va_list ap) {
  fflush(stdout);
  char buf[kMessageBufferSize];
  vsnprintf(buf, sizeof buf, format, ap);
  errorHandler(kind, where, buf);
}

}  // namespace

int32_t warningCount() { return warningCounter.load(std::memory_order_relaxed); }

void writeStderr(const char* title, const char* text) {
  fprintf(stderr, "%s%s: %s%s\n", "", title, text, "");
}

void fatalExit(const char* where, const char* text) {
  const std::string name = productNameWithTag();
  std::string prefix =
      name.empty() ? std::string("Fatal error") : name + " " + versionString(true) + " fatal error";
  const std::string line = withTag(prefix, where) + ": " + text;
  fputs(line.c_str(), stderr);
  fputs("\n", stderr);
  endProcess();
}

void defaultErrorHandler(int kind, const char* where, const char* text) {
  switch (kind) {
    case ErrorKind::Fatal:
      fatalExit(where, text);
    case ErrorKind::Warning: {
      const std::string name = productNameWithTag();
      const std::string title = withTag(
          name.empty() ? std::string("Warning") : name + " " + versionString(false) + " warning",
          where);
      const int32_t c = warningCounter.fetch_add(1, std::memory_order_relaxed);
      if (c <= 7) {
        writeStderr(title.c_str(), text);
      } else {
        fprintf(stderr, "%s: %s\n", title.c_str(), text);
      }
      return;
    }
    case ErrorKind::Internal:
    default: {
      std::string t = withTag("Internal Error", where);
      t += ".\nPlease report this bug";
      const std::string address = bugReportAddress();
      if (!address.empty()) t += " to " + address;
      fatalExit("", t.c_str());
    }
  }
}

void internalError(const char* file, uint32_t line) {
  std::string location = file != nullptr ? file : "";
  if (static_cast<int32_t>(line) >= 0) {
    char buf[16];
    snprintf(buf, sizeof buf, ":%d", static_cast<int32_t>(line));
    location += buf;
  }
  errorHandler(ErrorKind::Internal, location.c_str(), "");
  abort();
}

void fatalError(const char* where, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  report(ErrorKind::Fatal, where, format, ap);
  va_end(ap);
  abort();
}

void warning(const char* where, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  report(ErrorKind::Warning, where, format, ap);
  va_end(ap);
}

void reportCorruption(uint32_t expected, uint32_t found) {
  fatalError("1322", "corrupted %08x:%08x!!\n", expected, found);
}

}  // namespace vesk
