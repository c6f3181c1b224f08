#include "psf/file.hpp"

#include <cstring>

#include "psf/reader.hpp"
#include "psf/sections.hpp"

namespace valko::psf {

namespace {
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}
}  // namespace

Result<PsfFile> PsfFile::from_bytes(std::string path, std::vector<std::uint8_t> data) {
  const std::size_t size = data.size();
  if (size < 16) return err(psf_error::file_too_small(size));
  if (std::memcmp(data.data() + size - 12, "Clarissa", 8) != 0) return err(psf_error::missing_trailer());
  std::uint32_t sig = be32(data, 0);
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

  PsfFile f;
  f.signature = sig;
  f.toc.reserve(toc_bytes / 8);
  for (std::uint64_t at = toc_offset; at < toc_offset + toc_bytes; at += 8)
    f.toc.emplace_back(be32(data, at), be32(data, at + 4));

  auto first = [&](std::uint32_t id) -> const std::pair<std::uint32_t, std::uint32_t>* {
    for (const auto& e : f.toc)
      if (e.first == id) return &e;
    return nullptr;
  };
  const auto* header = first(0);
  if (!header) return err(psf_error::unknown_section(0));
  {
    VALKO_TRY(h, read_header_section(data, header->second));
    f.header = std::move(h);
  }
  if (const auto* e = first(1)) {
    VALKO_TRY(t, read_type_section(data, e->second));
    f.types = std::move(t);
  }
  if (const auto* e = first(2)) {
    VALKO_TRY(s, read_sweep_section(data, e->second));
    f.sweeps = std::move(s);
  }
  if (const auto* e = first(3)) {
    VALKO_TRY(t, read_trace_section(data, e->second));
    f.traces = std::move(t);
  }
  f.path = std::move(path);
  f.data = std::move(data);
  return f;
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
