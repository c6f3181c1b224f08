// Reading SPICE library files: what every reader of process kits and model files in this
// project shares. A file's lines, its statements (continuation lines joined, comments cut),
// the words of `.lib`, `.endl` and `.include` statements, a `.lib name` ... `.endl` section
// among statements, and the places where an included file is looked for.
//
// The readers keep their own rules for what they do with them, because their results
// differ on purpose: the kit flattener (spice/pdk) copies text verbatim and follows a
// redirect beside the including file; the model parser (bsim4/model_parser) reads as
// ngspice does and evaluates what it reads; the LUT cache's include walker digests every
// file ngspice would read, by ngspice's comment rules; the pool path rewrites include
// lines of a model card with absolute file names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valko::spice {

// ---- white space: Unicode white space over UTF-8 text (base/text.hpp decodes) ----------

// `s` without Unicode white space at either end.
std::string_view trim_space(std::string_view s);

// ---- white space: ASCII, where ngspice's command and card words split ------------------

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `s` without ASCII white space at either end.
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The runs of `s` between ASCII white space.
std::vector<std::string_view> words(std::string_view s);

// ---- lines and statements ------------------------------------------------------------

// Physical lines: the text split at '\n', one '\r' just before it dropped. A final '\n'
// starts no further line. `f(line)` is called for each, in order: a reader that looks at
// every line does so while the line is still in the cache (kits run to 100 MB).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    pos = nl + 1;
  }
}
std::vector<std::string_view> split_lines(std::string_view text);

struct Statement {
  std::string text;
  std::size_t line = 0;  // its first physical line, from 1
};

// The statements of a text. On each physical line the first `$` or `;` outside double
// quotes starts a comment; the rest is trimmed; an empty line or one starting with `*` is
// dropped; a line starting with `+` continues the previous statement (joined with one
// space; dropped when there is none yet).
std::vector<Statement> statements(std::string_view text);

// ---- statement words -----------------------------------------------------------------

// The keyword of a dot statement, lower-case (".lib"), or empty: it runs up to white
// space, '(' or a quote.
std::string dot_keyword(std::string_view statement);
// White-space-separated words, a quoted word ('...' or "...") kept whole with its quotes.
std::vector<std::string> operand_words(std::string_view s);
// A word without the quotes around it, when it has a matching pair.
std::string unquote(std::string_view word);

// The file name a `.lib` or `.include` line starts with at `s` (no leading blanks): up to
// the matching quote when quoted, else up to white space. None when the quote is not
// closed.
struct FileOperand {
  std::string_view name;  // without its quotes
  char quote = 0;         // the quote character, or 0
  std::size_t end = 0;    // index in `s` just past the operand (and its closing quote)
};
std::optional<FileOperand> file_operand(std::string_view s);

// A `.lib name ... .endl` section among statements: the first `.lib` statement with a
// single operand equal to `name` (ASCII case and quotes ignored) and the first `.endl`
// after it. `header` is none when there is no such statement; `end` is none when no
// `.endl` follows it.
struct SectionSpan {
  std::optional<std::size_t> header;
  std::optional<std::size_t> end;
};
SectionSpan find_section(const std::vector<Statement>& st, std::string_view name);
// Index of the first `.endl` statement in [from, to), or `to`.
std::size_t find_endl(const std::vector<Statement>& st, std::size_t from, std::size_t to);

// ---- included files ------------------------------------------------------------------

// Bounds every follower of included files keeps besides reading each (file, section) once
// and following them without recursion, so that a long chain, a diamond of includes, a
// FIFO, a device or a huge file is refused with an error instead of exhausting the stack,
// memory or time: the nesting of includes, and the bytes of the distinct files read in all
// (which also bounds the time, each file being scanned once).
inline constexpr std::size_t kMaxIncludeDepth = 10000;
inline constexpr std::uint64_t kMaxModelFilesBytes = std::uint64_t{1} << 30;  // 1 GiB

// The places ngspice looks for a file named by `.include` or `.lib`, in its order: an
// absolute name as it stands; a relative one in the working directory (returned as the
// relative name), then in `dir`, the including file's directory (none for text that does
// not come from a file). The caller takes the first that exists by its own test.
std::vector<std::filesystem::path> include_candidates(const std::filesystem::path& name,
                                                      const std::filesystem::path* dir);

}  // namespace valko::spice
