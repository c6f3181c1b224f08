// UTF-8 faults of PSF texts, reported in the words the PSF readers use. Decoding itself
// (and the lenient U+FFFD rule for names) is base/text.hpp's.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace valko::psf {

struct Utf8Fault {
  std::size_t valid_up_to;  // bytes before the fault that are valid
  std::size_t bad_len;      // length of the invalid sequence, 0 when the input ends inside one
};

// First fault of s, or nothing when s is valid UTF-8.
std::optional<Utf8Fault> utf8_check(std::string_view s);
// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 3".
std::string utf8_fault_text(const Utf8Fault& f);

}  // namespace valko::psf
