// Hand-written JSON for the texts whose bytes are fixed (the waveform viewer's documents,
// the exported Plotly page): one quoting rule and one number form for all of them.
#pragma once
#include <string>
#include <string_view>

namespace valko::json {

// Appends `text` as a quoted JSON string: \" \\ \n \r \t, other characters below U+0020 as
// \u00xx (lower-case hex), everything else copied as it is. With `script_safe`, '<' is also
// written as \u003c, so the string can sit inside an HTML <script> element without any
// name being able to close it; the decoded value is the same.
void append_string(std::string& out, std::string_view text, bool script_safe = false);
std::string string(std::string_view text, bool script_safe = false);

// Appends a binary64 in exponent form with nine decimals ("1.500000000e-9",
// "-0.000000000e0"); NaN and infinities as null.
void append_f64(std::string& out, double v);
// The values separated by "," (no brackets, no spaces), each as append_f64 writes it.
void append_f64_list(std::string& out, const double* values, std::size_t n);

}  // namespace valko::json
