#include "lut/generate.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.hpp"
#include "base/text.hpp"
#include "lut/generate_native.hpp"
#include "lut/generate_ngspice.hpp"
#include "lut/generate_pool.hpp"
#include "lut/nominal.hpp"

namespace valko::lut {

namespace {

// ngspice's own capacitances that the native evaluation must reproduce before its overlap
// capacitances are put beside them.
constexpr std::array<std::string_view, 5> kCheckedParts = {"cgg", "cdd", "css", "capbd", "capbs"};

std::size_t op_index(std::string_view name) {
  for (std::size_t k = 0; k < kOpCount; ++k)
    if (OP_PARAM_NAMES[k] == name) return k;
  return kOpCount;
}

std::string names_of(const OpMask& mask, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k)
    if (mask[k]) out += (out.empty() ? "" : ", ") + std::string(OP_PARAM_NAMES[k]);
  return out;
}

double block_max(const Grid5& g, std::size_t a, std::size_t b, std::size_t c) {
  double m = 0;
  if (a < g.size() && b < g[a].size() && c < g[a][b].size())
    for (const auto& row : g[a][b][c])
      for (double v : row)
        if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  return m;
}

// The first point where the native grid `got` is not ngspice's `ref` within 1e-3 relative,
// or `floor(a, b, c)` absolute at that (W, Vbs, L): ngspice's sweep stops its Newton loop
// within its tolerances (1e-6 V on a node), which moves a value that is a sum of cancelling
// terms (cdd in saturation, 1e-19 F beside 1e-15 F) by more than 1e-3 of itself. A card, a
// bin or an instance other than ngspice's moves values by far more.
template <class Floor>
std::optional<std::string> disagreement(const std::string& name, const Grid5& got, const Grid5& ref,
                                        const TransistorLut& t, Floor&& floor) {
  for (std::size_t a = 0; a < ref.size() && a < got.size(); ++a)
    for (std::size_t b = 0; b < ref[a].size() && b < got[a].size(); ++b)
      for (std::size_t c = 0; c < ref[a][b].size() && c < got[a][b].size(); ++c) {
        const Matrix &r = ref[a][b][c], &g = got[a][b][c];
        const double absolute = floor(a, b, c);
        for (std::size_t d = 0; d < r.size() && d < g.size(); ++d)
          for (std::size_t e = 0; e < r[d].size() && e < g[d].size(); ++e) {
            const double x = g[d][e], y = r[d][e];
            if (!std::isfinite(y)) continue;  // a point ngspice left without the value
            if (std::isfinite(x) && std::fabs(x - y) <= 1e-3 * std::fabs(y) + absolute) continue;
            return name + " at W=" + fmt::exp(t.widths[a], 3) + " Vbs=" + fmt::exp(t.vbs_values[b], 3) +
                   " L=" + fmt::exp(t.lengths[c], 3) + " Vgs=" + fmt::exp(t.vgs[d], 3) +
                   " Vds=" + fmt::exp(t.vds[e], 3) + ": native " + fmt::exp(x, 6) + ", ngspice " +
                   fmt::exp(y, 6);
          }
      }
  return std::nullopt;
}

// A table through the pool whose overlap capacitances and terminal totals (which ngspice
// does not report) come from the native evaluation of the same device at the same biases,
// once that evaluation has reproduced ngspice's channel current and capacitances there.
asio::awaitable<Result<TransistorLut>> generate_with_overlaps(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                              const OpMask& want, std::size_t n_chunks,
                                                              std::optional<std::string> csv_path,
                                                              Reporting reporting) {
  OpMask from_ngspice = want, from_native{};
  for (std::size_t k = kNgspiceOps; k < kOpCount; ++k) {
    from_native[k] = want[k];
    from_ngspice[k] = false;
  }
  for (auto name : kCheckedParts) from_ngspice[op_index(name)] = from_native[op_index(name)] = true;
  auto listed = [](const OpMask& m) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < kOpCount; ++k)
      if (m[k]) out.emplace_back(OP_PARAM_NAMES[k]);
    return out;
  };
  const std::string composed = names_of(want, kNgspiceOps, kOpCount);

  LutConfig pool_cfg = cfg;
  pool_cfg.op_params = listed(from_ngspice);
  auto made = co_await generate_lut(std::move(pool), std::move(pool_cfg), n_chunks, std::nullopt, reporting);
  if (!made) co_return err(std::move(made).error());
  TransistorLut t = std::move(*made);

  emit(reporting.log, LogLevel::Info,
       "  " + composed + ": not reported by ngspice, evaluated natively and checked against ngspice");
  LutConfig native_cfg = cfg;
  native_cfg.op_params = listed(from_native);
  std::string declined;
  auto native = co_await generate_lut_native(native_cfg, std::nullopt, 0, reporting.log, &declined);
  const std::string head = composed +
                           ": ngspice reports no overlap capacitance, so these come from the native BSIM4 "
                           "evaluator";
  const std::string offer =
      " (ngspice gives the intrinsic cgg, cgs, cgd, cdd, css and the junctions' capbd, capbs)";
  if (!native)
    co_return err(Error(ErrorCode::SimulationFailed,
                        head + ", which declined this configuration: " + declined + offer));
  if (!*native)
    co_return err(
        Error(ErrorCode::SimulationFailed, head + ", which failed: " + native->error().message + offer));
  const TransistorLut& n = native->value();

  // Same device, same bin, same instance: the native channel current and capacitances are
  // ngspice's wherever ngspice gave them.
  std::vector<std::pair<std::string, std::pair<const Grid5*, const Grid5*>>> checks;
  if (t.derivatives == "simulator") checks.push_back({"id", {&n.id, &t.id}});
  for (auto name : kCheckedParts) {
    const std::size_t k = op_index(name);
    if (std::find(t.extracted_op_params.begin(), t.extracted_op_params.end(), name) !=
        t.extracted_op_params.end())
      checks.push_back({std::string(name), {&n.op(k), &t.op(k)}});
  }
  // Floors: 1e-9 of the block's largest current; 1e-4 of its largest capacitance (cgg's
  // scale, 1e-19 F on a 45 nm device).
  auto cap_floor = [&](std::size_t a, std::size_t b, std::size_t c) {
    double m = 0;
    for (auto part : kCheckedParts) m = std::max(m, block_max(t.op(op_index(part)), a, b, c));
    return 1e-4 * m;
  };
  auto id_floor = [&](std::size_t a, std::size_t b, std::size_t c) {
    return 1e-9 * block_max(t.id, a, b, c);
  };
  for (const auto& [name, grids] : checks) {
    auto bad = name == "id" ? disagreement(name, *grids.first, *grids.second, t, id_floor)
                            : disagreement(name, *grids.first, *grids.second, t, cap_floor);
    if (bad)
      co_return err(Error(ErrorCode::SimulationFailed,
                          head + ", whose evaluation of this card disagrees with ngspice: " + *bad + offer));
  }

  for (std::size_t k = kNgspiceOps; k < kOpCount; ++k)
    if (want[k]) t.op(k) = n.op(k);
  // The parts asked for only to be checked are not the caller's.
  std::vector<std::string> extracted;
  for (std::size_t k = 0; k < kOpCount; ++k) {
    const bool held =
        k >= kNgspiceOps || std::find(t.extracted_op_params.begin(), t.extracted_op_params.end(),
                                      OP_PARAM_NAMES[k]) != t.extracted_op_params.end();
    if (want[k] && held)
      extracted.emplace_back(OP_PARAM_NAMES[k]);
    else
      t.op(k).clear();
  }
  t.extracted_op_params = std::move(extracted);
  if (csv_path) {
    auto w = write_csv(t, *csv_path);
    if (!w) co_return err(std::move(w).error());
    emit(reporting.log, LogLevel::Info, "  CSV written to " + *csv_path);
  }
  co_return t;
}

}  // namespace

