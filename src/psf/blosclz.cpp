#include "psf/blosclz.hpp"

#include <algorithm>
#include <cstring>

namespace valko::psf {

Result<std::size_t> blosclz_decode(const std::uint8_t* in, std::size_t in_len, std::uint8_t* o,
                                   std::size_t n) {
  if (in_len == 0) return err(psf_error::format("BloscLZ: empty input"));
  const std::uint8_t* ip = in;
  const std::uint8_t* const ip_end = in + in_len;
  std::size_t op = 0;
  std::uint32_t ctrl = *ip++ & 31u;  // a stream always opens with a literal run
  for (;;) {
    if (ctrl < 32) {
      std::size_t k = ctrl + 1;
      std::size_t in_left = static_cast<std::size_t>(ip_end - ip);
      if (in_left < k)
        return err(
            psf_error::format("BloscLZ: literal run of " + std::to_string(k) + " bytes past input end"));
      if (n - op < k)
        return err(
            psf_error::format("BloscLZ: literal run of " + std::to_string(k) + " bytes past output end"));
      if (in_left >= 32 && n - op >= 32) {
        std::memcpy(o + op, ip, 32);  // whole-width copy; bytes past k are rewritten later
      } else {
        std::memcpy(o + op, ip, k);
      }
      op += k;
      ip += k;
    } else {
      std::size_t len = (ctrl >> 5) - 1;
      std::size_t dist = (ctrl & 31u) << 8;
      if (len == 6) {
        std::uint8_t code;
        do {
          if (ip >= ip_end) return err(psf_error::format("BloscLZ: truncated input in length extension"));
          code = *ip++;
          len += code;
        } while (code == 255);
      }
      if (ip >= ip_end) return err(psf_error::format("BloscLZ: truncated input before offset-low byte"));
      std::uint8_t b = *ip++;
      dist += b;
      if ((ctrl & 31u) == 31 && b == 255) {
        if (ip_end - ip < 2)
          return err(psf_error::format("BloscLZ: truncated input in 16-bit far-distance offset"));
        dist = ((std::size_t{ip[0]} << 8) | ip[1]) + 8191;
        ip += 2;
      }
      if (dist >= op)
        return err(psf_error::format("BloscLZ: back-reference offset " + std::to_string(dist + 1) +
                                     " out of bounds at op=" + std::to_string(op)));
      len += 3;
      if (len > n - op)
        return err(psf_error::format("BloscLZ: match copy of " + std::to_string(len) +
                                     " bytes overflows output (" + std::to_string(n - op) + " remaining)"));
      std::size_t back = dist + 1;
      std::uint8_t* dst = o + op;
      const std::uint8_t* src = dst - back;
      if (n - op >= len + 16) {
        // Room for whole-chunk copies past the match end (later output rewrites those
        // bytes). A chunk never reads bytes it has not yet written: chunk size <= back.
        if (back >= 16) {
          for (std::size_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
        } else if (back >= 8) {
          for (std::size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
        } else if (back == 1) {
          std::uint64_t pat = 0x0101010101010101ull * *src;
          for (std::size_t i = 0; i < len; i += 8) std::memcpy(dst + i, &pat, 8);
        } else {
          // Period 2..7: lay down one period-aligned run of at least 8 bytes, then copy
          // 8 bytes at a time from that many bytes back (a multiple of the period).
          std::size_t step = back;
          while (step < 8) step += back;
          std::size_t i = 0;
          for (; i < len && i < step; ++i) dst[i] = src[i];
          for (; i < len; i += 8) std::memcpy(dst + i, dst + i - step, 8);
        }
      } else if (back == 1) {
        std::memset(dst, *src, len);
      } else if (back >= len) {
        std::memcpy(dst, src, len);
      } else {
        for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
      }
      op += len;
    }
    if (ip >= ip_end) break;
    ctrl = *ip++;
  }
  return op;
}

}  // namespace valko::psf
