// Decoder of one BloscLZ stream (the LZ77 codec inside Blosc1 frames).
#pragma once
#include <cstddef>
#include <cstdint>

#include "psf/error.hpp"

namespace valko::psf {

// Decodes `in` into out[0, n); never reads or writes outside those ranges. Returns the
// number of bytes produced when the input is used up; the caller compares it with n.
Result<std::size_t> blosclz_decode(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                                   std::size_t n);

}  // namespace valko::psf
