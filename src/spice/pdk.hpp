// PDK flattening: one corner section of a SPICE process library, with every nested
// ".lib <file> <section>" redirect expanded in place, as one self-contained text.
// Works on text only; models are neither parsed nor checked.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace valko::pdk {

// `path` and `corner` as the caller gave them; both appear verbatim in the first line.
// Failures are PdkIo (with errno), PdkNotFound and PdkCycle, their messages in full.
Result<std::string> flatten_pdk(std::string_view path, std::string_view corner);

// Helpers with their own rules, exposed for the unit tests.
// First token after `directive` in a start-trimmed, lowercased line, quotes stripped from
// its ends; none unless the line is the directive alone or the directive and white space.
std::optional<std::string_view> directive_arg(std::string_view lowered, std::string_view directive);
// More than two white-space-separated tokens, or a quote character anywhere.
bool is_redirect(std::string_view text);

}  // namespace valko::pdk
