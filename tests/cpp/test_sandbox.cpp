// The text check for commands that start programs, and the sandbox description's round trip.
// That ngspice really runs the refused lines is shown against the real program in
// tests/python/test_sandbox.py. The confinement itself is tried in forked children.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "spice/sandbox.hpp"

namespace valko {
namespace {

// The cases require a case-insensitive match on the first word after leading white space, a
// leading '!', and backquotes anywhere. They also flag an alias whose body names shell, and set or
// unset of unixcom or lprplot. The same words elsewhere in a line, or inside a longer word, are
// not flagged.
TEST(StartsProgram, CommandLines) {
  struct Case {
    const char* line;
    bool starts;
  } cases[] = {
      {"shell touch x", true},
      {"  ShElL touch x", true},
      {"\tSHELL", true},
      {"shell\\ touch x", true},    // ngspice drops the backslash and runs it
      {"\"shell\" touch x", true},  // ngspice 39 does not run it; refused all the same
      {"system touch x", true},
      {"edit deck.cir", true},
      {"gnuplot out v(1)", true},
      {"aspice deck.cir", true},
      {"rspice deck.cir", true},
      {"bug", true},
      {"!touch x", true},
      {"  !!", true},
      {"echo `touch x`", true},
      {"set v = `id`", true},
      {"alias zz shell", true},
      {"alias zz 'shell touch'", true},
      {"set unixcom", true},
      {"set lprplot = 'rm -rf'", true},
      {"unset UNIXCOM", true},
      // Not commands that start programs.
      {"echo shell", false},
      {"print v(shell)", false},
      {"shellfish", false},
      {"tran 1n 1u", false},
      {"let a = 1 != 2", false},
      {"alias r run", false},
      {"source deck.cir", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_program(c.line), c.starts) << "line: " << c.line;
}

// program_starting_command looks at commands, pre_commands and the lines inside .control blocks.
// It returns the flagged line trimmed, so "  Shell id  \r" gives "Shell id". A first line of
// exactly *ng_script makes the whole netlist a script, while "* ng_script" is only a title.
TEST(StartsProgram, FindsTheLineInRequests) {
  auto req = [](std::string netlist, std::vector<std::string> commands = {},
                std::vector<std::string> pre = {}) {
    return SimulationRequest{"t", std::move(netlist), std::move(commands), std::move(pre), std::nullopt};
  };
  // The nodes are named shell so that circuit cards outside .control are shown not to be flagged.
  const std::string circuit = "t\nR1 shell 0 1k\nV1 shell 0 1\n";
  struct Case {
    SimulationRequest request;
    std::optional<std::string> found;
  } cases[] = {
      {req(circuit + ".end\n", {"op"}), std::nullopt},
      {req(circuit + ".end\n", {"op", "shell id"}), "shell id"},
      {req(circuit + ".end\n", {}, {"chdir:/tmp", "shell id"}), "shell id"},
      {req(circuit + ".end\n", {}, {"chdir:shell x"}), std::nullopt},
      {req(circuit + ".control\nop\n  Shell id  \r\n.endc\n.end\n"), "Shell id"},
      {req(circuit + "  .CONTROL\nop\n.ENDC\nshell id\n.end\n"), std::nullopt},  // after .endc: a card
      {req(circuit + ".control\nop\n.endc\n.control\nalias x shell\n.endc\n.end\n"), "alias x shell"},
      {req("*ng_script\nshell id\n"), "shell id"},
      {req("* ng_script\nshell id\n.end\n"), std::nullopt},  // a plain title line
  };
  for (const auto& c : cases) EXPECT_EQ(program_starting_command(c.request), c.found) << c.request.netlist;
}

// Paths with spaces, quotes and a newline must survive encoding. A memory limit of 1 << 32 checks
// that values above 32 bits are kept.
TEST(SandboxPaths, RoundTrip) {
  SandboxPaths p{{"/usr/lib", "/models/a b.inc", "/x/\"q\"\n"}, "/tmp/work"};
  p.init_dir = "/tmp/init";
  p.memory_bytes = 1ULL << 32;
  p.file_bytes = 5;
  p.work_dir_bytes = 7;
  auto back = decode_sandbox(encode_sandbox(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->read, p.read);
  EXPECT_EQ(back->write_dir, p.write_dir);
  EXPECT_EQ(back->init_dir, p.init_dir);
  EXPECT_EQ(back->memory_bytes, p.memory_bytes);
  EXPECT_EQ(back->file_bytes, 5u);
  EXPECT_EQ(back->work_dir_bytes, 7u);
  // A negative memory value is refused.
  EXPECT_FALSE(decode_sandbox("{\"read\":[],\"write\":\"/t\",\"memory\":-1}").ok());
  // An empty string, a non-object, a non-string read entry and a missing write key all fail with
  // SandboxUnavailable.
  for (const char* bad : {"", "[]", "{\"read\":[1],\"write\":\"/t\"}", "{\"read\":[]}"}) {
    auto r = decode_sandbox(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::SandboxUnavailable);
  }
}

// ---------------------------------------------------------------- confinement in a child

// Runs `body` in a forked child (confinement is for good) and returns its exit status;
// the child reports the first failed expectation on stderr and exits with its line number.
template <class F>
int in_child(F body) {
  // Stdio buffers are flushed before fork so pending output is not written by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // The child leaves through _exit with body's result, so it runs no atexit handlers or gtest
  // teardown of its own.
  if (pid == 0) ::_exit(body());
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal gives 128 plus the signal number, so it never reads as success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
// __LINE__ % 250 + 1 lies between 1 and 250, so it is never 0 and fits the 8-bit exit status.
// Lines can share a code, so the stderr text names the failed condition.
#define CHILD_EXPECT(cond)                               \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "child: failed %s\n", #cond); \
      return __LINE__ % 250 + 1;                         \
    }                                                    \
  } while (0)

// mkdtemp replaces the XXXXXX with a unique name. The directory and its contents are removed when
// the object is destroyed.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/valko-sandbox-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Creates the file if it is absent and reports whether open succeeded. On failure errno is left as
// open set it, which a later check reads.
bool touch(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(Confinement, FilesProgramsAndThreads) {
  // The test is skipped when the kernel offers no Landlock ABI.
  if (!landlock_abi().ok()) GTEST_SKIP() << landlock_abi().error().display();
  TempDir readable, writable, other;
  ASSERT_TRUE(touch(readable.path / "model.inc"));
  ASSERT_TRUE(touch(other.path / "secret"));
  // Every check runs in a forked child, because confinement cannot be undone in the test process.
  int status = in_child([&] {
    SandboxPaths paths{{readable.path.string()}, writable.path.string()};
    paths.memory_bytes = 1ULL << 31;
    paths.file_bytes = 1ULL << 20;
    auto r = confine_self(paths);
    CHILD_EXPECT(r.ok());
    struct rlimit lim;
    // The address-space limit must be set as both the soft and the hard limit. For file size only
    // the hard limit is checked.
    CHILD_EXPECT(::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur == (1ULL << 31) &&
                 lim.rlim_max == (1ULL << 31));
    CHILD_EXPECT(::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_max == (1ULL << 20));
    // No capabilities, no sockets of any family, no namespaces.
    struct {
      std::uint32_t version;
      int pid;
    } head{0x20080522, 0};
    // caps is preset to 1, so reading back all zeros proves capget wrote them.
    std::uint32_t caps[6] = {1, 1, 1, 1, 1, 1};
    CHILD_EXPECT(::syscall(SYS_capget, &head, caps) == 0);
    for (auto c : caps) CHILD_EXPECT(c == 0);
    // Every family and type pair must be refused with EPERM, not just be unsupported.
    for (int family : {AF_INET, AF_INET6, AF_UNIX, AF_PACKET, AF_NETLINK})
      for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW})
        CHILD_EXPECT(::socket(family, type, 0) < 0 && errno == EPERM);
    int pair[2];
    CHILD_EXPECT(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0 && errno == EPERM);
    CHILD_EXPECT(::unshare(CLONE_NEWUSER) < 0 && errno == EPERM);
    CHILD_EXPECT(::unshare(CLONE_NEWNS) < 0 && errno == EPERM);
    CHILD_EXPECT(::syscall(SYS_setns, 0, 0) < 0 && errno == EPERM);
    // Even a thread-style clone is refused when it also asks for a new user namespace.
    CHILD_EXPECT(::syscall(SYS_clone, CLONE_NEWUSER | CLONE_THREAD | CLONE_VM | CLONE_SIGHAND, nullptr,
                           nullptr, nullptr, 0) < 0 &&
                 errno == EPERM);
    CHILD_EXPECT(::syscall(SYS_io_uring_setup, 1, nullptr) < 0 && errno == EPERM);
    CHILD_EXPECT(::open((readable.path / "model.inc").c_str(), O_RDONLY) >= 0);
    // The readable directory allows opening an existing file but not creating one. Landlock
    // reports EACCES here, not EPERM.
    CHILD_EXPECT(!touch(readable.path / "new"));
    CHILD_EXPECT(errno == EACCES);
    CHILD_EXPECT(::open((other.path / "secret").c_str(), O_RDONLY) < 0 && errno == EACCES);
    CHILD_EXPECT(touch(writable.path / "out.data"));
    CHILD_EXPECT(::mkdir((writable.path / "sub").c_str(), 0700) == 0);
    // /tmp itself is outside the writable directory. The parent then checks that this file never
    // appeared.
    CHILD_EXPECT(!touch("/tmp/valko-sandbox-escape"));
    // No program, no new process; threads still start.
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    CHILD_EXPECT(::execv("/bin/true", argv) != 0 && errno == EPERM);
    CHILD_EXPECT(::fork() < 0 && errno == EPERM);
    // system needs a new process, so it cannot succeed once fork and exec are refused.
    CHILD_EXPECT(std::system("true") != 0);
    int ran = 0;
    // Threads must still start, so the filter cannot refuse every clone.
    std::thread([&] { ran = 1; }).join();
    CHILD_EXPECT(ran == 1);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/valko-sandbox-escape"));
}

// Installing refuse_programs alone stops exec, fork and vfork with EPERM. clone3 answers ENOSYS
// instead, threads still start, and files and sockets stay open to the process.
TEST(Confinement, ProgramFilterAloneRefusesProgramsOnly) {
  if (!program_filter_supported()) GTEST_SKIP() << "the program filter is written for x86-64";
  TempDir dir;
  int status = in_child([&] {
    CHILD_EXPECT(refuse_programs().ok());
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    CHILD_EXPECT(::execv("/bin/true", argv) != 0 && errno == EPERM);
    CHILD_EXPECT(::fork() < 0 && errno == EPERM);
    CHILD_EXPECT(::syscall(SYS_vfork) < 0 && errno == EPERM);
    CHILD_EXPECT(::syscall(SYS_clone3, nullptr, 0) < 0 && errno == ENOSYS);
    CHILD_EXPECT(std::system("true") != 0);
    int ran = 0;
    std::thread([&] { ran = 1; }).join();
    CHILD_EXPECT(ran == 1);
    // Files and sockets as before: this is not a sandbox.
    CHILD_EXPECT(touch(dir.path / "written"));
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    CHILD_EXPECT(s >= 0);
    ::close(s);
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent sees the file, which shows the child's write really went through.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "written"));
}

TEST(Confinement, KernelWithoutLandlockIsAnErrorNotAnUnconfinedWorker) {
  // Stand in for such a kernel: the Landlock calls answer ENOSYS, as they do without it.
  int status = in_child([] {
    // The program loads the call number. A number below landlock_create_ruleset jumps two ahead to
    // ALLOW, and one above landlock_restrict_self jumps one ahead to ALLOW. Every number in that
    // range falls through to the ENOSYS return.
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a seccomp filter.
    CHILD_EXPECT(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    CHILD_EXPECT(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0);
    auto abi = landlock_abi();
    CHILD_EXPECT(!abi.ok());
    CHILD_EXPECT(abi.error().code == ErrorCode::SandboxUnavailable);
    CHILD_EXPECT(abi.error().display().find("without Landlock") != std::string::npos);
    // Without Landlock, confine_self must return an error rather than succeed with no confinement.
    auto r = confine_self(SandboxPaths{{}, "/tmp"});
    CHILD_EXPECT(!r.ok() && r.error().code == ErrorCode::SandboxUnavailable);
    // A worker asked to confine itself refuses to serve.
    CHILD_EXPECT(::setenv(kSandboxEnv, encode_sandbox(SandboxPaths{{}, "/tmp"}).c_str(), 1) == 0);
    // With the sandbox description in kSandboxEnv, confine_from_env must also fail.
    CHILD_EXPECT(!confine_from_env().ok());
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace valko
