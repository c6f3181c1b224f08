// Python classes LutConfig, TransistorLut and DesignResult, and the cache functions.
#include "python/lut.hpp"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "lut/gm_id.hpp"
#include "lut/cache.hpp"
#include "lut/vgs_curve.hpp"
#include "lut/generate_ngspice.hpp"  // check_pmos_magnitudes
#include "lut/nominal.hpp"
#include "python/common.hpp"
#include "python/register.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::py {

namespace {

using lut::TransistorLut;
using Range3 = std::tuple<double, double, double>;

// Returns the type name that Python shows for the object (for example 'int' or 'list'), used in
// the error texts below so that they read like Python's own conversion errors.
std::string py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// Every argument-type failure in this file ends here as a TypeError prefixed with "argument
// 'name': ", the same shape whatever the argument.
[[noreturn]] void arg_error(const char* arg, const std::string& msg) {
  raise(PyExc_TypeError, std::string("argument '") + arg + "': " + msg);
}

// PyFloat_AsDouble takes floats, ints and objects with __float__. Because -1.0 is also a valid
// result, a failure is recognised only when a Python error is set as well. That error is cleared
// and replaced by a TypeError naming the argument, so any conversion failure reaches the caller in
// one form.
double as_f64(nb::handle h, const char* arg) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    arg_error(arg, "'" + py_type_name(h) + "' object cannot be converted to 'PyFloat'");
  }
  return v;
}

// Only str (and its subclasses) is accepted; bytes and other objects are refused. The size
// reported by the UTF-8 conversion is used, so the text keeps every character, including NULs. A
// str that cannot be encoded raises the Python error that the conversion set.
std::string as_str(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr()))
    arg_error(arg, "'" + py_type_name(h) + "' object cannot be converted to 'PyString'");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// Iterates a sequence argument; a str is refused rather than read character by character.
template <class F>
void for_each_item(nb::handle h, const char* arg, F&& f) {
  // A str is itself a sequence, so it is refused before the sequence check. Otherwise each
  // character would be passed on as an item.
  if (PyUnicode_Check(h.ptr())) arg_error(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(h.ptr()))
    arg_error(arg, "'" + py_type_name(h) + "' object cannot be converted to 'Sequence'");
  // Items are visited in iteration order. An error raised by the iteration itself propagates as a
  // Python error.
  for (nb::handle item : nb::iter(h)) f(item);
}

// Each item goes through as_f64, so one unconvertible item raises a TypeError naming the argument.
// An empty sequence gives an empty vector; the callers refuse that where an axis needs values.
std::vector<double> as_f64_list(nb::handle h, const char* arg) {
  std::vector<double> out;
  for_each_item(h, arg, [&](nb::handle item) { out.push_back(as_f64(item, arg)); });
  return out;
}

// A range as a tuple or a list of exactly three items.
nb::tuple as_tuple3(nb::handle h, const char* arg) {
  // A list of exactly three items is copied into a new tuple, which this handle owns. A tuple of
  // three is used as it is. A list of any other length, or any other type, falls through to the
  // tuple test and is refused.
  if (PyList_Check(h.ptr()) && PyList_GET_SIZE(h.ptr()) == 3)
    return nb::steal<nb::tuple>(PyList_AsTuple(h.ptr()));
  if (!PyTuple_Check(h.ptr()) || PyTuple_GET_SIZE(h.ptr()) != 3)
    arg_error(arg, "expected a tuple (or list) of 3 items, got '" + py_type_name(h) + "'");
  return nb::borrow<nb::tuple>(h);
}

// A file name given as str or os.PathLike (bytes paths decoded as the file system does).
std::string as_path(nb::handle h, const char* arg) {
  if (PyUnicode_Check(h.ptr())) return as_str(h, arg);
  nb::object fs = nb::steal(PyOS_FSPath(h.ptr()));
  // A failed fspath leaves a Python error set; it is cleared so that only this TypeError reaches
  // the caller.
  if (!fs.is_valid()) {
    PyErr_Clear();
    arg_error(arg, "'" + py_type_name(h) + "' object is not a str or os.PathLike");
  }
  if (PyBytes_Check(fs.ptr())) return std::string(PyBytes_AS_STRING(fs.ptr()), PyBytes_GET_SIZE(fs.ptr()));
  return as_str(fs, arg);
}

// Only the types are converted here. Whether start, stop and step form a usable range is decided
// by check_range.
lut::SweepRange as_range(nb::handle h, const char* arg) {
  nb::tuple t = as_tuple3(h, arg);
  return {as_f64(t[0], arg), as_f64(t[1], arg), as_f64(t[2], arg)};
}

// NaN fails both tests and infinity fails the first, so only ordinary positive numbers pass.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// All value checks in this file raise through this ValueError, after the argument types have been
// checked.
[[noreturn]] void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }

// `params` as a mapping of parameter names to numbers: names as ngspice reads a .param name
// (a letter or '_', then letters, digits and '_'), lower-cased as ngspice does and then
// unique; finite values. Sorted by name, so that the order given does not matter.
std::vector<std::pair<std::string, double>> as_params(nb::handle h) {
  // Any object with an items attribute is taken as a mapping. A str is named here only so that its
  // error reads like the other types' errors.
  if (PyUnicode_Check(h.ptr()) || !nb::hasattr(h, "items"))
    arg_error("params", "expected a mapping of parameter names to numbers, got '" + py_type_name(h) + "'");
  std::vector<std::pair<std::string, double>> out;
  for (nb::handle item : nb::iter(h.attr("items")())) {
    nb::handle key = item[0], value = item[1];
    std::string name = fmt::ascii_lower(as_str(key, "params"));
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // An invalid name is reported in its spelling as given, by converting the key again, not in
    // its lower-cased form.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') ||
        !std::all_of(name.begin(), name.end(), word))
      value_error("params: " + fmt::debug_quote(as_str(key, "params")) +
                  " is not a parameter name (a letter or '_', then letters, digits and '_')");
    // bool is tested first because it is a subclass of int and would otherwise pass as 0 or 1.
    // Only float and int instances count as numbers here.
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())))
      arg_error("params", "the value of " + fmt::debug_quote(name) + " must be a number, not '" +
                              py_type_name(value) + "'");
    const double v = as_f64(value, "params");
    // Infinities and NaN are refused after the conversion, since as_f64 itself accepts them.
    if (!std::isfinite(v)) value_error("params: the value of " + fmt::debug_quote(name) + " must be finite");
    out.emplace_back(std::move(name), v);
  }
  // Sorts by name, then by value, so the stored order does not depend on the order the caller
  // gave.
  std::sort(out.begin(), out.end());
  // Duplicates can only be adjacent after the sort, so one pass over neighbours finds them all.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].first == out[i - 1].first)
      value_error("params: " + fmt::debug_quote(out[i].first) +
                  " is given twice (ngspice reads parameter names in any case)");
  return out;
}

// A (start, stop, step) range that walks towards its stop. A step of the wrong sign, or 0,
// would expand to the start alone (or to nothing): an axis the caller did not mean.
void check_range(const lut::SweepRange& r, const char* arg) {
  // The values are formatted once, so every message below shows the range exactly as it was given.
  std::string given = std::string(arg) + "=(" + fmt::exp(r.start, 3) + ", " + fmt::exp(r.stop, 3) + ", " +
                      fmt::exp(r.step, 3) + ")";
  if (!std::isfinite(r.start) || !std::isfinite(r.stop) || !std::isfinite(r.step))
    value_error(given + ": start, stop and step must be finite numbers");
  // A range with equal start and stop is one point, so the step is not checked at all in that
  // case.
  if (r.stop == r.start) return;  // one point, whatever the step
  if (r.step == 0) value_error(given + ": the step must not be 0 when stop differs from start");
  // The sign of the step must match the direction from start to stop; the 0 case has already been
  // handled above.
  if ((r.step > 0) != (r.stop > r.start))
    value_error(given + ": the step's sign must be that of stop - start (" +
                (r.stop > r.start ? "positive" : "negative") + " here)");
}

// Gives the axis only when it has more than one value. The Python properties widths, lengths and
// vbs_values are therefore None for a single-value axis.
std::optional<std::vector<double>> multi(const std::vector<double>& v) {
  if (v.size() > 1) return v;
  return std::nullopt;
}

// Joins the names with ', ' inside square brackets, each quoted by fmt::debug_quote, for the error
// texts.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::debug_quote(names[i]);
  }
  return out + "]";
}

// An absent value passes, and infinities pass to the later range checks. Only NaN is refused here,
// because it would pass those checks silently.
void reject_nan(std::optional<double> v, const char* what, const char* method) {
  if (v && std::isnan(*v)) value_error(std::string(method) + ": " + what + " must not be NaN");
}

// Matches the parameter-name rule used in as_params: a letter or '_' first, then letters, digits
// and '_'. The empty string is not a name.
bool identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
}

