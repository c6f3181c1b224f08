// Units of the PSF readers that Python cannot reach directly: the Blosc1 / BloscLZ decoder
// on hand-made frames, the byte cursor, property and struct readers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "psf/blosc1.hpp"
#include "psf/blosclz.hpp"
#include "psf/reader.hpp"
#include "psf/types.hpp"
#include "base/format.hpp"

using namespace valko::psf;
using Bytes = std::vector<std::uint8_t>;

namespace {

void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes header(std::uint32_t nbytes, std::uint32_t blocksize, std::uint8_t flags, std::uint8_t typesize = 8,
             std::uint8_t version = 2, std::uint8_t versionlz = 1) {
  Bytes b{version, versionlz, flags, typesize};
  le32(b, nbytes);
  le32(b, blocksize);
  le32(b, 0);
  return b;
}
std::string error_of(const Bytes& frame) {
  auto r = decompress_f64(frame);
  return r.ok() ? std::string("<ok>") : r.error().display();
}
template <class Vec>
std::vector<std::uint8_t> as_bytes(const Vec& v) {
  Bytes b(v.size() * 8);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A compressed frame whose streams are all stored raw: block i's streams hold `data`.
Bytes raw_frame(const Bytes& data, std::uint32_t blocksize, std::uint8_t flags) {
  const std::uint32_t nbytes = static_cast<std::uint32_t>(data.size());
  const std::uint32_t nblocks = (nbytes + blocksize - 1) / blocksize;
  Bytes f = header(nbytes, blocksize, flags);
  std::size_t table = f.size();
  f.resize(f.size() + 4 * nblocks);
  for (std::uint32_t i = 0; i < nblocks; ++i) {
    std::uint32_t at = static_cast<std::uint32_t>(f.size());
    std::memcpy(&f[table + 4 * i], &at, 4);
    std::uint32_t size = std::min(blocksize, nbytes - i * blocksize);
    bool split = !(flags & 0x10) && blocksize >= 1024 && size == blocksize;
    std::uint32_t n = split ? 8 : 1, s = size / n;
    for (std::uint32_t j = 0; j < n; ++j) {
      le32(f, s);
      f.insert(f.end(), data.begin() + i * blocksize + j * s, data.begin() + i * blocksize + (j + 1) * s);
    }
  }
  return f;
}

Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return b;
}

}  // namespace

TEST(Blosc1, HeaderChecksInOrder) {
  EXPECT_EQ(error_of(Bytes(15, 0)), "Blosc1: header needs 16 bytes, got 15");
  EXPECT_EQ(error_of(header(16, 16, 0, 4, 9, 9)), "Blosc1: expected typesize=8 for f64, got 4");
  EXPECT_EQ(error_of(header(12, 16, 0, 8, 9, 9)), "Blosc1: nbytes=12 not a multiple of 8");
  EXPECT_EQ(error_of(header(16, 16, 0, 8, 3, 1)), "Blosc1: unsupported version=3 versionlz=1");
  EXPECT_EQ(error_of(header(16, 16, 0, 8, 2, 2)), "Blosc1: unsupported version=2 versionlz=2");
  EXPECT_EQ(error_of(header(16, 0, 0)), "Blosc1: blocksize is zero");
  EXPECT_EQ(error_of(header(16, 16, 2)), "Blosc1: memcpy stream too short for declared nbytes");
  EXPECT_EQ(error_of(header(16, 8, 0)), "Blosc1: stream too short for block offset table");
}

TEST(Blosc1, MemcpyFrameIgnoresShuffleFlag) {
  std::vector<double> v{1.5, -2.25};
  Bytes f = header(16, 16, 0x03);
  Bytes b = as_bytes(v);
  f.insert(f.end(), b.begin(), b.end());
  f.push_back(0xAA);  // the stream may run past the frame
  auto r = decompress_f64(f);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(std::vector<double>(r.value().begin(), r.value().end()), v);
}

