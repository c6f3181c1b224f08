// The interpolant along Vgs that every look-up of a table uses, and its inverse.
//
// Between two neighbouring Vgs grid points a quantity follows a monotone rational quadratic
// (Gregory and Delbourgo's): it passes through both grid values with given slopes at
// them, and for slopes of the sign of the secant it runs monotonically from one value to
// the other, so a value between them is reached exactly once and its gate voltage is the
// root of a quadratic. The slopes are the five-point derivative of the grid values (a
// fourth-order estimate), set to 0 where a neighbouring secant has the other sign or is
// flat (at a peak of the grid values). Where the values change by more than a factor of
// two over the points a piece reads (a current below threshold, exponential in Vgs) the
// piece runs on the log of the value.
//
// Measured against 0.5 mV ngspice sweeps (45 nm cards and a binned 4.5 kit, 25 mV grid,
// L = 1 um): Id/W at gm/Id = 10, 15, 20 within 0.013 %, against 0.24-1.8 % for linear
// interpolation in gm/Id and up to 0.064 % for monotone cubic (PCHIP) pieces; valko._lookup
// has the whole comparison.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace valko::lut::vgs {

// The Vgs grid and what the pieces need from it: the five-point derivative weights of
// every node and the window of nodes each interval reads.
class Axis {
 public:
  // `x` strictly ascending, at least one point (checked by the caller).
  explicit Axis(std::span<const double> x);

  std::size_t size() const { return x_.size(); }
  double at(std::size_t i) const { return x_[i]; }
  // Interval j (0 .. n - 2) holding v and the fraction t in [0, 1] along it; v is clamped
  // to the axis. A grid value is its own interval at t = 0, the last one interval n - 2 at 1.
  std::pair<std::size_t, double> locate(double v) const;
  // First node of the values interval j reads, and how many it reads (min(n, 6)).
  std::size_t window_start(std::size_t j) const;
  std::size_t window() const { return m_; }
  // The slope at node k (per unit of Vgs) of the values z, where z[i] is node first + i.
  double slope(std::size_t k, const double* z, std::size_t first) const;

 private:
  std::vector<double> x_;
  std::size_t m_ = 0, p_ = 0;
  std::vector<std::size_t> d_start_;  // per node: first node of its derivative stencil
  std::vector<double> d_weight_;      // per node: p_ weights
  std::vector<double> inv_h_;         // per interval: 1 / its width
  double step_ = 0;                   // the spacing of a uniform axis, else 0
  double inv_step_ = 0;
};

enum class Form : std::uint8_t {
  Value,  // the value itself
  Log,    // the log of the value (all values of the window positive)
  Gap,    // an end is not finite: only the other end is known
};

struct Piece {
  // value = y0 + dz f (Value) or y0 exp(dz f) (Log), f = (t^2 + a w) / (1 + b w), w = t (1 - t);
  // a and c = b + 2 - a are the end slopes over the secant (both >= 0).
  double y0 = 0, y1 = 0, dz = 0, a = 0, b = 0;
  // 1 for the Log form, else 0: pieces of both forms alternate along a curve, and a select
  // by this weight costs less than the branch mispredicted at every change
  double log = 0;
  Form form = Form::Value;
};

// The piece of interval j from the values of nodes window_start(j) .. + window() - 1.
Piece make_piece(const Axis& axis, std::size_t j, const double* values);
// The piece at fraction t; both ends exactly.
double piece_value(const Piece& p, double t);
// The fraction at which the piece takes `target`, which lies between its ends; t = 0 and 1
// exactly for the end values.
double piece_solve(const Piece& p, double target);

// One curve (a value per grid node) at the gate voltages v (inside the axis).
void eval_curve(const Axis& axis, std::span<const double> curve, std::span<const double> v,
                std::span<double> out);
// One curve per query: row i of `values` (row length `width`) holds nodes first[i] ..
// first[i] + width - 1 of query i's curve, and must cover the window of the interval holding v[i].
Status<std::string> eval_rows(const Axis& axis, std::span<const double> values, std::size_t width,
                              std::span<const std::int64_t> first, std::span<const double> v,
                              std::span<double> out);

// The gate voltage at which the curve takes each target, on its branch: the nodes marked in
// `keep`, along which the curve is strictly monotonic. Between two neighbouring kept nodes
// the root lies on the first interval whose ends bracket the target. NaN for a target
// outside the branch's values.
void solve_curve(const Axis& axis, std::span<const double> curve, std::span<const std::uint8_t> keep,
                 std::span<const double> targets, std::span<double> out);
// The same with one curve (row of `values`, n long) and branch (row of `keep`) per target.
void solve_rows(const Axis& axis, std::span<const double> values, std::span<const std::uint8_t> keep,
                std::span<const double> targets, std::span<double> out);

}  // namespace valko::lut::vgs
