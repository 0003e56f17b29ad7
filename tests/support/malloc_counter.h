// Test hook that counts heap allocations and frees made by the current thread while a
// MallocCounter scope is open: proves that real-time paths never touch the allocator.
#pragma once

#include <cstdint>

namespace vesk::test {

// Counting is switched on for the constructing thread until destruction; scopes nest. The
// counts are process-wide (every thread with an open scope adds to them), read as the change
// since this scope opened. Covers operator new/delete in all forms and malloc, calloc,
// realloc, posix_memalign, aligned_alloc, memalign and free called from our own code.
class MallocCounter {
 public:
  MallocCounter();
  ~MallocCounter();
  MallocCounter(const MallocCounter&) = delete;
  MallocCounter& operator=(const MallocCounter&) = delete;

  // Allocations (a realloc counts as one) since the scope opened.
  uint64_t count() const;
  // Frees (free, operator delete, a realloc to size 0) since the scope opened.
  uint64_t frees() const;

 private:
  uint64_t allocStart_;
  uint64_t freeStart_;
};

}  // namespace vesk::test
