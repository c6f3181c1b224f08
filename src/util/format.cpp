/*
 * Turns doubles and strings into display text: exponent, fixed and shortest round-trip spellings
 * of numbers, space padding, and a quoted, escaped form for debugging. The number formatters share
 * one spelling for NaN and infinities in place of the C library's.
 */
#include "util/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace valko::fmt {

namespace {
// NaN is tested first, since it compares false both ways; after that the sign alone picks "inf" or
// "-inf".
const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}
}  // namespace

std::string exp(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[64];
  // printf rounds correctly (including carries into the exponent); only the exponent
  // spelling differs from ours, so rewrite it.
  int n = std::snprintf(buf, sizeof buf, "%.*e", decimals, v);
  std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // atoi skips the '+' and any leading zeros, so "1.23e+04" (12345 with 2 decimals) becomes
  // "1.23e4" and "e-05" becomes "e-5".
  int ex = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e + 1) + std::to_string(ex);
}

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[64];
  // to_chars with no format gives the shortest text that reads back as the same double, e.g. 0.1
  // as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string right(std::string_view s, std::size_t width) {
  // Text already at or over the width is returned whole, never cut.
  if (s.size() >= width) return std::string(s);
  return std::string(width - s.size(), ' ') + std::string(s);
}

std::string left(std::string_view s, std::size_t width) {
  if (s.size() >= width) return std::string(s);
  return std::string(s) + std::string(width - s.size(), ' ');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace valko::fmt
