#pragma once
#include <memory>

#include "spice/protocol.hpp"

namespace valko::py {
// The Python view of one response; never changed after creation.
struct PySimulationResult {
  std::shared_ptr<const SimulationResponse> r;
};
}  // namespace valko::py
