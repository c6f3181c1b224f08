/*
 * Expands sweep axes, reaches a table's operating-point grids by index, slices tables by axis
 * index, derives the transit frequency, writes CSV, takes finite differences and checks grids
 * against their axes. A TransistorLut holds five axes in the order width, Vbs, length, Vgs, Vds,
 * and its grids are indexed the same way. Slicing reaches every grid through for_each_grid, while
 * CSV export and checking use op(k). Reads that follow the axes rather than a grid's own shape go
 * through at_or_nan, so a grid shorter than its axes yields NaN instead of an out-of-range access.
 */
#include "lut/mod.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/error.hpp"  // Error, os_error_text
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::lut {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

std::uint64_t SweepRange::count() const {
  // Whole steps that fit before the stop; the allowance keeps an exact range such as
  // 0..1.2 by 0.05 (23.999999999999996 steps in floating point) at its 25 points, and stays
  // far below any real step, so no point passes the stop (as in ngspice's own sweeps).
  double q = (stop - start) / step;
  // The relative term keeps the allowance above the spacing of doubles when q is large: near q =
  // 1e8 that spacing is about 1.5e-8, far more than 1e-9.
  double n = std::floor(q + 1e-9 + 1e-12 * std::fabs(q));
  std::uint64_t k;
  // A reversed range gives q < 0 and so one point, [start]. start == stop with step 0 gives 0/0 =
  // NaN, also one point. A step of 0 with stop > start gives q = +inf, which saturates and then
  // wraps to zero points.
  if (!(n > 0))
    k = 0;  // negative, zero or NaN
  else if (n >= 18446744073709551616.0)
    k = UINT64_MAX;
  else
    k = static_cast<std::uint64_t>(n);
  return k + 1;  // wraps: a saturated count expands to nothing
}

std::vector<double> SweepRange::points() const {
  std::uint64_t n = count();
  std::vector<double> out;
  out.reserve(n);
  // Each point comes from its index rather than from repeated addition, so rounding does not build
  // up along the sweep.
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<double>(i) * step + start);
  return out;
}

std::string_view device_type_text(DeviceType t) { return t == DeviceType::Pmos ? "pmos" : "nmos"; }

std::uint64_t grid_point_count(std::uint64_t n_w, std::uint64_t n_vbs, std::uint64_t n_l, std::uint64_t n_vgs,
                               std::uint64_t n_vds) {
  // Once saturated, the product stays at UINT64_MAX for every later nonzero factor, but a later
  // zero factor still returns 0.
  std::uint64_t total = 1;
  for (std::uint64_t f : {n_w, n_vbs, n_l, n_vgs, n_vds}) {
    if (f == 0) return 0;
    if (total > UINT64_MAX / f)
      total = UINT64_MAX;
    else
      total *= f;
  }
  return total;
}

std::vector<double> logspace_lengths(std::uint64_t count, double start, double stop) {
  if (count == 0) return {};
  if (count == 1) return {start};
  double a = std::log(start);
  double d = std::log(stop) - a;
  std::vector<double> out;
  out.reserve(count);
  double den = static_cast<double>(count - 1);
  // Points are equally spaced in log(value): count 3 from 1e-7 to 1e-5 gives about 1e-7, 1e-6 and
  // 1e-5. A start or stop that is not positive makes std::log return NaN or -inf, and the values
  // follow from that.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(std::exp(static_cast<double>(i) * d / den + a));
  return out;
}

std::string resolve_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.is_absolute()) return fmt::utf8_lossy(p.native());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fmt::utf8_lossy(p.native());
  return fmt::utf8_lossy((cwd / p).native());
}

Grid5& TransistorLut::op(std::size_t k) {
  return const_cast<Grid5&>(static_cast<const TransistorLut&>(*this).op(k));
}

