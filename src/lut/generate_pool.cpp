/*
 * Builds a transistor lookup table by sending ngspice sweeps through a worker pool and assembling
 * the returned vectors into [w][vbs][l][vgs][vds] grids. generate_lut checks the configuration,
 * then `plan` sizes the grid and splits Vgs into chunks, `detect_device` finds the flattened
 * transistor name, and `probe` asks concurrently which of gm/gds and the requested OP quantities
 * the model gives. `run_pairs` starts one task per width-length pair. Each task tries a single
 * request for all chunks and Vbs values, then one request per chunk, then one per Vbs with
 * bisected OP subsets. `assemble` and `differentiate` then fill the grids, a timing report goes to
 * the debug log, and a CSV is written on request. Every step reads and writes one `Shared` record,
 * whose `abort` flag stops later requests once a task fails.
 */
#include "lut/generate_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::lut {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = Result<TransistorLut>;

// Elapsed steady-clock time since t0 in nanoseconds; a steady clock never runs backwards, so the
// count is not negative before it reaches clamp_ns.
std::uint64_t ns_since(Clock::time_point t0) {
  return clamp_ns(static_cast<long double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
}

// Saturating sum: when a > UINT64_MAX - b the true sum would wrap, so the maximum is returned
// instead; e.g. a = UINT64_MAX - 1, b = 5 gives UINT64_MAX, not 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Walks the kTimingFields table of member pointers, so every field listed there is summed, each
// saturating on its own.
void add_timing(WireTiming& sum, const WireTiming& t) {
  for (const auto& f : kTimingFields) sum.*f.field = sat_add(sum.*f.field, t.*f.field);
}

void write_stderr(const std::string& s) {
  // Written and flushed at once, because a bar line that starts with '\r' and has no newline must
  // appear before the next redraw.
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string e3(double v) { return fmt::exp(v, 3); }

// A bar on standard error, at most ten times a second: "W-L pairs done/total, points/s,
// time left". Shown by default only on a terminal and once the sweep has run for a second
// (a short run stays quiet); asked for explicitly, it is drawn from the first pair on.
class ProgressBar {
 public:
  // Enabled when asked for, or, with no explicit choice, when file descriptor 2 is a terminal;
  // never with zero tasks. Any explicit choice removes the one-second delay, although an explicit
  // `false` also disables the bar.
  ProgressBar(std::optional<bool> asked, std::size_t total, double points_per_task)
      : enabled_(asked.value_or(::isatty(2) != 0) && total > 0),
        delay_s_(asked ? 0.0 : 1.0),
        total_(total),
        per_task_(points_per_task),
        t0_(Clock::now()) {}
  // Called with the number of finished pairs. The first draw and the final one (done == total)
  // skip the 100 ms throttle, but nothing is drawn before the delay has passed, so a run that ends
  // within a second never shows a bar.
  void update(std::size_t done) {
    if (!enabled_) return;
    auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - t0_).count();
    if (s < delay_s_ || (done < total_ && drawn_ && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    drawn_ = true;
    constexpr std::size_t width = 24;
    // Proportional fill of 24 cells: 5 of 12 pairs gives 5 * 24 / 12 = 10 '#' and 14 '-'.
    const std::size_t filled = total_ ? done * width / total_ : width;
    std::string bar = "\r  [" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_) + " W-L pairs  " +
                      fmt::exp(static_cast<double>(done) * per_task_ / s, 2) + " points/s";
    if (done < total_) {
      // Linear extrapolation from the average so far: 3 of 12 pairs in 6 s leaves 6 * 9 / 3 = 18
      // s. `done` is at least 1 here because callers pass a count of finished pairs.
      const double left = s * static_cast<double>(total_ - done) / static_cast<double>(done);
      // The trailing spaces cover any leftover characters of a longer previous line, which '\r'
      // does not clear.
      bar += "  " + fmt::fixed(left, 0) + " s left   ";
    } else {
      // The finished bar shows the total time and ends its line, so later output starts on a fresh
      // line.
      bar += "  " + fmt::fixed(s, 1) + " s          \n";
    }
    write_stderr(bar);
  }
  // Ends the bar's line when the generation stops early.
  void abandon() {
    // Only a bar actually on screen needs its line closed; clearing drawn_ keeps a second abandon
    // from printing another newline.
    if (drawn_) write_stderr("\n");
    drawn_ = false;
  }

 private:
  bool enabled_;
  double delay_s_;
  std::size_t total_;
  double per_task_;
  // last_ starts at the clock's epoch; it matters only once drawn_ is set, after which it holds
  // the time of the latest draw.
  Clock::time_point t0_, last_{};
  bool drawn_ = false;
};

// One chunk of one width-length pair: its sweeps in Vbs-index order, the indices `assemble` sorts
// by, and the costs summed by `timing_report`.
struct ChunkResult {
  std::vector<VbsData> vbs_data;
  std::uint64_t w_idx = 0, l_idx = 0, chunk_idx = 0;
  std::uint64_t build_ns = 0, roundtrip_ns = 0;
  WireTiming worker;
};

// Read-only state shared by the tasks of one generation.
struct Shared {
  // Each request goes through this pool; it is held by shared pointer together with this record,
  // which every pair task keeps alive.
  std::shared_ptr<WorkerPool> pool;
  LutConfig cfg;
  std::string device;
  // After `probe`, only the requested OP quantities that the model was seen to give.
  OpMask mask{};
  bool derivs = false;  // sweeps save the simulator's gm and gds
  // Inclusive Vgs index ranges from chunk_indices, in ascending order; assembly appends their rows
  // in this order.
  std::vector<Chunk> chunks;
  std::size_t n_vds = 0;
  // Set by run_pairs on the first failed task and read by `send` before each request, so running
  // tasks stop at their next request.
  std::atomic<bool> abort{false};
  LogSink log;
  void info(const std::string& s) const { emit(log, LogLevel::Info, s); }
  void warn(const std::string& s) const { emit(log, LogLevel::Warning, s); }
};

// One request through the pool, timed. An aborted generation sends nothing more.
asio::awaitable<SimOutcome> send(Shared& sh, SimulationRequest req, std::uint64_t& roundtrip_ns) {
  // An aborted generation returns an error without contacting the pool; only requests actually
  // sent add to roundtrip_ns.
  if (sh.abort) co_return err(Error(ErrorCode::SimulationFailed, "generation aborted"));
  auto t0 = Clock::now();
  auto r = co_await sh.pool->run_simulation(std::move(req));
  roundtrip_ns = sat_add(roundtrip_ns, ns_since(t0));
  co_return r;
}

// The vectors asked back from a one-Vbs sweep: the drain source's branch current first, then the
// model's id, gm and gds when `derivs` is set, then each masked OP quantity in table-index order.
std::vector<std::string> vectors_for(const Shared& sh, const OpMask& mask, bool derivs) {
  std::vector<std::string> v{"vds#branch"};
  if (derivs) {
    v.push_back("@" + sh.device + "[id]");
    v.push_back("@" + sh.device + "[gm]");
    v.push_back("@" + sh.device + "[gds]");
  }
  for (std::size_t k = 0; k < kNgspiceOps; ++k)
    if (mask[k]) v.push_back("@" + sh.device + "[" + std::string(OP_PARAM_NAMES[k]) + "]");
  return v;
}

std::string wl(double w, double l) { return "W=" + e3(w) + " L=" + e3(l); }

// Drain current alone, then the requested operating-point quantities in ever smaller
// subsets, so that one quantity the model cannot give does not cost the others.
asio::awaitable<Result<VbsData>> fetch_single_vbs_with_bisect(Shared& sh, ChunkResult& acc, std::size_t w_idx,
                                                              std::size_t l_idx, double w, double l,
                                                              std::size_t c, std::size_t v) {
  const Chunk chunk = sh.chunks[c];
  // Inclusive range size: chunk (4, 7) holds 4 Vgs points, the row count of every matrix here.
  const std::size_t n = chunk.second - chunk.first + 1;
  const double vbs = sh.cfg.vbs_values[v];
  // Request ids carry pair, Vbs and chunk indices, with a suffix per retry kind, so each request
  // in the fallback chain is named apart.
  const std::string base = "lut-w" + std::to_string(w_idx) + "-l" + std::to_string(l_idx) + "-v" +
                           std::to_string(v) + "-c" + std::to_string(c);
  // Builds a single-Vbs netlist with one "run" command; the time spent building adds to the
  // chunk's build cost.
  auto request = [&](const std::string& id, const OpMask& mask, bool derivs) {
    auto t0 = Clock::now();
    SimulationRequest r{id,
                        build_netlist(sh.cfg, chunk, mask, sh.device, w, l, vbs, derivs),
                        {"run"},
                        {},
                        vectors_for(sh, mask, derivs)};
    acc.build_ns = sat_add(acc.build_ns, ns_since(t0));
    return r;
  };

  // First attempt: every requested quantity in one sweep; a transport error, a failed run or a
  // failed extraction each falls through to the bisection below.
  auto full = co_await send(sh, request(base, sh.mask, sh.derivs), acc.roundtrip_ns);
  if (full) {
    add_timing(acc.worker, full->timing);
    if (full->success) {
      auto ex = extract_all_vbs(*full, 1, n, sh.n_vds, sh.device, sh.mask, sh.derivs);
      if (ex) co_return std::move(ex->front());
    }
  }
  const std::string where = wl(w, l) + " Vbs=" + e3(vbs) + " chunk " + std::to_string(c);
  sh.info("  [retry] " + where + ": full-params sweep crashed, falling back to bisect");

  // Second attempt: the drain current alone (empty mask), still with the model's id/gm/gds when
  // the probe found them.
  auto idonly = co_await send(sh, request(base + "-idonly", OpMask{}, sh.derivs), acc.roundtrip_ns);
  if (!idonly) co_return err(std::move(idonly.error()));
  add_timing(acc.worker, idonly->timing);
  // A failure with derivatives is retried once without them, so a model that chokes on gm/gds at
  // this bias still yields its terminal current.
  if (!idonly->success && sh.derivs) {
    // The table then holds the terminal current and its finite differences throughout
    // (see the assembly).
    sh.info("  [retry] " + where + ": drain current with gm/gds failed, retrying the drain current alone");
    idonly = co_await send(sh, request(base + "-idonly-fd", OpMask{}, false), acc.roundtrip_ns);
    if (!idonly) co_return err(std::move(idonly.error()));
    add_timing(acc.worker, idonly->timing);
  }
  // Without a drain current the sweep has nothing to keep, so this error ends the whole pair task.
  if (!idonly->success)
    co_return err(Error(ErrorCode::SimulationFailed,
                        where + " Id-only failed: " + (idonly->error ? *idonly->error : "(no message)")));
  // Empty prefix: the single plot of a one-Vbs request. After the "-fd" retry the derivative
  // vectors were not asked for, so id, gm and gds come back empty, and assembly later switches the
  // whole table to the terminal current.
  auto id = extract_chunk_for_prefix(*idonly, "", n, sh.n_vds, sh.device, OpMask{}, sh.derivs);
  if (!id) co_return err(std::move(id.error()));

  VbsData result;
  result.id_terminal = std::move(id->id_terminal);
  result.id = std::move(id->id);
  result.gm = std::move(id->gm);
  result.gds = std::move(id->gds);
  // Every OP slot exists, but only requested ones are NaN-filled [n][n_vds]; a quantity never
  // recovered below stays NaN rather than empty.
  result.op.assign(kOpCount, Matrix{});
  std::vector<std::size_t> requested;
  for (std::size_t k = 0; k < kNgspiceOps; ++k)
    if (sh.mask[k]) {
      requested.push_back(k);
      result.op[k].assign(n, std::vector<double>(sh.n_vds, std::numeric_limits<double>::quiet_NaN()));
    }

  // Depth-first: the first half of a failed subset is tried before its second half.
  std::vector<std::vector<std::size_t>> stack;
  auto push_halves = [&](const std::vector<std::size_t>& s) {
    std::size_t h = s.size() / 2;
    stack.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(h), s.end());
    stack.emplace_back(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(h));
  };
  // The full set is not retried, having failed already; with one quantity it is tried alone, and
  // with none the loop does nothing.
  if (requested.size() == 1)
    stack.push_back(requested);
  else if (requested.size() >= 2)
    push_halves(requested);
  // Each failed subset of two or more splits in two, so q quantities cost at most 2q - 2 subset
  // requests; 4 quantities need at most 6.
  while (!stack.empty()) {
    std::vector<std::size_t> subset = std::move(stack.back());
    stack.pop_back();
    if (subset.empty()) continue;
    OpMask m{};
    for (auto k : subset) m[k] = true;
    // Subset sweeps never ask for the model's derivatives; those were settled by the drain-current
    // request above.
    auto r =
        co_await send(sh, request(base + "-sub" + std::to_string(subset.size()), m, false), acc.roundtrip_ns);
    bool done = false;
    if (r) {
      add_timing(acc.worker, r->timing);
      if (r->success) {
        auto ex = extract_all_vbs(*r, 1, n, sh.n_vds, sh.device, m);
        if (ex) {
          // Only this subset's slots are overwritten; the drain current and other quantities keep
          // their values.
          for (auto k : subset) result.op[k] = std::move(ex->front().op[k]);
          done = true;
        }
      }
    }
    if (done) continue;
    if (subset.size() >= 2) {
      push_halves(subset);
    } else {
      // A single quantity that still fails keeps its NaN fill and is reported; the sweep itself
      // succeeds.
      sh.warn("  [retry] " + where + ": parameter '" + std::string(OP_PARAM_NAMES[subset[0]]) +
              "' unavailable \xE2\x80\x94 filling with NaN");
    }
  }
  co_return result;
}

// Per-chunk attempt: one netlist built at the first Vbs value plus the commands that sweep every
// Vbs value, expecting one plot per Vbs. Any failure, including a silent transport error, falls
// back to one bisected request per Vbs.
asio::awaitable<Result<ChunkResult>> fetch_chunk_with_retry(Shared& sh, std::size_t w_idx, std::size_t l_idx,
                                                            double w, double l, std::size_t c) {
  ChunkResult res;
  res.w_idx = w_idx;
  res.l_idx = l_idx;
  res.chunk_idx = c;
  const Chunk chunk = sh.chunks[c];
  const std::size_t n = chunk.second - chunk.first + 1;
  const std::size_t n_vbs = sh.cfg.vbs_values.size();

  auto t0 = Clock::now();
  SimulationRequest req{
      "lut-w" + std::to_string(w_idx) + "-l" + std::to_string(l_idx) + "-c" + std::to_string(c),
      build_netlist(sh.cfg, chunk, sh.mask, sh.device, w, l, sh.cfg.vbs_values[0], sh.derivs),
      build_multi_vbs_commands(sh.cfg, chunk),
      {},
      build_return_vectors(n_vbs, sh.device, sh.mask, sh.derivs)};
  // Assigned rather than added: this is the first build cost recorded for this chunk; the per-Vbs
  // fallback adds to it.
  res.build_ns = ns_since(t0);
  auto r = co_await send(sh, std::move(req), res.roundtrip_ns);
  const std::string where = "  [retry] " + wl(w, l) + " chunk " + std::to_string(c) + ": ";
  if (r) {
    add_timing(res.worker, r->timing);
    if (!r->success) {
      // With a single Vbs value the fallback is the same sweep again, so the message names the
      // bisection rather than a per-Vbs retry.
      if (n_vbs == 1)
        sh.info(where + "full-params sweep crashed, falling back to bisected OP parameter sweeps");
      else if (is_alter_failure(*r))
        sh.info(where + "alter @Vbs[dc] not supported, retrying per Vbs");
      else
        sh.info(where + "multi-Vbs sweep failed, retrying per Vbs");
    } else {
      auto ex = extract_all_vbs(*r, n_vbs, n, sh.n_vds, sh.device, sh.mask, sh.derivs);
      if (ex) {
        res.vbs_data = std::move(*ex);
        co_return res;
      }
      sh.info(where + "multi-plot extraction failed, retrying per Vbs");
    }
  }
  // Vbs values are fetched in order so that vbs_data[v] matches vbs_values[v]; the first failure
  // discards the chunk and ends the pair task.
  for (std::size_t v = 0; v < n_vbs; ++v) {
    auto one = co_await fetch_single_vbs_with_bisect(sh, res, w_idx, l_idx, w, l, c, v);
    if (!one) co_return err(std::move(one.error()));
    res.vbs_data.push_back(std::move(*one));
  }
  co_return res;
}

// Whole-pair attempt: the shared pointer is taken by value so `Shared` outlives this coroutine. A
// single request carries every chunk and every Vbs value, from a netlist built on the first chunk
// and the first Vbs value.
asio::awaitable<Result<std::vector<ChunkResult>>> fetch_wl_with_retry(std::shared_ptr<Shared> shp,
                                                                      std::size_t w_idx, std::size_t l_idx) {
  Shared& sh = *shp;
  const double w = sh.cfg.widths[w_idx], l = sh.cfg.lengths[l_idx];
  const std::size_t n_chunks = sh.chunks.size(), n_vbs = sh.cfg.vbs_values.size();
  std::vector<std::size_t> sizes;
  // Rows per chunk, inclusive: chunks (0, 3) and (4, 6) give sizes 4 and 3, which extraction needs
  // to split the plots.
  for (const auto& c : sh.chunks) sizes.push_back(c.second - c.first + 1);

  std::uint64_t build_ns = 0, roundtrip_ns = 0;
  auto t0 = Clock::now();
  SimulationRequest req{
      "lut-w" + std::to_string(w_idx) + "-l" + std::to_string(l_idx),
      build_netlist(sh.cfg, sh.chunks[0], sh.mask, sh.device, w, l, sh.cfg.vbs_values[0], sh.derivs),
      build_all_chunks_commands(sh.cfg, sh.chunks),
      {},
      build_return_vectors_all(n_chunks, n_vbs, sh.device, sh.mask, sh.derivs)};
  build_ns = ns_since(t0);
  auto r = co_await send(sh, std::move(req), roundtrip_ns);
  if (r) {
    if (!r->success) {
      // An `alter` failure can only explain the refusal when more than one plot was asked for.
      if (n_chunks * n_vbs >= 2 && is_alter_failure(*r))
        sh.info("  [retry] " + wl(w, l) + ": alter not supported, falling back to per-chunk");
      else
        sh.info("  [retry] " + wl(w, l) + ": all-chunks request failed, falling back to per-chunk");
    } else {
      auto ex = extract_all_chunks_vbs(*r, n_chunks, n_vbs, sizes, sh.n_vds, sh.device, sh.mask, sh.derivs);
      if (ex) {
        std::vector<ChunkResult> out;
        for (std::size_t c = 0; c < n_chunks; ++c) {
          ChunkResult cr;
          cr.vbs_data = std::move((*ex)[c]);
          cr.w_idx = w_idx;
          cr.l_idx = l_idx;
          cr.chunk_idx = c;
          if (c == 0) {  // one request delivered every chunk: its cost goes to the first
            cr.build_ns = build_ns;
            cr.roundtrip_ns = roundtrip_ns;
            cr.worker = r->timing;
          }
          out.push_back(std::move(cr));
        }
        co_return out;
      }
      sh.info("  [retry] " + wl(w, l) + ": all-chunks extraction failed, falling back to per-chunk");
    }
  }
  // Per-chunk fallback in chunk order; one failed chunk fails the whole pair.
  std::vector<ChunkResult> out;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    auto cr = co_await fetch_chunk_with_retry(sh, w_idx, l_idx, w, l, c);
    if (!cr) co_return err(std::move(cr.error()));
    out.push_back(std::move(*cr));
  }
  co_return out;
}