// The device line's further parameters from a mapping of names to numbers: lower-case
// names in the mapping's order, finite values; W and L are the table's axes.
std::vector<std::pair<std::string, double>> as_instance_params(nb::handle h, const lut::LutConfig& c) {
  // None gives no instance parameters at all.
  std::vector<std::pair<std::string, double>> out;
  if (h.is_none()) return out;
  if (!nb::hasattr(h, "items"))
    arg_error("instance_params",
              "expected a mapping of parameter names to numbers, got '" + py_type_name(h) + "'");
  // The items are read in the mapping's own order, which is kept in the output. A failure inside
  // the items call is raised as the Python error it set.
  nb::object items = nb::steal(PyMapping_Items(h.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle item : nb::iter(items)) {
    nb::tuple kv = nb::borrow<nb::tuple>(item);
    // The name is lower-cased before every check below, so 'NF' and 'nf' count as the same
    // parameter.
    std::string name = fmt::ascii_lower(as_str(kv[0], "instance_params"));
    // bool is refused before the numeric conversion because it is an int subclass. Any other value
    // that as_f64 converts is accepted, which is wider than the int-or-float rule of params.
    if (PyBool_Check(kv[1].ptr()))
      arg_error("instance_params", "the value of " + fmt::debug_quote(name) + " must be a number, not bool");
    double v = as_f64(kv[1], "instance_params");
    // The value is converted before the name is checked, so an item with both a bad name and a
    // non-numeric value raises the TypeError.
    if (!identifier(name))
      value_error("instance_params: " + fmt::debug_quote(name) + " is not a parameter name");
    const std::string wp = fmt::ascii_lower(c.width_param), lp = fmt::ascii_lower(c.length_param);
    // Both the literal w and l and the configured width and length parameter names are refused,
    // compared in lower case: with width_param 'WW', {'ww': 1e-6} is refused as well.
    if (name == "w" || name == "l" || name == wp || name == lp)
      value_error("instance_params: " + fmt::debug_quote(name) +
                  " is the table's width or length: give it as width/widths_values or length/lengths...");
    if (!std::isfinite(v))
      value_error("instance_params: " + fmt::debug_quote(name) + " must be a finite number");
    // Duplicates are found by scanning the entries already kept, so the first spelling wins the
    // check and the second one raises: {'NF': 2, 'nf': 4} is refused at 'nf'.
    for (const auto& [seen, _] : out)
      if (seen == name) value_error("instance_params: " + fmt::debug_quote(name) + " is given twice");
    out.emplace_back(std::move(name), v);
  }
  return out;
}

PyLutConfig make_config(const std::string& device_type, double width, double length, nb::handle lengths,
                        nb::handle lengths_log, nb::handle lengths_values, nb::handle widths_values,
                        nb::handle vgs, nb::handle vds, double vbs, nb::handle vbs_values,
                        const std::string& model_card, std::optional<std::string> model_file,
                        std::optional<std::string> model_section, std::optional<std::string> model_name,
                        bool subcircuit, const std::string& width_param, const std::string& length_param,
                        nb::handle model_includes, const std::string& device_name, nb::handle op_params,
                        bool use_native_bsim4, std::optional<std::string> subcircuit_name,
                        bool use_dc_solver) {
  // Argument types first (the binding layer's errors), then the value checks in order.
  std::optional<lut::SweepRange> l_range;
  // The log-spaced option holds start, stop and the number of points, with the count kept as an
  // integer.
  std::optional<std::tuple<double, double, std::uint64_t>> l_log;
  std::optional<std::vector<double>> l_values, w_values, b_values;
  if (!lengths.is_none()) l_range = as_range(lengths, "lengths");
  if (!lengths_log.is_none()) {
    nb::tuple t = as_tuple3(lengths_log, "lengths_log");
    // The count must be a Python int; a float such as 5.0 is refused with the same text Python
    // gives for a non-integer index.
    if (!PyLong_Check(t[2].ptr()))
      arg_error("lengths_log", "'" + py_type_name(t[2]) + "' object cannot be interpreted as an integer");
    // A negative count and one of 2**64 or more both make the conversion fail with a Python error
    // set. The all-ones result is checked together with PyErr_Occurred, because 2**64 - 1 is
    // itself a valid count.
    unsigned long long n = PyLong_AsUnsignedLongLong(t[2].ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise(PyExc_OverflowError, "argument 'lengths_log': count must be a non-negative integer below 2**64");
    }
    // Start and stop are converted only after the count, so a bad count is reported first.
    l_log = {as_f64(t[0], "lengths_log"), as_f64(t[1], "lengths_log"), static_cast<std::uint64_t>(n)};
  }
  if (!lengths_values.is_none()) l_values = as_f64_list(lengths_values, "lengths_values");
  if (!widths_values.is_none()) w_values = as_f64_list(widths_values, "widths_values");
  if (!vbs_values.is_none()) b_values = as_f64_list(vbs_values, "vbs_values");

  PyLutConfig out;
  out.device_type = device_type;
  lut::LutConfig& c = out.cfg;
  // vgs and vds always have values here: their defaults are tuples, not None.
  c.vgs = as_range(vgs, "vgs");
  c.vds = as_range(vds, "vds");
  // The polarity is set before the two checks below, which take the whole configuration. Any text
  // other than 'pmos' is treated as NMOS at this stage; to_lut_config refuses unknown text later.
  c.device_type = device_type == "pmos" ? lut::DeviceType::Pmos : lut::DeviceType::Nmos;
  // Each check returns a message only when it refuses the configuration, and that message becomes
  // the ValueError.
  if (auto refused = lut::check_pmos_magnitudes(c)) value_error(*refused);
  if (auto refused = lut::check_vds_forward(c)) value_error(*refused);
  if (!model_includes.is_none())
    for_each_item(model_includes, "model_includes", [&](nb::handle item) {
      // Each include must be a tuple or list of exactly two items. It is turned into a tuple, so
      // both forms are indexed the same way. The path may be a str or os.PathLike, but the section
      // must be a str.
      bool pair = (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) ||
                  (PyList_Check(item.ptr()) && PyList_GET_SIZE(item.ptr()) == 2);
      if (!pair)
        arg_error("model_includes", "expected (path, section) tuples, got '" + py_type_name(item) + "'");
      nb::tuple t = nb::steal<nb::tuple>(PySequence_Tuple(item.ptr()));
      c.model_includes.emplace_back(as_path(t[0], "model_includes"), as_str(t[1], "model_includes"));
    });
  // Each op_params item must be a str. The names are stored as given, in the order given.
  if (!op_params.is_none())
    for_each_item(op_params, "op_params",
                  [&](nb::handle item) { c.op_params.push_back(as_str(item, "op_params")); });
  for (const auto& name : c.op_params) {
    // The check compares lower-case names, but the stored name keeps the caller's spelling, and
    // the message quotes it that way.
    std::string lo = fmt::ascii_lower(name);
    if (std::find(lut::OP_PARAM_NAMES.begin(), lut::OP_PARAM_NAMES.end(), lo) == lut::OP_PARAM_NAMES.end()) {
      // BSIM4's junction parameters per area and length, not a device's capacitance.
      if (lo == "cjd" || lo == "cjs")
        value_error("op_params name " + fmt::debug_quote(name) +
                    " is BSIM4's junction capacitance per area (a " + "model parameter); the device's " +
                    (lo == "cjd" ? "drain" : "source") + " junction capacitance is " +
                    (lo == "cjd" ? "'capbd'" : "'capbs'") + ", its whole " +
                    (lo == "cjd" ? "drain" : "source") + " capacitance " +
                    (lo == "cjd" ? "'cdd_total'" : "'css_total'"));
      // The full list of known names is put into the message, so the caller sees every accepted
      // spelling at once.
      std::vector<std::string> known(lut::OP_PARAM_NAMES.begin(), lut::OP_PARAM_NAMES.end());
      value_error("unknown op_params name " + fmt::debug_quote(name) +
                  "; known names: " + quoted_names(known));
    }
  }

  // 1. One length option at most.
  if ((l_range ? 1 : 0) + (l_log ? 1 : 0) + (l_values ? 1 : 0) > 1)
    value_error("lengths, lengths_log, lengths_values are mutually exclusive — pass at most one");
  // 2. Length axis (a range is expanded only after the size check below).
  std::uint64_t n_l = 1;
  // A linear range is checked and only counted here. Its points are produced after the grid-size
  // check, so a huge range is refused before anything is allocated.
  if (l_range) {
    check_range(*l_range, "lengths");
    n_l = l_range->count();
  } else if (l_log) {
    // A NaN start or stop fails the positivity test because comparisons with NaN are false. A
    // count of 0 is refused, so this axis always has at least one point.
    auto [start, stop, count] = *l_log;
    if (!(start > 0 && stop > 0)) value_error("lengths_log requires strictly positive start and stop");
    if (count == 0) value_error("lengths_log requires at least 1 point");
    n_l = count;
  } else if (l_values) {
    // Explicit lengths must be non-empty, positive and finite. They are sorted ascending, so the
    // order given does not matter.
    if (l_values->empty()) value_error("lengths_values must not be empty");
    if (!std::all_of(l_values->begin(), l_values->end(), positive_finite))
      value_error("lengths_values must contain strictly positive finite numbers");
    std::sort(l_values->begin(), l_values->end());
    n_l = l_values->size();
  }
  // 3. Width axis.
  if (!w_values) {
    // Without widths_values the axis is the single width argument.
    c.widths = {width};
  } else {
    // Explicit widths follow the same rules as explicit lengths: non-empty, positive, finite, and
    // sorted ascending.
    if (w_values->empty()) value_error("widths_values must not be empty");
    if (!std::all_of(w_values->begin(), w_values->end(), positive_finite))
      value_error("widths_values must contain strictly positive finite numbers");
    std::sort(w_values->begin(), w_values->end());
    c.widths = std::move(*w_values);
  }
  // 4. Vbs axis. A NaN has no place in an ascending axis (and would defeat the sort).
  if (!b_values) {
    // Without vbs_values the axis is the single vbs argument.
    c.vbs_values = {vbs};
  } else {
    if (b_values->empty()) value_error("vbs_values must not be empty");
    // Only NaN is refused here, because its comparisons would break the ascending sort below.
    if (std::any_of(b_values->begin(), b_values->end(), [](double v) { return std::isnan(v); }))
      value_error("vbs_values must not contain NaN");
    // Sorted ascending, so the axis runs from the most negative Vbs.
    std::sort(b_values->begin(), b_values->end());
    c.vbs_values = std::move(*b_values);
  }
  // vgs and vds are checked only after all three other axes have been read, which fixes the order
  // in which errors are reported.
  check_range(c.vgs, "vgs");
  check_range(c.vds, "vds");
  // 5. Refuse grids no machine can hold before expanding anything.
  const std::uint64_t n_vgs = c.vgs.count(), n_vds = c.vds.count();
  // The total is W × Vbs × L × Vgs × Vds points. The default configuration gives 1 × 1 × 1 × 37 ×
  // 37 = 1369 points. A product that does not fit in 64 bits comes back as UINT64_MAX, and the
  // message then says "more than 1.8e19" instead of printing that value.
  const std::uint64_t total = lut::grid_point_count(c.widths.size(), c.vbs_values.size(), n_l, n_vgs, n_vds);
  if (total > lut::kMaxGridPoints)
    value_error("LUT grid of " +
                (total == UINT64_MAX ? std::string("more than 1.8e19") : std::to_string(total)) +
                " points (W × Vbs × L × Vgs × Vds = " + std::to_string(c.widths.size()) + " × " +
                std::to_string(c.vbs_values.size()) + " × " + std::to_string(n_l) + " × " +
                std::to_string(n_vgs) + " × " + std::to_string(n_vds) + ") exceeds the limit of " +
                std::to_string(lut::kMaxGridPoints) + " points");
  // The length axis is expanded only now that the grid is known to fit. logspace_lengths takes the
  // count first, then start and stop, which is not the tuple's order.
  if (l_range)
    c.lengths = l_range->points();
  else if (l_log)
    c.lengths = lut::logspace_lengths(std::get<2>(*l_log), std::get<0>(*l_log), std::get<1>(*l_log));
  else if (l_values)
    c.lengths = std::move(*l_values);
  else
    c.lengths = {length};

  // The remaining fields are copied without further checks; these are the values the binding does
  // not refuse.
  c.model_card = model_card;
  c.model_file = std::move(model_file);
  c.model_section = std::move(model_section);
  // Without a model name, the default is picked from the device_type text: 'pmos' gives "pch", and
  // any other text gives "nch".
  c.model_name = model_name ? *model_name : (device_type == "pmos" ? "pch" : "nch");
  c.subcircuit = subcircuit;
  c.width_param = width_param;
  c.length_param = length_param;
  c.device_name = device_name;
  c.use_native_bsim4 = use_native_bsim4;
  c.subcircuit_name = std::move(subcircuit_name);
  c.use_dc_solver = use_dc_solver;
  return out;
}

// A table with more than one width, Vbs or length shows the axis sizes and the first and last
// length. Otherwise it shows its single W and L. An empty axis prints as NaN instead of failing.
std::string config_repr(const PyLutConfig& p) {
  const auto& c = p.cfg;
  std::string head = "LutConfig(device_type='" + p.device_type + "', model_name='" + c.model_name + "', ";
  if (c.lengths.size() > 1 || c.widths.size() > 1 || c.vbs_values.size() > 1) {
    std::string l0 = c.lengths.empty() ? "NaN" : fmt::exp(c.lengths.front(), 3);
    std::string l1 = c.lengths.empty() ? "NaN" : fmt::exp(c.lengths.back(), 3);
    return head + "n_w=" + std::to_string(c.widths.size()) +
           ", n_vbs=" + std::to_string(c.vbs_values.size()) + ", L=" + l0 + ".." + l1 + " (" +
           std::to_string(c.lengths.size()) + " pts))";
  }
  double w = c.widths.empty() ? NAN : c.widths.front();
  double l = c.lengths.empty() ? NAN : c.lengths.front();
  return head + "W=" + fmt::exp(w, 3) + ", L=" + fmt::exp(l, 3) + ")";
}

// vgs and vds are shown and pickled as plain (start, stop, step) tuples, not as their expanded
// points.
Range3 range_tuple(const lut::SweepRange& r) { return {r.start, r.stop, r.step}; }

// Every field, in a form pickle keeps exactly (floats as Python floats, bit for bit). The
// leading number lets a later layout still read this one.
nb::tuple config_state(const PyLutConfig& p) {
  // The tuple has 23 items: the version 4 at index 0, the fields in the order given below, temp at
  // 20, params at 21 and instance_params at 22. config_from_state reads the same indices, and
  // __hash__ hashes this same tuple.
  const auto& c = p.cfg;
  nb::list includes;
  // Pairs become 2-tuples inside lists, so the state is made only of plain Python values that
  // pickle can store.
  for (const auto& [file, section] : c.model_includes) includes.append(nb::make_tuple(file, section));
  nb::list params, instance;
  for (const auto& [name, value] : c.params) params.append(nb::make_tuple(name, value));
  for (const auto& [name, value] : c.instance_params) instance.append(nb::make_tuple(name, value));
  return nb::make_tuple(4, p.device_type, c.model_card, c.model_file, c.model_section, c.model_name, includes,
                        c.widths, c.lengths, c.vbs_values, range_tuple(c.vgs), range_tuple(c.vds),
                        c.width_param, c.length_param, c.device_name, c.op_params, c.subcircuit,
                        c.subcircuit_name, c.use_native_bsim4, c.use_dc_solver, c.temp, params, instance);
}

PyLutConfig config_from_state(const nb::tuple& st) {
  // Version 1 had no temperature, version 2 no params, version 3 no instance parameters.
  int version = nb::len(st) > 0 && nb::isinstance<nb::int_>(st[0]) ? nb::cast<int>(st[0]) : 0;
  // Each version is accepted only with its own length: version 1 has 20 items, and each later
  // version adds one field. Any other combination is refused as a whole.
  if (!((version == 1 && nb::len(st) == 20) || (version == 2 && nb::len(st) == 21) ||
        (version == 3 && nb::len(st) == 22) || (version == 4 && nb::len(st) == 23)))
    value_error("LutConfig: unknown pickled state");
  PyLutConfig p;
  auto& c = p.cfg;
  // Values are restored as stored, without repeating the checks of make_config. The polarity is
  // derived from the text exactly as make_config derives it.
  p.device_type = nb::cast<std::string>(st[1]);
  c.device_type = p.device_type == "pmos" ? lut::DeviceType::Pmos : lut::DeviceType::Nmos;
  c.model_card = nb::cast<std::string>(st[2]);
  c.model_file = nb::cast<std::optional<std::string>>(st[3]);
  c.model_section = nb::cast<std::optional<std::string>>(st[4]);
  c.model_name = nb::cast<std::string>(st[5]);
  c.model_includes = nb::cast<std::vector<std::pair<std::string, std::string>>>(st[6]);
  c.widths = nb::cast<std::vector<double>>(st[7]);
  c.lengths = nb::cast<std::vector<double>>(st[8]);
  c.vbs_values = nb::cast<std::vector<double>>(st[9]);
  // Turns a stored (start, stop, step) tuple back into a sweep range.
  auto range = [](nb::handle h) {
    auto [a, b, d] = nb::cast<Range3>(h);
    return lut::SweepRange{a, b, d};
  };
  c.vgs = range(st[10]);
  c.vds = range(st[11]);
  c.width_param = nb::cast<std::string>(st[12]);
  c.length_param = nb::cast<std::string>(st[13]);
  c.device_name = nb::cast<std::string>(st[14]);
  c.op_params = nb::cast<std::vector<std::string>>(st[15]);
  c.subcircuit = nb::cast<bool>(st[16]);
  c.subcircuit_name = nb::cast<std::optional<std::string>>(st[17]);
  c.use_native_bsim4 = nb::cast<bool>(st[18]);
  c.use_dc_solver = nb::cast<bool>(st[19]);
  // Fields that an older state does not carry keep the defaults of a new PyLutConfig.
  if (version >= 2) c.temp = nb::cast<std::optional<double>>(st[20]);
  if (version >= 3) c.params = nb::cast<std::vector<std::pair<std::string, double>>>(st[21]);
  if (version >= 4) c.instance_params = nb::cast<std::vector<std::pair<std::string, double>>>(st[22]);
  return p;
}

// The grid attributes' shape (lut_field_to_py's rule, from the axis lengths).
std::vector<std::size_t> array_shape(const TransistorLut& t) {
  // For example, one width, one Vbs and ten lengths give (10, n_vgs, n_vds). Two widths give five
  // axes even when there is one length. A table with no lengths at all still takes the two-axis
  // form.
  const std::size_t n_w = t.widths.size(), n_b = t.vbs_values.size(), n_l = t.lengths.size();
  if (n_w == 1 && n_b == 1 && n_l <= 1) return {t.vgs.size(), t.vds.size()};
  if (n_w == 1 && n_b == 1) return {n_l, t.vgs.size(), t.vds.size()};
  return {n_w, n_b, n_l, t.vgs.size(), t.vds.size()};
}

std::string lut_repr(const TransistorLut& t) {
  std::string type(lut::device_type_text(t.device_type));
  // A table of a single W, Vbs and L shows those values and the Vgs and Vds point counts. Any
  // other table shows its grid shape, such as shape=(10, 37, 37).
  if (t.widths.size() == 1 && t.vbs_values.size() == 1 && t.lengths.size() == 1)
    return "TransistorLut(device_type='" + type + "', W=" + fmt::exp(t.widths[0], 3) +
           ", Vbs=" + fmt::exp(t.vbs_values[0], 3) + ", L=" + fmt::exp(t.lengths[0], 3) +
           ", n_vgs=" + std::to_string(t.vgs.size()) + ", n_vds=" + std::to_string(t.vds.size()) + ")";
  std::string dims;
  for (std::size_t d : array_shape(t)) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  return "TransistorLut(device_type='" + type + "', shape=(" + dims + "))";
}

// A one-value axis becomes None. An empty axis is not size 1, so it still gives an empty array.
std::optional<nb::ndarray<nb::numpy, double>> axis_or_none(const std::vector<double>& v) {
  if (v.size() == 1) return std::nullopt;
  return to_numpy(v);
}

// The table's own consistency check, with its message raised as a ValueError. slice and
// _assemble_lut run it before they index any grid.
void check_table(const TransistorLut& t) {
  if (auto s = lut::check_grids(t); !s) value_error(s.error());
}

// A slice must say which width and Vbs it takes when the table has several: the first one
// is rarely the one meant (Vbs runs from the most negative).
void require_choice(const std::optional<double>& given, const std::vector<double>& axis, const char* name,
                    const char* unit) {
  // An axis with one value needs no choice. With three Vbs values and vbs not given, the error
  // names the count and the first and last values.
  if (given || axis.size() < 2) return;
  raise_invalid_argument(std::string("slice(): give ") + name + "=: the table has " +
                         std::to_string(axis.size()) + " values of " + name + " (" +
                         fmt::shortest(axis.front()) + " .. " + fmt::shortest(axis.back()) + " " + unit +
                         ")");
}

// A slice takes the nearest grid value, but never one outside the axis: that is a mistake,
// not a choice (vbs=5 on a -0.4 .. 0 V table).
void require_within(const std::optional<double>& given, const std::vector<double>& axis, const char* name,
                    const char* unit) {
  // Nothing is checked when no value is given or the axis is empty.
  if (!given || axis.empty()) return;
  auto [lo, hi] = std::minmax_element(axis.begin(), axis.end());
  // The tolerance is relative to the axis ends, plus a tiny absolute part for an axis at 0. For a
  // -0.4 .. 0 V axis it is about 4e-10 V, so vbs=1e-10 is accepted (and rounds to 0) while vbs=5
  // is refused.
  const double tol = 1e-9 * (std::fabs(*lo) + std::fabs(*hi)) + 1e-15;
  if (*given < *lo - tol || *given > *hi + tol)
    raise_invalid_argument(std::string("slice(): ") + name + " = " + fmt::shortest(*given) + " " + unit +
                           " is outside the table's " + name + " values " + fmt::shortest(*lo) + " .. " +
                           fmt::shortest(*hi) + " " + unit);
}

TransistorLut slice(const TransistorLut& t, std::optional<double> width, std::optional<double> vbs,
                    std::optional<double> length) {
  // NaN is refused first, since it would pass the range checks below.
  reject_nan(width, "width", "slice()");
  reject_nan(vbs, "vbs", "slice()");
  reject_nan(length, "length", "slice()");
  check_table(t);
  // The width and Vbs axes must both have values, because index 0 of each is taken below.
  if (t.widths.empty() || t.vbs_values.empty())
    value_error("slice(): the table has an empty width or Vbs axis");
  // Width and Vbs must be given when their axis has several values; length never has to be given.
  require_choice(width, t.widths, "width", "m");
  require_choice(vbs, t.vbs_values, "vbs", "V");
  require_within(width, t.widths, "width", "m");
  require_within(vbs, t.vbs_values, "vbs", "V");
  require_within(length, t.lengths, "length", "m");
  // On a one-value axis, index 0 is taken whatever value was given; require_within has already
  // held that value within tolerance of it.
  std::size_t w = (width && t.widths.size() > 1) ? lut::nearest_index(t.widths, *width) : 0;
  std::size_t b = (vbs && t.vbs_values.size() > 1) ? lut::nearest_index(t.vbs_values, *vbs) : 0;
  // Width and Vbs are reduced to one value each first. The length is cut only when it is given,
  // otherwise every length is kept.
  TransistorLut out = lut::slice_w_vbs(t, w, b);
  if (length) {
    if (out.lengths.empty()) value_error("slice(): the table has an empty length axis");
    out = lut::slice_l(out, lut::nearest_index(out.lengths, *length));
  }
  return out;
}

// One table over widths x lengths from tables of one width and a run of consecutive
// lengths each (widths outer, lengths inner: the parts of width 0 first, their lengths in
// order) that agree on everything else: how a table generated piecewise elsewhere is put
// back together. Every value is moved over unchanged.
TransistorLut assemble_tables(const nb::sequence& seq, const std::vector<double>& widths,
                              const std::vector<double>& lengths) {
  // Each part must be a TransistorLut. The pointers refer to the objects held by the sequence,
  // which stays alive for the whole call.
  std::vector<const TransistorLut*> parts;
  for (nb::handle h : seq) {
    if (!nb::isinstance<TransistorLut>(h))
      raise(PyExc_TypeError, "_assemble_lut: parts must be TransistorLut, not " + py_type_name(h));
    parts.push_back(&nb::cast<const TransistorLut&>(h));
  }
  const std::size_t n_w = widths.size(), n_l = lengths.size();
  // Empty widths, lengths or parts are refused before any indexing.
  if (n_w == 0 || n_l == 0 || parts.empty()) value_error("_assemble_lut: no parts, widths or lengths");
  // Part 0 sets the Vbs, Vgs and Vds axes, the quantities, the polarity and the derivatives that
  // every other part must match.
  const TransistorLut& first = *parts.front();
  // Where each part goes: its width index and its first length index.
  std::vector<std::pair<std::size_t, std::size_t>> at_of;
  // The cursor points at the next free slot: width index w, and the first length not yet covered
  // for that width.
  std::size_t w = 0, l = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const TransistorLut& p = *parts[i];
    check_table(p);
    std::string at = "_assemble_lut: part " + std::to_string(i);
    // When every width is already full, any further part has no place left.
    if (w == n_w) value_error(at + " is one more than the widths and lengths hold");
    // Compared bit for bit: a part made for another point of the grid is a fault, not a
    // rounding difference.
    std::size_t k = p.lengths.size();
    // A part must hold exactly one width, equal to widths[w], and a non-empty run of lengths equal
    // to lengths[l..l+k). For example, with widths [W0, W1] and lengths [a, b, c], the parts (W0:
    // a, b), (W0: c), (W1: a, b, c) land at (0, 0), (0, 2) and (1, 0).
    if (p.widths != std::vector<double>{widths[w]} || k == 0 || l + k > n_l ||
        !std::equal(p.lengths.begin(), p.lengths.end(), lengths.begin() + static_cast<std::ptrdiff_t>(l)))
      value_error(at + " is not the table of its width and lengths");
    if (p.vbs_values != first.vbs_values || p.vgs != first.vgs || p.vds != first.vds ||
        p.extracted_op_params != first.extracted_op_params || p.device_type != first.device_type ||
        p.derivatives != first.derivatives)
      value_error(at +
                  " differs from part 0 in its Vbs, Vgs or Vds axis, quantities, polarity or derivatives");
    // Records where this part goes, then moves the cursor past its lengths. When a width's lengths
    // are full, the cursor moves to the next width and back to length 0.
    at_of.emplace_back(w, l);
    l += k;
    if (l == n_l) {
      ++w;
      l = 0;
    }
  }
  // Fewer parts than the grid needs leave the cursor short of the last width, and that is refused
  // here.
  if (w != n_w)
    value_error("_assemble_lut: " + std::to_string(parts.size()) + " parts do not cover " +
                std::to_string(n_w) + " widths x " + std::to_string(n_l) + " lengths");
  // The output axes come from the arguments; everything else comes from part 0, which every part
  // has been checked to match.
  TransistorLut out;
  out.widths = widths;
  out.lengths = lengths;
  out.vbs_values = first.vbs_values;
  out.vgs = first.vgs;
  out.vds = first.vds;
  out.extracted_op_params = first.extracted_op_params;
  out.device_type = first.device_type;
  out.derivatives = first.derivatives;
  const std::size_t n_vbs = first.vbs_values.size();
  // grid_of picks one grid member of a table. The result is indexed [width][Vbs][length], and each
  // part supplies src[0], since a part holds one width.
  auto join = [&](auto grid_of) {
    lut::Grid5 g;
    // An OP grid left empty by every part stays empty; otherwise a part without it holds
    // no rows there, as generation leaves a quantity outside the mask.
    bool any =
        std::any_of(parts.begin(), parts.end(), [&](const TransistorLut* p) { return !grid_of(*p).empty(); });
    // When no part holds this grid, it stays empty, so the quantity keeps zero extents in the
    // joined table.
    if (!any) return g;
    // Cells of parts that lack this grid stay as empty matrices.
    g.assign(n_w, std::vector<std::vector<lut::Matrix>>(n_vbs, std::vector<lut::Matrix>(n_l)));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const lut::Grid5& src = grid_of(*parts[i]);
      if (src.empty()) continue;
      auto [pw, pl] = at_of[i];
      for (std::size_t v = 0; v < n_vbs; ++v)
        for (std::size_t j = 0; j < parts[i]->lengths.size(); ++j) g[pw][v][pl + j] = src[0][v][j];
    }
    return g;
  };
  out.id = join([](const TransistorLut& t) -> const lut::Grid5& { return t.id; });
  out.id_terminal = join([](const TransistorLut& t) -> const lut::Grid5& { return t.id_terminal; });
  out.gm = join([](const TransistorLut& t) -> const lut::Grid5& { return t.gm; });
  out.gds = join([](const TransistorLut& t) -> const lut::Grid5& { return t.gds; });
  // Every operating-point quantity is joined the same way, by its index.
  for (std::size_t k = 0; k < lut::kOpCount; ++k)
    out.op(k) = join([k](const TransistorLut& t) -> const lut::Grid5& { return t.op(k); });
  // The joined table is checked as a whole before it is returned.
  check_table(out);
  return out;
}

