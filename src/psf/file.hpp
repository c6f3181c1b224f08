// A binary PSF or PSFXL metadata file, read whole and parsed into its sections.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "psf/property.hpp"
#include "psf/types.hpp"

namespace valko::psf {

struct TraceGroup {
  std::uint32_t id = 0;
  std::string name;
  std::vector<DataTypeRef> members;
};

struct TraceNode {
  std::variant<DataTypeRef, TraceGroup> v;  // Trace, Group
  bool is_group() const { return v.index() == 1; }
  const DataTypeRef& trace() const { return std::get<0>(v); }
  const TraceGroup& group() const { return std::get<1>(v); }
};

inline constexpr std::uint32_t kSignatureBinary = 0x200;
inline constexpr std::uint32_t kSignaturePsfxl = 0x300;
// What simulators write today: 0x400 for swept results and PSFXL metadata, 0x500 for
// operating points and info files. Both use the 0x200 container.
inline constexpr std::uint32_t kSignatureSwept = 0x400;
inline constexpr std::uint32_t kSignatureOp = 0x500;

struct PsfFile {
  std::string path;
  std::vector<std::uint8_t> data;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> toc;  // (section id, offset)
  PropertyBlock header;
  std::vector<DataTypeDef> types;
  std::vector<DataTypeRef> sweeps;
  std::vector<TraceNode> traces;
  std::uint32_t signature = 0;

  static Result<PsfFile> from_bytes(std::string path, std::vector<std::uint8_t> data);
  std::vector<std::string_view> signal_names() const;
  // The first index entry (section id, offset) of that section; absent if there is none.
  const std::pair<std::uint32_t, std::uint32_t>* section(std::uint32_t id) const;
};

}  // namespace valko::psf
