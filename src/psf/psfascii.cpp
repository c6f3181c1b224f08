#include "psf/psfascii.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::psf {

namespace {

using K = Tok::Kind;
using Tag = AsciiTypeKind::Tag;

std::string char_debug(std::string_view text, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  std::string body;
  switch (c) {
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\0': body = "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        body = buf;
      } else if (c < 0x80) {
        body.push_back(static_cast<char>(c));
      } else {
        // The whole UTF-8 character (the text was checked to be valid UTF-8).
        body = std::string(text.substr(at, fmt::utf8_next(text, at).len));
      }
  }
  return "'" + body + "'";
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// NaN and infinity as simulators print them in values ("nan", "NaN", "inf").
std::optional<double> special_number(std::string_view w) {
  if (fmt::iequals_ascii(w, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (fmt::iequals_ascii(w, "inf") || fmt::iequals_ascii(w, "infinity"))
    return std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Rust-style signed 64-bit parse: optional sign, then at least one decimal digit.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  std::uint64_t mag = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < t.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  if (neg)
    return mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// A decimal literal as the scanner takes it (sign, digits and points, optional exponent).
// from_chars accepts exactly the well-formed ones: at least one digit, at most one point,
// digits after an exponent mark.
std::optional<double> parse_f64(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  const char* end = body.data() + body.size();
  auto r = std::from_chars(body.data(), end, v);
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero or a subnormal, as strtod rounds.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Eight ASCII digits at `p`, the first the most significant, as one number: a few
// multiplications that each combine neighbouring lanes instead of eight dependent steps.
bool eight_digits(const char* p, std::uint32_t& out) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
  // Every byte in '0'..'9': its high nibble is 3 and adding 6 does not carry out of the nibble.
  if ((v & kHigh) != kZeros || ((v + 0x0606060606060606ull) & kHigh) != kZeros) return false;
  v -= kZeros;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;    // pairs of digits in 16-bit lanes
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;  // groups of four in 32-bit lanes
  out = static_cast<std::uint32_t>((v * 10000 + (v >> 32)) & 0xFFFFFFFFull);
  return true;
}

// How many of the eight bytes at `p` are digits before the first one that is not (0 to 8).
std::size_t leading_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
  // A byte is a digit when both its nibble tests give 3; any other bit marks a non-digit.
  std::uint64_t bad = ((v & kHigh) ^ kZeros) | (((v + 0x0606060606060606ull) & kHigh) ^ kZeros);
  return bad == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(bad)) / 8;
}

// The common numbers, read in one pass: a decimal with at most 19 digits whose value is an
// integer below 2^53 times a power of ten within 10^±22. Such a value is one exactly
// rounded product or quotient of two exact doubles, so it equals what from_chars gives.
// Returns false, having decided nothing, for anything else (the caller reads it the long way).
bool quick_number(const char* s, std::size_t n, std::size_t i, Tok& t, std::size_t& end) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t j = i;
  bool neg = false;
  if (s[j] == '+' || s[j] == '-') neg = s[j++] == '-';
  // Digits into m (which wraps past 19 digits; such numbers are refused below).
  static constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  char buf8[8];
  std::uint64_t m = 0;
  auto digits_into_m = [&] {
    std::uint32_t eight = 0;
    while (j + 8 <= n && eight_digits(s + j, eight)) {
      m = m * 100000000u + eight;
      j += 8;
    }
    // Fewer than eight digits left: take the run at the front of the next eight bytes at
    // once, the bytes after it replaced by leading '0's.
    if (j + 8 <= n) {
      std::size_t k = leading_digits(s + j);
      if (k > 0) {
        std::uint64_t v;
        std::memcpy(&v, s + j, 8);
        v = (v << (8 * (8 - k))) | (0x3030303030303030ull >> (8 * k));
        std::memcpy(buf8, &v, 8);
        eight_digits(buf8, eight);
        m = m * kPow10Int[k] + eight;
        j += k;
      }
      return;
    }
    while (j < n && is_digit(static_cast<unsigned char>(s[j])))
      m = m * 10 + static_cast<unsigned>(s[j++] - '0');
  };
  const std::size_t int_start = j;
  digits_into_m();
  std::size_t digits = j - int_start, frac = 0;
  bool point = false;
  if (j < n && s[j] == '.') {
    point = true;
    const std::size_t frac_start = ++j;
    digits_into_m();
    frac = j - frac_start;
    digits += frac;
    if (j < n && s[j] == '.') return false;
  }
  if (digits == 0 || digits > 19) return false;
  bool exponent = false;
  int e = 0;
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    exponent = true;
    ++j;
    bool eneg = false;
    if (j < n && (s[j] == '+' || s[j] == '-')) eneg = s[j++] == '-';
    const std::size_t exp_start = j;
    while (j < n && is_digit(static_cast<unsigned char>(s[j])) && j - exp_start < 5)
      e = e * 10 + (s[j++] - '0');
    if (j == exp_start || (j < n && is_digit(static_cast<unsigned char>(s[j])))) return false;
    if (eneg) e = -e;
  }
  if (!point && !exponent) {
    if (digits > 18) return false;
    t = Tok::integer(neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m));
    end = j;
    return true;
  }
  long e10 = static_cast<long>(e) - static_cast<long>(frac);
  double v = 0;
  if (m != 0) {
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    while ((m > kExact || e10 < -22 || e10 > 22) && m % 10 == 0) m /= 10, ++e10;
    if (m > kExact || e10 < -22 || e10 > 22) return false;
    v = e10 >= 0 ? static_cast<double>(m) * kPow10[e10] : static_cast<double>(m) / kPow10[-e10];
  }
  t = Tok::real(neg ? -v : v);
  end = j;
  return true;
}