// Turns a task's escaped exception into text for a WorkerCrashed error; anything not derived from
// std::exception gets a fixed message.
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "task ended abnormally";
  }
}

// Runs every task at once on the executor and hands back their outcomes as they finish.
template <class T>
class TaskSet {
 public:
  using Item = std::pair<std::size_t, Result<T>>;
  // Channel capacity n, at least 1: each spawned task sends exactly one item, so with no more than
  // n spawns try_send always finds room and no finished task waits on the receiver.
  TaskSet(const asio::any_io_executor& ex, std::size_t n)
      : ch_(std::make_shared<Channel>(ex, std::max<std::size_t>(n, 1))) {}

  // The channel pointer is copied into both handlers so it outlives this TaskSet. A normal finish
  // sends the task's own result; the completion handler sends only when an exception escaped, so
  // each task yields one item either way.
  void spawn(const asio::any_io_executor& ex, std::size_t index, asio::awaitable<Result<T>> work) {
    auto ch = ch_;
    asio::co_spawn(
        ex,
        [ch, index, w = std::move(work)]() mutable -> asio::awaitable<void> {
          auto r = co_await std::move(w);
          ch->try_send(asio::error_code{}, Item{index, std::move(r)});
        },
        [ch, index](std::exception_ptr e) {
          if (e)
            ch->try_send(asio::error_code{},
                         Item{index, err(Error(ErrorCode::WorkerCrashed, describe_exception(e)))});
        });
  }
  // Waits for the next finished task, in completion order, not spawn order. A channel error
  // becomes a WorkerCrashed item with index 0. Callers call this once per spawn; one call too many
  // would wait forever.
  asio::awaitable<Item> next() {
    auto [ec, item] = co_await ch_->async_receive(aio::use_tuple);
    if (ec) co_return Item{0, err(Error(ErrorCode::WorkerCrashed, "task set closed"))};
    co_return std::move(item);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Item)>;
  std::shared_ptr<Channel> ch_;
};

