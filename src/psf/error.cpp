/*
 * Builds the psf_error values, each pairing one ErrorCode with its numbers formatted into the
 * message text; read_whole_file reads a file through base and maps any failure to PsfIo through
 * io_failure.
 */
#include "psf/error.hpp"

#include <cstdio>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace valko::psf {

namespace psf_error {

using std::to_string;

Error io(int errnum) { return Error::os(ErrorCode::PsfIo, errnum); }
Error file_too_small(std::uint64_t size) { return Error(ErrorCode::PsfFileTooSmall, to_string(size)); }
Error missing_trailer() { return Error(ErrorCode::PsfMissingTrailer); }
Error unsupported_signature(std::uint32_t word) {
  char hex[32];
  // Lowercase hex without a prefix, so 0x400 becomes "400"; 32 bytes hold any 64-bit value with
  // its terminator.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(word));
  return Error(ErrorCode::PsfUnsupportedSignature, hex);
}
Error truncated(std::uint64_t offset, std::uint64_t need, std::uint64_t have) {
  return Error(ErrorCode::PsfTruncated,
               to_string(offset) + " (need " + to_string(need) + " bytes, have " + to_string(have) + ")");
}
Error unexpected_chunk(std::uint32_t kind, std::uint64_t offset, const std::vector<std::uint32_t>& expected) {
  // Renders the expected kinds as "[a, b, c]", or "[]" when none are given.
  std::string list = "[";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += to_string(expected[i]);
  }
  list += "]";
  return Error(ErrorCode::PsfUnexpectedChunk,
               to_string(kind) + " at offset " + to_string(offset) + " (expected " + list + ")");
}
Error unknown_data_type(std::int32_t code) { return Error(ErrorCode::PsfUnknownDataType, to_string(code)); }
Error unknown_property_type(std::uint32_t type) {
  return Error(ErrorCode::PsfUnknownPropertyType, to_string(type));
}
Error unknown_section(std::uint64_t index) { return Error(ErrorCode::PsfUnknownSection, to_string(index)); }
Error format(std::string text) { return Error(ErrorCode::PsfFormat, std::move(text)); }
Error io_failure(const Error& e, const std::string& path) {
  // An OS error whose message is only its errno text becomes the plain io error; any other message
  // keeps the errno and gains the path.
  if (e.os_errno != 0 && e.message == os_error_text(e.os_errno)) return io(e.os_errno);
  return Error(ErrorCode::PsfIo, "cannot read " + path + ": " + e.message, e.os_errno);
}

}  // namespace psf_error

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  auto data = read_file_bytes(path);
  if (!data) return err(psf_error::io_failure(data.error(), path));
  return std::move(data).value();
}

}  // namespace valko::psf
