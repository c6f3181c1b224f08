#include "spice/pdk.hpp"

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace valko::pdk {

namespace fs = std::filesystem;
using spice::file_operand;
using spice::for_each_line;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}

// directive_arg on a start-trimmed line in its original case: the same token positions as
// on the lowercased line, so callers compare the result with ASCII case ignored. Saves
// lowercasing every line of a large library.
std::optional<std::string_view> directive_arg_ci(std::string_view t, std::string_view directive) {
  if (!fmt::starts_with_ascii_ci(t, directive)) return std::nullopt;
  std::string_view rest = t.substr(directive.size());
  if (!rest.empty() && !is_space(rest.front())) return std::nullopt;
  rest = trim_start(rest);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  if (end == 0) return std::nullopt;
  std::string_view tok = rest.substr(0, end);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!tok.empty() && quote(tok.front())) tok.remove_prefix(1);
  while (!tok.empty() && quote(tok.back())) tok.remove_suffix(1);
  return tok;
}

std::string os_text(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// Both categories we meet (generic, and system on POSIX) hold errno values.
Error io_error(std::string message, std::error_code ec) { return Error(ErrorCode::PdkIo, std::move(message), ec.value()); }

// One library file, decoded and split into lines, with the positions of every section
// header and end line by section name. Kits redirect dozens of times into one large
// file; with the index each section costs its own length instead of a scan from the top.
struct LibFile {
  struct Mark {
    std::size_t line;
    bool header;  // a section header; otherwise a section end
  };
  std::string text;
  std::vector<std::string_view> lines;
  std::unordered_map<std::string, std::vector<Mark>> marks;  // by lowercased section name

  explicit LibFile(std::string decoded) : text(std::move(decoded)) {
    for_each_line(text, [this](std::string_view line) {
      std::string_view t = trim_start(line);
      if (!t.empty() && t.front() == '.') {
        if (auto a = directive_arg_ci(t, ".lib"); a && !is_redirect(t)) {
          marks[fmt::ascii_lower(*a)].push_back({lines.size(), true});
        } else if (auto e = directive_arg_ci(t, ".endl")) {
          marks[fmt::ascii_lower(*e)].push_back({lines.size(), false});
        }
      }
      lines.push_back(line);
    });
  }
};

struct Flattener {
  // (file path, lowercased section) pairs expanded so far in this call.
  std::set<std::pair<std::string, std::string>> visited;
  // Each file read in this call, read once. std::map keeps the entries in place while
  // nested expansions add more.
  std::map<std::string, LibFile> files;

  Result<const LibFile*> file_of(const std::string& path) {
    if (auto it = files.find(path); it != files.end()) return &it->second;
    auto data = read_file(path);
    if (!data) {
      int e = data.error().os_errno;
      return err(io_error("reading PDK file " + path + ": " + os_text(e),
                          std::error_code(e, std::generic_category())));
    }
    auto [it, _] = files.try_emplace(path, fmt::utf8_lossy(std::move(*data)));
    return &it->second;
  }

  Result<std::string> expand_section(const std::string& file, std::string_view section) {
    if (!visited.emplace(file, fmt::ascii_lower(section)).second)
      return err(Error(ErrorCode::PdkCycle,
                       "cycle detected while flattening PDK: revisited section '" + std::string(section) + "' in " + file));
    auto lib = file_of(file);
    if (!lib) return err(std::move(lib.error()));
    const LibFile& f = **lib;

    // First pass: the lines of the section, its own header and end lines left out. The
    // first header opens it (end lines before it are ignored); a header of the same name
    // inside nests, and the end line that matches the outer header closes it. A missing
    // end line runs the section to the end of the file.
    std::string target = fmt::ascii_lower(trim_end(trim_start(section)));
    auto found = f.marks.find(target);
    std::size_t m = 0;
    if (found != f.marks.end())
      while (m < found->second.size() && !found->second[m].header) ++m;
    if (found == f.marks.end() || m == found->second.size())
      return err(Error(ErrorCode::PdkNotFound, "section '.LIB " + std::string(section) + "' not found in " + file));
    const auto& marks = found->second;
    std::vector<std::string_view> lines;
    std::size_t from = marks[m].line + 1, depth = 0, stop = f.lines.size();
    for (++m; m < marks.size(); ++m) {
      const auto& mk = marks[m];
      lines.insert(lines.end(), f.lines.begin() + static_cast<std::ptrdiff_t>(from),
                   f.lines.begin() + static_cast<std::ptrdiff_t>(mk.line));
      from = mk.line + 1;
      if (mk.header) {
        ++depth;
      } else if (depth > 0) {
        --depth;
      } else {
        stop = mk.line;
        break;
      }
    }
    if (stop == f.lines.size())
      lines.insert(lines.end(), f.lines.begin() + static_cast<std::ptrdiff_t>(from), f.lines.end());

    // Second pass: redirects replaced by the sections they name.
    std::string out;
    std::size_t guess = 0;
    for (auto l : lines) guess += l.size() + 1;
    out.reserve(guess);
    fs::path dir = fs::path(file).parent_path();
    for (auto line : lines) {
      std::string_view t = trim_start(line);
      if (t.size() >= 4 && fmt::starts_with_ascii_ci(t, ".lib") && is_redirect(t)) {
        if (auto r = read_redirect(t)) {
          const auto& [name, sect] = *r;
          fs::path target_path(name);
          std::string nested_file =
              (target_path.is_absolute() || dir.empty()) ? target_path.string() : (dir / target_path).string();
          auto nested = expand_section(nested_file, sect);
          if (!nested) return err(std::move(nested.error()));
          out += "* >>> nested .lib '";
          out += name;
          out += "' ";
          out += sect;
          out += " (expanded)\n";
          out += trim_end(*nested);
          out += "\n* <<< end ";
          out += sect;
          out += '\n';
          continue;
        }
      }
      out += line;
      out += '\n';
    }
    return out;
  }

  // File name and section of a redirect line, or none when it cannot be read as one.
  static std::optional<std::pair<std::string_view, std::string_view>> read_redirect(std::string_view t) {
    std::string_view after = trim_start(t.substr(4));
    auto operand = file_operand(after);
    if (!operand) return std::nullopt;
    std::string_view name = operand->name, rest = after.substr(operand->end);
    rest = trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    if (end == 0) return std::nullopt;
    return std::pair{name, rest.substr(0, end)};
  }
};

}  // namespace

std::optional<std::string_view> directive_arg(std::string_view lowered, std::string_view directive) {
  return directive_arg_ci(lowered, directive);
}

bool is_redirect(std::string_view text) {
  std::size_t tokens = 0;
  bool in_token = false;
  for (char c : text) {
    if (c == '"' || c == '\'') return true;
    if (is_space(c)) {
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      ++tokens;
    }
  }
  return tokens > 2;
}

Result<std::string> flatten_pdk(std::string_view path, std::string_view corner) {
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(path), ec);
  if (ec) return err(io_error(ec.message(), ec));
  Flattener f;
  auto body = f.expand_section(canon.string(), corner);
  if (!body) return err(std::move(body.error()));
  std::string out = "* valko.flatten_pdk(";
  out += path;
  out += ", ";
  out += corner;
  out += ") \xE2\x80\x94 auto-flattened\n";
  out += *body;
  return out;
}

}  // namespace valko::pdk
