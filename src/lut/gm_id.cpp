/*
 * Sizes a transistor from a characterisation table by the gm/Id method. pick_block turns optional
 * width, Vbs and Vds targets into one (width, Vbs) block and rejects any target that lies off the
 * table. solve_design checks that block's axes and grid shapes and interpolates id, gm and gds at
 * the design Vds into (L, Vgs) planes. It then searches those planes for gm/Id and gain targets,
 * reads the chosen fractional position back bilinearly, and scales the width so the current meets
 * an Ids target. trilinear_lut and vds_position apply the same fractional-index interpolation to a
 * whole table.
 */
#include "lut/gm_id.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.hpp"

namespace valko::gm_id {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using lut::Grid5;
using lut::TransistorLut;

// A fractional axis position split into two neighbouring grid indices and the weight t of the
// upper one; t falls outside 0..1 when the position lies beyond an end.
struct Split {
  std::size_t i0, i1;
  double t;
};

// Lower grid index of a fractional position (clamped so that i0 + 1 stays on the axis),
// the upper one and the fraction beyond i0 (not clamped: ends extrapolate).
Split split(double x, std::size_t n) {
  std::size_t i0 = 0;
  if (n >= 2) {
    double f = std::floor(x);
    // Example: x = 3.7 on a 5-point axis gives i0 = 3 and t = 0.7. x = 4.5 also gives i0 = 3 but t
    // = 1.5, which extrapolates past the last segment. A negative x keeps i0 = 0 with a negative
    // t.
    if (f > 0) i0 = f >= static_cast<double>(n - 2) ? n - 2 : static_cast<std::size_t>(f);
  }
  // On a one-point axis i1 equals i0, so both weights land on the single value.
  std::size_t i1 = std::min(i0 + 1, n - 1);
  return {i0, i1, x - static_cast<double>(i0)};
}

double along_vds(const std::vector<double>& row, double d) {
  // Handled apart because the general path below reads row[i0 + 1], which a one-point row does not
  // have.
  if (row.size() == 1) return row[0];
  Split s = split(d, row.size());
  return (1 - s.t) * row[s.i0] + s.t * row[s.i0 + 1];
}

double axis_at(const std::vector<double>& axis, double x) {
  if (axis.size() == 1) return axis[0];
  Split s = split(x, axis.size());
  return (1 - s.t) * axis[s.i0] + s.t * axis[s.i1];
}

// Squared relative miss, so 110 against 100 gives 0.01; it is absolute when the target is about
// zero. A non-finite value scores 1e30, so any finite candidate beats it.
double achieved_error(double v, double target) {
  if (!std::isfinite(v)) return 1e30;
  double e = v - target;
  if (std::fabs(target) > 1e-30) e /= target;
  return e * e;
}

// Every value the search reads lies at the one design Vds, so the (L, Vgs) planes of id, gm
// and gds at that Vds are interpolated once up front; the search then runs on three compact
// arrays instead of re-interpolating scattered table rows (same arithmetic, same results).
struct Plane {
  // Row-major: the length index selects a row of ng Vgs entries.
  std::vector<double> v;
  std::size_t ng;
  double at(std::size_t l, std::size_t g) const { return v[l * ng + g]; }
};

// Each (L, Vgs) entry is that field's Vds row of block [w][b], interpolated at fractional position
// d.
Plane plane_at(const Grid5& f, std::size_t w, std::size_t b, std::size_t nl, std::size_t ng, double d) {
  Plane p{std::vector<double>(nl * ng), ng};
  for (std::size_t l = 0; l < nl; ++l)
    for (std::size_t g = 0; g < ng; ++g) p.v[l * ng + g] = along_vds(f[w][b][l][g], d);
  return p;
}

// The bilinear step of trilinear_lut on a plane already interpolated along Vds.
double bilinear(const Plane& p, std::size_t nl, double l, double g) {
  Split sl = split(l, nl);
  Split sg = split(g, p.ng);
  double f00 = p.at(sl.i0, sg.i0), f01 = p.at(sl.i0, sg.i1);
  double f10 = p.at(sl.i1, sg.i0), f11 = p.at(sl.i1, sg.i1);
  double a = sl.t, c = sg.t;
  return (1 - a) * (1 - c) * f00 + (1 - a) * c * f01 + a * (1 - c) * f10 + a * c * f11;
}

// Search state shared by both branches of solve_design: the three planes, the axis sizes, the
// minimum current at which a gm/Id is trusted, and the optional gm/Id bounds.
struct Ctx {
  std::size_t nl, ng;
  Plane id, gm, gds;
  double id_min;
  std::optional<double> lo, hi;

