// Readers of the four sections the binary reader uses (HEADER, TYPE, SWEEP, TRACE).
#pragma once
#include <cstdint>
#include <vector>

#include "psf/file.hpp"

namespace valko::psf {

Result<std::uint64_t> read_outer_container(Cursor& c, std::size_t section_offset);
Result<PropertyBlock> read_header_section(const std::vector<std::uint8_t>& data, std::size_t offset);
Result<std::vector<DataTypeDef>> read_type_section(const std::vector<std::uint8_t>& data, std::size_t offset);
Result<std::vector<DataTypeRef>> read_sweep_section(const std::vector<std::uint8_t>& data,
                                                    std::size_t offset);
Result<std::vector<TraceNode>> read_trace_section(const std::vector<std::uint8_t>& data, std::size_t offset);

}  // namespace valko::psf
