/*
 * Counts the heap calls of threads that have a MallocCounter open and passes every call on to the
 * real allocator. Two process-wide totals only grow; a thread-local depth decides whether a call
 * adds to them, and a scope reports the difference from the totals it saved on opening. The
 * operators reach the allocator through the __real_ names, not malloc, so one new is not counted
 * twice, by the operator and again by the wrapper.
 */
#include "tests/support/malloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

// The C allocator calls of our own (statically linked) code are redirected here by the
// linker's --wrap option; the C++ operators are replaced outright because the ones in the
// shared C++ runtime call malloc where --wrap cannot reach. Both stay thin layers over the real
// allocator, so ASan and TSan keep intercepting every block.

extern "C" {
// With --wrap=malloc the linker sends calls of malloc to __wrap_malloc and binds __real_malloc to
// the original. Each function below needs its own such option.
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
int __real_posix_memalign(void** out, size_t alignment, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
void* __real_memalign(size_t alignment, size_t size);
}

namespace {

// Constant-initialised, so an operator new that runs during static initialisation finds the totals
// ready. Relaxed order is enough: they are plain tallies and publish no other data.
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> releases{0};
// Constant-initialised, so reading it never allocates a TLS block.
thread_local int countingDepth = 0;

inline void noteAlloc() {
  if (countingDepth > 0) allocations.fetch_add(1, std::memory_order_relaxed);
}
// Freeing null releases nothing, so it is not counted.
inline void noteFree(void* p) {
  if (p != nullptr && countingDepth > 0) releases.fetch_add(1, std::memory_order_relaxed);
}

// Zero becomes one because malloc(0) may return null, which would look like a failure here. When
// memory runs out the new-handler is called and the request tried again, until it succeeds, the
// handler throws or none is installed. Only a block really obtained is counted, once however many
// tries it took.
void* newBlock(size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = __real_malloc(size)) {
      noteAlloc();
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* newAlignedBlock(size_t size, std::align_val_t al) {
  size_t alignment = static_cast<size_t>(al);
  // posix_memalign accepts no alignment below the size of a pointer: with 8-byte pointers, a
  // request for 4 is raised to 8.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (__real_posix_memalign(&p, alignment, size) == 0) {
      noteAlloc();
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

// Serves aligned blocks too, since free accepts what posix_memalign returns.
void deleteBlock(void* p) {
  noteFree(p);
  __real_free(p);
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
  noteAlloc();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
  noteAlloc();
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t size) {
  // Resizing a live block to 0 counts as a free. Everything else counts as one allocation and no
  // free, even if the block moves; that includes a null p, with which realloc acts as malloc.
  if (size == 0 && p != nullptr) {
    noteFree(p);
  } else {
    noteAlloc();
  }
  return __real_realloc(p, size);
}
void __wrap_free(void* p) {
  noteFree(p);
  __real_free(p);
}
int __wrap_posix_memalign(void** out, size_t alignment, size_t size) {
  noteAlloc();
  return __real_posix_memalign(out, alignment, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  noteAlloc();
  return __real_aligned_alloc(alignment, size);
}
void* __wrap_memalign(size_t alignment, size_t size) {
  noteAlloc();
  return __real_memalign(alignment, size);
}

}  // extern "C"

void* operator new(size_t size) { return newBlock(size); }
void* operator new[](size_t size) { return newBlock(size); }
// Whatever newBlock or the new-handler throws becomes null, as nothing may leave a noexcept
// function.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return newBlock(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return newBlock(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t al) { return newAlignedBlock(size, al); }
void* operator new[](size_t size, std::align_val_t al) { return newAlignedBlock(size, al); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return newAlignedBlock(size, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return newAlignedBlock(size, al);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { deleteBlock(p); }
void operator delete[](void* p) noexcept { deleteBlock(p); }
// The size and alignment passed to these forms go unused because free needs neither.
void operator delete(void* p, size_t) noexcept { deleteBlock(p); }
void operator delete[](void* p, size_t) noexcept { deleteBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deleteBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteBlock(p); }
void operator delete(void* p, std::align_val_t) noexcept { deleteBlock(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deleteBlock(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { deleteBlock(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { deleteBlock(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  deleteBlock(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  deleteBlock(p);
}

namespace vesk::test {

MallocCounter::MallocCounter() {
  allocStart_ = allocations.load(std::memory_order_relaxed);
  freeStart_ = releases.load(std::memory_order_relaxed);
  // A depth rather than a flag, so closing an inner scope leaves the outer one counting.
  ++countingDepth;
}

// Must run on the thread that constructed the scope, because the depth it lowers belongs to the
// current thread.
MallocCounter::~MallocCounter() { --countingDepth; }

uint64_t MallocCounter::count() const {
  return allocations.load(std::memory_order_relaxed) - allocStart_;
}

uint64_t MallocCounter::frees() const {
  return releases.load(std::memory_order_relaxed) - freeStart_;
}

}  // namespace vesk::test