// The number token that starts at s[i] (a digit, '.', '+' or '-'). Sets `end` past its
// text and returns false when that text is not a number.
bool scan_number(std::string_view sv, std::size_t i, Tok& t, std::size_t& end) {
  const char* s = sv.data();
  const std::size_t n = sv.size();
  if (quick_number(s, n, i, t, end)) return true;
  std::size_t j = i;
  bool plain = true;  // no '.', 'e' or 'E' taken
  if (s[j] == '+' || s[j] == '-') {
    ++j;
    // A signed infinity or NaN ("-inf"): the sign and the word make one number.
    if (j < n && is_alpha(static_cast<unsigned char>(s[j]))) {
      std::size_t k = j;
      while (k < n && is_word_char(static_cast<unsigned char>(s[k]))) ++k;
      if (auto v = special_number(sv.substr(j, k - j))) {
        t = Tok::real(s[i] == '-' ? -*v : *v);
        end = k;
        return true;
      }
    }
  }
  while (j < n && (is_digit(static_cast<unsigned char>(s[j])) || s[j] == '.')) plain &= s[j++] != '.';
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    plain = false;
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    while (j < n && is_digit(static_cast<unsigned char>(s[j]))) ++j;
  }
  end = j;
  std::string_view text = sv.substr(i, j - i);
  if (plain) {
    if (auto iv = parse_i64(text)) {
      t = Tok::integer(*iv);
      return true;
    }
  }
  auto rv = parse_f64(text);
  if (!rv) return false;
  t = Tok::real(*rv);
  return true;
}

// Turns the text into tokens one at a time, so that a large file is never held twice.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token into `t` (an escaped string is unescaped into `buf`); false at the end
  // of the text or at a bad character or number, whose error is then kept in error().
  bool lex(Tok& t, std::string& buf) {
    const char* s = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = i_;
    for (;;) {
      while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
      if (i < n && (s[i] == '#' || (s[i] == '/' && i + 1 < n && s[i + 1] == '/'))) {
        const void* nl = std::memchr(s + i, '\n', n - i);
        i = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) + 1 : n;
        continue;
      }
      break;
    }
    start_ = i;
    if (i >= n) {
      i_ = n;
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && s[j] != '"' && s[j] != '\\') ++j;
      if (j >= n || s[j] == '"') {
        t = Tok::make(K::String, s_.substr(i + 1, j - i - 1));
        i_ = j < n ? j + 1 : n;
        return true;
      }
      buf.assign(s + i + 1, j - i - 1);
      while (j < n && s[j] != '"') {
        if (s[j] == '\\') {
          if (j + 1 >= n) {
            buf.push_back('\\');
            ++j;
            break;
          }
          char e = s[j + 1];
          buf.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
          j += 2;
        } else {
          buf.push_back(s[j++]);
        }
      }
      t = Tok::make(K::String, buf);
      i_ = j < n ? j + 1 : n;
      return true;
    }
    if (is_digit(c) || c == '.' || c == '+' || c == '-') {
      std::size_t end;
      if (!scan_number(s_, i, t, end)) {
        return fail(psf_error::format("bad numeric " + fmt::debug_quote(s_.substr(i, end - i)) +
                                      ": invalid float literal"));
      }
      i_ = end;
      return true;
    }
    if (c == '(' || c == ')' || c == '*') {
      t = Tok::make(c == '(' ? K::LParen : c == ')' ? K::RParen : K::Star);
      i_ = i + 1;
      return true;
    }
    if (is_alpha(c) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      t = Tok::make(K::Word, s_.substr(i, j - i));
      i_ = j;
      return true;
    }
    return fail(
        psf_error::format("unexpected character " + char_debug(s_, i) + " at byte " + std::to_string(i)));
  }

  const std::optional<Error>& error() const { return error_; }
  std::string_view text() const { return s_; }
  // Where the last token lexed (or the end of the text) starts.
  std::size_t token_start() const { return start_; }
  // Continues at byte `pos` (after an error, stays at the end).
  void seek(std::size_t pos) {
    if (!error_) i_ = pos;
  }

  // Tokenizes the rest of the text only to find a bad character or number in it.
  void drain() {
    Tok t;
    std::string buf;
    while (lex(t, buf)) {
    }
  }

 private:
  bool fail(Error e) {
    error_ = std::move(e);
    i_ = s_.size();
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0, start_ = 0;
  std::optional<Error> error_;
};

// A token stream with one token of look-ahead. next() hands out tokens from a small ring,
// so a token (and its unescaped text) stays valid for kSlots - 1 further next() calls.
class TokenStream {
 public:
  explicit TokenStream(std::string_view text) : lex_(text) { fill(); }

  const Tok* peek() const { return has_ ? &ring_[at_] : nullptr; }
  const Tok* next() {
    if (!has_) return nullptr;
    const Tok* t = &ring_[at_];
    ++index_;
    at_ = (at_ + 1) % kSlots;
    fill();
    return t;
  }
  // Tokens handed out so far: the index of the next token; the token count at the end.
  std::size_t index() const { return index_; }

  // Whether at least `n` tokens remain (the look-ahead included). When fewer do, `left`
  // is their exact number. Scans ahead on a copy of the tokenizer; a tokenizer error found
  // there is kept, since it decides the outcome of the whole parse.
  bool has_at_least(std::uint64_t n, std::size_t& left) {
    left = has_ ? 1 : 0;
    if (left >= n) return true;
    Lexer ahead = lex_;
    Tok t;
    std::string buf;
    while (left < n && ahead.lex(t, buf)) ++left;
    if (ahead.error()) lex_ = ahead;
    return left >= n;
  }

  Lexer& lexer() { return lex_; }

  // Byte offset of the look-ahead token (the end of the text when there is none): where a
  // reader that scans the text itself starts.
  std::size_t lookahead_start() const { return la_start_; }
  // Drops the look-ahead and goes on at byte `pos`, `tokens` tokens further on.
  void resume_at(std::size_t pos, std::size_t tokens) {
    index_ += tokens;
    lex_.seek(pos);
    fill();
  }

