#include "engine/expr/expr_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/number_rule.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_functions.h"
#include "engine/expr/number_text.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/value_compare.h"
#include "engine/expr/test_leaf.h"
#include "sql/aggregate_names.h"

namespace tavix {

enum class ExprOp : uint8_t {
  load_slot,  // out = row[a]
  load_const, // out = constants.values[param]
  add,
  subtract,
  multiply,
  divide,
  modulo,
  negate,
  concat,     // a || b
  call,       // a scalar function: param indexes constants.calls
  test,       // out = 1 when the test constants.tests[param] holds on a (and b)
  logical_not,
  move,       // out = a
  set_truth,  // out = param (0 or 1)
  jump,       // go to param
  jump_if_false,  // go to param unless a is true
  jump_if_true,
};

struct ExprInstr {
  ExprOp op = ExprOp::load_const;
  uint32_t out = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t param = 0;
};

// An operand of arithmetic: an exact integer, or a double.
struct ArithmeticOperand {
  int64_t integer = 0;
  double real = 0;
  bool exact = false;  // an integer

  double number() const noexcept { return exact ? static_cast<double>(integer) : real; }
};

// One operand of a binary step: a slot of the row, or a constant read as
// an operand once (`number` false when it is no number).
struct BinaryOperand {
  ArithmeticOperand constant;
  uint32_t slot = 0;
  bool is_slot = false;
  bool number = false;
};

// Arithmetic of two operands that are slots or constants (price * qty),
// evaluated without registers.
struct BinaryStep {
  BinaryOperand a;
  BinaryOperand b;
  ExprOp op = ExprOp::add;
};

struct ExprConstants {
  // Set when the program's arithmetic, or the value its test reads, is one
  // binary step.
  std::optional<BinaryStep> binary;
  std::vector<Value> values;
  std::vector<FnCall> calls;
  std::vector<CompiledTest> tests;
  std::vector<uint32_t> arg_registers;
};

ExprProgram::ExprProgram() = default;
ExprProgram::~ExprProgram() = default;
ExprProgram::ExprProgram(ExprProgram&&) noexcept = default;
ExprProgram& ExprProgram::operator=(ExprProgram&&) noexcept = default;

namespace {

bool truth(const Value& v) noexcept { return v.kind == ValueKind::integer && v.integer != 0; }

Value integerValue(int64_t x) noexcept {
  Value v;
  v.kind = ValueKind::integer;
  v.integer = x;
  return v;
}

Value realValue(double x) noexcept {
  Value v;
  v.kind = ValueKind::real;
  v.real = x;
  return v;
}

// A number literal's value: an integer exactly, any other number as a
// double.
bool numberLiteral(std::string_view text, Value& out) noexcept {
  int64_t i;
  double d;
  if (parseInteger(text, i) == Error::ok) {
    out = integerValue(i);
    return true;
  }
  if (parseNumber(text, d) != Error::ok) return false;
  out = realValue(d);
  return true;
}

}  // namespace

bool readOperandGeneral(std::string_view text, Value& out) noexcept {
  // An integer with blanks allowed around it, exactly, while it fits.
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t magnitude = 0;
  bool fits = true;
  while (i < text.size() && isDigit(text[i])) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (uint64_t{1} << 63) / 10 ||
        magnitude * 10 + d > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
      fits = false;
    magnitude = magnitude * 10 + d;
    ++i;
  }
  if (fits && i > digits) {
    size_t rest = i;
    while (rest < text.size() && isSpace(text[rest])) ++rest;
    if (rest == text.size()) {
      out = integerValue(negative ? static_cast<int64_t>(0 - magnitude)
                                  : static_cast<int64_t>(magnitude));
      return true;
    }
  }
  double x;
  if (!readFieldNumber(text, x)) return false;
  out = realValue(x);
  return true;
}

