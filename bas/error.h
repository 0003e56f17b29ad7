// The program's one way to report trouble: internal errors (broken invariants), fatal errors
// (unusable resources) and warnings, all routed through one process-wide handler that prefixes
// each line with the program's identity. Nothing here throws.
#pragma once

#include <cstdint>

namespace vesk {

namespace ErrorKind {
constexpr int Internal = 1;
constexpr int Fatal = 2;
constexpr int Warning = 10;
}  // namespace ErrorKind

using ErrorHandler = void (*)(int kind, const char* where, const char* text);

// Statically initialised to defaultErrorHandler; the program never replaces it.
extern ErrorHandler errorHandler;

// `file` is the source path relative to the source root; `line` is the check's fixed
// identifier. A line that is negative as a signed 32-bit number is left out of the location.
[[noreturn]] void internalError(const char* file, uint32_t line);

// `where` is a 4-character tag naming the call site. Messages must fit 4095 characters.
[[noreturn]] void fatalError(const char* where, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void warning(const char* where, const char* format, ...) __attribute__((format(printf, 2, 3)));

void defaultErrorHandler(int kind, const char* where, const char* text);

// Writes "<prefix>[ [where]]: text\n" to stderr and ends the process with status 1.
[[noreturn]] void fatalExit(const char* where, const char* text);

// The platform's user notice; on Linux one line "title: text" on stderr.
void writeStderr(const char* title, const char* text);

// Number of warnings reported so far in this process.
int32_t warningCount();

// Guard words of long-lived objects: a mismatch is fatal ("corrupted expected:found!!").
[[noreturn]] void reportCorruption(uint32_t expected, uint32_t found);
inline void checkGuard(uint32_t expected, uint32_t found) {
  if (expected != found) reportCorruption(expected, found);
}

}  // namespace vesk
