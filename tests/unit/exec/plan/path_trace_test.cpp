/*
 * Checks the path-step names and the PathTrace that records steps. Names round-trip through
 * pathStepName and pathStepByName, walked from value 0 until "?" comes back. A trace keeps noted
 * steps in order up to kCapacity and counts the rest as dropped, and notePath with a null trace
 * notes nothing.
 */
#include "exec/plan/path_trace.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavix {
namespace {

// Every step has its own "area.path" name, found again by that name: a case
// file's `expect path=` names steps so.
TEST(PathTrace, EveryStepHasADistinctNameFoundByName) {
  std::set<std::string> names;
  for (uint8_t i = 0;; ++i) {
    const PathStep step = static_cast<PathStep>(i);
    const std::string_view name = pathStepName(step);
    if (name == "?") break;
    EXPECT_NE(name.find('.'), std::string_view::npos) << name;
    EXPECT_TRUE(names.insert(std::string(name)).second) << name;
    PathStep found;
    ASSERT_TRUE(pathStepByName(name, found)) << name;
    EXPECT_EQ(found, step) << name;
  }
  EXPECT_GE(names.size(), 20u);
  PathStep found;
  // Lookup needs the exact name: a trailing space or the empty string finds nothing.
  EXPECT_FALSE(pathStepByName("group.parallel ", found));
  EXPECT_FALSE(pathStepByName("", found));
}

TEST(PathTrace, KeepsStepsInOrderUpToItsCapacity) {
  PathTrace trace;
  EXPECT_EQ(trace.text(), "");
  EXPECT_FALSE(trace.anyParallel());
  notePath(nullptr, PathStep::group_parallel);  // an untraced query notes nothing
  notePath(&trace, PathStep::join_feed);
  notePath(&trace, PathStep::group_one_thread);
  EXPECT_EQ(trace.text(), "join.feed group.one_thread");
  EXPECT_TRUE(trace.has(PathStep::join_feed));
  EXPECT_FALSE(trace.has(PathStep::join_probe_again));
  EXPECT_FALSE(trace.anyParallel());
  notePath(&trace, PathStep::aggregate_count_parallel);
  EXPECT_TRUE(trace.anyParallel());
  // Three steps are already held, so kCapacity more overflow by three; the earliest steps stay and
  // the later ones are dropped.
  for (size_t i = 0; i < PathTrace::kCapacity; ++i) trace.note(PathStep::scan_large_file);
  EXPECT_EQ(trace.steps().size(), PathTrace::kCapacity);
  EXPECT_EQ(trace.dropped(), 3u);
  EXPECT_EQ(trace.steps()[0], PathStep::join_feed);
  trace.clear();
  EXPECT_EQ(trace.text(), "");
  EXPECT_EQ(trace.dropped(), 0u);
}

}  // namespace
}  // namespace tavix