// Constraints are collected in a fixed order: gm_id, then gain, then ids. At least one must be
// given.
gm_id::DesignResult design(const TransistorLut& t, std::optional<double> gm_id, std::optional<double> gain,
                           std::optional<double> ids, std::optional<double> vds, std::optional<double> width,
                           std::optional<double> vbs, double gm_id_min, double gm_id_max,
                           std::optional<double> id_min, bool best_effort) {
  std::vector<gm_id::Constraint> cs;
  if (gm_id) cs.push_back({gm_id::ConstraintKind::GmId, *gm_id});
  if (gain) cs.push_back({gm_id::ConstraintKind::Gain, *gain});
  if (ids) cs.push_back({gm_id::ConstraintKind::Ids, *ids});
  if (cs.empty()) value_error("at least one constraint (gm_id, gain, ids) must be specified");
  // NaN is refused before the block choice, since it would otherwise select a width, a Vbs or a
  // Vds silently.
  reject_nan(width, "width", "design()");
  reject_nan(vbs, "vbs", "design()");
  reject_nan(vds, "vds", "design()");
  // Chooses the width and Vbs indices the search uses. A refusal there is raised as
  // valko.InvalidArgumentError.
  auto block = gm_id::pick_block(t, width, vbs, vds);
  if (!block) raise_invalid_argument(block.error());
  // The options follow the struct's field order: vds, the gm/Id bounds, id_min and best_effort.
  gm_id::DesignOptions opt{vds, gm_id_min, gm_id_max, id_min, best_effort};
  auto r = gm_id::solve_design(t, block->w_index, block->vbs_index, cs, opt);
  // A failure of the search is raised through the shared error mapping.
  if (!r) raise_error(r.error());
  return std::move(r).value();
}

