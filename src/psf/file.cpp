#include "psf/file.hpp"

#include <cstring>
#include <optional>

#include "psf/reader.hpp"
#include "psf/sections.hpp"

namespace valko::psf {

namespace {
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

// A file without the trailer (a PSFXL metadata file, whose values live in the companion)
// stores its sections one after the other: the header's container right after the
// signature word, then for each further section its id word followed by its container,
// the previous container's end pointing at that container. Nothing when the bytes do not
// have that shape. The section whose end runs past the file (the empty value section)
// ends the walk.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sections_in_order(
    const std::vector<std::uint8_t>& data) {
  const std::size_t size = data.size();
  if (size < 12 || be32(data, 4) != kChunkSection) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> toc{{0, 4}};
  std::uint64_t at = 4;
  while (true) {
    std::uint64_t end = be32(data, at + 4);
    if (end <= at || end + 8 > size) break;
    if (be32(data, end) != kChunkSection) return std::nullopt;
    toc.emplace_back(be32(data, end - 4), static_cast<std::uint32_t>(end));
    at = end;
  }
  return toc;
}

}  // namespace

Result<PsfFile> PsfFile::from_bytes(std::string path, std::vector<std::uint8_t> data) {
  const std::size_t size = data.size();
  if (size < 16) return err(psf_error::file_too_small(size));
  PsfFile f;
  std::uint32_t sig = be32(data, 0);
  if (std::memcmp(data.data() + size - 12, "Clarissa", 8) != 0) {
    auto toc = sig == kSignaturePsfxl || sig == kSignatureSwept ? sections_in_order(data) : std::nullopt;
    if (!toc) return err(psf_error::missing_trailer());
    f.toc = std::move(*toc);
  } else {
    if (sig != kSignatureBinary && sig != kSignaturePsfxl && sig != kSignatureSwept && sig != kSignatureOp)
      return err(psf_error::unsupported_signature(sig));
    std::uint64_t toc_offset = be32(data, size - 4);
    if (toc_offset + 12 > size)
      return err(psf_error::format("bad TOC offset " + std::to_string(toc_offset) + " (file size " +
                                   std::to_string(size) + ")"));
    std::uint64_t toc_bytes = size - 12 - toc_offset;
    // Newer writers put one word (seen as 15) in front of the entries; the trailer then
    // points just past it, and the entries start one word later.
    if (toc_bytes % 8 == 4 && (sig == kSignatureSwept || sig == kSignatureOp)) {
      toc_offset += 4;
      toc_bytes -= 4;
    }
    if (toc_bytes % 8 != 0)
      return err(psf_error::format("TOC byte count " + std::to_string(toc_bytes) + " not a multiple of 8"));
    f.toc.reserve(toc_bytes / 8);
    for (std::uint64_t at = toc_offset; at < toc_offset + toc_bytes; at += 8)
      f.toc.emplace_back(be32(data, at), be32(data, at + 4));
  }
  f.signature = sig;

  const auto* header = f.section(0);
  if (!header) return err(psf_error::unknown_section(0));
  {
    VALKO_TRY(h, read_header_section(data, header->second));
    f.header = std::move(h);
  }
  if (const auto* e = f.section(1)) {
    VALKO_TRY(t, read_type_section(data, e->second));
    f.types = std::move(t);
  }
  if (const auto* e = f.section(2)) {
    VALKO_TRY(s, read_sweep_section(data, e->second));
    f.sweeps = std::move(s);
  }
  if (const auto* e = f.section(3)) {
    VALKO_TRY(t, read_trace_section(data, e->second));
    f.traces = std::move(t);
  }
  f.path = std::move(path);
  f.data = std::move(data);
  return f;
}

const std::pair<std::uint32_t, std::uint32_t>* PsfFile::section(std::uint32_t id) const {
  for (const auto& e : toc)
    if (e.first == id) return &e;
  return nullptr;
}

std::vector<std::string_view> PsfFile::signal_names() const {
  std::vector<std::string_view> names;
  for (const auto& n : traces) {
    if (n.is_group()) {
      for (const auto& m : n.group().members) names.emplace_back(m.name);
    } else {
      names.emplace_back(n.trace().name);
    }
  }
  return names;
}

}  // namespace valko::psf
