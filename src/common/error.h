// The closed error set of tavix.
//
// Every failure anywhere in the library is one of these names. The list below
// generates both the enumeration and the name table, so code and name can
// never drift apart. Each entry carries its numeric code (0 means success),
// written out so that a code cited by number can be found by reading; the
// codes are the positions in the list, which a compile-time check holds them
// to. Codes travel upward unchanged beside results and become text
// ("error: " + name) only at the library boundary in src/api.
//
// The set is closed and its codes are fixed, so a name stays in it when
// nothing raises it any more. The third field of each entry says whether a
// call can return the name (`ErrorUse`):
//   returned  the library raises it, and a call can fail with it;
//   internal  raised and handled inside the library, never returned (a
//             date that does not parse, the join's signal that LIMIT is
//             reached);
//   unused    nothing in the library raises it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#define TAVIX_ERROR_LIST(X)                                                    \
  X(ThreadQuotaExceeded, 1, returned)                                          \
  X(SystemResources, 2, returned)                                              \
  X(OutOfMemory, 3, returned)                                                  \
  X(LockedMemoryLimitExceeded, 4, unused)                                      \
  X(Unexpected, 5, returned)                                                   \
  X(WriteFailed, 6, unused)                                                    \
  X(ReadFailed, 7, unused)                                                     \
  X(EndOfStream, 8, returned)                                                  \
  X(Unimplemented, 9, unused)                                                  \
  X(InputOutput, 10, unused)                                                   \
  X(IsDir, 11, returned)                                                       \
  X(OperationAborted, 12, unused)                                              \
  X(BrokenPipe, 13, returned)                                                  \
  X(ConnectionResetByPeer, 14, returned)                                       \
  X(ConnectionTimedOut, 15, unused)                                            \
  X(NotOpenForReading, 16, returned)                                           \
  X(SocketNotConnected, 17, unused)                                            \
  X(WouldBlock, 18, unused)                                                    \
  X(Canceled, 19, unused)                                                      \
  X(AccessDenied, 20, returned)                                                \
  X(ProcessNotFound, 21, unused)                                               \
  X(LockViolation, 22, unused)                                                 \
  X(PermissionDenied, 23, unused)                                              \
  X(Streaming, 24, unused)                                                     \
  X(Unseekable, 25, returned)                                                  \
  X(WaitAbandoned, 26, unused)                                                 \
  X(WaitTimeOut, 27, unused)                                                   \
  X(Overflow, 28, returned)                                                    \
  X(UnsupportedSetOperation, 29, returned)                                     \
  X(SubqueriesNotSupported, 30, returned)                                      \
  X(InvalidQuery, 31, returned)                                                \
  X(UnsupportedJoinType, 32, returned)                                         \
  X(InvalidJoinSyntax, 33, returned)                                           \
  X(InvalidExpression, 34, returned)                                           \
  X(InvalidCharacter, 35, returned)                                            \
  X(InvalidOperator, 36, unused)                                               \
  X(UnterminatedQuotedValue, 37, returned)                                     \
  X(NegativeLimitNotAllowed, 38, returned)                                     \
  X(NegativeOffsetNotAllowed, 39, returned)                                    \
  X(EnvironmentVariableNotFound, 40, unused)                                   \
  X(InvalidWtf8, 41, unused)                                                   \
  X(SharingViolation, 42, unused)                                              \
  X(PathAlreadyExists, 43, returned)                                           \
  X(FileNotFound, 44, returned)                                                \
  X(PipeBusy, 45, unused)                                                      \
  X(NoDevice, 46, returned)                                                    \
  X(NameTooLong, 47, returned)                                                 \
  X(InvalidUtf8, 48, unused)                                                   \
  X(BadPathName, 49, returned)                                                 \
  X(NetworkNotFound, 50, unused)                                               \
  X(AntivirusInterference, 51, unused)                                         \
  X(SymLinkLoop, 52, returned)                                                 \
  X(ProcessFdQuotaExceeded, 53, returned)                                      \
  X(SystemFdQuotaExceeded, 54, returned)                                       \
  X(FileTooBig, 55, returned)                                                  \
  X(NoSpaceLeft, 56, returned)                                                 \
  X(NotDir, 57, returned)                                                      \
  X(DeviceBusy, 58, unused)                                                    \
  X(FileLocksNotSupported, 59, unused)                                         \
  X(FileBusy, 60, unused)                                                      \
  X(NotSupported, 61, unused)                                                  \
  X(FileSystem, 62, unused)                                                    \
  X(UnrecognizedVolume, 63, unused)                                            \
  X(PathOutsideAllowedRoot, 64, unused)                                        \
  X(ReadOnlyFileSystem, 65, returned)                                          \
  X(NoStandardHandleAttached, 66, returned)                                    \
  X(DiskQuota, 67, returned)                                                   \
  X(InvalidArgument, 68, returned)                                             \
  X(NotOpenForWriting, 69, returned)                                           \
  X(MessageTooBig, 70, unused)                                                 \
  X(MixedAggregateAndNonAggregateSelect, 71, returned)                         \
  X(EmptyFile, 72, returned)                                                   \
  X(MapFailed, 73, unused)                                                     \
  X(NoHeader, 74, returned)                                                    \
  X(TooManyColumns, 75, returned)                                              \
  X(ColumnNotFound, 76, returned)                                              \
  X(NestedFunctionNotSupported, 77, unused)                                    \
  X(TooManyArgs, 78, returned)                                                 \
  X(InvalidInput, 79, unused)                                                  \
  X(StrictModeNonNumericValue, 80, returned)                                   \
  X(UnsupportedHavingComparesTwoAggregates, 81, returned)                      \
  X(OrderByColumnNotFound, 82, returned)                                       \
  X(AmbiguousColumnReference, 83, returned)                                    \
  X(JoinColumnNotFound, 84, returned)                                          \
  X(LimitReached, 85, internal)                                                \
  X(StreamTooLong, 86, returned)                                               \
  X(ArithmeticExpressionsNotSupported, 87, returned)                           \
  X(Unsupported, 88, returned)                                                 \
  X(InvalidDate, 89, internal)                                                 \
  X(UnknownDateFormat, 90, internal)                                           \
  X(InvalidMonth, 91, internal)                                                \
  X(InvalidDay, 92, internal)                                                  \
  X(InvalidTime, 93, internal)                                                 \
  X(InvalidHour, 94, internal)                                                 \
  X(InvalidMinute, 95, internal)                                               \
  X(InvalidSecond, 96, internal)                                               \
  X(DirNotEmpty, 97, unused)                                                   \
  X(Utf8ExpectedContinuation, 98, unused)                                      \
  X(Utf8OverlongEncoding, 99, unused)                                          \
  X(Utf8CodepointTooLarge, 100, unused)                                        \
  X(CodepointTooLarge, 101, unused)                                            \
  X(TooManyParentDirs, 102, unused)                                            \
  X(Utf8InvalidStartByte, 103, unused)                                         \
  X(ExpectedSecondSurrogateHalf, 104, unused)                                  \
  X(InvalidHandle, 105, unused)                                                \
  X(Utf8EncodesSurrogateHalf, 106, unused)                                     \
  X(BufferTooSmall, 107, unused)                                               \
  X(UnsupportedOperation, 108, unused)                                         \
  X(BadFileFlags, 109, unused)                                                 \
  X(Interrupted, 110, unused)                                                  \
  X(InvalidArguments, 111, unused)                                             \
  X(CorruptedData, 112, unused)                                                \
  X(OperationNotSupported, 113, unused)                                        \
  X(SwapFile, 114, unused)                                                     \
  X(NotSameFileSystem, 115, unused)

