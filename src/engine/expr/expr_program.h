// Compiled expressions: an expression of the statement's tree
// (sql/syntax_tree.h) compiled once per statement into a flat program of
// instructions, evaluated per row without allocating beyond the texts it
// must build.
//
// `compileExpression` walks the tree once. Names are bound to slots of the
// row the program will read through an `ExprBinder`: the record's columns
// for a scan, the combined row of a join, or the group keys and aggregate
// values of a result row. A binder may also bind a whole subtree (an
// aggregate call, an expression equal to a GROUP BY key) to a slot, which
// the program then loads as it loads a column.
//
// A value is a text or a number. Columns, literals and function results
// are texts (a function's number is written as the scalar functions write
// it); arithmetic makes numbers, written only when a text is needed:
// integers as integers, other numbers with the fewest digits that read back
// to them. An operand of arithmetic is a number when its text passes the
// field number rule (engine/expr/row_predicates.h: `readFieldNumber`); an
// empty or non-number operand makes the empty text. `+`, `-` and `*` of two
// integers are exact in 64 bits and past them computed as doubles; `/`
// divides as doubles; `x / 0` and `x % 0` give the empty text; `%` of
// integers keeps the dividend's sign.
//
// Evaluation reads the row, the program and a scratch array of values of
// `registerCount()` entries owned by the caller; texts it builds come from
// the allocator it is given (an arena reset per row) and none longer than
// the bound it is given (FileTooBig). A compiled program is read-only: any
// number of threads may evaluate it at once, each with its own scratch and
// allocator.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/number_rule.h"
#include "common/text.h"
#include "sql/parsed_query.h"
#include "sql/syntax_tree.h"

namespace tavix {

// One value of an evaluation.
enum class ValueKind : uint8_t { text, integer, real };

struct Value {
  // Kind text: the text. A number literal keeps its text as written, which
  // is how it is written out; a computed number has none.
  std::string_view text;
  double real = 0;        // kind real
  int64_t integer = 0;    // kind integer
  ValueKind kind = ValueKind::text;

  static Value ofText(std::string_view t) noexcept {
    Value v;
    v.text = t;
    return v;
  }
  bool isNumber() const noexcept { return kind != ValueKind::text; }
  double number() const noexcept {
    return kind == ValueKind::integer ? static_cast<double>(integer) : real;
  }
};

// The slot a binder gives a column no slot of the row holds (a column no
// GROUP BY key reads, in a result row): it reads as the empty text, and a
// test on it holds in no row.
inline constexpr uint64_t kUnboundSlot = UINT64_MAX;

// How the names of an expression become slots of the row it reads.
class ExprBinder {
 public:
  // Binds a whole subtree, before its parts are looked at: sets `bound` and
  // `slot` when the subtree stands for a value of the row as a whole (an
  // aggregate, a group key). Returns an error to refuse the subtree.
  virtual Error bindSubtree(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) {
    (void)tree;
    (void)id;
    bound = false;
    slot = 0;
    return Error::ok;
  }

  // Binds a name (a column node) to its slot, or to kUnboundSlot. Returns
  // ColumnNotFound (or AmbiguousColumnReference, ...) when the row has no
  // such column.
  virtual Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) = 0;

  virtual ~ExprBinder() = default;

  // Binds an expression by the text it is written as, when that text, its
  // table qualifier aside, names a column ("x-y", "Cost Total", "b.x-y"):
  // sets `bound`. The compiler asks this before it reads an operation, a
  // sign or a number as one, and after a call names no function.
  virtual Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) {
    (void)tree;
    (void)id;
    bound = false;
    slot = 0;
    return Error::ok;
  }

  // The expression a name stands for when it names no column: a select
  // item's alias where the statement lets an alias name its item (ORDER BY
  // over a scan or a join). kNoNode when it stands for none.
  virtual NodeId aliasedExpression(const SyntaxTree& tree, NodeId id) {
    (void)tree;
    (void)id;
    return kNoNode;
  }

  // The slots a "*" or "t.*" select item stands for, in order: every column
  // of the row, or of the table `t` names. Returns ColumnNotFound for a
  // qualifier that names no table, ArithmeticExpressionsNotSupported where
  // the row has no columns to list (a result row of groups).
  virtual Error expandStar(const SyntaxTree& tree, NodeId id, std::vector<uint64_t>& slots) {
    (void)tree;
    (void)id;
    slots.clear();
    return Error::ArithmeticExpressionsNotSupported;
  }
};

