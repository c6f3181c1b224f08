// Characterisation through ngspice: the netlists, command lists and vector lists sent to
// the worker pool, and the conversion of the returned vectors into Id and OP matrices.
// Pure text and data functions: no I/O, no waiting.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../error.hpp"  // NgspiceError, os_error_text (not lut/error.hpp)
#include "lut/mod.hpp"
#include "ngspice/protocol.hpp"
#include "util/result.hpp"

namespace valko::lut {

// Inclusive index range (first, last) into the configuration's Vgs points.
using Chunk = std::pair<std::size_t, std::size_t>;

// One (chunk, Vbs) sweep: Id [n_vgs_chunk][n_vds] and the 12 OP matrices in table order
// (empty when not requested).
struct VbsData {
  Matrix id;
  std::vector<Matrix> op;
};

// The chunk's Vgs range: index * step + start for both ends.
SweepRange chunk_range(const LutConfig& cfg, Chunk chunk);

std::string build_model_card(const LutConfig& cfg);
std::string build_netlist(const LutConfig& cfg, Chunk chunk, const OpMask& mask,
                          std::string_view device, double w, double l, double vbs);
std::string build_probe_netlist(const LutConfig& cfg, std::string_view op_name, std::string_view device);
std::vector<std::string> build_multi_vbs_commands(const LutConfig& cfg, Chunk chunk);
std::vector<std::string> build_all_chunks_commands(const LutConfig& cfg, const std::vector<Chunk>& chunks);
std::vector<std::string> build_return_vectors(std::size_t n_vbs, std::string_view device, const OpMask& mask);
std::vector<std::string> build_return_vectors_all(std::size_t n_chunks, std::size_t n_vbs,
                                                  std::string_view device, const OpMask& mask);
// ceil(n / k)-sized ranges covering 0 .. n-1 (k >= 1; k = 0 is treated as 1).
std::vector<Chunk> chunk_indices(std::size_t n, std::size_t k);
// Did ngspice refuse to `alter` a source (or otherwise choke on the multi-plot request)?
bool is_alter_failure(const SimulationResponse& resp);
// The transistor name in the "listing e" expanded deck ("m.x1.m0", "M3"), if any.
std::optional<std::string> extract_mosfet_name(const std::vector<std::string>& lines);
// First vector whose name equals `name` ignoring ASCII case.
const VectorData* find_vector(const std::vector<VectorData>& vectors, std::string_view name);

Result<VbsData, NgspiceError> extract_chunk_for_prefix(const SimulationResponse& resp,
                                                       std::string_view prefix, std::size_t n_vgs,
                                                       std::size_t n_vds, std::string_view device,
                                                       const OpMask& mask);
Result<std::vector<VbsData>, NgspiceError> extract_all_vbs(const SimulationResponse& resp,
                                                           std::size_t n_vbs, std::size_t n_vgs,
                                                           std::size_t n_vds, std::string_view device,
                                                           const OpMask& mask);
Result<std::vector<std::vector<VbsData>>, NgspiceError> extract_all_chunks_vbs(
    const SimulationResponse& resp, std::size_t n_chunks, std::size_t n_vbs,
    const std::vector<std::size_t>& chunk_vgs_counts, std::size_t n_vds, std::string_view device,
    const OpMask& mask);

}  // namespace valko::lut
