/*
 * Formats trouble reports and sends them through the errorHandler pointer. fatalError and warning
 * format their text in report, while internalError passes a source location instead of a message.
 * defaultErrorHandler then either shows a warning and returns, or ends the process through
 * fatalExit and endProcess. The line prefixes come from the identity in bas/env.h, so reports made
 * before the names are set use generic wording.
 */
#include "bas/error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "bas/env.h"
#if defined(__APPLE__)
#include "bas/mac_system.h"
#endif

namespace vesk {

// A function address is a constant initialiser, so the pointer is set before the constructor of
// any static object can report an error.
ErrorHandler errorHandler = defaultErrorHandler;

namespace {

constexpr size_t kMessageBufferSize = 4096;

// Counted without ordering: two simultaneous warnings may both be among the first eight,
// which only changes how the line is shown.
std::atomic<int32_t> warningCounter{0};

#if defined(_WIN32)
// Static initialisation runs on the main thread.
const DWORD mainThreadId = GetCurrentThreadId();
bool onMainThread() { return GetCurrentThreadId() == mainThreadId; }
// Appended to what a message box shows.
constexpr char kCopyHint[] = " (press ctrl-C to copy that message into the clipboard)";
#elif defined(__APPLE__)
bool onMainThread() { return pthread_main_np() != 0; }
#else
// On Linux the kernel thread id of the initial thread equals the process id.
bool onMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }
#endif

// Off the main thread, exit() would run static destructors under the feet of the threads
// still running; _exit after a flush ends the process without that race.
[[noreturn]] void endProcess() {
  fflush(stderr);
  if (onMainThread()) exit(1);
  // _exit does not flush stdio buffers, so pending output would be lost without this.
  fflush(stdout);
  _exit(1);
}

// "Warning" with "1322" gives "Warning [1322]"; a null or empty `where` adds no brackets.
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
  // Longer messages are cut to 4095 characters plus the terminator.
  vsnprintf(buf, sizeof buf, format, ap);
  errorHandler(kind, where, buf);
}

}  // namespace

int32_t warningCount() { return warningCounter.load(std::memory_order_relaxed); }

void writeStderr(const char* title, const char* text) {
#if defined(_WIN32)
  const std::string body = std::string(title) + ":\n" + text + "\n" + kCopyHint;
  MessageBoxA(nullptr, body.c_str(), title, MB_TOPMOST);
#elif defined(__APPLE__)
  showUserNotice(title, text);
#else
  fprintf(stderr, "%s%s: %s%s\n", "", title, text, "");
#endif
}

void fatalExit(const char* where, const char* text) {
  const std::string name = productNameWithTag();
  std::string prefix =
      name.empty() ? std::string("Fatal error") : name + " " + versionString(true) + " fatal error";
  const std::string line = withTag(prefix, where) + ": " + text;
  // Written before any platform notice, so the text is already out while a message box waits.
  fputs(line.c_str(), stderr);
  fputs("\n", stderr);
#if defined(_WIN32)
  fflush(stderr);
  OutputDebugStringA(line.c_str());
  FatalAppExitA(0, (line + kCopyHint).c_str());
#elif defined(__APPLE__)
  fflush(stderr);
  showUserNotice(withTag(prefix, where).c_str(), text);
#endif
  endProcess();
}

void defaultErrorHandler(int kind, const char* where, const char* text) {
  switch (kind) {
    case ErrorKind::Fatal:
      // Does not return, so control cannot fall into the warning case.
      fatalExit(where, text);
    case ErrorKind::Warning: {
      const std::string name = productNameWithTag();
      const std::string title = withTag(
          name.empty() ? std::string("Warning") : name + " " + versionString(false) + " warning",
          where);
      // Yields the count before this warning: the eighth gets 7 and is still shown as a notice,
      // the ninth gets 8 and goes to stderr only, which keeps a flood of warnings from opening
      // endless message boxes.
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
      // The tag is already part of the text, hence the empty `where`. With no names set, check 402
      // of bas/env.cc prints "Fatal error: Internal Error [bas/env.cc:402]." and then the request
      // to report it.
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
  // The handler is a plain function pointer that could return, while callers rely on this function
  // not returning.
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
  // Both words are padded to eight hexadecimal digits, so 0x1234 shows as 00001234.
  fatalError("1322", "corrupted %08x:%08x!!\n", expected, found);
}

}  // namespace vesk
