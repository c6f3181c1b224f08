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

// What the first and last bytes of a binary file already decide, before the whole file
// is read: the faults PsfFile::from_bytes would find first, in its order, where the file's
// size, first words and trailer alone show them. A file of zeros or of foreign bytes, of
// any size, is thus refused having read 28 bytes.
std::optional<Error> refuse_binary_early(std::uint64_t size, std::string_view head, std::string_view tail) {
  if (size < 16 || head.size() < 12 || tail.size() < 12) return psf_error::file_too_small(size);
  auto be32 = [](std::string_view b, std::size_t at) {
    auto u = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(b[at + k])}; };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  };
  const std::uint32_t sig = be32(head, 0);
  if (tail.substr(0, 8) != "Clarissa") {
    // Only a PSFXL metadata file goes without the trailer, its header section first.
    if ((sig != kSignaturePsfxl && sig != kSignatureSwept) || be32(head, 4) != kChunkSection)
      return psf_error::missing_trailer();
    return std::nullopt;
  }
  if (sig != kSignatureBinary && sig != kSignaturePsfxl && sig != kSignatureSwept && sig != kSignatureOp)
    return psf_error::unsupported_signature(sig);
  if (std::uint64_t toc = be32(tail, 8); toc + 12 > size)
    return psf_error::format("bad TOC offset " + std::to_string(toc) + " (file size " + std::to_string(size) +
                             ")");
  return std::nullopt;
}

bool is_companion(std::string_view head) {
  return head.size() > 8 &&
         (head.substr(0, 7) == "!ngpsf-" || (head[0] == '\0' && head.substr(1, 7) == "!ngpsf-"));
}

// A PSFXL companion opens its run: the names and the sweep are in the metadata file
// beside it, named like it without ".psfxl".
Result<PsfReader> open_companion(const std::string& path) {
  std::optional<std::string> metadata = psfxl_metadata_path(path);
  if (!metadata)
    return err(psf_error::format(path + " is a PSFXL companion file; its run is opened through the metadata "
                                        "file it accompanies, named like it without \".psfxl\""));
  auto bytes = read_whole_file(*metadata);
  if (!bytes.ok())
    return err(psf_error::format(path + " is a PSFXL companion file and its metadata file " + *metadata +
                                 " cannot be read: " + bytes.error().display()));
  VALKO_TRY(file, PsfFile::from_bytes(std::move(*metadata), std::move(bytes).value()));
  return PsfReader{std::move(file)};
}

}  // namespace

Result<PsfReader> PsfReader::open(const std::string& path) {
  // Only a regular file is read: a FIFO or a device is refused without waiting on it.
  auto opened = open_regular_file(path);
  if (!opened) return err(psf_error::io_failure(opened.error(), path));
  const RegularFile& f = *opened;
  auto head = read_at(f, 0, 64);
  if (!head) return err(psf_error::io_failure(head.error(), path));
  if (!looks_ascii(*head)) {
    if (is_companion(*head)) return open_companion(path);
    // A file that knows its size is judged by its ends first; one that does not (a
    // pseudo-file) is read whole and judged as before.
    if (f.size > 0) {
      auto tail = read_at(f, f.size >= 12 ? f.size - 12 : 0, 12);
      if (!tail) return err(psf_error::io_failure(tail.error(), path));
      if (auto refused = refuse_binary_early(f.size, *head, *tail)) return err(std::move(*refused));
    }
  } else {
    // A large PSFASCII file is read into huge pages: into ordinary fresh memory, faulting
    // in and filling every 4 KiB page costs a third of the parse.
    constexpr std::size_t kLargeAtLeast = std::size_t{1} << 20;
    if (f.size >= kLargeAtLeast)
      if (auto large = LargeFile::open(path, kLargeAtLeast))
        if (large->load(64) && looks_ascii(large->bytes()) && large->load())
          return parse_ascii(path, large->bytes());
  }
  auto data = read_whole_bytes(f);
  if (!data) return err(psf_error::io_failure(data.error(), path));
  return from_bytes(path, std::move(*data));
}

Result<PsfReader> PsfReader::from_bytes(std::string path, std::vector<std::uint8_t> data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (looks_ascii(bytes)) return parse_ascii(std::move(path), bytes);
  if (is_companion(bytes)) return open_companion(path);
  VALKO_TRY(file, PsfFile::from_bytes(std::move(path), std::move(data)));
  return PsfReader{std::move(file)};
}

}  // namespace valko::psf