struct ExprInstr;
struct ExprConstants;
struct CompiledTest;

// A compiled expression. Move-only; owns its instructions and constants.
class ExprProgram {
 public:
  ExprProgram();
  ~ExprProgram();
  ExprProgram(ExprProgram&&) noexcept;
  ExprProgram& operator=(ExprProgram&&) noexcept;

  bool empty() const noexcept { return instrs_.empty(); }
  size_t registerCount() const noexcept { return registers_; }
  // The slot when the program only loads one slot (a plain column), else
  // UINT64_MAX: executors read such a column straight from the row.
  uint64_t plainSlot() const noexcept { return plain_slot_; }
  // Every slot the program may read, each once, ascending.
  const std::vector<uint64_t>& slotsRead() const noexcept { return slots_; }
  // Whether a value is a constant of the statement (no slot is read).
  bool constant() const noexcept { return slots_.empty(); }
  // The test, when the program is one test on one plain slot (a WHERE of
  // one comparison on a column), else null.
  const CompiledTest* loneTest() const noexcept;
  // Whether the program is a column, a constant, or arithmetic over columns
  // and constants (+ - * / % and signs) of at most kArithmeticRegisters
  // steps: `evalArithmetic` computes it with no scratch and no allocator.
  bool arithmetic() const noexcept { return arithmetic_; }
  // Whether the program is a condition of one test that compares such a
  // value with a number literal (price * qty > 1000): `evalArithmeticTest`
  // decides it with no scratch and no allocator.
  bool arithmeticTest() const noexcept { return arithmetic_test_; }

  static constexpr size_t kArithmeticRegisters = 16;

 private:
  friend class ExprCompiler;
  friend Error compileProgram(const SyntaxTree&, NodeId, ExprBinder&, ExprProgram&, bool);
  friend Error evalProgram(const ExprProgram&, const FieldSlice*, uint64_t, Value*,
                           const Allocator&, uint64_t, Value&) noexcept;
  friend Error evalProgramSteps(const ExprProgram&, const FieldSlice*, uint64_t, Value*,
                                const Allocator&, uint64_t, Value&) noexcept;
  friend Value evalArithmetic(const ExprProgram&, const FieldSlice*, uint64_t) noexcept;
  friend bool evalArithmeticNumber(const ExprProgram&, const FieldSlice*, uint64_t,
                                   double&) noexcept;
  friend bool evalArithmeticTest(const ExprProgram&, const FieldSlice*, uint64_t) noexcept;
  std::vector<ExprInstr> instrs_;
  std::unique_ptr<ExprConstants> constants_;
  size_t registers_ = 0;
  uint32_t result_ = 0;
  uint64_t plain_slot_ = UINT64_MAX;
  std::vector<uint64_t> slots_;
  bool arithmetic_ = false;
  bool arithmetic_test_ = false;
};

// Compiles the expression `id` of `tree` against `binder` into `out`.
// Errors: the binder's (ColumnNotFound, AmbiguousColumnReference, ...);
// ColumnNotFound for a call of no function, or whose arguments do not fit
// it (a literal where one must stand, an argument too many or too few);
// InvalidExpression for an unknown date part or unit; TooManyArgs;
// MixedAggregateAndNonAggregateSelect is never raised here (an aggregate the
// binder does not bind is no function: ColumnNotFound). May throw
// std::bad_alloc.
[[nodiscard]] Error compileExpression(const SyntaxTree& tree, NodeId id, ExprBinder& binder,
                                      ExprProgram& out);

// Compiles the condition `id` (a test, or tests joined by AND, OR and NOT)
// into a program whose value is the integer 1 where it holds, else 0.
// Errors as compileExpression, and those of the tests (test_leaf.h).
[[nodiscard]] Error compileCondition(const SyntaxTree& tree, NodeId id, ExprBinder& binder,
                                     ExprProgram& out);