TEST(Blosc1, EmptyFrame) {
  auto r = decompress_f64(header(0, 4096, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  // Found by the fuzzer (in its own cross-check of thread counts): an empty memcpy frame
  // with every flag bit set decodes to nothing on any number of threads.
  Bytes f{0x02, 0x01, 0xdb, 0x08, 0, 0, 0, 0, 0x10, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0x23};
  for (unsigned t : {1u, 2u}) {
    auto e = decompress_f64(f, t);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.value().empty());
  }
}

TEST(Blosc1, SplitRulesAndLeftoverBlocks) {
  // (nbytes, blocksize, flags): 4 blocks of 8 x 128-byte streams; the same unsplit; blocks
  // below 1024 never split; a 480-byte leftover block is one stream.
  struct Case {
    std::uint32_t nbytes, blocksize;
    std::uint8_t flags;
    std::size_t expect_size;
  } cases[] = {{4096, 1024, 0, 16 + 16 + 4 * (8 * (4 + 128))},
               {4096, 1024, 0x10, 16 + 16 + 4 * (4 + 1024)},
               {2000, 1000, 0, 16 + 8 + 2 * (4 + 1000)},
               {1504, 1024, 0, 16 + 8 + 8 * (4 + 128) + (4 + 480)}};
  for (const auto& c : cases) {
    Bytes data = seq(c.nbytes);
    Bytes f = raw_frame(data, c.blocksize, c.flags);
    EXPECT_EQ(f.size(), c.expect_size);
    auto r = decompress_f64(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(as_bytes(r.value()), data) << c.nbytes << "/" << c.blocksize;
  }
}

TEST(Blosc1, UnshuffleMatchesDefinition) {
  std::mt19937 rng(5);
  for (std::size_t size : {0u, 8u, 15u, 128u, 136u, 1000u, 1024u, 4103u}) {
    Bytes in(size), out(size), ref(size);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    std::size_t e = size / 8;
    for (std::size_t k = 0; k < e; ++k)
      for (std::size_t b = 0; b < 8; ++b) ref[k * 8 + b] = in[b * e + k];
    for (std::size_t i = e * 8; i < size; ++i) ref[i] = in[i];
    unshuffle8(in.data(), out.data(), size);
    EXPECT_EQ(out, ref) << size;
  }
  // Through a frame: shuffled raw streams come back in element order.
  Bytes plain = seq(1504);
  Bytes shuffled(plain.size());
  for (std::size_t start = 0; start < plain.size(); start += 1024) {
    std::size_t s = std::min<std::size_t>(1024, plain.size() - start), e = s / 8;
    for (std::size_t k = 0; k < e; ++k)
      for (std::size_t b = 0; b < 8; ++b) shuffled[start + b * e + k] = plain[start + k * 8 + b];
  }
  auto r = decompress_f64(raw_frame(shuffled, 1024, 0x01));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_bytes(r.value()), plain);
}

TEST(Blosc1, StreamErrors) {
  auto one_stream = [](std::uint32_t w, Bytes body, std::uint32_t nbytes = 16) {
    Bytes f = header(nbytes, nbytes, 0x10);
    le32(f, 20);
    le32(f, w);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  Bytes f = header(16, 16, 0);
  le32(f, 200);
  EXPECT_EQ(error_of(f), "Blosc1: block 0 split 0: size prefix past stream end");
  EXPECT_EQ(error_of(one_stream(16, Bytes(10))), "Blosc1: raw split 0 of block 0 past stream end");
  EXPECT_EQ(error_of(one_stream(9, Bytes(3))),
            "Blosc1: compressed split 0 of block 0 overruns stream (33 > 27)");
  EXPECT_EQ(error_of(one_stream(0, {})), "BloscLZ: empty input");
  EXPECT_EQ(error_of(one_stream(3, {1, 7, 7})), "Blosc1: split 0 of block 0 produced 2 bytes, expected 16");
  // A raw-sized stream is copied even though its bytes would decode as BloscLZ.
  Bytes lz(16, 0);
  lz[0] = 0x0E;
  auto r = decompress_f64(one_stream(16, lz));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_bytes(r.value()), lz);
  // More output than the frame can hold (blocks sharing one stream) is refused up front.
  Bytes bomb = header(1u << 30, 1u << 20, 0x10);
  for (int i = 0; i < 1024; ++i) le32(bomb, 16 + 4 * 1024);
  EXPECT_EQ(error_of(bomb), "Blosc1: nbytes=1073741824 is more than a 4112-byte frame can hold");
}

namespace {
valko::Result<std::size_t> lz(const Bytes& in, Bytes& out, std::size_t n) {
  out.assign(n, 0);
  return blosclz_decode(in.data(), in.size(), out.data(), n);
}
std::string lz_error(const Bytes& in, std::size_t n) {
  Bytes out;
  auto r = lz(in, out, n);
  return r.ok() ? "<ok " + std::to_string(r.value()) + ">" : r.error().display();
}
}  // namespace

TEST(BloscLZ, LongMatchWithLengthExtension) {
  // Literal "A", then 0xE0 with extension bytes 255, 255, 3 and offset 0: 6+255+255+3+3.
  Bytes in{0x00, 'A', 0xE0, 255, 255, 3, 0};
  Bytes out;
  auto r = lz(in, out, 523);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), 523u);
  EXPECT_EQ(out, Bytes(523, 'A'));
}