Error valueText(const Value& value, const Allocator& allocator, std::string_view& out) noexcept {
  if (value.kind == ValueKind::text || !value.text.empty()) {
    out = value.text;
    return Error::ok;
  }
  char buffer[kMaxNumberTextLength];
  const std::string_view text = value.kind == ValueKind::integer
                                    ? formatIntegerText(buffer, sizeof buffer, value.integer)
                                    : formatNumberText(buffer, sizeof buffer, value.real);
  char* block = static_cast<char*>(allocator.alloc(text.size(), 1));
  if (block == nullptr) return Error::OutOfMemory;
  std::memcpy(block, text.data(), text.size());
  out = std::string_view(block, text.size());
  return Error::ok;
}

namespace {

// ---- arithmetic ----

// A text read by readOperand.
[[gnu::always_inline]] inline bool operandOfText(std::string_view text, ArithmeticOperand& out) noexcept {
  switch (readShortNumber(text, out.integer, out.real)) {
    case ShortNumber::integer: out.exact = true; return true;
    case ShortNumber::real: out.exact = false; return true;
    case ShortNumber::other: break;
  }
  Value v;
  if (!readOperandGeneral(text, v)) return false;
  out.integer = v.integer;
  out.real = v.real;
  out.exact = v.kind == ValueKind::integer;
  return true;
}

// A value as an operand: a number as it is, a text read by readOperand;
// false for a text that is no number.
[[gnu::always_inline]] inline bool operandOf(const Value& v, ArithmeticOperand& out) noexcept {
  if (!v.isNumber()) return operandOfText(v.text, out);
  out.integer = v.integer;
  out.real = v.real;
  out.exact = v.kind == ValueKind::integer;
  return true;
}

// `x op y`: two integers exactly while the result fits 64 bits, else as
// doubles; the empty text for a division or remainder by zero.
[[gnu::always_inline]] inline Value compute(ExprOp op, const ArithmeticOperand& x,
                                            const ArithmeticOperand& y) noexcept {
  if (x.exact && y.exact) {
    int64_t r;
    switch (op) {
      case ExprOp::add:
        if (!__builtin_add_overflow(x.integer, y.integer, &r)) return integerValue(r);
        break;
      case ExprOp::subtract:
        if (!__builtin_sub_overflow(x.integer, y.integer, &r)) return integerValue(r);
        break;
      case ExprOp::multiply:
        if (!__builtin_mul_overflow(x.integer, y.integer, &r)) return integerValue(r);
        break;
      case ExprOp::modulo:
        if (y.integer == 0) return Value{};
        // The remainder keeps the dividend's sign; -2^63 % -1 is 0.
        if (y.integer == -1) return integerValue(0);
        return integerValue(x.integer % y.integer);
      default:
        break;
    }
  }
  const double p = x.number();
  const double q = y.number();
  switch (op) {
    case ExprOp::add: return realValue(p + q);
    case ExprOp::subtract: return realValue(p - q);
    case ExprOp::multiply: return realValue(p * q);
    case ExprOp::divide:
      if (q == 0) return Value{};
      return realValue(p / q);
    case ExprOp::modulo:
      if (q == 0) return Value{};
      return realValue(std::fmod(p, q));
    default: return Value{};
  }
}

// The operands of arithmetic as numbers; the empty text when either is
// none.
Value arithmetic(ExprOp op, const Value& a, const Value& b) noexcept {
  ArithmeticOperand x, y;
  if (!operandOf(a, x) || !operandOf(b, y)) return Value{};
  return compute(op, x, y);
}

Value negated(const Value& a) noexcept {
  ArithmeticOperand x;
  if (!operandOf(a, x)) return Value{};
  if (x.exact) {
    if (x.integer != std::numeric_limits<int64_t>::min()) return integerValue(-x.integer);
    return realValue(-static_cast<double>(x.integer));
  }
  return realValue(-x.real);
}

}  // namespace

