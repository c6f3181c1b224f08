// _SimulationPool and _run_worker.
#include "ngspice/worker.hpp"
#include "python/common.hpp"
#include "python/register.hpp"

namespace valko::py {

void register_ngspice(nb::module_& m) {
  m.def(
      "_run_worker",
      []() {
        // The status starts as success so that it holds a value before the worker loop assigns it
        // inside the block.
        Status<NgspiceError> r = Unit{};
        {
          // The GIL is released for the whole worker loop so other Python threads keep running. It
          // is taken back when this scope ends, before raise_ngspice, which builds a Python
          // exception.
          nb::gil_scoped_release release;
          r = run_worker();
        }
        if (!r) raise_ngspice(r.error());
      },
      "Internal: run the simulation worker loop on this process's stdin/stdout.\n\n"
      "This is what the ``tarpex`` worker and ``valko._main`` call; user code should use\n"
      "``SimulationPool`` instead.");
}

}  // namespace valko::py
