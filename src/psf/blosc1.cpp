#include "psf/blosc1.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "psf/blosclz.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace valko::psf {

static_assert(std::endian::native == std::endian::little,
              "binary64 samples are copied as little-endian bytes");

namespace {
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
Error msg(std::string s) { return psf_error::format(std::move(s)); }
using std::to_string;
}  // namespace

namespace {
// Element k, byte b of the output comes from planes[b][k], for k < e.
void unshuffle_planes(const std::uint8_t* const planes[8], std::size_t e, std::uint8_t* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // 16 elements at a time: 16 bytes of each plane, interleaved 8 -> 16 -> 32 -> 64 bits,
  // which is an 8x8 byte transpose per pair of elements.
  for (; k + 16 <= e; k += 16) {
    __m128i a[8];
    for (int b = 0; b < 8; ++b) a[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[b] + k));
    __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpackhi_epi8(a[0], a[1]);
    __m128i t2 = _mm_unpacklo_epi8(a[2], a[3]), t3 = _mm_unpackhi_epi8(a[2], a[3]);
    __m128i t4 = _mm_unpacklo_epi8(a[4], a[5]), t5 = _mm_unpackhi_epi8(a[4], a[5]);
    __m128i t6 = _mm_unpacklo_epi8(a[6], a[7]), t7 = _mm_unpackhi_epi8(a[6], a[7]);
    __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
    __m128i u2 = _mm_unpacklo_epi16(t1, t3), u3 = _mm_unpackhi_epi16(t1, t3);
    __m128i u4 = _mm_unpacklo_epi16(t4, t6), u5 = _mm_unpackhi_epi16(t4, t6);
    __m128i u6 = _mm_unpacklo_epi16(t5, t7), u7 = _mm_unpackhi_epi16(t5, t7);
    __m128i* o = reinterpret_cast<__m128i*>(out + k * 8);
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi32(u0, u4));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(u0, u4));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(u1, u5));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(u1, u5));
    _mm_storeu_si128(o + 4, _mm_unpacklo_epi32(u2, u6));
    _mm_storeu_si128(o + 5, _mm_unpackhi_epi32(u2, u6));
    _mm_storeu_si128(o + 6, _mm_unpacklo_epi32(u3, u7));
    _mm_storeu_si128(o + 7, _mm_unpackhi_epi32(u3, u7));
  }
#endif
  for (; k < e; ++k)
    for (std::size_t b = 0; b < 8; ++b) out[k * 8 + b] = planes[b][k];
}
}  // namespace

void unshuffle8(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  const std::size_t e = size / 8;
  const std::uint8_t* planes[8];
  for (std::size_t b = 0; b < 8; ++b) planes[b] = in + b * e;
  unshuffle_planes(planes, e, out);
  std::memcpy(out + e * 8, in + e * 8, size - e * 8);
}

namespace {

struct Frame {
  std::span<const std::uint8_t> s;
  std::uint64_t nbytes, blocksize, nblocks;
  bool shuffled, split_allowed;
  std::uint8_t* out;
};

// Decodes block i into its place in the output. `scratch` holds one block (shuffled frames).
Status<> decode_block(const Frame& f, std::uint64_t i, std::uint8_t* scratch) {
  const std::span<const std::uint8_t> s = f.s;
  const std::uint64_t len = s.size();
  const std::uint64_t start = i * f.blocksize;
  const std::uint64_t bsize = std::min(f.nbytes, start + f.blocksize) - start;
  const bool leftover = bsize < f.blocksize;
  const std::uint64_t nstreams = (f.split_allowed && !leftover) ? 8 : 1;
  const std::uint64_t ssize = bsize / nstreams;
  std::uint8_t* dst = f.shuffled ? scratch : f.out + start;
  // Shuffled split blocks are unshuffled straight from their streams: a raw stream is
  // read in place in the frame instead of being copied to the scratch first.
  const std::uint8_t* planes[8];
  std::uint64_t pos = le32(&s[16 + 4 * i]);
  for (std::uint64_t j = 0; j < nstreams; ++j) {
    if (pos + 4 > len)
      return err(
          msg("Blosc1: block " + to_string(i) + " split " + to_string(j) + ": size prefix past stream end"));
    const std::uint64_t w = le32(&s[pos]);
    pos += 4;
    std::uint8_t* sdst = dst + j * ssize;
    planes[j] = sdst;
    if (w == ssize) {
      if (pos + w > len)
        return err(
            msg("Blosc1: raw split " + to_string(j) + " of block " + to_string(i) + " past stream end"));
      if (f.shuffled && nstreams == 8)
        planes[j] = s.data() + pos;
      else
        std::memcpy(sdst, s.data() + pos, w);
    } else {
      if (pos + w > len)
        return err(msg("Blosc1: compressed split " + to_string(j) + " of block " + to_string(i) +
                       " overruns stream (" + to_string(pos + w) + " > " + to_string(len) + ")"));
      VALKO_TRY(produced, blosclz_decode(s.data() + pos, w, sdst, ssize));
      if (produced != ssize)
        return err(msg("Blosc1: split " + to_string(j) + " of block " + to_string(i) + " produced " +
                       to_string(produced) + " bytes, expected " + to_string(ssize)));
    }
    pos += w;
  }
  if (f.shuffled) {
    if (nstreams == 8)
      unshuffle_planes(planes, ssize, f.out + start);  // stream b is byte plane b
    else
      unshuffle8(scratch, f.out + start, bsize);
  }
  // Bytes no stream covers (a split block whose size is not a multiple of 8) are zero.
  std::memset(f.out + start + nstreams * ssize, 0, bsize - nstreams * ssize);
  return Unit{};
}

// Blocks are independent: workers take them in increasing order from a shared counter.
// The error reported is the one of the lowest failing block, as a sequential decode
// would report, and blocks above a known failure are skipped.
Status<> decode_blocks(const Frame& f, unsigned threads) {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> first_bad{UINT64_MAX};
  std::vector<std::optional<std::pair<std::uint64_t, Error>>> errors(threads);
  auto work = [&](unsigned t) {
    std::vector<std::uint8_t> scratch(f.shuffled ? static_cast<std::size_t>(std::min(f.blocksize, f.nbytes))
                                                 : 0);
    for (;;) {
      std::uint64_t i = next.fetch_add(1);
      if (i >= f.nblocks || i > first_bad.load()) return;
      auto st = decode_block(f, i, scratch.data());
      if (!st.ok()) {
        errors[t].emplace(i, std::move(st).error());
        std::uint64_t cur = first_bad.load();
        while (i < cur && !first_bad.compare_exchange_weak(cur, i)) {
        }
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others share the work
    }
  }
  work(0);
  for (auto& th : pool) th.join();
  const std::optional<std::pair<std::uint64_t, Error>>* best = nullptr;
  for (const auto& e : errors)
    if (e && (!best || e->first < (*best)->first)) best = &e;
  if (best) return err((*best)->second);
  return Unit{};
}

// Large frames are decoded on several threads, about 2 MiB of output each at least.
unsigned auto_threads(std::uint64_t nbytes, std::uint64_t nblocks) {
  constexpr std::uint64_t kPerThread = 2u << 20;
  if (nbytes < 2 * kPerThread || nblocks < 2) return 1;
  std::uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min({hw, nblocks, nbytes / kPerThread, std::uint64_t{16}}));
}

// Large copies are spread over threads too, so that the pages of the fresh output are
// first touched (faulted in) in parallel.
void copy_parallel(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, unsigned threads) {
  if (threads <= 1 || n < 2 * 4096) {
    if (n) std::memcpy(dst, src, n);
    return;
  }
  const std::uint64_t part = ((n + threads - 1) / threads + 4095) / 4096 * 4096;
  std::vector<std::thread> pool;
  std::uint64_t a = part;  // start of the first range not handed to a thread
  for (; a < n && pool.size() + 1 < threads; a += part) {
    const std::uint64_t b = std::min(n, a + part);
    try {
      pool.emplace_back([=] { std::memcpy(dst + a, src + a, b - a); });
    } catch (const std::system_error&) {
      break;
    }
  }
  std::memcpy(dst, src, std::min(n, part));
  if (a < n) std::memcpy(dst + a, src + a, n - a);
  for (auto& th : pool) th.join();
}

}  // namespace

