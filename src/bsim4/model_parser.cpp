/*
 * Reads SPICE model text into BSIM4 model cards and picks the card for a device size. DeckReader
 * walks the statements of the text and of every file its .include and .lib lines name, logging
 * .param definitions and the first .model of each name. finish() then evaluates the parameters on
 * demand through ParamEvaluator, and each card's values through ExprParser, keeping nmos and pmos
 * cards of level 14 or 54. In an analysis, values that cannot be read become NaN, and ExprParser
 * traces which random draw, an index into the deck's draw list, reaches each value. select_card
 * matches a name or a size bin, and the subcircuit helpers read a .subckt block's defaults.
 */
#include "bsim4/model_parser.hpp"

#include "base/error.hpp"  // os_error_text
#include "base/fd.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace valko::bsim4 {

namespace {

// ---- text helpers: ASCII case and Unicode white space (base/text.hpp) over UTF-8 ----

using fmt::ascii_lower;
using fmt::is_unicode_space;
using fmt::starts_with_ascii_ci;

// The code point at s[i] (the text is valid UTF-8 after reading); len gets its size.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // utf8_next gives the code point and its byte length; callers advance by len, so a multi-byte
  // character is never split.
  fmt::Utf8Step st = fmt::utf8_next(s, i);
  len = st.len;
  return st.cp;
}

// White space as the library reader sees it.
std::string_view trim(std::string_view s) { return spice::trim_space(s); }

// Splits at white-space code points, decoding whole characters so that a multi-byte space also
// separates. Runs of spaces and spaces at the ends give no empty tokens: "  a  b " gives a and b.
// The views point into s, which must outlive them.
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

