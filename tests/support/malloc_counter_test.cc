/*
 * Runs small pieces of heap work around and inside counter scopes and compares exact counts,
 * covering the allocator entry points, realloc, work outside a scope, nesting and threads. Counts
 * are copied to locals and checked once the scope has closed, so nothing the assertions allocate
 * can add to them.
 */
#include "tests/support/malloc_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {
namespace {

// Keep the optimiser from eliding an allocation whose result is unused.
void* volatile sink;
template <typename T>
T* escape(T* p) {
  sink = p;
  return p;
}

TEST(MallocCounter, CountsEveryAllocatorEntryInsideTheScope) {
  struct Case {
    const char* what;
    void (*run)();
  };
  // Each case makes exactly one block and frees it, so one pair of expectations fits them all.
  const Case cases[] = {
      {"new/delete", [] { delete escape(new int(3)); }},
      {"new[]/delete[]", [] { delete[] escape(new char[100]); }},
      {"aligned new", [] {
         // An alignment of 64 is above the usual default for new, which makes the compiler choose
         // the align_val_t operators.
         struct alignas(64) Wide { float f[16]; };
         delete escape(new Wide());
       }},
      {"malloc/free", [] {
         sink = malloc(40);
         free(sink);
       }},
      {"calloc/free", [] {
         sink = calloc(4, 10);
         free(sink);
       }},
      {"posix_memalign/free", [] {
         void* p = nullptr;
         if (posix_memalign(&p, 32, 64) == 0) sink = p;
         free(p);
       }},
      {"std::vector", [] {
         // Sized at construction, so the elements take one block with no regrowth.
         std::vector<int> v(1000);
         sink = v.data();
       }},
  };
  for (const Case& c : cases) {
    uint64_t allocated, freed;
    {
      MallocCounter counter;
      c.run();
      allocated = counter.count();
      freed = counter.frees();
    }
    EXPECT_EQ(allocated, 1u) << c.what;
    EXPECT_EQ(freed, 1u) << c.what;
  }
}

TEST(MallocCounter, ReallocCountsOnceAndGrowthIsSeen) {
  uint64_t allocated, freed;
  // Allocated before the scope and freed after it, leaving the realloc as the only call counted.
  void* p = malloc(8);
  {
    MallocCounter counter;
    p = realloc(p, 4096);
    allocated = counter.count();
    freed = counter.frees();
  }
  free(p);
  EXPECT_EQ(allocated, 1u);
  EXPECT_EQ(freed, 0u);
}

TEST(MallocCounter, IgnoresAllocationsOutsideTheScope) {
  std::unique_ptr<int> before(new int(1));
  uint64_t allocated, freed;
  {
    MallocCounter counter;
    int x = *before + 1;
    sink = &x;
    allocated = counter.count();
    freed = counter.frees();
  }
  // Too long for the string's internal buffer, so this does allocate, but with no scope open.
  std::string after(200, 'x');
  before.reset();
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(freed, 0u);
}

TEST(MallocCounter, NestedScopesAndOtherThreadsWithoutScope) {
  uint64_t outer, inner;
  {
    MallocCounter a;
    {
      MallocCounter b;
      delete escape(new int(1));
      inner = b.count();
    }
    // A thread without a scope of its own is not counted.
    std::thread t([] { delete escape(new int(2)); });
    t.join();
    outer = a.count();
  }
  EXPECT_EQ(inner, 1u);
  // The thread object's own start-up state may be allocated by this thread; the worker's
  // allocation must not add to it.
  uint64_t spawn;
  {
    MallocCounter c;
    std::thread t([] {});
    t.join();
    spawn = c.count();
  }
  // The 1 is the inner scope's new, which the outer scope sees too. If starting a thread costs
  // this thread one allocation, spawn is 1 and outer must be 2; a 3 would mean the worker's new
  // was counted.
  EXPECT_EQ(outer, 1u + spawn);
}

TEST(MallocCounter, CountsAThreadThatOpensItsOwnScope) {
  uint64_t seen = 0;
  std::thread t([&seen] {
    MallocCounter counter;
    delete escape(new int(5));
    seen = counter.count();
  });
  // The join must come before seen is read, as the worker writes it.
  t.join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace vesk::test