TEST(BloscLZ, OverlappingAndFarCopies) {
  // "ABC" then a match of 6 at distance 2 (source op-3): repeats the pattern byte by byte.
  Bytes out;
  auto r = lz({0xE2, 'A', 'B', 'C', 0x80, 2}, out, 9);  // first control masked to 2
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABCABCABC");
  // 8200 literal bytes, then a far match (31, 255, d=0): source is op - 8192.
  Bytes in;
  Bytes lit = seq(8200);
  for (std::size_t i = 0; i < lit.size(); i += 32) {
    std::size_t k = std::min<std::size_t>(32, lit.size() - i);
    in.push_back(static_cast<std::uint8_t>(k - 1));
    in.insert(in.end(), lit.begin() + i, lit.begin() + i + k);
  }
  in.insert(in.end(), {0x3F, 255, 0, 0});  // length code 0: 3 bytes
  r = lz(in, out, 8203);
  ASSERT_TRUE(r.ok()) << r.error().display();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[8200 + i], lit[8200 - 8192 + i]);
  // Chunked copies at distances >= 8 give the byte-by-byte result.
  r = lz({0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0xE0, 40, 7}, out, 57);
  ASSERT_TRUE(r.ok());
  for (std::size_t i = 8; i < 57; ++i) EXPECT_EQ(out[i], out[i - 8]);
}

TEST(BloscLZ, Errors) {
  EXPECT_EQ(lz_error({0x03, 1, 2}, 16), "BloscLZ: literal run of 4 bytes past input end");
  EXPECT_EQ(lz_error({0x03, 1, 2, 3, 4}, 3), "BloscLZ: literal run of 4 bytes past output end");
  EXPECT_EQ(lz_error({0x00, 1, 0xE0, 255}, 16), "BloscLZ: truncated input in length extension");
  EXPECT_EQ(lz_error({0x00, 1, 0x20}, 16), "BloscLZ: truncated input before offset-low byte");
  EXPECT_EQ(lz_error({0x00, 1, 0x3F, 255, 0}, 16), "BloscLZ: truncated input in 16-bit far-distance offset");
  EXPECT_EQ(lz_error({0x00, 1, 0x20, 1}, 16), "BloscLZ: back-reference offset 2 out of bounds at op=1");
  EXPECT_EQ(lz_error({0x00, 1, 0x40, 0}, 3), "BloscLZ: match copy of 4 bytes overflows output (2 remaining)");
  EXPECT_EQ(lz_error({0x00, 1, 0x40, 0}, 10), "<ok 5>");
}

namespace {
Bytes pstr(const std::string& s) {
  Bytes b(4 + (s.size() + 3) / 4 * 4, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(s.size() >> (8 * (3 - i)));
  if (!s.empty()) std::memcpy(b.data() + 4, s.data(), s.size());
  return b;
}
}  // namespace

TEST(PsfCursor, StringsAndTruncation) {
  for (auto [text, consumed] :
       {std::pair<std::string, std::size_t>{"abcde", 12}, {"", 4}, {"abcdefgh", 12}}) {
    Bytes b = pstr(text);
    b.push_back(9);
    Cursor c(b.data(), b.size());
    auto s = c.read_string();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value(), text);
    EXPECT_EQ(c.pos, consumed);
  }
  Bytes b{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0};
  Cursor c(b.data(), b.size());
  EXPECT_EQ(c.read_string().error().display(), "truncated read at offset 9 (need 3 bytes, have 1)");
  Bytes b2{0, 0, 0, 9, 'a'};
  Cursor c2(b2.data(), b2.size());
  EXPECT_EQ(c2.read_string().error().display(), "truncated read at offset 4 (need 9 bytes, have 1)");
  Cursor c3(b2.data(), b2.size(), 100);  // beyond the end: nothing remains
  EXPECT_EQ(c3.read_u32().error().display(), "truncated read at offset 100 (need 4 bytes, have 0)");
  EXPECT_EQ(c3.read_f64().error().display(), "truncated read at offset 100 (need 8 bytes, have 0)");
}