namespace {

bool isArithmeticStep(ExprOp op) noexcept {
  switch (op) {
    case ExprOp::load_slot:
    case ExprOp::load_const:
    case ExprOp::add:
    case ExprOp::subtract:
    case ExprOp::multiply:
    case ExprOp::divide:
    case ExprOp::modulo:
    case ExprOp::negate: return true;
    default: return false;
  }
}

// The value a load step gives.
inline Value loaded(const ExprInstr& i, const ExprConstants& k, const FieldSlice* fields,
                    uint64_t field_count) noexcept {
  if (i.op == ExprOp::load_slot) return Value::ofText(i.a < field_count ? fields[i.a] : FieldSlice());
  return k.values[i.param];
}

// The operand of a binary step on the row.
[[gnu::always_inline]] inline bool binaryOperand(const BinaryOperand& o, const FieldSlice* fields,
                                                 uint64_t field_count,
                                                 ArithmeticOperand& out) noexcept {
  if (o.is_slot) return operandOfText(o.slot < field_count ? fields[o.slot] : FieldSlice(), out);
  out = o.constant;
  return o.number;
}

// The value of register `result` after the arithmetic steps [0, end) of
// `code`, one by one.
Value runArithmeticSteps(const std::vector<ExprInstr>& code, size_t end, uint32_t result,
                         const ExprConstants& k, const FieldSlice* fields,
                         uint64_t field_count) noexcept {
  // Registers as raw storage: each is written before it is read.
  alignas(Value) unsigned char storage[ExprProgram::kArithmeticRegisters * sizeof(Value)];
  Value* const regs = reinterpret_cast<Value*>(storage);
  for (size_t pc = 0; pc < end; ++pc) {
    const ExprInstr& i = code[pc];
    switch (i.op) {
      case ExprOp::load_slot:
        regs[i.out] = Value::ofText(i.a < field_count ? fields[i.a] : FieldSlice());
        break;
      case ExprOp::load_const: regs[i.out] = k.values[i.param]; break;
      case ExprOp::negate: regs[i.out] = negated(regs[i.a]); break;
      default: regs[i.out] = arithmetic(i.op, regs[i.a], regs[i.b]); break;
    }
  }
  return regs[result];
}

// The value of a binary step on the row.
[[gnu::always_inline]] inline Value binaryValue(const BinaryStep& step, const FieldSlice* fields,
                                                uint64_t field_count) noexcept {
  ArithmeticOperand x, y;
  if (!binaryOperand(step.a, fields, field_count, x) ||
      !binaryOperand(step.b, fields, field_count, y))
    return Value{};
  return compute(step.op, x, y);
}

// The value of register `result` after the arithmetic steps [0, end) of
// `code`, each writing its own register; one binary step when the program
// has one.
[[gnu::always_inline]] inline Value runArithmetic(const std::vector<ExprInstr>& code, size_t end,
                                                  uint32_t result, const ExprConstants& k,
                                                  const FieldSlice* fields,
                                                  uint64_t field_count) noexcept {
  if (k.binary) return binaryValue(*k.binary, fields, field_count);
  return runArithmeticSteps(code, end, result, k, fields, field_count);
}

// The binary step of the steps [0, 3) of `code` whose value is register
// `result`, if they are one: two loads and one operation of them.
std::optional<BinaryStep> binaryStepOf(const std::vector<ExprInstr>& code, size_t end,
                                       uint32_t result, const ExprConstants& k) noexcept {
  if (end != 3) return std::nullopt;
  const ExprInstr& op = code[2];
  if (op.op == ExprOp::negate || !isArithmeticStep(op.op) || op.op <= ExprOp::load_const ||
      result != op.out || op.a != code[0].out || op.b != code[1].out)
    return std::nullopt;
  BinaryStep step;
  step.op = op.op;
  for (int side = 0; side < 2; ++side) {
    const ExprInstr& load = code[static_cast<size_t>(side)];
    BinaryOperand& o = side == 0 ? step.a : step.b;
    if (load.op == ExprOp::load_slot) {
      o.is_slot = true;
      o.slot = load.a;
    } else if (load.op == ExprOp::load_const) {
      o.number = operandOf(k.values[load.param], o.constant);
    } else {
      return std::nullopt;
    }
  }
  return step;
}

}  // namespace

Value evalArithmetic(const ExprProgram& program, const FieldSlice* fields,
                     uint64_t field_count) noexcept {
  return runArithmetic(program.instrs_, program.instrs_.size(), program.result_,
                       *program.constants_, fields, field_count);
}

