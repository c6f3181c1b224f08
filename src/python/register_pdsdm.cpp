// PDSDM and SAR trim models seen from Python: argument conversion and result classes.
#include <nanobind/stl/string.h>

#include <cstring>

#include "models/pdsdm.hpp"
#include "python/common.hpp"
#include "python/register.hpp"
#include "base/format.hpp"

namespace valko::py {

namespace {

using pdsdm::PdsdmOutput;
using pdsdm::SarOutput;

// This wrapper gives Python its own result class. Its properties convert the stored vectors to
// numpy arrays on each access rather than holding arrays.
struct PdsdmResult {
  PdsdmOutput out;
};
// This wrapper does the same for the SAR trim output, which is exposed as `SarResult`.
struct SarResult {
  SarOutput out;
};

// The input is copied into a heap vector, and the returned array points straight at that vector's
// data. The array stays valid after the `PdsdmResult` it came from is collected.
nb::ndarray<nb::numpy, std::int32_t> int32_numpy(const std::vector<std::int32_t>& v) {
  auto* heap = new std::vector<std::int32_t>(v);
  // The capsule owns the heap vector, and its deleter frees it when numpy drops the last reference
  // to the array. Without the capsule the copy would never be freed.
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<std::int32_t>*>(p); });
  // The array has a single dimension equal to the element count. An empty bitstream gives an array
  // of length 0, not an error.
  std::size_t shape[1] = {heap->size()};
  return nb::ndarray<nb::numpy, std::int32_t>(heap->data(), 1, shape, owner);
}

// `PdsdmParams` is filled by aggregate initialization, so these arguments must follow the struct's
// member order exactly. Swapping two of the doubles would still compile and pass the wrong values.
pdsdm::PdsdmParams params(double phi_etf, double v_etf_pp, double f_drive, double gm, double c_int,
                          std::size_t n_cycles, double phi_dac_0, double phi_dac_1, double v_os_gm,
                          double i_dac, double vdd, double vcm, std::size_t n_oversample) {
  return {phi_etf,   v_etf_pp, f_drive, gm,  c_int, n_cycles,    phi_dac_0,
          phi_dac_1, v_os_gm,  i_dac,   vdd, vcm,   n_oversample};
}

}  // namespace

