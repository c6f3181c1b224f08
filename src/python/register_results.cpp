// SimulationResult: the Python view of one simulation's response.
#include "python/results.hpp"
#include "base/text.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <nanobind/stl/pair.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>

#include "python/common.hpp"
#include "python/register.hpp"
#include "spice/library.hpp"

namespace valko::py {

namespace {

// The size check comes first, so substr is never given a start position past the end of `s`. An
// empty suffix always matches.
bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

using Pred = bool (*)(const std::string&);

// First vector matching the earliest rule that matches anywhere.
const VectorData* first_by_rules(const SimulationResponse& r, std::initializer_list<Pred> rules) {
  // The rules are the outer loop, so every vector is tested against the first rule before any
  // vector is tried against the next one. A vector matching an earlier rule therefore wins even if
  // it comes later in the result. Names are lowercased before each test, so the rules compare
  // against lowercase text.
  for (Pred p : rules)
    for (const auto& v : r.vectors)
      if (p(fmt::ascii_lower(v.name))) return &v;
  return nullptr;
}

// A null vector (no rule matched) gives an empty float64 array instead of an error.
nb::ndarray<nb::numpy, double> real_or_empty(const VectorData* v) {
  return to_numpy(v ? v->real : std::vector<double>{});
}

// For example, {"a", "b"} becomes ["a", "b"] and an empty list becomes []; it is used only to
// build KeyError messages.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + names[i] + "\"";
  }
  return list + "]";
}

// Full stored names in result order, including any plot prefix, listed as "available" in lookup
// failures.
std::vector<std::string> all_names(const SimulationResponse& r) {
  std::vector<std::string> names;
  for (const auto& v : r.vectors) names.push_back(v.name);
  return names;
}

// KeyError's str() would quote the message; set it through the type so args[0] is the text.
[[noreturn]] void key_error(const std::string& msg) { raise(PyExc_KeyError, msg); }

// The plot a plot-qualified vector name starts with: ngspice's plot names are a type and a
// number ("tran1", "ac2", "op1"), then a dot.
std::optional<std::string_view> plot_prefix(std::string_view name) {
  // The prefix must have letters, then digits, then a dot, then at least one more character.
  // "tran1.out" gives "tran1", while "time", "1.x", "tran.out" and "tran1." give nothing.
  std::size_t i = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) ++i;
  if (i == 0) return std::nullopt;
  std::size_t j = i;
  while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  if (j == i || j >= name.size() || name[j] != '.' || j + 1 == name.size()) return std::nullopt;
  return name.substr(0, j);
}

// The plots whose names qualify the vector names, newest first. The worker qualifies every
// name with its plot only when a run made several plots; ngspice lists plots newest first,
// and so does the result. A result of one plot has bare names (empty list).
std::vector<std::string> qualifying_plots(const SimulationResponse& r) {
  // The worker lists the plots; a result without the list (an older pickle) shows them in
  // its names.
  if (!r.plots.empty()) return r.plots.size() < 2 ? std::vector<std::string>{} : r.plots;
  // When there is no plot list, the plots are read from the names. A single bare name means the
  // names are unqualified, so the result has no qualifying plots at all.
  std::vector<std::string> plots;
  for (const auto& v : r.vectors) {
    auto p = plot_prefix(v.name);
    if (!p) return {};
    bool seen = false;
    // Deduplication ignores ASCII case and keeps the first spelling seen, so the order of first
    // appearance is kept.
    for (const auto& q : plots) seen = seen || fmt::iequals_ascii(q, *p);
    if (!seen) plots.emplace_back(*p);
  }
  // One distinct prefix is treated like bare names, matching how the worker names a run of one
  // plot.
  if (plots.size() < 2) return {};
  return plots;
}

// One vector as the user names it: the data of a stored vector, or a difference made here.
struct Found {
  // Points into the response's own vectors when the name matched a stored vector; null when the
  // data was computed.
  const VectorData* stored = nullptr;
  // Holds a v(a,b) difference built by in_plot; it is only meaningful when `stored` is null.
  VectorData made;
  const VectorData& get() const { return stored ? *stored : made; }
};