// E.g. {"vth", "cgg"} with ", " and quoted gives "vth", "cgg" with double quotes around each name.
std::string join_names(const std::vector<std::string>& names, const char* sep, bool quoted) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += sep;
    s += quoted ? "\"" + names[i] + "\"" : names[i];
  }
  return s;
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }
// One decimal place, right-aligned to width w when w is non-zero, for the report's columns.
std::string f1(double v, std::size_t w = 0) { return w ? fmt::right(fmt::fixed(v, 1), w) : fmt::fixed(v, 1); }

}  // namespace

// Case-insensitive lookup: each name is lowercased and compared with every table entry without
// stopping at the first match. Repeated names set the same bit once; names matching nothing are
// appended to `unknown` in input order, after whatever it already held.
OpMask resolve_op_mask(const std::vector<std::string>& names, std::vector<std::string>& unknown) {
  OpMask mask{};
  for (const auto& name : names) {
    std::string lo = fmt::ascii_lower(name);
    bool found = false;
    for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); ++k)
      if (lo == OP_PARAM_NAMES[k]) mask[k] = found = true;
    if (!found) unknown.push_back(name);
  }
  return mask;
}

namespace {

// The grid's sizes.
struct Dims {
  // Sizes of the five axes; pairs() is the number of tasks.
  std::size_t n_w = 0, n_l = 0, n_vbs = 0, n_vgs = 0, n_vds = 0;
  std::size_t pairs() const { return n_w * n_l; }
  // Computed in double so the product cannot overflow: 2 W, 3 L, 4 Vbs, 50 Vgs and 61 Vds give
  // 73200 points.
  double points() const { return static_cast<double>(n_vbs) * n_w * n_l * n_vgs * n_vds; }
};

Grid5 empty_grid(const Dims& d) {
  // Shape [w][vbs][l] with empty matrices; assembly appends the Vgs rows of each chunk in order.
  return Grid5(d.n_w, std::vector<std::vector<Matrix>>(d.n_vbs, std::vector<Matrix>(d.n_l)));
}

// The sweep's shape and Vgs chunks announced, the model files made absolute (the workers
// never depend on a working directory and nothing is written beside the kit), the
// requested OP quantities resolved. Leaves the configuration in `sh`.
Result<OpMask> plan(Shared& sh, LutConfig cfg, std::size_t n_chunks, Dims& d) {
  d = {cfg.widths.size(), cfg.lengths.size(), cfg.vbs_values.size(),
       static_cast<std::size_t>(cfg.vgs.count()), static_cast<std::size_t>(cfg.vds.count())};
  // Any empty axis is refused before a request is sent, since the grid and the progress rate both
  // divide by these counts.
  if (d.n_w == 0 || d.n_l == 0 || d.n_vbs == 0 || d.n_vgs == 0 || d.n_vds == 0)
    return err(Error(
        ErrorCode::SimulationFailed,
        "nothing to sweep: every axis needs at least one point (widths, lengths, vbs_values, vgs, vds)"));
  // Zero chunks is taken as one; the announcement then uses the chunk count actually produced.
  if (n_chunks == 0) n_chunks = 1;
  sh.chunks = chunk_indices(d.n_vgs, n_chunks);
  sh.n_vds = d.n_vds;
  sh.info("  " + std::to_string(d.n_w) + " W \xC3\x97 " + std::to_string(d.n_vbs) + " Vbs \xC3\x97 " +
          std::to_string(d.n_l) + " L \xC3\x97 " + std::to_string(d.n_vgs) + " Vgs \xC3\x97 " +
          std::to_string(d.n_vds) + " Vds  \xE2\x86\x92 " + std::to_string(d.pairs()) + " tasks (" +
          std::to_string(sh.chunks.size()) +
          " Vgs chunk(s) per task, chunks + Vbs folded into each request)");

  // Paths are made absolute before any netlist is built, so every later netlist names the same
  // files.
  cfg = with_absolute_paths(std::move(cfg));
  std::vector<std::string> unknown;
  OpMask mask = resolve_op_mask(cfg.op_params, unknown);
  std::vector<std::string> known(OP_PARAM_NAMES.begin(), OP_PARAM_NAMES.end());
  for (const auto& u : unknown)
    sh.warn("  warning: unknown OP parameter '" + u + "' \xE2\x80\x94 known names: [" +
            join_names(known, ", ", true) + "]");
  // The configuration is moved in last, after the mask was resolved from its op_params.
  sh.cfg = std::move(cfg);
  return mask;
}

// ngspice's complaints about the model reach the user once: from the first response.
struct ModelWarnings {
  // A reference to the generation's Shared, so this must not outlive it. Only a response that
  // arrived counts; a transport error leaves the one-shot unused for a later response.
  const Shared& sh;
  bool warned = false;
  void take(const SimOutcome& r) {
    if (warned || !r) return;
    warned = true;
    for (const auto& w : ngspice_warnings(r->log)) sh.warn("  ngspice: " + w);
  }
};

// The transistor's flattened name, as ngspice's expanded listing shows it.
asio::awaitable<void> detect_device(Shared& sh, bool any, ModelWarnings& warnings) {
  const LutConfig& c = sh.cfg;
  // Default name: "m.x1.<device_name>" inside a subcircuit, else "m1".
  const std::string default_device = c.subcircuit ? "m.x1." + c.device_name : "m1";
  sh.device = default_device;
  // Without OP quantities and without a subcircuit the default name is kept and no probe is sent.
  if (!any && !c.subcircuit) co_return;
  SimulationRequest probe{"detect-dev-path",
                          build_probe_netlist(c, "cgg", default_device),
                          {"listing e", "run"},
                          {},
                          std::vector<std::string>{}};
  // Sent directly to the pool rather than through `send`: no abort can have been set before the
  // sweep starts.
  auto r = co_await sh.pool->run_simulation(std::move(probe));
  warnings.take(r);
  std::optional<std::string> name;
  // A failed run can still carry the expanded listing in its log, so only an empty log skips the
  // search.
  if (r && !r->log.empty()) name = extract_mosfet_name(r->log);
  if (name) {
    sh.device = *name;
    sh.info("  detected device path: " + *name);
  } else {
    sh.warn("  warning: could not auto-detect flattened device path; falling back to '" + default_device +
            "'");
  }
}

struct Probed {
  OpMask mask{};  // the requested quantities the model gives
  std::uint64_t ns = 0;
};

// Which quantities the model gives: the simulator's gm and gds (one probe, always) and
// the requested OP quantities (one probe each), all at once.
asio::awaitable<Result<Probed>> probe(Shared& sh, OpMask mask, ModelWarnings& warnings) {
  // Probes run concurrently: index 0 checks the model's id, gm and gds together, and index i + 1
  // checks asked[i] alone.
  auto ex = co_await asio::this_coro::executor;
  const LutConfig& c = sh.cfg;
  const bool any = std::any_of(mask.begin(), mask.end(), [](bool b) { return b; });
  if (any) sh.info("  probing OP parameter support \xE2\x80\xA6");
  auto t0 = Clock::now();
  std::vector<std::size_t> asked;
  for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); ++k)
    if (mask[k]) asked.push_back(k);
  using ProbeOutcome = std::pair<bool, SimOutcome>;
  TaskSet<ProbeOutcome> probes(ex, asked.size() + 1);
  auto spawn = [&](std::size_t index, std::string id, std::vector<std::string> quantities) {
    std::vector<std::string> want;
    for (const auto& q : quantities) want.push_back("@" + sh.device + "[" + q + "]");
    SimulationRequest req{std::move(id), build_probe_netlist(c, quantities, sh.device), {"run"}, {}, want};
    probes.spawn(ex, index,
                 [](std::shared_ptr<WorkerPool> p, SimulationRequest rq,
                    std::vector<std::string> want) -> asio::awaitable<Result<ProbeOutcome>> {
                   auto r = co_await p->run_simulation(std::move(rq));
                   // A probe passes only when its run succeeded and every wanted vector is
                   // present, non-empty and finite. Once ok turns false, later iterations look
                   // nothing up, so it stays false.
                   bool ok = r && r->success;
                   for (const auto& name : want) {
                     const VectorData* v = ok ? find_vector(r->vectors, name) : nullptr;
                     ok = v != nullptr && !v->real.empty() &&
                          std::all_of(v->real.begin(), v->real.end(),
                                      [](double x) { return std::isfinite(x); });
                   }
                   co_return ProbeOutcome{ok, std::move(r)};
                 }(sh.pool, std::move(req), std::move(want)));
  };
  spawn(0, "probe-gm-gds", {"id", "gm", "gds"});
  for (std::size_t i = 0; i < asked.size(); ++i) {
    std::string name(OP_PARAM_NAMES[asked[i]]);
    spawn(i + 1, "probe-" + name, {name});
  }
  std::vector<bool> supported(asked.size() + 1, false);
  std::optional<SimOutcome> derivs_response;
  for (std::size_t i = 0; i < asked.size() + 1; ++i) {
    auto [idx, r] = co_await probes.next();
    // A crashed probe leaves its entry false: that quantity counts as unsupported.
    if (!r) continue;
    supported[idx] = r->first;
    if (idx == 0) derivs_response = std::move(r->second);
  }
  const std::uint64_t probe_ns = ns_since(t0);
  // Taken after all probes finish, from the gm/gds probe, which every generation runs; if the
  // device detection probe already reported warnings, this is ignored.
  if (derivs_response) warnings.take(*derivs_response);
  sh.derivs = supported[0];
  // Without gm/gds, is there a drain current at all? A model that cannot be simulated
  // would fail every sweep the same way: say so now, in ngspice's own words.
  if (!sh.derivs) {
    SimulationRequest req{"probe-id",
                          build_probe_netlist(c, std::vector<std::string>{}, sh.device),
                          {"run"},
                          {},
                          std::vector<std::string>{"vds#branch"}};
    auto r = co_await sh.pool->run_simulation(std::move(req));
    if (!r) co_return err(std::move(r.error()));
    if (!r->success || !find_vector(r->vectors, "vds#branch"))
      co_return err(Error(ErrorCode::SimulationFailed,
                          wl(c.widths.front(), c.lengths[c.lengths.size() / 2]) +
                              ": the model could not be simulated: " + r->error.value_or("(no message)")));
  }
  if (!sh.derivs)
    sh.info(
        "  the model gives no channel current and gm/gds of its own: id is the drain terminal current and "
        "gm, gds its finite differences on the grid");
  // With nothing requested the mask returns unchanged and all false.
  if (any) {
    OpMask kept{};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (supported[i + 1]) {
        kept[asked[i]] = true;
        names.emplace_back(OP_PARAM_NAMES[asked[i]]);
      } else {
        sh.warn("  warning: model does not support OP parameter '" + std::string(OP_PARAM_NAMES[asked[i]]) +
                "' \xE2\x80\x94 it will be absent from the LUT");
      }
    }
    sh.info("  \xE2\x86\x92 extracting " + std::to_string(names.size()) + " OP parameter(s): [" +
            join_names(names, ", ", false) + "]");
    mask = kept;
  }
  co_return Probed{mask, probe_ns};
}