// Removes every copy of c at both ends, so "''w''" gives w, and a text made only of c gives an
// empty view.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A terminal name such as d, s, nd, b1: at most two characters of digits and the
// letters n, d, g, s, b. `first_letter` also requires the first to be one of those letters.
bool is_terminal_like(std::string_view t, bool first_letter) {
  // Examples: with first_letter, "nd" and "b1" pass and "1b" fails; without it, "12" and "1b"
  // pass. "nch" fails on length either way.
  if (t.empty() || t.size() > 2) return false;
  auto term_letter = [](char c) {
    c = ascii_lower(c);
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

// A name starts with an ASCII letter or underscore, or with a non-ASCII character other than white
// space or U+FFFD, the replacement character. "2x", "-a" and "" are refused.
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

// Each element is one statement with its continuation lines joined.
std::vector<std::string> read_lines(const std::string& text) { return join_continuation_lines(text); }

// Six significant digits, for messages: 1.2345678e-07 prints as 1.23457e-07.
std::string fmt_g(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// ---- expressions ---------------------------------------------------------------

namespace {

// Brackets and every byte with the high bit set count as name characters, so a[1] and a name in
// UTF-8 read as one word. Digits and '.' may follow the first character, as primary() reads names.
bool expr_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '[' || c == ']' ||
         (static_cast<unsigned char>(c) & 0x80);
}
bool expr_digit(char c) { return c >= '0' && c <= '9'; }

// Scale of an expression number's suffix, as ngspice's parameter evaluator reads it.
double expr_unit(std::string_view rest) {
  // Only the first letter chooses the scale, except that a leading "meg" is 1e6. Any other m,
  // "mil" included, is 1e-3 here. Unknown letters scale by 1, so "5v" reads as 5.
  if (rest.empty()) return 1.0;
  switch (ascii_lower(rest[0])) {
    case 't': return 1e12;
    case 'g': return 1e9;
    case 'k': return 1e3;
    case 'm': return starts_with_ascii_ci(rest, "meg") ? 1e6 : 1e-3;
    case 'u': return 1e-6;
    case 'n': return 1e-9;
    case 'p': return 1e-12;
    case 'f': return 1e-15;
    default: return 1.0;
  }
}

struct Function {
  const char* name;
  int arity;
};
// Built-in functions and their argument counts; call() refuses any other count. The five random
// ones evaluate to their first argument, the nominal value, and register a draw. ternary_fcn(c, a,
// b) gives a when c is non-zero, else b.
constexpr Function kFunctions[] = {
    {"sqr", 1},   {"sqrt", 1},        {"sin", 1},    {"cos", 1},   {"tan", 1},    {"exp", 1},   {"ln", 1},
    {"log", 1},   {"log10", 1},       {"abs", 1},    {"pow", 2},   {"pwr", 2},    {"min", 2},   {"max", 2},
    {"int", 1},   {"nint", 1},        {"sgn", 1},    {"ceil", 1},  {"floor", 1},  {"sinh", 1},  {"cosh", 1},
    {"tanh", 1},  {"asin", 1},        {"acos", 1},   {"atan", 1},  {"arctan", 1}, {"asinh", 1}, {"acosh", 1},
    {"atanh", 1}, {"ternary_fcn", 3}, {"agauss", 3}, {"gauss", 3}, {"aunif", 2},  {"unif", 2},  {"limit", 2},
};

// A value and the draw that can change it (-1: none).
struct V {
  double v = 0.0;
  // An index into the list of draws the sink records, as add_draw returns it. A value reached by
  // several draws keeps only one of them.
  int t = -1;
};

// The first of two draw indices that is set: "x + y" with x drawn by 2 and y drawn by 5 keeps 2;
// with neither drawn, the result is -1.
int either(int a, int b) { return a >= 0 ? a : b; }

// The absolute spread of a random function's draw from its (nominal) arguments: what
// ngspice adds to the nominal value is this times a unit draw.
double random_spread(std::string_view n, const std::vector<double>& a) {
  // Examples: agauss(1, 0.3, 3) spreads by 0.3/3 = 0.1, gauss(2, 0.1, 1) by 2*0.1/1 = 0.2,
  // aunif(1, 0.05) and limit(1, 0.05) by 0.05, and unif(2, 0.1) by 0.2. A zero deviation gives 0
  // whatever the sigma. The caller has already checked the argument count.
  auto scaled = [](double x, double sigma) { return x == 0.0 ? 0.0 : std::fabs(x / sigma); };
  if (n == "agauss") return scaled(a[1], a[2]);
  if (n == "gauss") return scaled(a[0] * a[1], a[2]);
  if (n == "aunif" || n == "limit") return std::fabs(a[1]);
  return std::fabs(a[0] * a[1]);  // unif
}

// The functions whose value ngspice draws; call() returns their nominal value and records the
// draw.
bool is_random_function(std::string_view n) {
  return n == "agauss" || n == "gauss" || n == "aunif" || n == "unif" || n == "limit";
}

// Evaluates one expression. Strict (the model reader): every fault is an error. Lenient
// (the random-draw analysis): only malformed text is; what cannot be known (an unknown
// name or function, a division by zero) is NaN and the analysis goes on.
class ExprParser {
 public:
  // lookup is held by reference and must outlive the parser. sink may be null or empty, in which
  // case no draws are recorded. funcs null means there are no model functions, and calling lists
  // the functions already being expanded.
  ExprParser(std::string_view s, const TracedLookup& lookup, const DrawSink* sink, bool lenient,
             const FuncTable* funcs = nullptr, const std::vector<std::string>* calling = nullptr)
      : s_(s), lookup_(lookup), sink_(sink), lenient_(lenient), funcs_(funcs), calling_(calling) {}

  // Parses one ternary from the start, then requires the whole text to be consumed: "1 2" fails on
  // the trailing '2'. Strict mode also refuses a non-finite result such as exp(1000) or 1e999,
  // which lenient mode returns as it is.
  Result<Traced, std::string> run() {
    skip();
    if (pos_ >= s_.size()) return err(std::string("empty expression"));
    V v = ternary();
    if (!error_ && pos_ < s_.size()) fail("unexpected '" + std::string(s_.substr(pos_)) + "'");
    if (error_) return err(std::move(*error_));
    if (!lenient_ && !std::isfinite(v.v))
      return err(std::string("the value is not finite (") + fmt_double(v.v) + ")");
    return Traced{v.v, v.t};
  }

 private:
  // NaN stands for an unknown value: arithmetic carries it through, and the comparison and '!'
  // paths test for it explicitly.
  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  std::string_view s_;
  const TracedLookup& lookup_;
  const DrawSink* sink_;
  bool lenient_;
  const FuncTable* funcs_;
  const std::vector<std::string>* calling_;  // the functions being expanded, outermost first
  std::size_t pos_ = 0;
  // The first error met. Once it is set, the parsing loops stop and unwind, and fail() keeps this
  // first message rather than a later one.
  std::optional<std::string> error_;

  static std::string fmt_double(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }
  // Returns a zero value with no draw, which callers pass up in place of a result while error_
  // makes the outer steps stop.
  V fail(std::string m) {
    if (!error_) error_ = std::move(m);
    return {};
  }
  // A fault of the value rather than of the text: an error when strict, unknown otherwise.
  V unknown(std::string m, int t = -1) {
    // Lenient mode keeps the draw t, so a division by zero whose operands were drawn still reports
    // that draw.
    if (lenient_) return {kUnknown, t};
    return fail(std::move(m));
  }
  // Every byte up to space is skipped, control characters included. Non-ASCII white space is not
  // skipped, because its bytes count as name characters.
  void skip() {
    while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ') pos_++;
  }
  // Compares the next characters literally after skipping spaces. Callers try "==", "<>", "<=",
  // ">=" and "**" before their one-character prefixes.
  bool peek(std::string_view op) {
    skip();
    return s_.substr(pos_, op.size()) == op;
  }
  bool eat(std::string_view op) {
    if (!peek(op)) return false;
    pos_ += op.size();
    return true;
  }

  // c ? a : b, right-associative, below every other operator. A draw in the condition
  // can pick either branch; an unknown condition either branch.
  V ternary() {
    V c = logical_or();
    if (error_) return {};
    if (!eat("?")) return c;
    V a = ternary();
    if (error_) return {};
    if (!eat(":")) return fail("'?' without ':'");
    V b = ternary();
    // Both branches are parsed and evaluated, since the text must be consumed, and only the chosen
    // value is kept.
    V r = c.v != 0.0 ? a : b;
    // A drawn condition passes its own draw on first, else either branch's: "mc ? agauss(0,1,3) :
    // 0" with mc drawn keeps mc's draw. A known condition keeps only the chosen branch's draw,
    // since r is a copy of that branch.
    if (c.t >= 0 || std::isnan(c.v)) r.t = either(c.t, either(a.t, b.t));
    return r;
  }
  V logical_or() {
    V x = logical_and();
    while (!error_ && eat("||")) {
      V y = logical_and();
      // Both operands are always parsed. A left side known to be true with no draw settles the
      // result: "1 || agauss(0,1,3)" is 1 with no draw. Otherwise the result carries either side's
      // draw.
      const bool settled = x.t < 0 && x.v != 0.0 && !std::isnan(x.v);
      x = {(x.v != 0.0 || y.v != 0.0) ? 1.0 : 0.0, settled ? -1 : either(x.t, y.t)};
    }
    return x;
  }
  V logical_and() {
    V x = comparison();
    while (!error_ && eat("&&")) {
      V y = comparison();
      // A left side known to be zero with no draw settles the result at 0, so "0 && x" drops x's
      // draw, as product() does for a zero factor.
      const bool settled = x.t < 0 && x.v == 0.0;
      x = {(x.v != 0.0 && y.v != 0.0) ? 1.0 : 0.0, settled ? -1 : either(x.t, y.t)};
    }
    return x;
  }
  V comparison() {
    // The left operand may start with a sign and the right one may not, as additive()'s at_start
    // says. A chain such as "1 < 2 < 3" compares the first result, 1, with 3.
    V x = additive(true);
    while (!error_) {
      int op;
      if (eat("=="))
        op = 0;
      else if (eat("!=") || eat("<>"))
        op = 1;
      else if (eat("<="))
        op = 2;
      else if (eat(">="))
        op = 3;
      else if (eat("<"))
        op = 4;
      else if (eat(">"))
        op = 5;
      else if (peek("=")) {
        // A single '=' is equality, like "=="; it is tried last so that "<=" and ">=" are read
        // first.
        pos_++;
        op = 0;
      } else
        break;
      V y = additive(false);
      bool r = op == 0   ? x.v == y.v
               : op == 1 ? x.v != y.v
               : op == 2 ? x.v <= y.v
               : op == 3 ? x.v >= y.v
               : op == 4 ? x.v < y.v
                         : x.v > y.v;
      // Strictly, a NaN operand compares false. Leniently the result is unknown, so "x == 1" with
      // x unknown is NaN rather than 0.
      const bool unknown = lenient_ && (std::isnan(x.v) || std::isnan(y.v));
      x = {unknown ? kUnknown : r ? 1.0 : 0.0, either(x.t, y.t)};
    }
    return x;
  }
  // A sign is accepted at the very start of a (sub)expression only, and then applies to
  // the whole first term: ngspice reads "-2**2" as 0 - 2**2.
  V additive(bool at_start) {
    V x;
    skip();
    // start_ is where the current (sub)expression began, and only a sign found there is taken by
    // this branch: "-2**2" gives -(2**2) = -4, and "-x*y" gives -(x*y).
    bool start = at_start && pos_ == start_;
    if (start && (peek("-") || peek("+"))) {
      bool neg = s_[pos_] == '-';
      pos_++;
      V t = multiplicative();
      x = {neg ? -t.v : t.v, t.t};
    } else {
      x = multiplicative();
    }
    while (!error_) {
      if (eat("+")) {
        V y = multiplicative();
        x = {x.v + y.v, either(x.t, y.t)};
      } else if (eat("-")) {
        V y = multiplicative();
        x = {x.v - y.v, either(x.t, y.t)};
      } else {
        break;
      }
    }
    return x;
  }
  // A factor known to be exactly zero makes the product zero whatever the other draws:
  // this is how a kit's statistics switch (`mc * agauss(...)` with mc = 0) works.
  static V product(V x, V y) {
    // Example: "mc * agauss(0, 1, 3)" with mc = 0 and undrawn is 0 with no draw; with mc = 1 it
    // keeps the agauss draw. Only an exact, undrawn zero settles the product, and NaN times it
    // stays NaN in value.
    const bool zero = (x.t < 0 && x.v == 0.0) || (y.t < 0 && y.v == 0.0);
    return {x.v * y.v, zero ? -1 : either(x.t, y.t)};
  }
  V multiplicative() {
    V x = power();
    while (!error_) {
      skip();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      // A '*' followed by another '*' is not a product, since "**" belongs to power().
      if (c == '*' && s_.substr(pos_, 2) != "**") {
        pos_++;
        x = product(x, power());
      } else if (c == '/' || c == '%' || c == '\\') {
        pos_++;
        V y = power();
        if (error_) break;
        const int t = either(x.t, y.t);
        // Division by zero is handled alike for '/', '%' and backslash: it is an error strictly,
        // and leniently it gives NaN carrying the operands' draw, after which the loop goes on
        // with the next operator.
        if (y.v == 0.0) {
          x = unknown("division by zero", t);
          if (error_) return {};
          continue;
        }
        // '%' keeps the sign of the dividend: 7 % 3 = 1 and -7 % 3 = -1. Backslash gives the
        // truncated quotient of the magnitudes: 7 and 2 give 3, and -7 and 2 give 3 too.
        if (c == '/')
          x = {x.v / y.v, t};
        else if (c == '%')
          x = {x.v - y.v * std::trunc(x.v / y.v), t};
        else
          x = {std::trunc(std::fabs(x.v / y.v)), t};
      } else {
        break;
      }
    }
    return x;
  }
  V power() {
    V x = unary();
    // Left-associative, on the magnitude of the base: "2**3**2" is (2**3)**2 = 64, and "(-2)^3" is
    // 8. '^' and '**' are the same operator.
    while (!error_ && (eat("**") || eat("^"))) {
      V y = unary();
      x = {std::pow(std::fabs(x.v), y.v), either(x.t, y.t)};
    }
    return x;
  }
  // After an operator, ngspice takes '-' only as the sign of a number ("2*-3"), and '!'.
  V unary() {
    skip();
    if (pos_ >= s_.size()) return fail("an operand is missing at the end");
    char c = s_[pos_];
    // '!' maps zero to 1 and anything else to 0, keeping the operand's draw. An unknown operand
    // stays unknown when lenient.
    if (c == '!') {
      pos_++;
      V x = unary();
      return {lenient_ && std::isnan(x.v) ? kUnknown : x.v == 0.0 ? 1.0 : 0.0, x.t};
    }
    if (c == '-' || c == '+') {
      std::size_t p = pos_ + 1;
      while (p < s_.size() && static_cast<unsigned char>(s_[p]) <= ' ') p++;
      // A '-' before a digit or '.', with spaces allowed between, is the sign of that number and
      // carries no draw: "2*-3" and "2*- 3" are both -6. A sign before a name or '(' is refused,
      // as in "2*-x", and '+' is refused in every case.
      if (c == '-' && p < s_.size() && (expr_digit(s_[p]) || s_[p] == '.')) {
        pos_ = p;
        return {-number(), -1};
      }
      return fail(std::string("a sign after an operator is taken by ngspice only before a number: '") +
                  std::string(s_.substr(pos_)) + "'");
    }
    return primary();
  }
  // Reads digits with an optional fraction, then an exponent only when digits follow the 'e', then
  // a unit. "2.5meg" is 2.5e6 and "1e5k" is 1e8. "1uF" is 1e-6, with the F also consumed. "1e" is
  // 1, with the e consumed as a unit. A lone "." fails for want of digits.
  double number() {
    std::size_t p = pos_, digits = 0;
    while (p < s_.size() && expr_digit(s_[p])) p++, digits++;
    if (p < s_.size() && s_[p] == '.') {
      p++;
      while (p < s_.size() && expr_digit(s_[p])) p++, digits++;
    }
    if (digits == 0) return fail("malformed number '" + std::string(s_.substr(pos_)) + "'").v;
    std::size_t mant_end = p;
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) q++;
      if (q < s_.size() && expr_digit(s_[q])) {
        while (q < s_.size() && expr_digit(s_[q])) q++;
        mant_end = q;
      }
    }
    // A mantissa of exactly "0" followed by x or X is a hexadecimal literal, which is refused
    // rather than read as 0 with a unit x.
    if (mant_end == pos_ + 1 && s_[pos_] == '0' && mant_end < s_.size() && ascii_lower(s_[mant_end]) == 'x')
      return fail("hexadecimal numbers are not read: '" + std::string(s_.substr(pos_)) + "'").v;
    double v = 0.0;
    std::string text(s_.substr(pos_, mant_end - pos_));
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // result_out_of_range sets infinity, for example for "1e999", and strict run() then refuses
    // it. Any other from_chars failure is an error.
    if (r.ec == std::errc::result_out_of_range)
      v = HUGE_VAL;
    else if (r.ec != std::errc())
      return fail("malformed number '" + text + "'").v;
    v *= expr_unit(s_.substr(mant_end));
    p = mant_end;
    while (p < s_.size() && expr_alpha(s_[p])) p++;  // the rest of a unit ("1uF", "3mil")
    pos_ = p;
    return v;
  }
  V primary() {
    skip();
    char c = s_[pos_];
    if (c == '(') {
      pos_++;
      V v = sub_expression();
      if (error_) return {};
      if (!eat(")")) return fail("')' is missing");
      return v;
    }
    if (expr_digit(c) || c == '.') return {number(), -1};
    if (!expr_alpha(c)) return fail("unexpected '" + std::string(s_.substr(pos_)) + "'");
    const std::size_t begin = pos_;
    std::size_t p = pos_;
    while (p < s_.size() && (expr_alpha(s_[p]) || expr_digit(s_[p]) || s_[p] == '.')) p++;
    std::string name = ascii_lower(s_.substr(pos_, p - pos_));
    pos_ = p;
    // A name followed by '(', with spaces allowed between, is a call. Otherwise it is looked up: a
    // missing name is an error strictly, and an unknown value with no draw leniently.
    if (peek("(")) return call(name, begin);
    auto v = lookup_(name);
    if (!v) return unknown(std::move(v).error());
    return {v->value, v->draw};
  }
  // A parenthesised expression or function argument starts afresh (its own leading sign).
  V sub_expression() {
    // Saves and restores start_, so that after "(-1)" the start of the enclosing expression is in
    // force again. This is what lets "(-x)*2" and "max(-1, 2)" take their signs.
    skip();
    std::size_t saved = start_;
    start_ = pos_;
    V v = ternary();
    start_ = saved;
    return v;
  }
  V call(const std::string& name, std::size_t begin) {
    // A model's own function replaces a built-in one of its name, as in ngspice.
    const FuncDef* user = nullptr;
    if (funcs_)
      if (auto it = funcs_->find(name); it != funcs_->end()) user = &it->second;
    const Function* f = nullptr;
    if (!user)
      for (const auto& k : kFunctions)
        if (name == k.name) f = &k;
    // Leniently, an unknown function is still parsed through its arguments, so their draws and the
    // rest of the text are read.
    if (!f && !user && !lenient_) return fail("unknown function '" + name + "'");
    eat("(");
    std::vector<double> a;
    std::vector<V> args;
    int t = -1;
    // An empty list, "f()", gives no arguments. Each argument is its own sub-expression and may
    // start with a sign, and t collects the first draw among the arguments.
    if (!peek(")")) {
      while (true) {
        V x = sub_expression();
        if (error_) return {};
        a.push_back(x.v);
        args.push_back(x);
        t = either(t, x.t);
        if (eat(",")) continue;
        if (eat(")")) break;
        return fail("')' is missing after the arguments of " + name + "()");
      }
    } else {
      eat(")");
    }
    const std::string_view text = s_.substr(begin, pos_ - begin);
    if (user) return expand(name, *user, args, text, t);
    // A function neither built in nor the model's own is one ngspice refuses as well: no
    // table comes of it. It still passes its arguments' draws on.
    if (!f) return {kUnknown, t};
    if (static_cast<int>(a.size()) != f->arity)
      return fail(name + "() takes " + std::to_string(f->arity) + " argument" + (f->arity == 1 ? "" : "s") +
                  ", got " + std::to_string(a.size()));
    double x = a[0];
    std::string_view n(name);
    if (is_random_function(n)) {
      const double spread = random_spread(n, a);
      // A new draw is recorded only when no argument is drawn already, the spread is non-zero and
      // a sink is set. agauss(x, 0.1, 3) with x drawn keeps x's draw and records none, and
      // agauss(1, 0, 3) records none.
      if (t < 0 && spread != 0.0 && sink_ && *sink_) t = (*sink_)(n, s_.substr(begin, pos_ - begin), spread);
      if (n == "limit" && a[1] != 0.0 && !lenient_)
        return fail(
            "limit() with a non-zero spread has no nominal value (ngspice returns nominal +- spread)");
      return {x, t};  // the nominal value
    }
    return {apply(n, x, a), t};
  }
  // A model's function called with `args`: its body evaluated with the arguments bound and
  // the other names looked up where the call stands; the draws met in it are told with the
  // call. A draw of an argument reaches the value only through the body.
  V expand(const std::string& name, const FuncDef& def, const std::vector<V>& args, std::string_view text,
           int t) {
    if (args.size() != def.args.size())
      return hidden(
          name, text,
          "it takes " + std::to_string(def.args.size()) + " arguments, given " + std::to_string(args.size()),
          t);
    // The chain is copied for this call, so sibling calls in one body do not see each other, and
    // only a function reached again through its own body is refused.
    std::vector<std::string> calling = calling_ ? *calling_ : std::vector<std::string>{};
    if (std::find(calling.begin(), calling.end(), name) != calling.end())
      return hidden(name, text, "a function calling itself", t);
    calling.push_back(name);
    // The function's parameters shadow global names of the same spelling and bring their value and
    // draw; other names are looked up as at the call.
    TracedLookup bound = [&](const std::string& n) -> Result<Traced, std::string> {
      for (std::size_t k = 0; k < args.size(); k++)
        if (def.args[k] == n) return Traced{args[k].v, args[k].t};
      return lookup_(n);
    };
    const std::string via = " in function " + name + " (" + def.at + ") called as " + std::string(text);
    // Draws met in the body are recorded under the call text, with the function, its definition's
    // place and the call appended, so a report shows where the draw was reached.
    DrawSink inner = [&](std::string_view fn, std::string_view call, double spread) {
      if (!sink_ || !*sink_) return -1;
      return (*sink_)(fn, std::string(call) + via, spread);
    };
    // The body is read in the same mode with the extended chain. A body that fails becomes a
    // hidden call rather than the error of its own text.
    auto r = ExprParser(def.body, bound, &inner, lenient_, funcs_, &calling).run();
    if (!r)
      return hidden(name, text, "its body '" + def.body + "' could not be read: " + std::move(r).error(), t);
    return {r->value, r->draw};
  }
  // A call the reader cannot evaluate: whatever its value, it may draw (an analysis takes it
  // for a draw of unknown spread); strict, an error.
  V hidden(const std::string& name, std::string_view text, const std::string& why, int t) {
    // Leniently, when a sink is set, the call is recorded as a draw of unknown (NaN) spread, and
    // the result takes that draw before any argument's.
    if (!lenient_) return fail("function '" + name + "': " + why);
    int d = -1;
    if (sink_ && *sink_)
      d = (*sink_)("function " + name, std::string(text) + " (" + why + ", so it may draw)", kUnknown);
    return {kUnknown, either(d, t)};
  }
  // Only called for the non-random built-ins after the argument count is checked, so a[1] and a[2]
  // exist wherever they are read. nint rounds in the current rounding mode, which is half to even
  // by default: nint(2.5) is 2. Domain errors such as sqrt(-1) give NaN.
  static double apply(std::string_view n, double x, const std::vector<double>& a) {
    if (n == "sqr") return x * x;
    if (n == "sqrt") return std::sqrt(x);
    if (n == "sin") return std::sin(x);
    if (n == "cos") return std::cos(x);
    if (n == "tan") return std::tan(x);
    if (n == "exp") return std::exp(x);
    if (n == "ln" || n == "log") return std::log(x);
    if (n == "log10") return std::log10(x);
    if (n == "abs") return std::fabs(x);
    if (n == "pow") return std::pow(x, a[1]);
    if (n == "pwr") return std::pow(std::fabs(x), a[1]);
    if (n == "min") return std::min(x, a[1]);
    if (n == "max") return std::max(x, a[1]);
    if (n == "int") return std::trunc(x);
    if (n == "nint") return std::nearbyint(x);
    if (n == "sgn") return x > 0 ? 1.0 : x == 0 ? 0.0 : -1.0;
    if (n == "ceil") return std::ceil(x);
    if (n == "floor") return std::floor(x);
    if (n == "sinh") return std::sinh(x);
    if (n == "cosh") return std::cosh(x);
    if (n == "tanh") return std::tanh(x);
    if (n == "asin") return std::asin(x);
    if (n == "acos") return std::acos(x);
    if (n == "atan" || n == "arctan") return std::atan(x);
    if (n == "asinh") return std::asinh(x);
    if (n == "acosh") return std::acosh(x);
    if (n == "atanh") return std::atanh(x);
    // Every other built-in name is matched above or handled as random in call(), so only
    // ternary_fcn arrives here.
    return x != 0.0 ? a[1] : a[2];  // ternary_fcn
  }

  // The position where the (sub)expression being read began; additive() takes a leading sign only
  // there.
  std::size_t start_ = 0;
};

}  // namespace