// The vectors of one plot with the plot's prefix taken off (all of them when `plot` is empty).
struct PlotView {
  // The string_views and pointers refer into the response's names and vectors, so a PlotView must
  // not outlive the response or see its vectors change.
  std::vector<std::pair<std::string_view, const VectorData*>> vecs;
};

// With plot "tran1", "tran1.out" yields "out". "tran10.out" is skipped because the character at
// index 5 is '0', not a dot. A name equal to "tran1." is too short and is also skipped.
PlotView view_of(const SimulationResponse& r, const std::string& plot) {
  PlotView pv;
  for (const auto& v : r.vectors) {
    if (plot.empty()) {
      pv.vecs.emplace_back(v.name, &v);
    } else if (v.name.size() > plot.size() + 1 && v.name[plot.size()] == '.' &&
               fmt::iequals_ascii(std::string_view(v.name).substr(0, plot.size()), plot)) {
      pv.vecs.emplace_back(std::string_view(v.name).substr(plot.size() + 1), &v);
    }
  }
  return pv;
}

// Returns the first case-insensitive match in plot order, so if two names differ only in case, the
// earlier one hides the later one.
const VectorData* by_name(const PlotView& pv, std::string_view name) {
  for (const auto& [n, v] : pv.vecs)
    if (fmt::iequals_ascii(n, name)) return v;
  return nullptr;
}

// One node's voltage or a bare vector name: exact (ASCII case ignored), then "v(x)" as "x",
// then "x" as "V(x)" (ngspice names numbered nodes "V(1)" and named nodes bare).
const VectorData* single(const PlotView& pv, std::string_view name) {
  // For example, "v(out)" tries "v(out)", then "out", then "V(v(out))". "1" tries "1", then
  // "V(1)". The exact name is always tried first.
  if (const VectorData* v = by_name(pv, name)) return v;
  if (name.size() >= 3 && fmt::iequals_ascii(name.substr(0, 2), "v(") && name.back() == ')')
    if (const VectorData* v = by_name(pv, name.substr(2, name.size() - 3))) return v;
  return by_name(pv, "V(" + std::string(name) + ")");
}

using spice::trim;

// `name` in one plot: a stored name, "i(src)" as ngspice's "src#branch", "v(a,b)" as the
// difference v(a) - v(b) (node 0 is ground), else the single-node rules.
std::optional<Found> in_plot(const PlotView& pv, std::string_view name) {
  // A stored name is tried before any parsing, so a vector whose real name looks like "i(x)" or
  // "v(a,b)" is returned as it is.
  if (const VectorData* v = by_name(pv, name)) return Found{v, {}};
  std::string lo = fmt::ascii_lower(name);
  // Once a name has the i(...) form, a missing "#branch" vector is a miss. The single-node rules
  // below are not tried for it.
  if (lo.size() >= 3 && lo.back() == ')' && (lo.rfind("i(", 0) == 0)) {
    std::string_view src = trim(name.substr(2, name.size() - 3));
    if (const VectorData* v = by_name(pv, std::string(src) + "#branch")) return Found{v, {}};
    return std::nullopt;
  }
  // A v(...) name without a comma falls through to the single-node rules at the end, which handle
  // "v(x)" there.
  if (lo.size() >= 3 && lo.back() == ')' && lo.rfind("v(", 0) == 0) {
    std::string_view inner = name.substr(2, name.size() - 3);
    std::size_t comma = inner.find(',');
    if (comma != std::string_view::npos) {
      std::string_view a = trim(inner.substr(0, comma)), b = trim(inner.substr(comma + 1));
      // Rejects "v(,b)", "v(a,)" and three-node forms such as "v(a,b,c)".
      if (a.empty() || b.empty() || b.find(',') != std::string_view::npos) return std::nullopt;
      // The literal "0" stands for ground and gets a null pointer; any other node must be found by
      // the single-node rules.
      const VectorData* va = a == "0" ? nullptr : single(pv, a);
      const VectorData* vb = b == "0" ? nullptr : single(pv, b);
      // The lookup fails if a named node is missing or both sides are ground, since "v(0,0)" has
      // no vector to size the result from.
      if ((!va && a != "0") || (!vb && b != "0") || (!va && !vb)) return std::nullopt;
      // v(a,0) needs no arithmetic, so a's stored vector is returned directly instead of a copy.
      if (!vb) return Found{va, {}};
      Found f;
      f.made.name = std::string(name);
      // The length comes from b; when a is present its length must equal it, or the difference is
      // refused rather than read out of range.
      const std::size_t n = vb->real.size();
      if (va && va->real.size() != n) return std::nullopt;
      f.made.real.resize(n);
      // With a as ground the result is the negation of b: v(0,b) with b = [1, 2] gives [-1, -2].
      for (std::size_t i = 0; i < n; ++i) f.made.real[i] = (va ? va->real[i] : 0.0) - vb->real[i];
      // Complex data is made only when b is complex and a is ground or complex. Otherwise the
      // difference carries real samples only, and complex_vector will reject it.
      if ((!va || va->complex) && vb->complex) {
        std::vector<std::complex<double>> c(n);
        for (std::size_t i = 0; i < n; ++i) c[i] = (va ? (*va->complex)[i] : 0.0) - (*vb->complex)[i];
        f.made.complex = std::move(c);
      }
      return f;
    }
  }
  if (const VectorData* v = single(pv, name)) return Found{v, {}};
  return std::nullopt;
}

