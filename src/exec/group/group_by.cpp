// runGroupByQuery: set-up, keys and select list, the header row, the scan of
// every record into the group table, and the grouped output in key order.
#include "exec/group/group_by.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/csv/csv_records.h"
#include "engine/expr/named_condition.h"
#include "engine/expr/row_filter.h"
#include "engine/expr/scalar_eval.h"
#include "engine/output/result_writer.h"
#include "exec/aggregate/accumulators.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/aggregate/having.h"
#include "exec/group/group_key_row.h"
#include "exec/group/distinct_keys.h"
#include "exec/group/group_text_bound.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_order.h"
#include "exec/group/group_scan.h"
#include "exec/group/grouped_rows.h"
#include "exec/group/grouped_select.h"
#include "exec/group/group_fold.h"
#include "exec/group/group_shards.h"
#include "exec/parallel/parallel_tasks.h"
#include "exec/sort/row_sorter.h"
#include "engine/output/text_buffer.h"
#include "exec/plan/statement_shape.h"

namespace tavix {

namespace {

// Renders one group, whose key parts are `parts`: its aggregates into
// `rendered` (one text per aggregate), then its output row into `row`.
// Texts come from `allocator`, none longer than the list's `max_value_bytes`.
Error renderGroupRow(const AggregateSelectList& list, Group& group, const FieldSlice* parts,
                     GroupKeyRow& key_row, const Allocator& allocator,
                     std::vector<FieldSlice>& rendered, std::vector<FieldSlice>& row) {
  GroupAccumulators& block = blockOf(group);
  for (size_t i = 0; i < list.specs.size(); ++i)
    TAVIX_TRY(renderAggregateValue(allocator, list.specs[i], block, std::nullopt, rendered[i]));
  key_row.fill(parts);
  for (size_t i = 0; i < list.items.size(); ++i) {
    const AggregateOutputItem& item = list.items[i];
    switch (item.kind) {
      case OutputItemKind::source_column: row[i] = key_row.at(item.index); break;
      case OutputItemKind::group_key: row[i] = parts[item.index]; break;
      case OutputItemKind::key_expression:
        TAVIX_TRY(evalScalarExpr(item.expr, key_row.fields(), key_row.size(), allocator,
                                 list.max_value_bytes, row[i]));
        break;
      case OutputItemKind::aggregate_value: row[i] = rendered[item.index]; break;
      case OutputItemKind::aggregate_expression:
        TAVIX_TRY(evalScalarExpr(item.expr, &rendered[item.index], 1, allocator,
                                 list.max_value_bytes, row[i]));
        break;
    }
  }
  return Error::ok;
}

// Renders groups one after another with one key row, one arena reset per
// group and the rendered aggregates and key parts of the current group.
// Belongs to one thread; several renderers may render disjoint groups at
// once.
class GroupRenderer {
 public:
  GroupRenderer(const AggregateSelectList& list, const std::vector<GroupKeySpec>& keys,
                size_t column_count)
      : list_(list), key_row_(keys, column_count), rendered_(list.specs.size()),
        row_(list.items.size()), parts_(keys.size()) {}