// Lenient evaluation that records draws through sink; funcs may be null when no model functions
// apply.
Result<Traced, std::string> eval_traced(std::string_view text, const TracedLookup& lookup,
                                        const DrawSink& sink, const FuncTable* funcs) {
  return ExprParser(text, lookup, &sink, true, funcs).run();
}

Result<double, std::string> eval_expression(std::string_view text, const ParamLookup& lookup) {
  // Strict and without a sink. Each looked-up value carries no draw, random functions evaluate to
  // their nominal value, and limit() with a non-zero spread fails.
  TracedLookup traced = [&](const std::string& name) -> Result<Traced, std::string> {
    auto v = lookup(name);
    if (!v) return err(std::move(v).error());
    return Traced{*v, -1};
  };
  auto v = ExprParser(text, traced, nullptr, false).run();
  if (!v) return err(std::move(v).error());
  return v->value;
}

Result<double, std::string> eval_expression(std::string_view text, const ParamTable& table) {
  ParamLookup lookup = [&](const std::string& name) -> Result<double, std::string> {
    // Names reach the table lowercased, so its keys must be lowercase to be found.
    auto it = table.find(name);
    if (it == table.end()) return err("unknown parameter '" + name + "'");
    return it->second;
  };
  return eval_expression(text, lookup);
}

bool mentions_random_function(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    // Only a word start is considered, that is, a name character not preceded by another name
    // character or a digit. The word must be followed by '(', with spaces allowed between:
    // "1+AGauss (0,1,3)" matches, while "xagauss(1)" and a bare "agauss" do not.
    if (!expr_alpha(text[i]) || (i > 0 && (expr_alpha(text[i - 1]) || expr_digit(text[i - 1])))) continue;
    std::size_t j = i;
    while (j < text.size() && (expr_alpha(text[j]) || expr_digit(text[j]))) j++;
    std::size_t k = j;
    while (k < text.size() && static_cast<unsigned char>(text[k]) <= ' ') k++;
    if (k < text.size() && text[k] == '(' && is_random_function(ascii_lower(text.substr(i, j - i))))
      return true;
    i = j;
  }
  return false;
}

std::optional<double> parse_value(std::string_view text, const ParamTable& table) {
  std::string_view t = trim(text);
  // Text in single quotes or braces is always read as an expression, without its delimiters. Other
  // text is tried as a plain SPICE number first, so "1.5u" never reaches the evaluator while "w*2"
  // does.
  if (t.size() >= 2 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '{' && t.back() == '}')))
    t = t.substr(1, t.size() - 2);
  else if (auto v = parse_spice_number(t))
    return v;
  auto v = eval_expression(t, table);
  if (!v) return std::nullopt;
  return *v;
}