// Whether a condition program's value is true.
inline bool isTrue(const Value& v) noexcept {
  return v.kind == ValueKind::integer && v.integer != 0;
}

// Evaluates `program` on the row `fields[0 .. field_count)` (a slot past the
// row reads as the empty text) into `out`. `scratch` holds
// `program.registerCount()` values. Texts built come from `allocator`, none
// longer than `max_bytes` (FileTooBig); OutOfMemory when a block cannot be
// had. `out` views the row, the program or the allocator's memory.
[[nodiscard]] Error evalProgram(const ExprProgram& program, const FieldSlice* fields,
                                uint64_t field_count, Value* scratch, const Allocator& allocator,
                                uint64_t max_bytes, Value& out) noexcept;

// evalProgram by the program's steps one by one, whatever its form: the
// rule the forms with a way of their own (arithmetic, arithmeticTest) are
// held to; public for tests.
[[nodiscard]] Error evalProgramSteps(const ExprProgram& program, const FieldSlice* fields,
                                     uint64_t field_count, Value* scratch,
                                     const Allocator& allocator, uint64_t max_bytes,
                                     Value& out) noexcept;

// The value of a program for which `arithmetic()` holds, on the row
// `fields[0 .. field_count)`: what evalProgram gives, a number, the empty
// text or a view of the row or the program. Allocates nothing.
Value evalArithmetic(const ExprProgram& program, const FieldSlice* fields,
                     uint64_t field_count) noexcept;

// The text of the value of a program for which `arithmetic()` holds, on
// the row: what evalProgramText gives, a computed number written into
// `buffer` (kMaxNumberTextLength bytes), any other value a view of the row
// or the program. Allocates nothing.
std::string_view evalArithmeticText(const ExprProgram& program, const FieldSlice* fields,
                                    uint64_t field_count, char* buffer) noexcept;

// The number an aggregate takes from the value of a program for which
// `arithmetic()` holds, on the row: a number as it is, a text by the field
// number reading (readFieldNumber); false when it takes none.
bool evalArithmeticNumber(const ExprProgram& program, const FieldSlice* fields,
                          uint64_t field_count, double& out) noexcept;

// Whether a program for which `arithmeticTest()` holds is true on the row:
// what evalProgram gives. Allocates nothing.
bool evalArithmeticTest(const ExprProgram& program, const FieldSlice* fields,
                        uint64_t field_count) noexcept;

// The text of a value: a text as it is, a number literal as written, a
// computed number written as the scalar functions write numbers (into a
// block of `allocator`). Fails with OutOfMemory.
[[nodiscard]] Error valueText(const Value& value, const Allocator& allocator,
                              std::string_view& out) noexcept;

// Evaluates to text: evalProgram, then valueText.
[[nodiscard]] Error evalProgramText(const ExprProgram& program, const FieldSlice* fields,
                                    uint64_t field_count, Value* scratch,
                                    const Allocator& allocator, uint64_t max_bytes,
                                    std::string_view& out) noexcept;

// Reads a text as an operand of arithmetic: an integer (blanks allowed
// around it) as an exact integer while it fits 64 bits, any other number by
// the field number rule as a double; `false` for a text that is no number.
// The short plain forms of most numeric columns are read inline in one pass
// (readShortNumber, common/number_rule.h); every other text goes to
// `readOperandGeneral`, which reads every text by the rule above. Both give
// the same value, bit for bit.
bool readOperandGeneral(std::string_view text, Value& out) noexcept;

inline bool readOperand(std::string_view text, Value& out) noexcept {
  int64_t integer = 0;
  double real = 0;
  switch (readShortNumber(text, integer, real)) {
    case ShortNumber::integer:
      out = Value{};
      out.kind = ValueKind::integer;
      out.integer = integer;
      return true;
    case ShortNumber::real:
      out = Value{};
      out.kind = ValueKind::real;
      out.real = real;
      return true;
    case ShortNumber::other: break;
  }
  return readOperandGeneral(text, out);
}

}  // namespace tavix
