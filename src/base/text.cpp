/*
 * Decodes and inspects UTF-8 and compares ASCII text without regard to case. utf8_next is the
 * single decoder. It classifies a lead byte and narrows the allowed second-byte range to exclude
 * overlong forms, surrogates and values above U+10FFFF. It returns either a code point or the
 * length of the maximal ill-formed subpart. utf8_valid_prefix skips ASCII a word at a time before
 * it falls back to utf8_next, and validation, lossy repair and leading-space measurement are built
 * on these two.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace valko::fmt {

Utf8Step utf8_next(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // An ASCII byte is one byte long and is its own code point.
  if (b < 0x80) return {b, 1, true, false};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, so they go with stray continuation bytes and
  // 0xF5..0xFF to the else branch.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A byte that cannot start a sequence is one replacement, of length 1.
    return {0xFFFD, 1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The bytes so far are the maximal subpart: they become one replacement.
    if (i + k >= s.size()) return {0xFFFD, k, false, true};
    unsigned char c = byte(i + k);
    // The rejected byte is not consumed. "\xE0\x80" gives len 1, because 0x80 is below 0xA0, and
    // the 0x80 is then decoded on its own.
    if (c < lo || c > hi) return {0xFFFD, k, false, false};
    cp = (cp << 6) | (c & 0x3F);
    // Only the second byte has narrowed limits; later bytes take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true, false};
}

std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // 32, then eight ASCII bytes at a time: most texts here (netlists, PSFASCII, logs) are ASCII.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // A set top bit in any byte stops the bulk skip, and the byte loop below then finds that
      // byte. memcpy reads the words whatever their alignment.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step st = utf8_next(s, i);
    // Stops at the first ill-formed sequence, so the result is that sequence's offset.
    if (!st.valid) break;
    i += st.len;
  }
  return i;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

std::string utf8_lossy(std::string_view s) {
  // The valid prefix is copied as it is, and decoding restarts only where it ends.
  std::size_t i = utf8_valid_prefix(s);
  std::string out;
  out.reserve(s.size() + (i == s.size() ? 0 : 16));
  out.append(s.substr(0, i));
  while (i < s.size()) {
    Utf8Step st = utf8_next(s, i);
    if (st.valid)
      out.append(s.substr(i, st.len));
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

std::string utf8_lossy(std::string&& s) {
  // Valid input is moved out without a copy.
  if (is_valid_utf8(s)) return std::move(s);
  return utf8_lossy(std::string_view(s));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t utf8_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step st = utf8_next(s, i);
    // An ill-formed byte ends the run as if it were not a space.
    if (!st.valid || !is_unicode_space(st.cp)) break;
    i += st.len;
  }
  return i;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Equal lengths turn the prefix test into a full comparison.
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  // The empty needle occurs in every text, the empty one included.
  if (needle.empty()) return true;
  auto same = [](char a, char b) { return ascii_lower(a) == ascii_lower(b); };
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), same) != hay.end();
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
