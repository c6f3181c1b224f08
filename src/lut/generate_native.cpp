#include "lut/generate_native.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <variant>

#include "bsim4/native.hpp"
#include "bsim4/solver.hpp"
#include "lut/generate_ngspice.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::lut {

namespace {

using bsim4::Bsim4ModelCard;

constexpr std::size_t kVon = 11;

std::string size_text(double w, double l) { return "W=" + fmt::exp(w, 3) + " L=" + fmt::exp(l, 3); }

const char* const kDumpNames[] = {"vth0", "nfactor", "voff",   "u0",       "rdsw",    "rsw",   "rdw",  "rsh",
                                  "prwg", "prwb",    "k1",     "k2",       "k3",      "dvt0",  "dvt1", "eta0",
                                  "etab", "dsub",    "pclm",   "pdiblc1",  "pdiblc2", "drout", "pvag", "toxe",
                                  "xl",   "xw",      "rdsmod", "rgatemod", "rbodymod"};

// The VALKO_DUMP_NATIVE_PARAMS debugging aid: debug lines of the generation's log.
void dump_params(const Bsim4ModelCard& card, const LogSink& log) {
  auto dump_line = [&log](const std::string& s) { emit(log, LogLevel::Debug, s); };
  dump_line("  [native] === Parameters for bin '" + card.name + "' ===");
  for (const char* name : kDumpNames) {
    std::optional<double> v;
    for (const auto& [k, value] : card.params)
      if (k == name) v = value;
    dump_line("    " + fmt::left(name, 10) + " = " + (v ? fmt::exp(*v, 6) : std::string("(default)")));
  }
  dump_line("  [native] === End parameters ===");
}

Block zero_block(std::size_t nvbs, std::size_t nvgs, std::size_t nvds) {
  return Block(nvbs, Matrix(nvgs, std::vector<double>(nvds, 0.0)));
}

// What a task hands back: its result, its error message, or why it did not complete.
struct JoinFailure {
  std::string text;
};
using TaskOutcome = std::variant<NativeTaskResult, std::string, JoinFailure>;

}  // namespace

