/*
 * Turns doubles into the program's text forms and parses unsigned decimal numbers. Each double
 * formatter first sends a non-finite value to non_finite for the shared NaN/inf/-inf spelling. It
 * then formats through snprintf or std::to_chars. exp and append_exp rewrite the library's
 * exponent ("e-05", "e+00") into the signless, unpadded form. debug_f64 splits to_chars' shortest
 * scientific text into a sign, a digit string and an exponent, and rebuilds plain or exponent
 * notation from them.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace valko::fmt {

namespace {
// Called only after isfinite has failed, so a value that is not NaN is an infinity, and its sign
// picks the spelling.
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
  // A negative snprintf return gives an empty string instead of a huge length.
  std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // atoi reads the sign and drops the padding: "1.000e-05" gives -5, so the result is "1.000e-5",
  // and "e+00" becomes "e0".
  int ex = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e + 1) + std::to_string(ex);
}

void append_exp(std::string& out, double v, int decimals) {
  if (!std::isfinite(v)) {
    out += non_finite(v);
    return;
  }
  // to_chars rounds exactly like printf; it spells the exponent "e-09"/"e+00", which is
  // rewritten without the sign '+' and without zero padding.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, decimals);
  char* e = buf;
  while (e < r.ptr && *e != 'e') ++e;
  out.append(buf, static_cast<std::size_t>(e - buf));
  // No 'e' was found, so only the mantissa is written.
  if (e == r.ptr) return;
  out.push_back('e');
  const char* p = e + 1;
  if (*p == '-') out.push_back('-');
  // The sign is skipped here. The loop below drops leading zeros but keeps the last digit, so
  // "e+00" becomes "e0" and "e-09" becomes "e-9".
  if (*p == '-' || *p == '+') ++p;
  while (p + 1 < r.ptr && *p == '0') ++p;
  out.append(p, static_cast<std::size_t>(r.ptr - p));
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
  // With no format given, to_chars writes the shortest text that reads back to the same value.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string debug_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // Zeros are answered here, which keeps the sign of -0.0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  // Scientific to_chars always writes an exponent, so e is found. For example, 0.25 gives
  // "2.5e-01": digits "25" and ex -1.
  auto e = sci.find('e');
  int ex = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  double a = std::fabs(v);
  if (a >= 1e-4 && a < 1e16) {
    std::string out;
    if (ex < 0) {
      out.assign("0.");
      // 0.25 (ex -1) adds no zeros and gives "0.25". 0.001 ("1e-03") gives "0." + "00" + "1".
      out.append(static_cast<std::size_t>(-ex - 1), '0');
      out.append(digits);
    } else {
      std::size_t int_len = static_cast<std::size_t>(ex) + 1;
      if (digits.size() <= int_len) {
        // Every digit falls before the point: 100 ("1e+02", digits "1", int_len 3) gives "100.0".
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        // 12.5 ("1.25e+01", digits "125", int_len 2) gives "12.5".
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return sign + out;
  }
  // Outside the range, the first digit is written, then a point and the rest if there are any,
  // then the unpadded exponent: 1e-9 gives "1e-9" and 1.5e20 gives "1.5e20".
  std::string out = sign;
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.append(std::to_string(ex));
  return out;
}

std::string right(std::string_view s, std::size_t width) {
  if (s.size() >= width) return std::string(s);
  return std::string(width - s.size(), ' ') + std::string(s);
}

std::string left(std::string_view s, std::size_t width) {
  if (s.size() >= width) return std::string(s);
  return std::string(s) + std::string(width - s.size(), ' ');
}

std::string hex(std::uint64_t v) {
  char buf[24];
  // Base 16 with to_chars writes lower-case digits and no prefix.
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Signs, blanks and the empty text are all refused.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before v * 10 + d could pass UINT64_MAX. For v = 1844674407370955161, d = 5 passes
    // and gives 18446744073709551615, while d = 6 fails because (UINT64_MAX - 6) / 10 =
    // 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace valko::fmt