// Every plot of the run, newest first: as the worker listed them, or, for a result that
// does not list them, the plots its names are qualified with.
std::vector<std::string> plots_of(const SimulationResponse& r) {
  // Unlike qualifying_plots, a listed single plot is kept here, so plots() shows ["tran1"] for a
  // one-analysis run.
  return r.plots.empty() ? qualifying_plots(r) : r.plots;
}

// The vectors of one plot of the run (the newest when none is named), by their names in
// that plot. A run of one plot has only bare names.
PlotView plot_view(const SimulationResponse& r, const std::optional<std::string>& plot) {
  // With no plot named, the view is the newest qualified plot, or every vector when names are
  // bare.
  std::vector<std::string> qualified = qualifying_plots(r);
  if (!plot) return view_of(r, qualified.empty() ? std::string() : qualified.front());
  for (const auto& p : qualified)
    if (fmt::iequals_ascii(p, *plot)) return view_of(r, p);
  // A run of one listed plot has bare names, so naming that plot gives the unprefixed view of all
  // vectors.
  if (qualified.empty())
    for (const auto& p : r.plots)
      if (fmt::iequals_ascii(p, *plot)) return view_of(r, "");
  // The message lists plots_of, which includes a lone listed plot, so the user sees every valid
  // choice.
  std::string msg = "plot '" + *plot + "' not found; plots: " + quoted_list(plots_of(r));
  if (!r.success) msg += "; the simulation failed: " + r.error.value_or("no error message");
  key_error(msg);
}

// The vector a user means by `name`: in `plot` when given, else a full stored name, a name
// qualified with one of the result's plots, or a name in the newest plot.
Found lookup(const SimulationResponse& r, const std::string& name, const std::optional<std::string>& plot) {
  // The fail lambda always raises KeyError; its Found return type only lets each branch write
  // `return fail(...)`.
  std::vector<std::string> plots = qualifying_plots(r);
  auto fail = [&](const std::string& where) -> Found {
    std::string msg = "vector '" + name + "' not found" + where;
    // An empty result after a failed run says so: the run, not the name, is the problem.
    if (!r.success) msg += "; the simulation failed: " + r.error.value_or("no error message");
    // ngspice keeps a .meas card's result as a parameter, not as a vector.
    for (const auto& m : r.measures)
      if (fmt::iequals_ascii(m.first, name)) {
        // Only the first matching measure is named, since one hint is enough to point the user to
        // measures().
        msg += "; '" + m.first + "' is a measure: see measures";
        break;
      }
    key_error(msg + "; available: " + quoted_list(all_names(r)));
  };
  // plot_view raises KeyError itself for an unknown plot, so a miss after it means the plot exists
  // but lacks the name.
  if (plot) {
    PlotView pv = plot_view(r, plot);
    if (auto f = in_plot(pv, name)) return std::move(*f);
    // The message reuses the plot's listed spelling rather than the user's casing when the plot is
    // in the list.
    for (const auto& p : plots_of(r))
      if (fmt::iequals_ascii(p, *plot)) return fail(" in plot '" + p + "'");
    return fail(" in plot '" + *plot + "'");
  }
  // Bare names (one plot or none) need no plot handling; the whole result is one view.
  if (plots.empty()) {
    if (auto f = in_plot(view_of(r, ""), name)) return std::move(*f);
    return fail("");
  }
  // A full qualified name such as "tran1.out" matches here before any splitting is attempted.
  for (const auto& v : r.vectors)
    if (fmt::iequals_ascii(v.name, name)) return Found{&v, {}};
  // "op1.out" splits into plot "op1" and name "out", so the richer in_plot forms also work
  // qualified, e.g. "ac1.v(a,b)".
  if (auto p = plot_prefix(name))
    for (const auto& q : plots)
      if (fmt::iequals_ascii(q, *p))
        if (auto f = in_plot(view_of(r, q), std::string_view(name).substr(p->size() + 1)))
          return std::move(*f);
  // Unqualified names fall back to the newest plot, which is the front of the newest-first list.
  if (auto f = in_plot(view_of(r, plots.front()), name)) return std::move(*f);
  return fail(" in the newest plot '" + plots.front() + "'");
}