 private:
  void fill() {
    has_ = lex_.lex(ring_[at_], bufs_[at_]);
    la_start_ = lex_.token_start();
  }

  static constexpr std::size_t kSlots = 4;
  Lexer lex_;
  Tok ring_[kSlots];
  std::string bufs_[kSlots];
  std::size_t at_ = 0;
  bool has_ = false;
  std::size_t index_ = 0;
  std::size_t la_start_ = 0;
};

std::string_view units_of(const PropertyBlock& props) {
  const std::string* u = props.find_string("units");
  return u ? std::string_view(*u) : std::string_view{};
}

// One struct-free piece of a value and the column it fills.
struct Leaf {
  const AsciiTypeKind* kind;  // nullptr: no declared type
  std::size_t column;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : ts_(text) {}

  TokenStream& tokens() { return ts_; }
  const Tok* peek() const { return ts_.peek(); }
  bool peek_is(K k) const { return ts_.peek() && ts_.peek()->kind == k; }
  bool peek_word(std::string_view w) const { return peek_is(K::Word) && ts_.peek()->text == w; }
  const Tok* next() { return ts_.next(); }
  std::size_t index() const { return ts_.index(); }

  Error at_error(std::string what, const Tok* t, std::size_t idx) const {
    return psf_error::format(what + ", got " + tok_debug(t) + " at token " + std::to_string(idx));
  }

  Status<> expect_word(std::string_view kw) {
    std::size_t idx = index();
    const Tok* t = next();
    if (!t || t->kind != K::Word || t->text != kw)
      return err(at_error("expected keyword " + fmt::debug_quote(kw), t, idx));
    return Unit{};
  }

  // The text stays valid for three further next() calls.
  Result<std::string_view> expect_string() {
    std::size_t idx = index();
    const Tok* t = next();
    if (!t || t->kind != K::String) return err(at_error("expected quoted string", t, idx));
    return t->text;
  }

  static std::optional<PropertyValue> prop_value(const Tok* t) {
    if (!t) return std::nullopt;
    switch (t->kind) {
      case K::String: return PropertyValue{std::string(t->text)};
      case K::Int: return PropertyValue{static_cast<std::int32_t>(static_cast<std::uint32_t>(t->i))};
      case K::Real: return PropertyValue{t->r};
      default: return std::nullopt;
    }
  }

  Result<PropertyBlock> parse_prop_block() {
    PropertyBlock block;
    if (!peek_word("PROP")) return block;
    next();
    const Tok* lp = next();
    if (!lp || lp->kind != K::LParen)
      return err(psf_error::format("expected `(` after PROP, got " + tok_debug(lp)));
    for (;;) {
      const Tok* t = next();
      if (t && t->kind == K::RParen) break;
      if (!t || t->kind != K::String)
        return err(psf_error::format("unexpected token in PROP block: " + tok_debug(t)));
      std::string name(t->text);
      const Tok* v = next();
      auto pv = prop_value(v);
      if (!pv) return err(psf_error::format("expected property value, got " + tok_debug(v)));
      block.props.push_back(Property{std::move(name), std::move(*pv)});
    }
    return block;
  }

  // The type keywords after a type's name (or an array's element type).
  Result<AsciiTypeKind> parse_kind(int depth) {
    AsciiTypeKind kind;
    const Tok* kw = next();
    auto is = [&](std::string_view w) { return kw && kw->kind == K::Word && kw->text == w; };
    if (is("INT")) {
      const Tok* w = next();
      if (!w || w->kind != K::Word)
        return err(psf_error::format("expected BYTE/INT after INT, got " + tok_debug(w)));
      kind.tag = Tag::Int;
    } else if (is("FLOAT") || is("COMPLEX")) {
      kind.tag = is("FLOAT") ? Tag::Float : Tag::Complex;
      // SINGLE only says how many digits were printed; the text is read as binary64 either way.
      if (peek_word("SINGLE")) {
        next();
      } else {
        VALKO_TRY(expect_word("DOUBLE"));
      }
    } else if (is("STRING")) {
      if (peek_is(K::Star)) next();
      kind.tag = Tag::String;
    } else if (is("ARRAY")) {
      const Tok* lp = next();
      if (!lp || lp->kind != K::LParen)
        return err(psf_error::format("expected `(` after ARRAY, got " + tok_debug(lp)));
      const Tok* size = next();
      if (!size || (size->kind != K::Star && size->kind != K::Int))
        return err(psf_error::format("expected `*` or a length in ARRAY, got " + tok_debug(size)));
      const Tok* rp = next();
      if (!rp || rp->kind != K::RParen)
        return err(psf_error::format("expected `)` after ARRAY length, got " + tok_debug(rp)));
      VALKO_TRY(nested_ok(depth));
      VALKO_TRY(element, parse_kind(depth + 1));
      kind.tag = Tag::Array;
      kind.members.push_back(AsciiTypeDef{{}, std::move(element), {}});
    } else if (is("STRUCT")) {
      const Tok* lp = next();
      if (!lp || lp->kind != K::LParen)
        return err(psf_error::format("expected `(` after STRUCT, got " + tok_debug(lp)));
      VALKO_TRY(nested_ok(depth));
      kind.tag = Tag::Struct;
      for (;;) {
        const Tok* t = peek();
        if (t && t->kind == K::RParen) {
          next();
          break;
        }
        if (t && t->kind == K::Star) {
          next();
          continue;
        }
        if (!t || t->kind != K::String)
          return err(psf_error::format("unexpected token in STRUCT body: " + tok_debug(t)));
        VALKO_TRY(member, parse_typedef(depth + 1));
        kind.members.push_back(std::move(member));
      }
    } else {
      return err(psf_error::format("unexpected type keyword " + tok_debug(kw) + " in TYPE section"));
    }
    return kind;
  }