const Grid5& TransistorLut::op(std::size_t k) const {
  // The grids must be listed in exactly the order of OP_PARAM_NAMES, since write_csv and
  // check_grids pair op(k) with OP_PARAM_NAMES[k]. k is not checked and must be below kOpCount.
  static constexpr Grid5 TransistorLut::* fields[kOpCount] = {
      &TransistorLut::cgg,       &TransistorLut::cgs,      &TransistorLut::cgd,   &TransistorLut::cgb,
      &TransistorLut::cbs,       &TransistorLut::cbd,      &TransistorLut::gmbs,  &TransistorLut::gbd,
      &TransistorLut::gbs,       &TransistorLut::vth,      &TransistorLut::vdsat, &TransistorLut::von,
      &TransistorLut::cdd,       &TransistorLut::css,      &TransistorLut::capbd, &TransistorLut::capbs,
      &TransistorLut::cgdo,      &TransistorLut::cgso,     &TransistorLut::cgbo,  &TransistorLut::cgg_total,
      &TransistorLut::cdd_total, &TransistorLut::css_total};
  return this->*fields[k];
}

// Indices 0 to 5 (cgg through cbd) and 12 to 21 (cdd through css_total) are capacitances; 6 to 11,
// gmbs through von, are not.
bool is_capacitance(std::size_t k) { return k < 6 || (k >= 12 && k < kOpCount); }

namespace {

template <class F>
void for_each_grid(TransistorLut& out, const TransistorLut& in, F&& f) {
  // Applies f to each of the 26 grids, output grid first, so a slice treats every grid alike
  // without naming them.
  f(out.id, in.id);
  f(out.gm, in.gm);
  f(out.gds, in.gds);
  for (std::size_t k = 0; k < kOpCount; ++k) f(out.op(k), in.op(k));
  f(out.id_terminal, in.id_terminal);
}

// A grid value, or NaN where the grid lacks the point (grids read from a damaged cache file
// need not match the axes).
double at_or_nan(const Grid5& g, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::size_t e) {
  if (a < g.size() && b < g[a].size() && c < g[a][b].size() && d < g[a][b][c].size() &&
      e < g[a][b][c][d].size())
    return g[a][b][c][d][e];
  return kNaN;
}

TransistorLut axes_only(const TransistorLut& t) {
  // Only the axes and the extracted names are copied: every grid starts empty, and device_type and
  // derivatives keep their defaults.
  TransistorLut out;
  out.widths = t.widths;
  out.vbs_values = t.vbs_values;
  out.lengths = t.lengths;
  out.vgs = t.vgs;
  out.vds = t.vds;
  out.extracted_op_params = t.extracted_op_params;
  return out;
}

}  // namespace

TransistorLut slice_w_vbs(const TransistorLut& t, std::size_t w, std::size_t v) {
  TransistorLut out = axes_only(t);
  out.widths = {t.widths.at(w)};
  out.vbs_values = {t.vbs_values.at(v)};
  // An OP grid that was never filled stays empty; a filled one becomes 1 x 1 x L x Vgs x Vds. at()
  // throws std::out_of_range for an index outside a grid.
  for_each_grid(out, t, [&](Grid5& dst, const Grid5& src) {
    if (src.empty()) return;
    dst = {{src.at(w).at(v)}};
  });
  return out;
}

TransistorLut slice_l(const TransistorLut& t, std::size_t k) {
  TransistorLut out = axes_only(t);
  out.lengths = {t.lengths.at(k)};
  for_each_grid(out, t, [&](Grid5& dst, const Grid5& src) {
    if (src.empty()) return;
    // Reads W index 0 and Vbs index 0, so it expects a table already cut by slice_w_vbs; the
    // result has shape 1 x 1 x 1 x Vgs x Vds.
    dst = {{{src.at(0).at(0).at(k)}}};
  });
  return out;
}

namespace {

bool listed(const TransistorLut& t, std::string_view name) {
  for (const auto& n : t.extracted_op_params)
    if (n == name) return true;
  return false;
}

}  // namespace

FtSource ft_source(const TransistorLut& t) {
  if (listed(t, "cgg_total") && !t.cgg_total.empty()) return FtSource::CggTotal;
  if (listed(t, "cgg") && !t.cgg.empty()) return FtSource::Cgg;
  if (listed(t, "cgs") && listed(t, "cgd") && !t.cgs.empty() && !t.cgd.empty()) return FtSource::CgsCgd;
  return FtSource::None;
}