void register_pdsdm(nb::module_& m) {
  // Each read of `bitstream` goes through `int32_numpy`, which copies the vector again. A caller
  // that needs the array repeatedly should keep the one it got.
  nb::class_<PdsdmResult>(m, "PdsdmResult",
                          "Result of a PDSDM simulation (returned by `run_pdsdm` / `run_pdsdm_oversampled`).")
      .def_prop_ro(
          "bitstream", [](const PdsdmResult& r) { return int32_numpy(r.out.bitstream); },
          nb::rv_policy::automatic, "Bitstream as a 1-D int32 numpy array (0 or 1 per cycle).")
      .def_prop_ro(
          "v_int", [](const PdsdmResult& r) { return to_numpy(r.out.v_int); }, nb::rv_policy::automatic,
          "Integrator voltage sampled at end of each cycle (float64).")
      .def_prop_ro(
          "time", [](const PdsdmResult& r) { return to_numpy(r.out.time); }, nb::rv_policy::automatic,
          "Time axis in seconds (float64).")
      .def(
          "bitstream_mean", [](const PdsdmResult& r) { return pdsdm::bitstream_mean(r.out.bitstream); },
          "Bitstream mean (convenience).")
      .def("__len__", [](const PdsdmResult& r) { return r.out.bitstream.size(); })
      .def("__repr__", [](const PdsdmResult& r) {
        // The `n_cycles` shown is the length of the stored bitstream, not a saved parameter. The
        // mean is printed with four decimals.
        return "PdsdmResult(n_cycles=" + std::to_string(r.out.bitstream.size()) +
               ", bs_mean=" + fmt::fixed(pdsdm::bitstream_mean(r.out.bitstream), 4) + ")";
      });

  nb::class_<SarResult>(m, "SarResult", "Result of the SAR trim algorithm.")
      .def_prop_ro(
          "code", [](const SarResult& r) { return r.out.code; }, "Final DAC code (int).")
      .def_prop_ro(
          "dac_current", [](const SarResult& r) { return r.out.dac_current; },
          "Final DAC output current (A).")
      .def_prop_ro(
          "history",
          [](const SarResult& r) {
            // The list is rebuilt on every access, one `(bit_index, trial_code, trial_current,
            // residual)` tuple per step, in the order `history` stores them.
            nb::list l;
            for (const auto& s : r.out.history)
              l.append(nb::make_tuple(s.bit_index, s.trial_code, s.trial_current, s.residual));
            return l;
          },
          nb::rv_policy::automatic,
          nb::for_getter(nb::sig("def history(self, /) -> list[tuple[int, int, float, float]]")),
          "Per-step history as list of (bit_index, trial_code, trial_current, residual).")
      .def("__repr__", [](const SarResult& r) {
        // The current is printed in exponent form with 3 digits, since DAC currents are typically
        // far below one ampere.
        return "SarResult(code=" + std::to_string(r.out.code) +
               ", dac_current=" + fmt::exp(r.out.dac_current, 3) + ")";
      });

  // `run_pdsdm` exposes no `n_oversample`, but `params` needs one, so the lambda below passes a
  // fixed 100. That matches the default of `run_pdsdm_oversampled`.
  m.def(
      "run_pdsdm",
      [](double phi_etf, double v_etf_pp, double f_drive, double gm, double c_int, std::size_t n_cycles,
         double phi_dac_0, double phi_dac_1, double v_os_gm, double i_dac, double vdd, double vcm) {
        return PdsdmResult{pdsdm::run_pdsdm(params(phi_etf, v_etf_pp, f_drive, gm, c_int, n_cycles, phi_dac_0,
                                                   phi_dac_1, v_os_gm, i_dac, vdd, vcm, 100))};
      },
      nb::arg("phi_etf"), nb::arg("v_etf_pp"), nb::arg("f_drive"), nb::arg("gm"), nb::arg("c_int"),
      nb::arg("n_cycles"), nb::arg("phi_dac_0"), nb::arg("phi_dac_1"), nb::arg("v_os_gm") = 0.0,
      nb::arg("i_dac") = 0.0, nb::arg("vdd") = 1.2, nb::arg("vcm") = 0.6,
      "Run the analytical (1-sample-per-cycle) PDSDM simulation.\n\n"
      "Each clock period adds the closed-form demodulated current\n"
      "i_demod = (2/\xCF\x80) \xC3\x97 Gm \xC3\x97 V_amp \xC3\x97 sin(\xCF\x86_etf \xE2\x88\x92 "
      "\xCF\x86_fb)\n"
      "(plus v_os_gm \xC3\x97 gm and i_dac) to the integrator; phases are in degrees.");

  // This binding takes the same arguments and defaults as `run_pdsdm`, plus `n_oversample`, which
  // here is taken from the caller and forwarded to `params`.
  m.def(
      "run_pdsdm_oversampled",
      [](double phi_etf, double v_etf_pp, double f_drive, double gm, double c_int, std::size_t n_cycles,
         double phi_dac_0, double phi_dac_1, double v_os_gm, double i_dac, double vdd, double vcm,
         std::size_t n_oversample) {
        return PdsdmResult{
            pdsdm::run_pdsdm_oversampled(params(phi_etf, v_etf_pp, f_drive, gm, c_int, n_cycles, phi_dac_0,
                                                phi_dac_1, v_os_gm, i_dac, vdd, vcm, n_oversample))};
      },
      nb::arg("phi_etf"), nb::arg("v_etf_pp"), nb::arg("f_drive"), nb::arg("gm"), nb::arg("c_int"),
      nb::arg("n_cycles"), nb::arg("phi_dac_0"), nb::arg("phi_dac_1"), nb::arg("v_os_gm") = 0.0,
      nb::arg("i_dac") = 0.0, nb::arg("vdd") = 1.2, nb::arg("vcm") = 0.6, nb::arg("n_oversample") = 100,
      "Run the oversampled PDSDM simulation (N sub-points per clock period).\n\n"
      "The input sinusoid times the demodulating square wave is summed over n_oversample\n"
      "points per period; phases are in degrees.");

  // `n_bits` defaults to 8. The range check that rejects 32 or more is done by
  // `pdsdm::run_sar_trim`, which returns it as an error result.
  m.def(
      "run_sar_trim",
      [](double offset_current, double i_lsb, std::uint32_t n_bits) {
        auto r = pdsdm::run_sar_trim(offset_current, i_lsb, n_bits);
        // A failed trim, such as too many bits, is turned into a Python exception here. Only a
        // success value reaches the move below.
        if (!r) raise_error(r.error());
        return SarResult{std::move(*r)};
      },
      nb::arg("offset_current"), nb::arg("i_lsb"), nb::arg("n_bits") = 8,
      "Run the SAR successive-approximation trim algorithm.\n\n"
      "The bipolar DAC gives code \xC3\x97 i_lsb \xE2\x88\x92 2^n_bits \xC3\x97 i_lsb / 2; the result is the "
      "code\n"
      "whose current best cancels offset_current.\n\n"
      "Raises:\n"
      "    ValueError: n_bits is 32 or more.");
  // With `noconvert` on `bitstream`, nanobind refuses an array that is not 1-D int32 on the CPU
  // rather than converting it. No hidden copy is made, and strided views are read in place.
  m.def(
      "decimate_bitstream",
      [](nb::ndarray<const std::int32_t, nb::ndim<1>, nb::device::cpu> bitstream, std::size_t osr) {
        // nanobind gives `stride(0)` in elements. It is passed as a signed value because a
        // reversed view such as `a[::-1]` has a negative stride (-1).
        pdsdm::Int32View view{bitstream.data(), bitstream.shape(0),
                              static_cast<std::ptrdiff_t>(bitstream.stride(0))};
        // An `osr` of 0 comes back as an error result rather than a division by zero. Here it is
        // raised as `ValueError`.
        auto r = pdsdm::decimate_bitstream(view, osr);
        if (!r) raise_error(r.error());
        // Only whole blocks are averaged. For example, 10 samples with `osr` 4 give 2 outputs, and
        // the last 2 samples are dropped.
        return to_numpy(*r);
      },
      nb::arg("bitstream").noconvert(), nb::arg("osr"),
      "Decimate a bitstream by block averaging.\n\n"
      "Output k is the mean of samples k*osr ... (k+1)*osr - 1 of a 1-D int32 array (views\n"
      "with any stride are read in place); a trailing partial block is dropped.\n\n"
      "Raises:\n"
      "    ValueError: osr is 0.");

  m.def(
      "bs_to_phase",
      [](double bs_mean, double phi_dac_0, double phi_dac_1) {
        // This is linear interpolation between the two DAC phases. A mean of 0.25 with phases 0
        // and 90 gives 22.5. Means outside 0..1 are not clamped and extrapolate past either phase.
        return phi_dac_0 + bs_mean * (phi_dac_1 - phi_dac_0);
      },
      nb::arg("bs_mean"), nb::arg("phi_dac_0"), nb::arg("phi_dac_1"),
      "Convert bitstream mean to phase estimate (degrees).");
}

}  // namespace valko::py
