// The failures of every PSF reader (binary PSF, PSFASCII, PSFXL records, Blosc1), made as
// valko::Error values with their numbers formatted into the message.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace valko::psf {

namespace psf_error {
Error io(int errnum);
Error file_too_small(std::uint64_t size);
Error missing_trailer();
Error unsupported_signature(std::uint32_t word);
Error truncated(std::uint64_t offset, std::uint64_t need, std::uint64_t have);
Error unexpected_chunk(std::uint32_t kind, std::uint64_t offset, const std::vector<std::uint32_t>& expected);
Error unknown_data_type(std::int32_t code);
Error unknown_property_type(std::uint32_t type);
Error unknown_section(std::uint64_t index);
Error format(std::string text);
// A file that cannot be opened or read as PSF input, from base's error: the OS error keeps
// its errno and text; a refusal without one (not a regular file) names the path.
Error io_failure(const Error& e, const std::string& path);
}  // namespace psf_error

// Reads a whole regular file (base's open_regular_file: a FIFO or device is refused
// without blocking); PsfIo on failure.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

}  // namespace valko::psf
