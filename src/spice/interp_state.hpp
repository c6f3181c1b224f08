// What of ngspice outlives a request: the interpreter's aliases, variables, functions,
// constants, process-wide option flags and loaded code, and the process's directory. A
// worker compares them after each request with what it had after its start, and ends when
// they differ: the next request, perhaps another caller's, must meet a fresh ngspice.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spice/dylib.hpp"
#include "spice/protocol.hpp"

namespace valko {

struct InterpreterState {
  std::vector<std::string> variables;  // `set`'s lines, the current circuit's options left out
  std::vector<std::string> aliases;    // `alias`'s lines
  std::vector<std::string> functions;  // `define`'s lines
  // The vectors of the `const` plot, by name, with their values' bytes: `let const.pi = 3`
  // would otherwise change every later expression that names pi.
  std::vector<std::pair<std::string, std::string>> constants;
  std::size_t shared_objects = 0;  // loaded by the process (code models, OSDI devices, ...)
};

// Variables ngspice sets itself from a deck or a run (`sim_status` after each analysis,
// `rndseed` from `.option seed`, `cshunt_value` from `.option cshunt`, `probe_is_given` from
// `.probe`, `inputdir` from `source`) and keeps for the next deck: the commands that put them back as they
// were at `start` (unset, or set to their value then). Setting or unsetting these has no other effect in
// ngspice, so this reset is complete for them.
std::vector<std::string> variable_resets(const InterpreterState& start);

// Only the cheap parts (constants, shared objects) unless `full`.
InterpreterState read_interpreter_state(const Ngspice& ng, SimState& state, bool full);

// What differs between `now` and `start`, in words, or nothing. Parts not read in `now`
// (empty because not `full`) are not compared.
std::optional<std::string> state_difference(const InterpreterState& start, const InterpreterState& now,
                                            bool full);

// Removes every circuit ngspice holds (a request that sourced decks leaves several; only
// the current one is ever named). With `check_options`, each circuit's options are looked at
// first: ngspice applies a few of them (`noacct`, `list`, ...) to process-wide flags that
// nothing resets or shows later. Returns the first such option, or what else went wrong.
std::optional<std::string> remove_circuits(const Ngspice& ng, SimState& state, bool check_options);

// False only for a request that cannot run an interpreter command of its own: no pre-
// commands beyond a directory, only analysis and output commands without substitutions,
// and a netlist of elements, comments and the dot cards that describe one circuit (no
// .control, `*#` line, include, library or *ng_script). Such a request skips the full
// comparison, which costs far more than a small simulation.
bool needs_full_state_check(const std::vector<std::string>& netlist_lines, const SimulationRequest& request);

// The lines a command makes ngspice print, taken out of the request's log.
std::vector<std::string> command_output(const Ngspice& ng, SimState& state, const std::string& command);

// Device and inode of a directory, to tell whether a request left the process elsewhere.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};
std::optional<DirId> current_dir_id();

// Bytes below `dir` (regular files' sizes; directories count 4 KiB each), stopping once
// past `stop_after`. Entries that vanish meanwhile are skipped.
std::uint64_t directory_bytes(const std::string& dir, std::uint64_t stop_after);

}  // namespace valko