  // An absent bound never rejects a value.
  bool out_of_bounds(double gm_id) const { return (lo && gm_id < *lo) || (hi && gm_id > *hi); }

  // gm/Id over the Vgs axis; NaN where the current is below id_min.
  template <class IdGm>
  std::vector<double> curve(IdGm&& id_gm) const {
    std::vector<double> c(ng);
    for (std::size_t k = 0; k < c.size(); ++k) {
      auto [i, g] = id_gm(k);
      // The test uses the magnitude, but the stored ratio keeps the current's sign.
      c[k] = std::fabs(i) < id_min ? kNaN : g / i;
    }
    return c;
  }

  // The Vgs position where the curve crosses `target`, scanning down from the top.
  static std::optional<double> crossing(const std::vector<double>& c, double target) {
    // Pairs (k-1, k) run from the top down, so the pair returned is the highest-Vgs one that
    // brackets the target. Pairs touching a NaN (too little current) are skipped.
    for (std::size_t k = c.size(); k-- > 1;) {
      double a = c[k - 1], b = c[k];
      if (std::isnan(a) || std::isnan(b)) continue;
      if (std::min(a, b) <= target && target <= std::max(a, b)) {
        // Linear inside the pair: a = 10, b = 8 and target 9 at k = 3 give q = 0.5, so the
        // position is 2.5. A flat pair takes its midpoint.
        double q = std::fabs(a - b) <= 1e-30 ? 0.5 : std::clamp((a - target) / (a - b), 0.0, 1.0);
        if (std::isnan(q)) q = 0.5;  // infinite ends
        return static_cast<double>(k - 1) + q;
      }
    }
    return std::nullopt;
  }

  struct Point {
    double gain;
    bool ok;
  };
  // gm/Id bound check and gain at a fractional (l, g).
  Point evaluate(double l, double g) const {
    double i = bilinear(id, nl, l, g), m = bilinear(gm, nl, l, g), o = bilinear(gds, nl, l, g);
    // A zero current gives gm/Id 0, which the bounds then judge like any other value.
    double gm_id = std::fabs(i) > 1e-30 ? m / i : 0.0;
    if (out_of_bounds(gm_id)) return {0, false};
    // A vanishing gds counts as infinite gain; such a point stays feasible but scores 1e30 against
    // a gain target.
    return {std::fabs(o) > 1e-30 ? m / o : kInf, true};
  }
};

// True only when block [w][b] exists with nl lengths, each holding ng Vgs rows of nd Vds values,
// so every later index into it stays in range.
bool block_fits(const Grid5& f, std::size_t w, std::size_t b, std::size_t nl, std::size_t ng,
                std::size_t nd) {
  if (w >= f.size() || b >= f[w].size() || f[w][b].size() != nl) return false;
  for (const auto& rows : f[w][b]) {
    if (rows.size() != ng) return false;
    for (const auto& r : rows)
      if (r.size() != nd) return false;
  }
  return true;
}

}  // namespace

std::string_view constraint_name(ConstraintKind k) {
  switch (k) {
    case ConstraintKind::GmId: return "gm_id";
    case ConstraintKind::Gain: return "gain";
    case ConstraintKind::Ids: return "ids";
  }
  return "";
}

namespace {

// Tolerance for a target that equals an axis end or point up to rounding.
double slack(double lo, double hi) { return 1e-9 * (std::fabs(lo) + std::fabs(hi) + 1e-12); }

// Beyond ten values it prints the first eight, then "..." and the last one, so twelve values show
// v0 through v7, ..., v11.
std::string values_text(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    if (i == 8 && v.size() > 10) {
      out += "..., " + fmt::shortest(v.back());
      break;
    }
    out += fmt::shortest(v[i]);
  }
  return out + "]";
}

