/*
 * Simulates a phase-domain sigma-delta loop one clock period per step. The integrator voltage
 * starts at vcm, and each period adds the demodulated input current times T over c_int. The
 * clamped voltage then decides the bit that selects the reference phase of the next period.
 * run_pdsdm uses a closed-form sine for that current, while run_pdsdm_oversampled sums it over
 * n_oversample sub-steps; both share allocate and limit_and_decide. The bitstream can then be
 * block-averaged or averaged whole, and run_sar_trim searches a centred DAC code against an offset
 * current.
 */
#include "models/pdsdm.hpp"

#include <cmath>

namespace valko::pdsdm {

namespace {
constexpr double kDegToRad = 0.017453292519943295;  // pi / 180
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kTwoPi = 6.283185307179586;

// Sizes all three output arrays to n so that the loops can write by index.
PdsdmOutput allocate(std::size_t n) {
  PdsdmOutput out;
  out.bitstream.resize(n);
  out.v_int.resize(n);
  out.time.resize(n);
  return out;
}

// Integrator limits, then the comparator (equality with the threshold gives 0).
inline std::int32_t limit_and_decide(double& v, const PdsdmParams& p) {
  // The clamp to [0, vdd] happens before the comparison, so the bit comes from the limited voltage
  // and the stored v stays limited for the next period.
  if (v < 0.0) {
    v = 0.0;
  } else if (v > p.vdd) {
    v = p.vdd;
  }
  return v > p.vcm ? 1 : 0;
}
}  // namespace

PdsdmOutput run_pdsdm(const PdsdmParams& p) {
  PdsdmOutput out = allocate(p.n_cycles);
  const double T = 1.0 / p.f_drive;
  const double v_amp = p.v_etf_pp * 0.5;
  const double k = kTwoOverPi * p.gm * v_amp;
  const double i_os = p.v_os_gm * p.gm;
  const double phi_in = p.phi_etf * kDegToRad;
  double v = p.vcm;
  // b starts at 0, so the first period uses phi_dac_0.
  std::int32_t b = 0;
  for (std::size_t i = 0; i < p.n_cycles; ++i) {
    out.time[i] = static_cast<double>(i) * T;
    const double ref = b == 1 ? p.phi_dac_1 : p.phi_dac_0;
    // This is phi_in minus the reference phase, in radians.
    const double angle = phi_in + ref * (-kDegToRad);
    const double current = k * std::sin(angle) + i_os + p.i_dac;
    // Forward Euler over one period: a current of 1e-6 A with T = 1e-6 s and c_int = 1e-12 F adds
    // 1 V, which the clamp then limits.
    v = v + current * T / p.c_int;
    b = limit_and_decide(v, p);
    out.bitstream[i] = b;
    out.v_int[i] = v;
  }
  return out;
}

PdsdmOutput run_pdsdm_oversampled(const PdsdmParams& p) {
  PdsdmOutput out = allocate(p.n_cycles);
  const std::size_t n = p.n_oversample;
  const double T = 1.0 / p.f_drive;
  const double dt = T / static_cast<double>(n);
  const double omega = p.f_drive * kTwoPi;
  const double v_amp = p.v_etf_pp * 0.5;
  const double phi_in = p.phi_etf * kDegToRad;
  std::vector<double> tau(n);
  // Sub-step offsets within a period are computed once; theta adds the period start, so the input
  // phase runs on across periods.
  for (std::size_t j = 0; j < n; ++j) tau[j] = static_cast<double>(j) * dt;
  double v = p.vcm;
  std::int32_t b = 0;
  for (std::size_t i = 0; i < p.n_cycles; ++i) {
    const double t0 = static_cast<double>(i) * T;
    out.time[i] = t0;
    const double phi_ref = (b == 1 ? p.phi_dac_1 : p.phi_dac_0) * kDegToRad;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double theta = (tau[j] + t0) * omega;
      const double current = (v_amp * std::cos(phi_in + theta) + p.v_os_gm) * p.gm;
      // The demodulating square wave is +1 where the reference sine is negative and -1 otherwise,
      // including at zero.
      const double sign = std::sin(theta + phi_ref) < 0.0 ? 1.0 : -1.0;
      s = s + current * sign;
    }
    // s times dt approximates the integral of the demodulated current over the period, while the
    // DAC current is added for the whole period.
    v = v + (s * dt / p.c_int + p.i_dac * T / p.c_int);
    b = limit_and_decide(v, p);
    out.bitstream[i] = b;
    out.v_int[i] = v;
  }
  return out;
}

Result<std::vector<double>> decimate_bitstream(Int32View bs, std::size_t osr) {
  // A zero block size is refused before it can be used as a divisor.
  if (osr == 0) return err(Error(ErrorCode::PdsdmZeroOsr));
  // Integer division drops the trailing partial block: 10 samples at osr 4 give 2 outputs.
  const std::size_t n_out = bs.size / osr;
  std::vector<double> out(n_out);
  for (std::size_t k = 0; k < n_out; ++k) {
    std::int64_t sum = 0;
    for (std::size_t i = k * osr; i < (k + 1) * osr; ++i) sum += bs[i];
    out[k] = static_cast<double>(sum) / static_cast<double>(osr);
  }
  return out;
}

double bitstream_mean(const std::vector<std::int32_t>& bitstream) {
  std::int64_t sum = 0;
  for (auto b : bitstream) sum += b;
  return static_cast<double>(sum) / static_cast<double>(bitstream.size());
}

Result<SarOutput> run_sar_trim(double offset_current, double i_lsb, std::uint32_t n_bits) {
  // Keeping n_bits under 32 lets every trial code and full - 1 fit the 32-bit code.
  if (n_bits >= 32) return err(Error(ErrorCode::PdsdmTooManyBits));
  const std::uint64_t full = std::uint64_t{1} << n_bits;
  // half centres the DAC: code c gives c * i_lsb - half, so codes 0 .. full - 1 span from -half up
  // to half - i_lsb.
  const double half = (static_cast<double>(full) * i_lsb) * 0.5;
  SarOutput out;
  out.history.reserve(n_bits);
  std::uint32_t code = 0;
  // From the top bit down, a bit is kept while the offset plus the trial current is not positive,
  // so the code rises toward cancelling the offset from below.
  for (std::uint32_t bit = n_bits; bit-- > 0;) {
    const std::uint32_t trial = code | (std::uint32_t{1} << bit);
    const double trial_current = static_cast<double>(trial) * i_lsb - half;
    const double residual = offset_current + trial_current;
    if (residual <= 0.0) code = trial;
    out.history.push_back({bit, trial, trial_current, residual});
  }
  double dac = static_cast<double>(code) * i_lsb - half;
  // The search ends at the largest code whose residual is not positive (or 0 if none), and the
  // next code up is taken when its residual is smaller in magnitude. With n_bits 2, i_lsb 1 (half
  // 2) and offset 0.6, trial 2 leaves 0.6 and is dropped, while trial 1 leaves -0.4 and is kept.
  // Code 2 would leave 0.6, so code 1 stays.
  if (code < full - 1) {
    const double alt = static_cast<double>(code + 1) * i_lsb - half;
    if (std::fabs(offset_current + dac) > std::fabs(offset_current + alt)) {
      code = code + 1;
      dac = alt;
    }
  }
  out.code = code;
  out.dac_current = dac;
  return out;
}

}  // namespace valko::pdsdm
