#include "psf/reader.hpp"

#include <cstring>
#include <thread>

#include "psf/dataset.hpp"
#include "psf/utf8.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace valko::psf {

std::uint32_t Cursor::be32(std::size_t at) const {
  return (std::uint32_t{data_[at]} << 24) | (std::uint32_t{data_[at + 1]} << 16) |
         (std::uint32_t{data_[at + 2]} << 8) | std::uint32_t{data_[at + 3]};
}

std::optional<std::uint32_t> Cursor::peek_u32() const {
  if (remaining() < 4) return std::nullopt;
  return be32(pos);
}

Result<std::uint32_t> Cursor::read_u32() {
  if (remaining() < 4) return err(psf_error::truncated(pos, 4, remaining()));
  std::uint32_t v = be32(pos);
  pos += 4;
  return v;
}

Result<std::int32_t> Cursor::read_i32() {
  VALKO_TRY(u, read_u32());
  return static_cast<std::int32_t>(u);
}

Result<std::uint64_t> Cursor::read_u64() {
  if (remaining() < 8) return err(psf_error::truncated(pos, 8, remaining()));
  std::uint64_t v = (std::uint64_t{be32(pos)} << 32) | be32(pos + 4);
  pos += 8;
  return v;
}

Result<double> Cursor::read_f64() {
  VALKO_TRY(bits, read_u64());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

Result<std::string> Cursor::read_string() {
  VALKO_TRY(len, read_u32());
  if (remaining() < len) return err(psf_error::truncated(pos, len, remaining()));
  std::string_view raw(reinterpret_cast<const char*>(data_ + pos), len);
  pos += len;
  std::size_t pad = (4 - len % 4) % 4;
  if (pad > 0) {
    if (remaining() < pad) return err(psf_error::truncated(pos, pad, remaining()));
    pos += pad;
  }
  return fmt::utf8_lossy(raw);
}

namespace {

// PSFASCII is text starting with "HEADER" (after white space).
bool looks_ascii(std::string_view data) {
  std::string_view prefix = data.substr(0, std::min<std::size_t>(64, data.size()));
  if (!fmt::is_valid_utf8(prefix)) return false;
  std::string_view rest = prefix.substr(fmt::utf8_leading_space(prefix));
  return rest.size() >= 6 && rest.substr(0, 6) == "HEADER";
}

// Whether `text` is valid UTF-8, a large one checked in two halves at once. The halves
// meet at a byte that is no continuation byte, so both are valid exactly when the whole
// is (a split inside a character leaves the second half invalid, and the caller then
// finds the fault in the whole text).
bool valid_utf8(std::string_view text) {
  constexpr std::size_t kSplitAtLeast = std::size_t{4} << 20;
  if (text.size() < kSplitAtLeast || std::thread::hardware_concurrency() < 2)
    return fmt::utf8_valid_prefix(text) == text.size();
  std::size_t mid = text.size() / 2;
  for (int k = 0; k < 3 && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80; ++k) ++mid;
  bool second = false;
  std::thread worker;
  try {
    worker = std::thread([&] { second = fmt::utf8_valid_prefix(text.substr(mid)) == text.size() - mid; });
  } catch (...) {
    return fmt::utf8_valid_prefix(text) == text.size();  // no thread to be had
  }
  const bool first = fmt::utf8_valid_prefix(text.substr(0, mid)) == mid;
  worker.join();
  return first && second;
}

Result<PsfReader> parse_ascii(std::string path, std::string_view text) {
  if (auto fault = valid_utf8(text) ? std::nullopt : utf8_check(text))
    return err(psf_error::format("PSFASCII is not valid UTF-8: " + utf8_fault_text(*fault)));
  VALKO_TRY(parsed, PsfAscii::from_str(std::move(path), text));
  return PsfReader{std::move(parsed)};
}

}  // namespace

Result<PsfReader> PsfReader::open(const std::string& path) {
  // A large PSFASCII file is read into huge pages: into ordinary fresh memory, faulting in
  // and filling every 4 KiB page costs a third of the parse.
  constexpr std::size_t kLargeAtLeast = std::size_t{1} << 20;
  if (auto large = LargeFile::open(path, kLargeAtLeast)) {
    // The first bytes decide; a binary file is then read as usual.
    if (large->load(64) && looks_ascii(large->bytes()) && large->load())
      return parse_ascii(path, large->bytes());
  }
  VALKO_TRY(data, read_whole_file(path));
  return from_bytes(path, std::move(data));
}

Result<PsfReader> PsfReader::from_bytes(std::string path, std::vector<std::uint8_t> data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (looks_ascii(bytes)) return parse_ascii(std::move(path), bytes);
  // A PSFXL companion opens its run: the names and the sweep are in the metadata file
  // beside it, named like it without ".psfxl".
  const bool companion =
      data.size() > 8 && (std::memcmp(data.data(), "!ngpsf-", 7) == 0 ||
                          (data[0] == 0 && std::memcmp(data.data() + 1, "!ngpsf-", 7) == 0));
  if (companion) {
    std::optional<std::string> metadata = psfxl_metadata_path(path);
    if (!metadata)
      return err(psf_error::format(path +
                                   " is a PSFXL companion file; its run is opened through the metadata "
                                   "file it accompanies, named like it without \".psfxl\""));
    auto bytes = read_whole_file(*metadata);
    if (!bytes.ok())
      return err(psf_error::format(path + " is a PSFXL companion file and its metadata file " + *metadata +
                                   " cannot be read: " + bytes.error().display()));
    VALKO_TRY(file, PsfFile::from_bytes(std::move(*metadata), std::move(bytes).value()));
    return PsfReader{std::move(file)};
  }
  VALKO_TRY(file, PsfFile::from_bytes(std::move(path), std::move(data)));
  return PsfReader{std::move(file)};
}

}  // namespace valko::psf
