/*
 * Finds the DC operating point of one BSIM4 device whose series drain and source resistances put
 * internal nodes between its terminals and the intrinsic device. dc_operating_point evaluates once
 * at the terminal voltages, and with no positive resistance that evaluation is the answer.
 * Otherwise it steps gmin down from gmin_start to gmin_final, and each newton_iteration starts
 * from the internal nodes of the last converged step. Any failed step falls back to
 * source_stepping, which solves at rising fractions of the whole bias. sweep_point_count stands
 * apart and counts the points of a sweep.
 */
#include "bsim4/solver.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "bsim4/native.hpp"
#include "base/format.hpp"

namespace valko::bsim4 {

namespace {

// max that keeps the first operand when the comparison is undefined (NaN).
double max_first(double a, double b) { return (b > a) ? b : a; }

// Keeps the iteration count and the last node voltages, but converged stays false and every
// current and voltage output stays zero.
SolveResult failed(unsigned iterations, double vd_int, double vs_int) {
  SolveResult r;
  r.iterations = iterations;
  r.vd_int = vd_int;
  r.vs_int = vs_int;
  return r;
}

}  // namespace

// x is the internal drain and y the internal source; fd and fs are the currents leaving each node
// through the device, the junction, the resistor to its terminal and gmin to ground.
SolveResult newton_iteration(const SolverSettings& s, Bsim4InstanceHandle* inst, const NewtonStart& st) {
  double x = st.vd_guess, y = st.vs_guess;
  const double g = st.gmin;
  SolveResult rec;
  for (unsigned it = 1; it <= s.max_iter; it++) {
    Bsim4DcResults r{};
    if (bsim4_eval_dc_intrinsic(inst, &r, st.vg - y, x - y, st.vb - y, kNominalTemp) != 0)
      return failed(it, x, y);
    // A zero or negative resistance gives no conductance, so that node hangs only on the device
    // and gmin.
    double gd = r.rd > 0 ? 1.0 / r.rd : 0.0;
    double gs = r.rs > 0 ? 1.0 / r.rs : 0.0;
    double gsum = r.gm + r.gds + r.gmbs;
    double fd = r.ids + r.cbd + gd * (x - st.vd) + g * x;
    double fs = r.cbs - r.ids + gs * (y - st.vs) + g * y;
    double j11 = r.gds + gd + r.gbd + g, j12 = -gsum - r.gbd;
    double j21 = -r.gds - r.gbd, j22 = r.gbs + gsum + gs + r.gbd + g;
    // A near-zero determinant means a singular Jacobian; the step stops rather than divide by it.
    double det = j11 * j22 - j21 * j12;
    if (std::fabs(det) < 1e-30) return failed(it, x, y);
    double dx = (j12 * fs - j22 * fd) / det;
    double dy = (j21 * fd - j11 * fs) / det;
    double y_new = y + dy;
    double vds_prev = x - y;
    double vds_new = (x + dx) - y_new;
    // Only the change in vds is limited, to 3.5 V a step: from 0.2 V, a step to 5.0 V becomes 3.7
    // V, while the source keeps its full step.
    if (vds_new > vds_prev + 3.5) vds_new = vds_prev + 3.5;
    if (vds_new < vds_prev - 3.5) vds_new = vds_prev - 3.5;
    double x_new = y_new + vds_new;

    // Node voltages are this step's new ones, but the currents come from the evaluation at the
    // previous ones.
    rec.iterations = it;
    rec.vgs_int = st.vg - y_new;
    rec.vds_int = x_new - y_new;
    rec.vbs_int = st.vb - y_new;
    rec.vd_int = x_new;
    rec.vs_int = y_new;
    rec.ids = r.ids;
    rec.gm = r.gm;
    rec.gds = r.gds;
    rec.gmbs = r.gmbs;
    rec.vth = r.vth;
    rec.vdsat = r.vdsat;

    double rmax = max_first(std::fabs(fd), std::fabs(fs));
    double umax = max_first(std::fabs(dx), std::fabs(dy));
    if (umax < s.tol_voltage && rmax < s.tol_current) {
      rec.converged = true;
      return rec;
    }
    x = x_new;
    y = y_new;
  }
  return failed(s.max_iter, x, y);
}

SolveResult source_stepping(const SolverSettings& s, Bsim4InstanceHandle* inst, double vg, double vd,
                            double vs, double vb) {
  double a = vs, b = vs;
  for (unsigned k = 1; k <= s.source_steps; k++) {
    // With source_steps = 10, alpha runs 0.1, 0.2, up to 1.0; a failed stage is returned at once.
    double alpha = double(k) / double(s.source_steps);
    SolveResult r = newton_iteration(
        s, inst, {alpha * vg, alpha * vd, alpha * vs, alpha * vb, s.gmin_final, alpha * a, alpha * b});
    if (!r.converged) return r;
    a = r.vd_int;
    b = r.vs_int;
  }
  // One more full-bias solve starts from the nodes of the last stage.
  return newton_iteration(s, inst, {vg, vd, vs, vb, s.gmin_final, a, b});
}

SolveResult dc_operating_point(const SolverSettings& s, Bsim4InstanceHandle* inst, double vg, double vd,
                               double vs, double vb) {
  Bsim4DcResults r{};
  // A bias that evaluates to a non-finite current (NaN voltages, say) is a failed
  // evaluation, not a converged operating point.
  if (bsim4_eval_dc_intrinsic(inst, &r, vg - vs, vd - vs, vb - vs, kNominalTemp) != 0 ||
      !std::isfinite(r.ids))
    return SolveResult{};
  if (!(r.rs > 0) && !(r.rd > 0)) {
    SolveResult out;
    out.converged = true;
    out.iterations = 1;
    out.vgs_int = vg - vs;
    out.vds_int = vd - vs;
    out.vbs_int = vb - vs;
    out.vd_int = vd;
    out.vs_int = vs;
    out.ids = r.ids;
    out.gm = r.gm;
    out.gds = r.gds;
    out.gmbs = r.gmbs;
    out.vth = r.vth;
    out.vdsat = r.vdsat;
    return out;
  }
  // The 1e-3 S floor bounds the first guess: rd = 10 kOhm gives 1e-4 S, raised to 1e-3, so 1 mA
  // lowers vd by 1 V, not 10 V.
  double gd = r.rd > 0 ? std::fmax(1.0 / r.rd, 1e-3) : 1e-3;
  double gs = r.rs > 0 ? std::fmax(1.0 / r.rs, 1e-3) : 1e-3;
  double vd_cur = vd - std::fabs(r.ids) / gd;
  double vs_cur = vs + std::fabs(r.ids) / gs;
  for (unsigned k = 0; k <= s.gmin_steps; k++) {
    // A geometric schedule: 10 steps from 1e-2 to 1e-12 give 1e-2, 1e-3, and so on down to 1e-12.
    double gmin = s.gmin_start * std::pow(s.gmin_final / s.gmin_start, double(k) / double(s.gmin_steps));
    SolveResult a = newton_iteration(s, inst, {vg, vd, vs, vb, gmin, vd_cur, vs_cur});
    if (a.converged) {
      vd_cur = a.vd_int;
      vs_cur = a.vs_int;
      continue;
    }
    if (s.trace && std::getenv("VALKO_NR_DEBUG")) {
      std::string line = "[NR] gmin=" + fmt::exp(gmin, 2) + " FAILED after " + std::to_string(a.iterations) +
                         " iters  vg=" + fmt::fixed(vg, 3) + " vd=" + fmt::fixed(vd, 3) +
                         " vs=" + fmt::fixed(vs, 3) + " vb=" + fmt::fixed(vb, 3) +
                         "  vd_cur=" + fmt::fixed(vd_cur, 4) + " vs_cur=" + fmt::fixed(vs_cur, 4);
      s.trace(line);
    }
    return source_stepping(s, inst, vg, vd, vs, vb);
  }
  SolveResult fin = newton_iteration(s, inst, {vg, vd, vs, vb, s.gmin_final, vd_cur, vs_cur});
  if (fin.converged) return fin;
  return source_stepping(s, inst, vg, vd, vs, vb);
}

std::uint64_t sweep_point_count(double start, double stop, double step) {
  // From 0 to 1 in steps of 0.1, the ratio is 10, which gives 11 points.
  double ratio = (stop - start) / step;
  if (!(ratio >= 0.0)) return 1;  // negative or NaN
  double n = std::round(ratio) + 1.0;
  // n must lie below 2^64 to fit the cast.
  if (!(n < 18446744073709551616.0)) return 0;
  return static_cast<std::uint64_t>(n);
}

}  // namespace valko::bsim4
