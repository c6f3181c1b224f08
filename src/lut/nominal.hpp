// Tables are characterised at the model's nominal values. A random function (agauss, gauss,
// aunif, unif, limit) that reaches the device with a non-zero spread makes every netlist
// ngspice reads a different device: two generations of one configuration would differ and
// a cached table would keep one draw for good. Such a model is found before anything is
// simulated, from the model lines read as ngspice reads them, and refused with the draw
// named and the switch that turns it off (a kit's mismatch flag, set in `params`).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "bsim4/model_parser.hpp"
#include "lut/mod.hpp"
#include "lut/report.hpp"

namespace valko::lut {

// A draw that reaches the characterised device, and what it changes there.
struct RandomReach {
  // "model nch.2 parameter vth0", "instance m0 of subcircuit nfet parameter delvto", ...
  std::string target;
  std::string expr;  // the target's expression
  bsim4::RandomDraw draw;
};

struct RandomAnalysis {
  std::vector<RandomReach> reach;  // none: every value the device sees is nominal
  // Global parameters that are 1 and reach a draw (a switch's usual form), candidates for
  // turning the draws off; sorted.
  std::vector<std::string> switches;
  // The global parameters that hold the draws, with their nominal values; sorted.
  std::vector<std::pair<std::string, double>> nominal;
  std::optional<std::string> unchecked;  // why the model lines could not be read, if so
};

// The draws that reach the device of `cfg` at any of its widths and lengths, `params`
// applied. The model lines are those the netlists hold (build_model_card), relative names
// from the working directory. The device is the card ngspice picks by W and L (every bin of
// the name when that cannot be known, e.g. under `.option scale`); with `subcircuit`, the
// subcircuit `model_name` instantiated with the width and length parameters, and whatever
// its parameters, instances, models and inner subcircuits draw; with `subcircuit_name`
// (the native path's wrapper) that subcircuit as well.
RandomAnalysis analyse_random(const LutConfig& cfg);

// The refusal of a configuration whose device draws random values (a Bsim4Model error, a
// ModelError in Python): each draw with what it reaches and where it stands, and the
// `params` that turn the draws off (the switches found by setting each to 0), else the
// nominal values to give the parameters that hold the draws. Passes when nothing random
// reaches the device; when the model lines cannot be read, says so on `log` (a warning) and
// passes, leaving the reading to the generation.
Status<> check_nominal(const LutConfig& cfg, const LogSink& log);

}  // namespace valko::lut