struct Swept {
  std::vector<ChunkResult> results;
  std::uint64_t wall_ns = 0;
};

// One task per width-length pair; the first error stops the others from sending more.
asio::awaitable<Result<Swept>> run_pairs(std::shared_ptr<Shared> sh, const Dims& d,
                                         std::optional<bool> progress) {
  auto ex = co_await asio::this_coro::executor;
  auto wall0 = Clock::now();
  // Each pair's index is wi * n_l + li, e.g. n_l = 3, wi = 1, li = 2 gives 5; outcomes arrive in
  // completion order and are sorted later by their own indices.
  const std::size_t n_tasks = d.pairs();
  TaskSet<std::vector<ChunkResult>> tasks(ex, n_tasks);
  for (std::size_t wi = 0; wi < d.n_w; ++wi)
    for (std::size_t li = 0; li < d.n_l; ++li)
      tasks.spawn(ex, wi * d.n_l + li, fetch_wl_with_retry(sh, wi, li));
  std::vector<ChunkResult> results;
  std::optional<Error> first_error;
  const double points = d.points();
  ProgressBar bar(progress, n_tasks, points / static_cast<double>(n_tasks));
  // Every task is awaited even after an error, so no task is left with undelivered output; once
  // abort is set, the others fail at their next request and their results are dropped.
  for (std::size_t i = 0; i < n_tasks; ++i) {
    auto [idx, r] = co_await tasks.next();
    if (!r) {
      if (!first_error) {
        first_error = std::move(r.error());
        sh->abort = true;
        bar.abandon();
      }
      continue;
    }
    if (!first_error) {
      bar.update(i + 1);
      for (auto& cr : *r) results.push_back(std::move(cr));
    }
  }
  if (first_error) co_return err(std::move(*first_error));
  const std::uint64_t wall_ns = ns_since(wall0);
  const double wall_s = static_cast<double>(wall_ns) / 1e9;
  sh->info("  all " + std::to_string(n_tasks) + " tasks completed in " + f1(ms(wall_ns)) + "ms  (" +
           fmt::fixed(wall_s > 0 ? points / wall_s : 0.0, 0) + " op/s)");
  co_return Swept{std::move(results), wall_ns};
}

