#include "spice/measures.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

namespace valko {

namespace {

constexpr std::string_view kCompanionSuffix = "__exact";
constexpr std::string_view kRestSuffix = "__rest";
constexpr std::string_view kMarkerPrefix = "valko_exact_";

using spice::is_ascii_space;
using spice::trim;
using spice::words;

bool is_meas_word(std::string_view w) {
  return fmt::iequals_ascii(w, ".meas") || fmt::iequals_ascii(w, ".measure") ||
         fmt::iequals_ascii(w, "meas") || fmt::iequals_ascii(w, "measure");
}

// A name a param expression reads as that parameter and nothing else.
bool plain_identifier(std::string_view s) {
  static constexpr std::string_view kReserved[] = {
      "sqr",   "sqrt",  "sin",   "cos",   "exp",   "ln",    "arctan", "abs",  "pow",    "pwr",
      "max",   "min",   "int",   "log",   "log10", "sinh",  "cosh",   "tanh", "agauss", "sgn",
      "gauss", "unif",  "aunif", "limit", "ceil",  "floor", "asin",   "acos", "atan",   "asinh",
      "acosh", "atanh", "tan",   "nint",  "and",   "or",    "not",    "div",  "mod",    "ternary_fcn"};
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  for (auto r : kReserved)
    if (s == r) return false;
  return true;
}

std::optional<double> number(std::string_view tok) {
  if (tok.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
  return v;
}

// True when `exact` rounds to the printed text: within half a unit of its last digit.
bool agrees(std::string_view printed, double exact) {
  auto p = number(printed);
  if (!p) return false;
  if (std::isnan(*p) || std::isnan(exact) || std::isinf(*p) || std::isinf(exact)) return *p == exact;
  std::size_t e = printed.find_first_of("eE");
  std::string_view mant = printed.substr(0, e);
  int exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = printed.substr(e + 1);
    if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  }
  std::size_t dot = mant.find('.');
  int decimals = dot == std::string_view::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  double half_unit = 0.5 * std::pow(10.0, exp10 - decimals);
  return std::fabs(exact - *p) <= half_unit * (1 + 1e-9);
}

// What ngspice prints on standard output, among the results, for a measurement it could
// not take ("measure 'x'  failed", "Error: measure  x  :", "no such function as 'y'").
bool failure_note(std::string_view body) {
  return (body.starts_with("measure '") && body.ends_with("failed")) || body.starts_with("Error: measure ") ||
         body.starts_with("no such function as ");
}

// A number as ngspice prints it with `decimals` digits after the point ("%.*e").
bool printed_with(std::string_view tok, int decimals) {
  if (!tok.empty() && tok[0] == '-') tok.remove_prefix(1);
  const auto d = static_cast<std::size_t>(decimals);
  if (tok.size() < d + 6 || !std::isdigit(static_cast<unsigned char>(tok[0])) || tok[1] != '.') return false;
  for (std::size_t k = 2; k < d + 2; ++k)
    if (!std::isdigit(static_cast<unsigned char>(tok[k]))) return false;
  std::string_view ex = tok.substr(d + 2);
  if (ex.size() < 4 || ex[0] != 'e' || (ex[1] != '+' && ex[1] != '-')) return false;
  for (char c : ex.substr(2))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The line as the program prints it in the user's environment: each number printed with
// the asked precision again with the shown one. The asked digits read back to the very
// binary64 ngspice printed, so this is its own text for the shown precision.
void show_as_printed(std::string& line, const MeasPrecision& p) {
  if (p.shown >= p.asked) return;
  std::string out;
  out.reserve(line.size());
  std::size_t k = 0;
  while (k < line.size()) {
    if (is_ascii_space(line[k])) {
      out += line[k++];
      continue;
    }
    std::size_t n = k;
    while (n < line.size() && !is_ascii_space(line[n])) ++n;
    std::string_view tok(line.data() + k, n - k);
    std::optional<double> v;
    if (printed_with(tok, p.asked)) v = number(tok);
    if (v) {
      char buf[64];
      int len = std::snprintf(buf, sizeof buf, "%.*e", p.shown, *v);
      out.append(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
    } else {
      out += tok;
    }
    k = n;
  }
  line = std::move(out);
}

std::string_view body_of(std::string_view line) {
  if (line.starts_with("stdout ") || line.starts_with("stderr ")) line.remove_prefix(7);
  return trim(line);
}

}  // namespace

MeasPrecision meas_precision(const char* env) {
  MeasPrecision p;
  if (env) {
    // atoi, as ngspice reads it; printf takes a negative precision as none given.
    p.shown = std::atoi(env);
    if (p.shown < 0) p.shown = 6;
  }
  if (p.shown > p.asked) p.asked = p.shown;
  return p;
}

bool measure_line(std::string_view body, MeasureLine& out) {
  // ngspice writes the name left-justified in 20 columns, '=', then at least two blanks;
  // `print` writes "name = value", with one.
  std::size_t eq = body.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = body.substr(0, eq);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) return false;
  for (char c : name)
    if (is_ascii_space(c)) return false;
  if (name.size() < 20 ? eq != 20 : eq != name.size()) return false;
  std::string_view rest = body.substr(eq + 1);
  if (!rest.starts_with("  ")) return false;
  auto w = words(rest);
  if (w.empty()) return false;
  out.name = name;
  out.value = w[0];
  return true;
}

MeasurePlan plan_measures(std::vector<std::string>& lines, const std::vector<std::string>& commands) {
  MeasurePlan plan;
  auto add_interactive = [&](std::string_view text) {
    auto w = words(text);
    if (w.size() >= 3 && is_meas_word(w[0]) && w[0][0] != '.') {
      std::string n = fmt::ascii_lower(w[2]);
      for (const auto& k : plan.interactive)
        if (k == n) return;
      plan.interactive.push_back(std::move(n));
    }
  };
  for (const auto& c : commands) add_interactive(c);

  bool in_control = false;
  std::optional<std::size_t> end_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) continue;  // the title
    std::string_view t = trim(lines[i]);
    if (in_control) {
      if (fmt::starts_with_ascii_ci(t, ".endc"))
        in_control = false;
      else
        add_interactive(t);
      continue;
    }
    if (fmt::starts_with_ascii_ci(t, ".control")) {
      in_control = true;
      continue;
    }
    if (fmt::iequals_ascii(t, ".end")) {
      if (!end_at) end_at = i;
      continue;
    }
    auto w = words(t);
    if (w.empty() || !is_meas_word(w[0]) || w[0][0] != '.') continue;
    // Words of the card may continue on '+' lines.
    std::string card(t);
    for (std::size_t k = i + 1; k < lines.size() && trim(lines[k]).starts_with('+'); ++k)
      card += " " + std::string(trim(lines[k]).substr(1));
    w = words(card);
    if (w.size() < 4) continue;
    std::string type = fmt::ascii_lower(w[1]), name = fmt::ascii_lower(w[2]), kind = fmt::ascii_lower(w[3]);
    if (type != "tran" && type != "ac" && type != "dc" && type != "sp") continue;
    MeasurePlan::Analysis* a = nullptr;
    for (auto& x : plan.companions)
      if (x.type == type) a = &x;
    // Every type measured gets its marker, which closes its block of results.
    if (!a) a = &plan.companions.emplace_back(MeasurePlan::Analysis{type, {}});
    // param and expr results are printed at the asked precision already.
    if (kind.starts_with("param") || kind.starts_with("expr") || !plain_identifier(name)) continue;
    bool seen = false;
    for (const auto& n : a->names) seen = seen || n == name;
    if (!seen) a->names.push_back(name);
  }
  // A marker card first: what comes before it is the deck's own results; the companions'
  // lines (and a failed one's reasons) are known by their place after it.
  std::vector<std::string> cards;
  for (const auto& a : plan.companions) {
    cards.push_back(".meas " + a.type + " " + std::string(kMarkerPrefix) + a.type + " param='1'");
    for (const auto& n : a.names) {
      std::string head = ".meas " + a.type + " " + n;
      cards.push_back(head + std::string(kCompanionSuffix) + " param='" + n + "'");
      cards.push_back(head + std::string(kRestSuffix) + " param='" + n + "-" + n +
                      std::string(kCompanionSuffix) + "'");
    }
  }
  lines.insert(end_at ? lines.begin() + static_cast<std::ptrdiff_t>(*end_at) : lines.end(), cards.begin(),
               cards.end());
  return plan;
}

