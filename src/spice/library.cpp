/*
 * Text helpers for reading SPICE netlists. statements turns raw text into logical statements: it
 * cuts comments after '$' or ';' outside double quotes, drops blank and '*' lines, and joins '+'
 * continuations. dot_keyword, operand_words, unquote and file_operand take those statements apart.
 * find_section and find_endl use them to locate a named `.lib` block, and include_candidates lists
 * the paths to try for an included name.
 */
#include "spice/library.hpp"

#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::spice {

// Trims whole code points from both ends. Going backward, it steps over continuation bytes
// (10xxxxxx) to the start of the previous code point before testing it.
std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    fmt::Utf8Step st = fmt::utf8_next(s, start);
    if (!fmt::is_unicode_space(st.cp)) break;
    start += st.len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
    if (!fmt::is_unicode_space(fmt::utf8_next(s, p).cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

// The views point into `s`, so the caller's text must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!(s = trim(s)).empty()) {
    std::size_t n = 0;
    while (n < s.size() && !is_ascii_space(s[n])) ++n;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// `number` counts physical lines from 1, skipped ones included. A joined statement keeps the
// number of its first line, and a continuation before any statement is dropped.
std::vector<Statement> statements(std::string_view text) {
  std::vector<Statement> out;
  std::size_t number = 0;
  // A '\r' the split leaves at the very end is white space to the trim below.
  for_each_line(text, [&](std::string_view line) {
    number++;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
      char c = line[i];
      // Only double quotes protect '$' and ';': `.param s="a;b"` stays whole, while `R1 a b 1k ;
      // note` becomes `R1 a b 1k`.
      if (c == '"')
        quoted = !quoted;
      else if (!quoted && (c == '$' || c == ';')) {
        line = line.substr(0, i);
        break;
      }
    }
    line = trim_space(line);
    if (line.empty() || line[0] == '*') return;
    if (line[0] == '+') {
      if (!out.empty()) {
        out.back().text += ' ';
        out.back().text += trim_space(line.substr(1));
      }
    } else {
      out.push_back({std::string(line), number});
    }
  });
  return out;
}

// Ends at white space, '(' or a quote, so ".LIB'x'" gives ".lib". Text not starting with '.' gives
// "".
std::string dot_keyword(std::string_view s) {
  if (s.empty() || s[0] != '.') return {};
  std::size_t e = 1;
  while (e < s.size() && !fmt::is_unicode_space(static_cast<unsigned char>(s[e])) && s[e] != '(' &&
         s[e] != '\'' && s[e] != '"')
    e++;
  return fmt::ascii_lower(s.substr(0, e));
}

// A quoted operand runs to its matching quote, or to the end if none follows. Text right after the
// closing quote begins a new word: `'a b'c` gives "'a b'" and "c".
std::vector<std::string> operand_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && fmt::is_unicode_space(static_cast<unsigned char>(s[i]))) i++;
    if (i >= s.size()) break;
    std::size_t start = i;
    if (s[i] == '\'' || s[i] == '"') {
      std::size_t close = s.find(s[i], i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else {
      while (i < s.size() && !fmt::is_unicode_space(static_cast<unsigned char>(s[i]))) i++;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Strips only one matching outer pair.
std::string unquote(std::string_view t) {
  if (t.size() >= 2 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"')))
    t = t.substr(1, t.size() - 2);
  return std::string(t);
}

// An unclosed quote gives nothing. Unquoted, the name runs to the first ASCII blank, and `end` is
// the offset just past it, or past the closing quote.
std::optional<FileOperand> file_operand(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  FileOperand op;
  if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
    std::size_t close = s.find(s.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    op.quote = s.front();
    op.name = s.substr(1, close - 1);
    op.end = close + 1;
    return op;
  }
  while (op.end < s.size() && !blank(s[op.end])) ++op.end;
  op.name = s.substr(0, op.end);
  return op;
}

SectionSpan find_section(const std::vector<Statement>& st, std::string_view name) {
  SectionSpan span;
  std::string want = fmt::ascii_lower(name);
  for (std::size_t k = 0; k < st.size(); k++) {
    if (dot_keyword(st[k].text) != ".lib") continue;
    // Skipping 4 characters is safe, since dot_keyword matched ".lib". A header has exactly one
    // operand, so the two-operand `.lib file section` form never matches.
    auto w = operand_words(std::string_view(st[k].text).substr(4));
    if (w.size() == 1 && fmt::ascii_lower(unquote(w[0])) == want) {
      span.header = k;
      break;
    }
  }
  // Without a header, `end` stays unset too. With one, `end` is set only if a `.endl` follows.
  if (!span.header) return span;
  std::size_t e = find_endl(st, *span.header + 1, st.size());
  if (e < st.size()) span.end = e;
  return span;
}

// Returns the index of the first `.endl` in [from, to), or `to` if there is none.
std::size_t find_endl(const std::vector<Statement>& st, std::size_t from, std::size_t to) {
  while (from < to && dot_keyword(st[from].text) != ".endl") from++;
  return from;
}

std::vector<std::filesystem::path> include_candidates(const std::filesystem::path& name,
                                                      const std::filesystem::path* dir) {
  // A relative name is tried first as given, then under `dir` when one is passed.
  if (name.is_absolute()) return {name};
  std::vector<std::filesystem::path> out{name};
  if (dir) out.push_back(*dir / name);
  return out;
}

}  // namespace valko::spice
