/*
 * Maps each ErrorCode to one row of a constant message table and renders an Error's display and
 * Python texts by putting its message into that row's "{}". Rows are looked up by the code's
 * numeric value, so compile-time checks make sure the rows follow declaration order and that every
 * code has a row. os_error_text turns an errno into the shared "text (os error N)" form, which
 * Error::os stores as the message.
 */
#include "base/error.hpp"

#include <array>
#include <cstring>

namespace valko {

namespace {

using C = ErrorCode;

// The message table: every text the native code and the Python edge show for an error.
constexpr std::array kTexts = {
    ErrorText{C::InitFailed, "InitFailed", "ngspice initialization failed: {}", "ngspice init failed: {}"},
    ErrorText{C::SimulationFailed, "SimulationFailed", "simulation failed: {}", "simulation failed: {}"},
    ErrorText{C::WorkerCrashed, "WorkerCrashed", "worker process crashed: {}", "worker crashed: {}"},
    ErrorText{C::Serialization, "Serialization", "serialization error: {}", "serialization error: {}"},
    ErrorText{C::Io, "Io", "I/O error: {}", "{}"},
    ErrorText{C::PoolClosed, "PoolClosed", "worker pool send failed: all workers are shut down",
              "worker pool exhausted"},
    ErrorText{C::LibraryLoad, "LibraryLoad", "failed to load libngspice: {}",
              "failed to load libngspice: {}"},
    ErrorText{C::Timeout, "Timeout", "simulation failed: {}", "simulation failed: {}"},
    ErrorText{C::ThreadFailed, "ThreadFailed", "worker process crashed: {}", "worker crashed: {}"},
    ErrorText{C::SizingFailed, "SizingFailed", "sizing failed: {}", "sizing failed: {}"},
    ErrorText{
        C::ShellRefused, "ShellRefused",
        "refused to run '{}': it would start a program (create the pool with allow_shell=True to allow it)",
        "refused to run '{}': it would start a program (create the pool with allow_shell=True to allow it)"},
    ErrorText{C::SandboxUnavailable, "SandboxUnavailable", "cannot confine the workers: {}",
              "cannot confine the workers: {}"},
    ErrorText{C::Cancelled, "Cancelled", "cancelled: {}", "cancelled: {}"},
    ErrorText{C::LutIo, "LutIo", "LUT cache I/O error: {}", "{}"},
    ErrorText{C::LutSerialization, "LutSerialization", "LUT cache serialization error: {}",
              "LUT cache serialization error: {}"},
    ErrorText{C::LutKeySerialization, "LutKeySerialization", "LUT cache key serialization error: {}",
              "LUT cache key serialization error: {}"},
    ErrorText{C::LutInvalidKey, "LutInvalidKey", "invalid LUT cache key: {}", "invalid LUT cache key: {}"},
    ErrorText{C::Bsim4Eval, "Bsim4Eval", "BSIM4 evaluation failed (code {})",
              "BSIM4 evaluation failed (code {})"},
    ErrorText{C::Bsim4Io, "Bsim4Io", "BSIM4 model-file I/O error: {}", "BSIM4 model-file I/O error: {}"},
    ErrorText{C::Bsim4Model, "Bsim4Model", "{}", "{}"},
    // Python shows a PSF I/O failure in OSError's own form, from the errno and file name.
    ErrorText{C::PsfIo, "PsfIo", "I/O error: {}", "{}"},
    ErrorText{C::PsfFileTooSmall, "PsfFileTooSmall", "file too small to be a PSF: {} bytes",
              "file too small to be a PSF: {} bytes"},
    ErrorText{C::PsfMissingTrailer, "PsfMissingTrailer", "missing Clarissa trailer (not a PSF file)",
              "missing Clarissa trailer (not a PSF file)"},
    ErrorText{C::PsfUnsupportedSignature, "PsfUnsupportedSignature",
              "unsupported PSF signature 0x{} (expected 0x200 binary or 0x300 PSFXL)",
              "unsupported PSF signature 0x{} (expected 0x200 binary or 0x300 PSFXL)"},
    // The message holds "<offset> (need <n> bytes, have <m>)".
    ErrorText{C::PsfTruncated, "PsfTruncated", "truncated read at offset {}", "truncated read at offset {}"},
    // The message holds "<type> at offset <offset> (expected [<types>])".
    ErrorText{C::PsfUnexpectedChunk, "PsfUnexpectedChunk", "unexpected chunk type {}",
              "unexpected chunk type {}"},
    ErrorText{C::PsfUnknownDataType, "PsfUnknownDataType", "unknown data type id {}",
              "unknown data type id {}"},
    ErrorText{C::PsfUnknownPropertyType, "PsfUnknownPropertyType", "unknown property type {}",
              "unknown property type {}"},
    ErrorText{C::PsfUnknownSection, "PsfUnknownSection", "unknown section index {}",
              "unknown section index {}"},
    ErrorText{C::PsfFormat, "PsfFormat", "{}", "{}"},
    ErrorText{C::PdkIo, "PdkIo", "{}", "{}"},
    ErrorText{C::PdkNotFound, "PdkNotFound", "{}", "{}"},
    ErrorText{C::PdkCycle, "PdkCycle", "{}", "{}"},
    ErrorText{C::PdsdmZeroOsr, "PdsdmZeroOsr", "osr must be at least 1", "osr must be at least 1"},
    ErrorText{C::PdsdmTooManyBits, "PdsdmTooManyBits", "n_bits must be below 32", "n_bits must be below 32"},
};

// Rows in code order, so a code indexes its row; checked when compiling.
constexpr bool in_code_order() {
  // Compares each row's code value with its index. A row that is misplaced, missing or repeated
  // shifts the rows after it, so this returns false and the static_assert below stops the build.
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (static_cast<std::size_t>(kTexts[i].code) != i) return false;
  return true;
}
static_assert(in_code_order(), "the message table must list every code once, in declaration order");
// Order alone would accept a table that stops early. Together with the order check, this makes the
// table hold exactly one row for each code from InitFailed to PdsdmTooManyBits. A code declared
// after PdsdmTooManyBits also needs this line to name the new last code.
static_assert(kTexts.size() == static_cast<std::size_t>(C::PdsdmTooManyBits) + 1, "a code has no text");

// Only the first "{}" takes the message. A fixed text, such as PoolClosed's, comes back unchanged
// and the message is dropped. For example, "sizing failed: {}" with "no point" gives "sizing
// failed: no point". The reserve is two bytes more than the result needs, because the "{}" itself
// is removed.
std::string fill(std::string_view text, const std::string& message) {
  auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + message.size());
  out.append(text.substr(0, at)).append(message).append(text.substr(at + 2));
  return out;
}

}  // namespace

// Indexes the table directly, with no bounds check. This is correct only for declared enumerators,
// whose positions the static_asserts above pin down.
const ErrorText& error_text(ErrorCode code) { return kTexts[static_cast<std::size_t>(code)]; }

// The message comes from os_error_text, and the errno is kept beside it so that a caller can
// report the same failure under its own code.
Error Error::os(ErrorCode c, int errnum) { return Error(c, os_error_text(errnum), errnum); }

// Two texts can differ for the same error. For example, Io with message "x" displays as "I/O
// error: x", while python_text gives "x" alone.
std::string Error::display() const { return fill(error_text(code).display, message); }

std::string Error::python_text() const { return fill(error_text(code).python, message); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // The number is always appended after the text, so both interfaces show the errno even when the
  // text does not name it.
  return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace valko
