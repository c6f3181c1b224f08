#include "bsim4/model_parser.hpp"

#include "../error.hpp"  // os_error_text

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace valko::bsim4 {

namespace {

// ---- text helpers: ASCII case, Unicode white space over UTF-8 --------------------

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool starts_with_lower(std::string_view s, std::string_view prefix_lower) {
  if (s.size() < prefix_lower.size()) return false;
  for (std::size_t i = 0; i < prefix_lower.size(); i++)
    if (lower_ascii(s[i]) != prefix_lower[i]) return false;
  return true;
}

// Decodes the code point at s[i] (text is valid UTF-8 after reading); len gets its size.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
    std::size_t len;
    if (!is_unicode_space(decode_at(s, p, len))) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    bool space = is_unicode_space(decode_at(s, i, len));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::optional<double> lookup(const ParamTable& table, std::string_view name) {
  auto it = table.find(lower(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// A terminal name such as d, s, nd, b1: at most two characters of digits and the
// letters n, d, g, s, b. `first_letter` also requires the first to be one of those letters.
bool is_terminal_like(std::string_view t, bool first_letter) {
  if (t.empty() || t.size() > 2) return false;
  auto term_letter = [](char c) {
    c = lower_ascii(c);
    return c == 'n' || c == 'd' || c == 'g' || c == 's' || c == 'b';
  };
  for (std::size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    bool digit = c >= '0' && c <= '9';
    if (i == 0 && first_letter) {
      if (!term_letter(c)) return false;
    } else if (!term_letter(c) && !digit) {
      return false;
    }
  }
  return true;
}

bool starts_like_name(std::string_view s) {
  if (s.empty()) return false;
  auto b = static_cast<unsigned char>(s[0]);
  if (b >= 0x80) {
    // Letters of other alphabets; white space and the replacement character are not.
    std::size_t len;
    char32_t c = decode_at(s, 0, len);
    return !is_unicode_space(c) && c != 0xFFFD;
  }
  return std::isalpha(b) || b == '_';
}

// UTF-8 decode with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      i++;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b == 0xE0) n = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) n = 3;
    else if (b == 0xED) n = 3, hi = 0x9F;
    else if (b == 0xF0) n = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) n = 4;
    else if (b == 0xF4) n = 4, hi = 0x8F;
    if (n == 0) {
      out += kReplacement;
      i++;
      continue;
    }
    std::size_t k = 1;
    for (; k < n && i + k < in.size(); k++) {
      auto c = static_cast<unsigned char>(in[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == n) {
      out.append(in.substr(i, n));
    } else {
      out += kReplacement;  // the maximal invalid prefix becomes one replacement
    }
    i += k;
  }
  return out;
}

std::vector<std::string> read_lines(const std::string& text) { return join_continuation_lines(text); }

}  // namespace

// ---- numbers -----------------------------------------------------------------

std::optional<double> parse_plain_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  std::string low = lower(body);
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t p = 0, digits = 0;
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') p++, digits++;
  if (p < body.size() && body[p] == '.') {
    p++;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') p++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    p++;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) p++;
    std::size_t exp_digits = 0;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') p++, exp_digits++;
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != body.size()) return std::nullopt;
  double v = 0.0;
  // from_chars takes no leading '+', and reports overflow instead of returning inf.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero (as correct rounding gives).
    bool big = false;
    std::size_t e = low.find('e');
    if (e == std::string::npos) big = true;
    else big = low[e + 1] != '-';
    v = big ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> parse_spice_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string t = lower(text);
  double factor;
  std::string_view number;
  if (t.size() >= 3 && t.compare(t.size() - 3, 3, "meg") == 0) {
    factor = 1e6;
    number = std::string_view(t).substr(0, t.size() - 3);
  } else {
    switch (t.back()) {
      case 'f': factor = 1e-15; break;
      case 'p': factor = 1e-12; break;
      case 'n': factor = 1e-9; break;
      case 'u': factor = 1e-6; break;
      case 'm': factor = 1e-3; break;
      case 'k': factor = 1e3; break;
      case 'g': factor = 1e9; break;
      case 't': factor = 1e12; break;
      default: return std::nullopt;
    }
    number = std::string_view(t).substr(0, t.size() - 1);
  }
  auto v = parse_plain_float(number);
  if (!v) return std::nullopt;
  return *v * factor;
}

std::optional<double> eval_mult_term(std::string_view text, const ParamTable& table) {
  if (text.find('*') == std::string_view::npos) return std::nullopt;
  double product = 1.0;
  std::size_t start = 0;
  while (true) {
    std::size_t star = text.find('*', start);
    std::string_view factor =
        trim(text.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (!factor.empty()) {
      std::optional<double> v = parse_plain_float(factor);
      if (!v) v = parse_spice_float(factor);
      if (!v) v = lookup(table, factor);
      if (!v) return std::nullopt;
      product *= *v;
    }
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return product;
}

std::optional<double> parse_value(std::string_view text, const ParamTable& table) {
  std::string_view t = strip_char(trim(text), '\'');
  if (auto v = parse_plain_float(t)) return v;
  if (auto v = parse_spice_float(t)) return v;
  if (auto v = lookup(table, t)) return v;

  std::string u(t);
  if (t.find_first_of("()") != std::string_view::npos) {
    u.clear();
    for (char c : t)
      if (c != '(' && c != ')') u.push_back(c);
    if (u.empty()) return std::nullopt;
  }

  auto leading_number = [&]() -> std::optional<double> {
    std::size_t i = 1;
    for (; i < u.size(); i++) {
      char c = u[i];
      if ((c == '*' || c == '+' || c == '-' || c == '/') && u[i - 1] != 'e' && u[i - 1] != 'E')
        break;
    }
    std::string_view prefix = trim(std::string_view(u).substr(0, std::min(i, u.size())));
    if (prefix.empty() || prefix == std::string_view(u)) return std::nullopt;
    if (auto v = parse_plain_float(prefix)) return v;
    return parse_spice_float(prefix);
  };

  // Signed terms, split at + and - that are not an exponent's sign.
  std::vector<std::pair<double, std::string_view>> terms;
  std::string_view us(u);
  double sign = 1.0;
  std::size_t start = 0;
  if (!us.empty() && (us[0] == '+' || us[0] == '-')) {
    sign = us[0] == '-' ? -1.0 : 1.0;
    start = 1;
  }
  for (std::size_t j = start; j < us.size(); j++) {
    char c = us[j];
    if ((c == '+' || c == '-') && j > 0 && us[j - 1] != 'e' && us[j - 1] != 'E') {
      terms.emplace_back(sign, trim(us.substr(start, j - start)));
      sign = c == '-' ? -1.0 : 1.0;
      start = j + 1;
    }
  }
  if (start < us.size()) terms.emplace_back(sign, trim(us.substr(start)));

  if (terms.size() >= 2) {
    bool any_plain = false;
    for (auto& [s, term] : terms)
      if (parse_plain_float(term)) any_plain = true;
    double sum = 0.0;
    for (auto& [s, term] : terms) {
      if (term.empty()) continue;
      std::optional<double> v = parse_plain_float(term);
      if (!v) v = parse_spice_float(term);
      if (!v) v = lookup(table, term);
      if (!v && term.find('*') != std::string_view::npos) v = eval_mult_term(term, table);
      if (v) {
        sum += s * *v;
      } else if (sum == 0.0 && !any_plain) {
        return leading_number();
      }
    }
    return sum;
  }
  if (terms.size() == 1) {
    if (auto v = eval_mult_term(terms[0].second, table)) return terms[0].first * *v;
  }
  return leading_number();
}

ParamList parse_key_value_pairs(std::string_view text, const ParamTable& table) {
  std::string pre(text);
  bool quoted = false;
  for (char& c : pre) {
    if (c == '\'') quoted = !quoted;
    else if (!quoted && (c == '(' || c == ')')) c = ' ';
  }
  auto toks = tokens(pre);
  ParamList out;
  std::size_t i = 0;
  while (i < toks.size()) {
    std::string_view tok = toks[i];
    if (tok == "=") {
      if (i == 0) {
        i = 1;
        continue;
      }
      if (i + 1 >= toks.size()) break;
      std::string name = lower(toks[i - 1]);
      if (!starts_like_name(name)) {
        i += 1;
        continue;
      }
      auto v = parse_value(toks[i + 1], table);
      if (v && (out.empty() || out.back().first != name)) out.emplace_back(name, *v);
      i += 2;
      continue;
    }
    std::size_t eq = tok.find('=');
    if (eq == std::string_view::npos) {
      i += 1;
      continue;
    }
    std::string name = lower(trim(tok.substr(0, eq)));
    std::string_view rest = trim(tok.substr(eq + 1));
    std::optional<double> v;
    std::size_t m;
    if (!rest.empty()) {
      v = parse_value(rest, table);
      m = i;
    } else {
      m = i + 1;
      if (m >= toks.size()) break;
      v = parse_value(toks[m], table);
    }
    if (!name.empty() && v) out.emplace_back(std::move(name), *v);
    i = m + 1;
  }
  return out;
}

// ---- lines -------------------------------------------------------------------

std::vector<std::string> join_continuation_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
      char c = line[i];
      if (c == '"') quoted = !quoted;
      else if (!quoted && (c == '$' || c == ';')) {
        line = line.substr(0, i);
        break;
      }
    }
    line = trim(line);
    if (!line.empty() && line[0] != '*') {
      if (line[0] == '+') {
        if (!out.empty()) {
          out.back() += ' ';
          out.back() += trim(line.substr(1));
        }
      } else {
        out.emplace_back(line);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

ParamTable collect_dot_params(const std::vector<std::string>& lines) {
  ParamTable table;
  for (const auto& line : lines) {
    if (!starts_with_lower(line, ".param")) continue;
    for (auto& [k, v] : parse_key_value_pairs(std::string_view(line).substr(6), table))
      table[k] = v;
  }
  return table;
}

namespace {
// The word after "version" as ngspice's INPfindVer reads it (skipping blanks, '=', ',',
// parentheses and '+'), from the lower-cased card body.
std::optional<std::string> version_text(std::string_view low) {
  std::size_t at = low.find("version");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < low.size() && std::string_view(" \t=,()+").find(low[i]) != std::string_view::npos) i++;
  std::size_t end = i;
  while (end < low.size() && low[end] != ' ' && low[end] != '\t') end++;
  if (end == i) return std::string("default");
  return std::string(low.substr(i, end - i));
}
}  // namespace

std::vector<Bsim4ModelCard> extract_models(const std::vector<std::string>& lines,
                                           const ParamTable& table) {
  std::vector<Bsim4ModelCard> cards;
  for (const auto& line : lines) {
    if (!starts_with_lower(line, ".model")) continue;
    auto toks = tokens(line);
    if (toks.size() < 3) continue;
    Bsim4ModelCard card;
    card.name = std::string(toks[1]);
    char t = lower_ascii(toks[2][0]);
    if (t == 'n') card.model_type = "nmos";
    else if (t == 'p') card.model_type = "pmos";
    else continue;
    std::string body;
    for (std::size_t i = 3; i < toks.size(); i++) {
      if (i > 3) body += ' ';
      body += toks[i];
    }
    std::string_view b(body);
    while (!b.empty() && (b.front() == '(' || b.front() == ')')) b.remove_prefix(1);
    while (!b.empty() && (b.back() == '(' || b.back() == ')')) b.remove_suffix(1);
    b = trim(b);
    std::string low = lower(b);
    bool bsim4_level = low.find("level=14") != std::string::npos ||
                       low.find("level = 14") != std::string::npos ||
                       low.find("level=54") != std::string::npos ||
                       low.find("level = 54") != std::string::npos;
    if (!bsim4_level && low.find("level=") != std::string::npos) continue;
    card.params = parse_key_value_pairs(b, table);
    card.version = version_text(low);
    for (auto& [k, v] : card.params) {
      if (k == "lmin") card.lmin = v;
      if (k == "lmax") card.lmax = v;
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

void collect_section_recursive(const std::vector<std::string>& lines, std::string_view section,
                               std::set<std::string>& visited, std::vector<std::string>& out) {
  std::string target = lower(section);
  if (!visited.insert(target).second) return;
  bool inside = false;
  int depth = 0;
  for (const auto& line : lines) {
    std::string l = lower(trim(line));
    auto toks = tokens(l);
    bool quoted = l.find_first_of("'\"") != std::string::npos;
    if (!inside) {
      if (l.rfind(".lib", 0) == 0 && !quoted && toks.size() >= 2 && toks[1] == target) {
        inside = true;
        depth = 0;
      }
      continue;
    }
    if (l.rfind(".endl", 0) == 0) {
      if (depth > 0) {
        depth--;
      } else if (toks.size() == 1 || toks[1] == target) {
        return;
      }
      continue;
    }
    if (l.rfind(".lib", 0) == 0 && quoted) {
      if (depth > 0) continue;
      if (toks.size() > 2) {
        // The quoted file name is not followed: the section is looked up in this file.
        collect_section_recursive(lines, toks[2], visited, out);
        continue;
      }
      out.push_back(line);
      continue;
    }
    if (l.rfind(".lib", 0) == 0) {
      if (toks.size() >= 2) {
        depth++;
      } else if (depth == 0) {
        out.push_back(line);
      }
      continue;
    }
    if (depth == 0) out.push_back(line);
  }
}

const Bsim4ModelCard* select_card_for_length(const std::vector<Bsim4ModelCard>& cards,
                                             std::string_view name, double length) {
  std::string want = lower(name);
  for (const auto& c : cards)
    if (lower(c.name) == want) return &c;
  std::vector<const Bsim4ModelCard*> cand;
  std::string prefix = want + ".";
  for (const auto& c : cards)
    if (lower(c.name).rfind(prefix, 0) == 0) cand.push_back(&c);
  if (cand.empty()) return cards.empty() ? nullptr : &cards.front();
  for (auto* c : cand) {
    double lo = c->lmin.value_or(0.0);
    double hi = c->lmax.value_or(HUGE_VAL);
    if (lo <= length && length <= hi) return c;
  }
  const Bsim4ModelCard* best = nullptr;
  double best_lmin = 0.0;
  for (auto* c : cand) {
    if (c->lmin && !(*c->lmin <= length)) continue;
    double lo = c->lmin.value_or(0.0);
    if (!best || lo >= best_lmin) {
      best = c;
      best_lmin = lo;
    }
  }
  if (best) return best;
  double best_dist = 0.0;
  for (auto* c : cand) {
    double d = std::fabs(c->lmin.value_or(0.0) - length);
    if (!best || d < best_dist) {
      best = c;
      best_dist = d;
    }
  }
  return best;
}

std::optional<SubcircuitDefaults> extract_subcircuit_defaults_from_lines(
    const std::vector<std::string>& lines, std::string_view name) {
  std::string want = lower(name);
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (!starts_with_lower(lines[i], ".subckt")) continue;
    auto toks = tokens(lines[i]);
    if (toks.size() >= 2 && lower(toks[1]) == want) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return std::nullopt;
  SubcircuitDefaults d;
  d.subckt_name = std::string(name);
  const ParamTable empty;
  auto htoks = tokens(lines[header]);
  for (std::size_t i = 2; i < htoks.size(); i++) {
    std::string_view tok = htoks[i];
    std::size_t eq = tok.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(tok.substr(0, eq));
    std::string_view value = strip_char(tok.substr(eq + 1), '\'');
    if (is_terminal_like(key, true)) continue;
    if (auto v = parse_value(value, empty)) d.values[key] = *v;
    else if (!value.empty()) d.expressions[key] = std::string(value);
  }
  for (std::size_t i = header + 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (starts_with_lower(line, ".ends")) break;
    if (starts_with_lower(line, ".param")) {
      for (auto& [k, v] : parse_key_value_pairs(std::string_view(line).substr(6), empty))
        d.values.emplace(k, v);
      continue;
    }
    if (line[0] == '.' || line[0] == '*') continue;
    if (!d.device_model.empty()) continue;
    auto toks = tokens(line);
    for (std::size_t k = 1; k < toks.size(); k++) {
      if (toks[k].find('=') != std::string_view::npos) continue;
      if (is_terminal_like(toks[k], false)) continue;
      d.device_model = lower(toks[k]);
      break;
    }
  }
  return d;
}

ParamList SubcircuitDefaults::compute_instance_params(double w, double /*l*/, double c,
                                                      double d) const {
  ParamList out(values.begin(), values.end());
  auto value = [&](const char* k, double fallback) {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  };
  double dmcg = value("dmcg", 0.0), dmci = value("dmci", 0.0), xw = value("xw", 0.0);
  double weff = xw / d + w / c;
  double e = dmci + c * dmcg;
  for (const auto& [key, text] : expressions) {
    if (key == "ad" || key == "as") out.emplace_back(key, e / d * weff);
    else if (key == "pd" || key == "ps") out.emplace_back(key, (c + 1) * weff + 2 * e / d);
    else if (key == "nrd" || key == "nrs") out.emplace_back(key, dmcg / d / c / weff);
    else if (key == "sd") out.emplace_back(key, 2 * dmcg / d);
    else if (key == "sa") out.emplace_back(key, value("sa", 4.05e-7) / d);
    else if (key == "sb") out.emplace_back(key, value("sb", 4.05e-7) / d);
  }
  return out;
}

// ---- files -------------------------------------------------------------------

Result<std::string, Bsim4Error> read_text_file(const std::string& path) {
  auto os_error = [](int e) { return Bsim4Error::io_error(os_error_text(e)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sanitize_utf8(bytes);
}

Result<std::vector<Bsim4ModelCard>, Bsim4Error> parse_lib_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  auto lines = read_lines(*text);
  return extract_models(lines, collect_dot_params(lines));
}

Result<std::vector<Bsim4ModelCard>, Bsim4Error> parse_lib_file_section(const std::string& path,
                                                                       std::string_view section) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  auto all = read_lines(*text);
  std::set<std::string> visited;
  std::vector<std::string> lines;
  collect_section_recursive(all, section, visited, lines);
  return extract_models(lines, collect_dot_params(lines));
}

Result<std::optional<SubcircuitDefaults>, Bsim4Error> parse_subcircuit_defaults(
    const std::string& path, std::string_view subckt) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  return extract_subcircuit_defaults_from_lines(read_lines(*text), subckt);
}

Result<std::optional<SubcircuitDefaults>, Bsim4Error> parse_subcircuit_defaults_section(
    const std::string& path, std::string_view subckt, std::string_view section) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  auto all = read_lines(*text);
  std::set<std::string> visited;
  std::vector<std::string> lines;
  collect_section_recursive(all, section, visited, lines);
  return extract_subcircuit_defaults_from_lines(lines, subckt);
}

}  // namespace valko::bsim4
