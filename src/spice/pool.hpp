// The worker pool: N worker processes behind a bounded request queue, with a time limit
// per exchange, crash recovery and periodic restarts. Everything runs on one asio runtime.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "spice/asio.hpp"
#include "spice/protocol.hpp"
#include "spice/sandbox.hpp"
#include "base/result.hpp"

namespace valko {

using SimOutcome = Result<SimulationResponse>;

// Marks the jobs of one call (a batch, a table generation): cancelling it gives up those
// of them that have not finished (see WorkerPool::cancel).
struct CancelToken {
  std::atomic<bool> cancelled{false};
};
using CancelHandle = std::shared_ptr<CancelToken>;

struct WorkerBinary {
  std::string program;
  std::vector<std::string> args;
  // For confined workers: "NAME=value" entries added to the inherited environment, and
  // the directory the worker starts in (empty: the parent's).
  std::vector<std::string> env = {};
  std::string cwd = {};
  // Names left out of the inherited environment.
  std::vector<std::string> unset_env = {};
};

// What a pool lets a netlist do. Netlists are code: by default every worker refuses new
// programs by a kernel filter (and the pool refuses requests whose text would start one,
// for an early message); with `sandbox` every worker confines itself.
struct PoolGuards {
  bool allow_shell = false;
  std::optional<SandboxPaths> sandbox;
};

// Which program serves as a worker. `current_exe` stands for the host's executable when the
// host knows it better than /proc/self/exe (a Python host passes sys.executable, which keeps
// a virtual environment's bin directory that the resolved symlink would lose).
Result<WorkerBinary> find_worker_binary(const std::optional<std::string>& current_exe = std::nullopt);

// A worker process let go of: its exit status is collected in the background, after which
// `gone` is set (and its pid may belong to another process).
struct DetachedWorker {
  pid_t pid = 0;
  std::atomic<bool> gone{false};
  // Kills the process unless it has already been collected. Safe from any thread.
  void kill() const;
};

// One running worker: the child, its stdin (write end) and buffered stdout (read end).
class WorkerProcess {
 public:
  static Result<std::unique_ptr<WorkerProcess>> spawn(const asio::any_io_executor& ex,
                                                      const WorkerBinary& binary);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // One request/response exchange; the limit covers only the wait for the frame.
  asio::awaitable<SimOutcome> run(const SimulationRequest& request, std::chrono::nanoseconds limit);
  // Several requests written at once, answered in order. Each frame has `limit` from the
  // arrival of the one before (the first from the write). Fewer outcomes than requests
  // means the rest were not answered: the last outcome failed or retired the worker.
  asio::awaitable<std::vector<SimOutcome>> run_group(const std::vector<const SimulationRequest*>& requests,
                                                     std::chrono::nanoseconds limit);
  // True when the child has exited (or its state cannot be read). Never waits.
  bool exited();
  // Closes the worker's input, so that an idle worker ends; a busy one is killed.
  void close_input();
  // Closes both pipes (killing a busy worker) and hands the process to the background
  // reaper; null when it has already been collected. The destructor does the same.
  std::shared_ptr<const DetachedWorker> detach();
  pid_t pid() const { return pid_; }
  // Seen confined by the kernel (sandboxed pools check each new process once).
  bool confined = false;
  // Ends a worker whose stream can no longer be trusted (timed out mid-frame).
  void kill();

 private:
  WorkerProcess(const asio::any_io_executor& ex, pid_t pid, int in_fd, int out_fd);
  asio::awaitable<SimOutcome> read_binary_response();
  asio::awaitable<SimOutcome> read_within(std::chrono::nanoseconds limit);
  asio::awaitable<asio::error_code> read_exact(char* dst, std::size_t n);

  pid_t pid_;
  bool reaped_ = false;
  bool detached_ = false;
  bool busy_ = false;  // an exchange is under way (still set if it was abandoned mid-way)
  asio::posix::stream_descriptor stdin_;
  asio::posix::stream_descriptor stdout_;
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
};

class WorkerPool {
 public:
  // Starts `workers` worker tasks on `ex` and returns at once; processes start in the
  // background. `max_sims_per_worker` set means restart a worker after that many exchanges.
  // The "[pool] ..." lines (a worker crashed, replaced, restarted) go to `log`; without
  // one, to standard error.
  static Result<std::shared_ptr<WorkerPool>> create(
      const asio::any_io_executor& ex, std::size_t workers, std::chrono::nanoseconds timeout,
      const std::optional<std::string>& worker_exe, std::optional<std::uint64_t> max_sims_per_worker,
      const std::optional<std::string>& current_exe = std::nullopt, LogSink log = {}, PoolGuards guards = {});
  ~WorkerPool();

  // `groupable`: part of a batch, so it may share one exchange with the batch's other
  // jobs queued behind it (sparing a round trip per job). `cancel`: the call the job
  // belongs to, for cancel(); a handle made by with_cancel() gives its own.
  asio::awaitable<SimOutcome> run_simulation(SimulationRequest request, bool groupable = false,
                                             CancelHandle cancel = {}) const;
  std::size_t workers() const { return workers_; }

  // Gives up the jobs submitted with `cancel` that have not finished: those still queued
  // never start, and a worker running one is killed and replaced (the other jobs it had
  // taken run again on the new process). Each given-up job is answered `Cancelled`.
  // Returns at once; callable from any thread.
  void cancel(const CancelHandle& cancel) const;
  // The same pool, every request through the returned handle carrying `cancel`: for work
  // that submits its requests itself (table generation). The handle keeps `pool` alive.
  static std::shared_ptr<WorkerPool> with_cancel(std::shared_ptr<WorkerPool> pool, CancelHandle cancel);
  // Closes the pool: every job not finished is answered `Cancelled` (running ones by
  // killing their workers), idle workers see their input end, and the call returns once
  // every worker process the pool started has ended (after `grace`, the stragglers are
  // killed). Later requests are refused. Blocks the calling thread, so never call it on the
  // runtime. Idempotent.
  void close(std::chrono::nanoseconds grace = std::chrono::seconds(5)) const;
  bool closed() const;

  struct Shared;

 private:
  WorkerPool() = default;
  std::shared_ptr<Shared> shared_;
  std::size_t workers_ = 0;
  CancelHandle cancel_;                      // given to every request (with_cancel)
  std::shared_ptr<const WorkerPool> owner_;  // set on a handle made by with_cancel
};

// The runtime: one io_context run by a few threads until destroyed.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  // Blocks the calling thread until `work` has finished on the runtime.
  template <class T>
  T block_on(asio::awaitable<T> work);

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace valko

#include <future>

namespace valko {
template <class T>
T Runtime::block_on(asio::awaitable<T> work) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      ctx_,
      [&done, w = std::move(work)]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(w));
      },
      [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
      });
  return fut.get();
}
}  // namespace valko
