/*
 * Turns a C++ termination into a readable report on stderr and, on macOS, controls the guard on
 * the default malloc zone. terminateHandler asks dumpBacktrace for the text, which collects the
 * frames and has formatBacktraceLine split and demangle each one. Dumps share one mutex, so two
 * failing threads take turns. Where backtrace() is not available, the dump is a single line saying
 * so.
 */
#include "bas/debug_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__GLIBC__) || defined(__APPLE__)
#include <cxxabi.h>
#include <execinfo.h>
#define VESK_HAVE_BACKTRACE 1
#else
#define VESK_HAVE_BACKTRACE 0
#endif

#include "bas/mutex.h"
#if defined(__APPLE__)
#include <mach/mach.h>
#include <malloc/malloc.h>

#include "bas/malloc_guard.h"
#endif
#if defined(_WIN32)
#include "bas/crash_report.h"
#endif

namespace vesk {

namespace {

constexpr int kMaxFrames = 256;
constexpr size_t kSymbolBuffer = 256;

Mutex& backtraceMutex() {
  static Mutex m;
  return m;
}

#if !defined(_WIN32)
[[noreturn]] void terminateHandler() {
  fputs("terminate handler!\n", stderr);
  std::string trace;
  dumpBacktrace(trace);
  fputs(trace.c_str(), stderr);
  fflush(stderr);
  abort();
}
#endif

}  // namespace

void installTerminateHandler() {
#if defined(_WIN32)
  // Windows reports through minidumps instead.
  installCrtHandlers();
#else
  std::set_terminate(terminateHandler);
#endif
}

// For "lib.so(_Z3foov+0x1f) [0x10]" and index 3 the result is " 3 : lib.so(_Z3foov+0x1f) [0x10]
// foo()" plus a newline. Text lacking "(" or a later "+" is shown unsplit.
std::string formatBacktraceLine(int index, const char* symbol) {
  char text[kSymbolBuffer];
  snprintf(text, sizeof text, "%s", symbol != nullptr ? symbol : "");
  char line[3 * kSymbolBuffer];
  char* open = strchr(text, '(');
  char* plus = open != nullptr ? strchr(open + 1, '+') : nullptr;
  if (open == nullptr || plus == nullptr) {
    snprintf(line, sizeof line, "%2d : %s\n", index, text);
    return line;
  }
  *open = '\0';
  *plus = '\0';
  const char* mangled = open + 1;
  std::string demangled;
#if VESK_HAVE_BACKTRACE
  int status = 0;
  // Null for names that are not mangled C++, which leaves the demangled column empty. The buffer
  // comes from malloc, so free releases it.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (name != nullptr) {
    if (status == 0) demangled = name;
    free(name);
  }
#endif
  std::string out;
  // Measures first, because a demangled name has no length limit. The count leaves out the
  // terminator, hence one extra byte for the second call, cut off again afterwards.
  const int n = snprintf(nullptr, 0, "%2d : %s(%s+%s  %s\n", index, text, mangled, plus + 1,
                         demangled.c_str());
  out.resize(static_cast<size_t>(n) + 1);
  snprintf(&out[0], out.size(), "%2d : %s(%s+%s  %s\n", index, text, mangled, plus + 1,
           demangled.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

void dumpBacktrace(std::string& out) {
  MutexLock lock(backtraceMutex());
  out.clear();
#if VESK_HAVE_BACKTRACE
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // One malloc block holds the array and its strings, so a single free releases them all.
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) {
    out = "backtrace unavailable ... no more memory ?\n";
    return;
  }
  out = "Backtrace dump follows:\n";
  for (int i = 0; i < count; ++i) out += formatBacktraceLine(i, symbols[i]);
  free(symbols);
#else
  out = "backtrace unavailable ... no more memory ?\n";
#endif
}

#if defined(__APPLE__)

namespace {

malloc_zone_t* systemDefaultZone() { return malloc_default_zone(); }

void makeZoneWritable(malloc_zone_t* zone) {
  // The 0 applies the change to the current protection, not to the maximum one.
  vm_protect(mach_task_self(), reinterpret_cast<vm_address_t>(zone), sizeof(malloc_zone_t),
             0, VM_PROT_READ | VM_PROT_WRITE);
}

// Created on first use and not destroyed at exit, so late callers still find it.
MallocGuard<malloc_zone_t>& zoneGuard() {
  static MallocGuard<malloc_zone_t>* guard = [] {
    auto* g = new MallocGuard<malloc_zone_t>({systemDefaultZone, makeZoneWritable, dumpBacktrace});
    MallocGuard<malloc_zone_t>::setActive(g);
    return g;
  }();
  return *guard;
}

}  // namespace

void setMallocGuard(bool on) { zoneGuard().set(on); }
void markMallocForbiddenThread(bool on, int slot) { zoneGuard().markThread(on, slot); }

#else
void setMallocGuard(bool) {}
void markMallocForbiddenThread(bool, int) {}
#endif

}  // namespace vesk