std::string_view evalArithmeticText(const ExprProgram& program, const FieldSlice* fields,
                                    uint64_t field_count, char* buffer) noexcept {
  const Value v = evalArithmetic(program, fields, field_count);
  if (v.kind == ValueKind::text || !v.text.empty()) return v.text;
  return v.kind == ValueKind::integer ? formatIntegerText(buffer, kMaxNumberTextLength, v.integer)
                                      : formatNumberText(buffer, kMaxNumberTextLength, v.real);
}

bool evalArithmeticNumber(const ExprProgram& program, const FieldSlice* fields,
                          uint64_t field_count, double& out) noexcept {
  const Value v = runArithmetic(program.instrs_, program.instrs_.size(), program.result_,
                                *program.constants_, fields, field_count);
  if (v.isNumber()) {
    out = v.number();
    return true;
  }
  return readFieldNumber(v.text, out);
}

bool evalArithmeticTest(const ExprProgram& program, const FieldSlice* fields,
                        uint64_t field_count) noexcept {
  const std::vector<ExprInstr>& code = program.instrs_;
  const ExprInstr& last = code.back();
  const ExprConstants& k = *program.constants_;
  const Value v = runArithmetic(code, code.size() - 1, last.a, k, fields, field_count);
  // The test compares numbers, so a number's text is never needed; a text
  // is compared as it is.
  return testValue(k.tests[last.param], v, [&]() { return v.text; });
}

Error evalProgram(const ExprProgram& program, const FieldSlice* fields, uint64_t field_count,
                  Value* regs, const Allocator& allocator, uint64_t max_bytes,
                  Value& out) noexcept {
  if (program.arithmetic_) {
    out = evalArithmetic(program, fields, field_count);
    return Error::ok;
  }
  if (program.arithmetic_test_) {
    out = integerValue(evalArithmeticTest(program, fields, field_count) ? 1 : 0);
    return Error::ok;
  }
  return evalProgramSteps(program, fields, field_count, regs, allocator, max_bytes, out);
}

Error evalProgramSteps(const ExprProgram& program, const FieldSlice* fields,
                       uint64_t field_count, Value* regs, const Allocator& allocator,
                       uint64_t max_bytes, Value& out) noexcept {
  const ExprConstants& k = *program.constants_;
  TextBuilder build{allocator, max_bytes};
  const std::vector<ExprInstr>& code = program.instrs_;
  const size_t n = code.size();
  // The text of a register, a number written once when a text is needed.
  const auto text = [&](uint32_t r) -> std::string_view {
    Value& v = regs[r];
    if (v.kind != ValueKind::text && v.text.data() == nullptr) {
      std::string_view t;
      if (valueText(v, allocator, t) != Error::ok) {
        build.fail(Error::OutOfMemory);
        return {};
      }
      v.text = t;
    }
    return v.text;
  };
  for (size_t pc = 0; pc < n; ++pc) {
    const ExprInstr& i = code[pc];
    switch (i.op) {
      case ExprOp::load_slot:
        regs[i.out] = Value::ofText(i.a < field_count ? fields[i.a] : FieldSlice());
        break;
      case ExprOp::load_const:
        regs[i.out] = k.values[i.param];
        break;
      case ExprOp::add:
      case ExprOp::subtract:
      case ExprOp::multiply:
      case ExprOp::divide:
      case ExprOp::modulo:
        regs[i.out] = arithmetic(i.op, regs[i.a], regs[i.b]);
        break;
      case ExprOp::negate:
        regs[i.out] = negated(regs[i.a]);
        break;
      case ExprOp::concat: {
        const std::string_view l = text(i.a);
        const std::string_view r = text(i.b);
        regs[i.out] = Value::ofText(build.join(l, r));
        break;
      }
      case ExprOp::call: {
        const FnCall& call = k.calls[i.param];
        std::string_view args[kMaxFnArgs];
        for (uint32_t a = 0; a < call.arg_count; ++a)
          args[a] = text(k.arg_registers[call.args + a]);
        regs[i.out] = Value::ofText(applyFunction(call, args, build));
        break;
      }
      case ExprOp::test: {
        const CompiledTest& test = k.tests[i.param];
        bool holds;
        if (test.constant_result >= 0) {
          holds = test.constant_result != 0;
        } else if (test.date) {
          holds = testDates(test, text(i.a), test.reads_second ? text(i.b) : std::string_view());
        } else {
          holds = testValue(test, regs[i.a], [&]() { return text(i.a); });
        }
        regs[i.out] = integerValue(holds ? 1 : 0);
        break;
      }
      case ExprOp::logical_not:
        regs[i.out] = integerValue(truth(regs[i.a]) ? 0 : 1);
        break;
      case ExprOp::move:
        regs[i.out] = regs[i.a];
        break;
      case ExprOp::set_truth:
        regs[i.out] = integerValue(i.param);
        break;
      case ExprOp::jump:
        pc = i.param - 1;
        break;
      case ExprOp::jump_if_false:
        if (!truth(regs[i.a])) pc = i.param - 1;
        break;
      case ExprOp::jump_if_true:
        if (truth(regs[i.a])) pc = i.param - 1;
        break;
    }
    if (build.error != Error::ok) {
      out = Value{};
      return build.error;
    }
  }
  out = regs[program.result_];
  return Error::ok;
}

