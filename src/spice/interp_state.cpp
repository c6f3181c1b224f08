/*
 * Takes snapshots of the ngspice state that can outlive a request, compares them, and decides
 * whether a request needs the full comparison at all. Every interpreter query goes through
 * command_output, which runs a command and lifts the lines it printed back out of the shared
 * SimState log, leaving the request's log and error flags as they were. read_interpreter_state
 * builds a snapshot, state_difference compares two snapshots in a fixed order, and variable_resets
 * turns a start snapshot into commands. remove_circuits and needs_full_state_check read the live
 * instance and the request, and directory_bytes and current_dir_id look at the file system.
 */
#include "spice/interp_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "base/text.hpp"
#include "spice/library.hpp"

namespace valko {

namespace {

using spice::trim;

// The options ngspice's if_option turns into process-wide flags instead of circuit
// options; `unset` cannot clear them either (if_option sets them again on the way out).
constexpr std::string_view kFlagOptions[] = {"acct", "noacct", "noinit", "norefvalue", "list",
                                             "node", "opts",   "nopage", "nomod"};

// dl_iterate_phdr calls this once per loaded object; returning 0 lets the walk go on to the next
// one.
int count_object(struct dl_phdr_info*, std::size_t, void* data) {
  ++*static_cast<std::size_t*>(data);
  return 0;
}

// Counts every object in the process's link map, so any later dlopen of a new library raises the
// number.
std::size_t shared_object_count() {
  std::size_t n = 0;
  ::dl_iterate_phdr(count_object, &n);
  return n;
}

// Each const vector's fingerprint is its raw value bytes, then '|', its type, '|', its flags. A
// name that vec_info cannot resolve keeps empty bytes. A real vector of length 1 gives 8 bytes
// plus the two suffixes.
std::vector<std::pair<std::string, std::string>> const_vectors(const Ngspice& ng) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& name : ng.all_vecs("const")) {
    std::string bytes;
    std::string qualified("const.");
    qualified.append(name);
    if (pvector_info d = ng.vec_info(qualified)) {
      // A negative length counts as zero, so no bytes are copied.
      std::size_t n = d->v_length > 0 ? static_cast<std::size_t>(d->v_length) : 0;
      // Real data takes precedence; the complex buffer is read only when there is no real buffer.
      if (d->v_realdata)
        bytes.assign(reinterpret_cast<const char*>(d->v_realdata), n * sizeof(double));
      else if (d->v_compdata)
        bytes.assign(reinterpret_cast<const char*>(d->v_compdata), n * sizeof(ngcomplex_t));
      // Type and flags go in as well, so a change of kind with identical bytes still differs.
      bytes.push_back('|');
      bytes.append(std::to_string(d->v_type));
      bytes.push_back('|');
      bytes.append(std::to_string(d->v_flags));
    }
    out.emplace_back(std::move(name), std::move(bytes));
  }
  return out;
}

// `set` prints the current circuit's options on lines starting "stdout + ". They are dropped here
// so that a different circuit's options do not count as a change of interpreter variables.
std::vector<std::string> without_circuit_options(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("stdout + "); });
  return lines;
}

// A flag option among the current circuit's options (`set` marks those with '+').
std::optional<std::string> flag_option(const std::vector<std::string>& set_lines) {
  for (const auto& l : set_lines) {
    if (!l.starts_with("stdout + ")) continue;
    // Skips the 9 characters of "stdout + ". The option name runs to the first ASCII space and is
    // compared case-sensitively.
    std::string_view rest = std::string_view(l).substr(9);
    std::size_t end = 0;
    while (end < rest.size() && !spice::is_ascii_space(rest[end])) ++end;
    for (auto f : kFlagOptions)
      if (rest.substr(0, end) == f) return std::string(f);
  }
  return std::nullopt;
}

// The first line of `b` that `a` lacks (or of `a` that `b` lacks), for the message.
std::string first_new_line(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Drops the 7-character "stdout " prefix and trims the rest, so "stdout const.pi" becomes
  // "'const.pi' added".
  auto quoted = [](const std::string& line, const char* what) {
    std::string out(1, '\'');
    out.append(trim(std::string_view(line).substr(std::min<std::size_t>(7, line.size()))));
    out.append("' ");
    out.append(what);
    return out;
  };
  // Added lines are reported before removed ones. If every line of each list appears in the other,
  // only order or duplicate counts differ, and the result is "order changed".
  for (const auto& l : b)
    if (std::find(a.begin(), a.end(), l) == a.end()) return quoted(l, "added");
  for (const auto& l : a)
    if (std::find(b.begin(), b.end(), l) == b.end()) return quoted(l, "removed");
  return "order changed";
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Leading letters, digits and '_' after trimming, lowercased. "Tran 1n" gives "tran"; "$x" gives
// "".
std::string first_word_lower(std::string_view s) {
  s = trim(s);
  std::size_t n = 0;
  while (n < s.size() && is_word_char(s[n])) ++n;
  return fmt::ascii_lower(s.substr(0, n));
}

bool in(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (w == s) return true;
  return false;
}

}  // namespace

