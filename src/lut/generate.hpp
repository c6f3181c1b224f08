// The one entry point of table generation: the native BSIM4 evaluator when the
// configuration asks for it and the evaluator takes it on, the worker pool otherwise.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "lut/mod.hpp"
#include "lut/report.hpp"
#include "spice/pool.hpp"

namespace valko::lut {

// A table through the native evaluator when the configuration asks for it and the evaluator
// takes it, else through the pool; with `native_only`, a configuration the native evaluator
// declines is an error (Bsim4Model, saying why) instead of going to the pool.
asio::awaitable<Result<TransistorLut>> generate(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                std::size_t n_chunks, std::optional<std::string> csv_path,
                                                Reporting reporting = {}, bool native_only = false);

// The chunk count used when the caller gives none: at most 100 Vgs points per chunk.
std::size_t default_n_chunks(const SweepRange& vgs);

}  // namespace valko::lut