Error evalProgramText(const ExprProgram& program, const FieldSlice* fields, uint64_t field_count,
                      Value* scratch, const Allocator& allocator, uint64_t max_bytes,
                      std::string_view& out) noexcept {
  Value v;
  TAVIX_TRY(evalProgram(program, fields, field_count, scratch, allocator, max_bytes, v));
  return valueText(v, allocator, out);
}

// ---- the compiler ----

class ExprCompiler {
 public:
  ExprCompiler(const SyntaxTree& tree, ExprBinder& binder, ExprProgram& p)
      : tree_(tree), binder_(binder), p_(p), k_(*p.constants_) {}

  Error expression(NodeId id, uint32_t& reg);
  Error condition(NodeId id, uint32_t& reg);
  void finish(uint32_t result);

 private:
  uint32_t newRegister() { return static_cast<uint32_t>(p_.registers_++); }
  uint32_t emit(ExprOp op, uint32_t a = 0, uint32_t b = 0, uint32_t param = 0) {
    ExprInstr i;
    i.op = op;
    i.out = newRegister();
    i.a = a;
    i.b = b;
    i.param = param;
    p_.instrs_.push_back(i);
    return i.out;
  }
  size_t emitJump(ExprOp op, uint32_t a) {
    ExprInstr i;
    i.op = op;
    i.a = a;
    p_.instrs_.push_back(i);
    return p_.instrs_.size() - 1;
  }
  void patch(size_t jump) { p_.instrs_[jump].param = static_cast<uint32_t>(p_.instrs_.size()); }
  void emitMove(uint32_t to, uint32_t from) {
    ExprInstr i;
    i.op = ExprOp::move;
    i.out = to;
    i.a = from;
    p_.instrs_.push_back(i);
  }
  uint32_t loadSlot(uint64_t slot) {
    slots_.push_back(slot);
    return emit(ExprOp::load_slot, static_cast<uint32_t>(slot));
  }
  uint32_t loadConst(const Value& v) {
    k_.values.push_back(v);
    return emit(ExprOp::load_const, 0, 0, static_cast<uint32_t>(k_.values.size() - 1));
  }
  Error column(NodeId id, uint32_t& reg);
  Error call(NodeId id, uint32_t& reg);
  Error caseWhen(NodeId id, uint32_t& reg);
  Error branch(NodeId id, uint32_t& reg);
  Error test(NodeId id, uint32_t& reg);
  Error testOperand(NodeId id, uint32_t& reg, bool& unbound);
  Error writtenName(NodeId id, bool& bound, uint32_t& reg);

 public:
  std::vector<uint64_t> slots_;

