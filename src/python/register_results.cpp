// SimulationResult: the Python view of one simulation's response.
#include "python/results.hpp"
#include "base/text.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/common.hpp"
#include "python/register.hpp"

namespace valko::py {

namespace {

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

using Pred = bool (*)(const std::string&);

// First vector matching the earliest rule that matches anywhere.
const VectorData* first_by_rules(const SimulationResponse& r, std::initializer_list<Pred> rules) {
  for (Pred p : rules)
    for (const auto& v : r.vectors)
      if (p(fmt::ascii_lower(v.name))) return &v;
  return nullptr;
}

nb::ndarray<nb::numpy, double> real_or_empty(const VectorData* v) {
  return to_numpy(v ? v->real : std::vector<double>{});
}

[[noreturn]] void not_found(const SimulationResponse& r, const std::string& name) {
  std::string list = "[";
  for (std::size_t i = 0; i < r.vectors.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + r.vectors[i].name + "\"";
  }
  list += "]";
  // KeyError's str() would quote the message; set it through the type so args[0] is the text.
  raise(PyExc_KeyError, "vector '" + name + "' not found; available: " + list);
}

}  // namespace

void register_results(nb::module_& m) {
  nb::class_<PySimulationResult>(m, "SimulationResult",
                                 "The result of a single ngspice simulation.\n\n"
                                 "Example::\n\n"
                                 "    res = pool.run_simulation(netlist, [\"tran 1n 1u\"])\n"
                                 "    if not res.success:\n"
                                 "        print(res.error)\n"
                                 "    else:\n"
                                 "        t = res.vector(\"time\")\n"
                                 "        vout = res.vector(\"v(out)\")\n"
                                 "        everything = res.vectors_dict()\n")
      .def_prop_ro("id", [](const PySimulationResult& s) { return s.r->id; },
                   "Correlation ID echoed from the request.")
      .def_prop_ro("success", [](const PySimulationResult& s) { return s.r->success; },
                   "``True`` if the simulation completed without ngspice errors.")
      .def_prop_ro("log", [](const PySimulationResult& s) { return s.r->log; },
                   "ngspice log lines captured during the simulation.")
      .def_prop_ro("error", [](const PySimulationResult& s) { return s.r->error; },
                   "First error message seen, if any.")
      .def_prop_ro(
          "measures",
          [](const PySimulationResult& s) {
            nb::dict d;
            for (const auto& [k, v] : s.r->measures) d[nb::str(k.c_str(), k.size())] = v;
            return d;
          },
          nb::for_getter(nb::sig("def measures(self, /) -> dict[str, float]")),
          "Parsed .meas / .measure results as a dict of str to float (empty when the netlist "
          "has no .measure statement).")
      .def(
          "vector_names",
          [](const PySimulationResult& s) {
            std::vector<std::string> names;
            for (const auto& v : s.r->vectors) names.push_back(v.name);
            return names;
          },
          "All vector names, in result order.")
      .def(
          "vector",
          [](const PySimulationResult& s, const std::string& name) {
            const VectorData* v = find_vector(s.r->vectors, name);
            if (!v) not_found(*s.r, name);
            return to_numpy(v->real);
          },
          nb::arg("name"),
          "A vector's samples as a float64 array (real parts for a complex vector).\n\n"
          "Lookup ignores case. ngspice names vectors of numbered nodes \"V(1)\" but vectors of\n"
          "named nodes by the bare name, so \"v(out)\" and \"out\" are accepted interchangeably.")
      .def(
          "complex_vector",
          [](const PySimulationResult& s, const std::string& name) {
            const VectorData* v = find_vector(s.r->vectors, name);
            if (!v) not_found(*s.r, name);
            if (!v->complex)
              raise(PyExc_ValueError, "vector '" + name + "' has no complex data (not an AC analysis result)");
            return to_numpy(*v->complex);
          },
          nb::arg("name"), "A complex vector (AC analysis) as a complex128 array; same lookup as vector().")
      .def(
          "vectors_dict",
          [](const PySimulationResult& s) {
            nb::dict d;
            for (const auto& v : s.r->vectors) d[nb::str(v.name.c_str(), v.name.size())] = to_numpy(v.real);
            return d;
          },
          nb::sig("def vectors_dict(self) -> dict[str, numpy.typing.NDArray[numpy.float64]]"),
          "Every vector by name, as float64 arrays.")
      .def(
          "time_vector",
          [](const PySimulationResult& s) {
            return real_or_empty(first_by_rules(
                *s.r, {[](const std::string& n) { return n == "time"; },
                       [](const std::string& n) { return ends_with(n, "time"); }}));
          },
          "The transient time axis (empty when there is none).")
      .def(
          "frequency_vector",
          [](const PySimulationResult& s) {
            return real_or_empty(first_by_rules(
                *s.r, {[](const std::string& n) { return n == "frequency" || n == "freq"; },
                       [](const std::string& n) { return ends_with(n, ".frequency") || ends_with(n, ".freq"); },
                       [](const std::string& n) { return n.find("freq") != std::string::npos; }}));
          },
          "The AC or noise frequency axis (empty when there is none).")
      .def(
          "sweep_vector",
          [](const PySimulationResult& s) {
            const VectorData* v = first_by_rules(
                *s.r, {[](const std::string& n) { return n.find("sweep") != std::string::npos; }});
            if (!v && !s.r->vectors.empty()) v = &s.r->vectors.front();
            return real_or_empty(v);
          },
          "The DC sweep axis: the first vector named like a sweep, else the first vector.")
      .def("__repr__", [](const PySimulationResult& s) {
        return "SimulationResult(id='" + s.r->id + "', success=" + (s.r->success ? "true" : "false") +
               ", vectors=" + std::to_string(s.r->vectors.size()) + ")";
      });
}

}  // namespace valko::py
