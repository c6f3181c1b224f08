#include "psf/blosclz.hpp"

#include <algorithm>
#include <cstring>

namespace valko::psf {

namespace {
// Makes out[0, need) addressable, growing geometrically but never past `limit`.
inline std::uint8_t* ensure(std::vector<std::uint8_t>& out, std::size_t need, std::size_t limit) {
  if (need > out.size()) out.resize(std::min(limit, std::max(need, out.size() * 2)));
  return out.data();
}
}  // namespace

PsfResult<std::size_t> blosclz_decode(const std::uint8_t* in, std::size_t in_len, std::vector<std::uint8_t>& out,
                                      std::size_t base, std::size_t n, std::size_t limit) {
  if (in_len == 0) return err(PsfError::message("BloscLZ: empty input"));
  const std::uint8_t* ip = in;
  const std::uint8_t* const ip_end = in + in_len;
  std::uint8_t* o = out.size() >= base ? out.data() + base : nullptr;  // refreshed after every growth
  std::size_t avail = out.size() > base ? out.size() - base : 0;  // addressable bytes from base
  auto grow = [&](std::size_t need) {
    o = ensure(out, base + need, limit) + base;
    avail = out.size() - base;
  };
  std::size_t op = 0;
  std::uint32_t ctrl = *ip++ & 31u;  // a stream always opens with a literal run
  for (;;) {
    if (ctrl < 32) {
      std::size_t k = ctrl + 1;
      std::size_t in_left = static_cast<std::size_t>(ip_end - ip);
      if (in_left < k)
        return err(PsfError::message("BloscLZ: literal run of " + std::to_string(k) + " bytes past input end"));
      if (n - op < k)
        return err(PsfError::message("BloscLZ: literal run of " + std::to_string(k) + " bytes past output end"));
      if (op + 32 <= avail && in_left >= 32 && op + 32 <= n) {
        std::memcpy(o + op, ip, 32);  // whole-width copy; bytes past k are rewritten later
      } else {
        if (op + k > avail) grow(op + k);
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
          if (ip >= ip_end) return err(PsfError::message("BloscLZ: truncated input in length extension"));
          code = *ip++;
          len += code;
        } while (code == 255);
      }
      if (ip >= ip_end) return err(PsfError::message("BloscLZ: truncated input before offset-low byte"));
      std::uint8_t b = *ip++;
      dist += b;
      if ((ctrl & 31u) == 31 && b == 255) {
        if (ip_end - ip < 2) return err(PsfError::message("BloscLZ: truncated input in 16-bit far-distance offset"));
        dist = ((std::size_t{ip[0]} << 8) | ip[1]) + 8191;
        ip += 2;
      }
      if (dist >= op)
        return err(PsfError::message("BloscLZ: back-reference offset " + std::to_string(dist + 1) +
                                     " out of bounds at op=" + std::to_string(op)));
      len += 3;
      if (len > n - op)
        return err(PsfError::message("BloscLZ: match copy of " + std::to_string(len) + " bytes overflows output (" +
                                     std::to_string(n - op) + " remaining)"));
      if (op + len > avail) grow(op + len);
      std::size_t back = dist + 1;
      std::uint8_t* dst = o + op;
      const std::uint8_t* src = dst - back;
      if (back == 1) {
        std::memset(dst, *src, len);
      } else if (back >= len) {
        std::memcpy(dst, src, len);
      } else if (back >= 8) {
        // Each 8-byte chunk reads only bytes already written, as a byte-by-byte copy would.
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) std::memcpy(dst + i, src + i, 8);
        for (; i < len; ++i) dst[i] = src[i];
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
