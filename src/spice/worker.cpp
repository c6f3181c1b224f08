#include "spice/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/interp_state.hpp"
#include "spice/library.hpp"
#include "spice/measures.hpp"
#include "spice/sandbox.hpp"

namespace valko {

namespace {

using Clock = std::chrono::steady_clock;

// Set when a write passed the file size limit (RLIMIT_FSIZE): the write then fails with
// EFBIG instead of the signal ending the process, and the request says why.
volatile sig_atomic_t g_file_too_large = 0;
void on_file_too_large(int) { g_file_too_large = 1; }

std::string limit_text(std::uint64_t bytes) {
  if (bytes % (1ULL << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes % (1ULL << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1ULL << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::uint64_t since(Clock::time_point t0) {
  return clamp_ns(static_cast<long double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
}

using spice::is_ascii_space;
using spice::trim;
using spice::words;

// Splits at line feeds, dropping one trailing carriage return per line (the last one's
// too, line feed or not) and the empty element after a final line feed.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  spice::for_each_line(text, [&out](std::string_view line) { out.emplace_back(line); });
  if (text.ends_with('\r')) out.back().pop_back();
  return out;
}

// Line reader over a descriptor: one line per call, '\n' ends a line, one '\r' before it
// is dropped; a last line without line feed still counts.
class FdLineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd), spin_us_(spin_microseconds()) {}
  // Before sleeping on an empty pipe, poll it for a short while: the pool sends the next
  // request within microseconds of reading a response, and on a virtual machine the wake-up
  // from a real sleep costs more than a small simulation. Yielding keeps the poll from
  // taking a core that another process needs.
  void spin_until_readable() {
    auto until = Clock::now() + std::chrono::microseconds(spin_us_);
    struct pollfd p{fd_, POLLIN, 0};
    do {
      if (::poll(&p, 1, 0) != 0) return;
      sched_yield();
    } while (Clock::now() < until);
  }
  // 1: a line, 0: end of input, -1: error (errno in err).
  int next(std::string& line, int& errnum) {
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return 1;
      }
      if (eof_) {
        if (pos_ < buf_.size()) {
          line.assign(buf_, pos_, std::string::npos);
          pos_ = buf_.size();
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return 1;
        }
        return 0;
      }
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[65536];
      if (spin_us_ > 0) spin_until_readable();
      ssize_t r = read_some(fd_, chunk, sizeof chunk);
      if (r < 0) {
        errnum = errno;
        return -1;
      }
      if (r == 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
  long spin_us_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Requests given a directory ("chdir:" pre-command) run in it, so that relative file names
// in the netlist resolve there; the worker returns to its own directory afterwards.
// Nothing is written: a read-only directory serves as well as any.
class DirectoryScope {
 public:
  DirectoryScope() = default;
  DirectoryScope(const DirectoryScope&) = delete;
  DirectoryScope& operator=(const DirectoryScope&) = delete;
  // 0 or the errno of the change.
  int enter(const std::string& dir) {
    if (!home_) home_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_) return errno;
    return ::chdir(dir.c_str()) == 0 ? 0 : errno;
  }
  ~DirectoryScope() {
    if (!home_) return;
    if (::fchdir(home_.get()) != 0) {
      // Leaving the worker in another directory would change the next requests' meaning.
      std::fputs("worker: cannot return to its working directory\n", stderr);
      std::_Exit(70);
    }
  }

 private:
  UniqueFd home_;
};

std::string without_stream(std::string_view line) {
  if (line.starts_with("stdout ") || line.starts_with("stderr ")) line.remove_prefix(7);
  return std::string(trim(line));
}

std::string first_word_lower(std::string_view cmd) {
  cmd = trim(cmd);
  std::size_t n = 0;
  while (n < cmd.size() && !is_ascii_space(cmd[n])) ++n;
  return fmt::ascii_lower(cmd.substr(0, n));
}

}  // namespace

bool netlist_has_no_elements(const std::vector<std::string>& lines) {
  // libngspice's operating point on a circuit without nodes ends the process (SIGSEGV),
  // so such a circuit never reaches it. Cards from another file could add elements: a
  // netlist that reads one is left to ngspice.
  bool in_control = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t.empty() || t[0] == '*' || t[0] == '+' || t[0] == ';') continue;
    if (in_control) {
      in_control = !fmt::starts_with_ascii_ci(t, ".endc");
      continue;
    }
    if (fmt::starts_with_ascii_ci(t, ".control")) {
      in_control = true;
      continue;
    }
    if (t[0] == '.') {
      if (fmt::starts_with_ascii_ci(t, ".inc") || fmt::starts_with_ascii_ci(t, ".lib")) return false;
      continue;
    }
    return false;
  }
  return true;
}

QuitCut cut_control_at_quit(std::vector<std::string>& lines) {
  // Not passed on: a `quit` inside libngspice frees the plots and leaves the instance
  // unusable. Nothing after a `quit` at the top of a .control block would have run, in
  // that block or a later one. A `quit` inside `if`/`while`/... may or may not run: it
  // sets a variable and echoes a marker line instead, and every later top-level
  // statement runs only while that variable is unset. The blocks keep their structure (an
  // `if` without its `end`, or with an empty branch, takes libngspice down), and the log
  // tells whether the quit was reached.
  static constexpr std::string_view kOpen[] = {"if", "while", "repeat", "dowhile", "foreach"};
  const std::string flag = "valko_quit_" + std::string(kQuitMarker).substr(kQuitMarker.size() - 4);
  std::vector<std::string> out;
  out.reserve(lines.size());
  bool in_control = false, quitting = false, nested = false, guarding = false, guard_open = false;
  int depth = 0;
  for (auto& line : lines) {
    // A view into `line`: not looked at once the line is moved.
    std::string_view t = trim(line);
    if (!in_control) {
      in_control = fmt::starts_with_ascii_ci(t, ".control");
      depth = 0;
      out.push_back(std::move(line));
      continue;
    }
    if (fmt::starts_with_ascii_ci(t, ".endc")) {
      if (guard_open) out.emplace_back("end");
      guard_open = false;
      in_control = false;
      out.push_back(std::move(line));
      continue;
    }
    if (quitting) {
      out.emplace_back("*");
      continue;
    }
    if (t.empty() || t[0] == '*') {
      out.push_back(std::move(line));
      continue;
    }
    bool quit = is_quit_command(t);
    if (quit && depth == 0) {
      quitting = true;
      if (guard_open) out.emplace_back("end");
      guard_open = false;
      out.emplace_back("*");
      continue;
    }
    bool guard = guarding && depth == 0;
    if (guard) out.push_back("if $?" + flag + " = 0");
    std::string w = first_word_lower(t);
    bool closes = w == "end" && depth > 0;
    for (auto k : kOpen) depth += w == k;
    if (closes) --depth;
    if (quit) {
      nested = true;
      out.push_back("set " + flag);
      out.push_back("echo " + std::string(kQuitMarker));
    } else {
      out.push_back(std::move(line));
    }
    if (guard) guard_open = true;
    if (guard_open && depth == 0) {
      out.emplace_back("end");
      guard_open = false;
    }
    guarding = guarding || quit;
  }
  lines = std::move(out);
  return quitting ? QuitCut::Ends : nested ? QuitCut::Nested : QuitCut::None;
}

bool take_quit_marker(std::vector<std::string>& log) {
  std::size_t before = log.size();
  std::erase_if(log, [](const std::string& l) { return without_stream(l) == kQuitMarker; });
  return log.size() != before;
}

namespace {

// Options ngspice keeps in process-wide flags, never reset with the circuit (`.options
// noacct` in one deck silences the next deck's initial transient solution).
bool sets_lasting_option(std::string_view text) {
  static constexpr std::string_view kFlags[] = {"acct", "noacct", "noinit", "norefvalue", "list",
                                                "node", "opts",   "nopage", "nomod"};
  std::string lo = fmt::ascii_lower(text);
  for (auto& c : lo)
    if (c == '=' || c == ',') c = ' ';
  for (auto w : words(lo))
    for (auto f : kFlags)
      if (w == f) return true;
  return false;
}

bool is_option_word(const std::string& w) {
  return w == "option" || w == "options" || w == ".option" || w == ".options" || w == ".opt";
}

}  // namespace

std::optional<std::string> lasting_state_command(std::string_view cmd) {
  // What these change lives in ngspice's interpreter, not in the circuit that the next
  // request's `remcirc` removes: variables (`set filetype=ascii` changes every later
  // `write`), aliases, functions, the random seed, the directory, loaded code models,
  // and a few options.
  static constexpr std::string_view kLasting[] = {"set",     "unset",     "setcs",    "alias",
                                                  "unalias", "define",    "undefine", "setseed",
                                                  "cd",      "codemodel", "load",     "osdi"};
  std::string w = first_word_lower(cmd);
  for (auto k : kLasting)
    if (w == k) return std::string(trim(cmd));
  if (is_option_word(w) && sets_lasting_option(trim(cmd).substr(w.size()))) return std::string(trim(cmd));
  return std::nullopt;
}

std::optional<std::string> deck_lasting_state(const std::vector<std::string>& lines) {
  bool in_control = false, option_card = false;
  for (const auto& line : lines) {
    std::string_view t = trim(line);
    if (!in_control) {
      in_control = fmt::starts_with_ascii_ci(t, ".control");
      if (t.empty() || t[0] == '*') continue;
      // An option card, or a continuation of one.
      if (t[0] == '+' ? option_card && sets_lasting_option(t.substr(1))
                      : !!lasting_state_command(t) && t[0] == '.')
        return std::string(trim(line));
      if (t[0] != '+') option_card = is_option_word(first_word_lower(t));
      continue;
    }
    if (fmt::starts_with_ascii_ci(t, ".endc")) {
      in_control = false;
      continue;
    }
    if (auto c = lasting_state_command(line)) return c;
  }
  return std::nullopt;
}

bool is_quit_command(std::string_view cmd) {
  std::string w = first_word_lower(cmd);
  return w == "quit" || w == "exit";
}

std::string as_batch_mode_command(std::string_view cmd) {
  // An interactive `dc` finds its sources by their lower-case names, while a `.dc` card
  // is lower-cased with the rest of the deck; `dc Vg 0 1 0.1` then works in both.
  if (first_word_lower(cmd) == "dc") return fmt::ascii_lower(cmd);
  return std::string(cmd);
}

std::vector<std::string> failed_measures(const std::vector<std::string>& log) {
  // ngspice reports a measure it could not take with its reason on the error stream and
  // then ".meas tran <name> <spec> failed!" (interactive `meas` the same without the dot),
  // and leaves it out of the results.
  std::vector<std::string> out;
  std::size_t cause_from = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::string line = without_stream(log[i]);
    std::string lo = fmt::ascii_lower(line);
    bool meas = lo.starts_with(".meas") || lo.starts_with("meas");
    if (!meas || !lo.ends_with("failed!")) continue;
    auto w = words(line);
    std::string name = w.size() > 3 ? std::string(w[2]) : line;
    // The reason is the line just before, on the error stream ("out of interval",
    // "Error: no such vector as v(x).").
    std::string cause;
    if (i > cause_from && (log[i - 1].starts_with("stderr ") ||
                           fmt::ascii_lower(without_stream(log[i - 1])).starts_with("error")))
      cause = without_stream(log[i - 1]);
    cause_from = i + 1;
    out.push_back("measure '" + name + "' failed" + (cause.empty() ? "" : ": " + cause));
  }
  return out;
}

int FdWriter::write(const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  if (buf_.size() + n <= cap_) {
    buf_.append(p, n);
    return 0;
  }
  if (int e = flush()) return e;
  if (n >= cap_) return valko::write_all(fd_, p, n);
  buf_.append(p, n);
  return 0;
}

int FdWriter::flush() {
  if (buf_.empty()) return 0;
  int e = valko::write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return e;
}

void end_card_last(std::vector<std::string>& lines) {
  // ngspice reads a deck to its last line and turns each `.end` card into a comment, so
  // that cards after it (a .control block) still count and a missing one is no error.
  // ngSpice_Circ instead stops at the first `.end`: hand it the deck as ngspice reads it,
  // the last `.end` moved to the end (the library comments out the one that ends the
  // array itself, so the deck keeps the program's count of lines).
  std::optional<std::size_t> last;
  std::size_t last_at = 0;  // where its text starts
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t at = 0;
    while (at < lines[i].size() && is_ascii_space(lines[i][at])) ++at;
    std::string_view l = std::string_view(lines[i]).substr(at);
    if (l.size() >= 4 && fmt::iequals_ascii(l.substr(0, 4), ".end") &&
        (l.size() == 4 || is_ascii_space(l[4]))) {
      if (last) lines[*last][last_at] = '*';
      last = i;
      last_at = at;
    }
  }
  if (last) {
    // Nothing but blank lines after it: the deck stands as it is.
    bool at_end = true;
    for (std::size_t i = *last + 1; i < lines.size(); ++i) at_end = at_end && trim(lines[i]).empty();
    if (at_end) return;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*last));
  }
  lines.emplace_back(".end");
}