std::optional<Grid5> ft(const TransistorLut& t) {
  const FtSource src = ft_source(t);
  if (src == FtSource::None) return std::nullopt;
  // Reads the capacitances at gm's indices; a point the capacitance grids lack has no ft.
  Grid5 out = t.gm;
  for (std::size_t a = 0; a < out.size(); ++a)
    for (std::size_t b = 0; b < out[a].size(); ++b)
      for (std::size_t c = 0; c < out[a][b].size(); ++c)
        for (std::size_t d = 0; d < out[a][b][c].size(); ++d)
          for (std::size_t e = 0; e < out[a][b][c][d].size(); ++e) {
            double den = src == FtSource::CggTotal ? std::fabs(at_or_nan(t.cgg_total, a, b, c, d, e))
                         : src == FtSource::Cgg    ? std::fabs(at_or_nan(t.cgg, a, b, c, d, e))
                                                   : std::fabs(at_or_nan(t.cgs, a, b, c, d, e)) +
                                                         std::fabs(at_or_nan(t.cgd, a, b, c, d, e));
            double& x = out[a][b][c][d][e];
            // NaN and zero both fail den > 0. For gm = 1e-3 S and cgg = 1e-14 F, 1e-3 / (2π x
            // 1e-14) is about 1.59e10 Hz.
            x = den > 0 ? x / (den * 6.283185307179586) : kNaN;
          }
  return out;
}

namespace {

// Unbuffered fd with our own 8 KiB buffer, so every failure keeps its errno.
class CsvWriter {
 public:
  // Data reaches the file only through flush. put calls it once the buffer holds kSize bytes or
  // more, and the caller must flush before close, as write_csv does.
  explicit CsvWriter(int fd) : fd_(fd) { buf_.reserve(kSize); }
  bool put(std::string_view s) {
    buf_.append(s);
    return buf_.size() < kSize || flush();
  }
  bool flush() {
    error_ = write_all(fd_.get(), buf_.data(), buf_.size());
    buf_.clear();
    return error_ == 0;
  }
  bool close() { return (error_ = fd_.close()) == 0; }
  // The errno of the last failure.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kSize = 8192;
  UniqueFd fd_;
  std::string buf_;
  int error_ = 0;
};

}  // namespace

Status<> write_csv(const TransistorLut& t, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(Error::os(ErrorCode::Io, errno));
  CsvWriter w(fd);
  auto fail = [&] { return err(Error::os(ErrorCode::Io, w.error())); };

  // Holds one entry per extra header column, in column order: id_terminal when present, then each
  // extracted name's grid. A name outside OP_PARAM_NAMES gets null, which writes NaN.
  std::vector<const Grid5*> extra;
  std::string header = "W,Vbs,L,Vgs,Vds,Id,gm,gds";
  if (!t.id_terminal.empty()) {
    header += ",id_terminal";
    extra.push_back(&t.id_terminal);
  }
  for (const auto& name : t.extracted_op_params) {
    header += ',';
    header += name;
    const Grid5* g = nullptr;
    for (std::size_t k = 0; k < kOpCount; ++k)
      if (OP_PARAM_NAMES[k] == name) g = &t.op(k);
    extra.push_back(g);
  }
  header += '\n';
  if (!w.put(header)) return fail();

  std::string line;
  auto num = [&](double v) {
    if (!line.empty()) line += ',';
    line += fmt::exp(v, 6);
  };
  // Rows follow the axes with Vds changing fastest, giving the product of the axis sizes as the
  // row count; at_or_nan covers grids that are shorter.
  for (std::size_t a = 0; a < t.widths.size(); ++a)
    for (std::size_t b = 0; b < t.vbs_values.size(); ++b)
      for (std::size_t c = 0; c < t.lengths.size(); ++c)
        for (std::size_t d = 0; d < t.vgs.size(); ++d)
          for (std::size_t e = 0; e < t.vds.size(); ++e) {
            line.clear();
            num(t.widths[a]);
            num(t.vbs_values[b]);
            num(t.lengths[c]);
            num(t.vgs[d]);
            num(t.vds[e]);
            num(at_or_nan(t.id, a, b, c, d, e));
            num(at_or_nan(t.gm, a, b, c, d, e));
            num(at_or_nan(t.gds, a, b, c, d, e));
            for (const Grid5* g : extra) num(g ? at_or_nan(*g, a, b, c, d, e) : kNaN);
            line += '\n';
            if (!w.put(line)) return fail();
          }
  if (!w.flush()) return fail();
  if (!w.close()) return fail();
  return Unit{};
}

