#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "ngspice/pool.hpp"

namespace valko::py {

// _SimulationPool: a runtime and the worker pool living on it.
struct PySimulationPool {
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<WorkerPool> pool;
  std::size_t workers = 0;

  ~PySimulationPool() {
    pool.reset();     // our share first: the last one closes the request queue
    runtime.reset();  // then stop the runtime, dropping the worker tasks and processes
  }
};

// "py-0", "py-1", ...: unique within the process, across pools.
std::string next_request_id();

}  // namespace valko::py
