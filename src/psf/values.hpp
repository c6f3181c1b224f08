// The VALUE section of binary PSF: swept values point by point or in windows of one trace
// each, and the named values of operating-point and info files. dataset_from_binary
// (dataset.hpp) is defined beside these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "psf/dataset.hpp"
#include "psf/file.hpp"

namespace valko::psf {

inline constexpr std::uint32_t kSectionValue = 4;

// Chunks met only in the VALUE section.
inline constexpr std::uint32_t kChunkSectionEnd = 15;  // last word of a swept VALUE section
inline constexpr std::uint32_t kChunkIndex = 19;       // lookup table after a non-swept list
inline constexpr std::uint32_t kChunkZeroPad = 20;     // length word, then that many filler bytes

// Whether the file has a VALUE section in its index.
bool has_value_section(const PsfFile& file);

}  // namespace valko::psf