// [w][vbs][l][vgs][vds] from the chunks in order. The simulator's derivatives are used
// only when every sweep returned them (`simulator` is cleared otherwise): a table holds
// one kind or the other.
TransistorLut assemble(const Shared& sh, std::vector<ChunkResult>& results, const Dims& d, bool& simulator) {
  // Tasks finish in any order; sorting by (w, l, chunk) makes chunk rows append in ascending Vgs
  // order.
  std::sort(results.begin(), results.end(), [](const ChunkResult& a, const ChunkResult& b) {
    return std::tie(a.w_idx, a.l_idx, a.chunk_idx) < std::tie(b.w_idx, b.l_idx, b.chunk_idx);
  });
  TransistorLut t;
  t.id = empty_grid(d);
  t.id_terminal = empty_grid(d);
  t.gm = empty_grid(d);
  t.gds = empty_grid(d);
  for (std::size_t k = 0; k < kOpCount; ++k) t.op(k) = empty_grid(d);
  // The model's derivatives are used only when the probe found them and no sweep lost them: a
  // sweep whose channel current has a different row count from its terminal current (empty after
  // the drain-current-only retry) switches the whole table.
  simulator = sh.derivs;
  for (const auto& cr : results)
    for (std::size_t v = 0; v < d.n_vbs && v < cr.vbs_data.size(); ++v)
      if (cr.vbs_data[v].id.size() != cr.vbs_data[v].id_terminal.size()) simulator = false;
  for (const auto& cr : results)
    for (std::size_t v = 0; v < d.n_vbs && v < cr.vbs_data.size(); ++v) {
      const VbsData& vd = cr.vbs_data[v];
      Matrix& term = t.id_terminal[cr.w_idx][v][cr.l_idx];
      // Chunk matrices stack row-wise: chunks of 4 and 3 Vgs rows build a 7-row matrix per (w,
      // vbs, l).
      term.insert(term.end(), vd.id_terminal.begin(), vd.id_terminal.end());
      // One current throughout: the channel's with the model's derivatives, else the
      // terminal's (differentiated below).
      const Matrix& current = simulator ? vd.id : vd.id_terminal;
      Matrix& id = t.id[cr.w_idx][v][cr.l_idx];
      id.insert(id.end(), current.begin(), current.end());
      if (simulator) {
        Matrix& gm = t.gm[cr.w_idx][v][cr.l_idx];
        gm.insert(gm.end(), vd.gm.begin(), vd.gm.end());
        Matrix& gds = t.gds[cr.w_idx][v][cr.l_idx];
        gds.insert(gds.end(), vd.gds.begin(), vd.gds.end());
      }
      // Only quantities that survived the probes are filled; the size check skips sweeps whose op
      // list is empty.
      for (std::size_t k = 0; k < kNgspiceOps; ++k)
        if (sh.mask[k] && k < vd.op.size()) {
          Matrix& m = t.op(k)[cr.w_idx][v][cr.l_idx];
          m.insert(m.end(), vd.op[k].begin(), vd.op[k].end());
        }
    }
  return t;
}