namespace tavix {

enum class Error : uint16_t {
  ok = 0,
#define TAVIX_ERROR_ENUM(name, code, use) name = code,
  TAVIX_ERROR_LIST(TAVIX_ERROR_ENUM)
#undef TAVIX_ERROR_ENUM
};

// Whether a call can return an error (the third field of its entry).
enum class ErrorUse : uint8_t { returned, internal, unused };

namespace error_list {
#define TAVIX_ERROR_CODE(name, code, use) code,
inline constexpr uint16_t kCodes[] = {TAVIX_ERROR_LIST(TAVIX_ERROR_CODE)};
#undef TAVIX_ERROR_CODE
#define TAVIX_ERROR_USE(name, code, use) ErrorUse::use,
inline constexpr ErrorUse kUses[] = {TAVIX_ERROR_LIST(TAVIX_ERROR_USE)};
#undef TAVIX_ERROR_USE

// True when the entries carry the codes 1, 2, 3, ... in list order.
constexpr bool codesFollowTheList() noexcept {
  for (size_t i = 0; i < std::size(kCodes); ++i) {
    if (kCodes[i] != i + 1) return false;
  }
  return true;
}
static_assert(codesFollowTheList(), "each error's code must be its position in the list");
}  // namespace error_list

// Number of named errors; valid codes are 1..kErrorCount.
inline constexpr uint16_t kErrorCount = static_cast<uint16_t>(std::size(error_list::kCodes));
static_assert(kErrorCount == static_cast<uint16_t>(Error::NotSameFileSystem));

// Returns how the library uses the error of `code` in 1..kErrorCount (any
// other value is no error a call returns: `unused`).
constexpr ErrorUse errorUse(uint16_t code) noexcept {
  return code >= 1 && code <= kErrorCount ? error_list::kUses[code - 1] : ErrorUse::unused;
}
constexpr ErrorUse errorUse(Error e) noexcept { return errorUse(static_cast<uint16_t>(e)); }

// Returns the name of a code in 1..kErrorCount and "Unexpected" for any other
// value, so a stray code can never index outside the table.
std::string_view errorName(uint16_t code) noexcept;
inline std::string_view errorName(Error e) noexcept {
  return errorName(static_cast<uint16_t>(e));
}

}  // namespace tavix

// Returns the error of `expr` from the enclosing function when it is not ok.
#define TAVIX_TRY(expr)                                                        \
  do {                                                                         \
    ::tavix::Error tavix_try_error_ = (expr);                                  \
    if (tavix_try_error_ != ::tavix::Error::ok) [[unlikely]]                   \
      return tavix_try_error_;                                                 \
  } while (0)

// Marks an error that is dropped on purpose (for example the outcome of
// deleting a temporary file), so that every such place can be found by grep.
#define TAVIX_IGNORE_ERROR(expr) static_cast<void>(expr)