// Null-terminated copies of the OP names (the binding keeps the pointers).
const char* const kOpNames[lut::kOpCount] = {
    "cgg", "cgs", "cgd", "cgb",   "cbs",   "cbd",  "gmbs", "gbd",  "gbs",       "vth",       "vdsat",
    "von", "cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo", "cgg_total", "cdd_total", "css_total"};

// Indexed by the same k as kOpNames and TransistorLut::op(k), so each property gets the docstring
// for its own quantity.
const char* const kOpDocs[lut::kOpCount] = {
    "Intrinsic gate capacitance Cgg = dQg/dVg (F), ngspice's @m[cgg]: the charge model's, without the "
    "overlaps (cgg_total adds them).",
    "Intrinsic gate-source transcapacitance dQg/dVs (F), ngspice's @m[cgs]: negative in inversion (the "
    "positive Cgs is -cgs); without the overlap cgso.",
    "Intrinsic gate-drain transcapacitance dQg/dVd (F), ngspice's @m[cgd]: negative in inversion; without "
    "the overlap cgdo.",
    "Intrinsic gate-bulk transcapacitance dQg/dVb (F), ngspice's @m[cgb]; without the overlap cgbo.",
    "Intrinsic bulk-source transcapacitance dQb/dVs (F), ngspice's @m[cbs]: a charge-model derivative, not "
    "the source junction (that is capbs).",
    "Intrinsic bulk-drain transcapacitance dQb/dVd (F), ngspice's @m[cbd]: a charge-model derivative, not "
    "the "
    "drain junction (that is capbd).",
    "Bulk transconductance gmbs = dId/dVbs (S).",
    "Drain-bulk junction conductance gbd (S), without the simulator's gmin.",
    "Source-bulk junction conductance gbs (S), without the simulator's gmin.",
    "Threshold voltage Vth (V).",
    "Saturation voltage Vdsat (V).",
    "Turn-on voltage Von (V).",
    "Intrinsic drain capacitance Cdd = dQd/dVd (F), ngspice's @m[cdd]: without the overlap cgdo and the "
    "junction capbd (cdd_total adds them).",
    "Intrinsic source capacitance Css = dQs/dVs (F), ngspice's @m[css]: without the overlap cgso and the "
    "junction capbs (css_total adds them).",
    "Drain-bulk junction capacitance (F), ngspice's @m[capbd]: area, sidewall and gate-edge parts at the "
    "junction's bias (the areas and perimeters as the instance gives them, ad, pd, or the model computes).",
    "Source-bulk junction capacitance (F), ngspice's @m[capbs].",
    "Gate-drain overlap capacitance (F), as BSIM4 forms it at the bias (cgdo, cgdl, ckappad of the card, "
    "times the effective width and the fingers). ngspice does not report it: the native evaluator gives it.",
    "Gate-source overlap capacitance (F), as cgdo for the source (cgso, cgsl, ckappas).",
    "Gate-bulk overlap capacitance (F): the card's cgbo times the effective length and the fingers.",
    "The gate's whole capacitance (F), what an AC analysis sees at the gate with the other terminals "
    "held: cgg + cgdo + cgso + cgbo.",
    "The drain's whole capacitance (F), what an AC analysis sees at the drain with the other terminals "
    "held: cdd + cgdo + capbd.",
    "The source's whole capacitance (F): css + cgso + capbs."};

