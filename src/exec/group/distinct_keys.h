// Statements that ask only for the distinct key tuples (SELECT DISTINCT over
// plain columns, a GROUP BY that shows exactly its keys in key order) need no
// group state: over a large input the workers keep keys only, in text sets,
// and the output cuts each key back into its columns.
//
// The keys come from the grouping scan (group_fold.h), which gathers them on
// worker threads into one shared set of text keys.
//
// Output: the keys in composite-key order (the order of grouped output),
// each cut into its parts by the composite-key rule, so a part holding a
// 0x00 byte stays one value, written through the grouped rows (OFFSET,
// LIMIT, the writer's framing).
#pragma once

#include <cstddef>
#include <vector>

#include "common/error.h"
#include "engine/output/result_writer.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/parallel/sharded_string_set.h"
#include "sql/parsed_query.h"

namespace tavix {

// Whether the statement's answer is its distinct key tuples alone: no
// aggregate (hidden HAVING ones included), no ORDER BY, no HAVING, no
// computed select item, and output column i shows key part i (the key
// itself, or the column a plain column key i reads).
bool answersWithDistinctKeys(const ParsedQuery& query, const AggregateSelectList& list,
                             const std::vector<GroupKeySpec>& keys) noexcept;

// Writes one row per key of `set` in key order, each key cut into
// `key_count` parts, subject to OFFSET and LIMIT, then ends the output. The
// keys are put in order on up to `threads` threads. Returns OutOfMemory or
// the writer's error.
[[nodiscard]] Error writeDistinctKeys(const ParsedQuery& query, const ShardedStringSet& set,
                                      size_t key_count, size_t threads, ResultWriter& writer);

}  // namespace tavix
