/*
 * Replaces the global single-object operator new and delete so each new raises a relaxed atomic
 * count, read by heapAllocationCount; deletes go straight to free.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, so a zero-size new still gets a real block, and
  // a null result throws bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavix::test {

uint64_t heapAllocationCount() noexcept { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace tavix::test