Matrix diff_vgs(const Matrix& rows, double h) {
  Matrix out;
  out.reserve(rows.size());
  std::size_t n = rows.size();
  std::size_t m = n ? rows[0].size() : 0;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(m, 0.0);
  // Rows are Vgs points and columns are Vds points. With Vgs values 0, 1, 4 and h = 0.05, the
  // first row gives (1 - 0)/0.05 = 20, the middle (4 - 0)/0.1 = 40 and the last (4 - 1)/0.05 = 60.
  // Fewer than two rows leaves all zeros, and a row shorter than the first reads NaN past its end.
  if (n < 2 || m == 0) return out;
  auto at = [&](std::size_t i, std::size_t j) { return j < rows[i].size() ? rows[i][j] : kNaN; };
  for (std::size_t j = 0; j < m; ++j) {
    out[0][j] = (at(1, j) - at(0, j)) / h;
    for (std::size_t i = 1; i + 1 < n; ++i) out[i][j] = (at(i + 1, j) - at(i - 1, j)) / (h * 2);
    out[n - 1][j] = (at(n - 1, j) - at(n - 2, j)) / h;
  }
  return out;
}

Matrix diff_vds(const Matrix& rows, double h) {
  Matrix out;
  out.reserve(rows.size());
  std::size_t m = rows.empty() ? 0 : rows[0].size();
  for (const auto& row : rows) {
    std::vector<double> o(m, 0.0);
    // A single Vds point leaves the row at zeros. Every output row has the first row's length, so
    // a longer row is cut and a shorter one reads NaN.
    if (m >= 2) {
      auto at = [&](std::size_t j) { return j < row.size() ? row[j] : kNaN; };
      o[0] = (at(1) - at(0)) / h;
      for (std::size_t j = 1; j + 1 < m; ++j) o[j] = (at(j + 1) - at(j - 1)) / (h * 2);
      o[m - 1] = (at(m - 1) - at(m - 2)) / h;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::size_t nearest_index(const std::vector<double>& axis, double x) {
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < axis.size(); ++i) {
    double d = std::fabs(axis[i] - x);
    // Strict < keeps the lower index on ties, and a NaN x never compares less, so it returns 0.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

}  // namespace valko::lut

namespace valko::lut {

Status<std::string> check_grids(const TransistorLut& t) {
  const std::size_t nw = t.widths.size(), nb = t.vbs_values.size(), nl = t.lengths.size(), ng = t.vgs.size(),
                    nd = t.vds.size();
  auto bad = [&](std::string_view name) {
    return err("LUT grid '" + std::string(name) + "' does not match the table's axes (" + std::to_string(nw) +
               "×" + std::to_string(nb) + "×" + std::to_string(nl) + "×" + std::to_string(ng) + "×" +
               std::to_string(nd) + ")");
  };
  // With may_be_unfilled set, an empty grid or an empty per-length entry passes; without it, every
  // level must match its axis.
  auto fits = [&](const Grid5& g, bool may_be_unfilled) {
    if (may_be_unfilled && g.empty()) return true;
    if (g.size() != nw) return false;
    for (const auto& a : g) {
      if (a.size() != nb) return false;
      for (const auto& b : a) {
        if (b.size() != nl) return false;
        for (const auto& c : b) {
          if (may_be_unfilled && c.empty()) continue;
          if (c.size() != ng) return false;
          for (const auto& d : c)
            if (d.size() != nd) return false;
        }
      }
    }
    return true;
  };
  // Grids are checked in a fixed order (id, gm, gds, id_terminal, then the OP grids in table
  // order), and only the first mismatch is reported.
  if (!fits(t.id, false)) return bad("id");
  if (!fits(t.gm, false)) return bad("gm");
  if (!fits(t.gds, false)) return bad("gds");
  if (!t.id_terminal.empty() && !fits(t.id_terminal, false)) return bad("id_terminal");
  for (std::size_t k = 0; k < kOpCount; ++k)
    if (!fits(t.op(k), true)) return bad(OP_PARAM_NAMES[k]);
  return Unit{};
}

}  // namespace valko::lut