// Builds the mantissa text, then adds the exponent and the unit's power of ten into one decimal
// exponent before from_chars. So "1.5u" is converted as "1.5e-6" in a single rounding, rather than
// as 1.5 * 1e-6. 'd' is taken as an exponent letter, like 'e'.
std::optional<double> parse_spice_number(std::string_view s) {
  std::size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  std::size_t m0 = p, digits = 0;
  std::string text;
  while (p < s.size() && expr_digit(s[p])) text.push_back(s[p++]), digits++;
  if (p < s.size() && s[p] == '.') {
    text.push_back(s[p++]);
    while (p < s.size() && expr_digit(s[p])) text.push_back(s[p++]), digits++;
  }
  // At least one digit is required: "-", ".", "e5" and "" are not numbers.
  if (digits == 0 || m0 == s.size()) return std::nullopt;
  int exp10 = 0;
  if (p < s.size() && (ascii_lower(s[p]) == 'e' || ascii_lower(s[p]) == 'd')) {
    std::size_t q = p + 1;
    int sign = 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) sign = s[q++] == '-' ? -1 : 1;
    if (q < s.size() && expr_digit(s[q])) {
      int e = 0;
      while (q < s.size() && expr_digit(s[q])) {
        // Once e reaches 100000, further digits are consumed without being added, which keeps e
        // from overflowing. The result then overflows or underflows as handled below.
        if (e < 100000) e = e * 10 + (s[q] - '0');
        q++;
      }
      exp10 = sign * e;
      p = q;
    }
  }
  std::string_view rest = s.substr(p);
  double scale = 1.0;
  if (!rest.empty()) {
    switch (ascii_lower(rest[0])) {
      case 't': exp10 += 12; break;
      case 'g': exp10 += 9; break;
      case 'k': exp10 += 3; break;
      case 'u': exp10 -= 6; break;
      case 'n': exp10 -= 9; break;
      case 'p': exp10 -= 12; break;
      case 'f': exp10 -= 15; break;
      case 'm':
        // mil is scaled by 25.4e-6: "2mil" becomes "2e-6" times 25.4, which is 5.08e-5. "meg" is
        // tested before plain m.
        if (starts_with_ascii_ci(rest, "meg"))
          exp10 += 6;
        else if (starts_with_ascii_ci(rest, "mil"))
          exp10 -= 6, scale = 25.4;
        else
          exp10 -= 3;
        break;
      default: break;
    }
    for (char c : rest)
      if (!expr_alpha(c)) return std::nullopt;  // "2*x", "1e-9+1": an expression, not a number
  }
  text += "e" + std::to_string(exp10);
  double v = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range: a positive total exponent gives infinity and any other gives 0, so "1e-400" is
  // 0.
  if (r.ec == std::errc::result_out_of_range) {
    v = exp10 > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  v *= scale;
  return neg ? -v : v;
}

ParamList parse_key_value_pairs(std::string_view text, const ParamTable& table) {
  std::string pre(text);
  bool quoted = false;
  // Parentheses outside single quotes become spaces, so ".param (a=1 b=2)" tokenizes like ".param
  // a=1 b=2", while "'max(a,b)'" keeps its own.
  for (char& c : pre) {
    if (c == '\'')
      quoted = !quoted;
    else if (!quoted && (c == '(' || c == ')'))
      c = ' ';
  }
  auto toks = tokens(pre);
  ParamList out;
  std::size_t i = 0;
  while (i < toks.size()) {
    std::string_view tok = toks[i];
    // Handles "name = value" written as three tokens: the name is the token before "=" and the
    // value the one after. A value that does not parse is dropped, and the same name twice in a
    // row keeps its first value.
    if (tok == "=") {
      if (i == 0) {
        i = 1;
        continue;
      }
      if (i + 1 >= toks.size()) break;
      std::string name = ascii_lower(toks[i - 1]);
      if (!starts_like_name(name)) {
        i += 1;
        continue;
      }
      auto v = parse_value(toks[i + 1], table);
      if (v && (out.empty() || out.back().first != name)) out.emplace_back(name, *v);
      i += 2;
      continue;
    }
    // Otherwise the pair is "name=value" in one token, or "name=" with the value in the next
    // token. A token without '=' is passed over.
    std::size_t eq = tok.find('=');
    if (eq == std::string_view::npos) {
      i += 1;
      continue;
    }
    std::string name = ascii_lower(trim(tok.substr(0, eq)));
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
    // An entry with an empty name, or with a value that does not parse against the table, is left
    // out. With an empty table, only plain numbers and constant expressions survive.
    if (!name.empty() && v) out.emplace_back(std::move(name), *v);
    i = m + 1;
  }
  return out;
}

// ---- lines -------------------------------------------------------------------

void collect_section_recursive(const std::vector<std::string>& lines, std::string_view section,
                               std::set<std::string>& visited, std::vector<std::string>& out) {
  // Each section name, lowercased, is entered at most once over the whole collection, so a section
  // that references itself, directly or through others, ends.
  std::string target = ascii_lower(section);
  if (!visited.insert(target).second) return;
  bool inside = false;
  int depth = 0;
  for (const auto& line : lines) {
    std::string l = ascii_lower(trim(line));
    auto toks = tokens(l);
    // A line holding any quote is treated as a file reference, so the header of the wanted section
    // must be unquoted.
    bool quoted = l.find_first_of("'\"") != std::string::npos;
    if (!inside) {
      if (l.rfind(".lib", 0) == 0 && !quoted && toks.size() >= 2 && toks[1] == target) {
        inside = true;
        depth = 0;
      }
      continue;
    }
    // A .endl inside a nested section definition only closes that definition. At depth 0, a bare
    // .endl or one naming this section ends the collection, and one naming another section is
    // dropped.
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
      // For ".lib 'file' sec", the third token names the section, which is collected from these
      // same lines wherever it stands. A quoted .lib without a section is kept as a line. Lines
      // are matched lowercased, but out keeps their original text.
      if (toks.size() > 2) {
        // The quoted file name is not followed: the section is looked up in this file.
        collect_section_recursive(lines, toks[2], visited, out);
        continue;
      }
      out.push_back(line);
      continue;
    }
    // An unquoted .lib with a name opens a nested section definition, whose lines are skipped up
    // to its .endl.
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

// ---- decks -------------------------------------------------------------------

namespace {

using spice::Statement;
using spice::statements;

}  // namespace

// Each statement's text, with its continuation lines joined, in the order spice::statements splits
// the text.
std::vector<std::string> join_continuation_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& st : statements(text)) out.push_back(std::move(st.text));
  return out;
}

namespace {

using spice::dot_keyword;
using spice::operand_words;
using spice::unquote;

// `name = value` pairs: a value is '...', {...}, or a word without spaces (parentheses
// may hold spaces). The error text says what could not be read.
}  // namespace