// Appended to the docstrings of id, gm, gds and id_terminal, so their text and the table's shape
// rule match.
constexpr const char* kShapeLines =
    "\n\nShape: (n_vgs, n_vds) for a single L; (n_l, n_vgs, n_vds) for an L sweep;\n"
    "(n_w, n_vbs, n_l, n_vgs, n_vds) when the table has several widths or Vbs values.";

// The docstring of LutConfig, including the rules that make_config enforces.
constexpr const char* kConfigDoc = R"(Transistor characterisation configuration.

Describes the device (polarity, model card or model file), how it is instantiated and
the five sweep axes of the table: W, Vbs, L, Vgs and Vds. Units are SI: metres and volts.
A configuration is a value: it cannot be changed after construction, two configurations
with the same fields are equal (and hash alike), and it pickles.

Device:
    device_type: "nmos" or "pmos" (checked when the configuration is used). A PMOS is
        characterised in magnitudes: vgs and vds are |Vgs| and |Vds|.
    model_card: inline SPICE model text ("" for none).
    model_file: path (str or os.PathLike) of a model or library file, or None.
    model_section: the ``.lib`` section to load from model_file, or None.
    model_name: model (or subcircuit) name on the device line; default "nch" for an
        NMOS and "pch" for a PMOS, the built-in Level-3 cards.
    model_includes: further (path, section) pairs loaded after the main card, in order.
    subcircuit: instantiate the model as a subcircuit (X line) instead of a MOSFET.
    width_param, length_param: instance parameter names that receive W and L ("W", "L").
    device_name: the transistor's name inside the subcircuit wrapper ("m0").
    subcircuit_name: the wrapper's name, for the native BSIM4 path.
    op_params: operating-point quantities to extract besides the currents, from cgg, cgs,
        cgd, cgb, cbs, cbd, cdd, css (intrinsic capacitances, as ngspice reports them),
        capbd, capbs (junctions), cgdo, cgso, cgbo (overlaps), cgg_total, cdd_total,
        css_total (each terminal's whole capacitance), gmbs, gbd, gbs, vth, vdsat, von (see
        TransistorLut; any other name is a ValueError); None or [] for the currents only.
    instance_params: further parameters of the device line as a mapping of names to
        numbers, e.g. {"ad": 1e-12, "pd": 4e-6, "nf": 2, "m": 4}: any the device takes
        (ad, as, pd, ps, nrd, nrs, nf, m, sa, sb, sd, delvto, ...; with subcircuit=True,
        the subcircuit's parameters). They are fixed for the whole table (not scaled with
        W); with m the table is of m devices in parallel. None or {} for none.
    use_native_bsim4: try the native BSIM4 evaluator before ngspice.
    use_dc_solver: let the native path solve the DC operating point.
    temp: circuit temperature in degrees C (a .temp line), or None for ngspice's 27.
    params: global parameters set for the table, a dict of names to numbers (names in
        any case, read lower-case), written after every model line as
        ``.param name=aunif(value, 0)``: ngspice takes that over any definition of the kit
        (a plain ``.param name=value`` loses to one calling a random function). Tables are
        characterised at nominal values: a model whose random functions (agauss, gauss,
        aunif, unif, limit) reach the device with a non-zero spread, as a kit's mismatch
        switch makes them, is refused (valko.ModelError) with the draw named and the
        switch to set here, e.g. ``params={"mc_mm": 0}``.

Axes (each tuple may also be given as a list):
    width: a single width (default 10e-6), unless widths_values is given.
    widths_values: the widths as a sequence of values (sorted ascending).
    length: a single length (default 500e-9), unless one of the three below is given.
    lengths: (start, stop, step): start, start + step, ... up to stop.
    lengths_log: (start, stop, count): count lengths spaced logarithmically from start to
        stop (both > 0; count an integer >= 1).
    lengths_values: the lengths as a sequence of values (sorted ascending).
    vbs: a single bulk-source voltage (default 0.0), unless vbs_values is given.
    vbs_values: the bulk-source voltages as a sequence (sorted ascending).
    vgs: (start, stop, step) gate-source sweep, default (0.0, 1.8, 0.05).
    vds: (start, stop, step) drain-source sweep, default (0.0, 1.8, 0.05).

A (start, stop, step) range includes stop when a whole number of steps reaches it and
never passes it. Its step must point from start to stop (negative for a falling range)
and must not be 0 unless stop equals start: anything else is a ValueError rather than a
one-point or empty axis. At most one of lengths, lengths_log, lengths_values is given.

Examples::

    cfg = LutConfig()   # built-in Level-3 NMOS, all defaults

    cfg = LutConfig(
        device_type="nmos",
        model_file="models/sky130.lib",
        model_name="nfet_01v8",
        width=1e-6,
        length=150e-9,
        vgs=(0.0, 1.8, 0.01),
        vds=(0.0, 1.8, 0.05),
    )
)";

// The docstring of TransistorLut, with the sign conventions and array shapes that its properties
// follow.
constexpr const char* kLutDoc = R"(A fully characterised transistor look-up table.

Conventions: a table holds magnitudes for both polarities (``device_type``): for a PMOS,
vgs = Vsg, vds = Vsd, vbs = -Vbs, and id, id_terminal, gm, gds are positive.

Currents: ``id`` is the channel current, ngspice's @m[id], the current whose derivatives
gm and gds are (for the level 1-3 models ngspice counts the drain junction in it);
``id_terminal`` is the whole current into the drain terminal (channel, impact ionisation,
gate tunnelling, GIDL, drain junction). The simulator's gmin is in neither: ngspice runs
with gmin = 0, which otherwise adds gmin x Vdb through every junction. A model without a
channel current and derivatives of its own gives id = id_terminal, with gm and gds its
finite differences (``derivatives`` is then 'finite-difference').

Capacitances, by what they are (op_params of the configuration):
- intrinsic, ngspice's BSIM4 charge-model values under ngspice's names: cgg = dQg/dVg,
  cdd = dQd/dVd, css = dQs/dVs (positive); cgs = dQg/dVs, cgd = dQg/dVd, cgb, cbs = dQb/dVs,
  cbd = dQb/dVd transcapacitances (cgs, cgd negative in inversion: the positive Cgs is
  -cgs). cbs and cbd are not the junctions.
- junction: capbd, capbs, the drain- and source-bulk diodes (ngspice's @m[capbd]).
- overlap: cgdo, cgso, cgbo, as BSIM4 forms them at the bias (ngspice reports none).
- totals: cgg_total, cdd_total, css_total, each terminal's whole capacitance with the
  others held (intrinsic + overlap + junction): what a circuit sees at that node (at the
  device's own nodes: a gate resistance or body network, rgatemod/rbodymod, adds its
  resistances times gm and gmbs to what an AC analysis sees at the terminal).
Overlaps and totals come from the native BSIM4 evaluator on either path; through the pool
its channel current and its cgg, cdd, css, capbd, capbs are first checked against
ngspice's at every point. With an instance multiplier m every current, conductance and
capacitance is of the m devices together.

Grid attributes (id, gm, gds, the operating-point quantities and ft) are float64 arrays:
- one width, one Vbs and a single length: shape (n_vgs, n_vds);
- one width, one Vbs and several lengths: shape (n_l, n_vgs, n_vds);
- otherwise: shape (n_w, n_vbs, n_l, n_vgs, n_vds).
Quantities that were not extracted give arrays with zero extents.

Examples::

    lut = pool.generate_lut(LutConfig())
    lut.id.shape            # (37, 37)

    lut = pool.generate_lut(LutConfig(lengths=(100e-9, 1e-6, 100e-9)))
    lut.id.shape            # (10, 37, 37)
    lut.slice(length=200e-9).id.shape   # (37, 37)
)";

// The docstring of the ft property.
constexpr const char* kFtDoc = R"(Transit frequency fT in hertz.

fT = gm / (2π C), C the first extracted of: cgg_total, the gate's whole capacitance
(overlaps included: the fT a measurement gives); cgg, the intrinsic gate capacitance
(without the overlaps: it overstates fT by their share); and as a fallback |Cgs| + |Cgd|,
which also leaves out the gate-bulk part and overstates fT in weak and moderate inversion by
orders of magnitude. ``ft_source`` says which was used. NaN where the capacitance is 0 or
missing.)";

// The docstring of the device_type property of TransistorLut.
constexpr const char* kDeviceTypeDoc = R"(Polarity of the characterised device: 'nmos' or 'pmos'.

Every table holds magnitudes, so one set of gm/Id rules sizes both polarities: for a PMOS
table vgs is Vsg, vds is Vsd, the Vbs axis is -Vbs (= Vsb; negative values mean reverse body
bias, as for an NMOS), and id, gm and gds are positive.)";

// The docstring of the derivatives property.
constexpr const char* kDerivativesDoc = R"(Where gm and gds come from: 'simulator' (the model's own
derivatives as ngspice or the BSIM4 routines report them) or 'finite-difference' (differences
of id on the table grid: central inside, one-sided at the axis ends).)";

// The docstring of TransistorLut.design.
constexpr const char* kDesignDoc = R"(Find the transistor operating point (W, L, Vgs, Vds) that satisfies
the given design constraints using the gm/Id methodology.

Args:
    gm_id: target gm/Id ratio in 1/V (typical 5–25).
    gain: target intrinsic gain gm/gds in V/V.
    ids: target drain current in A, used to compute W.
    vds: fixes the Vds bias point (default: the middle point of the table's Vds axis);
        interpolated between table points, ValueError outside the table's Vds range.
    width: pick the table width nearest to this value (default: the first); ValueError
        outside the table's width range.
    vbs: one of the table's Vbs values, required when the table has several (no
        interpolation in Vbs); valko.InvalidArgumentError otherwise.
    gm_id_min, gm_id_max: exclude operating points outside these gm/Id bounds
        (defaults 5.0 and 25.0).
    id_min: currents below this are left out of the search (default 1e-12 A).

    best_effort: return the closest point with its constraint_errors instead of raising
        valko.SizingError when a target is out of the table's reach.

