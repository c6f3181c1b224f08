#include "lut/vgs_curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace valko::lut::vgs {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t clamp_start(std::ptrdiff_t want, std::size_t n, std::size_t width) {
  const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(n - width);
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(want, 0, hi));
}

int sign(double v) { return (v > 0) - (v < 0); }

// v at fraction t of interval j, the grid values themselves at both ends.
double at_fraction(const Axis& axis, std::size_t j, double t) {
  if (t <= 0) return axis.at(j);
  if (t >= 1) return axis.at(j + 1);
  return axis.at(j) + (axis.at(j + 1) - axis.at(j)) * t;
}

// Solves on the first interval between nodes lo and hi whose ends bracket the target (the
// interval lo itself when the kept nodes are neighbours); NaN when none does.
template <class PieceOf>
double solve_between(const Axis& axis, const double* curve, std::size_t lo, std::size_t hi, double target,
                     PieceOf&& piece_of) {
  for (std::size_t j = lo; j < hi; ++j) {
    const double y0 = curve[j], y1 = curve[j + 1];
    if (!(std::min(y0, y1) <= target && target <= std::max(y0, y1))) continue;
    const double t = piece_solve(piece_of(j), target);
    return std::isnan(t) ? kNaN : at_fraction(axis, j, t);
  }
  return kNaN;
}

}  // namespace

Axis::Axis(std::span<const double> x) : x_(x.begin(), x.end()) {
  const std::size_t n = x_.size();
  m_ = std::min<std::size_t>(n, 6);
  p_ = std::min<std::size_t>(n, 5);
  d_start_.resize(n);
  d_weight_.assign(n * p_, 0.0);
  // Derivative at x_k of the polynomial through the p_ nodes around it (Lagrange's basis
  // differentiated): for i != k, prod_{r != i, k}(x_k - x_r) / prod_{r != i}(x_i - x_r);
  // for k itself, sum_{r != k} 1 / (x_k - x_r).
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t s = clamp_start(static_cast<std::ptrdiff_t>(k) - 2, n, p_);
    d_start_[k] = s;
    // Inside a uniform stretch a node's stencil is the last one shifted: same weights.
    if (k > 0 && s == d_start_[k - 1] + 1) {
      bool same = true;
      for (std::size_t i = 0; i < p_ && same; ++i) {
        const double here = x_[s + i] - x_[k], before = x_[s - 1 + i] - x_[k - 1];
        same = std::abs(here - before) <= 1e-12 * std::abs(before) + 1e-300;
      }
      if (same) {
        std::copy_n(&d_weight_[(k - 1) * p_], p_, &d_weight_[k * p_]);
        continue;
      }
    }
    for (std::size_t i = s; i < s + p_; ++i) {
      double w = 0;
      if (i == k) {
        for (std::size_t r = s; r < s + p_; ++r)
          if (r != k) w += 1.0 / (x_[k] - x_[r]);
      } else {
        double num = 1, den = 1;
        for (std::size_t r = s; r < s + p_; ++r) {
          if (r == i) continue;
          den *= x_[i] - x_[r];
          if (r != k) num *= x_[k] - x_[r];
        }
        w = num / den;
      }
      d_weight_[k * p_ + (i - s)] = w;
    }
  }
  inv_h_.resize(n > 1 ? n - 1 : 0);
  for (std::size_t j = 0; j + 1 < n; ++j) inv_h_[j] = 1.0 / (x_[j + 1] - x_[j]);
  if (n > 2) {
    const double d = (x_.back() - x_.front()) / static_cast<double>(n - 1);
    bool uniform = true;
    for (std::size_t i = 1; i < n && uniform; ++i) uniform = std::abs(x_[i] - x_[i - 1] - d) <= 1e-6 * d;
    if (uniform) {
      step_ = d;
      inv_step_ = 1.0 / d;
    }
  }
}

