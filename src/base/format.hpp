// Number formatting used by every console line and generated text, so that one notation
// holds everywhere: exponent form without '+' or zero padding (1.000e-5), fixed form with
// a given number of decimals, "NaN"/"inf"/"-inf" for non-finite values. Texts (UTF-8,
// case, quoting) are in base/text.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace valko::fmt {

// {:.Ne}: exponent form with `decimals` digits after the point ("1.000e-5", "0.000e0").
std::string exp(double v, int decimals);
// The same text as exp(v, decimals) for a finite v, appended to `out` without temporaries
// (for documents that write millions of samples).
void append_exp(std::string& out, double v, int decimals);
// {:.N}: fixed form with `decimals` digits after the point ("12.5" for 12.46, N=1).
std::string fixed(double v, int decimals);
// Shortest text that reads back to the same binary64 ("0.1", "1e-5", "NaN").
std::string shortest(double v);
// {:?} of a binary64: shortest round-trip digits, plain notation with at least one
// decimal for 1e-4 <= |v| < 1e16 ("1.0", "0.25"), exponent form otherwise ("1e-9", "1.5e20").
std::string debug_f64(double v);
// {:>W}: right-aligned in `width` characters (longer texts are left as they are).
std::string right(std::string_view s, std::size_t width);
// {:<W}: left-aligned in `width` characters.
std::string left(std::string_view s, std::size_t width);
// Lower-case hexadecimal without prefix ("63" for 99).
std::string hex(std::uint64_t v);
// Plain decimal digits (no sign, no blanks) that fit 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace valko::fmt