  Result<AsciiTypeDef> parse_typedef(int depth) {
    VALKO_TRY(name, expect_string());
    AsciiTypeDef def;
    def.name = std::string(name);
    VALKO_TRY(kind, parse_kind(depth));
    def.kind = std::move(kind);
    VALKO_TRY(props, parse_prop_block());
    def.properties = std::move(props);
    return def;
  }

  Result<AsciiSignalRef> parse_ref() {
    VALKO_TRY(name_view, expect_string());
    std::string name(name_view);
    VALKO_TRY(type_name, expect_string());
    std::string type(type_name);
    VALKO_TRY(props, parse_prop_block());
    return AsciiSignalRef{std::move(name), std::move(type), std::move(props)};
  }

  Result<double> read_number() {
    const Tok* t = next();
    if (t && t->kind == K::Int) return static_cast<double>(t->i);
    if (t && t->kind == K::Real) return t->r;
    if (t && t->kind == K::Word)
      if (auto v = special_number(t->text)) return *v;
    return err(psf_error::format("expected numeric value, got " + tok_debug(t)));
  }

  // A complex value: `(re im)`, or the two numbers without parentheses.
  Result<std::pair<double, double>> read_complex() {
    bool paren = peek_is(K::LParen);
    if (paren) next();
    VALKO_TRY(re, read_number());
    VALKO_TRY(im, read_number());
    if (paren) VALKO_TRY(expect_close("complex value"));
    return std::pair<double, double>{re, im};
  }

  Status<> expect_close(std::string_view what) {
    const Tok* t = next();
    if (!t || t->kind != K::RParen)
      return err(psf_error::format("expected `)` after " + std::string(what) + ", got " + tok_debug(t)));
    return Unit{};
  }

  // Reads one value of `kind` into the columns of `leaves`, starting at `leaf` and moving
  // it past the leaves the value fills.
  Status<> read_value(const AsciiTypeKind* kind, const Leaf*& leaf, std::vector<AsciiColumn>& cols) {
    if (kind && kind->tag == Tag::Struct) {
      // `( member values )`; the parentheses may be left out.
      bool paren = peek_is(K::LParen);
      if (paren) next();
      for (const auto& m : kind->members) VALKO_TRY(read_value(&m.kind, leaf, cols));
      if (paren) VALKO_TRY(expect_close("struct value"));
      return Unit{};
    }
    AsciiColumn& col = cols[(leaf++)->column];
    if (kind && kind->tag == Tag::Array) {
      const Tok* lp = next();
      if (!lp || lp->kind != K::LParen)
        return err(psf_error::format("expected `(` before ARRAY value, got " + tok_debug(lp)));
      const AsciiTypeKind* element = &kind->members.front().kind;
      while (!peek_is(K::RParen)) {
        if (!peek()) return err(psf_error::format("expected `)` after ARRAY value, got None"));
        VALKO_TRY(read_scalar(element, col));
      }
      next();
      return Unit{};
    }
    return read_scalar(kind, col);
  }

  Status<> read_scalar(const AsciiTypeKind* kind, AsciiColumn& col) {
    Tag tag = kind ? kind->tag : Tag::Float;
    switch (tag) {
      case Tag::Complex: {
        VALKO_TRY(z, read_complex());
        if (settle(col, ValueKind::Complex)) {
          col.signal.re.push_back(z.first);
          col.signal.im.push_back(z.second);
        }
        return Unit{};
      }
      case Tag::Int: {
        std::size_t idx = index();
        const Tok* t = next();
        if (!t || t->kind != K::Int) return err(at_error("expected integer", t, idx));
        if (settle(col, ValueKind::Integer)) col.signal.ints.push_back(t->i);
        return Unit{};
      }
      case Tag::String: {
        VALKO_TRY(text, expect_string());
        if (settle(col, ValueKind::Text)) col.signal.text.emplace_back(text);
        return Unit{};
      }
      case Tag::Struct:
      case Tag::Array:  // an array of arrays or structs: its elements are not one signal
        return err(psf_error::format("ARRAY of ARRAY or STRUCT values is not supported"));
      case Tag::Float: break;
    }
    const Tok* t = next();
    double v;
    if (t && t->kind == K::Real) {
      v = t->r;
    } else if (t && t->kind == K::Int) {
      v = static_cast<double>(t->i);
    } else if (t && t->kind == K::String) {
      if (settle(col, ValueKind::Text)) col.signal.text.emplace_back(t->text);
      return Unit{};
    } else if (auto special = t && t->kind == K::Word ? special_number(t->text) : std::nullopt) {
      v = *special;
    } else {
      return err(psf_error::format("expected value, got " + tok_debug(t)));
    }
    if (settle(col, ValueKind::Real)) col.signal.re.push_back(v);
    return Unit{};
  }

 private:
  static Status<> nested_ok(int depth) {
    if (depth >= kMaxAsciiStructDepth)
      return err(psf_error::format("STRUCT types nested deeper than " + std::to_string(kMaxAsciiStructDepth) +
                                   " levels"));
    return Unit{};
  }

  // Whether a value of kind `k` may be stored in `col`: the first value fixes the kind; a
  // value of another kind marks the column mixed and is dropped.
  static bool settle(AsciiColumn& col, ValueKind k) {
    if (col.signal.kind == k && col.filled) return !col.mixed;
    if (!col.filled) {
      col.filled = true;
      col.signal.kind = k;
      return true;
    }
    col.mixed = true;
    return false;
  }

  TokenStream ts_;
};

const AsciiTypeKind* find_kind(const std::vector<AsciiTypeDef>& types, std::string_view name) {
  for (const auto& t : types)
    if (t.name == name) return &t.kind;
  return nullptr;
}

// The columns of the VALUE section, found or made by name.
class Columns {
 public:
  explicit Columns(std::vector<AsciiColumn>& cols) : cols_(cols) {}

