// gm/Id sizing over a transistor table: pick L and Vgs at a fixed Vds (interpolating
// between grid points) for gm/Id and gain targets, then scale W to the drain-current target.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "lut/mod.hpp"
#include "base/result.hpp"

namespace valko::gm_id {

enum class ConstraintKind { GmId, Gain, Ids };
std::string_view constraint_name(ConstraintKind k);  // "gm_id", "gain", "ids"

struct Constraint {
  ConstraintKind kind;
  double target;
};

struct DesignResult {
  std::vector<std::pair<std::string, double>> constraint_errors;
  double w = 0, l = 0, id = 0, vgs = 0, vds = 0, gm = 0, gds = 0, gm_over_id = 0, gain = 0;
  double vbs = 0;  // the table's Vbs the design is at (a magnitude convention as vgs, vds)
  // How the values were obtained: "table" (read off the grid), or the evaluator that
  // simulated the sized device ("native", "ngspice"), with the number of device evaluations.
  std::string source = "table";
  int evaluations = 0;
};

// Relative miss of a gain target beyond which the table solver calls it unreachable.
inline constexpr double kGainTolerance = 0.03;

struct DesignOptions {
  std::optional<double> vds;        // default: the middle point of the Vds axis
  std::optional<double> gm_id_min;  // a bound is enabled when present
  std::optional<double> gm_id_max;
  std::optional<double> id_min;  // default 1e-12 A
  // Return the closest point with its constraint_errors instead of failing when the table
  // cannot meet a target.
  bool best_effort = false;
};

// The (width, Vbs) block design() searches, from the optional targets. Every target must lie
// in the table: vds within the Vds axis (design interpolates along it), width within the
// width axis (the nearest width is used; lower index on ties), vbs on one of the table's Vbs
// values (design does not interpolate in Vbs). Otherwise the error names the table's range.
struct Block {
  std::size_t w_index = 0, vbs_index = 0;
};
Result<Block, std::string> pick_block(const lut::TransistorLut& t, std::optional<double> width,
                                      std::optional<double> vbs, std::optional<double> vds);

// Searches the (w_index, vbs_index) block of the table. A table holds magnitudes (a PMOS one
// included), so drain currents must be positive; a block without any positive current at
// the design Vds is refused rather than sized to a negative width. Failures are SimulationFailed
// with the message ("LUT is empty", "No operating point found for gm/Id = ...").
Result<DesignResult> solve_design(const lut::TransistorLut& t, std::size_t w_index, std::size_t vbs_index,
                                  const std::vector<Constraint>& constraints, const DesignOptions& opt);

// A field at fractional (L, Vgs, Vds) position: linear along Vds, then bilinear in (L, Vgs).
// The block must span the table's L and Vgs axes.
double trilinear_lut(const lut::TransistorLut& t, const lut::Grid5& field, std::size_t w_index,
                     std::size_t vbs_index, double l, double g, double d);

// Fractional index of `vds` on an ascending axis, clamped to its ends.
double vds_position(const std::vector<double>& axis, double vds);

}  // namespace valko::gm_id