VectorData extract_vector_data(const vector_info& d, std::string name) {
  VectorData v;
  v.is_scale = fmt::iequals_ascii(name, "time") || fmt::iequals_ascii(name, "frequency") ||
               fmt::iequals_ascii(name, "v-sweep");
  v.name = std::move(name);
  std::size_t n = d.v_length > 0 ? static_cast<std::size_t>(d.v_length) : 0;
  if (d.v_compdata) {
    std::vector<std::complex<double>> c(n);
    v.real.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = {d.v_compdata[i].cx_real, d.v_compdata[i].cx_imag};
      v.real[i] = d.v_compdata[i].cx_real;
    }
    v.complex = std::move(c);
  } else if (d.v_realdata) {
    v.real.assign(d.v_realdata, d.v_realdata + n);
  }
  return v;
}

int write_wire_response(FdWriter& w, const std::string& id, bool success,
                        const std::vector<VectorData>& vectors, const std::vector<std::string>& log,
                        const std::optional<std::string>& error, const std::vector<Measure>& measures,
                        const WireTiming& timing, bool worker_exits, const std::vector<std::string>& plots) {
  WireHeader h;
  h.worker_exits = worker_exits;
  h.plots = plots;
  h.id = id;
  h.success = success;
  h.vecs = describe_vectors(vectors);
  h.log = log;
  h.error = error;
  h.measures = measures;
  h.timing = timing;
  h.timing.write_ns = 0;
  auto json = encode_header(h);
  if (!json) return EINVAL;  // cannot happen: the encoder replaces invalid UTF-8
  if (json->size() > UINT32_MAX) return EOVERFLOW;
  std::uint32_t len = static_cast<std::uint32_t>(json->size());
  if (int e = w.write(&len, 4)) return e;
  if (int e = w.write(json->data(), json->size())) return e;
  for (const auto& v : vectors) {
    int e = v.complex ? w.write(v.complex->data(), v.complex->size() * 16)
                      : w.write(v.real.data(), v.real.size() * 8);
    if (e) return e;
  }
  return w.flush();
}

