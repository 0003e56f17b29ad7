// Post-mortem help: the terminate handler with its backtrace dump, and the allocation guard
// of real-time threads (real on macOS only; Linux catches allocations in tests instead).
#pragma once

#include <string>

namespace vesk {

// Makes the handler below the process's terminate handler: it prints "terminate handler!",
// the backtrace of the failing thread, and aborts.
void installTerminateHandler();

// Replaces `out` with a readable backtrace of the calling thread, innermost frame first.
void dumpBacktrace(std::string& out);

// One line of the dump for frame `index` and its symbol text as backtrace_symbols gives it.
std::string formatBacktraceLine(int index, const char* symbol);

// Counted on/off switch of the allocation guard; does nothing on Linux.
void setMallocGuard(bool on);
// Marks the calling thread in guard slot 0 to 2; does nothing on Linux.
void markMallocForbiddenThread(bool on, int slot);

}  // namespace vesk
