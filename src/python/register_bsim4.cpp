// DcSolver and DcResult: the native BSIM4 DC operating-point solver from Python.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "bsim4/model_parser.hpp"
#include "bsim4/native.hpp"
#include "bsim4/solver.hpp"
#include "python/common.hpp"
#include "python/register.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::py {

namespace {

using bsim4::SolveResult;

// Holds one solver answer by value. Every Python property of DcResult reads a field of r, so a
// result does not change after solve() has returned it.
struct DcResult {
  SolveResult r;
};

// Owns the evaluator model and its one instance; the instance member is declared
// last so that it is released first.
class DcSolver {
 public:
  // Builds the model in a fixed order and raises as soon as a step fails: read the deck (only the
  // named .lib section when model_section is given), select the card for model_name at this W and
  // L, check its version, build the model, then create its one instance. Each error names the
  // model file or the card.
  DcSolver(const std::string& model_file, const std::string& model_name, const std::string& device_type,
           double w, double l, const std::optional<std::string>& model_section) {
    auto deck = model_section ? bsim4::read_model_file(model_file, *model_section)
                              : bsim4::read_model_file(model_file);
    // The model file's name goes in front of the reader's own message as context.
    if (!deck) raise_error(deck.error(), "failed to parse model file '" + model_file + "': ");
    auto found = bsim4::select_card(*deck, model_name, w, l);
    if (!found) raise_error(Error(ErrorCode::Bsim4Model, found.error() + " in '" + model_file + "'"));
    const bsim4::Bsim4ModelCard* card = *found;
    // A card that states its own type wins. device_type is used only when the card leaves its type
    // empty, so device_type='pmos' does not change the polarity of a card that names one.
    const std::string& type = card->model_type.empty() ? device_type : card->model_type;
    // The release ngspice would run for this card's version, or a refusal naming it.
    auto release = bsim4::release_for_version(card->version);
    if (!release) raise(PyExc_ValueError, "model '" + card->name + "': " + release.error());
    (void)bsim4::take_messages();
    auto made = bsim4::Bsim4Model::from_params(type, card->params, *release);
    if (!made) raise_error(Error(ErrorCode::Bsim4Model, "model '" + card->name + "': " + made.error()));
    model_ = std::move(*made);
    inst_ = model_->create_instance(1, w, l);
    if (!inst_) {
      model_.reset();
      raise_error(Error(ErrorCode::Bsim4Model,
                        "failed to create BSIM4 instance W=" + fmt::exp(w, 3) + " L=" + fmt::exp(l, 3)));
    }
    // The solver runs with the GIL held: its VALKO_NR_DEBUG lines go straight to the log.
    settings_.trace = [](const std::string& line) {
      try {
        nb::module_::import_("logging").attr("getLogger")("valko").attr("debug")("%s", line);
      } catch (nb::python_error& e) {
        e.restore();
        PyErr_Clear();
      }
    };
    // What the routines printed while setting up (parameter clamps, warnings).
    auto printed = bsim4::take_messages();
    // Each message is passed as the argument of a '%s' format, so a '%' inside it is logged as
    // text and not read as a format directive.
    if (!printed.empty()) {
      nb::object logger = nb::module_::import_("logging").attr("getLogger")("valko");
      for (const auto& m : printed) logger.attr("warning")("BSIM4: %s", m);
    }
  }

  DcResult solve(double vg, double vd, double vs, double vb) const {
    // The terminal voltages go to the solver as given, and its answer is wrapped unchanged in a
    // DcResult.
    return {bsim4::dc_operating_point(settings_, inst_.get(), vg, vd, vs, vb)};
  }

  // An empty range returns an empty list before the sweep name is checked, so a bad name raises
  // only when there is a point to solve. The name is lower-cased first, so 'VGS' and 'vgs' both
  // sweep the gate.
  std::vector<DcResult> sweep(const std::string& name, double start, double stop, double step, double vg,
                              double vd, double vs, double vb) const {
    std::uint64_t n = bsim4::sweep_point_count(start, stop, step);
    std::vector<DcResult> out;
    if (n == 0) return out;
    std::string low = fmt::ascii_lower(name);
    if (low != "vgs" && low != "vds")
      raise(PyExc_ValueError, "sweep must be 'vgs' or 'vds', got '" + low + "'");
    bool gate = low == "vgs";
    for (std::uint64_t i = 0; i < n; i++) {
      // Each point is start + i*step, not a running sum, so rounding does not build up along the
      // sweep. The swept value is taken relative to vs: with vs=0.1 and a value of 0.5, a 'vgs'
      // sweep solves at vg=0.6 and keeps vd, while a 'vds' sweep sets vd=0.6 and keeps vg.
      double value = start + double(i) * step;
      out.push_back(gate ? solve(vs + value, vd, vs, vb) : solve(vg, vs + value, vs, vb));
    }
    return out;
  }