// The log is restored to its earlier length, and had_error and error are put back, so a probe
// whose output mentions "error" does not fail the request. Output lines are moved out of the log,
// not copied.
std::vector<std::string> command_output(const Ngspice& ng, SimState& state, const std::string& command) {
  std::size_t before = state.log.size();
  bool had_error = state.had_error;
  auto error = state.error;
  ng.command(command);
  std::vector<std::string> out(
      std::make_move_iterator(state.log.begin() + static_cast<std::ptrdiff_t>(before)),
      std::make_move_iterator(state.log.end()));
  state.log.resize(before);
  state.had_error = had_error;
  state.error = std::move(error);
  return out;
}

// Without `full`, the variables, aliases and functions stay empty, and no interpreter command is
// sent.
InterpreterState read_interpreter_state(const Ngspice& ng, SimState& state, bool full) {
  InterpreterState s;
  if (full) {
    s.variables = without_circuit_options(command_output(ng, state, "set"));
    s.aliases = command_output(ng, state, "alias");
    s.functions = command_output(ng, state, "define");
  }
  s.constants = const_vectors(ng);
  s.shared_objects = shared_object_count();
  return s;
}

// For each of the five names, the last `set` line whose text after the 7-character prefix is the
// name followed by a tab or nothing is used. For example, start holds "stdout rndseed\t42" and no
// inputdir: this yields "unset ... inputdir" and "set rndseed=42". The unset command always comes
// first.
std::vector<std::string> variable_resets(const InterpreterState& start) {
  std::string unset = "unset", set = "set";
  for (std::string_view name : {"sim_status", "cshunt_value", "probe_is_given", "rndseed", "inputdir"}) {
    const std::string* found = nullptr;
    for (const auto& l : start.variables) {
      std::string_view v = std::string_view(l).substr(std::min<std::size_t>(7, l.size()));
      if (v.starts_with(name) && (v.size() == name.size() || v[name.size()] == '\t')) found = &l;
    }
    if (!found) {
      unset.append(" ").append(name);
      continue;
    }
    // Safe because the match above guarantees the line is at least 7 plus the name's length. The
    // character dropped next is the separating tab.
    std::string_view v = std::string_view(*found).substr(7 + name.size());
    if (!v.empty()) v.remove_prefix(1);
    if (v.find_first_of(" ()\t") != std::string_view::npos) continue;  // a list: left to the comparison
    set.append(" ").append(name);
    // A variable without a value is set bare, as a boolean.
    if (!v.empty()) set.append("=").append(v);
  }
  std::vector<std::string> out;
  // A command is emitted only if at least one name was appended to it.
  if (unset != "unset") out.push_back(unset);
  if (set != "set") out.push_back(set);
  return out;
}

std::optional<std::string> state_difference(const InterpreterState& start, const InterpreterState& now,
                                            bool full) {
  // The first difference found wins: loaded code, then constants, then (only with `full`)
  // variables, aliases and functions.
  if (now.shared_objects != start.shared_objects)
    return "code was loaded into the process (" + std::to_string(now.shared_objects - start.shared_objects) +
           " more shared objects)";
  if (now.constants != start.constants) {
    // Names get the same "stdout " prefix as `set` lines, so first_new_line's 7-character strip
    // prints "const.<name>". Equal name lists mean a value, type or flag changed.
    std::vector<std::string> a, b;
    for (const auto& [k, v] : start.constants) a.push_back("stdout const." + k);
    for (const auto& [k, v] : now.constants) b.push_back("stdout const." + k);
    return a == b ? std::string("a vector of the const plot was changed")
                  : "the const plot changed: " + first_new_line(a, b);
  }
  // A cheap comparison stops here, since the other parts were not read.
  if (!full) return std::nullopt;
  if (now.variables != start.variables)
    return "ngspice's variables changed: " + first_new_line(start.variables, now.variables);
  if (now.aliases != start.aliases)
    return "ngspice's aliases changed: " + first_new_line(start.aliases, now.aliases);
  if (now.functions != start.functions)
    return "ngspice's functions changed: " + first_new_line(start.functions, now.functions);
  return std::nullopt;
}