 private:
  const SyntaxTree& tree_;
  ExprBinder& binder_;
  ExprProgram& p_;
  ExprConstants& k_;
  std::vector<NodeId> aliases_;  // the aliased expressions being compiled
};

Error ExprCompiler::writtenName(NodeId id, bool& bound, uint32_t& reg) {
  uint64_t slot = 0;
  TAVIX_TRY(binder_.bindWrittenName(tree_, id, bound, slot));
  if (bound) reg = loadSlot(slot);
  return Error::ok;
}

Error ExprCompiler::column(NodeId id, uint32_t& reg) {
  uint64_t slot = 0;
  const Error e = binder_.bindColumn(tree_, id, slot);
  if (e == Error::ColumnNotFound) {
    // An alias stands for its item's expression, which may not name the
    // alias again.
    const NodeId aliased = binder_.aliasedExpression(tree_, id);
    if (aliased == kNoNode ||
        std::find(aliases_.begin(), aliases_.end(), aliased) != aliases_.end())
      return e;
    aliases_.push_back(aliased);
    const Error inner = expression(aliased, reg);
    aliases_.pop_back();
    return inner;
  }
  TAVIX_TRY(e);
  reg = slot == kUnboundSlot ? loadConst(Value{}) : loadSlot(slot);
  return Error::ok;
}

Error ExprCompiler::expression(NodeId id, uint32_t& reg) {
  bool bound = false;
  uint64_t slot = 0;
  TAVIX_TRY(binder_.bindSubtree(tree_, id, bound, slot));
  if (bound) {
    reg = loadSlot(slot);
    return Error::ok;
  }
  const Node& n = tree_[id];
  switch (n.kind) {
    case NodeKind::column:
      return column(id, reg);
    case NodeKind::number: {
      TAVIX_TRY(writtenName(id, bound, reg));
      if (bound) return Error::ok;
      // A number literal is written as the statement wrote it.
      Value v;
      if (!numberLiteral(n.text, v)) return Error::ColumnNotFound;
      v.text = n.text;
      reg = loadConst(v);
      return Error::ok;
    }
    case NodeKind::text:
      reg = loadConst(Value::ofText(n.text));
      return Error::ok;
    case NodeKind::negate: {
      TAVIX_TRY(writtenName(id, bound, reg));
      if (bound) return Error::ok;
      uint32_t a;
      TAVIX_TRY(expression(n.a, a));
      reg = emit(ExprOp::negate, a);
      return Error::ok;
    }
    case NodeKind::binary: {
      TAVIX_TRY(writtenName(id, bound, reg));
      if (bound) return Error::ok;
      uint32_t a, b;
      TAVIX_TRY(expression(n.a, a));
      TAVIX_TRY(expression(n.b, b));
      static constexpr ExprOp kOps[] = {ExprOp::add,    ExprOp::subtract, ExprOp::multiply,
                                        ExprOp::divide, ExprOp::modulo,   ExprOp::concat};
      reg = emit(kOps[n.op], a, b);
      return Error::ok;
    }
    case NodeKind::call:
      return call(id, reg);
    case NodeKind::case_when:
      return caseWhen(id, reg);
    case NodeKind::cast:
    case NodeKind::extract:
    case NodeKind::is_null:
      return call(id, reg);
    case NodeKind::logical_and:
    case NodeKind::logical_or:
    case NodeKind::logical_not:
    case NodeKind::compare:
    case NodeKind::between:
    case NodeKind::in_list:
    case NodeKind::like:
      return condition(id, reg);
    default:
      return Error::ColumnNotFound;
  }
}

