// Byte cursor over a PSF file, and format detection for every PSF opening.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "psf/error.hpp"
#include "psf/file.hpp"
#include "psf/psfascii.hpp"

namespace valko::psf {

// Big-endian reads from a borrowed buffer. `pos` is absolute and never moves past the end.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t len, std::size_t pos = 0) : data_(data), len_(len), pos(pos) {}

  std::size_t remaining() const { return pos < len_ ? len_ - pos : 0; }
  std::size_t size() const { return len_; }

  Result<std::uint32_t> read_u32();
  Result<std::int32_t> read_i32();
  Result<std::uint64_t> read_u64();
  Result<double> read_f64();
  Result<std::string> read_string();
  // The next word without consuming it; nothing when fewer than 4 bytes remain.
  std::optional<std::uint32_t> peek_u32() const;

 private:
  std::uint32_t be32(std::size_t at) const;
  const std::uint8_t* data_;
  std::size_t len_;

 public:
  std::size_t pos;
};

// A parsed PSF file of either kind.
struct PsfReader {
  std::variant<PsfFile, PsfAscii> v;  // Binary, Ascii

  bool is_ascii() const { return v.index() == 1; }
  const PsfFile& binary() const { return std::get<0>(v); }
  const PsfAscii& ascii() const { return std::get<1>(v); }

  // Reads the whole file and parses it as PSFASCII (text starting with "HEADER") or binary.
  // Only a regular file is read (a FIFO or device is refused without waiting on it), and a
  // binary one only once its first words and trailer show it can be one.
  static Result<PsfReader> open(const std::string& path);
  // The same detection on bytes already in memory.
  static Result<PsfReader> from_bytes(std::string path, std::vector<std::uint8_t> data);
};

}  // namespace valko::psf
