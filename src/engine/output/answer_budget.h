// The bound on an answer: the largest result the caller is handed, and the
// count that lets a writer, or workers which hold rows before writing them,
// stop as soon as the answer is sure to pass it, instead of writing or
// holding an answer that would be refused anyway.
//
// `AnswerBudget` is shared by the writers and workers of one answer (atomic
// counters, safe from any number of threads); a `BudgetShare` belongs to one
// worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "common/text.h"

namespace tavix {

// The largest answer the driver reads back and returns (256 MiB); a larger
// one fails with FileTooBig.
inline constexpr uint64_t kMaxResultBytes = 268'435'456;

// The bound of a file that is not the answer: none.
inline constexpr uint64_t kNoAnswerLimit = UINT64_MAX;

// The bytes an answer is sure to hold out of rows of `bytes` bytes in all,
// none longer than `longest`, when `skipped` of them (which ones is not known
// yet: an OFFSET before sorting) are left out: every row counted, less
// `skipped` times the longest one. 0 when that is not more than nothing.
inline uint64_t sureAnswerBytes(uint64_t bytes, uint64_t longest, uint64_t skipped) noexcept {
  if (skipped == 0) return bytes;
  if (longest != 0 && skipped > bytes / longest) return 0;
  return bytes - skipped * longest;
}

// The bytes an answer is sure to hold, counted by everyone who writes or
// holds part of it, against one bound.
class AnswerBudget {
 public:
  explicit AnswerBudget(uint64_t limit = kMaxResultBytes, uint64_t skipped_rows = 0) noexcept
      : limit_(limit), skipped_rows_(skipped_rows) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Starts the count again at nothing, against `limit`, with `skipped_rows`
  // rows to be left out (see `chargeRows`). Only while no one else uses it.
  void reset(uint64_t limit, uint64_t skipped_rows = 0) noexcept {
    limit_ = limit;
    skipped_rows_ = skipped_rows;
    used_.store(0, std::memory_order_relaxed);
    longest_.store(0, std::memory_order_relaxed);
    passed_.store(false, std::memory_order_relaxed);
  }

  // Adds `bytes` and returns false once the total passes the bound. Once
  // it has returned false it always does.
  bool charge(uint64_t bytes) noexcept { return chargeRows(bytes, 0); }

  // Adds rows of `bytes` bytes in all, none longer than `longest`; returns
  // false once the rows counted so far, less the `skipped_rows` the answer
  // leaves out (`sureAnswerBytes`), pass the bound. The longest row is
  // raised before the bytes are added, and the addition publishes it, so
  // whoever reads a total also sees the longest row of every charge in it.
  bool chargeRows(uint64_t bytes, uint64_t longest) noexcept {
    bool within = true;
    if (skipped_rows_ == 0) {
      within = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_;
    } else {
      uint64_t seen = longest_.load(std::memory_order_relaxed);
      while (longest > seen &&
             !longest_.compare_exchange_weak(seen, longest, std::memory_order_relaxed)) {
      }
      const uint64_t used = used_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
      within = sureAnswerBytes(used, longest_.load(std::memory_order_relaxed), skipped_rows_) <= limit_;
    }
    if (!within || passed_.load(std::memory_order_relaxed)) {
      passed_.store(true, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  // Whether a charge has passed the bound, or `markPassed` said so.
  bool passed() const noexcept { return passed_.load(std::memory_order_relaxed); }

  // Notes that the answer passes the bound without a charge: a part of it
  // was found too long before it was made (a value longer than the bound),
  // so every charge from now on fails, as after one that passed it.
  void markPassed() noexcept { passed_.store(true, std::memory_order_relaxed); }

  // The bound itself, for counts that one worker keeps on its own.
  bool withinLimit(uint64_t bytes) const noexcept { return bytes <= limit_; }
  uint64_t limit() const noexcept { return limit_; }

 private:
  uint64_t limit_;
  uint64_t skipped_rows_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> longest_{0};
  std::atomic<bool> passed_{false};
};

// A worker's side of an `AnswerBudget`: bytes are handed to the shared
// counter in batches, so workers do not contend on it once per row. The
// count is exact, only late by less than one batch per worker.
class BudgetShare {
 public:
  explicit BudgetShare(AnswerBudget& budget) noexcept : budget_(budget) {}

  // Adds `bytes`; returns false once the shared total has passed the bound.
  bool add(uint64_t bytes) noexcept { return addRow(bytes, 0); }

  // Adds one row of `bytes` bytes (see `AnswerBudget::chargeRows`).
  bool addRow(uint64_t bytes, uint64_t row_bytes) noexcept {
    pending_ += bytes;
    if (row_bytes > pending_longest_) pending_longest_ = row_bytes;
    if (pending_ < kBatchBytes) return true;
    const uint64_t n = pending_;
    pending_ = 0;
    return budget_.chargeRows(n, pending_longest_);
  }

 private:
  // Large enough that the counter is touched once per few hundred rows,
  // small enough that T workers together overshoot the bound by little.
  static constexpr uint64_t kBatchBytes = 64u << 10;

  AnswerBudget& budget_;
  uint64_t pending_ = 0;
  uint64_t pending_longest_ = 0;
};

// The fewest bytes a row of these values takes in any output format: every
// value, one separator or line end per value. Quoting and JSON framing only
// add to this.
inline uint64_t minimumRenderedBytes(std::span<const FieldSlice> values) noexcept {
  uint64_t n = values.size();
  for (FieldSlice v : values) n += v.size();
  return n;
}

}  // namespace tavix
