// Behavioural models of a phase-domain sigma-delta modulator (analytical and
// oversampled), bitstream decimation, and a SAR trim loop. Pure computations on plain
// numbers; the Python layer only converts arguments and wraps the records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valko::pdsdm {

struct PdsdmParams {
  double phi_etf = 0.0;   // input phase, degrees
  double v_etf_pp = 0.0;  // input peak-to-peak amplitude, V
  double f_drive = 0.0;   // input and clock frequency, Hz
  double gm = 0.0;        // transconductance, A/V
  double c_int = 0.0;     // integrating capacitance, F
  std::size_t n_cycles = 0;
  double phi_dac_0 = 0.0;  // reference phase after a 0, degrees
  double phi_dac_1 = 0.0;  // reference phase after a 1, degrees
  double v_os_gm = 0.0;
  double i_dac = 0.0;
  double vdd = 1.2;
  double vcm = 0.6;
  std::size_t n_oversample = 100;
};

struct PdsdmOutput {
  std::vector<std::int32_t> bitstream;  // comparator output per period, 0 or 1
  std::vector<double> v_int;            // integrator voltage at the end of each period
  std::vector<double> time;             // start time of each period
};

// One step per clock period with the closed-form demodulated current.
PdsdmOutput run_pdsdm(const PdsdmParams& p);
// `n_oversample` sub-points per period, input times demodulating square wave summed.
PdsdmOutput run_pdsdm_oversampled(const PdsdmParams& p);

// A read-only view of 32-bit samples with a stride in elements (negative allowed), so
// that sliced NumPy arrays are read in place.
struct Int32View {
  const std::int32_t* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;
  std::int32_t operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// Block averages of `osr` samples; a trailing partial block is dropped.
Result<std::vector<double>> decimate_bitstream(Int32View bitstream, std::size_t osr);

// Sum of the samples as 64-bit integers over their count (NaN when empty).
double bitstream_mean(const std::vector<std::int32_t>& bitstream);

struct SarStep {
  std::uint32_t bit_index;
  std::uint32_t trial_code;
  double trial_current;
  double residual;
};

struct SarOutput {
  std::vector<SarStep> history;
  double dac_current = 0.0;
  std::uint32_t code = 0;
};

// Successive approximation of the bipolar, centred DAC code that best cancels
// `offset_current`; `n_bits` must be below 32 (codes are 32-bit).
Result<SarOutput> run_sar_trim(double offset_current, double i_lsb, std::uint32_t n_bits);

}  // namespace valko::pdsdm
