// Table generation through the worker pool: one folded request per width-length pair,
// degrading step by step (per Vgs chunk, per Vbs, drain current only with a bisection of
// the operating-point quantities) when a model or simulator cannot cope. Callers choose
// between this and the native generator through lut/generate.hpp.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "lut/generate_ngspice.hpp"
#include "lut/mod.hpp"
#include "lut/report.hpp"
#include "spice/pool.hpp"

namespace valko::lut {

asio::awaitable<Result<TransistorLut>> generate_lut(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                    std::size_t n_chunks, std::optional<std::string> csv_path,
                                                    Reporting reporting = {});

// OP names resolved against the table (ASCII case ignored); unknown names are returned in
// `unknown` in the order given.
OpMask resolve_op_mask(const std::vector<std::string>& names, std::vector<std::string>& unknown);

}  // namespace valko::lut
