// Text as bytes: the one UTF-8 decoder (and its replacement rule), Unicode white space,
// ASCII case, and the {:?} quoting of a text. Number formatting is in base/format.hpp.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace valko::fmt {

// ---- UTF-8 -----------------------------------------------------------------------------

// One step of decoding at s[i] (i < s.size()).
struct Utf8Step {
  char32_t cp;      // the code point; U+FFFD when the bytes are ill-formed
  std::size_t len;  // bytes taken: the whole sequence, or the maximal ill-formed subpart (>= 1)
  bool valid;
  // Ill-formed only because the text ends inside a sequence that was well-formed so far.
  bool truncated;
};
Utf8Step utf8_next(std::string_view s, std::size_t i);
// Length of the longest well-formed prefix of s (s.size() when all of s is well-formed).
std::size_t utf8_valid_prefix(std::string_view s);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one replacement per maximal invalid subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view s);
// utf8_lossy that reuses the string when it is already valid (no copy).
std::string utf8_lossy(std::string&& s);
inline std::string utf8_lossy(const char* s) { return utf8_lossy(std::string_view(s)); }

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Length of the leading Unicode white space of s (up to the first ill-formed byte).
std::size_t utf8_leading_space(std::string_view s);

// ---- ASCII case ------------------------------------------------------------------------
// Only 'A'..'Z' change: these compare SPICE keywords and names, where other bytes (UTF-8
// included) are data, and the C locale's tolower is no better defined.

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool iequals_ascii(std::string_view a, std::string_view b);
// `s` begins with `prefix`, ASCII letters compared without case.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
// `needle` occurs in `hay`, ASCII letters compared without case.
bool contains_ascii_ci(std::string_view hay, std::string_view needle);

// ---- quoting ---------------------------------------------------------------------------

// {:?} of a text: double-quoted with \" \\ \n \r \t escaped (other controls as \u{..}).
std::string debug_quote(std::string_view s);

}  // namespace valko::fmt