template <class T>
nb::bytes raw_bytes(const std::vector<T>& v) {
  // Copies the samples' in-memory bytes, so each value is restored bit for bit rather than through
  // a decimal text form.
  return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

template <class T>
std::vector<T> from_raw(nb::handle h) {
  nb::bytes b = nb::cast<nb::bytes>(h);
  // A byte count that is not a whole number of samples is refused; for example, 20 bytes cannot
  // hold a whole number of 8-byte doubles.
  if (b.size() % sizeof(T) != 0)
    raise(PyExc_ValueError, "SimulationResult: pickled vector of a partial sample");
  std::vector<T> out(b.size() / sizeof(T));
  // An empty vector is not copied into, since an empty vector's data() may be null.
  if (!out.empty()) std::memcpy(out.data(), b.c_str(), b.size());
  return out;
}

// Every field of the response, samples as raw bytes so they come back bit for bit.
nb::tuple result_state(const PySimulationResult& s) {
  const SimulationResponse& r = *s.r;
  nb::list measures, vectors, timing;
  for (const auto& [k, v] : r.measures) measures.append(nb::make_tuple(k, v));
  for (const auto& v : r.vectors)
    vectors.append(nb::make_tuple(v.name, raw_bytes(v.real),
                                  v.complex ? nb::object(raw_bytes(*v.complex)) : nb::none(), v.is_scale));
  // Timing values are written in kTimingFields order, and result_from_state reads them back in the
  // same order.
  for (const auto& f : kTimingFields) timing.append(r.timing.*(f.field));
  // Version 2 layout: tag, id, success, log, error, measures, vectors, timing, plots (nine items).
  return nb::make_tuple(2, r.id, r.success, r.log, r.error, measures, vectors, timing, r.plots);
}

SimulationResponse result_from_state(const nb::tuple& st) {
  // Version 1 had no plot list.
  const bool v1 = nb::len(st) == 8 && nb::isinstance<nb::int_>(st[0]) && nb::cast<int>(st[0]) == 1;
  const bool v2 = nb::len(st) == 9 && nb::isinstance<nb::int_>(st[0]) && nb::cast<int>(st[0]) == 2;
  if (!v1 && !v2) raise(PyExc_ValueError, "SimulationResult: unknown pickled state");
  SimulationResponse r;
  r.id = nb::cast<std::string>(st[1]);
  r.success = nb::cast<bool>(st[2]);
  r.log = nb::cast<std::vector<std::string>>(st[3]);
  r.error = nb::cast<std::optional<std::string>>(st[4]);
  r.measures = nb::cast<std::vector<std::pair<std::string, double>>>(st[5]);
  for (nb::handle item : nb::borrow<nb::list>(st[6])) {
    nb::tuple t = nb::borrow<nb::tuple>(item);
    VectorData v;
    v.name = nb::cast<std::string>(t[0]);
    v.real = from_raw<double>(t[1]);
    if (!t[2].is_none()) v.complex = from_raw<std::complex<double>>(t[2]);
    v.is_scale = nb::cast<bool>(t[3]);
    r.vectors.push_back(std::move(v));
  }
  auto timing = nb::cast<std::vector<std::uint64_t>>(st[7]);
  // A timing list of another length would misassign fields, so it is rejected as an unknown state.
  if (timing.size() != std::size(kTimingFields))
    raise(PyExc_ValueError, "SimulationResult: unknown pickled state");
  for (std::size_t i = 0; i < timing.size(); ++i) r.timing.*(kTimingFields[i].field) = timing[i];
  if (v2) r.plots = nb::cast<std::vector<std::string>>(st[8]);
  return r;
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
      .def_prop_ro(
          "id", [](const PySimulationResult& s) { return s.r->id; },
          "Correlation ID echoed from the request.")
      .def_prop_ro(
          "success", [](const PySimulationResult& s) { return s.r->success; },
          "``True`` if the simulation completed without ngspice errors.")
      .def_prop_ro(
          "log", [](const PySimulationResult& s) { return s.r->log; },
          "ngspice log lines captured during the simulation.")
      .def_prop_ro(
          "error", [](const PySimulationResult& s) { return s.r->error; },
          "First error message seen, if any.")
      .def_prop_ro(
          "measures",
          [](const PySimulationResult& s) {
            // Counts occurrences per name with a linear scan; `seen` keeps one entry per distinct
            // name.
            nb::dict d;
            std::vector<std::pair<std::string, int>> seen;
            for (const auto& [k, v] : s.r->measures) {
              int n = 1;
              for (auto& [name, count] : seen)
                if (name == k) n = ++count;
              if (n == 1) seen.emplace_back(k, 1);
              // Measures [("gain", 1), ("bw", 2), ("gain", 3)] become keys gain, bw and gain#2, in
              // the order ngspice took them.
              std::string key = n == 1 ? k : k + "#" + std::to_string(n);
              d[nb::str(key.c_str(), key.size())] = v;
            }
            return d;
          },
          nb::for_getter(nb::sig("def measures(self, /) -> dict[str, float]")),
          "The results of ``.meas`` cards and ``meas`` commands, in the order ngspice took\n"
          "them, as ngspice's own binary64 values (not the rounded numbers it prints; an earlier\n"
          "result of a name measured again later is known only as printed). A name measured\n"
          "more than once keeps every result: the first under the name, the next ones under\n"
          "``name#2``, ``name#3``... A measurement that failed is not there (see ``error``).\n"
          "Empty when nothing was measured.")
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
          [](const PySimulationResult& s, const std::string& name, std::optional<std::string> plot) {
            // lookup raises KeyError on a miss; for a v(a,b) difference, get() returns the
            // computed data held in `f`.
            Found f = lookup(*s.r, name, plot);
            return to_numpy(f.get().real);
          },
          nb::arg("name"), nb::arg("plot") = nb::none(),
          "A vector's samples as a float64 array (real parts for a complex vector).\n\n"
          "Lookup ignores case. ngspice names vectors of numbered nodes \"V(1)\" but vectors of\n"
          "named nodes by the bare name, so \"v(out)\" and \"out\" are accepted interchangeably.\n"
          "``i(vdd)`` is the current through source vdd (ngspice's \"vdd#branch\") and\n"
          "``v(a,b)`` the difference v(a) - v(b) (node 0 is ground).\n\n"
          "When the commands ran several analyses, ngspice keeps one plot per analysis and the\n"
          "names carry it (\"tran1.out\", \"op1.out\"): a name is then looked up in the newest\n"
          "plot, unless it is written with its plot (\"op1.out\") or ``plot`` names one (see\n"
          "``plots()``). A missing name raises KeyError, which says so when the run failed.")
      .def(
          "complex_vector",
          [](const PySimulationResult& s, const std::string& name, std::optional<std::string> plot) {
            Found f = lookup(*s.r, name, plot);
            // Real-only vectors, including differences whose operands are not both complex, have
            // no complex part.
            if (!f.get().complex)
              raise(PyExc_ValueError,
                    "vector '" + name + "' has no complex data (not an AC analysis result)");
            return to_numpy(*f.get().complex);
          },
          nb::arg("name"), nb::arg("plot") = nb::none(),
          "A complex vector (AC analysis) as a complex128 array; same lookup as vector().")
      .def(
          "plots", [](const PySimulationResult& s) { return plots_of(*s.r); },
          "Every plot the run made, newest first (e.g. [\"ac1\", \"op1\"], or [\"tran1\"]); a\n"
          "vector's plot can be given to ``vector()`` and ``vectors()``.")
      .def(
          "vectors",
          [](const PySimulationResult& s, std::optional<std::string> plot) {
            nb::dict d;
            // Names are those within the chosen plot, with the plot prefix removed. Complex
            // vectors are returned whole, and real ones as their real samples.
            for (const auto& [name, v] : plot_view(*s.r, plot).vecs)
              d[nb::str(name.data(), name.size())] =
                  v->complex ? nb::cast(to_numpy(*v->complex)) : nb::cast(to_numpy(v->real));
            return d;
          },
          nb::arg("plot") = nb::none(),
          nb::sig(
              "def vectors(self, plot: str | None = None) -> dict[str, numpy.typing.NDArray[numpy.float64] | "
              "numpy.typing.NDArray[numpy.complex128]]"),
          "The vectors of one plot by their names in it (\"time\", \"V(2)\", \"vin#branch\", ``let``\n"
          "and ``meas`` results): the newest plot, or ``plot`` (see ``plots()``). Real vectors\n"
          "come as float64 arrays, complex ones (AC) whole, as complex128. An unknown plot raises\n"
          "KeyError.")
      .def(
          "vectors_dict",
          [](const PySimulationResult& s) {
            nb::dict d;
            // Keys are full stored names, including any plot prefix, and values are always real
            // parts, unlike vectors().
            for (const auto& v : s.r->vectors) d[nb::str(v.name.c_str(), v.name.size())] = to_numpy(v.real);
            return d;
          },
          nb::sig("def vectors_dict(self) -> dict[str, numpy.typing.NDArray[numpy.float64]]"),
          "Every vector by name, as float64 arrays.")
      .def(
          "time_vector",
          [](const PySimulationResult& s) {
            // An exact "time" wins; otherwise the first name ending in "time", such as
            // "tran1.time", is used.
            return real_or_empty(
                first_by_rules(*s.r, {[](const std::string& n) { return n == "time"; },
                                      [](const std::string& n) { return ends_with(n, "time"); }}));
          },
          "The transient time axis (empty when there is none).")
      .def(
          "frequency_vector",
          [](const PySimulationResult& s) {
            // Tried in order: an exact frequency name, then a plot-qualified one, then any name
            // containing "freq".
            return real_or_empty(first_by_rules(
                *s.r,
                {[](const std::string& n) { return n == "frequency" || n == "freq"; },
                 [](const std::string& n) { return ends_with(n, ".frequency") || ends_with(n, ".freq"); },
                 [](const std::string& n) { return n.find("freq") != std::string::npos; }}));
          },
          "The AC or noise frequency axis (empty when there is none).")
      .def(
          "sweep_vector",
          [](const PySimulationResult& s) {
            const VectorData* v = first_by_rules(
                *s.r, {[](const std::string& n) { return n.find("sweep") != std::string::npos; }});
            // With no name containing "sweep", the first vector is used, since ngspice lists the
            // scale first; it is empty only when the result has no vectors.
            if (!v && !s.r->vectors.empty()) v = &s.r->vectors.front();
            return real_or_empty(v);
          },
          "The DC sweep axis: the first vector named like a sweep, else the first vector.")
      .def("__getstate__", &result_state)
      .def("__setstate__",
           [](PySimulationResult* self, const nb::tuple& st) {
             // The object is built in place on the uninitialized storage nanobind hands to
             // __setstate__. The rebuilt response is shared as const, like a result from a run.
             new (self) PySimulationResult{std::make_shared<const SimulationResponse>(result_from_state(st))};
           })
      .def("__repr__", [](const PySimulationResult& s) {
        // The id goes through Python's repr, so its quoting and escaping match what Python prints
        // for a str.
        std::string id = nb::cast<std::string>(nb::repr(nb::str(s.r->id.c_str(), s.r->id.size())));
        return "SimulationResult(id=" + id + ", success=" + (s.r->success ? "True" : "False") +
               ", vectors=" + std::to_string(s.r->vectors.size()) + ")";
      });
}

}  // namespace valko::py
