// The allocation guard's bookkeeping: while switched on, the default malloc zone's malloc,
// calloc and free entries point at hooks that report every allocation made by a thread
// marked as forbidden (the audio thread), then allocate as usual. Written over any zone
// record with the system zone's entry names, so the macOS build instantiates it with
// malloc_zone_t and the tests with a stand-in; the platform calls come in as a table.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bas/error.h"

namespace vesk {

template <class Zone>
class MallocGuard {
 public:
  struct Platform {
    Zone* (*defaultZone)();
    // Makes the zone record writable; newer zone versions are read-only.
    void (*makeWritable)(Zone* zone);
    void (*backtrace)(std::string& out);
  };

  static constexpr int kSlots = 3;
  static constexpr int32_t kMaxReports = 20;

  explicit MallocGuard(const Platform& platform) : platform_(platform) {}

  // The guard the hooks report to; one per process.
  static void setActive(MallocGuard* guard) { active_ = guard; }

  // Counted: only the first switch-on installs the hooks, only the matching last
  // switch-off restores the zone.
  void set(bool on) {
    if (on) {
      if (count_++ != 0) return;
      Zone* zone = platform_.defaultZone();
      if (zone == nullptr) return;
      memcpy(static_cast<void*>(&saved_), zone, sizeof(Zone));
      if (zone->version >= 8) platform_.makeWritable(zone);
      zone->malloc = &guardedMalloc;
      zone->calloc = &guardedCalloc;
      zone->free = &guardedFree;
      return;
    }
    if (count_ < 1) internalError(kFile, 609);
    if (count_-- != 1) return;
    Zone* zone = platform_.defaultZone();
    if (zone != nullptr) memcpy(static_cast<void*>(zone), &saved_, sizeof(Zone));
  }

  // Marks or clears the calling thread in `slot` (0 to 2); allowed while the guard is off.
  void markThread(bool on, int slot) {
    if (slot < 0 || slot >= kSlots) internalError(kFile, 637);
    slots_[slot] = on ? pthread_self() : pthread_t{};
  }

  static void* guardedMalloc(Zone* zone, size_t size) {
    MallocGuard* g = active_;
    if (g == nullptr || g->count_ == 0 || g->saved_.malloc == nullptr) internalError(kFile, 590);
    g->reportForbiddenMalloc();
    return g->saved_.malloc(zone, size);
  }

  static void* guardedCalloc(Zone* zone, size_t count, size_t size) {
    MallocGuard* g = active_;
    if (g == nullptr || g->count_ == 0 || g->saved_.calloc == nullptr) internalError(kFile, 597);
    g->reportForbiddenMalloc();
    return g->saved_.calloc(zone, count, size);
  }

  // Freeing is never reported.
  static void guardedFree(Zone* zone, void* p) {
    MallocGuard* g = active_;
    if (g == nullptr || g->count_ == 0) internalError(kFile, 603);
    g->saved_.free(zone, p);
  }

  int32_t reportCount() const { return reports_; }

 private:
  static constexpr const char* kFile = "bas/malloc_guard.h";

  // A report allocates (the backtrace): the busy counter keeps that from reporting again.
  void reportForbiddenMalloc() {
    for (int i = 0; i < kSlots; ++i) {
      const pthread_t marked = slots_[i];
      if (pthread_equal(marked, pthread_t{}) || !pthread_equal(marked, pthread_self())) continue;
      if (busy_.load(std::memory_order_seq_cst) != 0) continue;
      busy_.fetch_add(1, std::memory_order_seq_cst);
      const int32_t n = reports_++;
      if (n < kMaxReports) {
        std::string trace;
        platform_.backtrace(trace);
        fputs(trace.c_str(), stderr);
        fprintf(stderr, "Malloc attempted inside the forbidden thread %d : %p..\n", i,
                (void*)(uintptr_t)marked);
      }
      busy_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  static inline MallocGuard* active_ = nullptr;

  Platform platform_;
  uint32_t count_ = 0;
  Zone saved_{};
  pthread_t slots_[kSlots] = {};
  std::atomic<int32_t> busy_{0};
  int32_t reports_ = 0;
};

}  // namespace vesk
