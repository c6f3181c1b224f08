#include "lut/generate.hpp"

#include <cmath>

#include "lut/generate_native.hpp"
#include "lut/generate_ngspice.hpp"
#include "lut/generate_pool.hpp"
#include "lut/nominal.hpp"

namespace valko::lut {

asio::awaitable<Result<TransistorLut>> generate(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                std::size_t n_chunks, std::optional<std::string> csv_path,
                                                Reporting reporting) {
  // Refused before either path, in the pool path's words (the native one adds its own prefix).
  if (auto refused = check_pmos_magnitudes(cfg)) co_return err(Error(ErrorCode::SimulationFailed, *refused));
  // Both paths characterise the nominal device, or neither runs.
  if (auto nominal = check_nominal(cfg, reporting.log); !nominal) co_return err(std::move(nominal).error());
  if (cfg.use_native_bsim4) {
    NativeOutcome n = co_await generate_lut_native(cfg, csv_path, 0, reporting.log);
    if (n) co_return std::move(*n);
    emit(reporting.log, LogLevel::Info, "  [native] falling back to ngspice path");
  }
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
