// Decoder of the Blosc1 frames that PSFXL companion files store their samples in
// (typesize 8, BloscLZ, optional byte shuffle).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "psf/error.hpp"

namespace valko::psf {

// The frame that starts at stream[0], as little-endian binary64 values. `stream` may run
// past the frame's end.
PsfResult<std::vector<double>> decompress_f64(std::span<const std::uint8_t> stream);
// The same on `threads` threads (0: chosen from the frame size; large frames only).
PsfResult<std::vector<double>> decompress_f64(std::span<const std::uint8_t> stream, unsigned threads);

// Byte unshuffle of one block of `size` bytes with 8-byte elements: out[k*8+b] =
// in[b*(size/8)+k]; the last size%8 bytes are copied unchanged.
void unshuffle8(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

}  // namespace valko::psf