asio::awaitable<Result<TransistorLut>> generate(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                std::size_t n_chunks, std::optional<std::string> csv_path,
                                                Reporting reporting, bool native_only) {
  // Refused before either path, in the pool path's words (the native one adds its own prefix).
  if (auto refused = check_pmos_magnitudes(cfg)) co_return err(Error(ErrorCode::SimulationFailed, *refused));
  if (auto refused = check_vds_forward(cfg)) co_return err(Error(ErrorCode::SimulationFailed, *refused));
  // Both paths characterise the nominal device, or neither runs.
  if (auto nominal = check_nominal(cfg, reporting.log); !nominal) co_return err(std::move(nominal).error());
  if (cfg.use_native_bsim4) {
    std::string declined;
    NativeOutcome n = co_await generate_lut_native(cfg, csv_path, 0, reporting.log, &declined);
    if (n) co_return std::move(*n);
    if (native_only)
      co_return err(
          Error(ErrorCode::Bsim4Model, "the native BSIM4 evaluator does not take this configuration: " +
                                           (declined.empty() ? std::string("see the log") : declined)));
    emit(reporting.log, LogLevel::Info, "  [native] falling back to ngspice path");
  }
  std::vector<std::string> unknown;
  const OpMask want = resolve_op_mask(cfg.op_params, unknown);
  if (std::any_of(want.begin() + kNgspiceOps, want.end(), [](bool b) { return b; }))
    co_return co_await generate_with_overlaps(std::move(pool), std::move(cfg), want, n_chunks,
                                              std::move(csv_path), std::move(reporting));
  co_return co_await generate_lut(std::move(pool), std::move(cfg), n_chunks, std::move(csv_path),
                                  std::move(reporting));
}

std::size_t default_n_chunks(const SweepRange& vgs) {
  double points = static_cast<double>(vgs.count());
  double n = std::ceil(points / 100.0);
  if (!(n >= 1)) return 1;
  if (n > 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(n);
}

}  // namespace valko::lut
