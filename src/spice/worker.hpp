// The worker loop: one ngspice instance serving JSON request lines from standard input
// with one binary response frame each on standard output.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "spice/dylib.hpp"
#include "spice/protocol.hpp"
#include "base/result.hpp"

namespace valko {

// Buffered writer over a file descriptor; large writes go straight through.
class FdWriter {
 public:
  explicit FdWriter(int fd, std::size_t capacity = 8192) : fd_(fd), cap_(capacity) { buf_.reserve(cap_); }
  // Returns 0 or an errno value.
  int write(const void* data, std::size_t n);
  int flush();

 private:
  int fd_;
  std::size_t cap_;
  std::string buf_;
};

// Serves requests until the end of standard input. Process stdout carries only frames:
// the loop moves fd 1 aside for them and points fd 1 at stderr while it runs, so that
// anything ngspice prints on its own cannot corrupt the frame stream.
Status<> run_worker();
// The same loop over explicit descriptors (used by run_worker and by tests).
Status<> run_worker_fds(int in_fd, int out_fd);

VectorData extract_vector_data(const vector_info& description, std::string name);
// Writes one frame and flushes. Returns 0 or an errno value.
int write_wire_response(FdWriter& w, const std::string& id, bool success,
                        const std::vector<VectorData>& vectors, const std::vector<std::string>& log,
                        const std::optional<std::string>& error, const std::vector<Measure>& measures,
                        const WireTiming& timing, bool worker_exits = false,
                        const std::vector<std::string>& plots = {});

// Pieces of the loop with rules of their own, exposed for tests.
// Makes the last `.end` card close the deck (moved to the end, or added when missing) and
// comments out earlier ones, as ngspice reads a deck.
void end_card_last(std::vector<std::string>& lines);
// No element card after the title (outside .control blocks) and no file read for more.
bool netlist_has_no_elements(const std::vector<std::string>& lines);
// "measure '<name>' failed: <ngspice's reason>" for each measure ngspice could not take.
std::vector<std::string> failed_measures(const std::vector<std::string>& log);
// The command, trimmed, when what it changes outlives the circuit in ngspice (`set`,
// `alias`, `define`, `setseed`, `cd`, an option kept in a process-wide flag such as
// `option noacct`, ...); none otherwise. The same for the first such line of a deck: a
// command of a .control block, or an option card (continuation lines included).
std::optional<std::string> lasting_state_command(std::string_view cmd);
std::optional<std::string> deck_lasting_state(const std::vector<std::string>& lines);
// `quit` or `exit`, which the worker never passes to ngspice.
bool is_quit_command(std::string_view cmd);
// A `quit`/`exit` at the top of a .control block is commented out with the rest of the
// deck's control lines (Ends); one inside `if`/`while`/... sets a variable and echoes
// kQuitMarker, later top-level statements are wrapped to run only while the variable is
// unset, so the blocks keep their structure and the log shows whether it ran (Nested).
enum class QuitCut { None, Nested, Ends };
inline constexpr std::string_view kQuitMarker = "valko-quit-reached-5f1c";
QuitCut cut_control_at_quit(std::vector<std::string>& lines);
// Removes the marker's lines from the log; true when there were any.
bool take_quit_marker(std::vector<std::string>& log);
// The command as a deck line would run it (an interactive `dc` lower-cased).
std::string as_batch_mode_command(std::string_view cmd);
bool bench_enabled_from_env();
// ngspice's own lines saying why a circuit did not load ("Error: ...", "could not find
// model ...", the card after "Error on line N"), without the stream prefix, at most
// `limit`; the last lines ngspice wrote on its error stream when none reads like an error.
std::vector<std::string> load_error_lines(const std::vector<std::string>& log, std::size_t limit = 6);
// How long the worker and the pool poll for the next message before sleeping:
// VALKO_SPIN_US microseconds (0 turns polling off), 200 by default.
long spin_microseconds();
std::string bench_summary(long pid, std::uint64_t n, const WireTiming& totals);

}  // namespace valko