Result<NativeTaskResult, std::string> run_native_task(const NativeTaskInput& in,
                                                      const std::atomic<bool>* cancel) {
  (void)bsim4::take_messages();  // anything an earlier task on this thread left behind
  auto release = bsim4::release_for_version(in.card->version);
  if (!release) return err(release.error());
  auto model = bsim4::Bsim4Model::from_params(*in.model_type, in.card->params, *release);
  if (!model) return err("model '" + in.card->name + "': " + model.error());
  // The charge model only when a capacitance was asked for (same currents either way).
  bool charges = false;
  for (std::size_t k = 0; k < kOpCount; k++) charges = charges || (in.flags[k] && is_capacitance(k));
  bsim4_model_set_charges(model->get(), charges ? 1 : 0);
  // The device's own currents: no gmin shunt across its junctions (the pool path runs
  // ngspice with gmin = 0 too).
  bsim4_model_set_gmin(model->get(), 0.0);
  bsim4::Bsim4Instance inst;
  if (!in.instance_params.empty()) {
    auto made = model->instance(in.instance_params, in.w, in.l);
    if (!made) return err(made.error() + " " + size_text(in.w, in.l));
    inst = std::move(*made);
  } else {
    inst = in.defaults ? model->instance_with_params(
                             in.defaults->compute_instance_params(in.w, in.l, 1.0, 1.0), in.w, in.l)
                       : model->create_instance(1, in.w, in.l);
  }
  if (!inst) return err("instance_create failed " + size_text(in.w, in.l));

  const std::size_t nb = in.vbs.size(), ng = in.vgs.size(), nd = in.vds.size();
  const double p = in.polarity < 0 ? -1.0 : 1.0;
  // The model's own sign: ngspice's vth and vdsat are reported in it (positive for both
  // polarities), the harness returns them multiplied by the type.
  const double type = *in.model_type == "pmos" ? -1.0 : 1.0;
  NativeTaskResult out;
  out.i = in.i;
  out.j = in.j;
  out.id = zero_block(nb, ng, nd);
  out.id_terminal = zero_block(nb, ng, nd);
  out.gm = zero_block(nb, ng, nd);
  out.gds = zero_block(nb, ng, nd);
  for (std::size_t k = 0; k < out.op.size(); k++)
    if (in.flags[k]) out.op[k] = zero_block(nb, ng, nd);
  bsim4::SolverSettings settings;
  if (in.log) settings.trace = [&log = in.log](const std::string& line) { log(LogLevel::Debug, line); };
  Bsim4DcResults r{};
  for (std::size_t b = 0; b < nb; b++) {
    for (std::size_t g = 0; g < ng; g++) {
      if (cancel && cancel->load(std::memory_order_relaxed)) return out;
      for (std::size_t d = 0; d < nd; d++) {
        const double vgs = p * in.vgs[g], vds = p * in.vds[d], vbs = p * in.vbs[b];
        r = Bsim4DcResults{};
        int status;
        if (in.use_dc_solver) {
          bsim4::SolveResult s = bsim4::dc_operating_point(settings, inst.get(), vgs, vds, 0.0, vbs);
          if (!s.converged)
            return err("no DC operating point at Vgs=" + fmt::shortest(vgs) + " Vds=" + fmt::shortest(vds) +
                       " Vbs=" + fmt::shortest(vbs) + " " + size_text(in.w, in.l));
          // Everything read at the converged internal bias.
          status =
              bsim4_eval_dc_intrinsic(inst.get(), &r, s.vgs_int, s.vds_int, s.vbs_int, bsim4::kNominalTemp);
        } else {
          status = bsim4_eval_dc(inst.get(), &r, vgs, vds, vbs, bsim4::kNominalTemp);
        }
        if (status != 0 || !std::isfinite(r.idrain))
          return err("BSIM4 evaluation failed (status " + std::to_string(status) +
                     ") at Vgs=" + fmt::shortest(vgs) + " Vds=" + fmt::shortest(vds) +
                     " Vbs=" + fmt::shortest(vbs) + " " + size_text(in.w, in.l));
        // ngspice's @m[id] is the channel current of the device's own frame (positive for
        // a conducting device of either polarity); ids carries the type.
        out.id[b][g][d] = type * r.ids;
        out.id_terminal[b][g][d] = p * r.idrain;
        out.gm[b][g][d] = r.gm;
        out.gds[b][g][d] = r.gds;
        const double values[kOpCount] = {
            r.cgg,  r.cgs,        r.cgd,          r.cgb,       r.cbs_cap,   r.cbd_cap,  r.gmbs,  r.gbd,
            r.gbs,  type * r.vth, type * r.vdsat, 0.0,         r.cdd_cap,   r.css_cap,  r.capbd, r.capbs,
            r.cgdo, r.cgso,       r.cgbo,         r.cgg_total, r.cdd_total, r.css_total};
        for (std::size_t k = 0; k < kOpCount; k++)
          if (in.flags[k]) out.op[k][b][g][d] = values[k];
      }
    }
  }
  out.messages = bsim4::take_messages();
  return out;  // the instance goes before the model (declaration order)
}

