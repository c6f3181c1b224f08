// Transistor look-up tables: the characterisation configuration, its sweep grid and the
// table type with its slicing, transit frequency, CSV export and finite differences.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace valko::lut {

// Inclusive start/stop/step range (volts, or metres for lengths). Unchecked until expanded.
struct SweepRange {
  double start = 0.0;
  double stop = 0.0;
  double step = 0.0;

  // Number of points `points()` yields: the whole steps from start that do not pass the
  // stop, floor(q + 1e-9 + 1e-12 |q|) with q = (stop - start) / step, saturated to u64,
  // plus one with wrap-around (so the saturated count gives 0). A reversed range gives
  // [start].
  std::uint64_t count() const;
  // i * step + start for i = 0 .. count() - 1; never past the stop (beyond the small
  // allowance for rounding).
  std::vector<double> points() const;
  bool operator==(const SweepRange&) const = default;
};

enum class DeviceType { Nmos, Pmos };
std::string_view device_type_text(DeviceType t);  // "nmos" / "pmos"

struct LutConfig {
  DeviceType device_type = DeviceType::Nmos;
  std::string model_card;
  std::optional<std::string> model_file;
  std::optional<std::string> model_section;
  std::string model_name = "nch";
  std::vector<std::pair<std::string, std::string>> model_includes;
  std::vector<double> widths{10e-6};
  std::vector<double> lengths{500e-9};
  std::vector<double> vbs_values{0.0};
  SweepRange vgs{0.0, 1.8, 0.05};
  SweepRange vds{0.0, 1.8, 0.05};
  std::string width_param = "W";
  std::string length_param = "L";
  std::string device_name = "m0";
  std::vector<std::string> op_params;
  bool subcircuit = false;
  std::optional<std::string> subcircuit_name;
  bool use_native_bsim4 = false;
  bool use_dc_solver = false;
  // Circuit temperature in degrees Celsius (a `.temp` line); none leaves ngspice's default
  // of 27 degrees and the card's own tnom.
  std::optional<double> temp;
  // Global parameters set for the table, as `.param name=aunif(value, 0)` lines after every
  // model line, where ngspice takes them over the kit's own definitions: the kit's switches,
  // such as a mismatch flag set to 0 for nominal values. Lower-case names in ascending order.
  std::vector<std::pair<std::string, double>> params;
  // Further parameters of the device line (ad, as, pd, ps, nrd, nrs, nf, m, sa, sb, ...),
  // lower-case names in the order given, after W and L; with `subcircuit`, parameters of
  // the subcircuit call. The table is then of that instance: with m, of m devices in
  // parallel.
  std::vector<std::pair<std::string, double>> instance_params;

  bool operator==(const LutConfig&) const = default;
};

// A table larger than this many points cannot be held in memory on any machine this runs
// on; configurations beyond it are refused up front instead of failing mid-allocation.
inline constexpr std::uint64_t kMaxGridPoints = 2'000'000'000ULL;

// Product of the five axis counts, saturating at UINT64_MAX.
std::uint64_t grid_point_count(std::uint64_t n_w, std::uint64_t n_vbs, std::uint64_t n_l, std::uint64_t n_vgs,
                               std::uint64_t n_vds);

// `count` logarithmically spaced values from start to stop (count 1 gives [start]).
std::vector<double> logspace_lengths(std::uint64_t count, double start, double stop);

// Absolute paths unchanged; relative ones joined to the working directory (as given when
// that cannot be determined). Nothing is normalised. Invalid UTF-8 becomes U+FFFD.
std::string resolve_path(std::string_view path);

// Operating-point quantities in table order; shared by the table fields, the netlist save
// lines, the generation mask and `extracted_op_params`. The first kNgspiceOps are ngspice's
// own @m[...] names and mean what ngspice reports for them (for BSIM4: cgg ... css the
// intrinsic charge-model derivatives, cbs and cbd among them, not the junctions; capbd,
// capbs the junction capacitances; gbd, gbs the junction conductances). The others are
// the overlap capacitances and the terminals' total capacitances, which ngspice does not
// report: the native BSIM4 evaluator gives them (see generate.hpp).
inline constexpr std::array<std::string_view, 22> OP_PARAM_NAMES = {
    "cgg", "cgs", "cgd", "cgb",   "cbs",   "cbd",  "gmbs", "gbd",  "gbs",       "vth",       "vdsat",
    "von", "cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo", "cgg_total", "cdd_total", "css_total"};
