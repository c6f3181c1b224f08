#include "base/error.hpp"

#include <cstring>

namespace valko {

std::string NgspiceError::display() const {
  switch (kind) {
    case Kind::InitFailed: return "ngspice initialization failed: " + message;
    case Kind::SimulationFailed: return "simulation failed: " + message;
    case Kind::WorkerCrashed: return "worker process crashed: " + message;
    case Kind::Serialization: return "serialization error: " + message;
    case Kind::Io: return "I/O error: " + message;
    case Kind::PoolClosed: return "worker pool send failed: all workers are shut down";
    case Kind::LibraryLoad: return "failed to load libngspice: " + message;
  }
  return message;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace valko
