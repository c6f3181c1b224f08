// PDK flattening: one corner section of a SPICE process library, with every nested
// ".lib <file> <section>" redirect expanded in place, as one self-contained text.
// Works on text only; models are neither parsed nor checked.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace valko::pdk {

// Limits that keep a hostile or broken kit from exhausting memory: a library file larger
// than kMaxLibraryFileBytes is refused (EFBIG), as is a flattened text larger than
// kMaxFlattenedBytes (shared sections reached through many redirects are copied each time).
inline constexpr std::uint64_t kMaxLibraryFileBytes = 256ULL << 20;  // 256 MiB
inline constexpr std::uint64_t kMaxFlattenedBytes = 1ULL << 30;      // 1 GiB

// `path` and `corner` as the caller gave them; both appear verbatim in the first line.
// Failures are PdkIo (with errno; 0 for a file that is not a regular file), PdkNotFound
// and PdkCycle, their messages in full. Files are told apart by canonical path. Only a
// text reached again through its own redirects or includes is a cycle; a section two
// others share is expanded at each redirect, as ngspice reads it. `.include` lines inside
// what is expanded are replaced by their files' texts, looked for as ngspice looks (the
// working directory, then beside the including file), so the result refers to no file.
// The expansion is measured before it is written: past kMaxFlattenedBytes it is refused
// without being built. Nesting depth is not limited otherwise.
Result<std::string> flatten_pdk(std::string_view path, std::string_view corner);

// Helpers with their own rules, exposed for the unit tests.
// First token after `directive` in a start-trimmed, lowercased line, quotes stripped from
// its ends; none unless the line is the directive alone or the directive and white space.
std::optional<std::string_view> directive_arg(std::string_view lowered, std::string_view directive);
// More than two white-space-separated tokens, or a quote character anywhere.
bool is_redirect(std::string_view text);

}  // namespace valko::pdk