std::vector<std::string> load_error_lines(const std::vector<std::string>& log, std::size_t limit) {
  static constexpr std::string_view kMarks[] = {"error",     "could not", "cannot",  "can't",  "unable",
                                                "not found", "undefined", "unknown", "no such"};
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (s.empty() || out.size() >= limit) return;
    for (const auto& o : out)
      if (o == s) return;
    out.push_back(std::move(s));
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::string line = without_stream(log[i]);
    std::string lo = fmt::ascii_lower(line);
    // Warnings are noise, except the one that names a missing model ("Error on line N"
    // that follows it says only that some model was not found).
    if ((lo.starts_with("warning") && lo.find("can't find model") == std::string::npos) ||
        lo.starts_with("note"))
      continue;
    bool hit = false;
    for (auto m : kMarks) hit = hit || lo.find(m) != std::string::npos;
    if (!hit) continue;
    add(std::move(line));
    // "Error on line N :" is followed by the offending card.
    if (lo.find("on line") != std::string::npos && i + 1 < log.size()) add(without_stream(log[i + 1]));
  }
  if (out.empty())
    for (std::size_t i = log.size(); i-- > 0 && out.size() < std::min<std::size_t>(limit, 3);)
      if (log[i].starts_with("stderr ")) out.insert(out.begin(), without_stream(log[i]));
  return out;
}

