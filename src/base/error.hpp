// The one error value of the native code: a code, the variable part of the message and the
// OS error number behind it, if any. Nothing throws inside the core; functions return
// Result<T> (base/result.hpp) and the Python edge maps the code to an exception class once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace valko {

enum class ErrorCode : std::uint8_t {
  // Simulation workers, the pool and table generation through ngspice.
  InitFailed,
  SimulationFailed,
  WorkerCrashed,
  Serialization,
  Io,
  PoolClosed,
  LibraryLoad,
  Timeout,             // a worker did not answer within the pool's time-out
  ThreadFailed,        // a thread of the native table generator failed
  SizingFailed,        // gm/Id sizing found no operating point
  ShellRefused,        // a request would start a program and the pool does not allow it
  SandboxUnavailable,  // a worker cannot be confined as the pool was asked to
  Cancelled,           // the pool was closed, or the call waiting for the job interrupted
  // The LUT disk cache.
  LutIo,
  LutSerialization,
  LutKeySerialization,
  LutInvalidKey,
  // The native BSIM4 evaluator and its model-file reader.
  Bsim4Eval,
  Bsim4Io,
  Bsim4Model,
  // PSF readers (binary PSF, PSFASCII, PSFXL records, Blosc1).
  PsfIo,
  PsfFileTooSmall,
  PsfMissingTrailer,
  PsfUnsupportedSignature,
  PsfTruncated,
  PsfUnexpectedChunk,
  PsfUnknownDataType,
  PsfUnknownPropertyType,
  PsfUnknownSection,
  PsfFormat,
  // The PDK flattener (messages name the file and section).
  PdkIo,
  PdkNotFound,
  PdkCycle,
  // PDSDM and SAR models.
  PdsdmZeroOsr,
  PdsdmTooManyBits,
};

// One row of the message table. Each text is either fixed or has one "{}" that takes the
// error's message. The Python text differs from the display text for a few codes; each
// interface keeps its own.
struct ErrorText {
  ErrorCode code;
  std::string_view name;     // the code's name, e.g. "WorkerCrashed"
  std::string_view display;  // e.g. "worker process crashed: {}"
  std::string_view python;   // e.g. "worker crashed: {}"
};

// The row for `code`.
const ErrorText& error_text(ErrorCode code);

struct Error {
  ErrorCode code;
  // The variable part of the text: a message, the JSON error, the OS error's text, the
  // numbers of a PSF failure. Empty for codes with a fixed text.
  std::string message;
  // The OS error number behind an I/O failure, 0 when there is none.
  int os_errno = 0;

  explicit Error(ErrorCode c, std::string m = {}, int errnum = 0)
      : code(c), message(std::move(m)), os_errno(errnum) {}
  // An I/O failure of `c` whose message is the OS error's text.
  static Error os(ErrorCode c, int errnum);

  // The display text, e.g. "worker process crashed: stdin write failed: ...".
  std::string display() const;
  // The text a Python exception carries, e.g. "worker crashed: stdin write failed: ...".
  std::string python_text() const;
};

// Text of an OS error number, in the form the rest of the system shows
// ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

}  // namespace valko

// Unwraps a result: VALKO_TRY(var, expr) declares `var` holding the value of `expr`, and
// VALKO_TRY(expr) just checks it; either returns the error from the enclosing function.
#define VALKO_TRY(...) VALKO_TRY_PICK_(__VA_ARGS__, VALKO_TRY_BIND_, VALKO_TRY_CHECK_, )(__VA_ARGS__)
#define VALKO_TRY_PICK_(a, b, name, ...) name
#define VALKO_TRY_BIND_(var, expr)                                          \
  auto var##_res_ = (expr);                                                 \
  if (!var##_res_.ok()) return ::valko::err(std::move(var##_res_).error()); \
  auto var = std::move(var##_res_).value()
#define VALKO_TRY_CHECK_(expr)                                                        \
  do {                                                                                \
    auto valko_try_res_ = (expr);                                                     \
    if (!valko_try_res_.ok()) return ::valko::err(std::move(valko_try_res_).error()); \
  } while (0)