  std::size_t get(const std::string& name, const AsciiTypeKind* kind, std::string_view units) {
    auto it = index_.find(name);
    if (it != index_.end()) return it->second;
    AsciiColumn c;
    c.signal.name = name;
    c.signal.units = std::string(units);
    // The declared kind, which the first value may still change (a text in a FLOAT trace);
    // it stands for a signal that never gets a value.
    if (kind && kind->tag == Tag::Array) kind = &kind->members.front().kind;
    Tag tag = kind ? kind->tag : Tag::Float;
    c.signal.kind = tag == Tag::Int       ? ValueKind::Integer
                    : tag == Tag::Complex ? ValueKind::Complex
                    : tag == Tag::String  ? ValueKind::Text
                                          : ValueKind::Real;
    cols_.push_back(std::move(c));
    index_.emplace(name, cols_.size() - 1);
    return cols_.size() - 1;
  }

  // The leaves of a value of `kind` named `name`: one column for a scalar or an array, one
  // per member ("<name>.<member>") for a struct, recursively. `units` is the trace's.
  void leaves(const std::string& name, const AsciiTypeKind* kind, std::string_view units,
              std::vector<Leaf>& out) {
    if (kind && kind->tag == Tag::Struct) {
      for (const auto& m : kind->members) {
        std::string_view mu = units_of(m.properties);
        leaves(name + "." + m.name, &m.kind, mu, out);
      }
      return;
    }
    out.push_back(Leaf{kind, get(name, kind, units)});
  }

 private:
  std::vector<AsciiColumn>& cols_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One trace of the swept VALUE section: a plain trace or a group of them.
struct TracePlan {
  std::string_view name;  // the trace's (or group's) name
  const AsciiTypeKind* kind = nullptr;
  std::size_t first_leaf = 0, leaf_count = 0;
  std::vector<TracePlan> members;  // a group's members
  bool group = false;
};

// The swept VALUE section of a large file is nearly all points of plain numbers under
// names that repeat. This reads such points straight from the text, one whole point at a
// time; at the first thing it does not expect (an escape it cannot follow, a comment, a
// struct, a text, an error of any kind) it takes back what it stored for that point and
// leaves the point to the token parser, so results and errors stay the parser's own.
class FastPoints {
 public:
  FastPoints(std::string_view text, std::string_view sweep, bool complex_sweep,
             const std::vector<TracePlan>& plan, const std::vector<Leaf>& leaves, PsfAscii& out)
      : s_(text.data()),
        n_(text.size()),
        text_(text),
        sweep_(sweep),
        complex_sweep_(complex_sweep),
        cols_(&out.columns),
        sweep_values_(&out.sweep_values) {
    auto add = [&](const TracePlan& t, bool under_group) {
      if (t.leaf_count != 1) return false;
      const Leaf& leaf = leaves[t.first_leaf];
      Tag tag = leaf.kind ? leaf.kind->tag : Tag::Float;
      if (tag != Tag::Float && tag != Tag::Int && tag != Tag::Complex) return false;
      items_.push_back(
          Item{under_group ? std::string_view{} : t.name, tag, leaf.column, false, quoted(t.name)});
      return true;
    };
    usable_ = true;
    for (const auto& t : plan) {
      if (!t.group) {
        usable_ = usable_ && add(t, false);
        continue;
      }
      items_.push_back(Item{t.name, Tag::Float, 0, true, quoted(t.name)});
      for (const auto& m : t.members) usable_ = usable_ && add(m, true);
    }
  }

  bool usable() const { return usable_; }

  // As run(), but a large remainder is read by two threads: this one up to a point start
  // near the middle, another from there on into columns of its own. The second half is
  // kept only when this thread's points end exactly where it began, which proves that it
  // began at a point; otherwise its work is dropped and reading goes on from where this
  // thread stopped.
  std::size_t run_split(std::size_t pos, std::size_t& tokens) {
    constexpr std::size_t kMinBytes = std::size_t{8} << 20;
    if (n_ - pos < kMinBytes || !sweep_quoted_.plain || std::thread::hardware_concurrency() < 2)
      return run(pos, tokens);
    const std::string marker = "\n\"" + std::string(sweep_) + "\"";
    const std::size_t found = text_.find(marker, pos + (n_ - pos) / 2);
    if (found == std::string_view::npos) return run(pos, tokens);
    const std::size_t limit = found + 1;

    std::vector<AsciiColumn> cols(cols_->size());
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const AsciiColumn& a = (*cols_)[k];
      AsciiColumn& b = cols[k];
      b.filled = a.filled;
      b.mixed = a.mixed;
      b.signal.kind = a.signal.kind;
      const std::size_t room = (a.signal.re.capacity() + a.signal.ints.capacity()) / 2;
      if (a.signal.kind == ValueKind::Integer) b.signal.ints.reserve(room);
      if (a.signal.kind == ValueKind::Real || a.signal.kind == ValueKind::Complex) b.signal.re.reserve(room);
      if (a.signal.kind == ValueKind::Complex) b.signal.im.reserve(room);
    }
    std::vector<double> sweep_values;
    sweep_values.reserve(sweep_values_->capacity() / 2);
    FastPoints other = *this;
    other.cols_ = &cols;
    other.sweep_values_ = &sweep_values;
    std::size_t other_tokens = 0, other_end = limit;
    std::thread worker;
    try {
      worker = std::thread([&] { other_end = other.run(limit, other_tokens); });
    } catch (...) {
      return run(pos, tokens);  // no thread to be had: one reader does it all
    }
    std::size_t end = run(pos, tokens, limit);
    worker.join();
    if (end != limit) return end;
    auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    for (std::size_t k = 0; k < cols.size(); ++k) {
      Signal& a = (*cols_)[k].signal;
      const Signal& b = cols[k].signal;
      append(a.re, b.re);
      append(a.im, b.im);
      append(a.ints, b.ints);
    }
    append(*sweep_values_, sweep_values);
    tokens += other_tokens;
    return other_end;
  }