Result<std::vector<Assignment>, std::string> parse_assignments(std::string_view s) {
  std::vector<Assignment> out;
  std::size_t i = 0;
  // Separators are single-byte white space and commas, so "a=1, b=2" holds two assignments.
  auto space = [&](std::size_t k) {
    return is_unicode_space(static_cast<unsigned char>(s[k])) || s[k] == ',';
  };
  while (true) {
    while (i < s.size() && space(i)) i++;
    if (i >= s.size()) break;
    std::size_t n0 = i;
    while (i < s.size() && (expr_alpha(s[i]) || expr_digit(s[i]) || s[i] == '.')) i++;
    std::string name = ascii_lower(s.substr(n0, i - n0));
    while (i < s.size() && is_unicode_space(static_cast<unsigned char>(s[i]))) i++;
    // A name is made of name characters, digits and '.', must start like a name, and must be
    // followed by '='. "f(x) = ..." is refused as a function definition, and "2x=1" or a missing
    // '=' as malformed.
    if (name.empty() || !starts_like_name(name) || i >= s.size() || s[i] != '=') {
      if (!name.empty() && i < s.size() && s[i] == '(')
        return err("function definitions are not read: '" + std::string(s.substr(n0)) + "'");
      return err("expected 'name = value' at '" + std::string(s.substr(n0)) + "'");
    }
    i++;
    while (i < s.size() && is_unicode_space(static_cast<unsigned char>(s[i]))) i++;
    if (i >= s.size()) return err("no value for '" + name + "'");
    Assignment a;
    a.name = std::move(name);
    // Values in '...' or {...} lose their delimiters and are marked quoted, so finish() evaluates
    // them as expressions even when they look like numbers. Braces nest, so "{a*{b}}" ends at the
    // last brace.
    if (s[i] == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos)
        return err("unclosed quote in '" + std::string(s.substr(n0)) + "'");
      a.value = std::string(s.substr(i + 1, close - i - 1));
      a.quoted = true;
      i = close + 1;
    } else if (s[i] == '{') {
      int depth = 0;
      std::size_t k = i;
      for (; k < s.size(); k++) {
        if (s[k] == '{')
          depth++;
        else if (s[k] == '}' && --depth == 0)
          break;
      }
      if (k >= s.size()) return err("unclosed '{' in '" + std::string(s.substr(n0)) + "'");
      a.value = std::string(s.substr(i + 1, k - i - 1));
      a.quoted = true;
      i = k + 1;
    } else {
      // A bare value runs to white space or a comma outside parentheses: "w=max(1, 2) l=3" gives
      // "max(1, 2)" and "3".
      int depth = 0;
      std::size_t k = i;
      for (; k < s.size(); k++) {
        if (s[k] == '(')
          depth++;
        else if (s[k] == ')')
          depth--;
        else if (depth <= 0 && (is_unicode_space(static_cast<unsigned char>(s[k])) || s[k] == ','))
          break;
      }
      a.value = std::string(s.substr(i, k - i));
      i = k;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// True when the text starts, after spaces, with a name followed by '(', directly or after spaces.
// "f(x) = x*2" is one; "a = 1" and "(x)" are not.
bool is_func_definition(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_unicode_space(static_cast<unsigned char>(text[i]))) i++;
  const std::size_t n0 = i;
  while (i < text.size() && (expr_alpha(text[i]) || expr_digit(text[i]))) i++;
  if (i == n0) return false;
  while (i < text.size() && is_unicode_space(static_cast<unsigned char>(text[i]))) i++;
  return i < text.size() && text[i] == '(';
}

Result<std::pair<std::string, FuncDef>, std::string> parse_func_definition(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t i = 0;
  while (i < s.size() && (expr_alpha(s[i]) || expr_digit(s[i]))) i++;
  // The name runs over letters and digits only, so "f.g(x)" fails at the '.'.
  std::string name = ascii_lower(s.substr(0, i));
  if (name.empty() || !starts_like_name(name)) return err("expected 'name(arguments) body'");
  while (i < s.size() && is_unicode_space(static_cast<unsigned char>(s[i]))) i++;
  if (i >= s.size() || s[i] != '(') return err("expected '(' after the function name " + name);
  // The argument list ends at the first ')', so an argument cannot hold parentheses.
  const std::size_t close = s.find(')', i);
  if (close == std::string_view::npos) return err("')' is missing after the arguments of " + name);
  FuncDef def;
  std::string_view list = s.substr(i + 1, close - i - 1);
  std::size_t k = 0;
  while (k < list.size()) {
    while (k < list.size() && (is_unicode_space(static_cast<unsigned char>(list[k])) || list[k] == ',')) k++;
    if (k >= list.size()) break;
    std::size_t a0 = k;
    while (k < list.size() && !is_unicode_space(static_cast<unsigned char>(list[k])) && list[k] != ',') k++;
    std::string arg = ascii_lower(list.substr(a0, k - a0));
    if (!starts_like_name(arg) ||
        !std::all_of(arg.begin(), arg.end(), [](char c) { return expr_alpha(c) || expr_digit(c); }))
      return err("'" + arg + "' is not an argument name of " + name);
    def.args.push_back(std::move(arg));
  }
  std::string_view body = trim(s.substr(close + 1));
  // The body may follow an '=' and be wrapped in braces or single quotes: ".func f(x, y) = 'x*y'"
  // gives the arguments x and y and the body x*y.
  if (!body.empty() && body.front() == '=') body = trim(body.substr(1));
  if (body.size() >= 2 &&
      ((body.front() == '{' && body.back() == '}') || (body.front() == '\'' && body.back() == '\'')))
    body = trim(body.substr(1, body.size() - 2));
  if (body.empty()) return err("function " + name + " has no body");
  def.body = std::string(body);
  return std::make_pair(std::move(name), std::move(def));
}

namespace {

// Locations in messages read "file:line".
std::string where(const std::string& file, std::size_t line) { return file + ":" + std::to_string(line); }

// As ngspice tests a candidate name: anything that exists (a FIFO or a device is then
// refused when read, not passed over for another file of the same name).
bool file_exists(const std::string& p) {
  // The error_code overload reports a failure such as denied access as not existing, instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::string parent_dir(const std::string& path) {
  // Empty for a bare file name, which resolve() then treats as no directory.
  std::filesystem::path p(path);
  return p.parent_path().string();
}

std::string absolute_of(const std::string& path) {
  // Normalized, so "dir/../a.lib" and "a.lib" give one identity in texts_ and done_. On failure
  // the path is returned unchanged.
  std::error_code ec;
  auto a = std::filesystem::absolute(path, ec);
  return ec ? path : a.lexically_normal().string();
}

using Status = std::optional<std::string>;  // the error, if any

// Collects the definitions of a deck from the statements of the text given to read() and of the
// files its includes name; finish() then evaluates what it collected. The public fields are the
// result.
class DeckReader {
 public:
  struct ParamDef {
    // The unevaluated expression text; at is the "file:line" where it was defined.
    std::string expr;
    std::string at;
    bool random = false;  // it calls a random function
  };
  struct RawCard {
    std::string name, type, at;
    // The parsed assignments of the card's body, left empty for a deferred card until finish()
    // parses its body.
    std::vector<Assignment> values;
    // An analysis reads the values of the cards it needs only, once it knows which.
    bool deferred = false;
    std::string body, statement;
  };

  explicit DeckReader(ReadOptions options = {}) : options_(options) {}

  // Absolute paths of the files read through includes, each listed once, in the order they were
  // first read.
  std::vector<std::string> files;
  std::map<std::string, ParamDef> defs;  // the definition of each name ngspice takes
  std::vector<RawCard> cards;            // the first card of each name
  // Every card name met, so a later .model of a name already taken is passed over before its body
  // is read.
  std::set<std::string> card_names;
  // For an analysis: statements that could not be read but call a random function,
  // the subcircuit definitions (the first of each name), whether `.option scale` was read.
  std::vector<std::string> unread_random;
  std::vector<SubcircuitText> subcircuits;
  std::set<std::string> subcircuit_names;
  bool scaled = false;
  FuncTable funcs;  // for an analysis: the functions defined, the last definition of a name
  const ReadOptions& options() const { return options_; }

  // Reads `text` (from `file`, shown as `shown`); only `section` when given.
  //
  // Includes are followed without recursion, on an explicit stack of the texts being read.
  // Each file is read once. A (file, section) read to its end already is not read again
  // where another include names it (a diamond of includes would otherwise be read once per
  // path through it, exponentially many times): what reading it again would change is only
  // its `.param` definitions, last one winning, so those are applied again instead; its
  // cards are there already, the first card of a name being the one kept.
  Status read(std::string_view text, const std::string& shown, const std::string& identity,
              const std::string& dir, const std::optional<std::string>& section, const std::string& from) {
    auto [it, fresh] = texts_.try_emplace(identity);
    // A text is split into statements once per identity; a later include of the same file finds it
    // here.
    if (fresh) it->second = statements(text);
    // A failure to enter, such as a missing section, is returned before anything is read.
    if (auto r = enter(it->second, shown, identity, dir, section, from)) return r;
    return run();
  }

 private:
  ReadOptions options_;

  // Starts reading a file named by an include (read once, kept for further includes).
  Status read_file(const std::string& path, const std::optional<std::string>& section,
                   const std::string& from) {
    // The normalized absolute path is the file's identity. Its text is read and split once, and
    // its own includes resolve against its directory.
    std::string abs = absolute_of(path);
    auto text = texts_.find(abs);
    if (text == texts_.end()) {
      auto read = read_bounded(path);
      if (!read)
        return Status(std::string(from.empty() ? "" : from + ": ") + "cannot read '" + path +
                      "': " + std::move(read).error());
      text = texts_.emplace(abs, statements(*read)).first;
    }
    if (std::find(files.begin(), files.end(), abs) == files.end()) files.push_back(abs);
    return enter(text->second, path, abs, parent_dir(abs), section, from);
  }

  // One text being read: its statements from `i` up to `end`.
  struct Frame {
    std::string key;  // identity and lower-case section
    // Points into a vector held in texts_. std::map nodes do not move, so the pointer stays valid
    // while other files are added.
    const std::vector<Statement>* st;
    std::size_t i, end;
    std::string shown, dir;
    std::size_t log_start;  // where its definitions begin in `log_`
  };
  // A (file, section) read to its end: its definitions in `log_`, and once it is met again
  // the last definition of each name among them.
  struct Done {
    // The entries of log_ written while this (file, section) was read, nested includes included.
    // last is built from them on the first revisit and reused afterwards.
    std::size_t from, to;
    std::optional<std::vector<std::pair<std::string, ParamDef>>> last;
  };

  // A push may move the frames, so a Frame reference is stale after any push; run() takes the top
  // frame afresh on each turn.
  std::vector<Frame> stack_;
  std::map<std::string, std::vector<Statement>> texts_;  // by identity (absolute path)
  std::map<std::string, Done> done_;
  std::vector<std::pair<std::string, ParamDef>> log_;  // every definition, in reading order
  // The bytes of all included files together, held within spice::kMaxModelFilesBytes by
  // read_bounded.
  std::uint64_t bytes_read_ = 0;

  // A file's text within the bound on the bytes of all files read; a FIFO or device is
  // refused without waiting on it.
  Result<std::string, std::string> read_bounded(const std::string& path) {
    auto file = open_regular_file(path);
    if (!file) return err(file.error().message);
    // Example: with half the bound used, a file larger than the other half is refused before any
    // byte is read. read_whole is also capped at the remainder.
    const std::uint64_t left = spice::kMaxModelFilesBytes - bytes_read_;
    if (file->size > left)
      return err("the model files read hold more than " + std::to_string(spice::kMaxModelFilesBytes) +
                 " bytes in all");
    auto bytes = read_whole(*file, left);
    if (!bytes) return err(bytes.error().message);
    bytes_read_ += bytes->size();
    // Invalid UTF-8 is replaced here, so later steps decode valid UTF-8.
    return fmt::utf8_lossy(std::move(bytes).value());
  }

  // ngspice takes a definition that calls a random function over any that does not,
  // wherever they stand (measured: a kit's `dv = agauss(...)` outlasts a later `dv = 0`),
  // and the last one otherwise.
  void define(const std::string& name, ParamDef def) {
    // Every definition is logged, used or not, so that a revisit of a finished include can replay
    // it. Examples: dv = agauss(...) then dv = 0 keeps the agauss; dv = 0 then dv = agauss(...)
    // takes the agauss; dv = 1 then dv = 2 gives 2.
    log_.emplace_back(name, def);
    auto it = defs.find(name);
    if (it == defs.end() || def.random || !it->second.random) defs[name] = std::move(def);
  }

  // Starts reading `section` of `st` (all of it when none), or applies it again when it
  // has been read to its end before.
  Status enter(const std::vector<Statement>& st, const std::string& shown, const std::string& identity,
               const std::string& dir, const std::optional<std::string>& section, const std::string& from) {
    // The key is the identity, a newline and the lowercased section, which is empty for a whole
    // file, so a file read whole and the same file read by section are distinct.
    std::string key = identity + "\n" + (section ? ascii_lower(*section) : std::string());
    if (auto d = done_.find(key); d != done_.end()) {
      Done& done = d->second;
      // The last definition of each name in the logged range is found once and cached. Replaying
      // goes through define(), so a random definition still outranks a plain one.
      if (!done.last) {
        std::map<std::string, std::size_t> last;
        for (std::size_t k = done.from; k < done.to; ++k) last[log_[k].first] = k;
        done.last.emplace();
        for (const auto& [name, k] : last) done.last->push_back(log_[k]);
      }
      for (const auto& [name, def] : *done.last) define(name, def);
      return std::nullopt;
    }
    // With more than 64 frames open, a further include is an error. A key already on the stack is
    // an include cycle, reported with the including statement's location.
    if (stack_.size() > 64) return Status(from + ": includes nested more than 64 deep");
    for (const auto& f : stack_)
      if (f.key == key)
        return Status(std::string(from.empty() ? "" : from + ": ") + "'" + shown + "'" +
                      (section ? " section '" + *section + "'" : std::string()) + " includes itself");
    std::size_t i = 0, end = st.size();
    if (section) {
      // A section is read from the statement after its .lib header up to its .endl; a missing
      // header or a missing .endl is an error.
      auto span = spice::find_section(st, *section);
      if (!span.header)
        return Status(std::string(from.empty() ? "" : from + ": ") + "section '" + *section +
                      "' not found in '" + shown + "'");
      if (!span.end)
        return Status(where(shown, st[*span.header].line) + ": section '" + *section + "' has no .endl");
      i = *span.header + 1;
      end = *span.end;
    }
    stack_.push_back(Frame{std::move(key), &st, i, end, shown, dir, log_.size()});
    return std::nullopt;
  }

  // In an analysis, a statement that cannot be read is passed over (noted when it calls a
  // random function); otherwise it is the error.
  Status unreadable(std::string message, const std::string& statement, const std::string& at) {
    if (!options_.analysis) return Status(std::move(message));
    if (mentions_random_function(statement)) unread_random.push_back(at + ": " + statement);
    return std::nullopt;
  }

  // ngspice's order: the working directory, then the including file's directory.
  static Result<std::string, std::string> resolve(const std::string& name, const std::string& dir,
                                                  const std::string& at) {
    if (name.empty()) return err(at + ": no file name");
    std::filesystem::path p(name), d(dir);
    // Candidates come in ngspice's order, and the first that exists wins. A relative name found at
    // the first candidate is returned as an absolute path, so its identity does not depend on how
    // it was written.
    auto places = spice::include_candidates(p, dir.empty() ? nullptr : &d);
    for (std::size_t k = 0; k < places.size(); k++)
      if (file_exists(places[k].string()))
        return k == 0 && p.is_relative() ? absolute_of(name) : places[k].string();
    if (p.is_absolute()) return err(at + ": included file '" + name + "' not found");
    return err(at + ": included file '" + name + "' not found in the working directory nor in '" + dir + "'");
  }

  // Reads what is on the stack to its end.
  Status run() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // A frame read to its end is recorded as done, with the range of log_ it produced, and
      // popped; the frame below resumes where it stopped.
      if (f.i >= f.end) {
        done_.insert_or_assign(f.key, Done{f.log_start, log_.size(), std::nullopt});
        stack_.pop_back();
        continue;
      }
      const std::vector<Statement>& st = *f.st;
      // The index is advanced before the statement is handled, so when a branch pushes a frame,
      // this file resumes after the statement once that frame ends.
      const std::size_t i = f.i++;
      const std::string& s = st[i].text;
      std::string at = where(f.shown, st[i].line);
      std::string kw = dot_keyword(s);
      if (kw.empty()) continue;  // device lines and the like
      std::string_view rest = std::string_view(s).substr(kw.size());
      if (kw == ".include" || kw == ".inc" || kw == ".incl") {
        auto w = operand_words(rest);
        // Exactly one operand, quoted or bare, resolved against the directory of the file holding
        // this statement.
        if (w.size() != 1) return Status(at + ": expected one file name in '" + s + "'");
        auto path = resolve(unquote(w[0]), f.dir, at);
        if (!path) return Status(std::move(path).error());
        if (auto r = read_file(*path, std::nullopt, at)) return r;  // `f` may be gone from here on
      } else if (kw == ".lib") {
        auto w = operand_words(rest);
        if (w.size() == 1) {  // a section definition: skipped unless referenced
          // The definition's statements are skipped up to the statement after its .endl; they are
          // read only when another .lib names this section.
          f.i = spice::find_endl(st, i + 1, f.end) + 1;
          continue;
        }
        if (w.size() != 2) return Status(at + ": expected '.lib file section' in '" + s + "'");
        auto path = resolve(unquote(w[0]), f.dir, at);
        if (!path) return Status(std::move(path).error());
        if (auto r = read_file(*path, unquote(w[1]), at)) return r;
      } else if (options_.analysis && (kw == ".func" || (kw == ".param" && is_func_definition(rest)))) {
        auto d = parse_func_definition(rest);
        if (!d) {
          if (auto r = unreadable(at + ": " + std::move(d).error() + " in '" + s + "'", s, at)) return r;
          continue;
        }
        d->second.at = at;
        funcs.insert_or_assign(d->first, std::move(d->second));
      } else if (kw == ".param") {
        auto a = parse_assignments(rest);
        if (!a) {
          if (auto r = unreadable(at + ": " + std::move(a).error() + " in '" + s + "'", s, at)) return r;
          continue;
        }
        // Each assignment is defined in statement order, flagged random when its text calls a
        // random function, which gives it precedence in define().
        for (auto& x : *a) define(x.name, {x.value, at, mentions_random_function(x.value)});
      } else if (kw == ".model") {
        auto r = model(s, at);
        if (r) return r;
      } else if (kw == ".subckt") {
        SubcircuitText sub;
        auto w = operand_words(rest);
        if (!w.empty()) sub.name = ascii_lower(w[0]);
        sub.header = s;
        sub.at = at;
        int depth = 1;
        std::size_t k = i;
        // Nested .subckt and .ends are counted so that the matching .ends closes the block. Its
        // lines, without that .ends, are kept only in an analysis, and none of them is read as
        // .param or .model here.
        while (depth > 0 && ++k < f.end) {
          std::string inner = dot_keyword(st[k].text);
          if (inner == ".subckt")
            depth++;
          else if (inner == ".ends")
            depth--;
          if (depth > 0 && options_.analysis) sub.body.emplace_back(st[k].text, where(f.shown, st[k].line));
        }
        f.i = k + 1;
        // The first block of a name is kept; a later one is consumed but dropped.
        if (options_.analysis && !sub.name.empty() && subcircuit_names.insert(sub.name).second)
          subcircuits.push_back(std::move(sub));
      } else if (options_.analysis && (kw == ".option" || kw == ".options" || kw == ".opt" || kw == ".temp" ||
                                       kw == ".if" || kw == ".elseif" || kw == ".else" || kw == ".endif")) {
        // What they change does not decide which random draws reach a model.
        for (const auto& w : operand_words(rest)) {
          std::string lw = ascii_lower(w);
          // Matches "scale" and "scale=..." but not a longer word such as "scalem".
          if (lw.rfind("scale", 0) == 0 && (lw.size() == 5 || lw[5] == '=')) scaled = true;
        }
      } else if (kw == ".option" || kw == ".options" || kw == ".opt") {
        // ngspice scales every W and L (and the bin choice) by it.
        for (const auto& w : operand_words(rest)) {
          std::string lw = ascii_lower(w);
          if (lw.rfind("scale", 0) == 0 && (lw.size() == 5 || lw[5] == '='))
            return Status(at + ": '.option scale' is not handled by the native model reader");
        }
        // Any other option (tnom, gmin, tolerances, temp) changes what ngspice computes.
        return Status(at + ": '" + s +
                      "' changes the simulation conditions, which the native evaluator "
                      "does not apply (it evaluates at 27 C with ngspice's default options)");
      } else if (kw == ".temp") {
        return Status(at + ": '" + s +
                      "' changes the simulation conditions, which the native evaluator "
                      "does not apply (it evaluates at 27 C with ngspice's default options)");
      } else if (kw == ".if" || kw == ".elseif" || kw == ".else" || kw == ".endif") {
        return Status(at + ": conditional blocks (" + kw + ") are not read by the native model reader");
      } else if (kw == ".end") {
        // .end stops only the current file or section; the including file goes on after its
        // include.
        f.i = f.end;
      }
    }
    return std::nullopt;
  }

  Status model(const std::string& s, const std::string& at) {
    // substr(6) drops the six characters of ".model".
    std::string_view rest = trim(std::string_view(s).substr(6));
    auto w = operand_words(rest);
    if (w.size() < 2) return Status(at + ": incomplete .model statement '" + s + "'");
    RawCard c;
    c.name = ascii_lower(w[0]);
    c.at = at;
    std::string_view after = rest.substr(rest.find(w[0]) + w[0].size());
    after = trim(after);
    std::size_t tlen = 0;
    // The type ends at white space or '(', so "nch nmos(level=54)" and "nch nmos (level=54)" read
    // alike.
    while (tlen < after.size() && !is_unicode_space(static_cast<unsigned char>(after[tlen])) &&
           after[tlen] != '(')
      tlen++;
    c.type = ascii_lower(after.substr(0, tlen));
    std::string_view body = trim(after.substr(tlen));
    // One outer pair of parentheses is removed; a body without its closing ')' keeps the rest.
    if (!body.empty() && body.front() == '(') {
      body.remove_prefix(1);
      if (!body.empty() && body.back() == ')') body.remove_suffix(1);
    }
    if (!card_names.insert(c.name).second) return std::nullopt;  // ngspice keeps the first definition
    // In an analysis limited to some devices, the body is kept unparsed, and finish() parses only
    // the cards those devices need.
    if (options_.analysis && !options_.devices.empty()) {
      c.deferred = true;
      c.body = std::string(body);
      c.statement = s;
      cards.push_back(std::move(c));
      return std::nullopt;
    }
    auto a = parse_assignments(body);
    if (!a) {
      // A card that is not nmos or pmos and cannot be parsed is kept with no values, so its name
      // is still known as some other model. A MOS card that cannot be parsed is an error strictly,
      // and in an analysis it is passed over without being kept.
      if (c.type != "nmos" && c.type != "pmos") {
        c.values.clear();
        cards.push_back(std::move(c));
        if (options_.analysis && mentions_random_function(body)) unread_random.push_back(at + ": " + s);
        return std::nullopt;
      }
      return unreadable(at + ": " + std::move(a).error() + " in .model " + c.name, s, at);
    }
    c.values = std::move(*a);
    cards.push_back(std::move(c));
    return std::nullopt;
  }
};