A PMOS table is sized like an NMOS one: it holds magnitudes (vgs = Vsg, vds = Vsd, positive
id, gm, gds), so targets and results are magnitudes too. A target no point of the table
reaches (a gm/Id beyond every curve, a gain missed by more than 3 %) raises
valko.SizingError naming the best the table reaches and where, e.g. 'gain 5000 is not
reachable with gm/Id = 12 V⁻¹ at Vds = 1.65 V: at most 831.7 (at L = 4 µm)'.

This is the table's own answer, read off the grid and scaled in W (source 'table'): it is
exact only on the table's width and lengths. Lut.design() checks it by simulating the sized
device and corrects it; use that for sizes to sign off.

Example::

    result = lut.design(gm_id=15.0, gain=30.0, ids=100e-6)
    print(result)
)";

// The docstring of DesignResult.
constexpr const char* kDesignResultDoc = R"(Result of a gm/Id transistor sizing.

All fields are read-only properties: w, l, id, vgs, vds, gm, gds, gm_over_id, gain and
constraint_errors (a list of (name, relative error) per given constraint).
)";

}  // namespace

lut::LutConfig to_lut_config(const PyLutConfig& p) {
  // The polarity is set again from the text, and the text is compared exactly: 'PMOS' is refused
  // here, although make_config had stored it as NMOS.
  lut::LutConfig c = p.cfg;
  if (p.device_type == "nmos")
    c.device_type = lut::DeviceType::Nmos;
  else if (p.device_type == "pmos")
    c.device_type = lut::DeviceType::Pmos;
  else
    value_error("device_type must be 'nmos' or 'pmos', got '" + p.device_type + "'");
  return c;
}

