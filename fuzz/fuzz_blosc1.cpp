// Blosc1 frame decoder (header, block table, splits, unshuffle).
#include <cstdint>
#include <span>

#include "psf/blosc1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = valko::psf::decompress_f64(std::span<const std::uint8_t>(data, size));
  (void)r.ok();
  return 0;
}
