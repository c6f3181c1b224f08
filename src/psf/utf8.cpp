/*
 * Finds the first UTF-8 fault of a text with base/text.hpp's prefix scan and words it for error
 * messages.
 */
#include "psf/utf8.hpp"

#include "base/text.hpp"

namespace valko::psf {

std::optional<Utf8Fault> utf8_check(std::string_view s) {
  std::size_t i = fmt::utf8_valid_prefix(s);
  if (i == s.size()) return std::nullopt;
  fmt::Utf8Step st = fmt::utf8_next(s, i);
  // A sequence cut off by the end of the input is given length 0.
  return Utf8Fault{i, st.truncated ? 0 : st.len};
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.bad_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(f.bad_len) + " bytes from index " +
         std::to_string(f.valid_up_to);
}

}  // namespace valko::psf