// One expression, strict or lenient, tracing its draws.
Result<Traced, std::string> evaluate(std::string_view text, const TracedLookup& lookup, const DrawSink& sink,
                                     bool lenient, const FuncTable* funcs) {
  return ExprParser(text, lookup, &sink, lenient, funcs).run();
}

// Returns the new draw's index, the number that traced values carry.
int add_draw(std::vector<RandomDraw>& draws, std::string_view function, std::string_view call, double spread,
             std::string param, std::string where, std::string at, std::string_view expr) {
  draws.push_back({std::string(function), std::string(call), spread, std::move(param), std::move(where),
                   std::move(at), std::string(expr)});
  return static_cast<int>(draws.size()) - 1;
}

// A value an analysis could not read: unknown, and reached by a draw of unknown spread
// when its text calls a random function.
Traced unread_value(std::vector<RandomDraw>& draws, std::string_view text, std::string param,
                    std::string where, std::string at) {
  // Example: an unread "agauss(x, 1, 3" in an analysis gives NaN reached by a new draw of unknown
  // spread, while an unread "w*" gives NaN with no draw.
  if (!mentions_random_function(text)) return {std::numeric_limits<double>::quiet_NaN(), -1};
  return {std::numeric_limits<double>::quiet_NaN(),
          add_draw(draws, "random function", text, std::numeric_limits<double>::quiet_NaN(), std::move(param),
                   std::move(where), std::move(at), text)};
}

