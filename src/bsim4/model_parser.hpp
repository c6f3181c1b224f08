// A tolerant reader of SPICE model files, far enough to drive the native BSIM4
// evaluator: .model cards of BSIM4 transistors with their evaluated parameters, .param
// tables, .lib sections, binned card selection and transistor subcircuit defaults. It
// never reports a syntax error; the only failure is a file that cannot be read.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bsim4/error.hpp"
#include "util/result.hpp"

namespace valko::bsim4 {

using ParamList = std::vector<std::pair<std::string, double>>;
using ParamTable = std::map<std::string, double>;

struct Bsim4ModelCard {
  std::string name;        // as written, e.g. "nch.3"
  std::string model_type;  // "nmos" or "pmos"
  ParamList params;        // file order, lower-case names; later duplicates win when applied
  std::optional<double> lmin;
  std::optional<double> lmax;
  // The `version` word as written (ngspice picks the BSIM4 release from its text);
  // nothing when the card has none.
  std::optional<std::string> version;
};

struct SubcircuitDefaults {
  std::string subckt_name;
  std::string device_model;
  std::map<std::string, double> values;
  std::map<std::string, std::string> expressions;

  // Instance parameters of one device (c: finger count, d: scale divisor; l unused).
  ParamList compute_instance_params(double w, double l, double c, double d) const;
};

Result<std::vector<Bsim4ModelCard>, Bsim4Error> parse_lib_file(const std::string& path);
Result<std::vector<Bsim4ModelCard>, Bsim4Error> parse_lib_file_section(const std::string& path,
                                                                       std::string_view section);
const Bsim4ModelCard* select_card_for_length(const std::vector<Bsim4ModelCard>& cards,
                                             std::string_view name, double length);
Result<std::optional<SubcircuitDefaults>, Bsim4Error> parse_subcircuit_defaults(
    const std::string& path, std::string_view subckt);
Result<std::optional<SubcircuitDefaults>, Bsim4Error> parse_subcircuit_defaults_section(
    const std::string& path, std::string_view subckt, std::string_view section);

// Building blocks.
std::vector<std::string> join_continuation_lines(std::string_view text);
ParamTable collect_dot_params(const std::vector<std::string>& lines);
std::vector<Bsim4ModelCard> extract_models(const std::vector<std::string>& lines,
                                           const ParamTable& table);
void collect_section_recursive(const std::vector<std::string>& lines, std::string_view section,
                               std::set<std::string>& visited, std::vector<std::string>& out);
std::optional<SubcircuitDefaults> extract_subcircuit_defaults_from_lines(
    const std::vector<std::string>& lines, std::string_view name);
ParamList parse_key_value_pairs(std::string_view text, const ParamTable& table);
std::optional<double> parse_value(std::string_view text, const ParamTable& table);
std::optional<double> eval_mult_term(std::string_view text, const ParamTable& table);
std::optional<double> parse_spice_float(std::string_view text);

// Helpers shared with the callers.
std::optional<double> parse_plain_float(std::string_view text);
// Whole file as UTF-8 text (invalid sequences replaced by U+FFFD), or the Io error.
Result<std::string, Bsim4Error> read_text_file(const std::string& path);

}  // namespace valko::bsim4
