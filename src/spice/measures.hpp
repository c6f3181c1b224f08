// Measurement results of a request, as ngspice computed them.
//
// ngspice keeps the result of a `.meas` card only as a netlist parameter and prints it,
// for most kinds of measurement with seven significant digits whatever precision is asked
// for. A `.meas ... param=` card, evaluated after all others, prints its value with the
// precision of NGSPICE_MEAS_PRECISION, which the worker sets to 16 (digits after the point:
// every binary64 reads back exactly), but it sees a parameter through text of 16 digits.
// So the worker adds two companion cards per measured name, `n__exact param='n'` and
// `n__rest param='n-n__exact'` (a difference of two close values, exact), whose sum is the
// parameter's binary64; it puts that in place of the rounded value and takes the
// companions' lines out of the log. Nothing but the lines ngspice prints for measurements
// is read as a measure.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "spice/protocol.hpp"

namespace valko {

// Digits after the point ngspice is asked for (NGSPICE_MEAS_PRECISION) at the least.
inline constexpr int kMeasPrecision = 16;

// The digits after the point of the numbers ngspice prints with its measure precision:
// those it is asked for, and those the log shows, as the program would print them in the
// worker's environment (NGSPICE_MEAS_PRECISION, 5 without it). The values keep all digits.
struct MeasPrecision {
  int asked = kMeasPrecision;
  int shown = 5;
};
// From the environment's NGSPICE_MEAS_PRECISION (nullptr: unset), read as ngspice reads it.
MeasPrecision meas_precision(const char* env);

struct MeasurePlan {
  // Per analysis type ("tran", "ac", "dc", "sp"), the names given a companion card.
  struct Analysis {
    std::string type;
    std::vector<std::string> names;
  };
  std::vector<Analysis> companions;
  // Lower-case names of interactive `meas` commands (.control blocks and the commands).
  std::vector<std::string> interactive;
  MeasPrecision precision;
};

// Finds the `.meas` cards and `meas` commands of a request and adds the companion cards
// to `lines` (the netlist's lines, before its top-level `.end`, or at the end without one).
MeasurePlan plan_measures(std::vector<std::string>& lines, const std::vector<std::string>& commands);

// The measures ngspice printed, in its order, a repeated name once per measurement: the
// lines of its "Measurements for ... Analysis" blocks and of the plan's `meas` commands,
// each value replaced by its companion's when the two agree to the printed digits. The
// companions' lines are removed from `log`; the measures' lines show their numbers with
// the plan's shown precision.
std::vector<Measure> take_measures(std::vector<std::string>& log, const MeasurePlan& plan);

// One line ngspice prints for a measurement ("%-20s=  value..." without the stream
// prefix): its name and value text, or nothing for any other line.
struct MeasureLine {
  std::string_view name;
  std::string_view value;  // the first word after '=' ("failed" for a failed one)
};
bool measure_line(std::string_view body, MeasureLine& out);

}  // namespace valko