// Evaluates the global parameters lazily, each once, in dependency order, with the draws
// that reach each. In an analysis a value that cannot be evaluated is unknown (NaN).
class ParamEvaluator {
 public:
  ParamEvaluator(const std::map<std::string, DeckReader::ParamDef>& defs, std::vector<RandomDraw>& draws,
                 bool analysis, const FuncTable* funcs)
      : defs_(defs), draws_(draws), analysis_(analysis), funcs_(funcs) {}

  Result<Traced, std::string> get(const std::string& name) {
    // Each parameter is evaluated once and memoized. The names it uses are evaluated first through
    // this same get(), so dependency order follows from the recursion.
    if (auto it = done_.find(name); it != done_.end()) return it->second;
    auto d = defs_.find(name);
    if (d == defs_.end()) return err("unknown parameter '" + name + "'");
    // A name already being evaluated is a cycle: "a = b" with "b = a" fails on the second lookup
    // of a.
    if (!active_.insert(name).second) return err("parameter '" + name + "' depends on itself");
    const DeckReader::ParamDef& def = d->second;
    const std::string where = "parameter " + name + " = '" + def.expr + "'";
    TracedLookup lookup = [this](const std::string& n) { return get(n); };
    // Draws met while evaluating are recorded under this parameter's name, text and location.
    DrawSink sink = [&](std::string_view fn, std::string_view call, double spread) {
      return add_draw(draws_, fn, call, spread, name, where, def.at, def.expr);
    };
    auto v = evaluate(def.expr, lookup, sink, analysis_, funcs_);
    active_.erase(name);
    // In an analysis, a failed value becomes NaN, with a draw of unknown spread when its text
    // calls a random function, and is memoized like any other.
    if (!v && analysis_) v = unread_value(draws_, def.expr, name, where, def.at);
    if (!v) {
      std::string m = std::move(v).error();
      // An inner parameter's message already says where it stands.
      if (m.rfind("parameter ", 0) != 0) m = where + " (" + def.at + "): " + m;
      return err(std::move(m));
    }
    done_[name] = *v;
    return *v;
  }
  ParamTable values() const {
    ParamTable out;
    // done_ is already sorted by name, so each insertion goes at the end.
    for (const auto& [name, v] : done_) out.emplace_hint(out.end(), name, v.value);
    return out;
  }
  std::map<std::string, int> draws() const {
    std::map<std::string, int> out;
    for (const auto& [name, v] : done_)
      if (v.draw >= 0) out.emplace_hint(out.end(), name, v.draw);
    return out;
  }

 private:
  const std::map<std::string, DeckReader::ParamDef>& defs_;
  std::vector<RandomDraw>& draws_;
  bool analysis_;
  const FuncTable* funcs_;
  std::map<std::string, Traced> done_;
  std::set<std::string> active_;
};

// The card names an analysis of `devices` needs: the devices' own, and every word of the
// lines of the subcircuits among them, followed into the subcircuits those words name.
std::set<std::string> wanted_models(const std::vector<std::string>& devices,
                                    const std::vector<SubcircuitText>& subcircuits) {
  // A worklist over names: each device name, then every operand word of each line of a named
  // subcircuit, so node and instance names enter the set as well. Each name is expanded once, so
  // subcircuits that name each other end.
  std::map<std::string, const SubcircuitText*> by_name;
  for (const auto& sub : subcircuits) by_name.emplace(sub.name, &sub);
  std::set<std::string> out;
  std::vector<std::string> todo;
  for (const auto& d : devices) todo.push_back(ascii_lower(d));
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (!out.insert(name).second) continue;
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    for (const auto& [line, at] : it->second->body)
      for (const auto& w : operand_words(line)) todo.push_back(ascii_lower(unquote(w)));
  }
  return out;
}

// A card of a family in `wanted`: its name, or its name without a `.<digits>` bin suffix.
bool is_wanted(const std::set<std::string>& wanted, const std::string& card) {
  // Example with wanted {nch}: "nch" and "nch.3" are wanted, while "nch.a" and "nch." are not.
  if (wanted.count(card)) return true;
  const std::size_t dot = card.rfind('.');
  if (dot == std::string::npos || dot + 1 == card.size()) return false;
  for (std::size_t k = dot + 1; k < card.size(); k++)
    if (!expr_digit(card[k])) return false;
  return wanted.count(card.substr(0, dot)) > 0;
}

Result<ModelDeck> finish(DeckReader& reader) {
  auto fail = [](std::string m) { return Error(ErrorCode::Bsim4Model, std::move(m)); };
  const bool analysis = reader.options().analysis;
  // All parameters are evaluated before any card, in name order; strictly, one that fails stops
  // the read even if no card uses it.
  const std::set<std::string> wanted = wanted_models(reader.options().devices, reader.subcircuits);
  ModelDeck deck;
  deck.files = reader.files;
  deck.funcs = reader.funcs;
  const FuncTable* funcs = analysis ? &deck.funcs : nullptr;
  ParamEvaluator params(reader.defs, deck.draws, analysis, funcs);
  for (const auto& [name, def] : reader.defs) {
    auto v = params.get(name);
    if (!v) return err(fail(std::move(v).error()));
  }
  deck.params = params.values();
  deck.param_draws = params.draws();
  if (analysis)
    for (const auto& [name, def] : reader.defs)
      deck.param_texts.emplace_hint(deck.param_texts.end(), name, def.expr);
  TracedLookup lookup = [&](const std::string& n) { return params.get(n); };
  for (auto& raw : reader.cards) {
    bool mos = raw.type == "nmos" || raw.type == "pmos";
    // A deferred card is parsed only when it is wanted. A failing body that calls a random
    // function is noted and skipped, and a failing MOS body is skipped. Any other failing card
    // goes on with no values and is listed among other_models.
    if (raw.deferred) {
      if (!is_wanted(wanted, raw.name)) continue;
      auto a = parse_assignments(raw.body);
      if (a) {
        raw.values = std::move(*a);
      } else if (mentions_random_function(raw.body)) {
        reader.unread_random.push_back(raw.at + ": " + raw.statement);
        continue;
      } else if (mos) {
        continue;
      }
    }
    auto value = [&](const Assignment& a) -> Result<Traced, std::string> {
      // An unquoted plain number is taken as it is, with no draw. Anything else is evaluated, with
      // its draws recorded under this card and parameter.
      if (!a.quoted)
        if (auto v = parse_spice_number(a.value)) return Traced{*v, -1};
      const std::string where = "model " + raw.name + " parameter " + a.name + " = '" + a.value + "'";
      DrawSink sink = [&](std::string_view fn, std::string_view call, double spread) {
        return add_draw(deck.draws, fn, call, spread, "", where, raw.at, a.value);
      };
      auto v = evaluate(a.value, lookup, sink, analysis, funcs);
      if (!v && analysis) return unread_value(deck.draws, a.value, "", where, raw.at);
      if (!v) return err(where + " (" + raw.at + "): " + std::move(v).error());
      return *v;
    };
    std::vector<ModelDeck::ModelDraw> reached;
    std::optional<double> level;
    // The level is evaluated first, and a later level assignment overrides an earlier one.
    for (const auto& a : raw.values)
      if (a.name == "level" && mos) {
        auto v = value(a);
        if (!v) return err(fail(std::move(v).error()));
        level = v->value;
      }
    // Only nmos or pmos cards of level 14 or 54 become BSIM4 cards. Others are described for
    // select_card's message, for example "pmos level 49 at f.lib:3" or "nmos level 1 (no level
    // given) at f.lib:3".
    if (!mos || !level || (*level != 14.0 && *level != 54.0)) {
      char buf[64];
      if (level)
        std::snprintf(buf, sizeof buf, " level %g", *level);
      else
        std::snprintf(buf, sizeof buf, "%s", mos ? " level 1 (no level given)" : "");
      deck.other_models[raw.name] = raw.type + buf + " at " + raw.at;
      // Not evaluated for use; an analysis still needs to know what draws reach it.
      if (analysis)
        for (const auto& a : raw.values)
          if (auto v = value(a); v && v->draw >= 0) reached.push_back({a.name, a.value, v->draw});
      if (!reached.empty()) deck.model_draws[raw.name] = std::move(reached);
      continue;
    }
    Bsim4ModelCard card;
    card.name = raw.name;
    card.model_type = raw.type;
    card.origin = raw.at;
    for (const auto& a : raw.values) {
      // version stays text and is not evaluated; every other value goes into params in card order.
      if (a.name == "version") {
        card.version = a.value;
        continue;
      }
      auto v = value(a);
      if (!v) return err(fail(std::move(v).error()));
      if (v->draw >= 0) reached.push_back({a.name, a.value, v->draw});
      card.params.emplace_back(a.name, v->value);
      // The bin bounds are also kept on their own for select_card; a bound assigned twice keeps
      // its last value.
      if (a.name == "lmin")
        card.lmin = v->value;
      else if (a.name == "lmax")
        card.lmax = v->value;
      else if (a.name == "wmin")
        card.wmin = v->value;
      else if (a.name == "wmax")
        card.wmax = v->value;
    }
    if (!reached.empty()) deck.model_draws[raw.name] = std::move(reached);
    deck.cards.push_back(std::move(card));
  }
  deck.unread_random = std::move(reader.unread_random);
  deck.subcircuits = std::move(reader.subcircuits);
  deck.scaled = reader.scaled;
  // unread_random also holds the deferred cards noted above.
  return deck;
}

}  // namespace

Result<ModelDeck> read_model_deck(std::string_view text, std::string_view origin, const std::string& base_dir,
                                  ReadOptions options) {
  // The text is read as given, named origin both in messages and as its identity, and its includes
  // resolve against base_dir. It is not listed in files.
  DeckReader reader(options);
  auto r = reader.read(fmt::utf8_lossy(text), std::string(origin), std::string(origin), base_dir,
                       std::nullopt, "");
  if (r) return err(Error(ErrorCode::Bsim4Model, std::move(*r)));
  return finish(reader);
}