inline constexpr std::size_t kOpCount = OP_PARAM_NAMES.size();
inline constexpr std::size_t kNgspiceOps = 16;
using OpMask = std::array<bool, kOpCount>;
// A capacitance (the charge model must run for it).
bool is_capacitance(std::size_t k);

using Matrix = std::vector<std::vector<double>>;
// [w][vbs][l][vgs][vds]
using Grid5 = std::vector<std::vector<std::vector<Matrix>>>;

struct TransistorLut {
  std::vector<double> widths;
  std::vector<double> vbs_values;
  std::vector<double> lengths;
  std::vector<double> vgs;
  std::vector<double> vds;
  // id: the channel current, ngspice's @m[id], whose derivatives gm and gds are; where
  // the model reports no channel current and derivatives of its own, the terminal current
  // with gm and gds its finite differences ("finite-difference" derivatives).
  Grid5 id, gm, gds;
  Grid5 cgg, cgs, cgd, cgb, cbs, cbd, gmbs, gbd, gbs, vth, vdsat, von;
  Grid5 cdd, css, capbd, capbs, cgdo, cgso, cgbo, cgg_total, cdd_total, css_total;
  // The whole current into the drain terminal (channel, impact ionisation, gate
  // tunnelling, GIDL, drain junction), without the simulator's gmin shunt. Empty in a
  // table made without it.
  Grid5 id_terminal;
  std::vector<std::string> extracted_op_params;
  // Polarity of the characterised device. A PMOS table holds magnitudes, as for the
  // mirrored NMOS: vgs = Vsg, vds = Vsd, vbs = -Vbs (negative = reverse body bias), and
  // id, id_terminal, gm, gds positive. The capacitances named as ngspice names them are
  // ngspice's BSIM4 values, from its charge model: cgg = dQg/dVg (positive), cgs = dQg/dVs
  // and cgd = dQg/dVd (transcapacitances, negative in inversion: the positive Cgs is -cgs),
  // cdd = dQd/dVd, css = dQs/dVs, none with the overlap or junction parts; capbd, capbs
  // the junctions; cgdo, cgso, cgbo the overlaps; *_total each terminal's whole
  // capacitance (intrinsic + overlap + junction).
  DeviceType device_type = DeviceType::Nmos;
  // Where gm and gds come from: "simulator" (the model's own derivatives, as ngspice or
  // the BSIM4 routines report them) or "finite-difference" (of id on the table grid).
  std::string derivatives = "finite-difference";

  // OP grid k in OP_PARAM_NAMES order.
  Grid5& op(std::size_t k);
  const Grid5& op(std::size_t k) const;

  bool operator==(const TransistorLut&) const = default;
};

// The table at width index w and Vbs index v (indices must be in range).
TransistorLut slice_w_vbs(const TransistorLut& t, std::size_t w, std::size_t v);
// The table at length index k of a table whose W and Vbs axes are single.
TransistorLut slice_l(const TransistorLut& t, std::size_t k);

// Which capacitance the transit frequency divides by, the first extracted (listed and
// filled) of: the gate's whole capacitance cgg_total (overlaps included: the fT a
// measurement gives); the intrinsic cgg (overstates fT by the overlaps' share); |Cgs| +
// |Cgd| as a fallback (it also leaves out the gate-bulk part and overstates fT badly in
// weak and moderate inversion); else none.
enum class FtSource { CggTotal, Cgg, CgsCgd, None };
FtSource ft_source(const TransistorLut& t);

// gm / (2π |C|) per point with C as ft_source says (|Cgs| + |Cgd| for the fallback); NaN
// where the denominator is not positive; nothing when no such capacitance is held.
std::optional<Grid5> ft(const TransistorLut& t);

// CSV of every grid point; an Io error with the OS error.
Status<> write_csv(const TransistorLut& t, const std::string& path);

// Derivatives of one [vgs][vds] slice with the nominal step h: central differences
// inside, one-sided at the ends.
Matrix diff_vgs(const Matrix& rows, double h);
Matrix diff_vds(const Matrix& rows, double h);

// Checks that id, gm and gds span the axes exactly, id_terminal is empty or spans them, and
// every OP grid is empty, or spans W x Vbs x L with each length either empty or full. A table read from a
// damaged cache file can violate this; readers that index by the axes check it first. The error names the
// grid.
Status<std::string> check_grids(const TransistorLut& t);

// Index of the value nearest to x (lower index on ties); 0 for an empty list.
std::size_t nearest_index(const std::vector<double>& axis, double x);

}  // namespace valko::lut
