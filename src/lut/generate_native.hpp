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
#include "base/error.hpp"  // Error
#include "lut/mod.hpp"
#include "lut/report.hpp"
#include "spice/asio.hpp"
#include "base/result.hpp"

namespace valko::lut {

// What the native generator makes of a configuration: nothing (declined: the pool path
// takes over), a table, or an error.
using NativeOutcome = std::optional<Result<TransistorLut>>;

// Nothing when the native path cannot serve this configuration (no model file, no
// lengths: the caller falls back to ngspice); otherwise the finished table or the
// generation's error. Whatever the native evaluator cannot reproduce as ngspice would
// (a card version whose release it does not carry, an unknown model name, a requested
// quantity it cannot give, a card of the other polarity, a PMOS range below zero) is
// refused with an error naming it before any point is evaluated.
//
// The table holds, per point, what ngspice reports in a DC sweep with the device's
// drain, gate and bulk driven by sources and gmin set to 0: id = @m[id] (the channel
// current); id_terminal = -i(vds) (the whole drain terminal current: channel, impact
// ionisation, gate tunnelling, GIDL and junction); gm, gds, gmbs = @m[gm], @m[gds],
// @m[gmbs] (the model's analytic derivatives of its channel current; "simulator"); the
// capacitances ngspice names = @m[cgg] etc. (intrinsic, overlap excluded, cgs = dQg/dVs so
// normally negative; capbd, capbs the junctions); vth, vdsat = @m[vth], @m[vdsat]; and
// what ngspice does not report, as its load routine forms them: the overlap capacitances
// cgdo, cgso, cgbo and each terminal's total capacitance. The configuration's instance
// parameters are set on the instance as ngspice sets those of a device line, over the
// card's own instance defaults; one the evaluator cannot apply so declines the
// configuration, and a card whose instance default it cannot apply is refused, naming
// it. `blocking_threads` sizes the pool the per-pair tasks run on (0: one per processor).
// Its lines go to `log` (as the pool path's do); why a configuration was declined also to
// `declined`, when given.
aio::awaitable<NativeOutcome> generate_lut_native(const LutConfig& config,
                                                  std::optional<std::string> csv_path,
                                                  std::size_t blocking_threads = 0, LogSink log = {},
                                                  std::string* declined = nullptr);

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
  // The device line's further parameters (nf, m, ad, ...), set in order.
  bsim4::ParamList instance_params;
  bool use_dc_solver = false;
  // -1 for a PMOS table: the axes are magnitudes, evaluated at -vgs, -vds, -vbs, and
  // id is stored as -Id (gm, gds and the capacitances as ngspice reports them).
  int polarity = 1;
  LogSink log;  // the solver's VALKO_NR_DEBUG lines, as debug lines
};
struct NativeTaskResult {
  std::size_t i = 0, j = 0;
  Block id, id_terminal, gm, gds;
  std::array<Block, kOpCount> op;     // empty where the flag is clear
  std::vector<std::string> messages;  // what the BSIM4 routines printed while setting up
};

// The error is the task's message. `cancel`, when set, ends the task early with an
// empty result (the caller has stopped waiting for it).
Result<NativeTaskResult, std::string> run_native_task(const NativeTaskInput& in,
                                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace valko::lut
