// Pool <-> worker wire protocol: one JSON request line in, one binary frame out
// (u32 LE header length, compact JSON header, raw little-endian binary64 payloads).
//
// Several requests may be in flight on one worker: the pool may write a group of request
// lines at once, and the worker answers them one frame each, in order, as it reaches them.
// This spares a round trip per job for batches of small simulations; a single request is
// the same exchange with a group of one.
//
// Header key "worker_exits" (after "timing", written only when true): the request asked
// ngspice to quit, so the worker ends after this frame and answers none of the lines
// behind it; the pool replaces it and sends those again. Readers that do not know the key
// ignore it, as they ignore any unknown key.
//
// Header key "plots" (after "timing", written only when not empty): the names of the plots
// the request made, newest first, as ngspice lists them ("const" left out).
#pragma once
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace valko {

struct SimulationRequest {
  std::string id;
  std::string netlist;
  std::vector<std::string> commands;
  std::vector<std::string> pre_commands;
  std::optional<std::vector<std::string>> return_vectors;
  bool operator==(const SimulationRequest&) const = default;
};

struct WireTiming {
  std::uint64_t parse_ns = 0, precmd_ns = 0, circ_ns = 0, cmd_ns = 0, harvest_ns = 0, write_ns = 0,
                destroy_ns = 0, fs_write_ns = 0;
  bool operator==(const WireTiming&) const = default;
};

// The timing fields by their wire names, in wire order.
struct TimingField {
  const char* name;
  std::uint64_t WireTiming::* field;
};
inline constexpr TimingField kTimingFields[] = {
    {"parse_ns", &WireTiming::parse_ns},     {"precmd_ns", &WireTiming::precmd_ns},
    {"circ_ns", &WireTiming::circ_ns},       {"cmd_ns", &WireTiming::cmd_ns},
    {"harvest_ns", &WireTiming::harvest_ns}, {"write_ns", &WireTiming::write_ns},
    {"destroy_ns", &WireTiming::destroy_ns}, {"fs_write_ns", &WireTiming::fs_write_ns},
};

struct VectorData {
  std::string name;
  std::vector<double> real;
  std::optional<std::vector<std::complex<double>>> complex;
  bool is_scale = false;
};

using Measure = std::pair<std::string, double>;

struct SimulationResponse {
  std::string id;
  bool success = false;
  std::vector<VectorData> vectors;
  std::vector<std::string> log;
  std::optional<std::string> error;
  std::vector<Measure> measures;
  WireTiming timing;
  bool worker_exits = false;       // the worker ends after this response (see the wire notes)
  std::vector<std::string> plots;  // newest first
};

struct WireVecMeta {
  std::string name;
  std::uint64_t len = 0;
  bool is_scale = false;
  bool is_complex = false;
};

struct WireHeader {
  std::string id;
  bool success = false;
  std::vector<WireVecMeta> vecs;
  std::vector<std::string> log;
  std::optional<std::string> error;
  std::vector<Measure> measures;
  WireTiming timing;
  bool worker_exits = false;
  std::vector<std::string> plots;
};

// Compact JSON of a request, without the trailing line feed. Keys in the fixed order;
// "pre_commands" left out when empty, "return_vectors" when absent.
Result<std::string> encode_request(const SimulationRequest& req);
// Worker-side reader. The error is the decoder's message (e.g. "missing field `id`").
Result<SimulationRequest, std::string> decode_request(std::string_view line);

// Compact JSON of a response header (non-finite measure values become null).
Result<std::string> encode_header(const WireHeader& h);
// Pool-side reader; null measure values read back as NaN. Errors are Serialization.
Result<WireHeader> decode_header(std::string_view json);

// The header that describes `vectors` (names, lengths, flags in payload order).
std::vector<WireVecMeta> describe_vectors(const std::vector<VectorData>& vectors);
// Payload size in bytes of one vector as announced by its metadata; nullopt on overflow.
std::optional<std::uint64_t> payload_bytes(const WireVecMeta& m);
// Appends a vector's payload (binary64 LE, (re, im) pairs for complex vectors).
void append_payload(std::string& out, const VectorData& v);
// Builds a vector from its metadata and exactly payload_bytes(m) bytes.
VectorData vector_from_payload(const WireVecMeta& m, const char* bytes);
// A whole frame in memory: length, header and payloads.
Result<std::string> encode_frame(const WireHeader& h, const std::vector<VectorData>& vectors);
// Moves the header's scalar fields into a response (vectors filled by the caller).
SimulationResponse response_from_header(WireHeader&& h);

inline std::uint64_t clamp_ns(long double ns) {
  if (!(ns > 0)) return 0;
  if (ns >= 18446744073709551615.0L) return UINT64_MAX;
  return static_cast<std::uint64_t>(ns);
}

}  // namespace valko