std::pair<std::size_t, double> Axis::locate(double v) const {
  const std::size_t n = x_.size();
  if (n < 2) return {0, 0.0};
  std::size_t j;
  if (step_ > 0) {
    const double q = std::clamp((v - x_[0]) * inv_step_, 0.0, static_cast<double>(n - 2));
    j = static_cast<std::size_t>(static_cast<std::int64_t>(q));
    // the quotient may round to either side of a grid value
    j += j < n - 2 && x_[j + 1] <= v;
    j -= j > 0 && x_[j] > v;
  } else {
    auto it = std::upper_bound(x_.begin(), x_.end(), v);
    const std::size_t k = static_cast<std::size_t>(it - x_.begin());
    j = k == 0 ? 0 : std::min(k - 1, n - 2);
  }
  // a grid value is exactly t = 0 (or 1 at the end): v - x_j is then exact
  const double t = v >= x_[j + 1] ? 1.0 : (v - x_[j]) * inv_h_[j];
  return {j, std::clamp(t, 0.0, 1.0)};
}

std::size_t Axis::window_start(std::size_t j) const {
  return clamp_start(static_cast<std::ptrdiff_t>(j) - 2, x_.size(), m_);
}

double Axis::slope(std::size_t k, const double* z, std::size_t first) const {
  const double* w = &d_weight_[k * p_];
  const double* v = z + (d_start_[k] - first);
  double s = 0;
  for (std::size_t i = 0; i < p_; ++i) s += w[i] * v[i];
  return s;
}

Piece make_piece(const Axis& axis, std::size_t j, const double* values) {
  const std::size_t n = axis.size(), s = axis.window_start(j), m = axis.window();
  Piece p;
  p.y0 = values[j - s];
  p.y1 = values[j + 1 - s];
  if (!std::isfinite(p.y0) || !std::isfinite(p.y1)) {
    p.form = Form::Gap;
    return p;
  }
  bool finite = true, positive = true;
  double lo = std::numeric_limits<double>::infinity(), hi = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = values[i];
    finite = finite && std::isfinite(v);
    positive = positive && v > 0;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!finite) {
    // a neighbour is missing: the straight line between the two ends
    p.dz = p.y1 - p.y0;
    p.a = 1;
    return p;
  }
  double z[6];
  const bool log = positive && hi > 2 * lo;
  for (std::size_t i = 0; i < m; ++i) z[i] = log ? std::log(values[i]) : values[i];
  p.form = log ? Form::Log : Form::Value;
  p.log = log ? 1.0 : 0.0;
  p.dz = z[j + 1 - s] - z[j - s];
  if (p.dz == 0) return p;  // flat: y0 throughout
  const double h = axis.at(j + 1) - axis.at(j);
  // The end slopes over the secant, each 0 unless both secants beside its node share its sign.
  auto relative_slope = [&](std::size_t k) {
    const double d = axis.slope(k, z, s);
    const int sd = sign(d);
    if (sd == 0) return 0.0;
    if (k > 0 && sign(z[k - s] - z[k - 1 - s]) != sd) return 0.0;
    if (k + 1 < n && sign(z[k + 1 - s] - z[k - s]) != sd) return 0.0;
    return d * h / p.dz;
  };
  p.a = relative_slope(j);
  const double c = relative_slope(j + 1);
  p.b = p.a + c - 2;
  return p;
}

double piece_value(const Piece& p, double t) {
  if (t <= 0) return p.y0;
  if (t >= 1) return p.y1;
  if (p.form == Form::Gap) return kNaN;
  const double w = t - t * t;
  const double e = p.dz * ((t * t + p.a * w) / (1 + p.b * w));
  return p.log > 0 ? p.y0 * std::exp(e) : p.y0 + e;
}