// Array properties return a new array built on each access.
void register_lut(nb::module_& m) {
  // Array properties build a fresh owned array on every access: no tie to the table.
  constexpr auto kFresh = nb::rv_policy::move;
  using P = PyLutConfig;
  // LutConfig is built through a custom __init__ that fills the object in place. Each field is
  // read through a read-only property, and the config supports equality, hashing and pickling.
  nb::class_<P>(m, "LutConfig", kConfigDoc)
      .def(
          "__init__",
          [](P* self, const std::string& device_type, double width, double length, nb::handle lengths,
             nb::handle lengths_log, nb::handle lengths_values, nb::handle widths_values, nb::handle vgs,
             nb::handle vds, double vbs, nb::handle vbs_values, const std::string& model_card,
             std::optional<std::filesystem::path> model_file, std::optional<std::string> model_section,
             std::optional<std::string> model_name, bool subcircuit, const std::string& width_param,
             const std::string& length_param, nb::handle model_includes, const std::string& device_name,
             nb::handle op_params, bool use_native_bsim4, std::optional<std::string> subcircuit_name,
             bool use_dc_solver, std::optional<double> temp, nb::handle params, nb::handle instance_params) {
            // A path-like model_file has already been converted by the binding, and here it is
            // turned into a string before it reaches make_config.
            P p = make_config(device_type, width, length, lengths, lengths_log, lengths_values, widths_values,
                              vgs, vds, vbs, vbs_values, model_card,
                              model_file ? std::optional<std::string>(model_file->string()) : std::nullopt,
                              std::move(model_section), std::move(model_name), subcircuit, width_param,
                              length_param, model_includes, device_name, op_params, use_native_bsim4,
                              std::move(subcircuit_name), use_dc_solver);
            // None means no .temp line. Otherwise the value must be finite and above absolute
            // zero; NaN fails the isfinite test.
            if (temp && !(std::isfinite(*temp) && *temp > -273.15))
              value_error("temp must be a finite temperature above -273.15 degrees C");
            p.cfg.temp = temp;
            // params is read only when it is given; otherwise the field keeps its empty default.
            if (!params.is_none()) p.cfg.params = as_params(params);
            // Instance parameters are read after make_config, because their check compares names
            // against the configured width and length parameter names.
            p.cfg.instance_params = as_instance_params(instance_params, p.cfg);
            // The object is constructed in place only after every check has passed, so a raised
            // error leaves no half-built LutConfig behind.
            new (self) P(std::move(p));
          },
          nb::arg("device_type") = "nmos", nb::arg("width") = 10e-6, nb::arg("length") = 500e-9,
          nb::arg("lengths").none() = nb::none(), nb::arg("lengths_log").none() = nb::none(),
          nb::arg("lengths_values").none() = nb::none(), nb::arg("widths_values").none() = nb::none(),
          nb::arg("vgs").sig("...") = nb::make_tuple(0.0, 1.8, 0.05),
          nb::arg("vds").sig("...") = nb::make_tuple(0.0, 1.8, 0.05), nb::arg("vbs") = 0.0,
          nb::arg("vbs_values").none() = nb::none(), nb::arg("model_card") = "",
          nb::arg("model_file").none() = nb::none(), nb::arg("model_section").none() = nb::none(),
          nb::arg("model_name").none() = nb::none(), nb::arg("subcircuit") = false,
          nb::arg("width_param") = "W", nb::arg("length_param") = "L",
          nb::arg("model_includes").none() = nb::none(), nb::arg("device_name") = "m0",
          nb::arg("op_params").none() = nb::none(), nb::arg("use_native_bsim4") = false,
          nb::arg("subcircuit_name").none() = nb::none(), nb::arg("use_dc_solver") = false,
          nb::arg("temp").none() = nb::none(), nb::arg("params").none() = nb::none(),
          nb::arg("instance_params").none() = nb::none(),
          nb::sig(
              "def __init__(self, device_type: str = 'nmos', width: float = 1e-05, length: float = 5e-07, "
              "lengths: tuple[float, float, float] | None = None, "
              "lengths_log: tuple[float, float, int] | None = None, "
              "lengths_values: collections.abc.Sequence[float] | None = None, "
              "widths_values: collections.abc.Sequence[float] | None = None, "
              "vgs: tuple[float, float, float] = (0.0, 1.8, 0.05), "
              "vds: tuple[float, float, float] = (0.0, 1.8, 0.05), vbs: float = 0.0, "
              "vbs_values: collections.abc.Sequence[float] | None = None, model_card: str = '', "
              "model_file: str | None = None, model_section: str | None = None, "
              "model_name: str | None = None, subcircuit: bool = False, width_param: str = 'W', "
              "length_param: str = 'L', "
              "model_includes: collections.abc.Sequence[tuple[str, str]] | None = None, "
              "device_name: str = 'm0', op_params: collections.abc.Sequence[str] | None = None, "
              "use_native_bsim4: bool = False, subcircuit_name: str | None = None, "
              "use_dc_solver: bool = False, temp: float | None = None, "
              "params: collections.abc.Mapping[str, float] | None = None, "
              "instance_params: collections.abc.Mapping[str, float] | None = None) -> None"))
      .def_prop_ro("device_type", [](const P& p) { return p.device_type; })
      .def_prop_ro("model_card", [](const P& p) { return p.cfg.model_card; })
      .def_prop_ro("model_name", [](const P& p) { return p.cfg.model_name; })
      .def_prop_ro("width_param", [](const P& p) { return p.cfg.width_param; })
      .def_prop_ro("length_param", [](const P& p) { return p.cfg.length_param; })
      .def_prop_ro("device_name", [](const P& p) { return p.cfg.device_name; })
      .def_prop_ro("model_file", [](const P& p) { return p.cfg.model_file; })
      .def_prop_ro("model_section", [](const P& p) { return p.cfg.model_section; })
      .def_prop_ro("width", [](const P& p) { return p.cfg.widths.empty() ? 10e-6 : p.cfg.widths.front(); })
      .def_prop_ro("length",
                   [](const P& p) { return p.cfg.lengths.empty() ? 500e-9 : p.cfg.lengths.front(); })
      .def_prop_ro("vbs",
                   [](const P& p) { return p.cfg.vbs_values.empty() ? 0.0 : p.cfg.vbs_values.front(); })
      .def_prop_ro("widths", [](const P& p) { return multi(p.cfg.widths); })
      .def_prop_ro("lengths", [](const P& p) { return multi(p.cfg.lengths); })
      .def_prop_ro("vbs_values", [](const P& p) { return multi(p.cfg.vbs_values); })
      .def_prop_ro("vgs", [](const P& p) { return range_tuple(p.cfg.vgs); })
      .def_prop_ro("vds", [](const P& p) { return range_tuple(p.cfg.vds); })
      .def_prop_ro("op_params", [](const P& p) { return p.cfg.op_params; })
      .def_prop_ro("model_includes", [](const P& p) { return p.cfg.model_includes; })
      .def_prop_ro("subcircuit", [](const P& p) { return p.cfg.subcircuit; })
      .def_prop_ro("use_native_bsim4", [](const P& p) { return p.cfg.use_native_bsim4; })
      .def_prop_ro("use_dc_solver", [](const P& p) { return p.cfg.use_dc_solver; })
      // private: copies of a configuration (families, saved tables) need it; users have no attribute
      .def_prop_ro("_subcircuit_name", [](const P& p) { return p.cfg.subcircuit_name; })
      .def_prop_ro(
          "temp", [](const P& p) { return p.cfg.temp; },
          "Circuit temperature in degrees C (a .temp line), or None for ngspice's default 27.")
      .def_prop_ro(
          "params",
          [](const P& p) { return std::map<std::string, double>(p.cfg.params.begin(), p.cfg.params.end()); },
          "Global parameters set for the table (lower-case names), as .param lines after the model lines.")
      .def_prop_ro(
          "instance_params",
          [](const P& p) {
            // The pairs are returned as a dict in the stored order, which is the order the caller
            // gave.
            nb::dict d;
            for (const auto& [name, value] : p.cfg.instance_params) d[nb::str(name.c_str())] = value;
            return d;
          },
          nb::sig("def instance_params(self) -> dict[str, float]"),
          "The device line's further parameters (lower-case names, in the order given).")
      .def("__repr__", &config_repr)
      // A value: equal when every field is, hashable since nothing can change it.
      .def(
          "__eq__",
          [](const P& a, nb::handle b) -> nb::object {
            // Comparing with any other type returns NotImplemented, so Python goes on to its other
            // comparisons, where config == 5 becomes False.
            if (!nb::isinstance<P>(b)) return nb::borrow(Py_NotImplemented);
            const P& o = nb::cast<const P&>(b);
            // Two configurations are equal when their device_type text and their whole core
            // configuration are equal.
            return nb::bool_(a.device_type == o.device_type && a.cfg == o.cfg);
          },
          nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def("__hash__",
           [](const P& p) {
             // The hash is taken from the same state tuple that pickling uses.
             nb::tuple st = config_state(p);
             nb::list key;
             // Lists become tuples (model_includes' items are tuples already).
             for (nb::handle item : st)
               key.append(nb::isinstance<nb::list>(item) ? nb::steal(PySequence_Tuple(item.ptr()))
                                                         : nb::borrow(item));
             return nb::hash(nb::steal(PySequence_Tuple(key.ptr())));
           })
      .def("__getstate__", &config_state)
      .def("__setstate__", [](P* self, const nb::tuple& st) { new (self) P(config_from_state(st)); });

  // These docstrings are static so that the pointers passed to the binding stay valid for the life
  // of the module.
  static const std::string id_doc = std::string(
                                        "Channel current Id in amperes (ngspice's @m[id], the current gm and "
                                        "gds are the derivatives of).") +
                                    kShapeLines;
  static const std::string id_terminal_doc =
      std::string(
          "Drain terminal current in amperes: channel, impact ionisation, gate tunnelling, GIDL and the "
          "drain "
          "junction, without the simulator's gmin. Zero extents in a table made without it.") +
      kShapeLines;
  static const std::string gm_doc = std::string("Transconductance gm = ∂Id/∂Vgs in siemens.") + kShapeLines;
  static const std::string gds_doc =
      std::string("Output conductance gds = ∂Id/∂Vds in siemens.") + kShapeLines;
  // The class object is kept so that the operating-point properties can be added in a loop below.
  auto lut_cls = nb::class_<TransistorLut>(m, "TransistorLut", kLutDoc);
  lut_cls
      .def_prop_ro(
          "id", [](const TransistorLut& t) { return lut_field_to_py(t.id); }, id_doc.c_str(), kFresh)
      .def_prop_ro(
          "gm", [](const TransistorLut& t) { return lut_field_to_py(t.gm); }, gm_doc.c_str(), kFresh)
      .def_prop_ro(
          "gds", [](const TransistorLut& t) { return lut_field_to_py(t.gds); }, gds_doc.c_str(), kFresh)
      .def_prop_ro(
          "id_terminal", [](const TransistorLut& t) { return lut_field_to_py(t.id_terminal); },
          id_terminal_doc.c_str(), kFresh);
  // One property per operating-point quantity, named from kOpNames. k is captured by value, so
  // each property reads its own grid.
  for (std::size_t k = 0; k < lut::kOpCount; ++k)
    lut_cls.def_prop_ro(
        kOpNames[k], [k](const TransistorLut& t) { return lut_field_to_py(t.op(k)); }, kOpDocs[k], kFresh);
  lut_cls
      .def_prop_ro(
          "ft",
          [](const TransistorLut& t) {
            // Tells whether a quantity was requested when the table was made.
            auto listed = [&](const char* n) {
              return std::find(t.extracted_op_params.begin(), t.extracted_op_params.end(), n) !=
                     t.extracted_op_params.end();
            };
            // A quantity that was requested but has an empty grid is reported as such, rather than
            // letting ft quietly fall back to another capacitance.
            if (listed("cgg_total") && t.cgg_total.empty())
              value_error("the cgg_total grid is empty — LUT generation did not populate it");
            if (listed("cgg") && t.cgg.empty())
              value_error("the cgg grid is empty — LUT generation did not populate it");
            // Without cgg or cgg_total, both cgs and cgd are required; with only cgs extracted,
            // the message lists ['cgd'] as missing.
            if (!listed("cgg") && !listed("cgg_total")) {
              std::vector<std::string> missing;
              for (const char* n : {"cgs", "cgd"})
                if (!listed(n)) missing.emplace_back(n);
              if (!missing.empty())
                value_error(
                    "Lut.ft requires 'cgg_total' or 'cgg' (or, as a fallback, both 'cgs' and 'cgd') to "
                    "have been extracted; missing: " +
                    quoted_names(missing) + ".  Regenerate the LUT with op_params=['cgg_total'].");
            }
            // lut::ft chooses the capacitance. The checks above have already covered an empty cgg
            // or cgg_total grid, so an empty result is reported against the cgs/cgd grids.
            auto f = lut::ft(t);
            if (!f) value_error("cgs/cgd grids are empty — LUT generation did not populate them");
            return lut_field_to_py(*f);
          },
          kFtDoc, kFresh)
      .def_prop_ro(
          "ft_source",
          [](const TransistorLut& t) -> std::optional<std::string> {
            // Each source becomes the text shown in the docstring, and FtSource::None becomes
            // Python None.
            switch (lut::ft_source(t)) {
              case lut::FtSource::CggTotal: return std::string("cgg_total");
              case lut::FtSource::Cgg: return std::string("cgg");
              case lut::FtSource::CgsCgd: return std::string("cgs+cgd");
              case lut::FtSource::None: break;
            }
            return std::nullopt;
          },
          "Which capacitance ``ft`` divides by: 'cgg_total', 'cgg', 'cgs+cgd' (the fallback) or None.")
      .def_prop_ro(
          "device_type",
          [](const TransistorLut& t) { return std::string(lut::device_type_text(t.device_type)); },
          kDeviceTypeDoc)
      .def_prop_ro(
          "derivatives", [](const TransistorLut& t) { return t.derivatives; }, kDerivativesDoc)
      .def_prop_ro(
          "vgs", [](const TransistorLut& t) { return to_numpy(t.vgs); }, "Vgs axis points (V).", kFresh)
      .def_prop_ro(
          "vds", [](const TransistorLut& t) { return to_numpy(t.vds); }, "Vds axis points (V).", kFresh)
      .def_prop_ro(
          "widths", [](const TransistorLut& t) { return axis_or_none(t.widths); },
          "Width axis (m), or None when the table has a single width.", kFresh)
      .def_prop_ro(
          "lengths", [](const TransistorLut& t) { return axis_or_none(t.lengths); },
          "Length axis (m), or None when the table has a single length.", kFresh)
      .def_prop_ro(
          "vbs_values", [](const TransistorLut& t) { return axis_or_none(t.vbs_values); },
          "Bulk-source voltage axis (V), or None when the table has a single Vbs.", kFresh)
      .def_prop_ro(
          "width", [](const TransistorLut& t) { return t.widths.empty() ? 1e-5 : t.widths.front(); },
          "First width (m).")
      .def_prop_ro(
          "vbs", [](const TransistorLut& t) { return t.vbs_values.empty() ? 0.0 : t.vbs_values.front(); },
          "First bulk-source voltage (V).")
      .def_prop_ro(
          "length", [](const TransistorLut& t) { return t.lengths.empty() ? 500e-9 : t.lengths.front(); },
          "First length (m): the length of a table sliced to one length.")
      .def_prop_ro(
          "shape",
          [](const TransistorLut& t) {
            // The same shape rule as the grid arrays and the repr, returned as a Python tuple.
            nb::list dims;
            for (std::size_t d : array_shape(t)) dims.append(d);
            return nb::typed<nb::tuple, int, nb::ellipsis>(
                nb::steal<nb::tuple>(PySequence_Tuple(dims.ptr())));
          },
          "The shape of the grid attributes (``id``, ``gm``, ...): (n_vgs, n_vds) for one width,\n"
          "one Vbs and one length; (n_l, n_vgs, n_vds) for several lengths; otherwise\n"
          "(n_w, n_vbs, n_l, n_vgs, n_vds). ``full_shape`` is always the five-axis one.")
      .def_prop_ro(
          "full_shape",
          [](const TransistorLut& t) {
            // Always five axes, taken straight from the axis lengths, even when the grid
            // attributes have fewer.
            return std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>(
                t.widths.size(), t.vbs_values.size(), t.lengths.size(), t.vgs.size(), t.vds.size());
          },
          "(n_w, n_vbs, n_l, n_vgs, n_vds) from the axis lengths: reshape a grid attribute to it\n"
          "to index all five axes, ``np.reshape(lut.id, lut.full_shape)``.")
      .def_prop_ro(
          "extracted_op_params", [](const TransistorLut& t) { return t.extracted_op_params; },
          "Names of the operating-point quantities held by the table, in table order.")
      .def("slice", &slice, nb::kw_only(), nb::arg("width").none() = nb::none(),
           nb::arg("vbs").none() = nb::none(), nb::arg("length").none() = nb::none(),
           "The table at the nearest width and Vbs and, when `length` is given, at the nearest\n"
           "length; ties go to the lower index. `width` and `vbs` must be given when the table has\n"
           "several of them (valko.InvalidArgumentError otherwise); an axis with one value keeps it.")
      .def(
          "to_csv",
          [](const TransistorLut& t, const std::filesystem::path& path) {
            // A write failure is raised through the shared error mapping.
            auto r = lut::write_csv(t, path.string());
            if (!r) raise_error(r.error());
          },
          nb::arg("path"), "Write every grid point as one CSV line (W,Vbs,L,Vgs,Vds,Id,gm,gds,...).")
      .def("__repr__", &lut_repr)
      // Pickled (and saved by Lut.save) as the cache's encoding: every value bit for bit,
      // checked by its checksum and the grid shapes.
      .def("__getstate__",
           [](const TransistorLut& t) {
             // The pickled state is the same byte encoding the disk cache writes.
             std::string b = lut::cache::encode_table(t);
             return nb::bytes(b.data(), b.size());
           })
      .def("__setstate__",
           [](TransistorLut* self, const nb::bytes& b) {
             // Restoring first decodes the bytes, then checks the grids. The object is built in
             // place only after both have passed.
             auto t = lut::cache::decode_table(std::string_view(b.c_str(), b.size()));
             if (!t) value_error("TransistorLut: pickled state does not decode: " + t.error());
             if (auto ok = lut::check_grids(*t); !ok)
               value_error("TransistorLut: pickled state does not decode: " + ok.error());
             new (self) TransistorLut(std::move(*t));
           })
      .def("design", &design, nb::kw_only(), nb::arg("gm_id").none() = nb::none(),
           nb::arg("gain").none() = nb::none(), nb::arg("ids").none() = nb::none(),
           nb::arg("vds").none() = nb::none(), nb::arg("width").none() = nb::none(),
           nb::arg("vbs").none() = nb::none(), nb::arg("gm_id_min") = 5.0, nb::arg("gm_id_max") = 25.0,
           nb::arg("id_min").none() = nb::none(), nb::arg("best_effort") = false, kDesignDoc);

  using D = gm_id::DesignResult;
  // DesignResult is constructible from Python with keyword arguments only, and the two ratios are
  // derived here instead of being passed.
  nb::class_<D>(m, "DesignResult", kDesignResultDoc)
      .def(
          "__init__",
          [](D* self, double w, double l, double id, double vgs, double vds, double gm, double gds,
             std::vector<std::pair<std::string, double>> constraint_errors, std::string source,
             int evaluations, double vbs) {
            D r;
            r.w = w, r.l = l, r.id = id, r.vgs = vgs, r.vds = vds, r.gm = gm, r.gds = gds, r.vbs = vbs;
            // With gm = 1e-3 S and id = 1e-4 A, gm/Id = 10. A zero current gives 0 instead of a
            // division by zero.
            r.gm_over_id = id != 0 ? gm / id : 0.0;
            // With gds = 1e-5 S and gm = 1e-3 S, the gain is 100. A zero gds gives infinity.
            r.gain = gds != 0 ? gm / gds : std::numeric_limits<double>::infinity();
            r.constraint_errors = std::move(constraint_errors);
            r.source = std::move(source);
            r.evaluations = evaluations;
            new (self) D(std::move(r));
          },
          nb::kw_only(), nb::arg("w"), nb::arg("l"), nb::arg("id"), nb::arg("vgs"), nb::arg("vds"),
          nb::arg("gm"), nb::arg("gds"), nb::arg("constraint_errors"), nb::arg("source") = "table",
          nb::arg("evaluations") = 0, nb::arg("vbs") = 0.0)
      .def_ro("constraint_errors", &D::constraint_errors)
      .def_ro("source", &D::source,
              "'table' (read off the grid) or the evaluator that simulated the sized device: 'native' "
              "(the built-in BSIM4 routines) or 'ngspice'.")
      .def_ro("evaluations", &D::evaluations, "Device evaluations the verification took (0 for 'table').")
      .def_ro("w", &D::w)
      .def_ro("l", &D::l)
      .def_ro("id", &D::id)
      .def_ro("vgs", &D::vgs)
      .def_ro("vds", &D::vds)
      .def_ro("vbs", &D::vbs, "The table's Vbs the device is sized at.")
      .def_ro("gm", &D::gm)
      .def_ro("gds", &D::gds)
      .def_ro("gm_over_id", &D::gm_over_id)
      .def_ro("gain", &D::gain)
      .def("__repr__", [](const D& r) {
        // The source is appended only when it is not 'table', so table answers keep the shorter
        // repr.
        return "DesignResult(W=" + fmt::exp(r.w, 3) + ", L=" + fmt::exp(r.l, 3) +
               ", Vgs=" + fmt::fixed(r.vgs, 3) + ", Vds=" + fmt::fixed(r.vds, 3) +
               ", Id=" + fmt::exp(r.id, 3) + ", gm/Id=" + fmt::fixed(r.gm_over_id, 2) +
               ", gain=" + fmt::fixed(r.gain, 1) + (r.source == "table" ? "" : ", " + r.source) + ")";
      });

  // Private: the cache path refuses a random model before it looks for a cached table, so
  // that no entry of one (from before the check existed) is ever served.
  m.def(
      "_check_nominal",
      [](const PyLutConfig& cfg) {
        // The polarity text is checked before anything else. The core copy c lets the check run
        // without touching any Python object.
        lut::LutConfig c = to_lut_config(cfg);
        // The check's log lines are discarded, so only its result matters here.
        auto quiet = [](LogLevel, const std::string&) {};
        // The lambda runs immediately, so the GIL is taken back when it returns, before
        // raise_error builds a Python exception.
        auto checked = [&] {
          nb::gil_scoped_release unlocked;
          return lut::check_nominal(c, quiet);
        }();
        if (!checked) raise_error(checked.error());
      },
      nb::arg("cfg"),
      "Raises valko.ModelError when random functions of the model reach the device of ``cfg``\n"
      "(what ``SimulationPool.generate_lut`` refuses), naming them and the params that switch\n"
      "them off.");

  m.def(
      "lut_cache_key",
      [](const PyLutConfig& cfg) {
        // A configuration with an unknown polarity is refused here before any file is read.
        auto k = lut::cache::cache_key(to_lut_config(cfg));
        if (!k) raise_error(k.error());
        return std::move(k).value();
      },
      nb::arg("cfg"),
      "The cache key of a ``LutConfig``: ``'v5-'`` and the SHA-256 hex digest of the\n"
      "configuration and of the contents of every file its model reaches (the model file,\n"
      "``model_includes``, and whatever their ``.include``/``.lib`` lines and ``model_card``'s\n"
      "reach, recursively; relative names looked up beside the including file, then in the\n"
      "working directory). Editing any of those files changes the key.\n"
      "Identical configurations and files give identical keys in any process and working\n"
      "directory (paths are made absolute first).\n\n"
      "Raises OSError naming the file when one of them cannot be found or read.");
  // Shared by the three cache functions below. A malformed key raises here, before any file is
  // touched.
  auto path_of = [](const std::string& key) {
    auto p = lut::cache::cache_path(key);
    if (!p) raise_error(p.error());
    return std::move(p).value();
  };
  // The native path is converted to text, with any undecodable bytes replaced.
  m.def(
      "lut_cache_path", [path_of](const std::string& key) { return fmt::utf8_lossy(path_of(key).native()); },
      nb::arg("key"),
      "Absolute path `~/.cache/valko/<key>.bin` for a cache key. ValueError for a key that is\n"
      "not of the form ``lut_cache_key`` produces (``v<n>-`` and 64 lower-case hex digits).");
  m.def(
      "load_cached_lut",
      [path_of](const std::string& key) -> std::optional<TransistorLut> {
        // An empty optional stands for a cache miss and reaches Python as None.
        auto r = lut::cache::load(path_of(key));
        if (!r) raise_error(r.error());
        return std::move(r).value();
      },
      nb::arg("key"),
      "Load a cached LUT from disk by key.  Returns ``None`` on cache miss.\n\n"
      "Every file carries a SHA-256 checksum of its contents. A file that does not decode\n"
      "(truncated, a flipped bit, trailing bytes, or written by an older version without the\n"
      "checksum) raises ``RuntimeError`` ('LUT cache serialization error: ...') on every call;\n"
      "``SimulationPool.generate_lut(cache=True)`` instead warns and regenerates the table.\n"
      "ValueError for a malformed key; OSError when the file cannot be read.");
  m.def(
      "save_cached_lut",
      [path_of](const std::string& key, const TransistorLut& t) {
        // A save failure is raised through the shared error mapping.
        auto r = lut::cache::save(path_of(key), t);
        if (!r) raise_error(r.error());
      },
      nb::arg("key"), nb::arg("lut"),
      "Save a LUT to the disk cache under `key` (atomically replaced). ValueError for a\n"
      "malformed key, before anything is created.");
  // Exposes the table-joining routine under a private name, with its checks and errors unchanged.
  m.def("_assemble_lut", &assemble_tables, nb::arg("parts"), nb::arg("widths"), nb::arg("lengths"),
        "Internal: one table over ``widths`` x ``lengths`` from tables of one width and a run\n"
        "of consecutive lengths each, widths outer and lengths inner, that agree on every other\n"
        "axis. Values are taken over bit for bit; ValueError when a part does not fit.");

  // The look-ups' interpolant along Vgs (lut/vgs_curve.hpp), for valko._lookup: arrays in,
  // checked there (in range, ascending axis); here only the shapes.
  using Axis1 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using Rows = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
  using Mask = nb::ndarray<const bool, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
  using Index = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  // Views an array's data as a span without copying; the contiguity required of the argument types
  // makes that view valid.
  auto span1 = [](const Axis1& a) { return std::span<const double>(a.data(), a.shape(0)); };
  m.def(
      "_vgs_eval",
      [span1](Axis1 x, Rows values, Axis1 v, std::optional<Index> first) {
        // There are two modes. Without first, values must be one row of n values, and every query
        // is read from that one curve. With first, there is one row per query, and row i holds its
        // curve from column first[i] onwards, with width columns per row.
        const std::size_t n = x.shape(0), q = v.shape(0), rows = values.shape(0), width = values.shape(1);
        // An empty Vgs axis is refused, while zero queries simply give an empty result.
        if (n == 0) value_error("_vgs_eval: empty Vgs axis");
        std::vector<double> out(q);
        lut::vgs::Axis axis(span1(x));
        std::span<const double> all(values.data(), rows * width);
        if (!first) {
          if (rows != 1 || width != n)
            value_error("_vgs_eval: one curve of one value per Vgs point expected");
          lut::vgs::eval_curve(axis, all, span1(v), out);
        } else {
          if (rows != q || first->shape(0) != q)
            value_error("_vgs_eval: one row and one first column per query");
          auto r = lut::vgs::eval_rows(axis, all, width, std::span<const std::int64_t>(first->data(), q),
                                       span1(v), out);
          // Inputs are expected to arrive already checked, so a failure inside eval_rows is raised
          // as a PanicException, not as a user error.
          if (!r) panic("_vgs_eval: " + r.error());
        }
        // The result is a one-dimensional array with one value per query.
        return to_numpy(std::move(out), {q});
      },
      nb::arg("x"), nb::arg("values"), nb::arg("v"), nb::arg("first").none() = nb::none(),
      "Internal: curves along the Vgs axis ``x`` at the gate voltages ``v``: one curve (values\n"
      "of shape (1, n)) for every query, or with ``first`` one row per query holding the\n"
      "columns ``first[i]`` onwards of its curve.");
  m.def(
      "_vgs_solve",
      [span1](Axis1 x, Rows values, Mask keep, Axis1 targets) {
        const std::size_t n = x.shape(0), q = targets.shape(0), rows = values.shape(0);
        // values and keep must both have n columns and the same number of rows, and that row count
        // must be 1 or the number of targets.
        if (values.shape(1) != n || keep.shape(0) != rows || keep.shape(1) != n || (rows != 1 && rows != q))
          value_error("_vgs_solve: one curve and branch for all targets or one per target expected");
        std::vector<double> out(q);
        lut::vgs::Axis axis(span1(x));
        std::span<const double> all(values.data(), rows * n);
        // The boolean mask is read as one byte per cell, over the same rows × n cells as values.
        std::span<const std::uint8_t> mask(reinterpret_cast<const std::uint8_t*>(keep.data()), rows * n);
        // One row means one curve and branch shared by every target; otherwise row i serves target
        // i.
        if (rows == 1)
          lut::vgs::solve_curve(axis, all, mask, span1(targets), out);
        else
          lut::vgs::solve_rows(axis, all, mask, span1(targets), out);
        return to_numpy(std::move(out), {q});
      },
      nb::arg("x"), nb::arg("values"), nb::arg("keep"), nb::arg("targets"),
      "Internal: the gate voltage at which each curve (one for all targets, or one per\n"
      "target) takes the target on its branch (the points marked in ``keep``); NaN where\n"
      "the branch does not reach it.");
}

}  // namespace valko::py