TEST(PsfProperty, UnknownTypeAfterName) {
  Bytes b{0, 0, 0, 36, 0, 0, 0, 4, 'n', 'a', 'm', 'e'};
  Cursor c(b.data(), b.size());
  auto r = Property::deserialize(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unknown property type 36");
  EXPECT_EQ(c.pos, b.size());  // the name was read first
}

TEST(PsfTypes, StructSizeAndEndChunk) {
  auto def = [](std::uint32_t id, const std::string& name, std::uint32_t dt) {
    Bytes b;
    be32(b, 16);
    be32(b, id);
    Bytes n = pstr(name);
    b.insert(b.end(), n.begin(), n.end());
    be32(b, 0);
    be32(b, dt);
    return b;
  };
  Bytes b = def(1, "s", 16);
  for (auto [n, dt] : {std::pair<std::string, std::uint32_t>{"a", 11}, {"b", 11}, {"c", 5}}) {
    Bytes m = def(2, n, dt);
    b.insert(b.end(), m.begin(), m.end());
  }
  be32(b, 18);
  be32(b, 99);  // not a property: ends the definition
  Cursor c(b.data(), b.size());
  auto r = DataTypeDef::deserialize(c);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().elem_size, 20u);
  ASSERT_TRUE(r.value().struct_def);
  EXPECT_EQ(r.value().struct_def->members.size(), 3u);
  EXPECT_EQ(c.pos, b.size() - 4);  // chunk 18 consumed, 99 left
}

TEST(PsfReaderOpen, DetectionBoundaries) {
  auto kind = [](const std::string& s) {
    auto r = PsfReader::from_bytes("x", Bytes(s.begin(), s.end()));
    return r.ok() ? (r.value().is_ascii() ? std::string("ascii") : std::string("binary"))
                  : r.error().display();
  };
  // Detection skips Unicode white space (U+00A0 here); the tokenizer does not, so the
  // text is parsed as PSFASCII and fails there, not at the binary trailer check.
  EXPECT_EQ(kind("\n\xC2\xA0HEADER").rfind("unexpected character", 0), 0u);
  EXPECT_EQ(kind(std::string(62, 'x') + "\xC3\xA9" + "HEADER"), "missing Clarissa trailer (not a PSF file)");
  // A multi-byte character cut at byte 64 makes the prefix binary.
  EXPECT_EQ(kind(std::string(63, ' ') + "\xC3\xA9"), "missing Clarissa trailer (not a PSF file)");
}

TEST(Format, DebugF64) {
  using valko::fmt::debug_f64;
  EXPECT_EQ(debug_f64(1.0), "1.0");
  EXPECT_EQ(debug_f64(1e-9), "1e-9");
  EXPECT_EQ(debug_f64(0.0001), "0.0001");
  EXPECT_EQ(debug_f64(1e16), "1e16");
  EXPECT_EQ(debug_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(debug_f64(-2.5), "-2.5");
  EXPECT_EQ(debug_f64(1.5e20), "1.5e20");
  EXPECT_EQ(debug_f64(-0.0), "-0.0");
  EXPECT_EQ(debug_f64(123.456), "123.456");
}

TEST(Blosc1, ThreadsGiveTheSequentialResult) {
  Bytes data = seq(64 * 1024);
  Bytes good = raw_frame(data, 4096, 0);
  for (unsigned t : {0u, 1u, 2u, 3u, 16u}) {
    auto r = decompress_f64(good, t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(as_bytes(r.value()), data) << t;
  }
  // Break blocks 5 and 11 (size prefixes past the end): every thread count reports block 5.
  Bytes bad = good;
  for (int b : {11, 5}) {
    std::uint32_t big = 0xFFFFFFF0u;
    std::memcpy(&bad[16 + 4 * b], &big, 4);
  }
  for (unsigned t : {1u, 2u, 4u, 16u}) {
    auto r = decompress_f64(bad, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Blosc1: block 5 split 0: size prefix past stream end") << t;
  }
}

TEST(Blosc1, SplitBlockNotMultipleOfEightLeavesZeros) {
  // Two 1028-byte blocks split in 8 raw streams of 128 bytes: 4 bytes per block are
  // covered by no stream and read as zero, shuffled or not.
  Bytes streams = seq(2 * 1024);
  for (std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{1}}) {
    Bytes f = header(2056, 1028, flags);
    le32(f, 24);
    le32(f, 24 + 8 * (4 + 128));
    for (int blk = 0; blk < 2; ++blk)
      for (int j = 0; j < 8; ++j) {
        le32(f, 128);
        f.insert(f.end(), streams.begin() + blk * 1024 + j * 128,
                 streams.begin() + blk * 1024 + (j + 1) * 128);
      }
    Bytes expect(2056, 0);
    for (int blk = 0; blk < 2; ++blk)
      for (int k = 0; k < 1024; ++k) {
        std::size_t src = blk * 1024 + k;
        std::size_t dst = flags ? blk * 1028 + (k % 128) * 8 + k / 128 : blk * 1028 + k;
        expect[dst] = streams[src];
      }
    auto r = decompress_f64(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(as_bytes(r.value()), expect) << int(flags);
  }
}