double piece_solve(const Piece& p, double target) {
  if (target == p.y0) return 0;
  if (target == p.y1) return 1;
  if (p.form == Form::Gap || p.dz == 0) return kNaN;
  // as solve_curve computes it
  const double r = p.form == Form::Log ? std::log(target) - std::log(p.y0) : target - p.y0;
  const double f = std::clamp(r * (1 / p.dz), 0.0, 1.0);
  if (!(f > 0)) return 0;
  // (t^2 + a w) / (1 + b w) = f is A t^2 + B t - f = 0 with B = a - f b and A = 1 - B; this
  // form of its root in [0, 1] keeps full precision for any sign of A.
  const double B = p.a - f * p.b;
  const double disc = std::max(B * B + 4 * f * (1 - B), 0.0);
  return std::clamp(2 * f / (B + std::sqrt(disc)), 0.0, 1.0);
}

// The batch loops below run in passes: the arithmetic of many queries first, the exp or log
// calls afterwards in a loop of their own. A call in the middle of a long dependent chain
// (locate, load, divide) keeps the processor from overlapping queries; split, the same work
// measured 2-3 times faster.

void eval_curve(const Axis& axis, std::span<const double> curve, std::span<const double> v,
                std::span<double> out) {
  const std::size_t n = axis.size(), q = v.size();
  if (n == 1) {
    std::fill(out.begin(), out.end(), curve[0]);
    return;
  }
  if (q < n) {
    // few queries: only their own pieces (the same values as below)
    for (std::size_t i = 0; i < q; ++i) {
      const auto [j, t] = axis.locate(v[i]);
      out[i] = piece_value(make_piece(axis, j, curve.data() + axis.window_start(j)), t);
    }
    return;
  }
  std::vector<Piece> pieces(n - 1);
  bool gaps = false, logs = false;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    pieces[j] = make_piece(axis, j, curve.data() + axis.window_start(j));
    gaps = gaps || pieces[j].form == Form::Gap;
    logs = logs || pieces[j].form == Form::Log;
  }
  if (gaps) {
    for (std::size_t i = 0; i < q; ++i) {
      const auto [j, t] = axis.locate(v[i]);
      out[i] = piece_value(pieces[j], t);
    }
    return;
  }
  // t = 0 gives y0 exactly; the last grid value (t = 1 of the last piece) is taken as it is.
  // Blocks of queries, so that the passes' temporaries stay on the stack and in the cache.
  const double last = axis.at(n - 1), y_last = curve[n - 1];
  constexpr std::size_t kBlock = 256;
  double base[kBlock], weight[kBlock];
  for (std::size_t b0 = 0; b0 < q; b0 += kBlock) {
    const std::size_t nb = std::min(kBlock, q - b0);
    double* e = out.data() + b0;
    for (std::size_t i = 0; i < nb; ++i) {
      const double vi = v[b0 + i];
      const auto [j, t] = axis.locate(vi);
      const Piece& p = pieces[j];
      const double w = t - t * t;
      const bool at_end = vi >= last;
      e[i] = at_end ? 0.0 : p.dz * ((t * t + p.a * w) / (1 + p.b * w));
      base[i] = at_end ? y_last : p.y0;
      weight[i] = at_end ? 0.0 : p.log;
    }
    if (logs) {
      // y0 exp(e) for the Log form, y0 + e for the other. The other form's exp is taken of a
      // stand-in of ordinary size: the library's exp branches on tiny arguments (e = 0 at a
      // grid point, e in units of the value elsewhere), and that branch, taken at random, cost
      // more than the exp itself.
      for (std::size_t i = 0; i < nb; ++i) {
        const bool lg = weight[i] > 0;
        const double ex = std::exp(lg ? e[i] : 0.5);
        e[i] = lg ? base[i] * ex : base[i] + e[i];
      }
    } else {
      for (std::size_t i = 0; i < nb; ++i) e[i] += base[i];
    }
  }
}

