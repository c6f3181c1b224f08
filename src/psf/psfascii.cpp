#include "psf/psfascii.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>

#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::psf {

namespace {

using K = Tok::Kind;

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

struct Tokens {
  std::vector<Tok> toks;
  std::deque<std::string> owned;  // texts of strings that held escapes
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

std::optional<double> parse_f64(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Decimal literal: digits with at most one point, at least one digit, optional exponent.
  std::size_t i = 0, mant_digits = 0;
  while (i < body.size() && is_digit(static_cast<unsigned char>(body[i]))) ++i, ++mant_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(static_cast<unsigned char>(body[i]))) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range || r.ptr != body.data() + body.size()) {
    // Overflow reads as infinity and underflow as zero or a subnormal, as strtod rounds.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Result<Tokens> tokenize(std::string_view s) {
  Tokens out;
  // Generous: capacity that is never touched costs address space, not memory.
  out.toks.reserve(s.size() / 6 + 16);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#' || (c == '/' && i + 1 < n && s[i + 1] == '/')) {
      std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
      continue;
    }
    if (c == '(' || c == ')' || c == '*') {
      out.toks.push_back(Tok::make(c == '(' ? K::LParen : c == ')' ? K::RParen : K::Star));
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && s[j] != '"' && s[j] != '\\') ++j;
      if (j >= n || s[j] == '"') {
        out.toks.push_back(Tok::make(K::String, s.substr(i + 1, j - i - 1)));
        i = j < n ? j + 1 : n;
        continue;
      }
      std::string text(s.substr(i + 1, j - i - 1));
      while (j < n && s[j] != '"') {
        if (s[j] == '\\') {
          if (j + 1 >= n) {
            text.push_back('\\');
            ++j;
            break;
          }
          char e = s[j + 1];
          text.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
          j += 2;
        } else {
          text.push_back(s[j++]);
        }
      }
      out.owned.push_back(std::move(text));
      out.toks.push_back(Tok::make(K::String, out.owned.back()));
      i = j < n ? j + 1 : n;
      continue;
    }
    if (is_digit(c) || c == '.' || c == '+' || c == '-') {
      std::size_t j = i;
      bool plain = true;  // no '.', 'e' or 'E' taken
      if (s[j] == '+' || s[j] == '-') ++j;
      while (j < n && (is_digit(static_cast<unsigned char>(s[j])) || s[j] == '.')) plain &= s[j++] != '.';
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        plain = false;
        ++j;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        while (j < n && is_digit(static_cast<unsigned char>(s[j]))) ++j;
      }
      std::string_view t = s.substr(i, j - i);
      std::optional<std::int64_t> iv;
      if (plain) iv = parse_i64(t);
      if (iv) {
        out.toks.push_back(Tok::integer(*iv));
      } else {
        auto rv = parse_f64(t);
        if (!rv)
          return err(psf_error::format("bad numeric " + fmt::debug_quote(t) + ": invalid float literal"));
        out.toks.push_back(Tok::real(*rv));
      }
      i = j;
      continue;
    }
    if (is_alpha(c) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && (is_alpha(static_cast<unsigned char>(s[j])) ||
                       is_digit(static_cast<unsigned char>(s[j])) || s[j] == '_'))
        ++j;
      out.toks.push_back(Tok::make(K::Word, s.substr(i, j - i)));
      i = j;
      continue;
    }
    return err(
        psf_error::format("unexpected character " + char_debug(s, i) + " at byte " + std::to_string(i)));
  }
  return out;
}

const AsciiTypeKind* find_kind(const std::vector<AsciiTypeDef>& types, std::string_view name) {
  for (const auto& t : types)
    if (t.name == name) return &t.kind;
  return nullptr;
}

class Parser {
 public:
  explicit Parser(const std::vector<Tok>& toks) : toks_(toks) {}

  const Tok* peek() const { return i_ < toks_.size() ? &toks_[i_] : nullptr; }
  bool peek_is(K k) const { return i_ < toks_.size() && toks_[i_].kind == k; }
  bool peek_word(std::string_view w) const { return peek_is(K::Word) && toks_[i_].text == w; }
  const Tok* next() { return i_ < toks_.size() ? &toks_[i_++] : nullptr; }
  std::size_t index() const { return i_; }
  std::size_t remaining() const { return toks_.size() - i_; }

  Error at_error(std::string what, const Tok* t, std::size_t idx) const {
    return psf_error::format(what + ", got " + tok_debug(t) + " at token " + std::to_string(idx));
  }

  Status<> expect_word(std::string_view kw) {
    std::size_t idx = i_;
    const Tok* t = next();
    if (!t || t->kind != K::Word || t->text != kw)
      return err(at_error("expected keyword " + fmt::debug_quote(kw), t, t ? idx : toks_.size()));
    return Unit{};
  }