// A length for messages, in µm or nm with four significant digits ("4 µm", "390 nm").
std::string length_text(double l) {
  char buf[32];
  // Example: 3.9e-7 m is below one micrometre, so it prints as "390 nm".
  const bool um = std::fabs(l) >= 1e-6;
  std::snprintf(buf, sizeof buf, "%.4g", um ? l * 1e6 : l * 1e9);
  return std::string(buf) + (um ? " µm" : " nm");
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

std::optional<std::string> outside(const std::vector<double>& axis, double x, const char* name,
                                   const char* unit, const char* axis_name) {
  // The ends are taken by min and max, so this check does not depend on axis order; the axis must
  // not be empty.
  auto [lo_it, hi_it] = std::minmax_element(axis.begin(), axis.end());
  double lo = *lo_it, hi = *hi_it, tol = slack(lo, hi);
  // NaN is tested separately because it fails both range comparisons. A value within slack of an
  // end still counts as inside: about 1.8e-9 V on a 0 .. 1.8 V axis.
  if (std::isnan(x) || x < lo - tol || x > hi + tol)
    return std::string("design(): ") + name + " = " + fmt::shortest(x) + " " + unit +
           " is outside the table's " + axis_name + " range " + fmt::shortest(lo) + " .. " +
           fmt::shortest(hi) + " " + unit;
  return std::nullopt;
}

}  // namespace

Result<Block, std::string> pick_block(const TransistorLut& t, std::optional<double> width,
                                      std::optional<double> vbs, std::optional<double> vds) {
  if (t.widths.empty() || t.vbs_values.empty() || t.vds.empty())
    return err(std::string("design(): LUT is empty"));
  Block b;
  // Vds selects no block; it is only range-checked here because solve_design interpolates along
  // it.
  if (vds)
    if (auto m = outside(t.vds, *vds, "vds", "V", "Vds")) return err(std::move(*m));
  if (width) {
    if (auto m = outside(t.widths, *width, "width", "m", "width")) return err(std::move(*m));
    b.w_index = lut::nearest_index(t.widths, *width);
  }
  // With a single Vbs value, an absent vbs keeps index 0; with several, the caller must choose
  // one.
  if (!vbs && t.vbs_values.size() > 1)
    return err("design(): give vbs=: the table has " + std::to_string(t.vbs_values.size()) +
               " values of Vbs " + values_text(t.vbs_values) + " V");
  if (vbs) {
    std::size_t k = lut::nearest_index(t.vbs_values, *vbs);
    // The tolerance is relative to the nearest value plus 1e-12, so a Vbs of 0 accepts a miss of
    // only about 1e-12 V.
    double tol = slack(t.vbs_values[k], t.vbs_values[k]) + 1e-12;
    if (!(std::fabs(t.vbs_values[k] - *vbs) <= tol))
      return err("design(): vbs = " + fmt::shortest(*vbs) + " V is not one of the table's Vbs values " +
                 values_text(t.vbs_values) + " V (design does not interpolate in Vbs)");
    b.vbs_index = k;
  }
  return b;
}

double vds_position(const std::vector<double>& axis, double vds) {
  const std::size_t n = axis.size();
  // Unlike split, this clamps: a Vds below the first point gives 0, and one above the last gives n
  // - 1.
  if (n <= 1 || vds <= axis[0]) return 0.0;
  if (vds >= axis[n - 1]) return static_cast<double>(n - 1);
  std::size_t m = static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), vds) - axis.begin());
  // lower_bound finds the first point not below vds, and the segment starts one before it. On axis
  // 0, 0.5, 1.0, 1.5, vds = 0.7 gives k = 1 and position 1.4; vds = 1.0 gives k = 1 and position
  // 2.0.
  std::size_t k = std::min(m == 0 ? 0 : m - 1, n - 2);
  return static_cast<double>(k) + std::clamp((vds - axis[k]) / (axis[k + 1] - axis[k]), 0.0, 1.0);
}

double trilinear_lut(const TransistorLut& t, const Grid5& f, std::size_t w, std::size_t b, double l, double g,
                     double d) {
  // Same arithmetic as plane_at followed by bilinear, but it reads four Vds rows of the full table
  // on every call; w and b are not range-checked here.
  Split sl = split(l, t.lengths.size());
  Split sg = split(g, t.vgs.size());
  const auto& block = f[w][b];
  double f00 = along_vds(block[sl.i0][sg.i0], d), f01 = along_vds(block[sl.i0][sg.i1], d);
  double f10 = along_vds(block[sl.i1][sg.i0], d), f11 = along_vds(block[sl.i1][sg.i1], d);
  double a = sl.t, c = sg.t;
  return (1 - a) * (1 - c) * f00 + (1 - a) * c * f01 + a * (1 - c) * f10 + a * c * f11;
}