std::vector<Measure> take_measures(std::vector<std::string>& log, const MeasurePlan& plan) {
  std::vector<Measure> out;
  std::vector<std::string> kept;
  kept.reserve(log.size());
  bool in_block = false;
  std::size_t block_from = 0;
  const MeasurePlan::Analysis* stripping = nullptr;
  std::size_t next_companion = 0;    // counts both lines of each name
  std::optional<double> head;        // the first of the two
  std::vector<std::string> printed;  // value text of each entry of `out`

  for (auto& line : log) {
    std::string_view body = body_of(line);
    const bool is_out = !line.starts_with("stderr ");
    MeasureLine ml;
    const bool is_meas = is_out && measure_line(body, ml);
    if (stripping) {
      // The companions print in card order; a failed one first says why on the error stream.
      if (!is_out) continue;
      const std::string& base = stripping->names[next_companion / 2];
      const bool rest = next_companion % 2 == 1;
      std::string expect = base + std::string(rest ? kRestSuffix : kCompanionSuffix);
      if (is_meas && fmt::iequals_ascii(ml.name, expect)) {
        if (!rest) {
          head = number(ml.value);
        } else if (auto r = number(ml.value); r && head) {
          // The parameter substituted into a param card has 16 digits; the rest is exact
          // (the difference of two close binary64 values), so their sum is the value.
          double exact = *head + *r;
          // ngspice's parameter holds the last value taken under the name.
          for (std::size_t k = out.size(); k-- > block_from;) {
            if (!fmt::iequals_ascii(out[k].first, base)) continue;
            if (agrees(printed[k], exact)) out[k].second = exact;
            break;
          }
        }
        if (++next_companion == 2 * stripping->names.size()) stripping = nullptr, in_block = false;
        continue;
      }
      stripping = nullptr;  // not what the cards print: leave the rest alone
      in_block = false;
    }
    if (is_out && body.starts_with("Measurements for ") && body.ends_with(" Analysis")) {
      in_block = true;
      block_from = out.size();
      kept.push_back(std::move(line));
      continue;
    }
    if (in_block) {
      if (!is_out || body.empty() || failure_note(body)) {
        kept.push_back(std::move(line));
        continue;
      }
      if (is_meas) {
        const MeasurePlan::Analysis* marker = nullptr;
        if (ml.name.starts_with(kMarkerPrefix))
          for (const auto& a : plan.companions)
            if (fmt::iequals_ascii(ml.name.substr(kMarkerPrefix.size()), a.type)) marker = &a;
        if (marker) {
          next_companion = 0;
          if (marker->names.empty())
            in_block = false;
          else
            stripping = marker;
          continue;
        }
        if (auto v = number(ml.value)) {
          out.emplace_back(std::string(ml.name), *v);
          printed.emplace_back(ml.value);
        }
        show_as_printed(line, plan.precision);
        kept.push_back(std::move(line));
        continue;
      }
      in_block = false;
    }
    if (is_meas) {
      std::string lo = fmt::ascii_lower(ml.name);
      for (const auto& n : plan.interactive)
        if (n == lo) {
          if (auto v = number(ml.value)) {
            out.emplace_back(std::string(ml.name), *v);
            printed.emplace_back(ml.value);
          }
          show_as_printed(line, plan.precision);
          break;
        }
    }
    kept.push_back(std::move(line));
  }
  log = std::move(kept);
  return out;
}

}  // namespace valko
