/*
 * Declares one registration function per binding area. The module entry calls each of them with
 * the module, after it has registered the error classes.
 */
#pragma once
#include <nanobind/nanobind.h>

namespace valko::py {
namespace nb = nanobind;
void register_ngspice(nb::module_& m);
void register_lut(nb::module_& m);
void register_results(nb::module_& m);
void register_pdsdm(nb::module_& m);
void register_bsim4(nb::module_& m);
void register_pdk(nb::module_& m);
void register_psf(nb::module_& m);
}  // namespace valko::py