// gm and gds as finite differences of Id unless the simulator gave them everywhere.
void differentiate(const Shared& sh, TransistorLut& t, const Dims& d, bool simulator) {
  const LutConfig& c = sh.cfg;
  // Reported when the probe found the model's derivatives but `assemble` had to drop them for some
  // sweep.
  if (sh.derivs && !simulator)
    sh.info(
        "  some sweeps came back without the model's channel current and gm/gds: id is the terminal current "
        "and gm, gds its finite differences");
  t.derivatives = simulator ? "simulator" : "finite-difference";
  if (simulator) return;
  // Grids are reset and recomputed from the assembled id with the Vgs and Vds steps, replacing the
  // empty matrices left by assembly.
  t.gm = empty_grid(d);
  t.gds = empty_grid(d);
  for (std::size_t wi = 0; wi < d.n_w; ++wi)
    for (std::size_t v = 0; v < d.n_vbs; ++v)
      for (std::size_t li = 0; li < d.n_l; ++li) {
        t.gm[wi][v][li] = diff_vgs(t.id[wi][v][li], c.vgs.step);
        t.gds[wi][v][li] = diff_vds(t.id[wi][v][li], c.vds.step);
      }
}

// Where the time of one generation went.
struct Timings {
  // Serial phases: probing, the sweep's wall time, assembly and differentiation.
  std::uint64_t probe_ns = 0, wall_ns = 0, assemble_ns = 0, diff_ns = 0;
};