Result<DesignResult> solve_design(const TransistorLut& t, std::size_t w_index, std::size_t vbs_index,
                                  const std::vector<Constraint>& constraints, const DesignOptions& opt) {
  auto fail = [](std::string m) { return err(Error(ErrorCode::SizingFailed, std::move(m))); };
  if (constraints.empty()) return fail("at least one constraint is required");
  const std::size_t nl = t.lengths.size(), ng = t.vgs.size(), nd = t.vds.size();
  if (nl == 0 || ng == 0 || nd == 0 || w_index >= t.widths.size() || vbs_index >= t.vbs_values.size())
    return fail("LUT is empty");
  // Axes a search can trust: finite and strictly ascending (a damaged file can hold a NaN
  // length or a reversed Vgs axis, which would give a NaN or a wrong answer silently).
  for (auto [axis, name] : {std::pair{&t.widths, "width"},
                            {&t.vbs_values, "Vbs"},
                            {&t.lengths, "length"},
                            {&t.vgs, "Vgs"},
                            {&t.vds, "Vds"}}) {
    for (std::size_t i = 0; i < axis->size(); ++i)
      if (!std::isfinite((*axis)[i]) || (i > 0 && !((*axis)[i] > (*axis)[i - 1])))
        return fail(std::string("the table's ") + name + " axis is not finite and strictly ascending");
  }
  // The axis is already known to ascend, so checking the first length covers them all.
  if (t.lengths.front() <= 0) return fail("the table has a length that is not positive");
  // A table read from a damaged cache file may not match its axes; never index past it.
  for (auto [f, name] : {std::pair{&t.id, "id"}, {&t.gm, "gm"}, {&t.gds, "gds"}})
    if (!block_fits(*f, w_index, vbs_index, nl, ng, nd))
      return fail(std::string("LUT grid '") + name + "' does not match the table's axes");

  std::optional<double> gm_id_target, gain_target, ids_target;
  // When a kind repeats, the last target of that kind is the one used. An Ids target only scales
  // the width after the search.
  for (const auto& c : constraints) {
    if (c.kind == ConstraintKind::GmId) gm_id_target = c.target;
    if (c.kind == ConstraintKind::Gain) gain_target = c.target;
    if (c.kind == ConstraintKind::Ids) ids_target = c.target;
  }

  // The default is the point at index nd / 2: the middle of five points, or the upper middle of
  // four.
  const double vds = opt.vds ? *opt.vds : t.vds[nd / 2];
  if (auto m = outside(t.vds, vds, "vds", "V", "Vds")) return fail(std::move(*m));
  const double d = vds_position(t.vds, vds);
  Ctx ctx{nl,
          ng,
          plane_at(t.id, w_index, vbs_index, nl, ng, d),
          plane_at(t.gm, w_index, vbs_index, nl, ng, d),
          plane_at(t.gds, w_index, vbs_index, nl, ng, d),
          opt.id_min.value_or(1e-12),
          opt.gm_id_min,
          opt.gm_id_max};
  {
    // Magnitudes only: a block without a positive current is of a device characterised
    // with the wrong polarity (a PMOS swept with NMOS signs), never something to size.
    bool any_positive = false;
    for (double v : ctx.id.v) any_positive = any_positive || v > 0;
    if (!any_positive)
      return fail("the table holds no positive drain current at Vds = " + fmt::shortest(vds) +
                  " V; tables hold magnitudes (for a PMOS: Vsg, Vsd and |Id|)");
  }

  // Fractional length and Vgs indices; each branch below sets them and the final read interpolates
  // there.
  double pos_l = 0, pos_g = 0;
  // The highest and lowest gain among the points the search could choose, and where, to
  // name what the table reaches when a gain target is out of it.
  struct Reach {
    double hi = -kInf, lo = kInf, l_hi = 0, l_lo = 0;
    void add(double gain, double l) {
      if (!std::isfinite(gain)) return;
      if (gain > hi) hi = gain, l_hi = l;
      if (gain < lo) lo = gain, l_lo = l;
    }
  } reach;
  // Whether any point passed both the id_min test and the gm/Id bounds.
  bool any_point = false;
  if (gm_id_target) {
    const double target = *gm_id_target;
    struct Candidate {
      std::size_t l;
      double g, gain;
    };
    std::vector<Candidate> candidates;
    // Each grid length contributes at most one candidate: its highest-Vgs crossing, kept only if
    // the interpolated point is within the bounds. Candidates therefore stay in ascending length
    // order.
    for (std::size_t j = 0; j < nl; ++j) {
      auto c = ctx.curve([&](std::size_t k) { return std::pair{ctx.id.at(j, k), ctx.gm.at(j, k)}; });
      auto g = Ctx::crossing(c, target);
      if (!g) continue;
      auto p = ctx.evaluate(static_cast<double>(j), *g);
      if (!p.ok) continue;
      candidates.push_back({j, *g, p.gain});
      reach.add(p.gain, t.lengths[j]);
      any_point = true;
    }
    if (candidates.empty()) {
      std::string m =
          "gm/Id = " + fmt::fixed(target, 2) + " V⁻¹ is not reachable at Vds = " + number_text(vds) + " V";
      // A target outside the bounds can never be accepted, so the bounds are named as the cause.
      if (ctx.out_of_bounds(target))
        return fail(m + ": it lies outside gm_id_min/gm_id_max (" +
                    (opt.gm_id_min ? number_text(*opt.gm_id_min) : "-") + " .. " +
                    (opt.gm_id_max ? number_text(*opt.gm_id_max) : "-") + " V⁻¹)");
      // The extreme gm/Id of every length's curve, to say what the table can do instead.
      double hi = -kInf, lo = kInf, l_hi = 0, l_lo = 0;
      for (std::size_t j = 0; j < nl; ++j) {
        auto c = ctx.curve([&](std::size_t k) { return std::pair{ctx.id.at(j, k), ctx.gm.at(j, k)}; });
        for (double v : c) {
          if (!(std::isfinite(v) && v > 0)) continue;
          if (v > hi) hi = v, l_hi = t.lengths[j];
          if (v < lo) lo = v, l_lo = t.lengths[j];
        }
      }
      // hi < lo means no curve held a finite positive gm/Id value.
      if (hi < lo) return fail(m + ": no point carries a current of at least id_min");
      if (target > hi)
        return fail(m + ": at most " + fmt::fixed(hi, 2) + " V⁻¹ (at L = " + length_text(l_hi) + ")");
      if (target < lo)
        return fail(m + ": at least " + fmt::fixed(lo, 2) + " V⁻¹ (at L = " + length_text(l_lo) + ")");
      return fail(m + ": no length's curve crosses it within gm_id_min/gm_id_max");
    }
    // Without a gain target, the shortest grid length that has an accepted crossing wins.
    if (!gain_target) {
      pos_l = static_cast<double>(candidates[0].l);
      pos_g = candidates[0].g;
    } else {
      const double gt = *gain_target;
      std::size_t best = 0;
      double best_err = achieved_error(candidates[0].gain, gt);
      for (std::size_t i = 1; i < candidates.size(); ++i) {
        double e = achieved_error(candidates[i].gain, gt);
        if (e < best_err) {
          best_err = e;
          best = i;
        }
      }
      // Refine between lengths: gm/Id curves at fractional L around the best length.
      const double l_star = static_cast<double>(candidates[best].l);
      pos_l = l_star;
      pos_g = candidates[best].g;
      // The refinement spans half a length step each way, clamped to the axis, at 33 positions.
      // Curves there are built from bilinear values at integer Vgs indices, and a position
      // replaces the best only when it is strictly closer.
      const double lo = std::max(l_star - 0.5, 0.0);
      const double hi = std::min(l_star + 0.5, static_cast<double>(nl - 1));
      for (int s = 0; s <= 32; ++s) {
        const double l = lo + s * (hi - lo) / 32;
        auto c = ctx.curve([&](std::size_t k) {
          double g = static_cast<double>(k);
          return std::pair{bilinear(ctx.id, nl, l, g), bilinear(ctx.gm, nl, l, g)};
        });
        auto g = Ctx::crossing(c, target);
        if (!g) continue;
        auto p = ctx.evaluate(l, *g);
        if (!p.ok) continue;
        double e = achieved_error(p.gain, gt);
        if (e < best_err) {
          best_err = e;
          pos_l = l;
          pos_g = *g;
        }
      }
    }
  } else {
    double best_cost = kInf;
    // Without a gm/Id target, only grid points are read and nothing is interpolated.
    for (std::size_t j = 0; j < nl; ++j)
      for (std::size_t k = 0; k < ng; ++k) {
        double id = ctx.id.at(j, k);
        if (std::fabs(id) < ctx.id_min) continue;
        double gm = ctx.gm.at(j, k);
        double gds = ctx.gds.at(j, k);
        if (ctx.out_of_bounds(gm / id)) continue;
        double gain = std::fabs(gds) > 1e-30 ? gm / gds : kInf;
        reach.add(gain, t.lengths[j]);
        any_point = true;
        // Without a gain target every cost is 0, so the strict comparison keeps the first valid
        // point: the lowest length index, then the lowest Vgs index.
        double cost = gain_target ? achieved_error(gain, *gain_target) : 0.0;
        if (cost < best_cost) {
          best_cost = cost;
          pos_l = static_cast<double>(j);
          pos_g = static_cast<double>(k);
        }
      }
  }

  // The gm/Id branch has already returned when it had no candidate, so this failure comes only
  // from the grid search. With best_effort, its untouched start (0, 0) is used.
  if (!any_point && !opt.best_effort)
    return fail("no point of the table has gm/Id within gm_id_min/gm_id_max (" +
                (opt.gm_id_min ? number_text(*opt.gm_id_min) : std::string("-")) + " .. " +
                (opt.gm_id_max ? number_text(*opt.gm_id_max) : std::string("-")) +
                " V⁻¹) and Id >= " + number_text(ctx.id_min) + " A at Vds = " + number_text(vds) +
                " V (best_effort=True returns the closest point instead)");

  // Final evaluation at the chosen position.
  double id = bilinear(ctx.id, nl, pos_l, pos_g), gm = bilinear(ctx.gm, nl, pos_l, pos_g),
         gds = bilinear(ctx.gds, nl, pos_l, pos_g);
  DesignResult r;
  r.l = axis_at(t.lengths, pos_l);
  r.vgs = axis_at(t.vgs, pos_g);
  r.vds = vds;
  r.vbs = t.vbs_values[vbs_index];
  const double w_lut = t.widths[w_index];
  // Example: w_lut = 1 µm, id = 10 µA and a 50 µA target give w = 5 µm and scale 5, applied to id,
  // gm and gds. Without an Ids target, or with id at most 1e-18 A, the table width stays.
  r.w = (ids_target && std::fabs(id) > 1e-18) ? w_lut * *ids_target / id : w_lut;
  const double scale = r.w / w_lut;
  r.id = scale * id;
  r.gm = scale * gm;
  r.gds = scale * gds;
  // Both ratios are computed from unscaled values, since the scale cancels in each.
  r.gm_over_id = std::fabs(id) > 1e-18 ? gm / id : 0.0;
  r.gain = std::fabs(gds) > 1e-18 ? gm / gds : kInf;
  // Example: for a target of 100, the 3% tolerance accepts gains from 97 to 103.
  if (gain_target && !opt.best_effort &&
      !(std::fabs(r.gain - *gain_target) <= kGainTolerance * *gain_target)) {
    std::string m = "gain " + number_text(*gain_target) + " is not reachable";
    if (gm_id_target) m += " with gm/Id = " + number_text(*gm_id_target) + " V⁻¹";
    m += " at Vds = " + number_text(vds) + " V: ";
    // reach holds only grid-length candidates or grid points, not refined positions. An empty
    // reach (hi < lo) falls through to the closest point.
    if (reach.hi >= reach.lo && *gain_target > reach.hi)
      m += "at most " + number_text(reach.hi) + " (at L = " + length_text(reach.l_hi) + ")";
    else if (reach.hi >= reach.lo && *gain_target < reach.lo)
      m += "at least " + number_text(reach.lo) + " (at L = " + length_text(reach.l_lo) + ")";
    else
      m += "the closest point gives " + number_text(r.gain) + " (at L = " + length_text(r.l) + ")";
    return fail(m + " (best_effort=True returns the closest point instead)");
  }
  // One entry per constraint, in the given order with repeats included; an Ids entry is always 0.
  for (const auto& c : constraints) {
    double e = 0.0;
    if (c.kind == ConstraintKind::GmId) {
      // Signed relative error, so 11 against 10 gives 0.1. It is the plain difference when the
      // target is about zero, and an infinite gain reports an infinite error.
      e = std::fabs(c.target) > 1e-30 ? (r.gm_over_id - c.target) / c.target : r.gm_over_id - c.target;
    } else if (c.kind == ConstraintKind::Gain) {
      if (std::isfinite(r.gain) && std::fabs(c.target) > 1e-30)
        e = (r.gain - c.target) / c.target;
      else if (std::isinf(r.gain))
        e = kInf;
      else
        e = r.gain - c.target;
    }
    r.constraint_errors.emplace_back(std::string(constraint_name(c.kind)), e);
  }
  return r;
}

}  // namespace valko::gm_id
