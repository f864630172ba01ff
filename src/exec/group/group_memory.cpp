/*
 * Implements GroupMemoryPool: power-of-two blocks carved from slabs under one mutex, free lists
 * per size class, splitting of larger free blocks, and the allocator vtable that routes calls by
 * length. alloc tries the free lists, then bumps cursor_ in the current slab, then takes a new
 * slab. free only pushes the block onto a list: blocks are never merged again, and slabs go back
 * only in the destructor. Lengths above kMaxCarvedBytes go to pageAllocator in both directions,
 * chosen by the length passed, so a block must be freed with the length it was allocated with.
 */
#include "exec/group/group_memory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace tavix {

GroupMemoryPool::~GroupMemoryPool() {
  // Only slabs are freed here; blocks taken straight from the page allocator are the callers' to
  // free.
  for (const Slab& slab : slabs_) slab_memory_.free(slab.base, slab.bytes);
}

size_t GroupMemoryPool::slabBytes() const noexcept {
  platform::MutexLock hold(lock_);
  size_t bytes = 0;
  for (const Slab& slab : slabs_) bytes += slab.bytes;
  return bytes;
}

size_t GroupMemoryPool::freeBytes() const noexcept {
  platform::MutexLock hold(lock_);
  size_t bytes = 0;
  for (unsigned c = kMinClass; c <= kMaxClass; ++c)
    for (const FreeBlock* b = free_[c]; b != nullptr; b = b->next) bytes += size_t{1} << c;
  return bytes;
}

unsigned GroupMemoryPool::classOf(size_t len) noexcept {
  // bit_width(len - 1) is log2 rounded up: 100 gives bit_width(99) = 7, so 128 bytes; 64 gives 6;
  // 0 or 1 give kMinClass.
  return std::max<unsigned>(kMinClass, static_cast<unsigned>(std::bit_width(std::max<size_t>(len, 1) - 1)));
}

void* GroupMemoryPool::takeFree(unsigned c) noexcept {
  for (unsigned d = c; d <= kMaxClass; ++d) {
    FreeBlock* block = free_[d];
    if (block == nullptr) continue;
    free_[d] = block->next;
    // Split a larger block: its upper halves go to the lists below it.
    char* base = reinterpret_cast<char*>(block);
    // Taking class 6 from a 256-byte block puts its upper 128 bytes on list 7 and then the upper
    // 64 of the lower half on list 6, returning the lowest 64.
    for (unsigned e = d; e > c; --e) {
      auto* half = reinterpret_cast<FreeBlock*>(base + (size_t{1} << (e - 1)));
      half->next = free_[e - 1];
      free_[e - 1] = half;
    }
    return base;
  }
  return nullptr;
}

void* GroupMemoryPool::alloc(size_t len, size_t align) noexcept {
  // Blocks that are too large or need more than page alignment bypass the slabs.
  if (len > kMaxCarvedBytes || align > 4096) return pageAllocator().alloc(len, align);
  // Blocks lie at a multiple of their size (of a page, past a page), so a
  // half split off keeps the alignment a block of its size has; a block
  // asked for at a larger alignment than its size is taken at that size.
  const unsigned c = classOf(std::max(len, align));
  const size_t size = size_t{1} << c;
  // Slabs are page-aligned, so alignment past a page is neither needed nor possible.
  const size_t block_align = std::min<size_t>(size, 4096);
  platform::MutexLock hold(lock_);
  if (void* p = takeFree(c)) return p;
  for (;;) {
    if (cursor_ != nullptr) {
      const uintptr_t at = (reinterpret_cast<uintptr_t>(cursor_) + (block_align - 1)) &
                           ~static_cast<uintptr_t>(block_align - 1);
      // The aligned block must end within the slab; otherwise a new slab is taken.
      if (at + size <= reinterpret_cast<uintptr_t>(limit_)) {
        cursor_ = reinterpret_cast<char*>(at + size);
        return reinterpret_cast<void*>(at);
      }
    }
    // The rest of the current slab (less than one block) stays unused.
    try {
      slabs_.reserve(slabs_.size() + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    // A block larger than the planned slab gets a slab of at least its own size.
    const size_t bytes = std::max(next_slab_bytes_, size);
    char* slab = static_cast<char*>(slab_memory_.alloc(bytes, 4096));
    if (slab == nullptr) return nullptr;
    slabs_.push_back(Slab{slab, bytes});
    // Each next slab is four times the last, up to kSlabBytes: from 1 MiB, 4, 16, then 32 MiB.
    next_slab_bytes_ = std::min(bytes * 4, kSlabBytes);
    cursor_ = slab;
    limit_ = slab + bytes;
  }
}

void GroupMemoryPool::free(void* ptr, size_t len) noexcept {
  if (len > kMaxCarvedBytes) {
    pageAllocator().free(ptr, len);
    return;
  }
  // The class comes from len alone, which puts the block on the list it was carved for.
  const unsigned c = classOf(len);
  platform::MutexLock hold(lock_);
  auto* block = static_cast<FreeBlock*>(ptr);
  block->next = free_[c];
  free_[c] = block;
}

const AllocatorVTable GroupMemoryPool::kVTable = {
    [](void* ctx, size_t len, size_t align) -> void* {
      return static_cast<GroupMemoryPool*>(ctx)->alloc(len, align);
    },
    [](void*, void* ptr, size_t old_len, size_t new_len) -> bool {
      // A carved block resizes in place only within its class; a move between carved and
      // page-allocated reports false.
      if (old_len > kMaxCarvedBytes && new_len > kMaxCarvedBytes)
        return pageAllocator().resize(ptr, old_len, new_len);
      return old_len <= kMaxCarvedBytes && new_len <= kMaxCarvedBytes &&
             classOf(old_len) == classOf(new_len);
    },
    [](void* ctx, void* ptr, size_t old_len, size_t new_len, size_t align) -> void* {
      auto* pool = static_cast<GroupMemoryPool*>(ctx);
      if (old_len > kMaxCarvedBytes && new_len > kMaxCarvedBytes)
        return pageAllocator().remap(ptr, old_len, new_len, align);
      if (ptr != nullptr && old_len <= kMaxCarvedBytes && new_len <= kMaxCarvedBytes &&
          classOf(old_len) == classOf(new_len))
        return ptr;
      // Otherwise allocate anew, copy the shorter of the two lengths and free the old block.
      void* fresh = pool->alloc(new_len, align);
      if (fresh == nullptr) return nullptr;
      if (ptr != nullptr) {
        std::memcpy(fresh, ptr, std::min(old_len, new_len));
        pool->free(ptr, old_len);
      }
      return fresh;
    },
    [](void* ctx, void* ptr, size_t len) { static_cast<GroupMemoryPool*>(ctx)->free(ptr, len); },
};

}  // namespace tavix
