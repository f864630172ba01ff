/*
 * Step names come from the same step list as the `PathStep` enum, so each step's value indexes its
 * name. Lookups go both ways: value to name, and name back to value. `PathTrace`'s queries read
 * the steps it has kept, in the order they were noted.
 */
#include "exec/plan/path_trace.h"

namespace tavix {
namespace {

constexpr std::string_view kStepNames[] = {
#define TAVIX_PATH_STEP_NAME(id, name) name,
    TAVIX_PATH_STEPS(TAVIX_PATH_STEP_NAME)
#undef TAVIX_PATH_STEP_NAME
};

}  // namespace

std::string_view pathStepName(PathStep step) noexcept {
  const size_t i = static_cast<size_t>(step);
  // A value past the table's end gives "?" instead of reading beyond it.
  return i < std::size(kStepNames) ? kStepNames[i] : std::string_view("?");
}

bool pathStepByName(std::string_view name, PathStep& step) noexcept {
  for (size_t i = 0; i < std::size(kStepNames); ++i) {
    if (kStepNames[i] == name) {
      step = static_cast<PathStep>(i);
      return true;
    }
  }
  return false;
}

bool PathTrace::has(PathStep step) const noexcept {
  for (const PathStep s : steps())
    if (s == step) return true;
  return false;
}

bool PathTrace::anyParallel() const noexcept {
  // This depends on the naming rule that every worker step contains "parallel"; a worker step
  // named otherwise would not be counted.
  for (const PathStep s : steps())
    if (pathStepName(s).find("parallel") != std::string_view::npos) return true;
  return false;
}

std::string PathTrace::text() const {
  std::string out;
  for (const PathStep s : steps()) {
    if (!out.empty()) out += ' ';
    out += pathStepName(s);
  }
  return out;
}

}  // namespace tavix
