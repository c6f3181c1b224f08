// Table generation through the worker pool: one folded request per width-length pair,
// degrading step by step (per Vgs chunk, per Vbs, drain current only with a bisection of
// the operating-point quantities) when a model or simulator cannot cope.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "lut/generate_ngspice.hpp"
#include "lut/mod.hpp"
#include "spice/pool.hpp"

namespace valko::lut {

// What a generation has to say, by importance: the timing report (Debug), what it does
// and its fall-backs (Info), and what the user must know about the numbers (Warning:
// ngspice's complaints about the model, quantities left out or filled with NaN).
enum class LogLevel { Debug, Info, Warning };
// Receives whole lines without a line feed, from the runtime's threads.
using LogSink = std::function<void(LogLevel, const std::string&)>;

// Where the lines and the progress bar of a generation go.
struct Reporting {
  LogSink log;  // none: warnings to standard error, the rest dropped
  // A progress bar on standard error. None: only when standard error is a terminal and
  // once the sweep has run for a second; true: always, from the first pair on.
  std::optional<bool> progress;
};

// Sends `text` to `log`, or warnings to standard error when there is no sink.
void emit(const LogSink& log, LogLevel level, const std::string& text);

// What the native generator makes of a configuration: nothing (declined: the pool path
// takes over), a table, or an error.
using NativeOutcome = std::optional<Result<TransistorLut>>;
using NativeGenerator = std::function<asio::awaitable<NativeOutcome>(
    const LutConfig&, const std::optional<std::string>& csv_path, const LogSink& log)>;

asio::awaitable<Result<TransistorLut>> generate_lut(std::shared_ptr<WorkerPool> pool, LutConfig cfg,
                                                                  std::size_t n_chunks,
                                                                  std::optional<std::string> csv_path,
                                                                  NativeGenerator native = {},
                                                                  Reporting reporting = {});

// The chunk count used when the caller gives none: at most 100 Vgs points per chunk.
std::size_t default_n_chunks(const SweepRange& vgs);

// OP names resolved against the table (ASCII case ignored); unknown names are returned in
// `unknown` in the order given.
OpMask resolve_op_mask(const std::vector<std::string>& names, std::vector<std::string>& unknown);

}  // namespace valko::lut