// A call: a scalar function of the dialect, compiled by its signature
// (expr_functions.h). A call that names no function, or whose arguments
// name no column, may still be a column written with parentheses
// ("round(x)" in a header).
Error ExprCompiler::call(NodeId id, uint32_t& reg) {
  FnCall fn;
  std::vector<NodeId> values;
  const Error shape = describeCall(tree_, id, fn, values);
  const auto orWrittenName = [&](Error e) -> Error {
    if (e != Error::ColumnNotFound) return e;
    bool bound = false;
    TAVIX_TRY(writtenName(id, bound, reg));
    return bound ? Error::ok : e;
  };
  if (shape != Error::ok) return orWrittenName(shape);
  std::vector<uint32_t> regs(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // An argument that fails leaves the instructions of those before it
    // behind, unread.
    if (const Error e = expression(values[i], regs[i]); e != Error::ok) return orWrittenName(e);
  }
  fn.args = static_cast<uint32_t>(k_.arg_registers.size());
  fn.arg_count = static_cast<uint32_t>(regs.size());
  k_.arg_registers.insert(k_.arg_registers.end(), regs.begin(), regs.end());
  k_.calls.push_back(fn);
  reg = emit(ExprOp::call, 0, 0, static_cast<uint32_t>(k_.calls.size() - 1));
  return Error::ok;
}

// A CASE result: a number literal there is written as a number (1.50 as
// 1.5), not as the statement wrote it.
Error ExprCompiler::branch(NodeId id, uint32_t& reg) {
  const Node& n = tree_[id];
  Value v;
  if (n.kind == NodeKind::number && numberLiteral(n.text, v)) {
    bool bound = false;
    TAVIX_TRY(writtenName(id, bound, reg));
    if (!bound) reg = loadConst(v);
    return Error::ok;
  }
  return expression(id, reg);
}

// CASE: each WHEN in turn; the first that holds gives its result, else the
// ELSE (the empty text without one).
Error ExprCompiler::caseWhen(NodeId id, uint32_t& reg) {
  const Node& n = tree_[id];
  const uint32_t result = newRegister();
  std::vector<size_t> to_end;
  for (uint32_t i = 0; i + 1 < n.list_count; i += 2) {
    uint32_t holds;
    TAVIX_TRY(condition(tree_.listItem(n, i), holds));
    const size_t next = emitJump(ExprOp::jump_if_false, holds);
    uint32_t value;
    TAVIX_TRY(branch(tree_.listItem(n, i + 1), value));
    emitMove(result, value);
    to_end.push_back(emitJump(ExprOp::jump, 0));
    patch(next);
  }
  uint32_t otherwise;
  if (n.b != kNoNode) {
    TAVIX_TRY(branch(n.b, otherwise));
  } else {
    otherwise = loadConst(Value{});
  }
  emitMove(result, otherwise);
  for (size_t j : to_end) patch(j);
  reg = result;
  return Error::ok;
}

// A condition: AND and OR short-circuit left to right, NOT inverts, a test
// holds by the rules of WHERE (test_leaf.h).
Error ExprCompiler::condition(NodeId id, uint32_t& reg) {
  const Node& n = tree_[id];
  switch (n.kind) {
    case NodeKind::logical_and:
    case NodeKind::logical_or: {
      const bool is_or = n.kind == NodeKind::logical_or;
      const uint32_t result = newRegister();
      std::vector<size_t> decided;
      for (uint32_t i = 0; i < n.list_count; ++i) {
        uint32_t term;
        TAVIX_TRY(condition(tree_.listItem(n, i), term));
        emitMove(result, term);
        if (i + 1 < n.list_count)
          decided.push_back(emitJump(is_or ? ExprOp::jump_if_true : ExprOp::jump_if_false, term));
      }
      for (size_t j : decided) patch(j);
      reg = result;
      return Error::ok;
    }
    case NodeKind::logical_not: {
      uint32_t inner;
      TAVIX_TRY(condition(n.a, inner));
      reg = emit(ExprOp::logical_not, inner);
      return Error::ok;
    }
    case NodeKind::compare:
    case NodeKind::between:
    case NodeKind::in_list:
    case NodeKind::in_subquery:
    case NodeKind::like:
    case NodeKind::is_null:
      return test(id, reg);
    default:
      // An expression where a condition stands: true when it is a true test
      // value (never, for a text).
      return Error::InvalidExpression;
  }
}

