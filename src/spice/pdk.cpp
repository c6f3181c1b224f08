#include "spice/pdk.hpp"

#include "base/error.hpp"  // os_error_text
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

#include <algorithm>
#include <cstdlib>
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

// An `.include` line (ngspice reads any line whose first word starts with ".inc" as
// one): the file name, without its quotes; none for another line, or one whose name
// cannot be read (it is copied as written, as an unreadable redirect is).
std::optional<std::string_view> include_name(std::string_view t) {
  if (!fmt::starts_with_ascii_ci(t, ".inc")) return std::nullopt;
  std::size_t k = 4;
  while (k < t.size() && !is_space(t[k]) && t[k] != '"' && t[k] != '\'') ++k;
  std::string_view rest = trim_start(t.substr(k));
  auto operand = file_operand(rest);
  if (!operand || operand->name.empty()) return std::nullopt;
  return operand->name;
}

struct Flattener {
  // (canonical file path, lowercased section) for a section; for a whole included file
  // (canonical path, "\n" and the directory its redirects resolve in), since that
  // directory comes from the library section it is included into.
  using Key = std::pair<std::string, std::string>;

  // Each file read in this call, read once, by canonical path. std::map keeps the entries
  // in place while more are added.
  std::map<std::string, LibFile> files;
  // Canonical path of each file name as reached.
  std::unordered_map<std::string, std::string> canonical;
  // Texts being expanded: the chain from the corner to the current one. Reaching one of
  // these again is a cycle; reaching any other again is not.
  std::set<Key> active;
  // Texts expanded already, as their span in `out`: a second redirect to one (two
  // sections sharing a common one) copies the text instead of expanding it again.
  std::map<Key, std::pair<std::size_t, std::size_t>> done;
  // The first pass measures instead of writing: the bytes each text's expansion takes at
  // most, each text measured once. A kit whose expansion would pass the limit (shared
  // sections reached through many redirects, a diamond 40 levels deep) is refused from
  // these sums before anything is copied, and the output is then allocated once.
  bool measuring = true;
  std::map<Key, std::uint64_t> measured;
  std::string out;

  // One text being expanded. Kept on an explicit stack, not the C++ one, so the depth of
  // nesting is bounded by memory only.
  struct Frame {
    Key key;
    std::string file;          // as reached: messages name it, relative includes resolve beside it
    std::string redirect_dir;  // where its redirects resolve: beside the library file it belongs to
    std::vector<std::string_view> lines;
    std::size_t next = 0;
    std::size_t start = 0;    // where its text begins in `out`
    std::uint64_t total = 0;  // while measuring: the bytes it takes so far
    std::string close;        // its end marker; empty for the corner
  };
  std::vector<Frame> stack;

  static std::string dir_of(const std::string& file) { return fs::path(file).parent_path().string(); }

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

  Status<> too_large() const {
    return err(
        Error(ErrorCode::PdkIo,
              "flattened PDK text larger than the limit of " + std::to_string(kMaxFlattenedBytes) + " bytes",
              EFBIG));
  }

  // Adds `n` bytes to what the current text takes: refused past the limit (the corner's
  // text is at least the sum over the texts still open).
  Status<> count(std::uint64_t n) {
    std::uint64_t& t = stack.back().total;
    t = n > kMaxFlattenedBytes - std::min(t, kMaxFlattenedBytes) ? kMaxFlattenedBytes + 1 : t + n;
    if (t > kMaxFlattenedBytes) return too_large();
    return Unit{};
  }

  Status<> check_size() const {
    if (out.size() <= kMaxFlattenedBytes) return Unit{};
    return too_large();
  }

  // Enters a nested text (a section, or a whole included file) behind its opening marker:
  // copied or counted when it was expanded before, else pushed to be expanded.
  Status<> enter(Key key, const std::string& file, const std::string& shown_as, std::string redirect_dir,
                 std::optional<std::string_view> section, std::string open, std::string close) {
    if (active.count(key)) {
      if (section)
        return err(Error(ErrorCode::PdkCycle, "cycle detected while flattening PDK: revisited section '" +
                                                  std::string(*section) + "' in " + shown_as));
      return err(Error(ErrorCode::PdkCycle,
                       "cycle detected while flattening PDK: " + shown_as + " includes itself"));
    }
    if (measuring) {
      VALKO_TRY(count(open.size()));
      if (auto m = measured.find(key); m != measured.end()) return count(m->second + close.size());
    } else {
      out += open;
      if (auto d = done.find(key); d != done.end()) {
        out.append(out, d->second.first, d->second.second - d->second.first);
        out += close;
        return check_size();
      }
    }
    VALKO_TRY(canon_path, canonical_of(file));
    VALKO_TRY(lib, file_of(canon_path, file));
    std::vector<std::string_view> lines;
    if (section) {
      VALKO_TRY(collected, collect(*lib, *section, file));
      lines = std::move(collected);
    } else {
      lines = lib->lines;
    }
    active.insert(key);
    stack.push_back(Frame{std::move(key), file, std::move(redirect_dir), std::move(lines), 0, out.size(), 0,
                          std::move(close)});
    return Unit{};
  }

