// One BloscLZ stream on its own. The first two input bytes give the expected output size
// (so literal, match and overflow paths are all reachable); the rest is the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "psf/blosclz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t n = (std::size_t{data[0]} << 8 | data[1]) * 4 + 1;
  std::size_t base = data[0] & 7;  // write at an offset inside a larger buffer, as blocks do
  std::vector<std::uint8_t> out(base);
  auto r = valko::psf::blosclz_decode(data + 2, size - 2, out, base, n, base + n);
  if (r.ok() && r.value() > n) __builtin_trap();
  if (out.size() > base + n) __builtin_trap();
  return 0;
}