  Result<std::string_view> expect_string() {
    std::size_t idx = i_;
    const Tok* t = next();
    if (!t || t->kind != K::String) return err(at_error("expected quoted string", t, t ? idx : toks_.size()));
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
    ++i_;
    const Tok* lp = next();
    if (!lp || lp->kind != K::LParen)
      return err(psf_error::format("expected `(` after PROP, got " + tok_debug(lp)));
    for (;;) {
      const Tok* t = next();
      if (t && t->kind == K::RParen) break;
      if (!t || t->kind != K::String)
        return err(psf_error::format("unexpected token in PROP block: " + tok_debug(t)));
      const Tok* v = next();
      auto pv = prop_value(v);
      if (!pv) return err(psf_error::format("expected property value, got " + tok_debug(v)));
      block.props.push_back(Property{std::string(t->text), std::move(*pv)});
    }
    return block;
  }

  Result<AsciiTypeDef> parse_typedef(int depth) {
    VALKO_TRY(name, expect_string());
    AsciiTypeDef def;
    def.name = std::string(name);
    const Tok* kw = next();
    auto is = [&](std::string_view w) { return kw && kw->kind == K::Word && kw->text == w; };
    if (is("INT")) {
      const Tok* w = next();
      if (!w || w->kind != K::Word)
        return err(psf_error::format("expected BYTE/INT after INT, got " + tok_debug(w)));
      def.kind.tag = AsciiTypeKind::Tag::Int;
    } else if (is("FLOAT")) {
      VALKO_TRY(expect_word("DOUBLE"));
      def.kind.tag = AsciiTypeKind::Tag::Float;
    } else if (is("COMPLEX")) {
      VALKO_TRY(expect_word("DOUBLE"));
      def.kind.tag = AsciiTypeKind::Tag::Complex;
    } else if (is("STRUCT")) {
      const Tok* lp = next();
      if (!lp || lp->kind != K::LParen)
        return err(psf_error::format("expected `(` after STRUCT, got " + tok_debug(lp)));
      if (depth >= kMaxAsciiStructDepth)
        return err(psf_error::format("STRUCT types nested deeper than " +
                                     std::to_string(kMaxAsciiStructDepth) + " levels"));
      def.kind.tag = AsciiTypeKind::Tag::Struct;
      for (;;) {
        const Tok* t = peek();
        if (t && t->kind == K::RParen) {
          ++i_;
          break;
        }
        if (t && t->kind == K::Star) {
          ++i_;
          continue;
        }
        if (!t || t->kind != K::String)
          return err(psf_error::format("unexpected token in STRUCT body: " + tok_debug(t)));
        VALKO_TRY(member, parse_typedef(depth + 1));
        def.kind.members.push_back(std::move(member));
      }
    } else {
      return err(psf_error::format("unexpected type keyword " + tok_debug(kw) + " in TYPE section"));
    }
    VALKO_TRY(props, parse_prop_block());
    def.properties = std::move(props);
    return def;
  }

  Result<AsciiSignalRef> parse_ref() {
    VALKO_TRY(name, expect_string());
    VALKO_TRY(type_name, expect_string());
    VALKO_TRY(props, parse_prop_block());
    return AsciiSignalRef{std::string(name), std::string(type_name), std::move(props)};
  }

  Result<double> read_number() {
    const Tok* t = next();
    if (t && t->kind == K::Int) return static_cast<double>(t->i);
    if (t && t->kind == K::Real) return t->r;
    return err(psf_error::format("expected numeric value, got " + tok_debug(t)));
  }

  Result<AsciiValue> read_value(const AsciiTypeKind* kind) {
    if (kind && kind->tag == AsciiTypeKind::Tag::Complex) {
      VALKO_TRY(re, read_number());
      VALKO_TRY(im, read_number());
      return AsciiValue{AsciiComplex{re, im}};
    }
    if (kind && kind->tag == AsciiTypeKind::Tag::Struct) {
      if (kind->members.empty()) return AsciiValue{std::numeric_limits<double>::quiet_NaN()};
      std::optional<AsciiValue> first;
      for (const auto& m : kind->members) {
        VALKO_TRY(v, read_value(&m.kind));
        if (!first) first = std::move(v);
      }
      return std::move(*first);
    }
    const Tok* t = next();
    if (t && t->kind == K::String) return AsciiValue{std::string(t->text)};
    if (t && t->kind == K::Int) return AsciiValue{static_cast<double>(t->i)};
    if (t && t->kind == K::Real) return AsciiValue{t->r};
    return err(psf_error::format("expected value, got " + tok_debug(t)));
  }

 private:
  const std::vector<Tok>& toks_;
  std::size_t i_ = 0;
};