  // Reads whole points from byte `pos` on, but none that starts at or after `limit`;
  // returns where the first point it did not read starts, and adds the tokens it read to
  // `tokens`.
  std::size_t run(std::size_t pos, std::size_t& tokens, std::size_t limit = std::string_view::npos) {
    for (;;) {
      i_ = pos;
      ws();
      pos = i_;
      if (pos >= limit) return pos;
      toks_ = 0;
      if (!point()) {
        undo();
        return pos;
      }
      pushed_.clear();
      pos = i_;
      tokens += toks_;
    }
  }

 private:
  // How a name looks written without escapes. `plain`: it holds no quote or backslash, so
  // a file that writes it so holds exactly its bytes between the quotes. A plain name of
  // up to seven bytes is compared with its closing quote as one masked 8-byte word
  // (`mask` nonzero), little-endian as the digit scanner.
  struct Quoted {
    bool plain = false;
    std::uint64_t word = 0, mask = 0;
  };
  static Quoted quoted(std::string_view name) {
    Quoted q;
    q.plain = name.find_first_of("\"\\") == std::string_view::npos;
    if (!q.plain || name.size() + 1 > 8) return q;
    char b[8] = {};
    std::memcpy(b, name.data(), name.size());
    b[name.size()] = '"';
    std::memcpy(&q.word, b, 8);
    q.mask = name.size() + 1 == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (name.size() + 1))) - 1;
    return q;
  }

  struct Item {
    std::string_view name;  // empty for a group member (its value follows the group's name)
    Tag tag;
    std::size_t column;
    bool group;
    Quoted q;
  };

  bool point() {
    ws();
    if (i_ >= n_ || s_[i_] != '"') return false;
    if (!name(sweep_, sweep_quoted_)) return false;
    double x;
    if (complex_sweep_) {
      double im;
      if (!complex(x, im)) return false;
    } else if (!real(x)) {
      return false;
    }
    for (const auto& item : items_) {
      if (item.group) {
        if (!name(item.name, item.q)) return false;
        continue;
      }
      if (!item.name.empty() && !name(item.name, item.q)) return false;
      AsciiColumn& col = (*cols_)[item.column];
      Signal& sig = col.signal;
      if (!col.filled || col.mixed) return false;
      switch (item.tag) {
        case Tag::Float: {
          double v;
          if (sig.kind != ValueKind::Real || !real(v)) return false;
          sig.re.push_back(v);
          break;
        }
        case Tag::Int: {
          Tok t;
          if (sig.kind != ValueKind::Integer || !number(t) || t.kind != K::Int) return false;
          sig.ints.push_back(t.i);
          break;
        }
        default: {
          double re, im;
          if (sig.kind != ValueKind::Complex || !complex(re, im)) return false;
          sig.re.push_back(re);
          sig.im.push_back(im);
          break;
        }
      }
      pushed_.push_back(item.column);
    }
    sweep_values_->push_back(x);
    return true;
  }

  void undo() {
    for (auto it = pushed_.rbegin(); it != pushed_.rend(); ++it) {
      Signal& sig = (*cols_)[*it].signal;
      if (sig.kind == ValueKind::Integer) {
        sig.ints.pop_back();
      } else {
        sig.re.pop_back();
        if (sig.kind == ValueKind::Complex) sig.im.pop_back();
      }
    }
    pushed_.clear();
  }

  void ws() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // A quoted string equal to `want`, escapes undone as the tokenizer undoes them.
  bool name(std::string_view want, const Quoted& q) {
    ws();
    if (i_ >= n_ || s_[i_] != '"') return false;
    std::size_t j = i_ + 1;
    if (q.mask && n_ - j >= 8) {
      std::uint64_t v;
      std::memcpy(&v, s_ + j, 8);
      if (((v ^ q.word) & q.mask) == 0) {
        i_ = j + want.size() + 1;
        ++toks_;
        return true;
      }
    }
    if (q.plain && n_ - j > want.size() && s_[j + want.size()] == '"' &&
        std::memcmp(s_ + j, want.data(), want.size()) == 0) {
      i_ = j + want.size() + 1;
      ++toks_;
      return true;
    }
    std::size_t k = 0;
    while (j < n_ && s_[j] != '"') {
      char c = s_[j];
      if (c == '\\') {
        if (j + 1 >= n_) return false;
        char e = s_[j + 1];
        c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        j += 2;
      } else {
        ++j;
      }
      if (k >= want.size() || want[k] != c) return false;
      ++k;
    }
    if (j >= n_ || k != want.size()) return false;
    i_ = j + 1;
    ++toks_;
    return true;
  }

  bool number(Tok& t) {
    ws();
    if (i_ >= n_) return false;
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (!is_digit(c) && c != '.' && c != '+' && c != '-') return false;
    std::size_t end;
    if (!scan_number(text_, i_, t, end)) return false;
    i_ = end;
    ++toks_;
    return true;
  }

  bool real(double& v) {
    Tok t;
    if (!number(t)) return false;
    v = t.kind == K::Int ? static_cast<double>(t.i) : t.r;
    return true;
  }

  bool complex(double& re, double& im) {
    ws();
    bool paren = i_ < n_ && s_[i_] == '(';
    if (paren) {
      ++i_;
      ++toks_;
    }
    if (!real(re) || !real(im)) return false;
    if (paren) {
      ws();
      if (i_ >= n_ || s_[i_] != ')') return false;
      ++i_;
      ++toks_;
    }
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_, sweep_;
  Quoted sweep_quoted_ = quoted(sweep_);
  bool complex_sweep_;
  std::vector<AsciiColumn>* cols_;
  std::vector<double>* sweep_values_;
  std::vector<Item> items_;
  bool usable_ = false;
  std::size_t i_ = 0, toks_ = 0;
  std::vector<std::size_t> pushed_;
};