long spin_microseconds() {
  const char* v = std::getenv("VALKO_SPIN_US");
  if (!v || !*v) return 200;
  char* end = nullptr;
  long us = std::strtol(v, &end, 10);
  if (*end != '\0' || us < 0) return 200;
  return std::min(us, 100000L);
}

bool bench_enabled_from_env() {
  const char* v = std::getenv("VALKO_WORKER_BENCH");
  if (!v || !fmt::is_valid_utf8(v)) return false;
  return std::string_view(v) == "1" || fmt::iequals_ascii(v, "true");
}

std::string bench_summary(long pid, std::uint64_t n, const WireTiming& t) {
  auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
  double total = ms(t.parse_ns) + ms(t.precmd_ns) + ms(t.circ_ns) + ms(t.cmd_ns) + ms(t.harvest_ns) +
                 ms(t.write_ns) + ms(t.destroy_ns);
  auto f = [](double v, std::size_t w) { return fmt::right(fmt::fixed(v, 1), w); };
  return "[worker-bench pid=" + std::to_string(pid) + "] n=" + std::to_string(n) + " total=" + f(total, 8) +
         "ms  parse=" + f(ms(t.parse_ns), 6) + "  precmd=" + f(ms(t.precmd_ns), 6) +
         "  circ=" + f(ms(t.circ_ns), 8) + "  cmd=" + f(ms(t.cmd_ns), 8) +
         "  harvest=" + f(ms(t.harvest_ns), 6) + "  write=" + f(ms(t.write_ns), 6) +
         "  destroy=" + f(ms(t.destroy_ns), 6) + "  fs_write=" + f(ms(t.fs_write_ns), 6) + "\n";
}

