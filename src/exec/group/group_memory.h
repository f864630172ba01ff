// Memory for group tables: the chunks of their groups, their slot tables
// and their arenas.
//
// A group table's chunks and slot tables grow from a small start: left to
// the page allocator, one scan over many groups maps and unmaps a few
// thousand blocks from the operating system, and each of those calls holds
// the process's address-space lock while the other workers wait on it for
// the pages they touch first. `GroupMemoryPool` takes pages in slabs
// instead and carves the blocks out of them, so the tables touch fresh pages
// side by side and only a few calls change the address space.
//
// A block of at most kMaxCarvedBytes is carved from the current slab at a
// power-of-two size, at least 64 bytes (a new slab is taken when the current
// one is used up). A block given back goes to a free list of its size, and
// a later block is taken from the list of its size or cut from a larger
// free block (the larger one split in halves down to the size asked for):
// a slot table outgrown by its map, the chunks of a worker's table once the
// shards have taken its groups, serve the tables that still grow. A larger
// block comes straight from the page allocator and goes back to it when
// freed.
//
// Threads: alloc and free may be called from any number of threads at once
// (one lock, taken only for a block, not per record). The pool must outlive
// every table that allocates from it.
#pragma once

#include <cstddef>
#include <vector>

#include "common/allocator.h"
#include "platform/platform.h"

namespace tavix {

class GroupMemoryPool {
 public:
  // Bytes of a full slab. A pool of the parallel grouping scan takes full
  // slabs of huge pages from the start, since its lookups land at random
  // places of all its groups; the pool of one table starts with a slab of
  // 1 MiB and takes each next slab four times larger, up to kSlabBytes, so
  // a table of a few groups touches a few small pages.
  static constexpr size_t kSlabBytes = size_t{32} << 20;
  static constexpr size_t kSmallFirstSlabBytes = size_t{1} << 20;
  // The largest block carved from a slab.
  static constexpr size_t kMaxCarvedBytes = size_t{2} << 20;

  // A pool whose slabs come from `slabs` (pageAllocator for huge pages once
  // a slab is 2 MiB or more), the first one `first_slab_bytes` long.
  explicit GroupMemoryPool(Allocator slabs = smallPageAllocator(),
                           size_t first_slab_bytes = kSlabBytes) noexcept
      : slab_memory_(slabs), next_slab_bytes_(first_slab_bytes) {}
  ~GroupMemoryPool();
  GroupMemoryPool(const GroupMemoryPool&) = delete;
  GroupMemoryPool& operator=(const GroupMemoryPool&) = delete;

  // This pool through the allocator interface: alloc, free, and resize and
  // remap as the page allocator has them for large blocks (a carved block
  // resizes in place within its power-of-two size and moves when it must
  // grow past it).
  Allocator allocator() noexcept { return Allocator{this, &kVTable}; }

  // Bytes of slabs taken so far (for tests).
  size_t slabBytes() const noexcept;
  // Bytes of carved blocks given back and not taken again (for tests).
  size_t freeBytes() const noexcept;

 private:
  // Free lists by size: the list of 2^c bytes at index c.
  static constexpr unsigned kMinClass = 6;
  static constexpr unsigned kMaxClass = 21;
  static_assert((size_t{1} << kMaxClass) == kMaxCarvedBytes);

  struct Slab {
    char* base;
    size_t bytes;
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  void* alloc(size_t len, size_t align) noexcept;
  void free(void* ptr, size_t len) noexcept;
  // The size class of a carved block of `len` bytes.
  static unsigned classOf(size_t len) noexcept;
  // Takes a block of class `c` from the free lists, or null. Holds lock_.
  void* takeFree(unsigned c) noexcept;

  static const AllocatorVTable kVTable;

  Allocator slab_memory_;  // where the slabs come from
  mutable platform::Mutex lock_;
  std::vector<Slab> slabs_;  // guarded by lock_
  size_t next_slab_bytes_;   // guarded by lock_
  char* cursor_ = nullptr;   // the current slab's first free byte, guarded by lock_
  char* limit_ = nullptr;    // the current slab's end, guarded by lock_
  FreeBlock* free_[kMaxClass + 1] = {};  // guarded by lock_
};

}  // namespace tavix