Result<ModelDeck> read_model_file(const std::string& path, std::optional<std::string_view> section) {
  // Reads with default options. The file itself is listed first in files and is the base for its
  // includes, and a section, when given, restricts reading to that .lib section.
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  DeckReader reader;
  reader.files.push_back(absolute_of(path));
  std::optional<std::string> sec;
  if (section) sec = std::string(*section);
  auto r = reader.read(*text, path, absolute_of(path), parent_dir(absolute_of(path)), sec, "");
  if (r) return err(Error(ErrorCode::Bsim4Model, std::move(*r)));
  return finish(reader);
}

namespace {

std::string range_text(const std::optional<double>& lo, const std::optional<double>& hi) {
  // A missing bound prints as "?", as in "1e-07..?".
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s..%s", lo ? fmt_g(*lo).c_str() : "?", hi ? fmt_g(*hi).c_str() : "?");
  return buf;
}

// ngspice's comparison of a dimension with a bin bound: equal within 1e-9 (metres).
bool bin_contains(double v, double lo, double hi) {
  // Both ends count, within 1e-9: l = 1e-7 lies in a bin of 1e-7..2e-7 and in one of 5e-8..1e-7,
  // and select_in takes the first such card in deck order.
  auto eq = [](double a, double b) { return std::fabs(a - b) < 1e-9; };
  return eq(v, lo) || eq(v, hi) || (lo < v && v < hi);
}

bool bin_member(const std::string& card, const std::string& want) {
  // Example with want "nch": "nch.12" is a member; "nch.", "nch", "nchx.1" and "nch.a" are not.
  if (card.size() < want.size() + 2 || card.compare(0, want.size(), want) != 0 || card[want.size()] != '.')
    return false;
  for (std::size_t k = want.size() + 1; k < card.size(); k++)
    if (!expr_digit(card[k])) return false;
  return true;
}

Result<const Bsim4ModelCard*, std::string> select_in(const std::vector<Bsim4ModelCard>& cards,
                                                     const std::map<std::string, std::string>* others,
                                                     std::string_view name, double w, double l) {
  // The search runs in this order: a BSIM4 card of exactly this name; then a non-BSIM4 card of
  // that name, which is an error saying what it is; then the bins named name.<digits> whose L and
  // W ranges contain l and w.
  std::string want = ascii_lower(trim(name));
  std::string size = "W=" + fmt_g(w) + " L=" + fmt_g(l);
  for (const auto& c : cards)
    if (c.name == want) return &c;
  if (others) {
    if (auto it = others->find(want); it != others->end())
      return err("model '" + want + "' is " + it->second + ", not a BSIM4 card (level 14 or 54)");
  }
  std::string bins, unbinned;
  for (const auto& c : cards) {
    if (!bin_member(c.name, want)) continue;
    // A member without all four bounds cannot be chosen by size and is only named in the message.
    if (!c.lmin || !c.lmax || !c.wmin || !c.wmax) {
      unbinned += (unbinned.empty() ? "" : ", ") + c.name;
      continue;
    }
    if (bin_contains(l, *c.lmin, *c.lmax) && bin_contains(w, *c.wmin, *c.wmax)) return &c;
    bins += (bins.empty() ? "" : "; ") + c.name + " L " + range_text(c.lmin, c.lmax) + " W " +
            range_text(c.wmin, c.wmax);
  }
  if (others)
    for (const auto& [n, what] : *others)
      if (bin_member(n, want)) unbinned += (unbinned.empty() ? "" : ", ") + n + " (" + what + ")";
  if (!bins.empty() || !unbinned.empty()) {
    std::string m = "no bin of model '" + want + "' covers " + size;
    if (!bins.empty()) m += "; bins: " + bins;
    if (!unbinned.empty())
      m += "; not binnable (lmin, lmax, wmin and wmax not all given, or not BSIM4): " + unbinned;
    return err(std::move(m));
  }
  std::string known;
  std::size_t n = 0;
  for (const auto& c : cards) {
    // At most 12 card names are listed, followed by ", ...".
    if (n++ == 12) {
      known += ", ...";
      break;
    }
    known += (known.empty() ? "" : ", ") + c.name;
  }
  return err("model '" + want + "' (" + size + ") is not defined" +
             (known.empty() ? std::string("; no BSIM4 cards were read") : "; BSIM4 cards: " + known));
}

}  // namespace

// The deck's non-BSIM4 cards take part, so a name of another level is reported as such.
Result<const Bsim4ModelCard*, std::string> select_card(const ModelDeck& deck, std::string_view name, double w,
                                                       double l) {
  return select_in(deck.cards, &deck.other_models, name, w, l);
}

Result<const Bsim4ModelCard*, std::string> select_card(const std::vector<Bsim4ModelCard>& cards,
                                                       std::string_view name, double w, double l) {
  // Without other models, a name not among these cards is reported as not defined, or as having no
  // covering bin.
  return select_in(cards, nullptr, name, w, l);
}

Result<std::vector<Bsim4ModelCard>> parse_lib_file(const std::string& path) {
  auto d = read_model_file(path);
  if (!d) return err(std::move(d).error());
  // Only the BSIM4 cards are returned; parameters and other models are dropped.
  return std::move(d->cards);
}

Result<std::vector<Bsim4ModelCard>> parse_lib_file_section(const std::string& path,
                                                           std::string_view section) {
  auto d = read_model_file(path, section);
  if (!d) return err(std::move(d).error());
  return std::move(d->cards);
}

std::optional<SubcircuitDefaults> extract_subcircuit_defaults_from_lines(
    const std::vector<std::string>& lines, std::string_view name) {
  std::string want = ascii_lower(name);
  // The first .subckt line naming this subcircuit, ignoring case, is the header; when there is
  // none the result is nullopt.
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (!starts_with_ascii_ci(lines[i], ".subckt")) continue;
    auto toks = tokens(lines[i]);
    if (toks.size() >= 2 && ascii_lower(toks[1]) == want) {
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
    std::string key = ascii_lower(tok.substr(0, eq));
    // Header tokens after the name of the form key=value, with quotes around the value stripped.
    // Keys that look like terminals (d, nd, b1) are skipped. What the empty table can evaluate
    // goes to values, and other non-empty text to expressions.
    std::string_view value = strip_char(tok.substr(eq + 1), '\'');
    if (is_terminal_like(key, true)) continue;
    if (auto v = parse_value(value, empty))
      d.values[key] = *v;
    else if (!value.empty())
      d.expressions[key] = std::string(value);
  }
  for (std::size_t i = header + 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (starts_with_ascii_ci(line, ".ends")) break;
    // .param lines in the body add values with emplace, so a header value of the same name wins.
    // Names that need other parameters fail against the empty table and are dropped.
    if (starts_with_ascii_ci(line, ".param")) {
      for (auto& [k, v] : parse_key_value_pairs(std::string_view(line).substr(6), empty))
        d.values.emplace(k, v);
      continue;
    }
    if (line[0] == '.' || line[0] == '*') continue;
    // The model comes from the first device line that yields one: its first later token without
    // '=' that does not look like a terminal. For example, "m1 d g s b nch w=1u" gives nch.
    if (!d.device_model.empty()) continue;
    auto toks = tokens(line);
    for (std::size_t k = 1; k < toks.size(); k++) {
      if (toks[k].find('=') != std::string_view::npos) continue;
      if (is_terminal_like(toks[k], false)) continue;
      d.device_model = ascii_lower(toks[k]);
      break;
    }
  }
  return d;
}

ParamList SubcircuitDefaults::compute_instance_params(double w, double /*l*/, double c, double d) const {
  // Starts from the numeric defaults. Each geometry key left as an expression is then computed
  // from w, c, d and the numeric dmcg, dmci and xw, each 0 when absent, with weff = xw/d + w/c and
  // e = dmci + c*dmcg. c and d must be non-zero.
  ParamList out(values.begin(), values.end());
  auto value = [&](const char* k, double fallback) {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  };
  double dmcg = value("dmcg", 0.0), dmci = value("dmci", 0.0), xw = value("xw", 0.0);
  double weff = xw / d + w / c;
  double e = dmci + c * dmcg;
  // Example: w = 1e-6, c = 2, d = 1, xw = 0 and dmcg = dmci = 1e-7 give weff = 5e-7 and e = 3e-7.
  // Then ad = 1.5e-13, pd = 3*5e-7 + 6e-7 = 2.1e-6, nrd = 1e-7/2/5e-7 = 0.1 and sd = 2e-7. sa and
  // sb take a numeric default of their own name, else 4.05e-7, divided by d. Other expression keys
  // are left out.
  for (const auto& [key, text] : expressions) {
    if (key == "ad" || key == "as")
      out.emplace_back(key, e / d * weff);
    else if (key == "pd" || key == "ps")
      out.emplace_back(key, (c + 1) * weff + 2 * e / d);
    else if (key == "nrd" || key == "nrs")
      out.emplace_back(key, dmcg / d / c / weff);
    else if (key == "sd")
      out.emplace_back(key, 2 * dmcg / d);
    else if (key == "sa")
      out.emplace_back(key, value("sa", 4.05e-7) / d);
    else if (key == "sb")
      out.emplace_back(key, value("sb", 4.05e-7) / d);
  }
  return out;
}

// ---- files -------------------------------------------------------------------

Result<std::string> read_text_file(const std::string& path) {
  // A regular file only (a FIFO or device is refused without waiting on it), of bounded size.
  auto bytes = read_file(path, spice::kMaxModelFilesBytes);
  // Errors keep the message and the OS error number; the text is returned as lossy UTF-8.
  if (!bytes) return err(Error(ErrorCode::Bsim4Io, bytes.error().message, bytes.error().os_errno));
  return fmt::utf8_lossy(std::move(bytes).value());
}

Result<std::optional<SubcircuitDefaults>> parse_subcircuit_defaults(const std::string& path,
                                                                    std::string_view subckt) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  // The statements of the whole file, with continuation lines joined, are searched.
  return extract_subcircuit_defaults_from_lines(read_lines(*text), subckt);
}

Result<std::optional<SubcircuitDefaults>> parse_subcircuit_defaults_section(const std::string& path,
                                                                            std::string_view subckt,
                                                                            std::string_view section) {
  auto text = read_text_file(path);
  if (!text) return err(std::move(text).error());
  auto all = read_lines(*text);
  std::set<std::string> visited;
  std::vector<std::string> lines;
  // Only the section's lines are searched, with quoted .lib references inside it followed within
  // this same file.
  collect_section_recursive(all, section, visited, lines);
  return extract_subcircuit_defaults_from_lines(lines, subckt);
}

}  // namespace valko::bsim4
