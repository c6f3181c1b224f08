#include "spice/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace valko {

// ---------------------------------------------------------------- commands that start programs

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// ngspice's words: split at white space, with quotes and backslashes taken out, so that
// "shell\ x" or "sh""ell" compare as what ngspice would see.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (char c : line) {
    if (is_space(c)) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'' || c == '\\') continue;
    cur.push_back(fmt::ascii_lower(c));
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// Commands whose whole purpose, or one of whose paths, is system()/exec of a program
// (ngspice 39's frontend: com_shell, com_edit, com_bug, com_gnuplot, aspice/rspice).
bool program_command(std::string_view w) {
  for (std::string_view c : {"shell", "system", "edit", "bug", "gnuplot", "aspice", "rspice"})
    if (w == c) return true;
  return false;
}

// Variables that make later commands run programs: unixcom hands unknown commands to the
// shell; lprplot and lprps name the program hardcopy runs.
bool program_variable(std::string_view w) {
  for (std::string_view v : {"unixcom", "lprplot", "lprps"})
    if (w.find(v) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool starts_program(std::string_view command_line) {
  std::string_view s = trim_left(command_line);
  if (!s.empty() && s.front() == '!') return true;
  if (s.find('`') != std::string_view::npos) return true;
  auto w = words(s);
  if (w.empty()) return false;
  if (program_command(w[0])) return true;
  // "alias name shell ..." makes `name` a shell command.
  if (w[0] == "alias")
    for (std::size_t i = 1; i < w.size(); ++i)
      if (program_command(w[i])) return true;
  for (const auto& x : w)
    if (program_variable(x)) return true;
  return false;
}

std::optional<std::string> program_starting_command(const SimulationRequest& request) {
  for (const auto& c : request.pre_commands) {
    if (c.rfind("chdir:", 0) == 0) continue;  // never reaches ngspice
    if (starts_program(c)) return c;
  }
  for (const auto& c : request.commands)
    if (starts_program(c)) return c;
  // ngspice's reader: a deck whose first line begins with *ng_script is all commands;
  // otherwise the lines from one beginning with .control to one beginning with .endc.
  std::string_view rest = request.netlist;
  bool first = true, script = false, control = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view t = trim_left(line);
    if (first) {
      script = fmt::starts_with_ascii_ci(t, "*ng_script");
      first = false;
      if (script) continue;
    }
    if (!script) {
      if (!control) {
        control = fmt::starts_with_ascii_ci(t, ".control");
        continue;
      }
      if (fmt::starts_with_ascii_ci(t, ".endc")) {
        control = false;
        continue;
      }
    }
    if (starts_program(line)) {
      std::string text(trim_left(line));
      while (!text.empty() && is_space(text.back())) text.pop_back();
      return text;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- passing the paths

std::string encode_sandbox(const SandboxPaths& paths) {
  nlohmann::json j;
  j["read"] = paths.read;
  j["write"] = paths.write_dir;
  return j.dump();
}

Result<SandboxPaths> decode_sandbox(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("read") || !j["read"].is_array() ||
      !j.contains("write") || !j["write"].is_string())
    return err(
        Error(ErrorCode::SandboxUnavailable, std::string(kSandboxEnv) + " is not a sandbox description"));
  SandboxPaths p;
  for (const auto& r : j["read"]) {
    if (!r.is_string())
      return err(
          Error(ErrorCode::SandboxUnavailable, std::string(kSandboxEnv) + " is not a sandbox description"));
    p.read.push_back(r.get<std::string>());
  }
  p.write_dir = j["write"].get<std::string>();
  return p;
}

// ---------------------------------------------------------------- Landlock

namespace {

// Debian 12's kernel headers stop at ABI 2; the later rights and fields are fixed by the
// kernel's ABI, so they are spelled out here.
constexpr std::uint64_t kTruncate = 1ULL << 14;                                    // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;                                    // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;       // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;  // ABI 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

long ll_create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

Error sandbox_error(const std::string& what, int errnum) {
  return Error(ErrorCode::SandboxUnavailable, what + ": " + os_error_text(errnum), errnum);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

std::uint64_t fs_rights(int abi) {
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0..12
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

Status<> add_path(int ruleset, const std::string& path, std::uint64_t wanted, std::uint64_t handled) {
  Fd f{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (f.fd < 0) return err(sandbox_error("cannot open " + path, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err(sandbox_error("cannot stat " + path, errno));
  // A rule on a file may only carry the rights that apply to files.
  constexpr std::uint64_t dir_only =
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;
  std::uint64_t allowed = wanted & handled;
  if (!S_ISDIR(st.st_mode)) allowed &= ~dir_only;
  PathBeneath pb{allowed, f.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0)
    return err(sandbox_error("cannot add a Landlock rule for " + path, errno));
  return Unit{};
}

// ---------------------------------------------------------------- seccomp

#ifndef CLONE_THREAD
#define CLONE_THREAD 0x00010000
#endif

Status<> install_seccomp() {
#if !defined(__x86_64__)
  return err(Error(ErrorCode::SandboxUnavailable, "the seccomp filter is written for x86-64 only"));
#else
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  constexpr std::uint32_t kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  sock_filter prog[] = {
      // Another architecture's (or the x32) numbering could reach execve under another
      // number: kill the process instead.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),  // __X32_SYSCALL_BIT
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 2, 0),
      // clone3 hides its flags behind a pointer the filter cannot read; glibc falls back
      // to clone when told clone3 does not exist, and clone's flags are checked below.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 5),
      BPF_STMT(BPF_RET | BPF_K, kDeny),   // execve, execveat, fork, vfork
      BPF_STMT(BPF_RET | BPF_K, kNoSys),  // clone3
      // clone: threads (OpenMP's, for one) carry CLONE_THREAD; a new process does not.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    return err(sandbox_error("cannot install the seccomp filter", errno));
  return Unit{};
#endif
}

}  // namespace

Result<int> landlock_abi() {
  long abi = ll_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    int e = errno;
    std::string why = e == ENOSYS       ? "the kernel was built without Landlock"
                      : e == EOPNOTSUPP ? "Landlock is disabled at boot (add landlock to the lsm= list)"
                                        : "Landlock is not usable";
    return err(Error(ErrorCode::SandboxUnavailable, why + " (" + os_error_text(e) + ")", e));
  }
  return static_cast<int>(abi);
}

Status<> confine_self(const SandboxPaths& paths) {
  VALKO_TRY(abi, landlock_abi());
  RulesetAttr attr{};
  attr.handled_access_fs = fs_rights(abi);
  std::size_t size = offsetof(RulesetAttr, handled_access_net);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // no rule allows any port
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof(RulesetAttr);
  }
  Fd rs{static_cast<int>(ll_create_ruleset(&attr, size, 0))};
  if (rs.fd < 0) return err(sandbox_error("cannot create a Landlock ruleset", errno));
  for (const auto& p : paths.read)
    VALKO_TRY(add_path(rs.fd, p, kReadFile | kReadDir, attr.handled_access_fs));
  if (!paths.write_dir.empty()) {
    // Everything but executing and making devices, sockets, pipes and links.
    std::uint64_t write = kReadFile | kReadDir | LANDLOCK_ACCESS_FS_WRITE_FILE |
                          LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                          LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | kTruncate;
    VALKO_TRY(add_path(rs.fd, paths.write_dir, write, attr.handled_access_fs));
  }
  // Both Landlock and an unprivileged seccomp filter require that no exec can gain rights.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return err(sandbox_error("cannot set no_new_privs", errno));
  if (::syscall(SYS_landlock_restrict_self, rs.fd, 0) != 0)
    return err(sandbox_error("cannot enforce the Landlock ruleset", errno));
  return install_seccomp();
}

Status<> confine_from_env() {
  const char* v = std::getenv(kSandboxEnv);
  if (!v) return Unit{};
  VALKO_TRY(paths, decode_sandbox(v));
  return confine_self(paths);
}

}  // namespace valko