// Sums the build and roundtrip costs and the worker-side phase times over every chunk. An
// all-chunks request counts only once, since its cost sits on chunk 0 alone.
std::string timing_report(const std::vector<ChunkResult>& results, const Dims& d, std::size_t workers,
                          const Timings& tm) {
  const std::size_t n_tasks = d.pairs();
  std::uint64_t B = 0, T = 0;
  WireTiming S;
  for (const auto& cr : results) {
    B = sat_add(B, cr.build_ns);
    T = sat_add(T, cr.roundtrip_ns);
    add_timing(S, cr.worker);
  }
  // K is the workers' total busy time: the sum of every worker-side phase over all requests.
  const double K = ms(S.parse_ns) + ms(S.precmd_ns) + ms(S.circ_ns) + ms(S.cmd_ns) + ms(S.harvest_ns) +
                   ms(S.write_ns) + ms(S.destroy_ns);
  const double wall = ms(tm.wall_ns), nw = static_cast<double>(workers);
  auto pct = [&](double x) { return f1(wall > 0 ? x * 100.0 / wall : 0.0, 5); };
  // Parallel estimates divide a summed cost by the number of workers, as if the work spread evenly
  // over them.
  auto par = [&](double x) { return f1(x / nw, 8); };
  const std::string rule11 =
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80";
  std::string rep;
  rep += "  " + rule11 + " LUT timing breakdown (wall: " + f1(wall) + " ms, " + std::to_string(n_tasks) +
         " tasks \xC3\x97 " + std::to_string(workers) + " workers, " + std::to_string(d.n_w) +
         " W \xC3\x97 " + std::to_string(d.n_l) + " L \xC3\x97 " + std::to_string(d.n_vbs) + " Vbs) " +
         rule11 + "\n";
  rep += "    \xE2\x96\xB8 Dispatcher (serial)\n";
  rep +=
      "        probe op params          " + f1(ms(tm.probe_ns), 9) + " ms  (" + pct(ms(tm.probe_ns)) + "%)\n";
  rep += "        build netlists (\xCE\xA3)       " + f1(ms(B), 9) + " ms  (" + pct(ms(B)) +
         "%)   parallel cost \xE2\x89\x88 " + f1(ms(B) / nw) + " ms\n";
  rep += "        assemble grid            " + f1(ms(tm.assemble_ns), 9) + " ms  (" +
         pct(ms(tm.assemble_ns)) + "%)\n";
  rep +=
      "        differentiate gm/gds     " + f1(ms(tm.diff_ns), 9) + " ms  (" + pct(ms(tm.diff_ns)) + "%)\n";
  rep += "    \xE2\x96\xB8 Inside ngspice / worker (\xCE\xA3 across " + std::to_string(n_tasks) +
         " tasks, parallel \xE2\x89\x88 \xC3\xB7" + std::to_string(workers) + ")\n";
  rep += "        ngSpice_Circ  (model+parse) " + f1(ms(S.circ_ns), 9) + " ms  (par \xE2\x89\x88 " +
         par(ms(S.circ_ns)) + " ms)  \xE2\x86\x90 BSIM card load\n";
  rep += "        ngSpice_Command(\"run\")    " + f1(ms(S.cmd_ns), 9) + " ms  (par \xE2\x89\x88 " +
         par(ms(S.cmd_ns)) + " ms)  \xE2\x86\x90 actual DC solve\n";
  rep += "        vector harvest (FFI copy)  " + f1(ms(S.harvest_ns), 9) + " ms  (par \xE2\x89\x88 " +
         par(ms(S.harvest_ns)) + " ms)\n";
  rep += "        destroy all                " + f1(ms(S.destroy_ns), 9) + " ms  (par \xE2\x89\x88 " +
         par(ms(S.destroy_ns)) + " ms)\n";
  rep += "        pre-commands              " + f1(ms(S.precmd_ns), 9) + " ms\n";
  rep += "    \xE2\x96\xB8 Worker request plumbing (\xCE\xA3)\n";
  rep += "        json request parse         " + f1(ms(S.parse_ns), 9) + " ms\n";
  rep += "        binary response write      " + f1(ms(S.write_ns), 9) + " ms\n";
  rep += "    \xE2\x96\xB8 Dispatcher \xE2\x86\x94 worker roundtrip (from dispatcher POV)\n";
  rep += "        \xCE\xA3 run_simulation(..)       " + f1(ms(T), 9) + " ms  (par \xE2\x89\x88 " +
         par(ms(T)) + " ms)\n";
  rep +=
      "        \xCE\xA3 worker wall-time         " + f1(K, 9) + " ms  (par \xE2\x89\x88 " + par(K) + " ms)\n";
  rep += "        IPC residual (roundtrip \xE2\x88\x92 worker)  " + f1(std::max(0.0, ms(T) - K), 9) + " ms\n";
  // Wall time not explained by worker or build time spread over the workers, clamped at zero: wall
  // 1000 ms, 4 workers, K 3200 ms, B 40 ms give 1000 - 800 - 10 = 190 ms.
  const double unattributed = std::max(0.0, wall - K / nw - ms(B) / nw);
  rep += "    \xE2\x96\xB8 Unattributed wall time     " + f1(unattributed, 9) + " ms  (" + pct(unattributed) +
         "%)   \xE2\x86\x90 async scheduler, response decoding, gaps between requests\n";
  // Busy share of total worker capacity: K 3200 ms over 1000 ms × 4 workers gives 80%.
  rep += "    Parallelism efficiency: " + f1(wall * nw > 0 ? K / (wall * nw) * 100.0 : 0.0, 5) +
         "%   (higher = workers busy, lower = IPC-bound)\n";
  std::string rule70;
  for (int i = 0; i < 70; ++i) rule70 += "\xE2\x94\x80";
  rep += "  " + rule70;
  return rep;
}

}  // namespace

