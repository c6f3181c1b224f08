// Shared pieces of the binding layer: NumPy conversions and vector look-up (errors are
// python/errors.hpp). Only files under src/python include nanobind.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "lut/mod.hpp"
#include "python/errors.hpp"
#include "spice/protocol.hpp"

namespace valko::py {

namespace nb = nanobind;

// Sets a Python exception of `type` and unwinds to the binding layer.
[[noreturn]] void raise(PyObject* type, const std::string& msg);

// Fresh 1-D NumPy arrays owning a copy of the data.
nb::ndarray<nb::numpy, double> to_numpy(const std::vector<double>& v);
nb::ndarray<nb::numpy, std::complex<double>> to_numpy(const std::vector<std::complex<double>>& v);
// 1-D NumPy arrays taking over the vector's storage.
nb::ndarray<nb::numpy, std::complex<double>> to_numpy(std::vector<std::complex<double>>&& v);
nb::ndarray<nb::numpy, std::int64_t> to_numpy(std::vector<std::int64_t>&& v);
// Fresh C-order array of any shape.
nb::ndarray<nb::numpy, double> to_numpy(std::vector<double>&& data, std::vector<std::size_t> shape);

// A table field as a fresh float64 array: (n_vgs, n_vds) for one W, one Vbs and at most one
// L; (n_l, n_vgs, n_vds) for one W, one Vbs and several L; five dimensions otherwise.
nb::ndarray<nb::numpy, double> lut_field_to_py(const lut::Grid5& field);
// Five dimensions, extents read from the first element along each axis (0 after an empty
// one). A ragged field is a bug in generation and raises the panic exception.
nb::ndarray<nb::numpy, double> to_array5(const lut::Grid5& field);

}  // namespace valko::py
