// Table generation by evaluating BSIM4 natively instead of simulating netlists: one
// blocking task per (W, L) pair computes that pair's Vbs x Vgs x Vds block.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bsim4/model_parser.hpp"
#include "../error.hpp"  // NgspiceError (not lut/error.hpp)
#include "lut/generate_pool.hpp"  // NativeOutcome
#include "lut/mod.hpp"
#include "ngspice/asio.hpp"
#include "util/result.hpp"

namespace valko::lut {

// Nothing when the native path cannot serve this configuration (the caller falls back to
// ngspice); otherwise the finished table or the generation's error. `blocking_threads`
// sizes the pool the per-pair tasks run on (0: one per processor).
// Its lines go to `log` (as the pool path's do).
aio::awaitable<NativeOutcome> generate_lut_native(const LutConfig& config,
                                                  std::optional<std::string> csv_path,
                                                  std::size_t blocking_threads = 0, LogSink log = {});

// One (W, L) pair: the building block of generation, usable on its own.
using Block = std::vector<Matrix>;  // [vbs][vgs][vds]
struct NativeTaskInput {
  std::size_t i = 0, j = 0;
  double w = 0.0, l = 0.0;
  std::vector<double> vbs, vgs, vds;
  OpMask flags{};
  std::shared_ptr<const std::string> model_type;
  std::shared_ptr<const bsim4::Bsim4ModelCard> card;
  std::shared_ptr<const bsim4::SubcircuitDefaults> defaults;
  bool use_dc_solver = false;
};
struct NativeTaskResult {
  std::size_t i = 0, j = 0;
  Block id;
  std::array<Block, 12> op;  // empty where the flag is clear
};
// The error is the task's message. `cancel`, when set, ends the task early with an
// empty result (the caller has stopped waiting for it).
Result<NativeTaskResult, std::string> run_native_task(const NativeTaskInput& in,
                                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace valko::lut