Result<F64Vec> decompress_f64(std::span<const std::uint8_t> s) { return decompress_f64(s, 0); }

Result<F64Vec> decompress_f64(std::span<const std::uint8_t> s, unsigned threads) {
  const std::size_t len = s.size();
  if (len < 16) return err(msg("Blosc1: header needs 16 bytes, got " + to_string(len)));
  const std::uint8_t version = s[0], versionlz = s[1], flags = s[2], typesize = s[3];
  if (typesize != 8) return err(msg("Blosc1: expected typesize=8 for f64, got " + to_string(typesize)));
  const std::uint64_t nbytes = le32(&s[4]);
  if (nbytes % 8 != 0) return err(msg("Blosc1: nbytes=" + to_string(nbytes) + " not a multiple of 8"));
  if (version != 2 || versionlz != 1)
    return err(
        msg("Blosc1: unsupported version=" + to_string(version) + " versionlz=" + to_string(versionlz)));
  const std::uint64_t blocksize = le32(&s[8]);
  if (blocksize == 0) return err(msg("Blosc1: blocksize is zero"));

  if (flags & 0x02) {
    if (len < 16 + nbytes) return err(msg("Blosc1: memcpy stream too short for declared nbytes"));
    F64Vec values(nbytes / 8);
    copy_parallel(reinterpret_cast<std::uint8_t*>(values.data()), s.data() + 16, nbytes,
                  threads ? threads : auto_threads(nbytes, nbytes / (2u << 20)));
    return values;
  }

  const std::uint64_t nblocks = (nbytes + blocksize - 1) / blocksize;
  if (len < 16 + 4 * nblocks) return err(msg("Blosc1: stream too short for block offset table"));

  // A BloscLZ stream yields at most 255 bytes per input byte and a block leaves at most 7
  // bytes unwritten, so a frame whose blocks have their own streams never decodes to more
  // than 257 times its length. A larger claim (blocks sharing one stream: a decompression
  // bomb) is refused before the output is allocated.
  if (nbytes > 257 * std::uint64_t{len})
    return err(msg("Blosc1: nbytes=" + to_string(nbytes) + " is more than a " + to_string(len) +
                   "-byte frame can hold"));

  F64Vec values(nbytes / 8);
  // Shuffled blocks are decoded into a block-sized scratch that stays in cache and are
  // unshuffled from there; unshuffled ones are decoded in place.
  Frame f{s,
          nbytes,
          blocksize,
          nblocks,
          (flags & 0x01) != 0,
          !(flags & 0x10) && blocksize >= 1024,
          reinterpret_cast<std::uint8_t*>(values.data())};
  if (threads == 0) threads = auto_threads(nbytes, nblocks);
  threads = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, nblocks)));
  VALKO_TRY(decode_blocks(f, threads));
  return values;
}

}  // namespace valko::psf
