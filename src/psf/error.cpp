#include "psf/error.hpp"

#include <cstdio>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace valko::psf {

PsfError PsfError::io(int errnum) {
  PsfError e;
  e.kind = Kind::Io;
  e.code = errnum;
  e.text = os_error_text(errnum);
  return e;
}
PsfError PsfError::file_too_small(std::uint64_t size) {
  PsfError e;
  e.kind = Kind::FileTooSmall;
  e.a = size;
  return e;
}
PsfError PsfError::missing_trailer() {
  PsfError e;
  e.kind = Kind::MissingTrailer;
  return e;
}
PsfError PsfError::unsupported_signature(std::uint32_t word) {
  PsfError e;
  e.kind = Kind::UnsupportedSignature;
  e.a = word;
  return e;
}
PsfError PsfError::truncated(std::uint64_t offset, std::uint64_t need, std::uint64_t have) {
  PsfError e;
  e.kind = Kind::Truncated;
  e.a = offset;
  e.b = need;
  e.c = have;
  return e;
}
PsfError PsfError::unexpected_chunk(std::uint32_t kind, std::uint64_t offset, std::vector<std::uint32_t> expected) {
  PsfError e;
  e.kind = Kind::UnexpectedChunk;
  e.a = kind;
  e.b = offset;
  e.expected = std::move(expected);
  return e;
}
PsfError PsfError::unknown_data_type(std::int32_t code) {
  PsfError e;
  e.kind = Kind::UnknownDataType;
  e.code = code;
  return e;
}
PsfError PsfError::unknown_property_type(std::uint32_t type) {
  PsfError e;
  e.kind = Kind::UnknownPropertyType;
  e.a = type;
  return e;
}
PsfError PsfError::unknown_section(std::uint64_t index) {
  PsfError e;
  e.kind = Kind::UnknownSection;
  e.a = index;
  return e;
}
PsfError PsfError::message(std::string text) {
  PsfError e;
  e.kind = Kind::Message;
  e.text = std::move(text);
  return e;
}

std::string PsfError::display() const {
  using std::to_string;
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::FileTooSmall: return "file too small to be a PSF: " + to_string(a) + " bytes";
    case Kind::MissingTrailer: return "missing Clarissa trailer (not a PSF file)";
    case Kind::UnsupportedSignature: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(a));
      return std::string("unsupported PSF signature 0x") + hex + " (expected 0x200 binary or 0x300 PSFXL)";
    }
    case Kind::Truncated:
      return "truncated read at offset " + to_string(a) + " (need " + to_string(b) + " bytes, have " +
             to_string(c) + ")";
    case Kind::UnexpectedChunk: {
      std::string list = "[";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) list += ", ";
        list += to_string(expected[i]);
      }
      list += "]";
      return "unexpected chunk type " + to_string(a) + " at offset " + to_string(b) + " (expected " + list + ")";
    }
    case Kind::UnknownDataType: return "unknown data type id " + to_string(code);
    case Kind::UnknownPropertyType: return "unknown property type " + to_string(a);
    case Kind::UnknownSection: return "unknown section index " + to_string(a);
    case Kind::Message: return text;
  }
  return text;
}

PsfResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  auto data = read_file_bytes(path);
  if (!data) return err(PsfError::io(data.error().code));
  return std::move(data).value();
}

}  // namespace valko::psf
