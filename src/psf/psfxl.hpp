// PSFXL companion files: binary payloads between short ASCII tags; data records (tag
// class 3) hold Blosc1 frames and raw binary64 runs of time and value samples.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "psf/blosc1.hpp"
#include "psf/error.hpp"

namespace valko::psf {

struct NgpsfTag {
  std::uint64_t offset = 0;
  std::string text;
  std::vector<std::string> parts;
};

enum class Codec {
  Inline,
  StandalonePair,
  StandaloneBloscTime,
  StandaloneRawTime,
  BackReferenced,
  BackReferencedImplicit,
  BackReferencedRaw,
  Aliased,
  Unknown,
};
// "StandalonePair", ... as used in messages.
const char* codec_name(Codec c);
// "standalone_pair", ..., "unknown:0x07" as shown to Python.
std::string codec_label(Codec c, std::uint8_t byte);
bool codec_is_standalone(Codec c);

struct BloscFrame {
  std::span<const std::uint8_t> stream;  // from the header, at most cbytes, cut at the payload end
  std::size_t offset = 0;                // header position in the payload
  std::uint32_t nbytes = 0, blocksize = 0, cbytes = 0;

  static std::optional<BloscFrame> parse_at(std::span<const std::uint8_t> payload, std::size_t position);
};

struct PsfxlRecord {
  const NgpsfTag* tag = nullptr;
  std::span<const std::uint8_t> payload;
  std::uint64_t record_id = 0;
  std::uint64_t payload_start = 0, payload_end = 0;
  std::optional<BloscFrame> primary, secondary;
  std::optional<std::uint64_t> raw_time_count, value_count;
  Codec codec = Codec::Inline;
  std::uint8_t codec_byte = 0;

  std::optional<std::uint64_t> sample_count() const;
  Result<F64Vec> decode_time() const;
  Result<F64Vec> decode_values() const;
};

struct NgpsfFile {
  std::string path;
  std::vector<std::uint8_t> data;
  std::vector<NgpsfTag> tags;

  static Result<NgpsfFile> open(const std::string& path);
  static Result<NgpsfFile> from_bytes(std::string path, std::vector<std::uint8_t> data);
  std::vector<PsfxlRecord> parse_data_records() const;
  Result<std::pair<F64Vec, F64Vec>> decode_waveform(std::uint64_t record_id) const;
  // The record at `index` of `records` (from parse_data_records()), for callers that found
  // it by position rather than by id (ids may repeat).
  Result<std::pair<F64Vec, F64Vec>> decode_record(const std::vector<PsfxlRecord>& records,
                                                  std::size_t index) const;
};

// Little-endian binary64 values; a trailing part shorter than 8 bytes is ignored.
F64Vec read_raw_f64(std::span<const std::uint8_t> bytes);
// The cbytes field of a Blosc1 header at `position`, when 16 bytes fit.
std::optional<std::uint32_t> read_blosc_cbytes(std::span<const std::uint8_t> data, std::size_t position);
// Hexadecimal with an optional leading '+', fitting in 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s);

}  // namespace valko::psf
