// runGroupByQuery: set-up, keys and select list, the header row, the scan of
// every record into the group table, and the grouped output in key order.
#include "exec/group/group_by.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/csv/csv_records.h"
#include "engine/expr/row_filter.h"
#include "engine/output/result_writer.h"
#include "exec/aggregate/accumulators.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/distinct_keys.h"
#include "exec/group/group_text_bound.h"
#include "exec/group/group_keys.h"
#include "exec/group/group_order.h"
#include "exec/group/group_scan.h"
#include "exec/group/grouped_rows.h"
#include "exec/group/group_fold.h"
#include "exec/group/group_shards.h"
#include "exec/parallel/parallel_tasks.h"
#include "exec/sort/row_sorter.h"
#include "engine/output/text_buffer.h"
#include "exec/plan/statement_shape.h"

namespace tavix {

namespace {

// Renders groups one after another with one key row, one arena reset per
// group and the rendered aggregates and key parts of the current group.
// Belongs to one thread; several renderers may render disjoint groups at
// once.
class GroupRenderer {
 public:
  GroupRenderer(const AggregateSelectList& list, size_t key_count)
      : list_(list), slots_(list.slotCount()), beyond_(key_count + list.sort_values.size()) {}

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

  // Renders `group` into its result row (result row slots: its key parts,
  // output values, aggregates and sort values), whose texts live until the
  // next group is rendered. Returns OutOfMemory or a rendering error.
  [[nodiscard]] Error render(Group& group, std::span<const FieldSlice>& row) {
    arena_.reset();
    const size_t keys = list_.key_count;
    TAVIX_TRY(splitCompositeKey(group.key(), keys, slots_.data(), arena_));
    const Allocator allocator = arena_.allocator();
    GroupAccumulators& block = blockOf(group);
    for (size_t i = 0; i < list_.specs.size(); ++i)
      TAVIX_TRY(renderAggregateValue(allocator, list_.specs[i], block, std::nullopt,
                                     slots_[list_.aggregateSlot(i)]));
    TAVIX_TRY(renderResultRow(list_, slots_.data(), arena_));
    for (size_t k = 0; k < keys; ++k) beyond_[k] = slots_[k];
    for (size_t s = 0; s < list_.sort_values.size(); ++s)
      beyond_[keys + s] = slots_[list_.sortSlot(s)];
    row = std::span<const FieldSlice>(slots_.data() + list_.outputSlot(0), list_.items.size());
    return Error::ok;
  }

  // The values a kept row keeps beyond its output: the key parts of the
  // group just rendered (views of its key, or of the renderer's arena for a
  // part that held a 0x00 byte), then its ORDER BY values beyond the output.
  std::span<const FieldSlice> keyParts() const noexcept { return beyond_; }

  // Sets `passes` to whether the row just rendered passes the statement's
  // HAVING (true without one).
  [[nodiscard]] Error passesHaving(bool& passes) {
    return resultRowPasses(list_, slots_.data(), arena_, passes);
  }

