/*
 * Converts C++ vectors and LUT grids into NumPy arrays for the bindings. Every array comes from
 * owned, which moves the data into a heap vector whose lifetime a capsule ties to the array, so
 * the buffer lives as long as NumPy holds it. LUT fields are flattened in C order, checked for
 * raggedness, and shaped 2-D, 3-D or 5-D depending on how many entries the outer axes hold. raise
 * sets a Python exception and throws nb::python_error for nanobind to propagate.
 */
#include "python/common.hpp"
#include "base/text.hpp"

namespace valko::py {

namespace {
template <class T>
nb::ndarray<nb::numpy, T> owned(std::vector<T>&& data, std::vector<std::size_t> shape) {
  // The heap vector keeps data() stable; the capsule's deleter frees it when NumPy drops the
  // array.
  auto* heap = new std::vector<T>(std::move(data));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(heap->data(), shape.size(), shape.data(), owner);
}
}  // namespace

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw nb::python_error();
}

nb::ndarray<nb::numpy, double> to_numpy(const std::vector<double>& v) {
  // The const overloads copy first, so the caller's vector stays untouched.
  return owned(std::vector<double>(v), {v.size()});
}

nb::ndarray<nb::numpy, std::complex<double>> to_numpy(const std::vector<std::complex<double>>& v) {
  return owned(std::vector<std::complex<double>>(v), {v.size()});
}

nb::ndarray<nb::numpy, std::complex<double>> to_numpy(std::vector<std::complex<double>>&& v) {
  const std::size_t n = v.size();
  return owned(std::move(v), {n});
}

nb::ndarray<nb::numpy, std::int64_t> to_numpy(std::vector<std::int64_t>&& v) {
  const std::size_t n = v.size();
  return owned(std::move(v), {n});
}

nb::ndarray<nb::numpy, double> to_numpy(std::vector<double>&& data, std::vector<std::size_t> shape) {
  return owned(std::move(data), std::move(shape));
}

}  // namespace valko::py

namespace valko::py {

namespace {

[[noreturn]] void ragged(const char* dims) {
  // panic raises valko.PanicException, outside valko.Error.
  panic(std::string("ragged ") + dims + " LUT data — this is a bug in LUT generation");
}

// Appends the rows of one [vgs][vds] matrix, all of length n_vds.
void append_rows(std::vector<double>& out, const lut::Matrix& m, std::size_t n_vgs, std::size_t n_vds,
                 const char* dims) {
  if (m.size() != n_vgs) ragged(dims);
  for (const auto& row : m) {
    if (row.size() != n_vds) ragged(dims);
    out.insert(out.end(), row.begin(), row.end());
  }
}

}  // namespace

nb::ndarray<nb::numpy, double> to_array5(const lut::Grid5& f) {
  // An extent of 0 stops reading deeper axes, so an empty grid yields shape (0, 0, 0, 0, 0).
  std::size_t s[5] = {f.size(), 0, 0, 0, 0};
  if (s[0]) s[1] = f[0].size();
  if (s[1]) s[2] = f[0][0].size();
  if (s[2]) s[3] = f[0][0][0].size();
  if (s[3]) s[4] = f[0][0][0][0].size();
  std::vector<double> data;
  data.reserve(s[0] * s[1] * s[2] * s[3] * s[4]);
  for (const auto& a : f) {
    // Every element, not only the first, must match the extents taken from the first one.
    if (a.size() != s[1]) ragged("5-D");
    for (const auto& b : a) {
      if (b.size() != s[2]) ragged("5-D");
      for (const auto& c : b) append_rows(data, c, s[3], s[4], "5-D");
    }
  }
  return to_numpy(std::move(data), {s[0], s[1], s[2], s[3], s[4]});
}

nb::ndarray<nb::numpy, double> lut_field_to_py(const lut::Grid5& f) {
  // One W, one Vbs and zero or one L: an empty L list gives shape (0, 0).
  if (f.size() == 1 && f[0].size() == 1 && f[0][0].size() <= 1) {
    const auto& ls = f[0][0];
    std::size_t n_vgs = ls.empty() ? 0 : ls[0].size();
    std::size_t n_vds = n_vgs ? ls[0][0].size() : 0;
    std::vector<double> data;
    data.reserve(n_vgs * n_vds);
    if (!ls.empty()) append_rows(data, ls[0], n_vgs, n_vds, "2-D");
    return to_numpy(std::move(data), {n_vgs, n_vds});
  }
  if (f.size() == 1 && f[0].size() == 1) {
    const auto& ls = f[0][0];
    // The previous branch took at most one L, so ls has at least two entries and ls[0] exists.
    std::size_t n_l = ls.size(), n_vgs = ls[0].size();
    std::size_t n_vds = n_vgs ? ls[0][0].size() : 0;
    std::vector<double> data;
    data.reserve(n_l * n_vgs * n_vds);
    for (const auto& m : ls) append_rows(data, m, n_vgs, n_vds, "3-D");
    return to_numpy(std::move(data), {n_l, n_vgs, n_vds});
  }
  return to_array5(f);
}

}  // namespace valko::py