  // Renders the groups of `entries` in order, each into its output row, and
  // calls emit(const Group&, std::span<const FieldSlice> row) -> Error for
  // it; stops before a group once stop() is true. The row's texts and the
  // key parts (keyParts) live until the next group is rendered. Returns the
  // first error.
  template <typename Stop, typename Emit>
  [[nodiscard]] Error forEach(std::span<const GroupSortEntry<Group*>> entries, Stop&& stop,
                              Emit&& emit) {
    for (size_t e = 0; e < entries.size(); ++e) {
      if (stop()) break;
      // Groups lie at random places of their tables: start loading the
      // group some entries ahead (its key and its block, which may reach
      // into a second line), so that rendering does not wait on memory.
      // Measured: Q8 CPU 2.70 s -> 2.59 s on 8 threads, within the noise.
      constexpr size_t kGroupAhead = 16;
      if (e + kGroupAhead < entries.size()) {
        const char* ahead = reinterpret_cast<const char*>(entries[e + kGroupAhead].item);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
      Group& group = *entries[e].item;
      std::span<const FieldSlice> row;
      TAVIX_TRY(render(group, row));
      TAVIX_TRY(emit(group, row));
    }
    return Error::ok;
  }

  // Renders `group` into its output row, whose texts live until the next
  // group is rendered, and splits its key into its parts. Returns
  // OutOfMemory or a rendering error.
  [[nodiscard]] Error render(Group& group, std::span<const FieldSlice>& row) {
    arena_.reset();
    TAVIX_TRY(splitCompositeKey(group.key(), parts_.size(), parts_.data(), arena_));
    TAVIX_TRY(renderGroupRow(list_, group, parts_.data(), key_row_, arena_.allocator(), rendered_,
                             row_));
    row = row_;
    return Error::ok;
  }

  // The key parts of the group just rendered: views of its key, or of the
  // renderer's arena for a part that held a 0x00 byte.
  std::span<const FieldSlice> keyParts() const noexcept { return parts_; }

  // Sets `passes` to whether `row`, the row just rendered, passes the
  // statement's HAVING (true without one), its values bound in `values`.
  [[nodiscard]] Error passesHaving(const ParsedQuery& query,
                                   std::span<const HiddenAggregate> hidden,
                                   std::span<const FieldSlice> row, NamedValueMap& values,
                                   bool& passes) {
    passes = true;
    if (!query.has_having) return Error::ok;
    TAVIX_TRY(bindHavingValues(list_.labels, row, query.select_items, rendered_, hidden, arena_,
                               values));
    passes = evalNamedCondition(query.having, values);
    return Error::ok;
  }

 private:
  const AggregateSelectList& list_;
  GroupKeyRow key_row_;
  ArenaAllocator arena_;
  std::vector<FieldSlice> rendered_;
  std::vector<FieldSlice> row_;
  std::vector<FieldSlice> parts_;
};

// Ranges of groups per thread, so that threads that start late or render
// longer rows do not hold the others back.
constexpr size_t kRenderRangesPerThread = 4;

// Renders the rows of the ordered groups on up to `threads` threads, a
// range of groups each into a text of its own, and writes the texts in
// order: the rows a renderer on one thread writes. Each group is rendered
// by one thread alone (rendering puts its lists in order in place). Returns
// OutOfMemory, a rendering error or the writer's error.
Error writeGroupsInParallel(const AggregateSelectList& list, const std::vector<GroupKeySpec>& keys,
                            size_t column_count, std::span<const GroupSortEntry<Group*>> entries,
                            size_t threads, ResultWriter& writer) {
  const RowForm form = rowFormOf(writer);
  const size_t ranges = std::min(entries.size(), threads * kRenderRangesPerThread);
  std::vector<TextBuffer> texts(ranges);
  TAVIX_TRY(runParallelTasks(threads, ranges, [&](size_t r) -> Error {
    const size_t begin = r * entries.size() / ranges;
    const size_t end = (r + 1) * entries.size() / ranges;
    GroupRenderer renderer(list, keys, column_count);
    // Rendered into a text of the task's own and moved into place at the
    // end: the texts lie side by side, and a length written once per put
    // next to another thread's would pass their cache line to and fro.
    // Measured: Q8's render 18-22 ms -> 6 ms on 8 threads.
    TextBuffer text;
    TAVIX_TRY(renderer.forEach(
        entries.subspan(begin, end - begin), []() { return false; },
        [&](const Group&, std::span<const FieldSlice> row) {
          return appendRowToText(text, form, row);
        }));
    texts[r] = std::move(text);
    return Error::ok;
  }));
  for (const TextBuffer& text : texts) TAVIX_TRY(emitRenderedText(writer, text.view()));
  return Error::ok;
}

// The rows one task rendered for a range of groups: each row that passed
// HAVING as its output texts and its group's key parts (all copied into
// `texts`), `stride` views per row.
struct RenderedRange {
  std::unique_ptr<ArenaAllocator> texts;
  std::vector<FieldSlice> views;
};

// Renders the rows of the ordered groups on up to `threads` threads, a range
// of groups each, keeps those that pass HAVING in `rendered`, and offers
// them to `rows` in group order, as the one-thread renderer offers them
// (kept rows that `rows` keeps without a copy stay in `rendered`, which must
// outlive `rows.finish`). Each group is rendered by one thread alone.
// Returns OutOfMemory, a rendering error or the error of the offer.
Error offerGroupsRenderedInParallel(const ParsedQuery& query, const AggregateSelectList& list,
                                    const std::vector<GroupKeySpec>& keys, size_t column_count,
                                    std::span<const HiddenAggregate> hidden,
                                    std::span<const GroupSortEntry<Group*>> entries, size_t threads,
                                    std::vector<RenderedRange>& rendered, GroupedRows& rows,
                                    ResultWriter& writer) {
  const size_t width = list.items.size();
  const size_t stride = width + keys.size();
  const size_t ranges = std::min(entries.size(), threads * kRenderRangesPerThread);
  rendered.clear();
  rendered.resize(ranges);
  TAVIX_TRY(runParallelTasks(threads, ranges, [&](size_t r) -> Error {
    const size_t begin = r * entries.size() / ranges;
    const size_t end = (r + 1) * entries.size() / ranges;
    GroupRenderer renderer(list, keys, column_count);
    NamedValueMap having_values;
    // Filled apart and moved into place, as in writeGroupsInParallel.
    RenderedRange out{std::make_unique<ArenaAllocator>(), {}};
    const Allocator texts = out.texts->allocator();
    TAVIX_TRY(renderer.forEach(
        entries.subspan(begin, end - begin), []() { return false; },
        [&](const Group&, std::span<const FieldSlice> row) -> Error {
          bool passes = true;
          TAVIX_TRY(renderer.passesHaving(query, hidden, row, having_values, passes));
          if (!passes) return Error::ok;
          for (const std::span<const FieldSlice> texts_of : {row, renderer.keyParts()}) {
            for (const FieldSlice text : texts_of) {
              FieldSlice copy;
              if (!texts.copyText(text, copy)) return Error::OutOfMemory;
              out.views.push_back(copy);
            }
          }
          return Error::ok;
        }));
    rendered[r] = std::move(out);
    return Error::ok;
  }));
  const bool keeps = rows.keepsEveryRow();
  for (const RenderedRange& range : rendered) {
    for (size_t at = 0; at < range.views.size() && !rows.full(); at += stride) {
      if (keeps) {
        rows.keep(&range.views[at], width, stride);
        continue;
      }
      TAVIX_TRY(rows.offer(writer, std::span<const FieldSlice>(&range.views[at], width),
                           std::span<const FieldSlice>(&range.views[at + width], keys.size())));
    }
  }
  return Error::ok;
}

// Renders the groups of `map` (in the order the map walks them) and offers
// each row that passes HAVING to `top`. Returns OutOfMemory or a rendering
// error.
Error offerMapToTopRows(const ParsedQuery& query, GroupRenderer& renderer,
                        std::span<const HiddenAggregate> hidden, const GroupEntryMap& map,
                        GroupTopRows& top) {
  NamedValueMap having_values;
  Error error = Error::ok;
  map.forEachGroup([&](uint64_t, Group& group) {
    if (error != Error::ok) return;
    std::span<const FieldSlice> row;
    bool passes = true;
    error = renderer.render(group, row);
    if (error == Error::ok) error = renderer.passesHaving(query, hidden, row, having_values, passes);
    if (error != Error::ok || !passes) return;
    try {
      top.offer(row, renderer.keyParts(), group.key(), &group);
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
  });
  return error;
}

// Offers the row of every group, of the one table or of the shards (a
// shard per task on up to `threads` threads, each into a heap of its own,
// merged in shard order), to `top`. Returns OutOfMemory or a rendering
// error.
Error offerGroupsToTopRows(const ParsedQuery& query, const AggregateSelectList& list,
                           const std::vector<GroupKeySpec>& keys, size_t column_count,
                           std::span<const HiddenAggregate> hidden, const GroupTable& table,
                           GroupShards* shards, size_t threads, std::span<const SortKey> sort_keys,
                           size_t window, GroupTopRows& top) {
  if (shards == nullptr) {
    GroupRenderer renderer(list, keys, column_count);
    return offerMapToTopRows(query, renderer, hidden, table.map(), top);
  }
  std::vector<std::unique_ptr<GroupTopRows>> tops(shards->size());
  TAVIX_TRY(runParallelTasks(threads, shards->size(), [&](size_t s) -> Error {
    try {
      auto own = std::make_unique<GroupTopRows>(sort_keys, window);
      GroupRenderer renderer(list, keys, column_count);
      TAVIX_TRY(offerMapToTopRows(query, renderer, hidden, (*shards)[s].table.map(), *own));
      tops[s] = std::move(own);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    return Error::ok;
  }));
  for (const auto& own : tops) top.takeFrom(*own);
  return Error::ok;
}

// Writes the rows of the window of `top`'s groups, each rendered again.
Error writeTopRows(const ParsedQuery& query, const AggregateSelectList& list,
                   const std::vector<GroupKeySpec>& keys, size_t column_count,
                   const GroupTopRows& top, ResultWriter& writer) {
  const std::vector<void*> ordered = top.ordered();
  const WindowRange window = RowWindow(query).over(ordered.size());
  GroupRenderer renderer(list, keys, column_count);
  for (uint64_t i = window.start; i < window.end; ++i) {
    std::span<const FieldSlice> row;
    TAVIX_TRY(renderer.render(*static_cast<Group*>(ordered[i]), row));
    TAVIX_TRY(writeResultRow(writer, row));
  }
  return Error::ok;
}

}  // namespace

namespace {

Error runGroupBy(const ParsedQuery& query, const ResultFile& result, const QueryOptions& options,
                 AggregateInput& input) {
  ResultWriter writer;
  initResultWriter(writer, result.handle, options.output_format, options.delimiter);
  limitResultWriter(writer, options.max_answer_bytes);

  std::vector<GroupKeySpec> keys;
  TAVIX_TRY(compileGroupKeys(query, input.csv.map, keys));
  AggregateSelectList list;
  TAVIX_TRY(compileGroupedSelectList(query, input.csv.map, input.csv.header, keys, list));
  if (input.feed != nullptr) input.feed->relabel(list.labels);
  const std::vector<FieldSlice> labels = list.labelViews();  // the writer keeps views
  TAVIX_TRY(setResultColumns(writer, labels, options.omit_header));
  std::vector<HiddenAggregate> hidden;
  TAVIX_TRY(compileHaving(query, input.csv.map, list, hidden));
  boundBuiltTexts(list, options.max_answer_bytes);
  RowFilter filter;
  TAVIX_TRY(filter.init(query, input.csv.map, options.strict));

  StatementShape shape = describeClauses(query, options);
  shape.distinct_keys_only = answersWithDistinctKeys(query, list, keys);
  shape.keeps_lists = specsKeepLists(list.specs);

  GroupTable table(keys, list.specs);
  TAVIX_TRY(table.reserve(initialGroupCapacity(input.csv.size)));
  // When every group is a row of the answer, the groups' rows are counted
  // as the groups are made: a grouping whose rows cannot fit fails while it
  // reads, holding no more groups than the answer could show.
  std::optional<GroupTextBound> text_bound;
  if (GroupTextBound::appliesTo(query)) text_bound.emplace(keys, list, options.max_answer_bytes);
  FoldedGroups folded;
  TAVIX_TRY(foldGroups(query, options, input, shape, keys, list.specs, filter, table,
                       text_bound ? &*text_bound : nullptr, folded));
  ExecutionPlan& plan = folded.plan;
  if (folded.distinct_keys != nullptr)
    return writeDistinctKeys(query, *folded.distinct_keys, keys.size(), plan.workers, writer);
  GroupShards* const shards = folded.shards.get();

  const size_t workers = plan.workers;
  std::vector<SortKey> sort_keys;
  TAVIX_TRY(resolveGroupSortKeys(query, labels, sort_keys));
  bool sort_keys_mixed = false;
  if (plan.output == OutputStrategy::top_rows) {
    const size_t window = static_cast<size_t>(*RowWindow(query).reach());
    GroupTopRows top(sort_keys, window);
    TAVIX_TRY(offerGroupsToTopRows(query, list, keys, input.csv.header.count, hidden, table,
                                   shards, workers, sort_keys, window, top));
    // A key that holds numbers and texts orders no set consistently: every
    // row is then sorted, as below, and the trace shows that path.
    if (!top.mixed()) {
      notePath(options.trace, PathStep::group_top_rows);
      TAVIX_TRY(writeTopRows(query, list, keys, input.csv.header.count, top, writer));
      GroupedRows done(query, {});
      return done.finish(writer);
    }
    sort_keys_mixed = true;
  }
  GroupedRows rows(query, std::move(sort_keys));
  if (rows.full()) return rows.finish(writer);

  // Every group lives in the one table or, after the parallel scan, in
  // exactly one shard.
  GroupSortList<Group*> entries;
  if (shards != nullptr) {
    TAVIX_TRY(orderShardGroups(*shards, workers, entries));
  } else {
    entries.reserve(table.map().size());
    collectGroupEntries(table.map(), entries);
    sortGroupEntries(entries);
  }
  const std::span<const GroupSortEntry<Group*>> ordered(entries);
  // How the rows are rendered follows the number of groups: the plan is
  // asked again with it.
  InputFacts facts = aggregateInputFacts(input, Executor::group_by);
  facts.groups = entries.size();
  facts.sort_keys_mixed = sort_keys_mixed;
  plan.output = planExecution(shape, facts, threadsAllowed(options.thread_count)).output;
  if (plan.output == OutputStrategy::render_parallel) {
    notePath(options.trace, PathStep::group_render_parallel);
    TAVIX_TRY(writeGroupsInParallel(list, keys, input.csv.header.count, ordered, workers, writer));
    return rows.finish(writer);
  }
  if (plan.output == OutputStrategy::render_parallel_offer) {
    notePath(options.trace, PathStep::group_render_parallel_offer);
    std::vector<RenderedRange> rendered;  // holds the rows `rows` keeps until it finishes
    TAVIX_TRY(offerGroupsRenderedInParallel(query, list, keys, input.csv.header.count, hidden,
                                            ordered, workers, rendered, rows, writer));
    return rows.finish(writer);
  }
  GroupRenderer renderer(list, keys, input.csv.header.count);
  NamedValueMap having_values;
  TAVIX_TRY(renderer.forEach(
      ordered, [&]() { return rows.full(); },
      [&](const Group&, std::span<const FieldSlice> row) -> Error {
        bool passes = true;
        TAVIX_TRY(renderer.passesHaving(query, hidden, row, having_values, passes));
        if (!passes) return Error::ok;
        return rows.offer(writer, row, renderer.keyParts());
      }));
  return rows.finish(writer);
}

}  // namespace

Error runGroupByQuery(const ParsedQuery& query, const ResultFile& result,
                      const QueryOptions& options, const InputFile& file) {
  AggregateInput input;
  TAVIX_TRY(openAggregateInput(file, options, input));
  return runGroupBy(query, result, options, input);
}

Error runGroupByQuery(const ParsedQuery& query, const ResultFile& result,
                      const QueryOptions& options, RecordFeed& feed) {
  AggregateInput input;
  TAVIX_TRY(openFedInput(feed, options, input));
  return runGroupBy(query, result, options, input);
}

}  // namespace tavix
