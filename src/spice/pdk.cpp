#include "spice/pdk.hpp"

#include "base/error.hpp"  // os_error_text
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

#include <filesystem>
#include <map>
#include <optional>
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
Error io_error(std::string message, std::error_code ec) {
  return Error(ErrorCode::PdkIo, std::move(message), ec.value());
}

// Library files through the base reader of regular files; an OS failure is shown in this
// flattener's own wording (the error's text without the "(os error N)" suffix).
Result<std::string> read_library_file(const std::string& path) {
  auto data = read_regular_file(path, kMaxLibraryFileBytes);
  if (data) return data;
  const Error& e = data.error();
  bool os_failure = e.os_errno != 0 && e.message == os_error_text(e.os_errno);
  return err(Error(ErrorCode::PdkIo, os_failure ? os_text(e.os_errno) : e.message, e.os_errno));
}

std::string decode_lossy(std::string&& bytes) {
  // A valid file is used as read, without a copy.
  if (fmt::is_valid_utf8(bytes)) return std::move(bytes);
  return fmt::utf8_lossy(bytes);
}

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
  using Key = std::pair<std::string, std::string>;  // (canonical file path, lowercased section)

  // Each file read in this call, read once, by canonical path. std::map keeps the entries
  // in place while more are added.
  std::map<std::string, LibFile> files;
  // Canonical path of each file name as reached (joined to the including file's directory).
  std::unordered_map<std::string, std::string> canonical;
  // Sections being expanded: the chain of redirects from the corner to the current one.
  // Reaching one of these again is a cycle; reaching any other section again is not.
  std::set<Key> active;
  // Sections expanded already, as their span in `out`: a second redirect to one (two
  // sections sharing a common one) copies the text instead of expanding it again.
  std::map<Key, std::pair<std::size_t, std::size_t>> done;
  std::string out;

  // One section being expanded. Kept on an explicit stack, not the C++ one, so the depth
  // of nesting is bounded by memory only.
  struct Frame {
    Key key;
    std::string file;  // as reached: messages name it, relative redirects resolve beside it
    std::vector<std::string_view> lines;
    std::size_t next = 0;
    std::size_t start = 0;      // where its text begins in `out`
    std::string_view end_name;  // the redirect's section name, for the closing marker; empty for the corner
  };
  std::vector<Frame> stack;

  Result<std::string> canonical_of(const std::string& path) {
    if (auto it = canonical.find(path); it != canonical.end()) return it->second;
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(path), ec);
    if (ec) return err(io_error("reading PDK file " + path + ": " + os_text(ec.value()), ec));
    return canonical.emplace(path, c.string()).first->second;
  }

  Result<const LibFile*> file_of(const std::string& canon, const std::string& shown) {
    if (auto it = files.find(canon); it != files.end()) return &it->second;
    auto data = read_library_file(canon);
    if (!data) {
      const Error& f = data.error();
      return err(Error(ErrorCode::PdkIo, "reading PDK file " + shown + ": " + f.message, f.os_errno));
    }
    auto [it, _] = files.try_emplace(canon, decode_lossy(std::move(*data)));
    return &it->second;
  }

  // The lines of a section, its own header and end lines left out. The first header opens
  // it (end lines before it are ignored); a header of the same name inside nests, and the
  // end line that matches the outer header closes it. A missing end line runs the section
  // to the end of the file.
  static Result<std::vector<std::string_view>> collect(const LibFile& f, std::string_view section,
                                                       const std::string& file) {
    std::string target = fmt::ascii_lower(trim_end(trim_start(section)));
    auto found = f.marks.find(target);
    std::size_t m = 0;
    if (found != f.marks.end())
      while (m < found->second.size() && !found->second[m].header) ++m;
    if (found == f.marks.end() || m == found->second.size())
      return err(
          Error(ErrorCode::PdkNotFound, "section '.LIB " + std::string(section) + "' not found in " + file));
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
    return lines;
  }

  // Starts expanding `section` of the file reached as `file` (canonical path `canon`).
  Status<> push(const std::string& file, const std::string& canon, std::string_view section,
                std::string_view end_name) {
    VALKO_TRY(lib, file_of(canon, file));
    VALKO_TRY(lines, collect(*lib, section, file));
    Key key{canon, fmt::ascii_lower(section)};
    active.insert(key);
    stack.push_back(Frame{std::move(key), file, std::move(lines), 0, out.size(), end_name});
    return Unit{};
  }

  Status<> check_size() const {
    if (out.size() <= kMaxFlattenedBytes) return Unit{};
    return err(
        Error(ErrorCode::PdkIo,
              "flattened PDK text larger than the limit of " + std::to_string(kMaxFlattenedBytes) + " bytes",
              EFBIG));
  }

  // The corner's text, every redirect replaced by the section it names.
  Result<std::string> run(const std::string& top, std::string_view corner) {
    VALKO_TRY(push(top, top, corner, {}));
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.lines.size()) {
        Frame done_frame = std::move(f);
        stack.pop_back();
        active.erase(done_frame.key);
        if (!done_frame.end_name.empty()) {
          // A nested section's text loses its trailing white space before the end marker.
          while (out.size() > done_frame.start && is_space(out.back())) out.pop_back();
          done.emplace(done_frame.key, std::pair{done_frame.start, out.size()});
          close_nested(done_frame.end_name);
        }
        continue;
      }
      std::string_view line = f.lines[f.next++];
      std::string_view t = trim_start(line);
      if (t.size() >= 4 && fmt::starts_with_ascii_ci(t, ".lib") && is_redirect(t)) {
        if (auto r = read_redirect(t)) {
          const auto& [name, sect] = *r;
          fs::path target_path(name);
          fs::path dir = fs::path(f.file).parent_path();
          std::string nested_file = (target_path.is_absolute() || dir.empty()) ? target_path.string()
                                                                               : (dir / target_path).string();
          VALKO_TRY(canon, canonical_of(nested_file));
          Key key{canon, fmt::ascii_lower(sect)};
          if (active.count(key))
            return err(Error(ErrorCode::PdkCycle, "cycle detected while flattening PDK: revisited section '" +
                                                      std::string(sect) + "' in " + nested_file));
          out += "* >>> nested .lib '";
          out += name;
          out += "' ";
          out += sect;
          out += " (expanded)\n";
          if (auto d = done.find(key); d != done.end()) {
            std::string text = out.substr(d->second.first, d->second.second - d->second.first);
            out += text;
            close_nested(sect);
          } else {
            VALKO_TRY(push(nested_file, canon, sect, sect));  // `f` is not used after this
          }
          VALKO_TRY(check_size());
          continue;
        }
      }
      out += line;
      out += '\n';
      VALKO_TRY(check_size());
    }
    return std::move(out);
  }

  void close_nested(std::string_view sect) {
    out += "\n* <<< end ";
    out += sect;
    out += '\n';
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
  auto body = f.run(canon.string(), corner);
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
