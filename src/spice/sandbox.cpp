#include "spice/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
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
  j["init"] = paths.init_dir;
  j["memory"] = paths.memory_bytes;
  j["file"] = paths.file_bytes;
  j["work_dir"] = paths.work_dir_bytes;
  return j.dump();
}

Result<SandboxPaths> decode_sandbox(std::string_view text) {
  auto bad = [] {
    return err(
        Error(ErrorCode::SandboxUnavailable, std::string(kSandboxEnv) + " is not a sandbox description"));
  };
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("read") || !j["read"].is_array() ||
      !j.contains("write") || !j["write"].is_string())
    return bad();
  SandboxPaths p;
  for (const auto& r : j["read"]) {
    if (!r.is_string()) return bad();
    p.read.push_back(r.get<std::string>());
  }
  p.write_dir = j["write"].get<std::string>();
  if (j.contains("init")) {
    if (!j["init"].is_string()) return bad();
    p.init_dir = j["init"].get<std::string>();
  }
  for (auto [key, slot] : {std::pair{"memory", &p.memory_bytes}, std::pair{"file", &p.file_bytes},
                           std::pair{"work_dir", &p.work_dir_bytes}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_unsigned()) return bad();
    *slot = j[key].get<std::uint64_t>();
  }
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

#if defined(__x86_64__)
// A filter built as a list of instructions with symbolic jump targets, resolved at the end
// (classic BPF jumps are forward offsets of at most 255 instructions).
class FilterBuilder {
 public:
  enum Target : int { kAllow = -1, kDeny = -2, kNoSys = -3, kKill = -4, kCloneCheck = -5 };
  void load_nr() { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), 0, 0); }
  void jump_if(std::uint32_t nr, int target) {
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0), target, 0);
  }
  void raw(sock_filter f) { emit(f, 0, 0); }
  void label(int target) { labels_.push_back({target, prog_.size()}); }
  // Resolves every symbolic target; false when one lies too far.
  bool finish(std::vector<sock_filter>& out) {
    for (std::size_t i = 0; i < prog_.size(); ++i) {
      for (int which = 0; which < 2; ++which) {
        int t = which == 0 ? pending_[i].first : pending_[i].second;
        if (t >= 0) continue;
        std::size_t at = 0;
        bool found = false;
        for (const auto& l : labels_)
          if (l.first == t) at = l.second, found = true;
        if (!found || at <= i || at - i - 1 > 255) return false;
        auto off = static_cast<std::uint8_t>(at - i - 1);
        (which == 0 ? prog_[i].jt : prog_[i].jf) = off;
      }
    }
    out = prog_;
    return true;
  }

 private:
  void emit(sock_filter f, int jt, int jf) {
    prog_.push_back(f);
    pending_.push_back({jt, jf});
  }
  std::vector<sock_filter> prog_;
  std::vector<std::pair<int, int>> pending_;
  std::vector<std::pair<int, std::size_t>> labels_;
};

constexpr std::uint32_t kCloneNamespaces = 0x00020000u /* NEWNS */ | 0x02000000u /* NEWCGROUP */ |
                                           0x04000000u /* NEWUTS */ | 0x08000000u /* NEWIPC */ |
                                           0x10000000u /* NEWUSER */ | 0x20000000u /* NEWPID */ |
                                           0x40000000u /* NEWNET */;

