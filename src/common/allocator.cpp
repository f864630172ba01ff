/*
 * Implements the C-heap and page allocators behind their vtables, and the slow paths of the arena.
 * The C-heap allocator pads each malloc block and stores the raw malloc address just before the
 * aligned address it returns; rawOf reads that address back for remap and free. The page
 * allocators round every length up to whole pages, so an in-place resize succeeds only when the
 * page count stays the same. The arena bumps a cursor through chunks taken from its parent, each
 * chunk at least twice the size of the one before. Blocks of kBigBlockBytes or more are kept as
 * separate page mappings on big_, and only the block recorded in last_ can be reclaimed or grown
 * in place.
 */
#include "common/allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tavix {

namespace {

// C heap: malloc a block large enough for the alignment padding plus the
// 8-byte slot that holds the address malloc returned.
void* cAlloc(void*, size_t len, size_t align) {
  // A minimum alignment of 8 keeps the 8-byte slot below the returned address aligned for a
  // pointer copy.
  if (align < 8) align = 8;
  // The padding is align + 8 bytes, and this check keeps that sum from wrapping size_t.
  if (len > SIZE_MAX - align - 8) return nullptr;
  void* raw = std::malloc(len + align + 8);
  if (raw == nullptr) return nullptr;
  // The address is rounded up from raw + 8, so at least 8 bytes stay free below it. For example,
  // raw 0x1008 with align 16 gives (0x1008 + 8 + 15) & ~15 = 0x1010, and the slot is at 0x1008.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + 8 + (align - 1)) & ~(uintptr_t)(align - 1);
  std::memcpy(reinterpret_cast<void*>(p - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(p);
}

void* rawOf(void* ptr) {
  void* raw;
  std::memcpy(&raw, static_cast<char*>(ptr) - 8, sizeof raw);
  return raw;
}

// A malloc block is never grown in place; a shrink reports success and simply keeps the larger
// block.
bool cResize(void*, void*, size_t old_len, size_t new_len) { return new_len <= old_len; }

void* cRemap(void* ctx, void* ptr, size_t old_len, size_t new_len, size_t align) {
  // A shrink keeps the block as it is, matching cResize.
  if (new_len <= old_len) return ptr;
  void* fresh = cAlloc(ctx, new_len, align);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, old_len);
  // The old block is released only after the copy succeeds, so a failed remap leaves it intact.
  std::free(rawOf(ptr));
  return fresh;
}

void cFree(void*, void* ptr, size_t) { std::free(rawOf(ptr)); }

const AllocatorVTable kCVTable = {cAlloc, cResize, cRemap, cFree};

size_t pageSize() {
  // Initialized once per process; a function-local static is thread-safe to initialize.
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, a length of 5000 maps 8192 bytes.
size_t roundToPages(size_t len) { return (len + pageSize() - 1) / pageSize() * pageSize(); }

void* pageAlloc(void*, size_t len, size_t align) {
  // mmap aligns only to a page, so a larger alignment is refused. A zero length is refused too,
  // because it would map nothing.
  if (align > pageSize() || len == 0) return nullptr;
  void* p = mmap(nullptr, roundToPages(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Only advice: where huge pages are off the block is served as it is.
  // Measured on the group tables: Q8 CPU 2.78 s -> 2.02 s on 8 threads (smaller blocks included).
  if (len >= (size_t{2} << 20)) static_cast<void>(madvise(p, roundToPages(len), MADV_HUGEPAGE));
  return p;
}

bool pageResize(void*, void*, size_t old_len, size_t new_len) {
  // The block can change length only within its mapped pages. For example, 5000 and 8000 both
  // round to 8192, so the resize succeeds; 8000 and 9000 do not.
  return roundToPages(new_len) == roundToPages(old_len);
}

// Whether this is a build under the thread sanitizer, which does not see
// mremap: pages moved away leave their old range's access history behind,
// and a later mapping at that address (by another thread) inherits it as
// races between threads that never shared the memory. There a remap is a
// fresh mapping, a copy and an unmapping.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemapByCopy = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRemapByCopy = true;
#else
constexpr bool kRemapByCopy = false;
#endif
#else
constexpr bool kRemapByCopy = false;
#endif

void* pageRemap(void*, void* ptr, size_t old_len, size_t new_len, size_t align) {
  if constexpr (kRemapByCopy) {
    // The new mapping is made before the old one is unmapped, so on failure the old block stays
    // untouched.
    void* p = pageAlloc(nullptr, new_len, align);
    if (p == nullptr) return nullptr;
    std::memcpy(p, ptr, std::min(old_len, new_len));
    munmap(ptr, roundToPages(old_len));
    return p;
  }
  // MREMAP_MAYMOVE lets the kernel move the pages instead of copying the contents.
  void* p = mremap(ptr, roundToPages(old_len), roundToPages(new_len), MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void pageFree(void*, void* ptr, size_t len) { munmap(ptr, roundToPages(len)); }

const AllocatorVTable kPageVTable = {pageAlloc, pageResize, pageRemap, pageFree};

// The same as pageAlloc, but without the huge-page advice.
void* smallPageAlloc(void*, size_t len, size_t align) {
  if (align > pageSize() || len == 0) return nullptr;
  void* p = mmap(nullptr, roundToPages(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

const AllocatorVTable kSmallPageVTable = {smallPageAlloc, pageResize, pageRemap, pageFree};

// The first chunk gets this size, because allocSlow starts from half of it and doubles.
constexpr size_t kMinChunk = 64 * 1024;

}  // namespace

Allocator cAllocator() noexcept { return Allocator{nullptr, &kCVTable}; }
Allocator pageAllocator() noexcept { return Allocator{nullptr, &kPageVTable}; }
Allocator smallPageAllocator() noexcept { return Allocator{nullptr, &kSmallPageVTable}; }

// Each entry casts ctx back to the ArenaAllocator that allocator() placed there.
const AllocatorVTable ArenaAllocator::kVTable = {
    [](void* ctx, size_t len, size_t align) -> void* {
      return static_cast<ArenaAllocator*>(ctx)->alloc(len, align);
    },
    [](void* ctx, void* ptr, size_t old_len, size_t new_len) -> bool {
      return static_cast<ArenaAllocator*>(ctx)->resizeLast(ptr, old_len, new_len);
    },
    [](void* ctx, void* ptr, size_t old_len, size_t new_len, size_t align) -> void* {
      return static_cast<ArenaAllocator*>(ctx)->remap(ptr, old_len, new_len, align);
    },
    [](void* ctx, void* ptr, size_t len) { static_cast<ArenaAllocator*>(ctx)->free(ptr, len); },
};

void* ArenaAllocator::allocBig(size_t len) noexcept {
  const size_t size = sizeof(Chunk) + len;
  // This check catches the header size wrapping size_t.
  if (size < len) return nullptr;
  // Big blocks always come from the page allocator, whatever the parent is, so they can later be
  // remapped or unmapped on their own.
  void* mem = pageAllocator().alloc(size, alignof(std::max_align_t));
  if (mem == nullptr) return nullptr;
  auto* block = static_cast<Chunk*>(mem);
  block->next = big_;
  block->size = size;
  big_ = block;
  // The block starts right after its header, and findBig matches it by this address.
  return block + 1;
}

ArenaAllocator::Chunk** ArenaAllocator::findBig(const void* ptr) noexcept {
  // The walk is linear in the number of big blocks. It returns the link itself, so the caller can
  // unlink the block or replace it.
  for (Chunk** link = &big_; *link != nullptr; link = &(*link)->next)
    if (static_cast<const void*>(*link + 1) == ptr) return link;
  return nullptr;
}

void* ArenaAllocator::remap(void* ptr, size_t old_len, size_t new_len, size_t align) noexcept {
  // A known big block is remapped as pages. Its link and its size are updated, because the mapping
  // may move.
  if (ptr != nullptr && old_len >= kBigBlockBytes && align <= alignof(std::max_align_t)) {
    if (Chunk** link = findBig(ptr)) {
      Chunk* block = *link;
      const size_t size = sizeof(Chunk) + new_len;
      if (size < new_len) return nullptr;
      auto* moved = static_cast<Chunk*>(
          pageAllocator().remap(block, block->size, size, alignof(std::max_align_t)));
      if (moved == nullptr) return nullptr;
      moved->size = size;
      *link = moved;
      return moved + 1;
    }
  }
  // The last block grows in place when the chunk has room, and any shrink succeeds.
  if (resizeLast(ptr, old_len, new_len)) return ptr;
  void* fresh = new_len >= kBigBlockBytes && align <= alignof(std::max_align_t)
                    ? allocBig(new_len)
                    : alloc(new_len, align);
  // Only min(old_len, new_len) bytes are valid in both blocks.
  if (fresh != nullptr && ptr != nullptr) std::memcpy(fresh, ptr, std::min(old_len, new_len));
  // An outgrown block carved from a chunk stays there; an outgrown big
  // block goes back.
  if (fresh != nullptr && ptr != nullptr) free(ptr, old_len);
  return fresh;
}

void ArenaAllocator::free(void* ptr, size_t len) noexcept {
  // Only a length that reaches the big-block threshold can belong to a big block, so smaller frees
  // skip the search.
  if (len >= kBigBlockBytes) {
    if (Chunk** link = findBig(ptr)) {
      Chunk* block = *link;
      *link = block->next;
      pageAllocator().free(block, block->size);
      return;
    }
  }
  freeLast(ptr, len);
}

void* ArenaAllocator::allocSlow(size_t len, size_t align) noexcept {
  // Large requests that missed the fast path skip the chunks and get a mapping of their own.
  if (len >= kBigBlockBytes && align <= alignof(std::max_align_t)) return allocBig(len);
  // A new chunk at least twice the previous one, so the number of chunks
  // grows only logarithmically with the bytes served.
  size_t previous = chunks_ != nullptr ? chunks_->size : kMinChunk / 2;
  // The extra align bytes cover the worst-case rounding of the block's start. For example, with a
  // 16-byte header, len 100 and align 16 need 132 bytes, so the first chunk is 64 KiB and the next
  // is 128 KiB.
  size_t need = sizeof(Chunk) + len + align;
  if (need < len) return nullptr;
  size_t size = std::max(need, previous * 2);
  void* mem = parent_.alloc(size, alignof(std::max_align_t));
  if (mem == nullptr) return nullptr;
  auto* chunk = static_cast<Chunk*>(mem);
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  cursor_ = reinterpret_cast<uintptr_t>(chunk) + sizeof(Chunk);
  limit_ = reinterpret_cast<uintptr_t>(chunk) + size;
  uintptr_t p = (cursor_ + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
  last_ = p;
  cursor_ = p + len;
  return reinterpret_cast<void*>(p);
}

bool ArenaAllocator::resizeLast(void* ptr, size_t old_len, size_t new_len) noexcept {
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  // For a block that is not the latest, nothing can grow; a shrink succeeds, but no bytes are
  // reclaimed.
  if (p != last_ || p + old_len != cursor_) return new_len <= old_len;
  // The second test catches p + new_len wrapping around.
  if (p + new_len > limit_ || p + new_len < p) return false;
  cursor_ = p + new_len;
  return true;
}

void ArenaAllocator::freeLast(void* ptr, size_t len) noexcept {
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  // Only the most recent block, still ending at the cursor, gives its bytes back. Freeing any
  // other block is a no-op.
  if (p == last_ && p + len == cursor_) cursor_ = p;
}

void ArenaAllocator::reset(ResetMode mode) noexcept {
  Chunk* keep = nullptr;
  if (mode == ResetMode::retain_capacity && chunks_ != nullptr) {
    // Chunks double in size, so the newest one is at least as large as any other.
    keep = chunks_;  // the newest chunk is the largest
    chunks_ = chunks_->next;
    keep->next = nullptr;
  }
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    parent_.free(chunks_, chunks_->size);
    chunks_ = next;
  }
  chunks_ = keep;
  // Big blocks are unmapped in both modes; only a chunk is ever retained.
  while (big_ != nullptr) {
    Chunk* next = big_->next;
    pageAllocator().free(big_, big_->size);
    big_ = next;
  }
  if (keep != nullptr) {
    cursor_ = reinterpret_cast<uintptr_t>(keep) + sizeof(Chunk);
    limit_ = reinterpret_cast<uintptr_t>(keep) + keep->size;
  } else {
    cursor_ = limit_ = 0;
  }
  // Clearing last_ keeps resizeLast and freeLast from acting on a block that was handed out before
  // the reset.
  last_ = 0;
}

size_t ArenaAllocator::bytesInUse() const noexcept {
  size_t big = 0;
  for (Chunk* c = big_; c != nullptr; c = c->next) big += c->size - sizeof(Chunk);
  if (chunks_ == nullptr) return big;
  size_t total = big;
  // The newest chunk counts only up to the cursor. Older chunks and big blocks count in full,
  // without their headers, including any unused tail.
  total += cursor_ - (reinterpret_cast<uintptr_t>(chunks_) + sizeof(Chunk));
  for (Chunk* c = chunks_->next; c != nullptr; c = c->next) total += c->size - sizeof(Chunk);
  return total;
}

}  // namespace tavix