aio::awaitable<NativeOutcome> generate_lut_native(const LutConfig& config,
                                                  std::optional<std::string> csv_path,
                                                  std::size_t blocking_threads, LogSink log,
                                                  std::string* declined) {
  // Its reports as info lines, its refusals and failures as warnings, through the
  // caller's sink.
  auto err_line = [&log](const std::string& s) {
    const bool report = s.starts_with("  [native] using ") || s.starts_with("  [native] parsing ");
    emit(log, report ? LogLevel::Info : LogLevel::Warning, s);
  };
  auto out_line = [&log](const std::string& s) { emit(log, LogLevel::Info, s); };
  auto decline = [&](const std::string& why) {
    if (declined) *declined = why;
    out_line("  [native] " + why);
    return NativeOutcome{};
  };
  // The model text the ngspice path simulates, read as ngspice reads it; relative paths
  // of model_card from the working directory.
  if (!config.model_file && config.model_card.empty() && config.model_includes.empty()) {
    // Quietly: the built-in card is not BSIM4, and the default path is ngspice's anyway.
    if (declined) *declined = "no model card or file is given (the built-in card is ngspice's level 3)";
    co_return std::nullopt;
  }
  // The native evaluator runs at the nominal 27 degrees; another temperature is ngspice's.
  if (config.temp && *config.temp != 27.0)
    co_return decline("a table at " + fmt::fixed(*config.temp, 1) + " degrees C comes from ngspice");
  // A subcircuit's own instance parameters are read by a heuristic, and the legacy solver
  // knows one device of m = 1: neither can take further parameters as ngspice applies them.
  if (!config.instance_params.empty() && (config.subcircuit_name || config.use_dc_solver))
    co_return decline(std::string("instance parameters are applied by ngspice with ") +
                      (config.use_dc_solver ? "use_dc_solver" : "a subcircuit"));
  const std::string file = config.model_file.value_or(std::string());
  auto model_error = [&](std::string m) {
    err_line("  [native] " + m);
    return Result<TransistorLut>(err(Error(ErrorCode::SimulationFailed, "native BSIM4: " + m)));
  };
  const bool pmos = config.device_type == DeviceType::Pmos;
  if (auto refused = check_pmos_magnitudes(config)) co_return model_error(std::move(*refused));
  if (auto refused = check_vds_forward(config)) co_return model_error(std::move(*refused));
  std::error_code cwd_error;
  auto deck = bsim4::read_model_deck(build_model_card(config), "model_card",
                                     std::filesystem::current_path(cwd_error).string());
  if (!deck) co_return model_error(deck.error().display());
  // An empty axis has no bins to evaluate: leave it to the ngspice path.
  if (config.lengths.empty() || config.widths.empty())
    co_return decline("the table has an empty W or L axis");
  std::string lower_name = fmt::ascii_lower(config.model_name);
  // A card ngspice simulates with another model: the ngspice path serves it.
  if (auto it = deck->other_models.find(lower_name); it != deck->other_models.end()) {
    err_line("  [native] model '" + config.model_name + "' is " + it->second + ", not BSIM4");
    if (declined) *declined = "model '" + config.model_name + "' is " + it->second + ", not BSIM4";
    co_return std::nullopt;
  }

  // ngspice picks the bin by W / nf when the instance gives wnflag (not 0) and nf, else by
  // W (without a compatibility mode, which a deck the native reader takes cannot set).
  double bin_divisor = 1.0;
  {
    std::optional<double> nf, wnflag;
    for (const auto& [name, value] : config.instance_params) {
      if (name == "nf") nf = value;
      if (name == "wnflag") wnflag = value;
    }
    if (nf && wnflag && static_cast<int>(*wnflag) != 0) bin_divisor = *nf;
  }
  // One shared card per (W, L) pair, chosen by ngspice's bin rule.
  std::vector<std::shared_ptr<const Bsim4ModelCard>> bins;
  std::set<int> releases;
  for (double w : config.widths)
    for (double l : config.lengths) {
      auto c = bsim4::select_card(*deck, config.model_name, w / bin_divisor, l);
      if (!c) co_return model_error(c.error());
      const Bsim4ModelCard& card = **c;
      if ((card.model_type == "pmos") != pmos)
        co_return model_error("model '" + card.name + "' is a " + card.model_type +
                              " card but the table is for " +
                              std::string(device_type_text(config.device_type)));
      auto release = bsim4::release_for_version(card.version);
      if (!release) co_return model_error("model '" + card.name + "': " + release.error());
      releases.insert(*release);
      bins.push_back(std::make_shared<const Bsim4ModelCard>(card));
    }
  auto model_type = std::make_shared<const std::string>(bins.front()->model_type);
  // Every bin is read before any point is evaluated: a card the evaluator cannot take as
  // ngspice would (an instance flag such as `off` given on the card) goes to ngspice.
  std::optional<bsim4::Bsim4Model> probe_model;
  std::set<std::string> checked;
  for (const auto& bin : bins) {
    if (!checked.insert(bin->name).second) continue;
    auto made =
        bsim4::Bsim4Model::from_params(*model_type, bin->params, *bsim4::release_for_version(bin->version));
    if (!made) co_return decline("model '" + bin->name + "': " + made.error());
    if (!probe_model) probe_model = std::move(*made);
  }
  // Every instance parameter is one the release takes, or the table is ngspice's.
  if (!config.instance_params.empty()) {
    auto made = probe_model->instance(config.instance_params, config.widths.front(), config.lengths.front());
    if (!made) co_return decline(made.error() + ": ngspice applies the instance parameters");
  }
  (void)bsim4::take_messages();  // the tasks report the same card's messages
  if (std::getenv("VALKO_DUMP_NATIVE_PARAMS")) dump_params(*bins.front(), log);

  // Every requested quantity is one ngspice reports for BSIM4, read the same way, or
  // the request is refused: a table without a column the caller asked for is wrong.
  OpMask flags{};
  std::vector<std::string> unavailable;
  for (const auto& name : config.op_params) {
    std::string low = fmt::ascii_lower(name);
    bool found = false;
    for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); k++)
      if (low == OP_PARAM_NAMES[k] && k != kVon) flags[k] = found = true;
    if (!found) unavailable.push_back(name);
  }
  if (!unavailable.empty()) {
    std::string list, gives;
    for (const auto& n : unavailable) list += (list.empty() ? "" : ", ") + n;
    for (std::size_t k = 0; k < kOpCount; k++)
      if (k != kVon) gives += (gives.empty() ? "" : ", ") + std::string(OP_PARAM_NAMES[k]);
    co_return model_error("op_params the native BSIM4 path cannot give: " + list + " (it gives " + gives +
                          ")");
  }

  TransistorLut lut;
  lut.widths = config.widths;
  lut.lengths = config.lengths;
  lut.vbs_values = config.vbs_values;
  lut.vgs = config.vgs.points();
  lut.vds = config.vds.points();
  const std::size_t nW = lut.widths.size(), nB = lut.vbs_values.size(), nL = lut.lengths.size(),
                    nG = lut.vgs.size(), nD = lut.vds.size();
  const std::uint64_t total = grid_point_count(nW, nB, nL, nG, nD);

  std::set<std::string> bin_names;
  for (const auto& b : bins) bin_names.insert(b->name);
  std::string names;
  for (const auto& n : bin_names) names += (names.empty() ? "" : ", ") + n;
  std::string release_names;
  for (int r : releases) release_names += (release_names.empty() ? "" : ", ") + bsim4::release_text(r);
  out_line("  [native BSIM4] " + std::to_string(nW) + " W \u00d7 " + std::to_string(nB) + " Vbs \u00d7 " +
           std::to_string(nL) + " L \u00d7 " + std::to_string(nG) + " Vgs \u00d7 " + std::to_string(nD) +
           " Vds = " + std::to_string(total) + " points  (model: " + config.model_name + "  bins: [" + names +
           "]  " + release_names + ")");

  std::shared_ptr<const bsim4::SubcircuitDefaults> defaults;
  if (config.subcircuit_name && !config.model_file)
    co_return model_error("subcircuit defaults are read from model_file, and none is given");
  if (config.subcircuit_name) {
    const std::string& sub = *config.subcircuit_name;
    auto d = config.model_section ? bsim4::parse_subcircuit_defaults_section(file, sub, *config.model_section)
                                  : bsim4::parse_subcircuit_defaults(file, sub);
    if (!d) {
      err_line("  [native] failed to parse subcircuit: " + d.error().display());
    } else if (!d->has_value()) {
      err_line("  [native] subcircuit '" + sub + "' not found in model file");
    } else {
      defaults = std::make_shared<const bsim4::SubcircuitDefaults>(std::move(**d));
      err_line("  [native] using subcircuit defaults from '" + defaults->subckt_name + "' (inner model: '" +
               defaults->device_model + "')");
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  const std::size_t n_tasks = nW * nL;
  std::vector<std::optional<NativeTaskResult>> results(n_tasks);
  {
    auto ex = co_await asio::this_coro::executor;
    // Declared before the pool: the pool joins its threads before the channel goes.
    asio::experimental::concurrent_channel<void(asio::error_code, TaskOutcome)> done(
        ex, std::max<std::size_t>(n_tasks, 1));
    std::atomic<bool> cancel{false};
    std::size_t threads =
        blocking_threads ? blocking_threads : std::max(1u, std::thread::hardware_concurrency());
    asio::thread_pool pool(threads);
    // However this scope is left (an error, or the runtime dropping this coroutine), the
    // running tasks stop at their next row before the pool joins them.
    struct CancelOnExit {
      std::atomic<bool>& flag;
      ~CancelOnExit() { flag.store(true); }
    } cancel_on_exit{cancel};
    for (std::size_t i = 0; i < nW; i++) {
      for (std::size_t j = 0; j < nL; j++) {
        NativeTaskInput in;
        in.i = i;
        in.j = j;
        in.w = lut.widths[i];
        in.l = lut.lengths[j];
        in.vbs = lut.vbs_values;
        in.vgs = lut.vgs;
        in.vds = lut.vds;
        in.flags = flags;
        in.model_type = model_type;
        in.card = bins[i * nL + j];
        in.defaults = defaults;
        in.instance_params = config.instance_params;
        in.use_dc_solver = config.use_dc_solver;
        in.polarity = pmos ? -1 : 1;
        in.log = log;
        asio::post(pool, [in = std::move(in), &done, &cancel]() {
          TaskOutcome outcome;
          if (cancel.load()) {
            outcome = JoinFailure{"task cancelled"};
          } else {
            try {
              auto r = run_native_task(in, &cancel);
              if (r)
                outcome = std::move(r).value();
              else
                outcome = std::move(r).error();
            } catch (const std::exception& e) {
              outcome = JoinFailure{std::string("task panicked: ") + e.what()};
            }
          }
          done.try_send(asio::error_code{}, std::move(outcome));
        });
      }
    }
    std::optional<Error> failure;
    std::set<std::string> reported;  // each message of the routines once per table
    for (std::size_t k = 0; k < n_tasks && !failure; k++) {
      auto [ec, outcome] = co_await done.async_receive(aio::use_tuple);
      if (ec) {
        err_line("  [native] join error: " + ec.message());
        failure = Error(ErrorCode::ThreadFailed, ec.message());
      } else if (auto* r = std::get_if<NativeTaskResult>(&outcome)) {
        for (auto& m : r->messages)
          if (reported.insert(m).second) emit(log, LogLevel::Warning, "  BSIM4: " + m);
        std::size_t slot = r->i * nL + r->j;
        results[slot] = std::move(*r);
      } else if (auto* m = std::get_if<std::string>(&outcome)) {
        err_line("  [native] task error: " + *m);
        failure = Error(ErrorCode::SimulationFailed, *m);
      } else {
        const std::string& text = std::get<JoinFailure>(outcome).text;
        err_line("  [native] join error: " + text);
        failure = Error(ErrorCode::ThreadFailed, text);
      }
    }
    if (failure) {
      // Tasks not started never run; running ones stop at their next row.
      cancel.store(true);
      pool.stop();
      pool.join();
      co_return Result<TransistorLut>(err(std::move(*failure)));
    }
    pool.join();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double rate = elapsed > 0 ? double(total) / elapsed / 1e6 : 0.0;
  out_line("  [native BSIM4] " + std::to_string(total) + " points in " + fmt::fixed(elapsed * 1e3, 1) +
           " ms  (" + fmt::fixed(rate, 0) + " Mpts/s)");

  auto grid5 = [&] { return Grid5(nW, std::vector<std::vector<Matrix>>(nB, std::vector<Matrix>(nL))); };
  lut.id = grid5();
  lut.id_terminal = grid5();
  for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); k++) lut.op(k) = grid5();
  for (std::size_t w = 0; w < nW; w++)
    for (std::size_t l = 0; l < nL; l++) {
      NativeTaskResult& r = *results[w * nL + l];
      for (std::size_t b = 0; b < nB; b++) {
        lut.id[w][b][l] = std::move(r.id[b]);
        lut.id_terminal[w][b][l] = std::move(r.id_terminal[b]);
        for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); k++)
          if (flags[k]) lut.op(k)[w][b][l] = std::move(r.op[k][b]);
      }
    }
  lut.gm = grid5();
  lut.gds = grid5();
  for (std::size_t w = 0; w < nW; w++)
    for (std::size_t l = 0; l < nL; l++) {
      NativeTaskResult& r = *results[w * nL + l];
      for (std::size_t b = 0; b < nB; b++) {
        lut.gm[w][b][l] = std::move(r.gm[b]);
        lut.gds[w][b][l] = std::move(r.gds[b]);
      }
    }
  lut.derivatives = "simulator";
  lut.device_type = config.device_type;
  for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); k++)
    if (flags[k]) lut.extracted_op_params.emplace_back(OP_PARAM_NAMES[k]);

  if (csv_path) {
    auto w = write_csv(lut, *csv_path);
    if (!w)
      err_line("  [native] CSV write error: " + w.error().message);
    else
      out_line("  CSV written to " + *csv_path);
  }
  co_return Result<TransistorLut>(std::move(lut));
}

}  // namespace valko::lut
