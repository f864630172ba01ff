// The query call with its path trace, for tests.
//
// Not exported: libtavix.so leaves only its three C functions visible, so a
// test that reads the trace links the library's static objects
// (`tavix_static`, the same objects as libtavix.so) and calls this instead
// of tavix_query_json / tavix_query_csv.
#pragma once

#include "engine/output/output_format.h"
#include "exec/plan/path_trace.h"

namespace tavix {

// Runs `sql` exactly as tavix_query_json (`format` json_array) or
// tavix_query_csv (csv) does, with the same return codes and texts, and
// leaves in `trace` (cleared first; null: not traced) the paths the call
// took (exec/plan/path_trace.h).
int queryTraced(const char* sql, char** out, OutputFormat format, PathTrace* trace) noexcept;

}  // namespace tavix
