// Blosc1 frame decoder (header, block table, splits, unshuffle). Inputs with an odd last
// byte are decoded on two threads, so the parallel block path is fuzzed as well.
#include <cstdint>
#include <cstring>
#include <span>

#include "psf/blosc1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned threads = size > 0 && (data[size - 1] & 1) ? 2 : 1;
  auto r = valko::psf::decompress_f64(std::span<const std::uint8_t>(data, size), threads);
  if (threads == 2) {
    // Same outcome as one thread: values, or the error of the lowest failing block.
    auto one = valko::psf::decompress_f64(std::span<const std::uint8_t>(data, size), 1);
    if (one.ok() != r.ok()) __builtin_trap();
    if (one.ok() && one.value().size() != r.value().size()) __builtin_trap();
    if (one.ok() && !r.value().empty() &&
        std::memcmp(one.value().data(), r.value().data(), 8 * r.value().size()) != 0)
      __builtin_trap();
    if (!one.ok() && one.error().display() != r.error().display()) __builtin_trap();
  }
  return 0;
}