Status<> run_worker_fds(int in_fd, int out_fd) {
  auto loaded = Ngspice::load();
  if (!loaded) return err(std::move(loaded.error()));
  Ngspice& ng = *loaded;
  // ngspice keeps this pointer for the life of the process.
  static SimState* state = new SimState();
  // Measures at full precision (see spice/measures.hpp); ngspice reads it at each use.
  // The log shows them as the program would print them here.
  static const MeasPrecision meas_digits = meas_precision(std::getenv("NGSPICE_MEAS_PRECISION"));
  ::setenv("NGSPICE_MEAS_PRECISION", std::to_string(meas_digits.asked).c_str(), 1);
  // Where requests run unless they say otherwise; ngspice itself starts in the pool's
  // init directory (see confine_from_env).
  UniqueFd start_dir(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int start_dir_errno = start_dir ? 0 : errno;
  // A pool that asked for confinement gets it before ngspice reads anything (its init
  // files run commands), or no worker.
  auto confined = confine_from_env();
  if (!confined) {
    // A pool that closed while this worker started (its work or init directory already
    // gone) hears nothing more: nobody is left to tell, and the failure is no news.
    struct pollfd p{in_fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && ::read(in_fd, &byte, 1) == 0) return Unit{};
    return err(std::move(confined.error()));
  }
  const std::optional<SandboxPaths> sandbox = std::move(*confined);
  struct sigaction on_fsize{};
  on_fsize.sa_handler = on_file_too_large;
  ::sigaction(SIGXFSZ, &on_fsize, nullptr);
  if (int r = ng.init(state); r != 0)
    return err(Error(ErrorCode::InitFailed, "ngSpice_Init returned " + std::to_string(r)));
  if (sandbox && ::chdir(sandbox->write_dir.c_str()) != 0)
    return err(Error(
        ErrorCode::SandboxUnavailable,
        "cannot change to the work directory " + sandbox->write_dir + ": " + os_error_text(errno), errno));
  if (!sandbox && std::getenv(kInitDirEnv) && (!start_dir || ::fchdir(start_dir.get()) != 0)) {
    int e = start_dir ? errno : start_dir_errno;
    return err(Error(
        ErrorCode::InitFailed,
        "cannot return to the worker's starting directory after ngspice's start: " + os_error_text(e), e));
  }
  start_dir.reset();
  // Every request runs with this; the state compared after each is taken with it.
  ng.command("set num_threads=1");
  state->reset();
  const InterpreterState at_start = read_interpreter_state(ng, *state, true);
  const std::vector<std::string> resets = variable_resets(at_start);
  state->reset();
  // After a request: what it changed in ngspice that would meet the next one (then this
  // worker ends), and the resource limits it ran into.
  auto settle = [&](bool full, const std::optional<DirId>& dir_before) -> std::optional<std::string> {
    if (auto bad = remove_circuits(ng, *state, full)) return bad;
    for (const auto& r : resets) command_output(ng, *state, r);
    if (auto bad = state_difference(at_start, read_interpreter_state(ng, *state, full), full)) return bad;
    if (current_dir_id() != dir_before) return std::string("the request changed the worker's directory");
    return std::nullopt;
  };
  // The work directory's size when a request starts, counted up to the limit (and in full
  // once past it): the request is answerable for what it adds, not for what earlier ones
  // left. Measured only when there is a limit.
  auto work_dir_bytes_now = [&]() -> std::uint64_t {
    if (!sandbox || !sandbox->work_dir_bytes) return 0;
    std::uint64_t used = directory_bytes(sandbox->write_dir, sandbox->work_dir_bytes);
    return used > sandbox->work_dir_bytes ? directory_bytes(sandbox->write_dir, UINT64_MAX) : used;
  };
  struct Limits {
    std::vector<std::string> errors;
    bool no_memory = false;
    bool work_dir_full = false;
  };
  auto limit_errors = [&](std::uint64_t work_dir_before) {
    Limits lim;
    std::vector<std::string>& out = lim.errors;
    bool no_memory = false;
    for (const auto& l : state->log) no_memory = no_memory || l.find("can't allocate") != std::string::npos;
    if (no_memory)
      out.push_back(
          "ngspice ran out of memory" +
          (sandbox && sandbox->memory_bytes
               ? " (the worker's memory limit is " + limit_text(sandbox->memory_bytes) + ": memory_limit)"
               : std::string()));
    if (g_file_too_large)
      out.push_back(sandbox && sandbox->file_bytes
                        ? "a file written by the request reached the size limit of " +
                              limit_text(sandbox->file_bytes) + " (file_size_limit)"
                        : std::string("a file written by the request reached the process's file size limit"));
    g_file_too_large = 0;
    if (sandbox && sandbox->work_dir_bytes) {
      // Above the limit, or above what it held already when that was more.
      std::uint64_t cap = std::max(sandbox->work_dir_bytes, work_dir_before);
      if (directory_bytes(sandbox->write_dir, cap) > cap) {
        out.push_back("the request grew the work directory " + sandbox->write_dir + " past its limit of " +
                      limit_text(sandbox->work_dir_bytes) + " (work_dir_limit)");
        lim.work_dir_full = true;
      }
    }
    lim.no_memory = no_memory;
    return lim;
  };

  FdWriter out(out_fd, 8192);
  FdLineReader in(in_fd);
  const bool bench = bench_enabled_from_env();
  WireTiming totals;
  std::uint64_t n_done = 0;

  auto write_or_fail = [&](auto&&... args) -> int { return write_wire_response(out, args...); };
  auto io_fail = [](int e) { return Error::os(ErrorCode::Io, e); };

  std::string line;
  for (;;) {
    int errnum = 0;
    int got = in.next(line, errnum);
    if (got < 0) return err(io_fail(errnum));
    if (got == 0) break;
    if (trim(line).empty()) continue;
    if (!fmt::is_valid_utf8(line)) {
      // The line cannot be trusted even for its id: answer it like any undecodable request.
      const std::string m = "request line is not valid UTF-8";
      if (int e = write_or_fail(std::string("unknown"), false, std::vector<VectorData>{},
                                std::vector<std::string>{"failed to parse request: " + m},
                                std::optional<std::string>("parse error: " + m), std::vector<Measure>{},
                                WireTiming{}))
        return err(io_fail(e));
      continue;
    }

    WireTiming timing;
    auto t0 = Clock::now();
    auto decoded = decode_request(line);
    if (!decoded) {
      timing.parse_ns = since(t0);
      const std::string& m = decoded.error();
      if (int e =
              write_or_fail(std::string("unknown"), false, std::vector<VectorData>{},
                            std::vector<std::string>{"failed to parse request: " + m},
                            std::optional<std::string>("parse error: " + m), std::vector<Measure>{}, timing))
        return err(io_fail(e));
      continue;
    }
    SimulationRequest req = std::move(*decoded);
    timing.parse_ns = since(t0);
    totals.parse_ns += timing.parse_ns;
    state->reset();
    const std::uint64_t work_dir_before = work_dir_bytes_now();

    // Pre-commands and the refusals.
    t0 = Clock::now();
    std::string_view nl_view = req.netlist;
    while (!nl_view.empty() && is_ascii_space(nl_view.back())) nl_view.remove_suffix(1);
    auto lines = split_lines(nl_view);
    // Refused before ngspice sees the netlist: a log line and the error.
    std::optional<std::pair<std::string, std::string>> refusal;
    if (netlist_has_no_elements(lines))
      refusal.emplace("the circuit has no elements", "the circuit has no elements");
    if (refusal) {
      if (int e = write_or_fail(req.id, false, std::vector<VectorData>{},
                                std::vector<std::string>{refusal->first},
                                std::optional<std::string>(refusal->second), std::vector<Measure>{}, timing))
        return err(io_fail(e));
      continue;
    }
    // Debian's library runs each BSIM4 instance on OpenMP threads (two, or what a .spiceinit
    // read at init asks for): the pool supplies the parallelism, so one thread per worker.
    // Set for every request, so that a request asking for more affects itself alone.
    ng.command("set num_threads=1");
    std::optional<std::string> workdir;
    bool own_pre_commands = false;
    const bool full_check = needs_full_state_check(lines, req);
    for (const auto& pc : req.pre_commands) {
      if (pc.rfind("chdir:", 0) == 0) {
        workdir = pc.substr(6);
      } else {
        ng.command(pc);
        own_pre_commands = true;
      }
    }
    // The previous request removed its circuits; pre-commands may have loaded one.
    if (own_pre_commands) ng.command("remcirc");
    DirectoryScope in_dir;
    if (workdir) {
      if (int e = in_dir.enter(*workdir)) {
        timing.precmd_ns = since(t0);
        std::string msg = "cannot change to directory " + *workdir + ": " + os_error_text(e);
        state->log.push_back(msg);
        auto changed = settle(true, current_dir_id());
        if (changed) state->log.push_back(*changed + ": this worker ends after the request");
        if (int we = write_or_fail(req.id, false, std::vector<VectorData>{}, state->log,
                                   std::optional<std::string>(msg), std::vector<Measure>{}, timing,
                                   changed.has_value()))
          return err(io_fail(we));
        if (changed) break;
        continue;
      }
    }
    const std::optional<DirId> request_dir = current_dir_id();
    timing.precmd_ns = since(t0);
    totals.precmd_ns += timing.precmd_ns;

    // Load the circuit.
    t0 = Clock::now();
    for (auto& l : lines)
      for (auto& c : l)
        if (c == '\0') c = ' ';
    end_card_last(lines);
    // A request that changes ngspice beyond its circuit is served, and its worker replaced.
    std::optional<std::string> lasting = deck_lasting_state(lines);
    for (const auto& cmd : req.commands)
      if (!lasting) lasting = lasting_state_command(cmd);
    QuitCut cut = cut_control_at_quit(lines);
    bool retire = cut == QuitCut::Ends;
    MeasurePlan measure_plan = plan_measures(lines, req.commands);
    measure_plan.precision = meas_digits;
    int load_result = ng.circ(lines);
    // A quit inside a branch tells by its marker whether it ran.
    if (cut != QuitCut::None && take_quit_marker(state->log)) retire = true;
    if (retire)
      state->log.push_back("quit in a .control block: the run ends there and this worker after the request");
    timing.circ_ns = since(t0);
    totals.circ_ns += timing.circ_ns;
    if (state->quit_requested) {
      // Quit from somewhere the worker could not see (a sourced file): ngspice has freed
      // its results and must not be called again. What it printed is all there is.
      auto measures = take_measures(state->log, measure_plan);
      if (int e = write_or_fail(req.id, !state->had_error, std::vector<VectorData>{}, state->log,
                                state->error, measures, timing, true))
        return err(io_fail(e));
      break;
    }
    if (load_result != 0) {
      bool leave = lasting || state->corrupt || state->exited;
      if (state->exited && !state->corrupt)
        state->log.push_back(
            "ngspice could not load the deck and asked to exit: this worker ends after the request");
      if (lasting)
        state->log.push_back("'" + *lasting + "' outlasts the request in ngspice: this worker ends after it");
      // ngspice's own reason, not just the code.
      std::string msg = "ngSpice_Circ failed with code " + std::to_string(load_result);
      auto why = load_error_lines(state->log);
      for (std::size_t i = 0; i < why.size(); ++i) msg += (i ? " | " : ": ") + why[i];
      Limits limits = limit_errors(work_dir_before);
      for (const auto& m : limits.errors) msg += " | " + m;
      if (limits.work_dir_full)
        state->log.push_back("the work directory passed its limit: this worker ends after the request");
      leave = leave || limits.no_memory || limits.work_dir_full;
      // Commands of `*#` lines and `pre_` commands run while the deck loads.
      ng.command("destroy all");
      if (!leave)
        if (auto changed = settle(true, request_dir)) {
          state->log.push_back(*changed + ": this worker ends after the request");
          leave = true;
        }
      if (int e = write_or_fail(req.id, false, std::vector<VectorData>{}, state->log,
                                std::optional<std::string>(msg), std::vector<Measure>{}, timing, leave))
        return err(io_fail(e));
      if (leave) break;
      continue;
    }

    // Commands.
    t0 = Clock::now();
    bool ok = true, quit_inside = false;
    std::string stopped;
    for (const auto& cmd : req.commands) {
      if (retire) break;
      if (is_quit_command(cmd)) {
        // Not sent: ngspice's quit leaves the instance unusable. The request ends here
        // with what it has, and the worker ends after answering it.
        state->log.push_back("'" + std::string(trim(cmd)) +
                             "': the run ends here and this worker after the request");
        retire = true;
        break;
      }
      int r = ng.command(as_batch_mode_command(cmd));
      if (state->quit_requested) {
        timing.cmd_ns = since(t0);
        auto measures = take_measures(state->log, measure_plan);
        if (int e = write_or_fail(req.id, !state->had_error, std::vector<VectorData>{}, state->log,
                                  state->error, measures, timing, true))
          return err(io_fail(e));
        quit_inside = true;
        break;
      }
      if (r != 0) {
        state->had_error = true;
        std::string msg = "command '" + cmd + "' failed with code " + std::to_string(r);
        state->log.push_back(msg);
        if (!state->error) state->error = msg;
        stopped = msg;
        ok = false;
        break;
      }
    }
    if (quit_inside) break;
    timing.cmd_ns = since(t0);

    // Harvest.
    t0 = Clock::now();
    std::vector<VectorData> vectors;
    std::vector<std::string> result_plots;
    if (ok) {
      std::vector<std::string> plots;
      for (auto& p : ng.all_plots())
        if (!fmt::iequals_ascii(p, "const")) plots.push_back(std::move(p));
      result_plots = plots;
      auto requested = [&](std::string_view name) {
        for (const auto& r : *req.return_vectors)
          if (fmt::iequals_ascii(r, name)) return true;
        return false;
      };
      if (plots.size() < 2) {
        std::vector<std::string> names;
        auto take = [&](const std::string& v) {
          if (req.return_vectors && !requested(v)) return;
          for (const auto& k : names)
            if (k == v) return;
          names.push_back(v);
        };
        for (const auto& v : state->vec_names) take(v);
        // Then what the run added to the plot: `let` vectors and `meas` results, oldest first.
        if (!plots.empty()) {
          ng.command("setplot " + plots.front());
          auto in_plot = ng.all_vecs(plots.front());
          for (auto it = in_plot.rbegin(); it != in_plot.rend(); ++it) take(*it);
        }
        for (auto& name : names)
          if (pvector_info d = ng.vec_info(name)) vectors.push_back(extract_vector_data(*d, name));
      } else {
        for (const auto& p : plots) {
          ng.command("setplot " + p);
          for (const auto& v : ng.all_vecs(p)) {
            std::string q = p + "." + v;
            if (req.return_vectors && !requested(v) && !requested(q)) continue;
            if (pvector_info d = ng.vec_info(v)) vectors.push_back(extract_vector_data(*d, q));
          }
        }
      }
    }
    auto measures = take_measures(state->log, measure_plan);
    auto lost_measures = failed_measures(state->log);
    timing.harvest_ns = since(t0);

    t0 = Clock::now();
    ng.command("destroy all");
    timing.destroy_ns = since(t0);

    // A failure says why in ngspice's own words (a circuit can load and still fail to run,
    // say, for a model name the kit does not have), then which command stopped.
    std::optional<std::string> error = state->error;
    if (!ok || state->had_error) {
      auto why = load_error_lines(state->log);
      if (!why.empty()) {
        std::string msg;
        for (std::size_t i = 0; i < why.size(); ++i) msg += (i ? " | " : "") + why[i];
        if (!stopped.empty()) msg += " | " + stopped;
        error = std::move(msg);
      }
    }
    // A measure that could not be taken is a failed request, named, not a missing key.
    for (const auto& m : lost_measures) error = error ? *error + " | " + m : m;
    // A limit reached fails the request in so many words.
    Limits limits = limit_errors(work_dir_before);
    for (const auto& m : limits.errors) {
      error = error ? *error + " | " + m : m;
      state->log.push_back(m);
    }
    if (limits.no_memory)
      state->log.push_back("ngspice ran out of memory: this worker ends after the request");
    if (limits.work_dir_full)
      state->log.push_back("the work directory passed its limit: this worker ends after the request");
    if (lasting && !retire)
      state->log.push_back("'" + *lasting + "' outlasts the request in ngspice: this worker ends after it");
    if (state->corrupt)
      state->log.push_back("ngspice reported a memory fault: this worker ends after the request");
    retire = retire || state->quit_requested || lasting || state->corrupt || limits.no_memory ||
             limits.work_dir_full;
    // Whatever text did it, a change that would meet the next request ends this worker.
    if (!retire)
      if (auto changed = settle(full_check, request_dir)) {
        state->log.push_back(*changed + ": this worker ends after the request");
        retire = true;
      }
    auto tw = Clock::now();
    if (int e =
            write_or_fail(req.id, ok && !state->had_error && lost_measures.empty() && limits.errors.empty(),
                          vectors, state->log, error, measures, timing, retire, result_plots))
      return err(io_fail(e));
    totals.cmd_ns += timing.cmd_ns;
    totals.harvest_ns += timing.harvest_ns;
    totals.destroy_ns += timing.destroy_ns;
    totals.write_ns += since(tw);
    ++n_done;
    if (retire) break;
  }

  if (bench && n_done > 0) {
    std::string s = bench_summary(static_cast<long>(::getpid()), n_done, totals);
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  }
  return Unit{};
}

Status<> run_worker() {
  // Keep the real stdout for frames only; point fd 1 at stderr for the loop's duration.
  std::fflush(stdout);
  int frames = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) return err(Error::os(ErrorCode::Io, errno));
  ::dup2(2, 1);
  auto result = run_worker_fds(0, frames);
  std::fflush(stdout);
  ::dup2(frames, 1);
  ::close(frames);
  return result;
}

}  // namespace valko
