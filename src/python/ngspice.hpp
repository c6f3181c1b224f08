#pragma once
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>

#include "spice/pool.hpp"

namespace valko::py {

struct LogLines;

// _SimulationPool: a runtime and the worker pool living on it.
struct PySimulationPool {
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<WorkerPool> pool;
  std::size_t workers = 0;
  std::shared_ptr<LogLines> log;  // the pool's lines, logged as each call returns

  ~PySimulationPool() {
    pool.reset();     // our share first: the last one closes the request queue
    runtime.reset();  // then stop the runtime, dropping the worker tasks and processes
  }
};

// "py-0", "py-1", ...: unique within the process, across pools.
std::string next_request_id();

// Waits (GIL released) until `done` is ready, taking the GIL back every 50 ms to let
// Python handle signals: Ctrl-C raises KeyboardInterrupt instead of hanging until a long
// simulation ends. `on_interrupt` runs first, to give up the abandoned work (whatever of
// it still runs finishes on the runtime and its result is dropped).
void wait_interruptible(std::future<void>& done, const std::function<void()>& on_interrupt = {});

template <class T>
T run_interruptible(Runtime& rt, asio::awaitable<T> work, const std::function<void()>& on_interrupt = {}) {
  auto result = std::make_shared<std::optional<T>>();
  auto prom = std::make_shared<std::promise<void>>();
  auto fut = prom->get_future();
  asio::co_spawn(
      rt.context(),
      [result, prom, w = std::move(work)]() mutable -> asio::awaitable<void> {
        *result = co_await std::move(w);
        prom->set_value();
      },
      [prom](std::exception_ptr e) {
        if (!e) return;
        try {
          prom->set_exception(e);
        } catch (const std::future_error&) {
        }
      });
  wait_interruptible(fut, on_interrupt);
  fut.get();  // rethrows a failure of the task itself
  return std::move(**result);
}

}  // namespace valko::py
