// Characterisation through ngspice: the netlists, command lists and vector lists sent to
// the worker pool, and the conversion of the returned vectors into Id and OP matrices.
// Pure text and data functions: no I/O, no waiting.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"  // Error, os_error_text
#include "lut/mod.hpp"
#include "spice/protocol.hpp"
#include "base/result.hpp"

namespace valko::lut {

// Inclusive index range (first, last) into the configuration's Vgs points.
using Chunk = std::pair<std::size_t, std::size_t>;

// One (chunk, Vbs) sweep, each [n_vgs_chunk][n_vds]: the drain terminal current; the
// model's channel current with its gm and gds (all three empty when not requested or not
// returned in full); and the OP matrices in table order (empty when not requested).
struct VbsData {
  Matrix id_terminal;
  Matrix id, gm, gds;
  std::vector<Matrix> op;
};

// The refusal of a PMOS configuration with negative Vgs or Vds bounds.
inline constexpr std::string_view kPmosMagnitudesMessage =
    "PMOS tables are characterised in magnitudes: give vgs and vds ranges as non-negative |Vgs|, |Vds| "
    "values";
// The message above when the configuration is a PMOS one with a negative sweep bound.
std::optional<std::string> check_pmos_magnitudes(const LutConfig& cfg);
// The refusal of a table reaching below Vds = 0, where drain and source exchange roles.
inline constexpr std::string_view kNegativeVdsMessage =
    "tables are characterised at vds >= 0: below it drain and source exchange roles and the model's "
    "channel current, gm, gds and capacitances are those of the exchanged device; give a vds range "
    "of non-negative values";
// The message above when a vds bound of the configuration is negative.
std::optional<std::string> check_vds_forward(const LutConfig& cfg);

// `card` with the relative file names of its .include/.inc/.lib lines made absolute against
// the working directory (a .lib line with a single word defines a section and is kept).
std::string absolute_model_paths(std::string_view card);
// The configuration with every file it names made absolute, once, at the start of a
// generation: later netlists then never depend on a working directory.
LutConfig with_absolute_paths(LutConfig cfg);

// The chunk's Vgs range: index * step + start for both ends.
SweepRange chunk_range(const LutConfig& cfg, Chunk chunk);

// The model lines: `model_card` (global parameters first, as a kit expects), then the
// model file's .lib/.include line, the extra library sections and the `params` lines
// (`.param name=aunif(value, 0)`, a form ngspice takes over any kit definition).
std::string build_model_card(const LutConfig& cfg);
// The test bench. A PMOS is driven in magnitudes: its sources are connected source-first,
// so the swept values vgs, vds, vbs apply Vgs = -vgs, Vds = -vds, Vbs = -vbs and -i(Vds)
// is |Id|. `derivs` saves the model's channel current, gm and gds as well. The simulator's
// gmin is set to 0 (it shunts every junction, and the table holds the device's currents)
// and its current tolerance to 1e-18 A, so that sub-pA currents are resolved.
std::string build_netlist(const LutConfig& cfg, Chunk chunk, const OpMask& mask, std::string_view device,
                          double w, double l, double vbs, bool derivs = false);
// A three-point Vgs sweep that saves `quantities` of `device` (OP names or gm/gds).
std::string build_probe_netlist(const LutConfig& cfg, std::string_view op_name, std::string_view device);
std::string build_probe_netlist(const LutConfig& cfg, const std::vector<std::string>& quantities,
                                std::string_view device);
std::vector<std::string> build_multi_vbs_commands(const LutConfig& cfg, Chunk chunk);
std::vector<std::string> build_all_chunks_commands(const LutConfig& cfg, const std::vector<Chunk>& chunks);
std::vector<std::string> build_return_vectors(std::size_t n_vbs, std::string_view device, const OpMask& mask,
                                              bool derivs = false);
std::vector<std::string> build_return_vectors_all(std::size_t n_chunks, std::size_t n_vbs,
                                                  std::string_view device, const OpMask& mask,
                                                  bool derivs = false);
// ceil(n / k)-sized ranges covering 0 .. n-1 (k >= 1; k = 0 is treated as 1).
std::vector<Chunk> chunk_indices(std::size_t n, std::size_t k);
// Did ngspice refuse to `alter` a source (or otherwise choke on the multi-plot request)?
bool is_alter_failure(const SimulationResponse& resp);
// The transistor name in the "listing e" expanded deck ("m.x1.m0", "M3"), if any.
std::optional<std::string> extract_mosfet_name(const std::vector<std::string>& lines);
// First vector whose name equals `name` ignoring ASCII case.
const VectorData* find_vector(const std::vector<VectorData>& vectors, std::string_view name);

// With `derivs`, the channel current, gm and gds are taken when all three vectors are there
// in full, else left empty.
Result<VbsData> extract_chunk_for_prefix(const SimulationResponse& resp, std::string_view prefix,
                                         std::size_t n_vgs, std::size_t n_vds, std::string_view device,
                                         const OpMask& mask, bool derivs = false);
Result<std::vector<VbsData>> extract_all_vbs(const SimulationResponse& resp, std::size_t n_vbs,
                                             std::size_t n_vgs, std::size_t n_vds, std::string_view device,
                                             const OpMask& mask, bool derivs = false);
Result<std::vector<std::vector<VbsData>>> extract_all_chunks_vbs(
    const SimulationResponse& resp, std::size_t n_chunks, std::size_t n_vbs,
    const std::vector<std::size_t>& chunk_vgs_counts, std::size_t n_vds, std::string_view device,
    const OpMask& mask, bool derivs = false);

// ngspice's warnings about the circuit and its models in a request's log ("unrecognized
// parameter (vth0) - ignored", "Warning: ...", "Model issue ..."), without the stream
// prefix, each once, in log order.
std::vector<std::string> ngspice_warnings(const std::vector<std::string>& log);

}  // namespace valko::lut
