#include "exec/join/parallel_join.h"

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "engine/csv/field_access.h"
#include "exec/join/join_probe.h"
#include "exec/parallel/chunk_workers.h"
#include "platform/temp_files.h"

namespace tavix {
namespace {

// Where the joined rows of one block (one range of the FROM body) are: a
// stretch of the scratch file of the thread that probed the block.
struct JoinBlockRows {
  platform::File file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using JoinBlock = ChunkWorker<JoinBlockRows>;

// What one worker thread keeps from one block to the next, made by that
// thread at its first block: its scratch file, the CSV writer over it (with
// its 1 MiB buffer) and the bytes written into the file so far, the probe's
// context and buffers, and the reader of its blocks.
struct JoinProbeThread {
  // Its pages come from the system and go back to it when the pass ends,
  // where the thread's malloc arena would keep them (a thread's writer
  // buffer, still held by the process while a caller reads back a large
  // answer).
  static void* operator new(size_t size) {
    void* p = smallPageAllocator().alloc(size, alignof(JoinProbeThread));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p, size_t size) noexcept { smallPageAllocator().free(p, size); }

  platform::OwnedFile file;
  ResultWriter writer;
  uint64_t written = 0;
  JoinProbeContext context;
  std::vector<FieldSlice> row;
  RecordFields fields;
  ArenaAllocator scratch;
  ChunkLineReader reader;
};

// The steps of the join's pass over the blocks (runChunkWorkers): each
// thread probes the blocks it takes into its own scratch file; each block's
// rows are copied to the end of the result file by the commit, in block
// order, while later blocks are still being probed, so the rows leave in
// FROM order and when the last block is done nearly every row is already in
// the result file.
class JoinBlockPass {
 public:
  // `header_bytes` is the header row already in the result file, which ends
  // at `data_offset`.
  JoinBlockPass(const ParallelJoinInput& input, uint64_t header_bytes, uint64_t data_offset) noexcept
      : input_(input), header_bytes_(header_bytes), data_offset_(data_offset) {}

  // Empties the result file after its header row (the rows a dropped pass
  // copied there belong to other blocks) and starts the answer's budget
  // again with the header row: a header row past the bound leaves it
  // passed, and no worker writes.
  Error beginPass() {
    if (passes_++ > 0) TAVIX_TRY(platform::truncateFile(input_.output, data_offset_));
    output_end_ = data_offset_;
    budget_.reset(input_.answer_limit);
    budget_.charge(header_bytes_);
    return Error::ok;
  }

  // Makes a thread's scratch file and its writer, charged to the pass's
  // budget. Runs on that thread.
  Error makeThread(std::unique_ptr<JoinProbeThread>& state) {
    // Made without value-initialization, which would zero the writer's
    // buffer and so fault in every page of it before a row is written.
    std::unique_ptr<JoinProbeThread> t(new JoinProbeThread);
    platform::File created;
    TAVIX_TRY(createTempFile("join", created));
    t->file.reset(created);
    initResultWriter(t->writer, t->file.get(), OutputFormat::csv, input_.options->delimiter);
    shareAnswerBudget(t->writer, budget_);
    const JoinPlan& plan = *input_.plan;
    JoinProbeContext& context = t->context;
    context.plan = &plan;
    context.output_row.resize(plan.selected_columns.size());
    context.writer = &t->writer;
    context.max_value_bytes = input_.answer_limit;
    // Every row is written; the writer writes its file as its buffer fills.
    context.tail.emission().flush_periodically = false;
    context.delimiter = input_.options->delimiter;
    t->row.resize(plan.columnCount());
    state = std::move(t);
    return Error::ok;
  }

  // Probes one block into the thread's scratch file, after the rows of the
  // blocks it probed before. Rows past the answer's bound are dropped and
  // the records still cut (`dropRowsPastBound`); a row dropped because a
  // value of it was longer than the bound passes the answer's budget, which
  // no row of it was charged to, so that no thread writes or commits rows
  // any more and the statement fails with FileTooBig. Runs on a worker
  // thread.
  Error scan(JoinBlock& block, JoinProbeThread& t) {
    JoinProbeContext& context = t.context;
    block.local.file = t.file.get();
    block.local.offset = t.written;
    Error e = forEachChunkLine(t.reader, input_.from_file, input_.options->delimiter, block,
                               [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
                                 return dropRowsPastBound(
                                     probeJoinLine(line, quote_free, t.fields, t.scratch,
                                                   t.row.data(), context),
                                     context);
                               });
    if (context.rows_dropped) budget_.markPassed();
    if (e == Error::ok && !context.rows_dropped)
      e = dropRowsPastBound(flushResultWriter(t.writer), context);
    if (e == Error::ok) e = platform::filePosition(t.file.get(), t.written);
    block.local.length = t.written - block.local.offset;
    return e;
  }

  // Copies a block's rows to the end of the result file, unless the answer
  // has passed its bound: then it is not written at all. Either way the
  // block's stretch of its scratch file is given back, so that TEMP holds
  // each row once (the rows of the blocks not yet committed, and the
  // answer), never more than the answer's bound together: every row was
  // charged to the budget before its thread wrote it. Only commits touch
  // `output_end_`.
  Error commit(JoinBlock& block) {
    const JoinBlockRows& rows = block.local;
    if (!budget_.passed()) {
      TAVIX_TRY(platform::copyFileRangeAt(rows.file, rows.offset, rows.length, input_.output,
                                          output_end_));
      output_end_ += rows.length;
    }
    platform::releaseFileRange(rows.file, rows.offset, rows.length);
    return Error::ok;
  }

  // The first error in FROM order decides; then the bound. The result file's
  // position is left after the last row.
  Error merge(std::span<JoinBlock> blocks, std::span<std::unique_ptr<JoinProbeThread>>) {
    TAVIX_TRY(firstWorkerError<JoinBlock>(blocks));
    if (budget_.passed()) return Error::FileTooBig;
    for (const JoinBlock& b : blocks)
      if (!b.status.committed) return Error::Unexpected;
    return platform::seekTo(input_.output, output_end_);
  }

 private:
  const ParallelJoinInput& input_;
  const uint64_t header_bytes_;
  const uint64_t data_offset_;
  size_t passes_ = 0;
  uint64_t output_end_ = 0;  // where the next block's rows go
  // The answer's bytes: the header row, then what the workers write.
  AnswerBudget budget_;
};

}  // namespace

Error runParallelJoinProbe(const ParallelJoinInput& input) {
  // The cuts and the workers' blocks are read by positioned reads, up to
  // the FROM file's size at open.
  ChunkPlan plan;
  TAVIX_TRY(plan.initShared(input.from_file, input.from_size, input.data_start, input.workers,
                            input.options->delimiter));
  // The header row first; the blocks' rows follow it.
  uint64_t answer_start = 0;
  TAVIX_TRY(platform::filePosition(input.output, answer_start));
  TAVIX_TRY(flushResultWriter(*input.writer));
  uint64_t data_offset = 0;
  TAVIX_TRY(platform::filePosition(input.output, data_offset));
  JoinBlockPass pass(input, data_offset - answer_start, data_offset);
  TAVIX_TRY((runChunkWorkers<JoinBlockRows, JoinProbeThread>(plan, pass)));
  return finishRowOutput(*input.writer);
}

}  // namespace tavix
