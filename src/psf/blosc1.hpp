// Decoder of the Blosc1 frames that PSFXL companion files store their samples in
// (typesize 8, BloscLZ, optional byte shuffle).
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

#include "psf/error.hpp"

namespace valko::psf {

// Allocates without zero-filling: decoded arrays are written whole before anyone reads
// them, and a first pass of zeros over many megabytes costs as much as the decoding.
template <class T>
struct NoInitAllocator {
  using value_type = T;
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const NoInitAllocator<U>&) const noexcept {
    return true;
  }
};
// A list of decoded binary64 samples.
using F64Vec = std::vector<double, NoInitAllocator<double>>;

// The frame that starts at stream[0], as little-endian binary64 values. `stream` may run
// past the frame's end.
Result<F64Vec> decompress_f64(std::span<const std::uint8_t> stream);
// The same on `threads` threads (0: chosen from the frame size; large frames only).
Result<F64Vec> decompress_f64(std::span<const std::uint8_t> stream, unsigned threads);

// Byte unshuffle of one block of `size` bytes with 8-byte elements: out[k*8+b] =
// in[b*(size/8)+k]; the last size%8 bytes are copied unchanged.
void unshuffle8(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

}  // namespace valko::psf
