// One BloscLZ stream on its own. The first two input bytes give the output size (so
// literal, match and overflow paths are all reachable); the rest is the stream. The
// output buffer is exactly that size, so ASan sees any write or read past it.
#include <cstdint>
#include <vector>

#include "psf/blosclz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t n = (std::size_t{data[0]} << 8 | data[1]) * 4 + 1;
  std::vector<std::uint8_t> in(data + 2, data + size);  // exact-size copy: overreads are caught
  std::vector<std::uint8_t> out(n);
  auto r = valko::psf::blosclz_decode(in.data(), in.size(), out.data(), n);
  if (r.ok() && r.value() > n) __builtin_trap();
  return 0;
}
