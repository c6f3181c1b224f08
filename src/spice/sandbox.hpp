// Netlists are code. Two defences, both applied per pool:
// - a text check of the commands a request carries (its commands and the lines of the
//   netlist's .control blocks) for the ngspice commands that start programs;
// - confinement of a worker process by the kernel (Landlock for files, seccomp for
//   starting programs), set up by the worker itself right after ngspice is initialised.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "spice/protocol.hpp"

namespace valko {

// True when ngspice would start a program for this command line: `shell`, `edit`, `bug`,
// `gnuplot`, `aspice`, `rspice` (and `system`, which other releases know), an alias to
// one of them, a backquote (ngspice runs its text through popen), a leading `!` (history
// recall), or a line that names the variables `unixcom`, `lprplot`, `lprps`, with which
// ngspice hands unknown commands or hard copies to the shell.
bool starts_program(std::string_view command_line);

// The first command of `request` that starts a program: its commands and pre-commands,
// the lines between .control and .endc in the netlist, and every line of an *ng_script
// deck. What included or sourced files contain is not seen here.
std::optional<std::string> program_starting_command(const SimulationRequest& request);

// What a confined worker may touch: files and directory trees it may read, and the one
// directory tree it may also write.
struct SandboxPaths {
  std::vector<std::string> read;
  std::string write_dir;
};

// The environment variable through which the pool hands a worker its SandboxPaths.
inline constexpr const char* kSandboxEnv = "VALKO_SANDBOX";

std::string encode_sandbox(const SandboxPaths& paths);
Result<SandboxPaths> decode_sandbox(std::string_view text);

// The kernel's Landlock ABI version (1 and up), or an error saying why there is none.
Result<int> landlock_abi();

// Confines the calling process for the rest of its life: Landlock rules from `paths`
// (every file-system access the ABI knows is handled; TCP bind/connect refused from ABI 4,
// signals and abstract sockets scoped from ABI 6) and a seccomp filter refusing execve,
// execveat, fork, vfork and clone without CLONE_THREAD. Must run before the process
// starts any thread: both apply to the calling thread and the ones it creates later.
Status<> confine_self(const SandboxPaths& paths);

// When kSandboxEnv is set, confines this worker with it; a worker asked to confine itself
// that cannot must not serve, so the error is fatal for the caller.
Status<> confine_from_env();

}  // namespace valko
