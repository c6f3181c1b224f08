// UTF-8 checks for PSF texts: names are decoded leniently (U+FFFD for bad bytes), whole
// PSFASCII files must be valid.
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

// Length of the well-formed sequence at s[i], or 0 when it is not one. `incomplete` is set
// when the sequence is a valid start that the input cuts short.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, bool* incomplete = nullptr);
// First fault of s, or nothing when s is valid UTF-8.
std::optional<Utf8Fault> utf8_check(std::string_view s);
// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 3".
std::string utf8_fault_text(const Utf8Fault& f);
// Length of the leading Unicode white space of valid UTF-8 text.
std::size_t utf8_leading_space(std::string_view s);

}  // namespace valko::psf
