// Module entry: a table of contents, in registration order.
#include "python/common.hpp"
#include "python/register.hpp"

NB_MODULE(_core, m) {
  m.doc() =
      "valko: analog and mixed-signal design toolkit.\n\n"
      "Main classes: SimulationPool (parallel ngspice), SimulationResult, LutConfig, "
      "TransistorLut, DcSolver, PsfFile, NgpsfFile.";
  valko::py::register_errors(m);   // Error and its subclasses, PanicException
  valko::py::register_ngspice(m);  // _SimulationPool, _run_worker
  valko::py::register_lut(m);      // LutConfig, TransistorLut, DesignResult, cache functions
  valko::py::register_results(m);  // SimulationResult
  valko::py::register_pdsdm(m);    // PdsdmResult, SarResult, modulator and trim functions
  valko::py::register_bsim4(m);    // DcResult, DcSolver
  valko::py::register_pdk(m);      // flatten_pdk
  valko::py::register_psf(m);      // PsfFile, NgpsfFile
}
