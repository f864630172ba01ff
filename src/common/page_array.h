// `PageArray`: a growable array of plain values held in whole pages, for the
// millions of small records a worker gathers before a sort.
//
// A vector that grows by doubling copies its values into a new block and
// frees the old one; the C heap keeps the freed blocks below its mapping
// threshold (up to 32 MiB), so workers that each grow a vector to hundreds
// of MiB leave several times that in freed blocks behind. This array starts
// on the C heap, where a small one costs what a vector costs, and past
// kHeapBytes moves once into whole pages (`smallPageAllocator`), which then
// grow by remapping: nothing is copied again, nothing is left behind, and
// only the pages its values fill are resident.
//
// Values must be trivially copyable; they are not initialised beyond what
// `push_back` and `resize` write. Growing throws std::bad_alloc, as a
// standard container does, which the thread boundaries turn into
// OutOfMemory. An array belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/allocator.h"

namespace tavix {

template <typename T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>, "PageArray holds plain values");

 public:
  PageArray() noexcept = default;
  ~PageArray() { release(); }
  PageArray(PageArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PageArray& operator=(PageArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    std::memcpy(static_cast<void*>(data_ + size_), &value, sizeof(T));
    ++size_;
  }

  // Grows to `n` values, the new ones value-initialised, or shrinks to `n`
  // (the pages stay).
  void resize(size_t n) {
    if (n > capacity_) grow(n);
    for (size_t i = size_; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T{};
    size_ = n;
  }

  // Returns every block; the array is then empty.
  void release() noexcept {
    if (data_ != nullptr) allocatorFor(capacity_).free(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  // Blocks up to this size come from the C heap, larger ones in pages.
  static constexpr size_t kHeapBytes = size_t{256} << 10;
  static constexpr size_t kFirstCapacity = 16;

  static Allocator allocatorFor(size_t capacity) noexcept {
    return capacity * sizeof(T) <= kHeapBytes ? cAllocator() : smallPageAllocator();
  }

  void grow(size_t needed) {
    size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const Allocator from = allocatorFor(capacity_);
    const Allocator to = allocatorFor(capacity);
    void* block = nullptr;
    if (data_ != nullptr && from.vtable == to.vtable) {
      block = to.remap(data_, capacity_ * sizeof(T), capacity * sizeof(T), alignof(T));
    } else {
      block = to.alloc(capacity * sizeof(T), alignof(T));
      if (block != nullptr && data_ != nullptr) {
        std::memcpy(block, static_cast<const void*>(data_), size_ * sizeof(T));
        from.free(data_, capacity_ * sizeof(T));
      }
    }
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(block);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tavix