Status<std::string> eval_rows(const Axis& axis, std::span<const double> values, std::size_t width,
                              std::span<const std::int64_t> first, std::span<const double> v,
                              std::span<double> out) {
  const std::size_t n = axis.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double* row = values.data() + i * width;
    if (n == 1) {
      out[i] = row[0];
      continue;
    }
    const auto [j, t] = axis.locate(v[i]);
    const std::size_t s = axis.window_start(j);
    const std::int64_t f = first[i];
    if (f < 0 || static_cast<std::size_t>(f) > s || s + axis.window() > static_cast<std::size_t>(f) + width)
      return err(
          std::string("the columns given for a query do not cover the grid points its interval reads"));
    out[i] = piece_value(make_piece(axis, j, row + (s - static_cast<std::size_t>(f))), t);
  }
  return Unit{};
}

void solve_curve(const Axis& axis, std::span<const double> curve, std::span<const std::uint8_t> keep,
                 std::span<const double> targets, std::span<double> out) {
  const std::size_t n = axis.size(), nq = targets.size();
  // The kept nodes in ascending order of their values.
  std::vector<std::size_t> node;
  for (std::size_t k = 0; k < n; ++k)
    if (keep[k]) node.push_back(k);
  if (node.size() > 1 && curve[node.back()] < curve[node.front()]) std::reverse(node.begin(), node.end());
  const std::size_t m = node.size();
  if (m < 2) {
    for (std::size_t i = 0; i < nq; ++i)
      out[i] = m == 1 && targets[i] == curve[node[0]] ? axis.at(node[0]) : kNaN;
    return;
  }
  std::vector<double> xs(m);
  for (std::size_t i = 0; i < m; ++i) xs[i] = curve[node[i]];
  auto piece_of = [&](std::size_t j) { return make_piece(axis, j, curve.data() + axis.window_start(j)); };
  // Per gap between neighbouring kept values: its piece, when the two nodes are neighbours on
  // the grid (always, but for a branch that skips a point) and the piece can be inverted.
  struct Span {
    Piece p;
    double x0 = 0, x1 = 0, log_y0 = 0, inv_dz = 0;
    bool direct = false;
  };
  std::vector<Span> spans(m - 1);
  std::vector<std::uint8_t> built(m - 1, 0);
  // built on first use: a few targets need a few pieces
  auto span_of = [&](std::size_t i) -> const Span& {
    Span& sp = spans[i];
    if (built[i]) return sp;
    built[i] = 1;
    const std::size_t lo = std::min(node[i], node[i + 1]), hi = std::max(node[i], node[i + 1]);
    if (hi != lo + 1) return sp;
    sp.p = piece_of(lo);
    sp.x0 = axis.at(lo);
    sp.x1 = axis.at(hi);
    sp.direct = sp.p.form != Form::Gap && sp.p.dz != 0;
    if (sp.p.form == Form::Log) sp.log_y0 = std::log(sp.p.y0);
    if (sp.direct) sp.inv_dz = 1 / sp.p.dz;
    return sp;
  };
  // Buckets of equal width over the values: each holds the last kept value at or below its
  // lower edge, so that a target needs a step or two from there instead of a binary search.
  const std::size_t nb = 16 * m;
  const double scale = static_cast<double>(nb) / (xs[m - 1] - xs[0]);
  std::vector<std::uint32_t> bucket(nb + 1, 0);
  for (std::size_t b = 0, i = 0; b <= nb; ++b) {
    const double edge = xs[0] + static_cast<double>(b) / scale;
    while (i + 2 < m && xs[i + 1] <= edge) ++i;
    bucket[b] = static_cast<std::uint32_t>(i);
  }
  // In blocks of targets, so that the passes' temporaries stay on the stack and in the cache.
  // Pass 1: each target's gap (or its answer, for a kept value itself or an odd gap), and the
  // argument of the log for a Log piece.
  constexpr std::uint32_t kDone = ~std::uint32_t{0};
  constexpr std::size_t kBlock = 256;
  std::uint32_t gap[kBlock];
  double arg[kBlock];
  for (std::size_t b0 = 0; b0 < nq; b0 += kBlock) {
    const std::size_t nblk = std::min(kBlock, nq - b0);
    const double* tg = targets.data() + b0;
    bool logs = false;
    double* res = out.data() + b0;
    for (std::size_t q = 0; q < nblk; ++q) {
      const double g = tg[q];
      gap[q] = kDone;
      if (!(g >= xs[0] && g <= xs[m - 1])) {
        res[q] = kNaN;
        continue;
      }
      const std::size_t b =
          static_cast<std::size_t>(std::min((g - xs[0]) * scale, static_cast<double>(nb - 1)));
      // the target's gap lies between the bucket's first and its successor's, mostly the
      // same or the next one: that step without a branch, and a loop for crowded buckets
      std::size_t i = bucket[b];
      i += static_cast<std::size_t>(i + 2 < m) & static_cast<std::size_t>(xs[i + 1] <= g);
      while (i + 2 < m && xs[i + 1] <= g) ++i;
      while (i > 0 && xs[i] > g) --i;  // a bucket edge rounded past the target
      if (g == xs[i] || g == xs[i + 1]) {
        res[q] = axis.at(node[g == xs[i] ? i : i + 1]);
      } else if (!span_of(i).direct) {
        const std::size_t lo = std::min(node[i], node[i + 1]), hi = std::max(node[i], node[i + 1]);
        res[q] = solve_between(axis, curve.data(), lo, hi, g, piece_of);
      } else {
        gap[q] = static_cast<std::uint32_t>(i);
        // log(g) - log(y0) rather than log(g / y0): the library's log branches on arguments
        // near 1, and that branch, taken at random, cost more than the log itself; the other
        // form takes the log of a stand-in of ordinary size for the same reason
        const bool lg = spans[i].p.log > 0;
        arg[q] = lg ? g : 2.0;
        logs = logs || lg;
      }
    }
    if (logs)
      for (std::size_t q = 0; q < nblk; ++q) arg[q] = std::log(arg[q]);
    // Pass 2: the root of each piece's quadratic (piece_solve's arithmetic).
    for (std::size_t q = 0; q < nblk; ++q) {
      if (gap[q] == kDone) continue;
      const Span& sp = spans[gap[q]];
      const Piece& p = sp.p;
      const double r = logs && p.log > 0 ? arg[q] - sp.log_y0 : tg[q] - p.y0;
      const double f = std::clamp(r * sp.inv_dz, 0.0, 1.0);
      const double B = p.a - f * p.b;
      const double disc = std::max(B * B + 4 * f * (1 - B), 0.0);
      const double t = f > 0 ? std::min(2 * f / (B + std::sqrt(disc)), 1.0) : 0.0;
      res[q] = t >= 1 ? sp.x1 : sp.x0 + (sp.x1 - sp.x0) * t;
    }
  }
}

void solve_rows(const Axis& axis, std::span<const double> values, std::span<const std::uint8_t> keep,
                std::span<const double> targets, std::span<double> out) {
  const std::size_t n = axis.size();
  for (std::size_t q = 0; q < targets.size(); ++q) {
    const double* curve = values.data() + q * n;
    const std::uint8_t* kept = keep.data() + q * n;
    const double g = targets[q];
    out[q] = kNaN;
    // consecutive kept nodes whose values bracket the target
    std::size_t prev = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (!kept[k]) continue;
      if (curve[k] == g) {
        out[q] = axis.at(k);
        break;
      }
      if (prev < n && std::min(curve[prev], curve[k]) < g && g < std::max(curve[prev], curve[k])) {
        out[q] = solve_between(axis, curve, prev, k, g, [&](std::size_t j) {
          return make_piece(axis, j, curve + axis.window_start(j));
        });
        break;
      }
      prev = k;
    }
  }
}

}  // namespace valko::lut::vgs