// Runs the generation in its required order: configuration checks before any simulation, the plan,
// device detection (its name is used by every later netlist), probing (its mask and derivative
// flag are fixed before the sweep), the sweep, assembly and differentiation, then the table's axes
// and an optional CSV.
asio::awaitable<Outcome> generate_lut(std::shared_ptr<WorkerPool> pool, LutConfig cfg, std::size_t n_chunks,
                                      std::optional<std::string> csv_path, Reporting reporting) {
  if (auto refused = check_pmos_magnitudes(cfg)) co_return err(Error(ErrorCode::SimulationFailed, *refused));
  if (auto refused = check_vds_forward(cfg)) co_return err(Error(ErrorCode::SimulationFailed, *refused));
  auto sh = std::make_shared<Shared>();
  sh->log = reporting.log;
  sh->pool = pool;
  Dims d;
  auto planned = plan(*sh, std::move(cfg), n_chunks, d);
  if (!planned) co_return err(std::move(planned.error()));
  const OpMask& requested = *planned;
  const bool any = std::any_of(requested.begin(), requested.end(), [](bool b) { return b; });

  ModelWarnings warnings{*sh};
  co_await detect_device(*sh, any, warnings);
  auto probed = co_await probe(*sh, requested, warnings);
  if (!probed) co_return err(std::move(probed.error()));
  // From here on the sweep asks only for quantities the probes confirmed.
  sh->mask = probed->mask;
  std::vector<std::string> extracted;
  for (std::size_t k = 0; k < OP_PARAM_NAMES.size(); ++k)
    if (sh->mask[k]) extracted.emplace_back(OP_PARAM_NAMES[k]);

  auto swept = co_await run_pairs(sh, d, reporting.progress);
  if (!swept) co_return err(std::move(swept.error()));

  Timings tm{probed->ns, swept->wall_ns, 0, 0};
  auto t_asm = Clock::now();
  bool simulator = false;
  TransistorLut t = assemble(*sh, swept->results, d, simulator);
  tm.assemble_ns = ns_since(t_asm);
  auto t_diff = Clock::now();
  differentiate(*sh, t, d, simulator);
  tm.diff_ns = ns_since(t_diff);
  emit(sh->log, LogLevel::Debug,
       timing_report(swept->results, d, std::max<std::size_t>(1, pool->workers()), tm));

  const LutConfig& c = sh->cfg;
  t.widths = c.widths;
  t.vbs_values = c.vbs_values;
  t.lengths = c.lengths;
  // Axes come from the configuration kept in `Shared`, whose file paths were already made absolute
  // by `plan`.
  t.vgs = c.vgs.points();
  t.vds = c.vds.points();
  t.extracted_op_params = std::move(extracted);
  t.device_type = c.device_type;
  if (csv_path) {
    // A CSV write failure fails the whole generation, although the table was already built.
    auto w = write_csv(t, *csv_path);
    if (!w) co_return err(std::move(w).error());
    sh->info("  CSV written to " + *csv_path);
  }
  co_return t;
}

}  // namespace valko::lut