  // Ends the text on top of the stack.
  Status<> leave() {
    Frame f = std::move(stack.back());
    stack.pop_back();
    active.erase(f.key);
    if (f.close.empty()) {  // the corner
      if (measuring) measured.emplace(f.key, f.total);
      return Unit{};
    }
    if (measuring) {
      // Trailing white space dropped below is counted: the sum stays an upper bound.
      measured.emplace(f.key, f.total);
      return count(f.total + f.close.size());
    }
    // A nested text loses its trailing white space before the end marker.
    while (out.size() > f.start && is_space(out.back())) out.pop_back();
    done.emplace(f.key, std::pair{f.start, out.size()});
    out += f.close;
    return check_size();
  }

  // One pass over the corner: every redirect and include replaced by the text it names.
  Status<> pass(const std::string& top, std::string_view corner) {
    Key key{top, fmt::ascii_lower(corner)};
    VALKO_TRY(canon_path, canonical_of(top));
    VALKO_TRY(lib, file_of(canon_path, top));
    VALKO_TRY(lines, collect(*lib, corner, top));
    active.insert(key);
    stack.push_back(Frame{std::move(key), top, dir_of(top), std::move(lines), 0, out.size(), 0, {}});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.lines.size()) {
        VALKO_TRY(leave());
        continue;
      }
      std::string_view line = f.lines[f.next++];
      std::string_view t = trim_start(line);
      if (t.size() >= 4 && fmt::starts_with_ascii_ci(t, ".lib") && is_redirect(t)) {
        if (auto r = read_redirect(t)) {
          const auto& [name, sect] = *r;
          fs::path target_path(name);
          const std::string& dir = f.redirect_dir;
          std::string nested_file = (target_path.is_absolute() || dir.empty())
                                        ? target_path.string()
                                        : (fs::path(dir) / target_path).string();
          VALKO_TRY(canon, canonical_of(nested_file));
          std::string open =
              "* >>> nested .lib '" + std::string(name) + "' " + std::string(sect) + " (expanded)\n";
          std::string close = "\n* <<< end " + std::string(sect) + "\n";
          // `f` is not used after this: the stack may grow.
          VALKO_TRY(enter(Key{canon, fmt::ascii_lower(sect)}, nested_file, nested_file, dir_of(nested_file),
                          sect, std::move(open), std::move(close)));
          continue;
        }
      }
      if (auto name = include_name(t)) {
        // Looked for where ngspice looks (the working directory, then beside the file
        // that includes it); the redirects inside resolve as the including section's do.
        std::string file = locate_include(*name, dir_of(f.file));
        VALKO_TRY(canon, canonical_of(file));
        std::string open = "* >>> .include '" + std::string(*name) + "' (expanded)\n";
        std::string close = "\n* <<< end .include '" + std::string(*name) + "'\n";
        std::string redirect_dir = f.redirect_dir;
        VALKO_TRY(enter(Key{canon, "\n" + redirect_dir}, file, file, std::move(redirect_dir), std::nullopt,
                        std::move(open), std::move(close)));
        continue;
      }
      if (measuring) {
        VALKO_TRY(count(line.size() + 1));
      } else {
        out += line;
        out += '\n';
        VALKO_TRY(check_size());
      }
    }
    return Unit{};
  }

  // The corner's text: measured first, then written into storage of that size.
  Result<std::string> run(const std::string& top, std::string_view corner) {
    VALKO_TRY(pass(top, corner));
    const auto total = measured.at(Key{top, fmt::ascii_lower(corner)});
    measuring = false;
    out.reserve(static_cast<std::size_t>(total));
    VALKO_TRY(pass(top, corner));
    return std::move(out);
  }

  static std::string locate_include(std::string_view name, const std::string& dir) {
    fs::path p(name);
    if (name.starts_with("~/"))
      if (const char* home = std::getenv("HOME")) p = fs::path(home) / name.substr(2);
    fs::path d(dir);
    auto places = spice::include_candidates(p, dir.empty() ? nullptr : &d);
    std::error_code ec;
    for (const auto& c : places)
      if (fs::exists(c, ec)) return c.string();
    return places.back().string();  // not there: its canonical path names it in the error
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
