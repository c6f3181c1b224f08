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

struct PdkError {
  enum class Kind {
    Io,          // a path could not be canonicalised or a file could not be read
    NotFound,    // the requested section is not in its file
    Cycle,       // a (file, section) pair was reached a second time
  };
  Kind kind;
  std::string message;  // the full text shown to the user
  std::error_code os;   // the OS error behind an Io failure (kept so callers can tell kinds apart)
  const std::string& display() const { return message; }
};

// `path` and `corner` as the caller gave them; both appear verbatim in the first line.
Result<std::string, PdkError> flatten_pdk(std::string_view path, std::string_view corner);

// Helpers with their own rules, exposed for the unit tests.
// First token after `directive` in a start-trimmed, lowercased line, quotes stripped from
// its ends; none unless the line is the directive alone or the directive and white space.
std::optional<std::string_view> directive_arg(std::string_view lowered, std::string_view directive);
// More than two white-space-separated tokens, or a quote character anywhere.
bool is_redirect(std::string_view text);

}  // namespace valko::pdk