// `sandbox` adds sockets, namespaces and the calls a confined process has no use for to
// the programs and processes every filtered worker is refused.
std::vector<sock_filter> build_filter(bool sandbox) {
  FilterBuilder b;
  // Another architecture's (or the x32) numbering could reach execve under another
  // number: kill the process instead.
  b.raw(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  b.raw(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  b.load_nr();
  b.raw(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));  // __X32_SYSCALL_BIT
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  for (std::uint32_t nr : {SYS_execve, SYS_execveat, SYS_fork, SYS_vfork})
    b.jump_if(nr, FilterBuilder::kDeny);
  if (sandbox)
    for (std::uint32_t nr : {SYS_socket,
                             SYS_socketpair,
                             SYS_unshare,
                             SYS_setns,
                             SYS_io_uring_setup,
                             SYS_io_uring_enter,
                             SYS_io_uring_register,
                             SYS_mount,
                             SYS_umount2,
                             SYS_pivot_root,
                             SYS_chroot,
                             SYS_ptrace,
                             SYS_process_vm_readv,
                             SYS_process_vm_writev,
                             SYS_bpf,
                             SYS_perf_event_open,
                             SYS_userfaultfd,
                             SYS_keyctl,
                             SYS_add_key,
                             SYS_request_key,
                             SYS_init_module,
                             SYS_finit_module,
                             SYS_delete_module,
                             SYS_kexec_load,
                             SYS_open_by_handle_at,
                             SYS_fsopen,
                             SYS_fsmount,
                             SYS_move_mount,
                             SYS_open_tree})
      b.jump_if(nr, FilterBuilder::kDeny);
  // clone3 hides its flags behind a pointer the filter cannot read; glibc falls back to
  // clone when told clone3 does not exist, and clone's flags are checked below.
  b.jump_if(SYS_clone3, FilterBuilder::kNoSys);
  b.jump_if(SYS_clone, FilterBuilder::kCloneCheck);
  b.label(FilterBuilder::kAllow);
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // clone: threads (OpenMP's, for one) carry CLONE_THREAD; a new process does not. A
  // sandbox also refuses new namespaces.
  b.label(FilterBuilder::kCloneCheck);
  b.raw(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  if (sandbox) b.raw(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCloneNamespaces, 2, 0));
  b.raw(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  b.label(FilterBuilder::kDeny);
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  b.label(FilterBuilder::kNoSys);
  b.raw(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  std::vector<sock_filter> out;
  if (!b.finish(out)) std::abort();  // a mistake in the list above, not a run-time condition
  return out;
}
#endif

Status<> install_seccomp(bool sandbox) {
#if !defined(__x86_64__)
  (void)sandbox;
  return err(Error(ErrorCode::SandboxUnavailable, "the seccomp filter is written for x86-64 only"));
#else
  std::vector<sock_filter> prog = build_filter(sandbox);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    return err(sandbox_error("cannot install the seccomp filter", errno));
  return Unit{};
#endif
}

// ---------------------------------------------------------------- capabilities and limits

struct CapHeader {
  std::uint32_t version;
  int pid;
};
struct CapData {
  std::uint32_t effective, permitted, inheritable;
};
constexpr std::uint32_t kCapVersion3 = 0x20080522;

Status<> drop_capabilities() {
  // The bounding set only matters to programs started later (none can be), but a process
  // that holds CAP_SETPCAP empties it anyway; one that does not cannot, and need not.
  for (int cap = 0; cap <= 63; ++cap)
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  CapHeader h{kCapVersion3, 0};
  CapData none[2] = {};
  if (::syscall(SYS_capset, &h, none) != 0) return err(sandbox_error("cannot drop capabilities", errno));
  CapData now[2] = {};
  if (::syscall(SYS_capget, &h, now) != 0) return err(sandbox_error("cannot read capabilities", errno));
  for (const auto& d : now)
    if (d.effective || d.permitted || d.inheritable)
      return err(Error(ErrorCode::SandboxUnavailable, "capabilities remain after dropping them"));
  return Unit{};
}

Status<> set_limit(int resource, std::uint64_t bytes, const char* what) {
  if (bytes == 0) return Unit{};
  struct rlimit now;
  if (::getrlimit(resource, &now) != 0) return err(sandbox_error(std::string("cannot read ") + what, errno));
  // Never above what the process already has: a limit may only be lowered.
  rlim_t want = static_cast<rlim_t>(bytes);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < want) want = now.rlim_max;
  struct rlimit lim{want, want};
  if (::setrlimit(resource, &lim) != 0) return err(sandbox_error(std::string("cannot set ") + what, errno));
  return Unit{};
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
  VALKO_TRY(set_limit(RLIMIT_AS, paths.memory_bytes, "the memory limit (RLIMIT_AS)"));
  VALKO_TRY(set_limit(RLIMIT_FSIZE, paths.file_bytes, "the file size limit (RLIMIT_FSIZE)"));
  // A crash writes no core file into the work directory.
  struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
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
  if (!paths.init_dir.empty())
    VALKO_TRY(add_path(rs.fd, paths.init_dir, kReadFile | kReadDir, attr.handled_access_fs));
  if (!paths.write_dir.empty()) {
    // Everything but executing and making devices, sockets, pipes and links.
    std::uint64_t write = kReadFile | kReadDir | LANDLOCK_ACCESS_FS_WRITE_FILE |
                          LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                          LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | kTruncate;
    VALKO_TRY(add_path(rs.fd, paths.write_dir, write, attr.handled_access_fs));
  }
  VALKO_TRY(drop_capabilities());
  // Both Landlock and an unprivileged seccomp filter require that no exec can gain rights.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return err(sandbox_error("cannot set no_new_privs", errno));
  if (::syscall(SYS_landlock_restrict_self, rs.fd, 0) != 0)
    return err(sandbox_error("cannot enforce the Landlock ruleset", errno));
  return install_seccomp(true);
}

bool program_filter_supported() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

Status<> refuse_programs() {
  if (!program_filter_supported()) return Unit{};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return err(sandbox_error("cannot set no_new_privs", errno));
  return install_seccomp(false);
}

Result<std::optional<SandboxPaths>> confine_from_env() {
  const char* v = std::getenv(kSandboxEnv);
  if (!v) {
    // ngspice reads the init file of the directory it starts in: the pool's copy.
    const char* init = std::getenv(kInitDirEnv);
    if (init && *init && ::chdir(init) != 0)
      return err(Error(ErrorCode::InitFailed,
                       std::string("cannot change to ") + init + ": " + os_error_text(errno), errno));
    const char* no_programs = std::getenv(kNoProgramsEnv);
    if (no_programs && std::string_view(no_programs) == "1") VALKO_TRY(refuse_programs());
    return std::optional<SandboxPaths>{};
  }
  VALKO_TRY(paths, decode_sandbox(v));
  // ngspice reads the init file of the directory it starts in: the pool's empty one.
  if (!paths.init_dir.empty() && ::chdir(paths.init_dir.c_str()) != 0)
    return err(sandbox_error("cannot change to " + paths.init_dir, errno));
  for (const char* name : kNgspiceLocationEnv) ::unsetenv(name);
  VALKO_TRY(confine_self(paths));
  return std::optional<SandboxPaths>{std::move(paths)};
}

}  // namespace valko
