// DC operating point of one BSIM4 device with RDSMOD = 1 series resistances: a
// two-unknown Newton-Raphson over the internal drain and source nodes, with gmin
// stepping and, as a fallback, source stepping.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "bsim4/bsim4_standalone.h"

namespace valko::bsim4 {

struct SolverSettings {
  unsigned max_iter = 100;
  double tol_current = 1e-12;
  double tol_voltage = 1e-6;
  double gmin_start = 1e-2;
  double gmin_final = 1e-12;
  unsigned gmin_steps = 10;
  unsigned source_steps = 10;
  // Where the VALKO_NR_DEBUG lines (a failed gmin step) go, one line without a line
  // feed; none: nowhere. The caller hands them to its log.
  std::function<void(const std::string&)> trace;
};

struct SolveResult {
  bool converged = false;
  unsigned iterations = 0;
  double vgs_int = 0, vds_int = 0, vbs_int = 0;
  double vd_int = 0, vs_int = 0;
  double ids = 0, gm = 0, gds = 0, gmbs = 0, vth = 0, vdsat = 0;
};

struct NewtonStart {
  double vg, vd, vs, vb;
  double gmin;
  double vd_guess, vs_guess;
};

SolveResult newton_iteration(const SolverSettings& s, Bsim4InstanceHandle* inst, const NewtonStart& start);
SolveResult source_stepping(const SolverSettings& s, Bsim4InstanceHandle* inst, double vg, double vd,
                            double vs, double vb);
SolveResult dc_operating_point(const SolverSettings& s, Bsim4InstanceHandle* inst, double vg, double vd,
                               double vs, double vb);

// Sweep point count: round((stop - start) / step) + 1; a negative or undefined ratio
// counts as one point, a ratio too large for 64 bits gives none.
std::uint64_t sweep_point_count(double start, double stop, double step);

}  // namespace valko::bsim4