 private:
  // Stays empty until the constructor has built the model, so the model is stored only after the
  // file, card and version checks have passed.
  std::optional<bsim4::Bsim4Model> model_;
  // Carries the trace callback that the constructor sets into every solve.
  bsim4::SolverSettings settings_;
  bsim4::Bsim4Instance inst_;
};

// A result that did not converge shows only its iteration count. Otherwise ids, gm and gds are
// shown in exponent form with four digits, and vth and vds_int are shown fixed with four decimals.
std::string repr(const DcResult& d) {
  const SolveResult& r = d.r;
  if (!r.converged) return "DcResult(converged=False, iters=" + std::to_string(r.iterations) + ")";
  return "DcResult(converged=True, ids=" + fmt::exp(r.ids, 4) + ", gm=" + fmt::exp(r.gm, 4) +
         ", gds=" + fmt::exp(r.gds, 4) + ", vth=" + fmt::fixed(r.vth, 4) +
         ", vds_int=" + fmt::fixed(r.vds_int, 4) + ", iters=" + std::to_string(r.iterations) + ")";
}

}  // namespace

// DcResult gets read-only properties only. DcSolver defaults to device_type 'nmos', W = 1e-6 m, L
// = 130e-9 m and model_section None, which calls the file reader without a section.
void register_bsim4(nb::module_& m) {
  nb::class_<DcResult>(m, "DcResult", "Result of a single `DcSolver.solve()` call.")
      .def_prop_ro("converged", [](const DcResult& d) { return d.r.converged; })
      .def_prop_ro("iterations", [](const DcResult& d) { return d.r.iterations; })
      .def_prop_ro("ids", [](const DcResult& d) { return d.r.ids; })
      .def_prop_ro("gm", [](const DcResult& d) { return d.r.gm; })
      .def_prop_ro("gds", [](const DcResult& d) { return d.r.gds; })
      .def_prop_ro("gmbs", [](const DcResult& d) { return d.r.gmbs; })
      .def_prop_ro("vth", [](const DcResult& d) { return d.r.vth; })
      .def_prop_ro("vdsat", [](const DcResult& d) { return d.r.vdsat; })
      .def_prop_ro("vd_int", [](const DcResult& d) { return d.r.vd_int; })
      .def_prop_ro("vs_int", [](const DcResult& d) { return d.r.vs_int; })
      .def_prop_ro("vgs_int", [](const DcResult& d) { return d.r.vgs_int; })
      .def_prop_ro("vds_int", [](const DcResult& d) { return d.r.vds_int; })
      .def_prop_ro("vbs_int", [](const DcResult& d) { return d.r.vbs_int; })
      .def("__repr__", &repr);

  nb::class_<DcSolver>(
      m, "DcSolver",
      "Newton-Raphson DC operating-point solver backed by the native BSIM4 evaluator.\n\n"
      "Solves the internal drain and source nodes of a device whose card has series\n"
      "resistances (rdsmod=1); without them the answer is the evaluator's at the terminals.\n\n"
      "Example::\n\n"
      "    s = DcSolver(\"models.lib\", \"nch\", w=1e-6, l=130e-9)\n"
      "    results = s.sweep(\"vgs\", 0.0, 1.2, 0.05, vd=0.6)\n"
      "    ids = [r.ids for r in results if r.converged]\n")
      .def(nb::init<const std::string&, const std::string&, const std::string&, double, double,
                    const std::optional<std::string>&>(),
           nb::arg("model_file"), nb::arg("model_name"), nb::arg("device_type") = "nmos", nb::arg("w") = 1e-6,
           nb::arg("l") = 130e-9, nb::arg("model_section") = nb::none())
      .def("solve", &DcSolver::solve, nb::arg("vg"), nb::arg("vd"), nb::arg("vs") = 0.0, nb::arg("vb") = 0.0,
           "Operating point at the given terminal voltages (V).")
      .def("sweep", &DcSolver::sweep, nb::arg("sweep"), nb::arg("start"), nb::arg("stop"), nb::arg("step"),
           nb::arg("vg") = 0.0, nb::arg("vd") = 0.0, nb::arg("vs") = 0.0, nb::arg("vb") = 0.0,
           "Solve over a 'vgs' or 'vds' sweep from start in steps of step; one DcResult per point.")
      .def("__repr__",
           [](const DcSolver&) { return std::string("DcSolver(native BSIM4 Newton-Raphson solver)"); });
}

}  // namespace valko::py
