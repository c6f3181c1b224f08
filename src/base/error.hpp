// The error value of the simulation worker, the pool and table generation through ngspice.
#pragma once
#include <string>

namespace valko {

struct NgspiceError {
  // Declaration order is part of the contract (display texts and Python mapping key on it).
  enum class Kind { InitFailed, SimulationFailed, WorkerCrashed, Serialization, Io, PoolClosed, LibraryLoad };

  Kind kind;
  // The payload's own text: a message, the JSON error, the OS error or the loader's message.
  // Empty for PoolClosed.
  std::string message;

  static NgspiceError init_failed(std::string m) { return {Kind::InitFailed, std::move(m)}; }
  static NgspiceError simulation_failed(std::string m) { return {Kind::SimulationFailed, std::move(m)}; }
  static NgspiceError worker_crashed(std::string m) { return {Kind::WorkerCrashed, std::move(m)}; }
  static NgspiceError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static NgspiceError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static NgspiceError pool_closed() { return {Kind::PoolClosed, {}}; }
  static NgspiceError library_load(std::string m) { return {Kind::LibraryLoad, std::move(m)}; }

  // The fixed display text, e.g. "worker process crashed: stdin write failed: ...".
  std::string display() const;
};

// Text of an OS error number, in the form the rest of the system shows
// ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

}  // namespace valko