// Sizes the columns for the points that the text after the first one can hold, judged by
// the first point's length, so that they are not copied and grown step by step. A wrong
// guess costs only that growth (or unused address space).
void reserve_points(PsfAscii& out, std::size_t values_start, std::size_t second_point,
                    std::size_t text_size) {
  if (second_point <= values_start || second_point >= text_size) return;
  const std::size_t per_point = second_point - values_start;
  const std::size_t points = (text_size - values_start) / per_point + 1;
  const std::size_t want = points + points / 16;
  out.sweep_values.reserve(want);
  for (auto& c : out.columns) {
    Signal& sig = c.signal;
    if (c.mixed || sig.size() != 1) continue;
    switch (sig.kind) {
      case ValueKind::Integer: sig.ints.reserve(want); break;
      case ValueKind::Complex:
        sig.re.reserve(want);
        sig.im.reserve(want);
        break;
      case ValueKind::Real: sig.re.reserve(want); break;
      case ValueKind::Text: break;
    }
  }
}

Status<> read_swept(Parser& p, PsfAscii& out, std::vector<TracePlan>& plan, const std::vector<Leaf>& leaves) {
  const AsciiSignalRef& sweep = out.sweeps.front();
  const AsciiTypeKind* sweep_kind = find_kind(out.types, sweep.type_name);
  const bool complex_sweep = sweep_kind && sweep_kind->tag == Tag::Complex;
  auto& cols = out.columns;

  // One trace value: the name, then its value.
  auto read_trace = [&](const TracePlan& t) -> Status<> {
    if (!p.peek() || p.peek_word("END"))
      return err(psf_error::format("VALUE section truncated at trace " + fmt::debug_quote(t.name)));
    VALKO_TRY(name, p.expect_string());
    if (name != t.name)
      return err(psf_error::format("expected trace " + fmt::debug_quote(t.name) + ", got " +
                                   fmt::debug_quote(name)));
    const Leaf* leaf = leaves.data() + t.first_leaf;
    return p.read_value(t.kind, leaf, cols);
  };

  FastPoints fast(p.tokens().lexer().text(), sweep.name, complex_sweep, plan, leaves, out);
  bool first = true, split_tried = false;
  const std::size_t values_start = p.tokens().lookahead_start();
  while (p.peek()) {
    if (!first && out.sweep_values.size() == 1)
      reserve_points(out, values_start, p.tokens().lookahead_start(), p.tokens().lexer().text().size());
    // The first point fixes the kinds of the columns; the fast reader takes the rest.
    if (!first && fast.usable()) {
      std::size_t tokens = 0;
      const std::size_t from = p.tokens().lookahead_start();
      std::size_t at = split_tried ? fast.run(from, tokens) : fast.run_split(from, tokens);
      split_tried = true;
      p.tokens().resume_at(at, tokens);
      if (!p.peek()) break;
    }
    first = false;
    if (p.peek_word("END")) break;
    VALKO_TRY(marker, p.expect_string());
    if (marker != sweep.name)
      return err(psf_error::format("expected sweep marker " + fmt::debug_quote(sweep.name) + ", got " +
                                   fmt::debug_quote(marker)));
    double x;
    if (complex_sweep) {
      VALKO_TRY(z, p.read_complex());
      x = z.first;
    } else {
      VALKO_TRY(v, p.read_number());
      x = v;
    }
    out.sweep_values.push_back(x);
    for (const auto& t : plan) {
      if (!t.group) {
        VALKO_TRY(read_trace(t));
        continue;
      }
      // A group's values follow its name, one per member in member order; the members may
      // also come one by one under their own names.
      const Tok* g = p.peek();
      if (g && g->kind == K::String && g->text == t.name) {
        p.next();
        for (const auto& m : t.members) {
          const Leaf* leaf = leaves.data() + m.first_leaf;
          VALKO_TRY(p.read_value(m.kind, leaf, cols));
        }
        continue;
      }
      for (const auto& m : t.members) VALKO_TRY(read_trace(m));
    }
  }
  return Unit{};
}

Status<> read_value_section(Parser& p, PsfAscii& out, bool has_values) {
  Columns columns(out.columns);
  std::vector<Leaf> leaves;
  std::vector<TracePlan> plan;
  // A trace's units: its own "units" property, else its type's.
  auto plan_ref = [&](const AsciiSignalRef& r) {
    TracePlan t;
    t.name = r.name;
    const AsciiTypeDef* type = nullptr;
    for (const auto& d : out.types)
      if (d.name == r.type_name) {
        type = &d;
        break;
      }
    t.kind = type ? &type->kind : nullptr;
    std::string_view units = units_of(r.properties);
    if (units.empty() && type) units = units_of(type->properties);
    t.first_leaf = leaves.size();
    columns.leaves(r.name, t.kind, units, leaves);
    t.leaf_count = leaves.size() - t.first_leaf;
    return t;
  };
  for (const auto& node : out.traces) {
    if (node.is_group()) {
      TracePlan g;
      g.group = true;
      g.name = node.group().name;
      for (const auto& m : node.group().members) g.members.push_back(plan_ref(m));
      plan.push_back(std::move(g));
    } else {
      plan.push_back(plan_ref(node.ref()));
    }
  }

  // Without a VALUE section the declared signals stay, with no values.
  if (!has_values) return Unit{};
  if (!out.sweeps.empty()) return read_swept(p, out, plan, leaves);

  // Unswept: `"name" value` or, in info and operating-point files, `"name" "type" value`,
  // either followed by a property block of its own.
  std::unordered_map<std::string_view, const TracePlan*> declared;
  for (const auto& t : plan) {
    if (t.group) {
      for (const auto& m : t.members) declared.emplace(m.name, &m);
    } else {
      declared.emplace(t.name, &t);
    }
  }
  std::unordered_map<std::string_view, const AsciiTypeDef*> types;
  for (const auto& d : out.types) types.emplace(d.name, &d);
  std::vector<Leaf> own;
  for (;;) {
    if (!p.peek() || p.peek_word("END")) break;
    VALKO_TRY(name_view, p.expect_string());
    std::string name(name_view);
    const AsciiTypeDef* type = nullptr;
    if (const Tok* t = p.peek(); t && t->kind == K::String) {
      auto it = types.find(t->text);
      if (it != types.end()) {
        type = it->second;
        p.next();
      }
    }
    auto d = declared.find(name);
    const Leaf* leaf;
    if (d != declared.end() && (!type || &type->kind == d->second->kind)) {
      leaf = leaves.data() + d->second->first_leaf;
      VALKO_TRY(p.read_value(d->second->kind, leaf, out.columns));
    } else {
      own.clear();
      const AsciiTypeKind* kind = type ? &type->kind : (d != declared.end() ? d->second->kind : nullptr);
      columns.leaves(name, kind, type ? units_of(type->properties) : std::string_view{}, own);
      leaf = own.data();
      VALKO_TRY(p.read_value(kind, leaf, out.columns));
    }
    VALKO_TRY(p.parse_prop_block());
  }
  return Unit{};
}

