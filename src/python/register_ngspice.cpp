// _SimulationPool and _run_worker.
#include "python/ngspice.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <sched.h>

#include <cmath>
#include <future>
#include <mutex>

#include "lut/generate.hpp"
#include "spice/worker.hpp"
#include "python/common.hpp"
#include "python/lut.hpp"
#include "python/register.hpp"
#include "python/results.hpp"

namespace valko::py {

namespace {

// Binds the native ngspice worker pool to Python as `_SimulationPool` and exposes the worker loop
// as `_run_worker`. `__init__` checks its arguments, builds a Runtime and a WorkerPool, and keeps
// a shared LogLines buffer that the pool's tasks fill from runtime threads. Each pool method holds
// a PublishPoolLines guard, so buffered lines reach Python logging when the method returns or
// raises. The calls copy the pool's shared_ptr, release the GIL while they wait, and check for
// signals every 50 ms so that Ctrl-C cancels the call's work through a CancelToken. The atomic
// counter declared here numbers the generated "py-N" request ids for the whole process.
std::atomic<std::uint64_t> SIM_COUNTER{0};

// Counts the CPUs in the calling thread's affinity mask (pid 0 means the caller), so a process
// pinned to a subset gets only that subset; gives 1 when the call fails or the mask counts none.
std::size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1;
}

// Rejects str and bytes before the sequence check, because both are sequences and "run" would
// otherwise split into characters. Any item that is not a str raises TypeError naming its type and
// `what`. An empty sequence gives an empty vector.
std::vector<std::string> string_list(nb::handle obj, const char* what) {
  if (nb::isinstance<nb::str>(obj) || nb::isinstance<nb::bytes>(obj) || !PySequence_Check(obj.ptr()))
    raise(PyExc_TypeError,
          std::string(what) + " must be a sequence of str, not " + nb::type_name(obj.type()).c_str());
  std::vector<std::string> out;
  for (nb::handle item : nb::borrow<nb::sequence>(obj)) {
    if (!nb::isinstance<nb::str>(item))
      raise(PyExc_TypeError,
            std::string(what) + " must contain only str, found " + nb::type_name(item.type()).c_str());
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

// The response is moved into a shared_ptr to const, so the Python result object shares it and
// cannot change it.
nb::object wrap(SimulationResponse&& r) {
  return nb::cast(PySimulationResult{std::make_shared<const SimulationResponse>(std::move(r))});
}

}  // namespace

// Lines of native work (a generation, the pool's worker tasks), gathered on the runtime's
// threads and handed to Python's logging (logger "valko") by the calling thread when a
// call returns, also on failure.
struct LogLines {
  std::mutex m;
  // Pending lines in arrival order, guarded by m; publish takes them all.
  std::vector<std::pair<lut::LogLevel, std::string>> lines;

  // The sink shares ownership: a generation abandoned by Ctrl-C goes on logging after
  // the call that started it has returned.
  static lut::LogSink sink(std::shared_ptr<LogLines> self) {
    // The lambda holds its own reference to the buffer, so the buffer outlives whichever owner
    // lets go first.
    return [self = std::move(self)](lut::LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(self->m);
      self->lines.emplace_back(level, text);
    };
  }
  // With `verbose`, what is not a warning is also written to standard error.
  void publish(bool verbose) {
    // The lines are swapped out under the lock, and the lock is released before any Python call,
    // so sink callbacks on runtime threads never wait on logging; lines that arrive after the swap
    // go out with the next publish.
    std::vector<std::pair<lut::LogLevel, std::string>> taken;
    {
      std::lock_guard<std::mutex> lock(m);
      taken.swap(lines);
    }
    // With nothing to log, the imports and the error fetch are skipped.
    if (taken.empty()) return;
    // A pending exception (the generation's error) must survive the logging calls.
    PyObject *type, *value, *trace;
    // PyErr_Fetch clears the indicator so the logging calls start with no error set; PyErr_Restore
    // at the end puts back what was fetched, or nothing.
    PyErr_Fetch(&type, &value, &trace);
    try {
      nb::object logger = nb::module_::import_("logging").attr("getLogger")("valko");
      nb::object err = nb::module_::import_("sys").attr("stderr");
      for (auto& [level, text] : taken) {
        // These are the numeric values of logging.WARNING (30), INFO (20) and DEBUG (10); any
        // level other than Warning or Info is logged at DEBUG.
        int lv = level == lut::LogLevel::Warning ? 30 : level == lut::LogLevel::Info ? 20 : 10;
        std::string t = text;
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
        // The text goes in as the argument to a "%s" format, so a '%' in ngspice output is never
        // read as a format directive.
        logger.attr("log")(lv, "%s", t);
        // Warnings reach only the logger. Writing to standard error is skipped when sys.stderr is
        // None.
        if (verbose && level != lut::LogLevel::Warning && !err.is_none()) err.attr("write")(text + "\n");
      }
      if (verbose && !err.is_none()) err.attr("flush")();
    } catch (nb::python_error& e) {
      e.restore();
      PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
  }
};

namespace {

// The pool's lines reach the log when a call on the pool returns, also by an exception;
// what the worker tasks say between calls, at the next call.
struct PublishPoolLines {
  std::shared_ptr<LogLines> lines;
  // Publishes without verbose output; a guard holding no buffer does nothing.
  ~PublishPoolLines() {
    if (lines) lines->publish(false);
  }
};

}  // namespace

// fetch_add returns the previous value, so the first id is "py-0", then "py-1", across every pool
// in the process.
std::string next_request_id() { return "py-" + std::to_string(SIM_COUNTER.fetch_add(1)); }

namespace {

// The worker runs a request given a directory there ("chdir:" pre-command).
std::vector<std::string> in_directory(const std::optional<std::string>& cwd) {
  // None adds no pre-command. An empty string is refused. Any other value becomes the single entry
  // "chdir:<dir>".
  if (!cwd) return {};
  if (cwd->empty()) raise(PyExc_ValueError, "cwd must name a directory");
  return {"chdir:" + *cwd};
}

}  // namespace

// The GIL is released for the whole wait and taken back every 50 ms only to run
// PyErr_CheckSignals, so Python signal handlers such as KeyboardInterrupt can run. When a handler
// raises, on_interrupt runs with the GIL held and the pending Python error is thrown. The future
// is left unfinished, so the work may go on after the throw.
void wait_interruptible(std::future<void>& done, const std::function<void()>& on_interrupt) {
  nb::gil_scoped_release release;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    nb::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
      if (on_interrupt) on_interrupt();
      throw nb::python_error();
    }
  }
}

void register_ngspice(nb::module_& m) {
  auto cls =
      nb::class_<PySimulationPool>(
          m, "_SimulationPool",
          "ngspice worker pool: manages N worker processes behind a synchronous Python API.\n\n"
          "The Python package wraps it in ``valko.SimulationPool``, which adds a ``generate_lut``\n"
          "that returns a richer table object.")
          .def(
              "__init__",
              [](PySimulationPool* self, std::optional<std::int64_t> workers, double timeout_secs,
                 std::optional<std::string> worker_exe, std::optional<std::uint64_t> max_sims_per_worker,
                 bool allow_shell, std::optional<std::string> sandbox_dir, nb::handle sandbox_read,
                 std::uint64_t sandbox_memory, std::uint64_t sandbox_file_size,
                 std::uint64_t sandbox_work_dir_size) {
                // With workers None, the count is the usable CPUs; a given count must be at least
                // 1.
                std::size_t n = workers ? 0 : usable_cpus();
                if (workers) {
                  if (*workers < 1) raise(PyExc_ValueError, "workers must be at least 1");
                  n = static_cast<std::size_t>(*workers);
                }
                // Refuse what cannot be a duration (and what would overflow one in nanoseconds).
                if (!std::isfinite(timeout_secs) || timeout_secs < 0 || timeout_secs > 9.2e9)
                  raise(PyExc_ValueError, "timeout_secs must be a finite, non-negative number of seconds");
                // llround rounds to the nearest nanosecond: 120.0 gives 120000000000 ns. The 9.2e9
                // s bound keeps the product below the int64 maximum of about 9.22e18.
                auto timeout =
                    std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(timeout_secs * 1e9)));
                // host_exe is set only when sys.executable is a non-empty str. A Python error
                // while reading it is cleared and construction goes on without it.
                std::optional<std::string> host_exe;
                try {
                  auto exe = nb::module_::import_("sys").attr("executable");
                  if (nb::isinstance<nb::str>(exe) && !nb::cast<std::string>(exe).empty())
                    host_exe = nb::cast<std::string>(exe);
                } catch (nb::python_error&) {
                  PyErr_Clear();
                }
                std::unique_ptr<Runtime> rt;
                try {
                  // A standard exception from building the runtime becomes RuntimeError; on any
                  // later raise the unique_ptr destroys the runtime again.
                  rt = std::make_unique<Runtime>();
                } catch (const std::exception& e) {
                  raise(PyExc_RuntimeError, std::string("failed to build async runtime: ") + e.what());
                }
                // The sandbox limits and sandbox_read are taken only together with sandbox_dir;
                // without it, a non-zero limit or a sandbox_read value raises ValueError. A limit
                // of 0 means none.
                PoolGuards guards{allow_shell, std::nullopt};
                if (sandbox_dir) {
                  guards.sandbox =
                      SandboxPaths{sandbox_read.is_none() ? std::vector<std::string>{}
                                                          : string_list(sandbox_read, "sandbox_read"),
                                   *sandbox_dir};
                  guards.sandbox->memory_bytes = sandbox_memory;
                  guards.sandbox->file_bytes = sandbox_file_size;
                  guards.sandbox->work_dir_bytes = sandbox_work_dir_size;
                } else if (!sandbox_read.is_none() || sandbox_memory || sandbox_file_size ||
                           sandbox_work_dir_size) {
                  raise(PyExc_ValueError, "sandbox_read and the sandbox limits need sandbox_dir");
                }
                // One reference to the buffer goes into the pool's sink and one into the Python
                // object, so either can outlive the other.
                auto lines = std::make_shared<LogLines>();
                auto pool = WorkerPool::create(rt->executor(), n, timeout, worker_exe, max_sims_per_worker,
                                               host_exe, LogLines::sink(lines), std::move(guards));
                if (!pool) raise_error(pool.error());
                // self is raw storage until this placement new. Every check and failure above
                // comes before it, so a failed __init__ never constructs a PySimulationPool.
                new (self) PySimulationPool();
                self->runtime = std::move(rt);
                self->pool = std::move(*pool);
                // The count is kept for __repr__ and the workers property.
                self->workers = n;
                self->log = std::move(lines);
              },
              nb::arg("workers") = nb::none(), nb::arg("timeout_secs") = 120.0,
              nb::arg("worker_exe") = nb::none(), nb::arg("max_sims_per_worker") = nb::none(), nb::kw_only(),
              nb::arg("allow_shell") = false, nb::arg("sandbox_dir") = nb::none(),
              nb::arg("sandbox_read") = nb::none(), nb::arg("sandbox_memory") = 0,
              nb::arg("sandbox_file_size") = 0, nb::arg("sandbox_work_dir_size") = 0,
              nb::sig("def __init__(self, workers: int | None = None, timeout_secs: float = 120.0, "
                      "worker_exe: str | None = None, max_sims_per_worker: int | None = None, *, "
                      "allow_shell: bool = False, sandbox_dir: str | None = None, "
                      "sandbox_read: Sequence[str] | None = None, sandbox_memory: int = 0, "
                      "sandbox_file_size: int = 0, sandbox_work_dir_size: int = 0) -> None"),
              "Args:\n"
              "    allow_shell: let requests run ngspice commands that start programs (``shell``\n"
              "        and the like); refused with ``InvalidArgumentError`` by default.\n"
              "    sandbox_dir: confine every worker (Landlock and seccomp): it may write only\n"
              "        below this directory, which becomes its current directory.\n"
              "    sandbox_read: files and directories a confined worker may read besides the\n"
              "        system's libraries and ngspice's own files (models, includes).\n"
              "    sandbox_memory: a confined worker's address space limit in bytes (0: none).\n"
              "    sandbox_file_size: the largest file a confined worker may write, in bytes (0: none).\n"
              "    sandbox_work_dir_size: what the work directory may hold after a request, in\n"
              "        bytes (0: no limit); a request that leaves more fails.")
          .def("__repr__",
               [](const PySimulationPool& p) {
                 return "SimulationPool(workers=" + std::to_string(p.workers) + ")";
               })
          .def_prop_ro(
              "workers", [](const PySimulationPool& p) { return p.workers; }, "Number of worker processes.")
          .def(
              "run_simulation",
              [](PySimulationPool& p, const std::string& netlist, nb::handle commands,
                 std::optional<std::string> id, std::optional<std::string> cwd) {
                // The guard is declared first so the pool's lines are published even when the
                // argument checks below raise.
                PublishPoolLines publish{p.log};
                // A given id is used as it is; otherwise the next counter id is taken. The request
                // carries the commands and the optional chdir pre-command.
                SimulationRequest req{id ? *id : next_request_id(), netlist,
                                      string_list(commands, "commands"), in_directory(cwd), std::nullopt};
                std::shared_ptr<WorkerPool> pool = p.pool;  // our own share while we run
                // The token belongs to this call only, so an interrupt cancels this request and no
                // other.
                auto cancel = std::make_shared<CancelToken>();
                SimOutcome out =
                    run_interruptible(*p.runtime, pool->run_simulation(std::move(req), false, cancel),
                                      [&] { pool->cancel(cancel); });
                // A failed outcome becomes a Python exception through raise_error; a success is
                // wrapped as a result object.
                if (!out) raise_error(out.error());
                return wrap(std::move(*out));
              },
              nb::arg("netlist"), nb::arg("commands"), nb::arg("id") = nb::none(), nb::kw_only(),
              nb::arg("cwd") = nb::none(),
              nb::sig(
                  "def run_simulation(self, netlist: str, commands: Sequence[str], id: str | None = None, "
                  "*, cwd: str | None = None) -> SimulationResult"),
              "Run an arbitrary SPICE netlist and return the simulation result.\n\n"
              "Args:\n"
              "    netlist: the SPICE netlist, as ngspice reads a deck (a missing \".end\" is no\n"
              "        error; cards after it, such as a .control block, count).\n"
              "    commands: ngspice commands to run, such as [\"run\"] or [\"tran 1n 1u\"].\n"
              "    id: optional correlation id; generated (\"py-N\") when omitted.\n"
              "    cwd: the directory the worker runs the request in (relative .include and\n"
              "        .lib names are read from it); None: the worker's own directory.")
          .def(
              "run_simulations_batch",
              [](PySimulationPool& p, nb::handle jobs, bool return_exceptions,
                 std::optional<std::string> cwd) {
                PublishPoolLines publish{p.log};
                // A str is a sequence but is refused; any other sequence of jobs is accepted.
                if (!PySequence_Check(jobs.ptr()) || nb::isinstance<nb::str>(jobs))
                  raise(PyExc_TypeError, "jobs must be a list of (netlist, commands) tuples");
                std::vector<SimulationRequest> reqs;
                for (nb::handle job : nb::borrow<nb::sequence>(jobs)) {
                  // Every job must be a tuple of exactly two items with a str netlist, and
                  // string_list checks its commands. All jobs are checked before any is queued, so
                  // a bad job at any position raises with nothing run.
                  if (!nb::isinstance<nb::tuple>(job) || nb::len(job) != 2 ||
                      !nb::isinstance<nb::str>(job[0]))
                    raise(PyExc_TypeError, "each job must be a (netlist: str, commands: list[str]) tuple");
                  reqs.push_back({"", nb::cast<std::string>(job[0]), string_list(job[1], "commands"),
                                  in_directory(cwd), std::nullopt});
                }
                // Ids are taken only after every job has passed the checks, so a refused batch
                // uses no counter values.
                for (auto& r : reqs) r.id = next_request_id();
                std::shared_ptr<WorkerPool> pool = p.pool;
                // Every job is queued at once; the pool decides how many run together. The
                // calling thread is woken once, when the last job has its outcome.
                struct Batch {
                  // outs holds one slot per job in input order; remaining counts the jobs not yet
                  // settled; done is fulfilled once.
                  std::vector<SimOutcome> outs;
                  std::atomic<std::size_t> remaining;
                  std::promise<void> done;
                };
                auto batch = std::make_shared<Batch>();
                // Ctrl-C gives up the jobs not finished: none of them starts any more.
                auto cancel = std::make_shared<CancelToken>();
                // outs is sized before any task starts, so each task writes only its own slot k
                // and no reallocation can happen. The waiter reads the slots only after done is
                // fulfilled.
                batch->outs.resize(reqs.size());
                batch->remaining = reqs.size();
                auto all_done = batch->done.get_future();
                {
                  // fetch_sub returns the value before the decrement, so only the task that sees 1
                  // is last. With 3 jobs the tasks see 3, 2 and 1, and the one that sees 1 sets
                  // the promise.
                  auto finish = [batch](std::size_t k, SimOutcome&& o) {
                    batch->outs[k] = std::move(o);
                    if (batch->remaining.fetch_sub(1) == 1) batch->done.set_value();
                  };
                  for (std::size_t k = 0; k < reqs.size(); ++k) {
                    // Per job, whichever of the coroutine or the completion handler exchanges the
                    // flag first fills slot k; the other sees true and leaves it alone.
                    auto settled = std::make_shared<std::atomic<bool>>(false);
                    // The task captures the pool's shared_ptr, which keeps the pool alive while
                    // the task runs, and takes ownership of its request.
                    asio::co_spawn(
                        p.runtime->context(),
                        [pool, finish, settled, k, cancel,
                         req = std::move(reqs[k])]() mutable -> asio::awaitable<void> {
                          SimOutcome o = co_await pool->run_simulation(std::move(req), true, cancel);
                          if (!settled->exchange(true)) finish(k, std::move(o));
                        },
                        [finish, settled, k](std::exception_ptr e) {
                          if (!e || settled->exchange(true)) return;
                          std::string what = "batch task ended abnormally";
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            what += std::string(": ") + ex.what();
                          } catch (...) {
                          }
                          finish(k, err(Error(ErrorCode::SimulationFailed, what)));
                        });
                  }
                }
                // An empty batch spawns no task and its promise would never be set, so the wait is
                // skipped and an empty list is returned.
                if (!reqs.empty()) wait_interruptible(all_done, [&] { pool->cancel(cancel); });
                auto& outs = batch->outs;
                // The first failure in input order is raised, whatever order the jobs finished in.
                if (!return_exceptions)
                  for (auto& o : outs)
                    if (!o) raise_error(o.error());
                nb::list results;
                // With return_exceptions, a failed job's slot holds the exception object that
                // raise_error would have raised.
                for (auto& o : outs) results.append(o ? wrap(std::move(*o)) : error_object(o.error()));
                return results;
              },
              nb::arg("jobs"), nb::kw_only(), nb::arg("return_exceptions") = false,
              nb::arg("cwd") = nb::none(),
              nb::sig("def run_simulations_batch(self, jobs: Sequence[tuple[str, Sequence[str]]], *, "
                      "return_exceptions: bool = False, cwd: str | None = None) "
                      "-> list[SimulationResult | Exception]"),
              "Submit multiple (netlist, commands) jobs to the pool concurrently.\n\n"
              "Returns the results in input order. If a job fails (time-out, crashed worker), the\n"
              "error of the first failing job in input order is raised and no results are returned;\n"
              "with ``return_exceptions=True`` every job has its place in the list, a failed one as\n"
              "the exception object it would have raised (as ``asyncio.gather`` does). A simulation\n"
              "that ran and failed (``success=False``) is a result either way. ``cwd``: the\n"
              "directory every job runs in, as for ``run_simulation``.");

  cls.def(
      "generate_lut",
      [](PySimulationPool& p, const PyLutConfig& config, std::optional<std::int64_t> n_chunks,
         std::optional<bool> progress, bool verbose, bool native_only) {
        // Pool lines go out through this guard; the generation's own lines use the separate buffer
        // below.
        PublishPoolLines publish{p.log};
        lut::LutConfig cfg = to_lut_config(config);
        // The default chunk count comes from the Vgs sweep; a given n_chunks must be at least 1.
        std::size_t chunks = lut::default_n_chunks(cfg.vgs);
        if (n_chunks) {
          if (*n_chunks < 1) raise(PyExc_ValueError, "n_chunks must be at least 1");
          chunks = static_cast<std::size_t>(*n_chunks);
        }
        if (cfg.vgs.count() == 0 || cfg.vds.count() == 0)
          raise(PyExc_ValueError, "the Vgs and Vds sweeps must each expand to at least one point");
        if (cfg.widths.empty() || cfg.lengths.empty() || cfg.vbs_values.empty())
          raise(PyExc_ValueError, "widths, lengths and vbs_values must each hold at least one value");
        std::shared_ptr<WorkerPool> pool = p.pool;
        auto cancel = std::make_shared<CancelToken>();
        auto lines = std::make_shared<LogLines>();
        lut::Reporting reporting{LogLines::sink(lines), progress};
        // Result needs a value at declaration, so it starts as an error; the call's return value
        // replaces it.
        Result<lut::TransistorLut> out = err(Error(ErrorCode::SimulationFailed, "not run"));
        try {
          // The pool goes in together with this call's token, and an interrupt cancels that token.
          out = run_interruptible(*p.runtime,
                                  lut::generate(WorkerPool::with_cancel(pool, cancel), std::move(cfg), chunks,
                                                std::nullopt, std::move(reporting), native_only),
                                  [&] { pool->cancel(cancel); });
        } catch (...) {
          // The generation's lines are published before the exception is rethrown; publish keeps
          // any pending Python error intact.
          lines->publish(verbose);
          throw;
        }
        lines->publish(verbose);
        if (!out) raise_error(out.error());
        return nb::cast(std::move(*out));
      },
      nb::arg("config"), nb::arg("n_chunks") = nb::none(), nb::kw_only(), nb::arg("progress") = nb::none(),
      nb::arg("verbose") = false, nb::arg("native_only") = false,
      nb::sig("def generate_lut(self, config: LutConfig, n_chunks: int | None = None, *, "
              "progress: bool | None = None, verbose: bool = False, native_only: bool = False) "
              "-> TransistorLut"),
      "Characterise a transistor into a look-up table by running ngspice through the pool.\n\n"
      "One request per width-length pair sweeps every Vgs chunk and Vbs value; failures\n"
      "degrade step by step (per chunk, per Vbs, drain current only). ``n_chunks`` defaults to\n"
      "at most 100 Vgs points per chunk. With ``use_native_bsim4`` the native BSIM4 evaluator\n"
      "is tried first; with ``native_only`` a configuration it does not take raises\n"
      "``valko.ModelError`` saying why instead of going to ngspice.\n\n"
      "ngspice's warnings about the model are logged once per call (logger \"valko\", WARNING),\n"
      "what the generation does at INFO and its timing report at DEBUG. ``progress``: a bar on\n"
      "standard error for runs longer than a second (None: only when standard error is a\n"
      "terminal). ``verbose``: the INFO lines and the timing report also go to standard error.");

  cls.def(
      "close",
      [](PySimulationPool& p) {
        PublishPoolLines publish{p.log};
        // The local copy keeps the pool alive while close runs without the GIL and waits for the
        // worker processes to exit. The release guard is destroyed before the publish guard, so
        // publishing happens with the GIL held again.
        std::shared_ptr<WorkerPool> pool = p.pool;
        nb::gil_scoped_release release;
        pool->close();
      },
      "Close the pool: the jobs of running calls that have not finished end with\n"
      "``valko.CancelledError`` (a worker running one is killed), the workers' input ends, and\n"
      "the call returns once every worker process the pool started has exited. Later calls on\n"
      "this native pool raise ``valko.CancelledError`` (\"the pool was closed\");\n"
      "``valko.SimulationPool`` lets go of its native pool when it closes, so its later calls\n"
      "raise ``valko.SimulationError`` (\"the pool is closed\") instead. Idempotent; safe from\n"
      "any thread.");

  m.def(
      "_run_worker",
      []() {
        // r starts as success and is overwritten by the worker loop's status.
        Status<> r = Unit{};
        {
          nb::gil_scoped_release release;
          // The GIL is released for the whole loop on stdin/stdout. It is taken back when this
          // scope closes, so raise_error runs with the GIL held.
          r = run_worker();
        }
        if (!r) raise_error(r.error());
      },
      "Internal: run the simulation worker loop on this process's stdin/stdout.\n\n"
      "This is what the ``tarpex`` worker and ``valko._main`` call; user code should use\n"
      "``SimulationPool`` instead.");
}

}  // namespace valko::py