std::optional<std::string> remove_circuits(const Ngspice& ng, SimState& state, bool check_options) {
  // Bounded: each round removes one circuit, and a request cannot have made more circuits
  // than this in any sensible way; past it the worker is not trusted to have them all.
  for (int round = 0; round < 256; ++round) {
    // With `check_options`, the current circuit's options are read before each removal, because
    // removal would discard them.
    if (check_options)
      if (auto f = flag_option(command_output(ng, state, "set"))) {
        std::string why = "option '";
        why.append(*f).append("' sets a flag of ngspice that outlasts the circuit");
        return why;
      }
    // ngspice's own "no circuit loaded" message is the only sign that the list is empty.
    for (const auto& l : command_output(ng, state, "remcirc"))
      if (l.find("there is no circuit loaded") != std::string::npos) return std::nullopt;
    // Without `check_options`, one `remcirc` is issued and success is reported whatever it
    // printed.
    if (!check_options) return std::nullopt;  // the one circuit a plain request makes
  }
  return std::string("the request left too many circuits");
}

// Any one trigger returns true. Examples: pre-command "foo", command "tran 1n; quit", command
// "shell ls", a title beginning with '.', a line starting with a digit, or a card such as
// ".control" or ".include x".
bool needs_full_state_check(const std::vector<std::string>& lines, const SimulationRequest& request) {
  for (const auto& pc : request.pre_commands)
    if (pc.rfind("chdir:", 0) != 0) return true;
  for (const auto& c : request.commands) {
    // ngspice's own separators, substitutions, history, redirections and quoting.
    if (c.find_first_of(";$`!\\&|<>{}\"'") != std::string::npos) return true;
    // Control characters other than tab make the command need the full check.
    for (char ch : c)
      if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') return true;
    if (!in(first_word_lower(c), {"op",      "tran",  "ac",       "dc",   "noise", "tf",     "pz",    "sens",
                                  "disto",   "pss",   "sp",       "run",  "print", "wrdata", "write", "meas",
                                  "measure", "alter", "altermod", "save", "show",  "showmod"}))
      return true;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (i == 0) {
      // The title: ngspice reads it as text, except a script marker.
      if (fmt::starts_with_ascii_ci(t, "*ng_script") || t.starts_with("*#") || t.starts_with("."))
        return true;
      continue;
    }
    // Blank lines and '+' continuations carry no card of their own.
    if (t.empty() || t[0] == '+') continue;
    if (t[0] == '*') {
      if (t.starts_with("*#")) return true;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(t[0]))) continue;  // an element card
    if (t[0] != '.') return true;
    // ".PARAM x=1" becomes ".param"; a dot followed by no word gives ".", which is not in the
    // list.
    std::string card(1, '.');
    card.append(first_word_lower(t.substr(1)));
    if (!in(card,
            {".model", ".subckt", ".ends", ".param",  ".end",     ".op",      ".tran", ".ac",     ".dc",
             ".noise", ".tf",     ".pz",   ".sens",   ".disto",   ".pss",     ".sp",   ".meas",   ".measure",
             ".save",  ".print",  ".plot", ".probe",  ".ic",      ".nodeset", ".temp", ".global", ".func",
             ".title", ".width",  ".four", ".option", ".options", ".opt"}))
      return true;
  }
  return false;
}

// Device and inode identify the directory itself, whatever path reaches it; a failed stat gives
// nothing.
std::optional<DirId> current_dir_id() {
  struct stat st;
  if (::stat(".", &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Walks the tree depth first, using a stack of open directory descriptors, each subdirectory
// opened relative to its parent. If the top cannot be opened, the result is 0, as for an empty
// directory.
std::uint64_t directory_bytes(const std::string& dir, std::uint64_t stop_after) {
  std::uint64_t total = 0;
  std::vector<int> pending;
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  pending.push_back(top);
  while (!pending.empty()) {
    int fd = pending.back();
    pending.pop_back();
    // On success the DIR owns fd and closedir releases it; on failure fd is closed by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st;
      // AT_SYMLINK_NOFOLLOW makes a symbolic link count with its own size, and O_NOFOLLOW below
      // keeps the walk from entering linked directories.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Each subdirectory adds 4096 even when it cannot be opened.
        total += 4096;
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) pending.push_back(sub);
      } else {
        total += static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
      }
      // The total may pass stop_after by one entry's size before both loops stop.
      if (total > stop_after) break;
    }
    ::closedir(d);
    if (total > stop_after) break;
  }
  // Closes the directories that were queued but never visited once the limit ends the walk.
  for (int fd : pending) ::close(fd);
  return total;
}

}  // namespace valko