// The operand a test reads: its expression, or nothing when the binder
// leaves a column of it unbound (a HAVING name no result row holds).
Error ExprCompiler::testOperand(NodeId id, uint32_t& reg, bool& unbound) {
  unbound = false;
  const Node& n = tree_[id];
  if (n.kind == NodeKind::column) {
    bool bound = false;
    uint64_t slot = 0;
    TAVIX_TRY(binder_.bindSubtree(tree_, id, bound, slot));
    if (!bound) TAVIX_TRY(binder_.bindColumn(tree_, id, slot));
    if (slot == kUnboundSlot) {
      unbound = true;
      return Error::ok;
    }
    reg = loadSlot(slot);
    return Error::ok;
  }
  return expression(id, reg);
}

Error ExprCompiler::test(NodeId id, uint32_t& reg) {
  CompiledTest t;
  NodeId first = kNoNode;
  NodeId second = kNoNode;
  TAVIX_TRY(describeTest(tree_, id, t, first, second));
  uint32_t a = 0, b = 0;
  bool unbound = false;
  if (t.constant_result < 0) {
    TAVIX_TRY(testOperand(first, a, unbound));
    bool unbound_b = false;
    if (second != kNoNode) TAVIX_TRY(testOperand(second, b, unbound_b));
    if (unbound || unbound_b) t.constant_result = 0;
  }
  k_.tests.push_back(std::move(t));
  reg = emit(ExprOp::test, a, b, static_cast<uint32_t>(k_.tests.size() - 1));
  return Error::ok;
}

void ExprCompiler::finish(uint32_t result) {
  p_.result_ = result;
  std::sort(slots_.begin(), slots_.end());
  slots_.erase(std::unique(slots_.begin(), slots_.end()), slots_.end());
  p_.slots_ = slots_;
  if (p_.instrs_.size() == 1 && p_.instrs_[0].op == ExprOp::load_slot)
    p_.plain_slot_ = p_.instrs_[0].a;
  // Arithmetic alone, or arithmetic and a numeric test of its value.
  const std::vector<ExprInstr>& code = p_.instrs_;
  if (code.empty() || p_.registers_ > ExprProgram::kArithmeticRegisters) return;
  const size_t steps = code.size() - 1;
  for (size_t pc = 0; pc < steps; ++pc)
    if (!isArithmeticStep(code[pc].op)) return;
  const ExprInstr& last = code.back();
  if (isArithmeticStep(last.op)) {
    p_.arithmetic_ = true;
    k_.binary = binaryStepOf(code, code.size(), result, k_);
    return;
  }
  if (last.op != ExprOp::test || steps == 0 || last.a != code[steps - 1].out ||
      result != last.out)
    return;
  const CompiledTest& test = k_.tests[last.param];
  p_.arithmetic_test_ = !test.date && test.constant_result < 0 && comparesFieldNumber(test.leaf);
  if (p_.arithmetic_test_) k_.binary = binaryStepOf(code, steps, last.a, k_);
}

Error compileProgram(const SyntaxTree& tree, NodeId id, ExprBinder& binder, ExprProgram& out,
                     bool as_condition) {
  ExprProgram p;
  p.constants_ = std::make_unique<ExprConstants>();
  ExprCompiler c(tree, binder, p);
  uint32_t result = 0;
  TAVIX_TRY(as_condition ? c.condition(id, result) : c.expression(id, result));
  c.finish(result);
  out = std::move(p);
  return Error::ok;
}

Error compileExpression(const SyntaxTree& tree, NodeId id, ExprBinder& binder, ExprProgram& out) {
  return compileProgram(tree, id, binder, out, false);
}

Error compileCondition(const SyntaxTree& tree, NodeId id, ExprBinder& binder, ExprProgram& out) {
  return compileProgram(tree, id, binder, out, true);
}

const CompiledTest* ExprProgram::loneTest() const noexcept {
  // load_slot, test: a test on one plain slot.
  if (instrs_.size() != 2 || instrs_[0].op != ExprOp::load_slot || instrs_[1].op != ExprOp::test)
    return nullptr;
  const CompiledTest& t = constants_->tests[instrs_[1].param];
  if (t.date || t.constant_result >= 0) return nullptr;
  return &t;
}

}  // namespace tavix
