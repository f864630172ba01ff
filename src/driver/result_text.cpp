/*
 * Moves an executor's answer from the result file into a heap block that the caller releases with
 * freeReturnedText. readResultFile rewinds the file, caps its size at kMaxResultBytes, allocates
 * through allocateReturnedText and reads until the block is full or the file ends. The 8 bytes
 * before each text hold the block's own start address, which is how freeing finds it.
 */
#include "driver/result_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exec/executor.h"

namespace tavix {

char* allocateReturnedText(size_t length) noexcept {
  // Nine extra bytes: 8 for the address and 1 for the NUL. For length 5 the block is 14 bytes, the
  // text starts at offset 8 and the NUL sits at offset 13.
  if (length > SIZE_MAX - 9) return nullptr;
  char* block = static_cast<char*>(std::malloc(length + 9));
  if (block == nullptr) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  std::memcpy(block, &address, sizeof address);
  block[8 + length] = '\0';
  return block + 8;
}

void freeReturnedText(char* text) noexcept {
  if (text == nullptr) return;
  uintptr_t address;
  // `text` must be a pointer that allocateReturnedText returned, since the address is read from
  // the 8 bytes before it.
  std::memcpy(&address, text - 8, sizeof address);
  std::free(reinterpret_cast<char*>(address));
}

Error readResultFile(platform::File file, ReturnedText& out) {
  TAVIX_TRY(platform::seekTo(file, 0));
  uint64_t size = 0;
  TAVIX_TRY(platform::fileSize(file, size));
  if (size > kMaxResultBytes) return Error::FileTooBig;
  char* text = allocateReturnedText(static_cast<size_t>(size));
  if (text == nullptr) return Error::OutOfMemory;
  // The executor has finished writing, so the file holds exactly `size`
  // bytes; a short read only means it ended early.
  size_t filled = 0;
  while (filled < size) {
    size_t got = 0;
    Error e = platform::readSome(file, text + filled, static_cast<size_t>(size) - filled, got);
    if (e != Error::ok) {
      freeReturnedText(text);
      return e;
    }
    // At end of file `filled` stays below `size`; the NUL and `out.length` then follow `filled`,
    // not `size`.
    if (got == 0) break;
    filled += got;
  }
  text[filled] = '\0';
  out.text = text;
  out.length = filled;
  return Error::ok;
}

}  // namespace tavix