Result<PsfAscii> parse(Parser& p, std::string path) {
  PsfAscii out;
  out.path = std::move(path);
  VALKO_TRY(p.expect_word("HEADER"));

  while (p.peek_is(K::String)) {
    std::string name(p.next()->text);
    const Tok* v = p.next();
    auto pv = Parser::prop_value(v);
    if (!pv) return err(psf_error::format("expected header property value, got " + tok_debug(v)));
    out.header.props.push_back(Property{std::move(name), std::move(*pv)});
  }

  if (p.peek_word("TYPE")) {
    p.next();
    while (p.peek_is(K::String)) {
      VALKO_TRY(def, p.parse_typedef(0));
      out.types.push_back(std::move(def));
    }
  }
  if (p.peek_word("SWEEP")) {
    p.next();
    while (p.peek_is(K::String)) {
      VALKO_TRY(r, p.parse_ref());
      out.sweeps.push_back(std::move(r));
    }
  }
  if (p.peek_word("TRACE")) {
    p.next();
    while (p.peek_is(K::String)) {
      std::string name(p.next()->text);
      std::size_t idx = p.index();
      const Tok* t = p.next();
      if (t && t->kind == K::String) {
        std::string type_name(t->text);
        VALKO_TRY(props, p.parse_prop_block());
        out.traces.push_back(
            AsciiTraceNode{AsciiSignalRef{std::move(name), std::move(type_name), std::move(props)}});
      } else if (t && t->kind == K::Word && t->text == "GROUP") {
        std::size_t cidx = p.index();
        const Tok* c = p.next();
        std::int64_t count;
        if (c && c->kind == K::Int) {
          count = c->i;
        } else if (c && c->kind == K::Real && std::isfinite(c->r) && c->r == std::trunc(c->r)) {
          count = c->r >= 9.2233720368547758e18    ? std::numeric_limits<std::int64_t>::max()
                  : c->r <= -9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::min()
                                                   : static_cast<std::int64_t>(c->r);
        } else {
          return err(p.at_error("expected integer", c, cidx));
        }
        // The count comes from the file: reject one that is negative or that the remaining
        // tokens cannot hold (two per member) before anything is sized by it.
        if (count < 0)
          return err(psf_error::format("GROUP " + fmt::debug_quote(name) + ": negative member count " +
                                       std::to_string(count)));
        std::size_t left = 0;
        const std::uint64_t need =
            static_cast<std::uint64_t>(count) > std::numeric_limits<std::uint64_t>::max() / 2
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(count) * 2;
        if (!p.tokens().has_at_least(need, left)) {
          if (p.tokens().lexer().error()) return err(*p.tokens().lexer().error());
          return err(psf_error::format("GROUP " + fmt::debug_quote(name) + ": member count " +
                                       std::to_string(count) + " exceeds the " + std::to_string(left) +
                                       " tokens left"));
        }
        AsciiGroup g;
        g.name = std::move(name);
        g.members.reserve(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
          VALKO_TRY(r, p.parse_ref());
          g.members.push_back(std::move(r));
        }
        out.traces.push_back(AsciiTraceNode{std::move(g)});
      } else {
        return err(p.at_error("expected quoted string", t, idx));
      }
    }
  }
  const bool has_values = p.peek_word("VALUE");
  if (has_values) p.next();
  VALKO_TRY(read_value_section(p, out, has_values));
  // Every PSFASCII file ends with END. Without it the file was cut short or is still being
  // written: its last value may have lost digits and points may be missing, so nothing
  // read from it can be trusted.
  if (!p.peek())
    return err(psf_error::format("PSFASCII file ends before its END: it is truncated or incomplete"));
  VALKO_TRY(p.expect_word("END"));
  return out;
}

}  // namespace

std::string tok_debug(const Tok* t) {
  if (!t) return "None";
  std::string inner;
  switch (t->kind) {
    case K::Word: inner = "Word(" + fmt::debug_quote(t->text) + ")"; break;
    case K::String: inner = "String(" + fmt::debug_quote(t->text) + ")"; break;
    case K::Int: inner = "Int(" + std::to_string(t->i) + ")"; break;
    case K::Real: inner = "Real(" + fmt::debug_f64(t->r) + ")"; break;
    case K::LParen: inner = "LParen"; break;
    case K::RParen: inner = "RParen"; break;
    case K::Star: inner = "Star"; break;
  }
  return "Some(" + inner + ")";
}

Result<PsfAscii> PsfAscii::from_str(std::string path, std::string_view text) {
  Parser p(text);
  auto result = parse(p, std::move(path));
  // The text is tokenized as it is parsed, but a bad character or number anywhere in it
  // decides the outcome before any parse error, as when the whole text is tokenized first.
  Lexer& lex = p.tokens().lexer();
  if (!lex.error()) lex.drain();
  if (lex.error()) return err(*lex.error());
  return result;
}

}  // namespace valko::psf
