// Netlists are code. The defences, applied per pool:
// - a text check of the commands a request carries (its commands and the lines of the
//   netlist's .control blocks) for the ngspice commands that start programs; it only gives
//   an early, clear message: text reaches ngspice by too many roads to be judged by reading;
// - a seccomp filter refusing new programs and processes, installed by every worker of a
//   pool that does not allow the shell, before ngspice reads anything;
// - with a sandbox, confinement of the worker by the kernel (Landlock for files, seccomp for
//   programs, sockets and namespaces, no capabilities, resource limits), again before
//   ngspice reads anything.
#pragma once
#include <cstdint>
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
// directory tree it may also write; the directory ngspice starts in, and the limits.
struct SandboxPaths {
  std::vector<std::string> read;
  std::string write_dir;
  // Holds only the pool's own empty .spiceinit: ngspice reads the init file of the
  // directory it starts in, else the home directory's, and neither may be a deck's.
  std::string init_dir = {};
  // Bytes; 0 means no limit. Address space (RLIMIT_AS), size of any one file written
  // (RLIMIT_FSIZE), and everything below write_dir, checked after each request.
  std::uint64_t memory_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t work_dir_bytes = 0;
};

// The environment variable through which the pool hands a worker its SandboxPaths.
inline constexpr const char* kSandboxEnv = "VALKO_SANDBOX";
// Set to 1 for the workers of a pool that does not allow the shell: they install the
// program filter before ngspice starts.
inline constexpr const char* kNoProgramsEnv = "VALKO_NO_PROGRAMS";
// ngspice's variables that move where it looks for its own start-up files; a confined
// worker reads them from ngspice's installed location only.
inline constexpr const char* kNgspiceLocationEnv[] = {"SPICE_LIB_DIR", "SPICE_SCRIPTS", "SPICE_EXEC_DIR",
                                                      "NGSPICE_INPUT_DIR", "SPICE_USERINIT_DIR"};
// The init file the pool writes into init_dir.
inline constexpr const char* kInitFileText =
    "* valko: a confined worker's ngspice reads no other init file\n";
// For the workers of a pool without a sandbox: the pool's init directory (holding a copy
// of the user's .spiceinit as it was when the pool was made), where the worker starts
// ngspice before returning to the directory it was started in.
inline constexpr const char* kInitDirEnv = "VALKO_INIT_DIR";
// The init file of such a pool when the user had none.
inline constexpr const char* kNoInitFileText = "* valko: the user had no init file when the pool was made\n";

std::string encode_sandbox(const SandboxPaths& paths);
Result<SandboxPaths> decode_sandbox(std::string_view text);

// The kernel's Landlock ABI version (1 and up), or an error saying why there is none.
Result<int> landlock_abi();

// Confines the calling process for the rest of its life: the resource limits, no
// capabilities (effective, permitted, inheritable, ambient and, where it may, bounding),
// no_new_privs, Landlock rules from `paths` (every file-system access the ABI knows is
// handled; TCP bind/connect refused from ABI 4, signals and abstract sockets scoped from
// ABI 6) and the sandbox's seccomp filter: no execve, execveat, fork, vfork, clone without
// CLONE_THREAD or with a namespace flag, clone3 (ENOSYS, so that libc falls back to clone),
// socket or socketpair of any family, unshare, setns, io_uring, mounts, ptrace, bpf,
// kernel keyrings or modules. Must run before the process starts any thread: Landlock
// applies to the calling thread and the ones it creates later.
Status<> confine_self(const SandboxPaths& paths);

// The program filter alone (no_new_privs, then execve, execveat, fork, vfork, clone
// without CLONE_THREAD and clone3 refused), for workers without a sandbox. An error on
// x86-64 when the kernel refuses it; elsewhere the filter is not written and this does
// nothing (the text check is then all there is).
Status<> refuse_programs();
// True where refuse_programs installs a filter.
bool program_filter_supported();

// What a worker does before ngspice starts, from its environment: confines itself when
// kSandboxEnv is set (and changes to its init directory), else changes to the directory
// kInitDirEnv names, if any, and installs the program filter when kNoProgramsEnv is 1. A worker asked to
// confine itself that cannot must not serve, so the error is fatal for the caller. Returns the sandbox
// description, if any.
Result<std::optional<SandboxPaths>> confine_from_env();

}  // namespace valko
