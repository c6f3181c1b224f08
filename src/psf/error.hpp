// The error value of every PSF reader (binary PSF, PSFASCII, PSFXL records, Blosc1).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace valko::psf {

struct PsfError {
  enum class Kind {
    Io,
    FileTooSmall,
    MissingTrailer,
    UnsupportedSignature,
    Truncated,
    UnexpectedChunk,
    UnknownDataType,
    UnknownPropertyType,
    UnknownSection,
    Message,
  };

  Kind kind = Kind::Message;
  // Io: the OS error text; Message: the message itself.
  std::string text;
  // Io: errno. UnknownDataType: the signed code.
  std::int64_t code = 0;
  // Numeric fields in the order of the display text (size / word / offset, need, have / ...).
  std::uint64_t a = 0, b = 0, c = 0;
  // UnexpectedChunk: the chunk ids that would have been accepted.
  std::vector<std::uint32_t> expected;

  static PsfError io(int errnum);
  static PsfError file_too_small(std::uint64_t size);
  static PsfError missing_trailer();
  static PsfError unsupported_signature(std::uint32_t word);
  static PsfError truncated(std::uint64_t offset, std::uint64_t need, std::uint64_t have);
  static PsfError unexpected_chunk(std::uint32_t kind, std::uint64_t offset, std::vector<std::uint32_t> expected);
  static PsfError unknown_data_type(std::int32_t code);
  static PsfError unknown_property_type(std::uint32_t type);
  static PsfError unknown_section(std::uint64_t index);
  static PsfError message(std::string text);

  std::string display() const;
};

template <class T>
using PsfResult = Result<T, PsfError>;

// Reads a whole file; Io on failure.
PsfResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

}  // namespace valko::psf

// Unwraps a PsfResult into `var`, returning its error from the enclosing function.
#define PSF_TRY(var, expr)                                        \
  auto var##_res_ = (expr);                                       \
  if (!var##_res_.ok()) return ::valko::err(std::move(var##_res_).error()); \
  auto var = std::move(var##_res_).value()
// Same for a Status / a result whose value is not needed.
#define PSF_CHECK(expr)                                           \
  do {                                                            \
    auto psf_chk_res_ = (expr);                                   \
    if (!psf_chk_res_.ok()) return ::valko::err(std::move(psf_chk_res_).error()); \
  } while (0)