struct FlatEntry {
  std::string_view name;
  const AsciiTypeKind* kind;
  std::vector<AsciiValue>* values;
};

Status<> read_value_section(Parser& p, PsfAscii& out) {
  std::vector<FlatEntry> flat;
  auto add = [&](const AsciiSignalRef& r) {
    flat.push_back(FlatEntry{r.name, find_kind(out.types, r.type_name), nullptr});
  };
  for (const auto& node : out.traces) {
    if (node.is_group()) {
      for (const auto& m : node.group().members) add(m);
    } else {
      add(node.ref());
    }
  }
  for (auto& e : flat) e.values = &out.values[std::string(e.name)];

  if (!out.sweeps.empty()) {
    const AsciiSignalRef& sweep = out.sweeps.front();
    const AsciiTypeKind* sweep_kind = find_kind(out.types, sweep.type_name);
    bool complex_sweep = sweep_kind && sweep_kind->tag == AsciiTypeKind::Tag::Complex;
    while (p.remaining() > 0) {
      if (p.peek_word("END")) break;
      VALKO_TRY(marker, p.expect_string());
      if (marker != sweep.name)
        return err(psf_error::format("expected sweep marker " + fmt::debug_quote(sweep.name) + ", got " +
                                     fmt::debug_quote(marker)));
      VALKO_TRY(x, p.read_number());
      if (complex_sweep) VALKO_TRY(p.read_number());
      out.sweep_values.push_back(x);
      for (auto& e : flat) {
        if (p.remaining() == 0 || p.peek_word("END"))
          return err(psf_error::format("VALUE section truncated at trace " + fmt::debug_quote(e.name)));
        VALKO_TRY(name, p.expect_string());
        if (name != e.name)
          return err(psf_error::format("expected trace " + fmt::debug_quote(e.name) + ", got " +
                                       fmt::debug_quote(name)));
        VALKO_TRY(v, p.read_value(e.kind));
        e.values->push_back(std::move(v));
      }
    }
    return Unit{};
  }

  std::unordered_map<std::string_view, const FlatEntry*> first_entry;
  for (const auto& e : flat) first_entry.emplace(e.name, &e);
  for (;;) {
    if (p.remaining() == 0 || p.peek_word("END")) break;
    VALKO_TRY(name, p.expect_string());
    auto it = first_entry.find(name);
    const AsciiTypeKind* kind = it == first_entry.end() ? nullptr : it->second->kind;
    VALKO_TRY(v, p.read_value(kind));
    if (it != first_entry.end()) {
      it->second->values->push_back(std::move(v));
    } else {
      auto vit = out.values.find(name);
      if (vit == out.values.end())
        vit = out.values.emplace(std::string(name), std::vector<AsciiValue>{}).first;
      vit->second.push_back(std::move(v));
    }
  }
  return Unit{};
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
  VALKO_TRY(tokens, tokenize(text));
  Parser p(tokens.toks);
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
          return err(p.at_error("expected integer", c, c ? cidx : p.index()));
        }
        // The count comes from the file: reject one that is negative or that the remaining
        // tokens cannot hold (two per member) before anything is sized by it.
        if (count < 0)
          return err(psf_error::format("GROUP " + fmt::debug_quote(name) + ": negative member count " +
                                       std::to_string(count)));
        if (static_cast<std::uint64_t>(count) > p.remaining() / 2)
          return err(psf_error::format("GROUP " + fmt::debug_quote(name) + ": member count " +
                                       std::to_string(count) + " exceeds the " +
                                       std::to_string(p.remaining()) + " tokens left"));
        AsciiGroup g;
        g.name = std::move(name);
        g.members.reserve(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
          VALKO_TRY(r, p.parse_ref());
          g.members.push_back(std::move(r));
        }
        out.traces.push_back(AsciiTraceNode{std::move(g)});
      } else {
        return err(p.at_error("expected quoted string", t, t ? idx : p.index()));
      }
    }
  }
  if (p.peek_word("VALUE")) {
    p.next();
    VALKO_TRY(read_value_section(p, out));
  }
  return out;
}

std::vector<std::string_view> PsfAscii::signal_names() const {
  std::vector<std::string_view> names;
  for (const auto& n : traces) {
    if (n.is_group()) {
      for (const auto& m : n.group().members) names.emplace_back(m.name);
    } else {
      names.emplace_back(n.ref().name);
    }
  }
  return names;
}

std::optional<std::vector<double>> PsfAscii::waveform(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  std::vector<double> out;
  out.reserve(it->second.size());
  for (const auto& v : it->second) {
    switch (v.v.index()) {
      case 0: return std::nullopt;
      case 1: out.push_back(std::get<1>(v.v)); break;
      default: out.push_back(std::get<2>(v.v).re); break;
    }
  }
  return out;
}

}  // namespace valko::psf