 private:
  const AggregateSelectList& list_;
  ArenaAllocator arena_;
  std::vector<FieldSlice> slots_;
  std::vector<FieldSlice> beyond_;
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
                            std::span<const GroupSortEntry<Group*>> entries, size_t threads,
                            ResultWriter& writer) {
  const RowForm form = rowFormOf(writer);
  const size_t ranges = std::min(entries.size(), threads * kRenderRangesPerThread);
  std::vector<TextBuffer> texts(ranges);
  TAVIX_TRY(runParallelTasks(threads, ranges, [&](size_t r) -> Error {
    const size_t begin = r * entries.size() / ranges;
    const size_t end = (r + 1) * entries.size() / ranges;
    GroupRenderer renderer(list, keys.size());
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
Error offerGroupsRenderedInParallel(const AggregateSelectList& list,
                                    const std::vector<GroupKeySpec>& keys,
                                    std::span<const GroupSortEntry<Group*>> entries, size_t threads,
                                    std::vector<RenderedRange>& rendered, GroupedRows& rows,
                                    ResultWriter& writer) {
  const size_t width = list.items.size();
  const size_t beyond = keys.size() + list.sort_values.size();
  const size_t stride = width + beyond;
  const size_t ranges = std::min(entries.size(), threads * kRenderRangesPerThread);
  rendered.clear();
  rendered.resize(ranges);
  TAVIX_TRY(runParallelTasks(threads, ranges, [&](size_t r) -> Error {
    const size_t begin = r * entries.size() / ranges;
    const size_t end = (r + 1) * entries.size() / ranges;
    GroupRenderer renderer(list, keys.size());
    // Filled apart and moved into place, as in writeGroupsInParallel.
    RenderedRange out{std::make_unique<ArenaAllocator>(), {}};
    const Allocator texts = out.texts->allocator();
    TAVIX_TRY(renderer.forEach(
        entries.subspan(begin, end - begin), []() { return false; },
        [&](const Group&, std::span<const FieldSlice> row) -> Error {
          bool passes = true;
          TAVIX_TRY(renderer.passesHaving(passes));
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
                           std::span<const FieldSlice>(&range.views[at + width], beyond)));
    }
  }
  return Error::ok;
}

// Renders the groups of `map` (in the order the map walks them) and offers
// each row that passes HAVING to `top`. Returns OutOfMemory or a rendering
// error.
Error offerMapToTopRows(GroupRenderer& renderer, const GroupEntryMap& map, GroupTopRows& top) {
  Error error = Error::ok;
  map.forEachGroup([&](uint64_t, Group& group) {
    if (error != Error::ok) return;
    std::span<const FieldSlice> row;
    bool passes = true;
    error = renderer.render(group, row);
    if (error == Error::ok) error = renderer.passesHaving(passes);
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
Error offerGroupsToTopRows(const AggregateSelectList& list, const std::vector<GroupKeySpec>& keys,
                           const GroupTable& table, GroupShards* shards, size_t threads,
                           std::span<const SortKey> sort_keys, size_t window, GroupTopRows& top) {
  if (shards == nullptr) {
    GroupRenderer renderer(list, keys.size());
    return offerMapToTopRows(renderer, table.map(), top);
  }
  std::vector<std::unique_ptr<GroupTopRows>> tops(shards->size());
  TAVIX_TRY(runParallelTasks(threads, shards->size(), [&](size_t s) -> Error {
    try {
      auto own = std::make_unique<GroupTopRows>(sort_keys, window);
      GroupRenderer renderer(list, keys.size());
      TAVIX_TRY(offerMapToTopRows(renderer, (*shards)[s].table.map(), *own));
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
                   const std::vector<GroupKeySpec>& keys, const GroupTopRows& top,
                   ResultWriter& writer) {
  const std::vector<void*> ordered = top.ordered();
  const WindowRange window = RowWindow(query).over(ordered.size());
  GroupRenderer renderer(list, keys.size());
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

  ExprBinder& binder = *input.binder(query);
  GroupKeys compiled_keys;
  TAVIX_TRY(compileGroupKeys(query, binder, compiled_keys));
  const std::vector<GroupKeySpec>& keys = compiled_keys.specs;
  AggregateSelectList list;
  AggregateCompileInput compile;
  compile.query = &query;
  compile.row_binder = &binder;
  compile.column_labels = input.columnLabels();
  compile.key_nodes = compiled_keys.nodes;
  compile.key_columns = compiled_keys.columns;
  std::vector<SortKey> sort_keys;
  TAVIX_TRY(compileAggregateSelect(compile, list, sort_keys));
  const std::vector<FieldSlice> labels = list.labelViews();  // the writer keeps views
  TAVIX_TRY(setResultColumns(writer, labels, options.omit_header));
  boundBuiltTexts(list, options.max_answer_bytes);
  RowFilter filter;
  if (input.feed == nullptr) TAVIX_TRY(filter.init(query, binder, options.strict));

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
  bool sort_keys_mixed = false;
  if (plan.output == OutputStrategy::top_rows) {
    const size_t window = static_cast<size_t>(*RowWindow(query).reach());
    GroupTopRows top(sort_keys, window);
    TAVIX_TRY(offerGroupsToTopRows(list, keys, table, shards, workers, sort_keys, window, top));
    // A key that holds numbers and texts orders no set consistently: every
    // row is then sorted, as below, and the trace shows that path.
    if (!top.mixed()) {
      notePath(options.trace, PathStep::group_top_rows);
      TAVIX_TRY(writeTopRows(query, list, keys, top, writer));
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
    TAVIX_TRY(writeGroupsInParallel(list, keys, ordered, workers, writer));
    return rows.finish(writer);
  }
  if (plan.output == OutputStrategy::render_parallel_offer) {
    notePath(options.trace, PathStep::group_render_parallel_offer);
    std::vector<RenderedRange> rendered;  // holds the rows `rows` keeps until it finishes
    TAVIX_TRY(offerGroupsRenderedInParallel(list, keys, ordered, workers, rendered, rows, writer));
    return rows.finish(writer);
  }
  GroupRenderer renderer(list, keys.size());
  TAVIX_TRY(renderer.forEach(
      ordered, [&]() { return rows.full(); },
      [&](const Group&, std::span<const FieldSlice> row) -> Error {
        bool passes = true;
        TAVIX_TRY(renderer.passesHaving(passes));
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
