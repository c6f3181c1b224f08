// Decoder of one BloscLZ stream (the LZ77 codec inside Blosc1 frames).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "psf/error.hpp"

namespace valko::psf {

// Decodes `in` into out[base, base + n). `out` may be shorter than base + n: it is grown
// (zero-filled, at most to `limit` bytes) only as decoded bytes arrive, so a stream that
// claims more output than it holds fails before that memory is taken. Returns the number
// of bytes produced; the caller compares it with n.
PsfResult<std::size_t> blosclz_decode(const std::uint8_t* in, std::size_t in_len, std::vector<std::uint8_t>& out,
                                      std::size_t base, std::size_t n, std::size_t limit);

}  // namespace valko::psf
