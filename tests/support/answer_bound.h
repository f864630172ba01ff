// The answer bound seen from one way of answering a statement: run once
// without a smaller bound than the real one, the answer is N bytes; run with
// `QueryOptions::max_answer_bytes` at N it is the same N bytes, and at N - 1
// it fails with FileTooBig having written at most N - 1 bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "engine/output/answer_budget.h"

namespace tavix::testing {

// What one run gave: its error, the result file's bytes.
struct BoundedRun {
  Error error = Error::ok;
  std::string text;
};

// `run(limit)` answers with `max_answer_bytes` = limit. Checks both sides of
// the bound at the answer's own size; `what` names the case in failures.
inline void expectBoundAtAnswerSize(const std::function<BoundedRun(uint64_t)>& run,
                                    const std::string& what) {
  const BoundedRun free = run(kMaxResultBytes);
  ASSERT_EQ(free.error, Error::ok) << what;
  ASSERT_FALSE(free.text.empty()) << what;
  const uint64_t n = free.text.size();
  const BoundedRun at = run(n);
  EXPECT_EQ(at.error, Error::ok) << what << " bound " << n;
  EXPECT_EQ(at.text, free.text) << what << " bound " << n;
  const BoundedRun past = run(n - 1);
  EXPECT_EQ(past.error, Error::FileTooBig) << what << " bound " << n - 1;
  EXPECT_LE(past.text.size(), n - 1) << what;
}

}  // namespace tavix::testing
