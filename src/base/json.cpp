/*
 * Writes JSON strings and numbers into a caller's buffer. append_string copies runs of unchanged
 * bytes in bulk and escapes only the bytes that need it, and string wraps it to return a fresh
 * text. append_f64 writes null for non-finite values and otherwise uses fmt::append_exp with nine
 * decimals. append_f64_list repeats that with commas between the values.
 */
#include "base/json.hpp"

#include <cmath>

#include "base/format.hpp"

namespace valko::json {

void append_string(std::string& out, std::string_view text, bool script_safe) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through, so UTF-8 is copied byte for byte.
    if (c >= 0x20 && c != '"' && c != '\\' && !(script_safe && c == '<')) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string string(std::string_view text, bool script_safe) {
  std::string out;
  append_string(out, text, script_safe);
  return out;
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::append_exp(out, v, 9);
}

void append_f64_list(std::string& out, const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    append_f64(out, values[i]);
  }
}

}  // namespace valko::json
