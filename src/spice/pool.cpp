#include "spice/pool.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits.h>
#include <mutex>
#include <utility>
#include <variant>

#include "spice/dylib.hpp"
#include "spice/worker.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

extern char** environ;

namespace valko {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

void pool_log(const LogSink& log, LogLevel level, const std::string& line) {
  if (log) {
    log(level, "[pool] " + line);
    return;
  }
  std::string s = "[pool] " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

const char* kDash = "\xE2\x80\x94";  // em dash

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !fmt::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_dir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::optional<std::string> self_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string read_error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "failed to fill whole buffer";
  if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Collects the exit status of dropped workers so that none stays defunct. One thread for
// the process, started on first use; it only polls while it has children to wait for.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* r = new Reaper();  // never destroyed: the thread may outlive statics
    return *r;
  }
  std::shared_ptr<const DetachedWorker> adopt(pid_t pid) {
    auto w = std::make_shared<DetachedWorker>();
    w->pid = pid;
    {
      std::lock_guard lk(mu_);
      pids_.push_back(w);
    }
    cv_.notify_one();
    return w;
  }
  // Under the lock that reaping holds: a process not yet collected still owns its pid.
  void kill(const DetachedWorker& w) {
    std::lock_guard lk(mu_);
    if (!w.gone) ::kill(w.pid, SIGKILL);
  }

 private:
  Reaper() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !pids_.empty(); });
      for (auto it = pids_.begin(); it != pids_.end();) {
        int st;
        pid_t r = ::waitpid((*it)->pid, &st, WNOHANG);
        if (r == 0) {
          ++it;
        } else {
          (*it)->gone = true;  // reaped, or not ours to wait for any more
          it = pids_.erase(it);
        }
      }
      if (!pids_.empty()) cv_.wait_for(lk, 20ms);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<DetachedWorker>> pids_;
};

}  // namespace

// ---------------------------------------------------------------- worker search

Result<WorkerBinary> find_worker_binary(const std::optional<std::string>& current_exe) {
  auto found = [](const std::string& p) { return WorkerBinary{p, {}}; };
  if (auto v = env_text("TARPEX_BIN"); v && path_exists(*v)) return found(*v);
  std::optional<std::string> exe = current_exe ? current_exe : self_exe();
  if (exe) {
    std::string p = join(parent_dir(*exe), "tarpex");
    if (path_exists(p)) return found(p);
  }
  for (const char* var : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
    if (auto v = env_text(var)) {
      std::string p = join(join(*v, "bin"), "tarpex");
      if (path_exists(p)) return found(p);
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      std::string p = join(dir.empty() ? "." : dir, "tarpex");
      if (path_exists(p)) return found(p);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto py = env_text("TARPEX_PYTHON"))
    return WorkerBinary{*py, {"-c", "import valko._main; valko._main.run_worker()"}};
  if (exe) return WorkerBinary{*exe, {"--worker"}};
  return err(Error(
      ErrorCode::InitFailed,
      "could not find 'tarpex' binary. Set the TARPEX_BIN environment variable or ensure it is on PATH."));
}

// ---------------------------------------------------------------- one worker process

WorkerProcess::WorkerProcess(const asio::any_io_executor& ex, pid_t pid, int in_fd, int out_fd)
    : pid_(pid), stdin_(ex, in_fd), stdout_(ex, out_fd), rbuf_(8192) {}

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::spawn(const asio::any_io_executor& ex,
                                                            const WorkerBinary& binary) {
  // Close-on-exec everywhere, so that no worker inherits another worker's pipe ends (which
  // would keep that worker's input open after its pool let go of it).
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return err(Error::os(ErrorCode::Io, errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return err(Error::os(ErrorCode::Io, e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv_s{binary.program};
  argv_s.insert(argv_s.end(), binary.args.begin(), binary.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!binary.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, binary.cwd.c_str());
  // The confinement settings reach a worker only from its own pool, never by inheritance.
  std::vector<char*> envp;
  auto dropped = [&binary](std::string_view entry) {
    auto named = [entry](std::string_view name) {
      return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    };
    if (named(kSandboxEnv) || named(kNoProgramsEnv) || named(kInitDirEnv)) return true;
    for (const auto& n : binary.unset_env)
      if (named(n)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) envp.push_back(*e);
  std::vector<std::string> extra = binary.env;
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, binary.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return err(Error::os(ErrorCode::Io, rc));
  }
  return std::unique_ptr<WorkerProcess>(new WorkerProcess(ex, pid, in[1], out[0]));
}

WorkerProcess::~WorkerProcess() { (void)detach(); }

std::shared_ptr<const DetachedWorker> WorkerProcess::detach() {
  if (detached_) return nullptr;
  detached_ = true;
  // Closing both pipes is the whole shutdown signal: an idle worker reads the end of its
  // input and exits 0. Its status is collected in the background. A worker dropped in the
  // middle of an exchange (the pool went away while it simulated) would go on with a
  // simulation nobody can receive, possibly for hours: end it.
  if (busy_) kill();
  asio::error_code ignored;
  stdin_.close(ignored);
  stdout_.close(ignored);
  if (reaped_) return nullptr;
  return Reaper::get().adopt(pid_);
}

void DetachedWorker::kill() const { Reaper::get().kill(*this); }

bool WorkerProcess::exited() {
  if (reaped_) return true;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;  // exited and collected, or the check failed: either way not usable
  return true;
}

void WorkerProcess::kill() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void WorkerProcess::close_input() {
  if (busy_) kill();  // its answer could no longer be delivered anyway
  asio::error_code ignored;
  stdin_.close(ignored);
}

asio::awaitable<asio::error_code> WorkerProcess::read_exact(char* dst, std::size_t n) {
  while (n > 0) {
    if (rpos_ < rend_) {
      std::size_t k = std::min(n, rend_ - rpos_);
      std::memcpy(dst, rbuf_.data() + rpos_, k);
      rpos_ += k;
      dst += k;
      n -= k;
      continue;
    }
    if (n >= rbuf_.size()) {  // large payloads go straight into their destination
      auto [ec, got] = co_await stdout_.async_read_some(asio::buffer(dst, n), aio::use_tuple);
      if (ec) co_return ec;
      dst += got;
      n -= got;
      continue;
    }
    auto [ec, got] = co_await stdout_.async_read_some(asio::buffer(rbuf_), aio::use_tuple);
    if (ec) co_return ec;
    rpos_ = 0;
    rend_ = got;
  }
  co_return asio::error_code{};
}

asio::awaitable<SimOutcome> WorkerProcess::read_binary_response() {
  std::uint32_t h = 0;
  if (auto ec = co_await read_exact(reinterpret_cast<char*>(&h), 4))
    co_return err(Error(ErrorCode::WorkerCrashed, "stdout read (header len) failed: " + read_error_text(ec)));
  std::string json(h, '\0');
  if (auto ec = co_await read_exact(json.data(), h))
    co_return err(Error(ErrorCode::WorkerCrashed, "stdout read (header) failed: " + read_error_text(ec)));
  auto header = decode_header(json);
  if (!header) co_return err(std::move(header.error()));
  std::vector<WireVecMeta> metas = std::move(header->vecs);
  SimulationResponse resp = response_from_header(std::move(*header));
  std::vector<char> bytes;
  for (const auto& m : metas) {
    auto size = payload_bytes(m);
    if (!size || *size > (std::uint64_t(1) << 40))
      co_return err(
          Error(ErrorCode::Serialization, "vector '" + m.name + "' announces an impossible length"));
    bytes.resize(static_cast<std::size_t>(*size));
    if (auto ec = co_await read_exact(bytes.data(), bytes.size()))
      co_return err(
          Error(ErrorCode::WorkerCrashed, std::string(m.is_complex ? "stdout read (complex vec) failed: "
                                                                   : "stdout read (vec data) failed: ") +
                                              read_error_text(ec)));
    resp.vectors.push_back(vector_from_payload(m, bytes.data()));
  }
  co_return resp;
}

asio::awaitable<SimOutcome> WorkerProcess::run(const SimulationRequest& request,
                                               std::chrono::nanoseconds limit) {
  std::vector<const SimulationRequest*> one(1, &request);
  auto out = co_await run_group(one, limit);
  co_return std::move(out.front());
}

asio::awaitable<SimOutcome> WorkerProcess::read_within(std::chrono::nanoseconds limit) {
  auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) co_return co_await read_binary_response();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(now + limit);
  auto raced = co_await (read_binary_response() || timer.async_wait(aio::use_tuple));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  double secs = std::chrono::duration<double>(limit).count();
  co_return err(Error(ErrorCode::Timeout, "worker timed out after " + fmt::fixed(secs, 0) + "s"));
}

asio::awaitable<std::vector<SimOutcome>> WorkerProcess::run_group(
    const std::vector<const SimulationRequest*>& requests, std::chrono::nanoseconds limit) {
  busy_ = true;  // cleared only when the exchange completes, not when it is abandoned
  std::vector<SimOutcome> out;
  std::string lines;
  for (const SimulationRequest* r : requests) {
    auto line = encode_request(*r);
    if (!line) {
      // Nothing was written yet: this request fails, the ones before it never left.
      if (lines.empty()) {
        out.push_back(err(std::move(line.error())));
        busy_ = false;
        co_return out;
      }
      break;
    }
    lines += *line;
    lines.push_back('\n');
  }
  // Only whole lines are sent; a request that failed to encode goes in a later exchange.
  std::size_t sent = 0;
  for (char c : lines) sent += c == '\n';
  auto [wec, written] = co_await asio::async_write(stdin_, asio::buffer(lines), aio::use_tuple);
  if (wec || written != lines.size()) {
    out.push_back(err(Error(ErrorCode::WorkerCrashed,
                            wec ? "stdin write failed: " + read_error_text(wec)
                                : std::string("stdin write failed: failed to write whole buffer"))));
    busy_ = false;
    co_return out;
  }
  for (std::size_t k = 0; k < sent; ++k) {
    SimOutcome r = co_await read_within(limit);
    bool stop = !r || r->worker_exits;
    out.push_back(std::move(r));
    if (stop) break;  // after a failure the caller replaces the process
  }
  busy_ = false;
  co_return out;
}

// ---------------------------------------------------------------- the pool

namespace {

// The submitter's end of a one-shot reply: a channel of one slot. The worker's end closes
// it when dropped without sending, which the submitter sees as a lost reply.
using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, SimOutcome)>;

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    drop();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~ReplySender() { drop(); }
  void send(SimOutcome outcome) {
    if (!ch_) return;
    ch_->try_send(asio::error_code{}, std::move(outcome));  // room for one: never blocks
    ch_.reset();
  }

 private:
  void drop() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<ReplyChannel> ch_;
};

struct Job {
  SimulationRequest request;
  ReplySender reply;
  bool groupable = false;
  CancelHandle cancel;  // the call it belongs to, if that can be cancelled
  // Times a worker process died under this job. The first death is more often the fault
  // of an earlier request that left ngspice corrupt than of this one, so the job runs
  // once more on a fresh process before the crash is its answer.
  int crashes = 0;
};

// Most jobs one exchange carries. Enough to make a worker's wake-up and the pool's round
// trip small against tiny simulations; few enough that a batch's tail stays spread over
// the workers.
constexpr std::size_t kMaxGroup = 16;
// A group's request lines are written whole before its first frame is read, while the
// worker answers each line as it reads it: if the lines did not fit in the stdin pipe,
// the worker could block writing a frame nobody reads while we block writing lines it does
// not read. Kept well under Linux's 64 KiB pipe; a single request (read whole by the worker
// before it writes anything) is never held back.
constexpr std::size_t kMaxGroupBytes = 32 * 1024;

// An upper bound of a request's encoded line: each byte JSON may escape counted as an
// escape of six. Only compared with kMaxGroupBytes: counting stops once past it, and the
// value returned then is merely above the limit.
std::size_t encoded_bound(const SimulationRequest& r) {
  std::size_t n = 128;
  auto add = [&n](std::string_view s, std::size_t extra) {
    n += extra;
    for (unsigned char c : s) {
      if (n > kMaxGroupBytes) return false;
      n += (c < 0x20 || c == '"' || c == '\\') ? 6 : 1;
    }
    return n <= kMaxGroupBytes;
  };
  if (!add(r.id, 2) || !add(r.netlist, 2)) return n;
  for (const auto& c : r.commands)
    if (!add(c, 3)) return n;
  for (const auto& c : r.pre_commands)
    if (!add(c, 3)) return n;
  if (r.return_vectors)
    for (const auto& v : *r.return_vectors)
      if (!add(v, 3)) return n;
  return n;
}

using JobChannel = asio::experimental::concurrent_channel<void(asio::error_code, Job)>;

}  // namespace

struct WorkerPool::Shared {
  WorkerBinary binary;
  bool allow_shell = false;
  bool sandboxed = false;
  // Set once a live worker process failed to confine itself (see worker_task).
  std::atomic<bool> unconfinable{false};
  std::chrono::nanoseconds timeout{};
  std::optional<std::uint64_t> max_sims;
  std::unique_ptr<JobChannel> jobs;
  std::atomic<std::size_t> live_tasks{0};
  std::atomic<std::size_t> pending{0};  // submitted, not yet taken by a worker
  std::size_t workers = 0;
  std::atomic<bool> no_workers{false};
  LogSink log;
  // The directory confined workers start ngspice in (made by the pool, removed with it).
  std::string init_dir;

  ~Shared() {
    if (init_dir.empty()) return;
    ::chmod(init_dir.c_str(), 0700);
    ::unlink((init_dir + "/.spiceinit").c_str());
    ::rmdir(init_dir.c_str());
  }

  // What each worker task is running, for cancel() and close() to kill: the process and
  // the calls its jobs belong to. Set only while an exchange is under way, when nothing
  // but the task can reap the process, so its pid cannot have been reused.
  struct Slot {
    std::mutex m;
    pid_t pid = 0;
    std::vector<const CancelToken*> calls;
    bool killed = false;  // by cancel() or close(), during this exchange
  };
  std::vector<std::unique_ptr<Slot>> slots;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> grace_ns{0};  // how long close() lets a worker end by itself
  // Signalled as each worker task ends.
  std::mutex tasks_m;
  std::condition_variable tasks_cv;
  // Processes replaced by new ones, told to end, and perhaps not yet gone: close() waits
  // for them too before the caller removes what they may still use (a work directory).
  std::mutex retired_m;
  std::vector<std::shared_ptr<const DetachedWorker>> retired;

  // No task will ever serve the queue again. A closed asio channel keeps its buffered
  // messages, so clear them too: each dropped job's reply sender then tells its submitter.
  void shut_queue() {
    no_workers = true;
    jobs->close();
    jobs->cancel();
    jobs->reset();
    jobs->close();
  }
};

namespace {

using Shared = WorkerPool::Shared;

Error closed_error() { return Error(ErrorCode::Cancelled, "the pool was closed"); }

// Why `job` is not to run (any more), if it is not.
std::optional<Error> given_up(const Shared& sh, const Job& job) {
  if (sh.closed) return closed_error();
  if (job.cancel && job.cancel->cancelled) return Error(ErrorCode::Cancelled, "the call was interrupted");
  return std::nullopt;
}

// Answers the jobs of `group` that are given up and takes them out of it.
void drop_given_up(const Shared& sh, std::vector<Job>& group) {
  std::erase_if(group, [&sh](Job& j) {
    auto why = given_up(sh, j);
    if (why) j.reply.send(err(std::move(*why)));
    return why.has_value();
  });
}

// A replaced process is let go of, and remembered until it is gone so that close() can
// wait for it.
void retire(Shared& sh, std::unique_ptr<WorkerProcess> old) {
  auto detached = old->detach();
  if (!detached) return;
  std::lock_guard lock(sh.retired_m);
  std::erase_if(sh.retired, [](const auto& w) { return w->gone.load(); });
  sh.retired.push_back(std::move(detached));
}

// Replaces `proc` with a fresh process; on failure keeps the old one and returns the error.
std::optional<Error> respawn(const asio::any_io_executor& ex, Shared& sh,
                             std::unique_ptr<WorkerProcess>& proc, std::uint64_t& sims) {
  auto fresh = WorkerProcess::spawn(ex, sh.binary);
  if (!fresh) return std::move(fresh.error());
  retire(sh, std::exchange(proc, std::move(*fresh)));
  sims = 0;
  return std::nullopt;
}

// A closing pool's worker: its input ends, so it finishes starting (if it was) and exits;
// after `grace` it is killed. Waits at most twice `grace` in all, then leaves the process
// to the background reaper.
asio::awaitable<void> end_process(WorkerProcess& proc, std::chrono::nanoseconds grace) {
  proc.close_input();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto step = 1ms;
  bool killed = false;
  while (!proc.exited()) {
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= 2 * grace) co_return;
    if (!killed && waited >= grace) {
      proc.kill();
      killed = true;
    }
    timer.expires_after(step);
    co_await timer.async_wait(aio::use_tuple);
    step = std::min(2 * step, 20ms);
  }
}

// True once the process has installed its seccomp filter (the last step of confining
// itself, after Landlock), as its /proc status shows; false when it exits or the limit passes.
// What /proc/<pid>/status says about seccomp: mode 2 (filtering), no_new_privs, and the
// number of filters (-1 on kernels that do not list it).
struct SeccompState {
  bool filtering = false, no_new_privs = false;
  long filters = -1;
};

SeccompState seccomp_state(const std::string& who) {
  SeccompState st;
  std::FILE* f = std::fopen(("/proc/" + who + "/status").c_str(), "re");
  if (!f) return st;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    if (l.rfind("Seccomp:", 0) == 0) st.filtering = l.find('2') != std::string_view::npos;
    if (l.rfind("NoNewPrivs:", 0) == 0) st.no_new_privs = l.find('1') != std::string_view::npos;
    if (l.rfind("Seccomp_filters:", 0) == 0) st.filters = std::strtol(line + 16, nullptr, 10);
  }
  std::fclose(f);
  return st;
}

// Both flags are inherited: a pool that itself runs under a filter (a hardened service, a
// container) would see them on any child. The worker's own filter shows as one more than
// ours, where the kernel counts filters.
bool shows_confined(pid_t pid) {
  SeccompState child = seccomp_state(std::to_string(pid));
  if (!child.filtering || !child.no_new_privs) return false;
  static const SeccompState self = seccomp_state("self");
  if (child.filters >= 0 && self.filters >= 0) return child.filters > self.filters;
  return !self.filtering;
}

asio::awaitable<bool> wait_confined(WorkerProcess& proc, std::chrono::nanoseconds limit, const Shared& sh) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto end =
      std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(1));
  for (;;) {
    if (shows_confined(proc.pid())) co_return true;
    if (sh.closed || proc.exited() || std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(aio::use_tuple);
  }
}

asio::awaitable<void> worker_task(std::size_t i, std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  // When the last task ends, nobody will ever serve the queue: close it so that submitters
  // fail at once instead of waiting for room forever.
  struct Exit {
    Shared* sh;
    ~Exit() {
      if (sh->live_tasks.fetch_sub(1) == 1) sh->shut_queue();
      // Through the lock: close() is either waiting (and woken) or yet to look at the count.
      sh->tasks_m.lock();
      sh->tasks_m.unlock();
      sh->tasks_cv.notify_all();
    }
  } exit_guard{sh.get()};
  if (sh->closed) co_return;  // closed before this task even started
  Shared::Slot& slot = *sh->slots[i];

  auto first = WorkerProcess::spawn(ex, sh->binary);
  if (!first) {
    pool_log(sh->log, LogLevel::Warning,
             "worker " + std::to_string(i) + ": failed to spawn " + kDash + " " + first.error().display());
    co_return;
  }
  std::unique_ptr<WorkerProcess> proc = std::move(*first);
  std::uint64_t sims = 0;
  const std::string tag = "worker " + std::to_string(i) + ": ";

  // Jobs taken from the queue but not yet answered (left over when a worker stopped
  // part-way through a group); they go first, on the next process.
  std::deque<Job> carried;
  for (;;) {
    std::vector<Job> group;
    if (!carried.empty()) {
      group.push_back(std::move(carried.front()));
      carried.pop_front();
    } else {
      auto [ec, job] = co_await sh->jobs->async_receive(aio::use_tuple);
      if (ec) {
        pool_log(sh->log, LogLevel::Debug, tag + "channel closed, exiting");
        if (sh->closed) co_await end_process(*proc, std::chrono::nanoseconds(sh->grace_ns.load()));
        co_return;
      }
      sh->pending.fetch_sub(1);
      group.push_back(std::move(job));
    }
    // A batch job takes along batch jobs already waiting, its share of them: what is
    // pending divided over the workers, so that the others are not left idle.
    std::size_t cap = kMaxGroup;
    if (sh->max_sims)
      cap = std::min<std::uint64_t>(
          cap, std::max<std::uint64_t>(1, *sh->max_sims - std::min(sims, *sh->max_sims)));
    // Sized only when the job may take others along (a lone request is never held back).
    std::size_t bytes = group.front().groupable ? encoded_bound(group.front().request) : 0;
    while (group.back().groupable && group.size() < cap) {
      if (!carried.empty()) {
        if (!carried.front().groupable) break;
        std::size_t more = encoded_bound(carried.front().request);
        if (bytes + more > kMaxGroupBytes) break;
        bytes += more;
        group.push_back(std::move(carried.front()));
        carried.pop_front();
        continue;
      }
      if (group.size() > sh->pending.load() / sh->workers) break;
      bool got = false;
      bool full = false;
      sh->jobs->try_receive([&](asio::error_code ec, Job j) {
        if (ec) return;
        sh->pending.fetch_sub(1);
        got = true;
        std::size_t more = encoded_bound(j.request);
        if (!j.groupable || bytes + more > kMaxGroupBytes) {
          // Taken but not sent with this group: it goes first next time.
          carried.push_front(std::move(j));
          full = true;
          return;
        }
        bytes += more;
        group.push_back(std::move(j));
      });
      if (!got || full) break;
    }
    // Nothing is spent on a job that was given up while it waited.
    drop_given_up(*sh, group);
    if (group.empty()) continue;

    if (proc->exited()) {
      pool_log(sh->log, LogLevel::Warning, tag + "detected dead process, respawning");
      if (auto e = respawn(ex, *sh, proc, sims)) {
        // The first job learns why; the others wait for the next attempt.
        group.front().reply.send(
            err(Error(ErrorCode::WorkerCrashed,
                      "worker " + std::to_string(i) + " failed to respawn: " + e->display())));
        for (std::size_t k = group.size(); k-- > 1;) carried.push_front(std::move(group[k]));
        continue;
      }
    }

    // A confined pool sends nothing to a process before the kernel shows it confined: a
    // worker program that ignores the sandbox description must not run the request.
    if (sh->sandboxed && !proc->confined) {
      if (!sh->unconfinable) proc->confined = co_await wait_confined(*proc, sh->timeout, *sh);
      if (sh->closed) {
        drop_given_up(*sh, group);
        continue;
      }
      if (!proc->confined) {
        bool died = proc->exited() && !sh->unconfinable;
        // A process still running after the wait ignores the sandbox description: the
        // program is too old or not ours, and every later process would be the same, so
        // later jobs fail at once instead of each waiting out the time-out.
        if (!died) sh->unconfinable = true;
        Error why(ErrorCode::SandboxUnavailable,
                  "worker program " + sh->binary.program +
                      (died ? " exited before confining itself"
                            : " did not confine itself (does it predate sandbox support?)"));
        if (died) {
          group.front().reply.send(err(std::move(why)));
          for (std::size_t k = group.size(); k-- > 1;) carried.push_front(std::move(group[k]));
        } else {
          for (auto& j : group) j.reply.send(err(why));
        }
        pool_log(sh->log, LogLevel::Warning, tag + "process not confined, replacing it");
        proc->kill();
        if (auto e = respawn(ex, *sh, proc, sims))
          pool_log(sh->log, LogLevel::Warning, tag + "respawn failed " + kDash + " " + e->display());
        continue;
      }
    }

    // One more look under the slot's lock: a cancel() or close() after it finds this
    // process in the slot and kills it; one before it is seen here.
    {
      std::lock_guard lock(slot.m);
      drop_given_up(*sh, group);
      if (!group.empty()) {
        slot.pid = proc->pid();
        slot.calls.clear();
        for (const auto& j : group)
          if (j.cancel) slot.calls.push_back(j.cancel.get());
        slot.killed = false;
      }
    }
    if (group.empty()) continue;
    std::vector<const SimulationRequest*> reqs;
    for (const auto& j : group) reqs.push_back(&j.request);
    std::vector<SimOutcome> outcomes = co_await proc->run_group(reqs, sh->timeout);
    bool killed = false;
    {
      std::lock_guard lock(slot.m);
      slot.pid = 0;
      slot.calls.clear();
      std::swap(killed, slot.killed);
    }
    if (killed) {
      // Ended to give up some of its jobs: what it answered stands; of the rest, the
      // given-up jobs are answered so and the others run again, on the next process.
      std::size_t answered = outcomes.size();
      if (answered > 0 && !outcomes.back().ok()) --answered;
      sims += answered;
      for (std::size_t k = 0; k < answered; ++k) group[k].reply.send(std::move(outcomes[k]));
      for (std::size_t k = group.size(); k-- > answered;) {
        if (auto why = given_up(*sh, group[k]))
          group[k].reply.send(err(std::move(*why)));
        else
          carried.push_front(std::move(group[k]));
      }
      if (!sh->closed) {
        pool_log(sh->log, LogLevel::Info, tag + "process ended to give up its jobs, replacing it");
        if (auto e = respawn(ex, *sh, proc, sims))
          pool_log(sh->log, LogLevel::Warning, tag + "respawn failed " + kDash + " " + e->display());
      }
      continue;
    }
    sims += outcomes.size();
    // Unanswered jobs were never started by the worker (it serves lines in order): they
    // run on the next process, ahead of the queue.
    for (std::size_t k = group.size(); k-- > outcomes.size();) carried.push_front(std::move(group[k]));

    const SimOutcome& last = outcomes.back();
    bool crashed = !last.ok() && last.error().code == ErrorCode::WorkerCrashed;
    // After a time-out or an undecodable header the rest of that frame is still in the
    // pipe (or still to come): the stream is out of step, so this process must not serve
    // another request. It is ended and replaced like a crashed one.
    bool out_of_step = !last.ok() && (last.error().code == ErrorCode::Timeout ||
                                      last.error().code == ErrorCode::SimulationFailed ||
                                      last.error().code == ErrorCode::Serialization);
    // The request had ngspice quit: the worker has ended on its own after answering.
    bool retired = last.ok() && last->worker_exits;
    bool retry = false;
    if (crashed) {
      pool_log(sh->log, LogLevel::Warning,
               tag + "crashed during simulation " + kDash + " " + last.error().message);
      retry = group[outcomes.size() - 1].crashes++ == 0;
    } else if (out_of_step) {
      pool_log(sh->log, LogLevel::Warning,
               tag + "stream out of step after \"" + last.error().display() + "\", replacing the process");
      proc->kill();
    } else if (retired) {
      pool_log(sh->log, LogLevel::Info, tag + "ngspice was told to quit, replacing the process");
    }
    // A closing pool starts no process: this one is ended when the task leaves.
    if ((crashed || out_of_step || retired) && !sh->closed) {
      if (auto e = respawn(ex, *sh, proc, sims)) {
        pool_log(sh->log, LogLevel::Warning, tag + "respawn failed " + kDash + " " + e->display());
      } else {
        pool_log(sh->log, LogLevel::Info, tag + "respawned successfully");
      }
    }
    std::size_t answered = outcomes.size();
    if (retry) {
      pool_log(sh->log, LogLevel::Info, tag + "running the request again on the new process");
      carried.push_front(std::move(group[--answered]));
    }
    for (std::size_t k = 0; k < answered; ++k) group[k].reply.send(std::move(outcomes[k]));

    if (!crashed && !retired && !sh->closed && sh->max_sims && sims >= *sh->max_sims) {
      pool_log(sh->log, LogLevel::Info,
               tag + "reached " + std::to_string(sims) + " sims, restarting to reclaim ngspice heap");
      if (auto e = respawn(ex, *sh, proc, sims))
        pool_log(sh->log, LogLevel::Warning, tag + "proactive restart failed " + kDash + " " + e->display());
    }
  }
}

}  // namespace

namespace {

Result<std::string> canonical(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) {
    int e = errno;
    return err(Error(ErrorCode::Io, "sandbox path " + path + ": " + os_error_text(e), e));
  }
  std::string out(r);
  std::free(r);
  return out;
}

bool beneath(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

// A fresh read-only directory outside the work directory (when there is one) holding one
// read-only .spiceinit with `text`: the directory every worker starts ngspice in, so that
// the init file it reads is the pool's, never one a deck wrote.
Result<std::string> make_init_dir(const std::string& work_dir, std::string_view text) {
  std::vector<std::string> bases;
  if (auto t = env_text("TMPDIR"); t && !t->empty()) bases.push_back(*t);
  for (const char* b : {"/tmp", "/var/tmp", "/dev/shm"}) bases.push_back(b);
  int last = ENOENT;
  for (const auto& base : bases) {
    auto real = canonical(base);
    if (!real || (!work_dir.empty() && beneath(*real, work_dir))) continue;
    std::string tmpl = join(*real, "valko-init-XXXXXX");
    if (!::mkdtemp(tmpl.data())) {
      last = errno;
      continue;
    }
    std::string file = join(tmpl, ".spiceinit");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    bool ok = fd >= 0;
    if (ok) {
      std::size_t done = 0;
      while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
      }
      ok = ::close(fd) == 0 && ok;
    }
    if (ok && ::chmod(tmpl.c_str(), 0555) == 0) return tmpl;
    last = errno;
    ::unlink(file.c_str());
    ::rmdir(tmpl.c_str());
  }
  return err(Error(work_dir.empty() ? ErrorCode::InitFailed : ErrorCode::SandboxUnavailable,
                   "cannot make a directory for ngspice's init file" +
                       std::string(work_dir.empty() ? "" : " outside the work directory") + ": " +
                       os_error_text(last),
                   last));
}

// The text of the init file ngspice's library would read if it started here now: the
// current directory's .spiceinit, else the one in the user's home directory (the password
// database's, as the library looks it up, not $HOME), else none.
Result<std::optional<std::string>> user_init_text() {
  std::vector<std::string> candidates{".spiceinit"};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    candidates.push_back(join(found->pw_dir, ".spiceinit"));
  for (const auto& path : candidates) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    auto text = read_file(path, 16u << 20);
    if (!text)
      return err(Error(ErrorCode::InitFailed,
                       "cannot copy ngspice's init file " + path + " for the pool: " + text.error().display(),
                       text.error().os_errno));
    return std::optional<std::string>(std::move(*text));
  }
  return std::optional<std::string>{};
}

// Turns the program into a confined one: the worker reads its paths from the environment,
// confines itself before ngspice starts (in the pool's init directory), then serves in the
// directory it may write.
Status<> sandbox_binary(WorkerBinary& binary, SandboxPaths paths, std::string& init_dir) {
  VALKO_TRY(landlock_abi());  // refuse here, not with every worker failing later
  SandboxPaths out;
  VALKO_TRY(dir, canonical(paths.write_dir));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(
        Error(ErrorCode::Io, "sandbox work directory " + dir + ": " + os_error_text(ENOTDIR), ENOTDIR));
  out.write_dir = dir;
  for (const auto& p : paths.read) {
    VALKO_TRY(c, canonical(p));
    out.read.push_back(std::move(c));
  }
  // What ngspice reads after its start (scripts, code models) and the worker's own
  // installation (a Python worker may still import from it).
  for (const char* sys : {"/usr/lib", "/usr/lib64", "/usr/share/ngspice"})
    if (path_exists(sys)) out.read.push_back(sys);
  if (auto prog = canonical(binary.program.find('/') != std::string::npos ? binary.program : "")) {
    std::string prefix = parent_dir(parent_dir(*prog));
    if (prefix != "/") out.read.push_back(prefix);
  }
  VALKO_TRY(init, make_init_dir(dir, kInitFileText));
  init_dir = init;
  out.init_dir = std::move(init);
  out.memory_bytes = paths.memory_bytes;
  out.file_bytes = paths.file_bytes;
  out.work_dir_bytes = paths.work_dir_bytes;
  binary.env.push_back(std::string(kSandboxEnv) + "=" + encode_sandbox(out));
  for (const char* name : kNgspiceLocationEnv) binary.unset_env.emplace_back(name);
  binary.cwd = out.write_dir;
  return Unit{};
}

}  // namespace

Result<std::shared_ptr<WorkerPool>> WorkerPool::create(const asio::any_io_executor& ex, std::size_t workers,
                                                       std::chrono::nanoseconds timeout,
                                                       const std::optional<std::string>& worker_exe,
                                                       std::optional<std::uint64_t> max_sims_per_worker,
                                                       const std::optional<std::string>& current_exe,
                                                       LogSink log, PoolGuards guards) {
  if (workers == 0) return err(Error(ErrorCode::InitFailed, "the pool needs at least one worker"));
  WorkerBinary binary;
  if (worker_exe) {
    binary = WorkerBinary{*worker_exe, {}};
  } else {
    auto found = find_worker_binary(current_exe);
    if (!found) return err(std::move(found.error()));
    binary = std::move(*found);
  }
  std::string init_dir;
  if (guards.sandbox) {
    VALKO_TRY(sandbox_binary(binary, *guards.sandbox, init_dir));
  } else {
    // The user's own init file as it is now: a worker started later (a replacement, after
    // a deck wrote a .spiceinit where the pool runs) reads this copy and nothing newer.
    VALKO_TRY(user_text, user_init_text());
    VALKO_TRY(init, make_init_dir(
                        "", user_text ? std::string_view(*user_text) : std::string_view(kNoInitFileText)));
    init_dir = init;
    binary.env.push_back(std::string(kInitDirEnv) + "=" + init);
    if (!guards.allow_shell) binary.env.push_back(std::string(kNoProgramsEnv) + "=1");
  }
  auto sh = std::make_shared<Shared>();
  sh->init_dir = std::move(init_dir);
  sh->binary = std::move(binary);
  sh->allow_shell = guards.allow_shell;
  sh->sandboxed = guards.sandbox.has_value();
  sh->timeout = timeout;
  sh->max_sims = max_sims_per_worker;
  sh->log = std::move(log);
  sh->jobs = std::make_unique<JobChannel>(ex, 4 * workers);
  sh->live_tasks = workers;
  sh->workers = workers;
  for (std::size_t i = 0; i < workers; ++i) sh->slots.push_back(std::make_unique<Shared::Slot>());
  // Each task on its own strand: the deadline race inside an exchange then never runs
  // two handlers of one worker at once.
  for (std::size_t i = 0; i < workers; ++i)
    asio::co_spawn(asio::make_strand(ex), worker_task(i, sh), asio::detached);
  auto pool = std::shared_ptr<WorkerPool>(new WorkerPool());
  pool->shared_ = std::move(sh);
  pool->workers_ = workers;
  return pool;
}

WorkerPool::~WorkerPool() {
  // The last owner gone: no more requests can come, let the tasks drain and end.
  if (shared_ && !owner_) shared_->jobs->close();
}

asio::awaitable<SimOutcome> WorkerPool::run_simulation(SimulationRequest request, bool groupable,
                                                       CancelHandle cancel) const {
  if (!cancel) cancel = cancel_;
  if (shared_->closed) co_return err(closed_error());
  if (cancel && cancel->cancelled) co_return err(Error(ErrorCode::Cancelled, "the call was interrupted"));
  // Checked here, before any worker sees it, so that every road (single runs, batches,
  // table generation) passes the same gate.
  if (!shared_->allow_shell)
    if (auto bad = program_starting_command(request)) co_return err(Error(ErrorCode::ShellRefused, *bad));
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<ReplyChannel>(ex, 1);
  Job job{std::move(request), ReplySender(reply), groupable, std::move(cancel)};
  if (shared_->no_workers) co_return err(Error(ErrorCode::PoolClosed));
  shared_->pending.fetch_add(1);
  auto [sec] = co_await shared_->jobs->async_send(asio::error_code{}, std::move(job), aio::use_tuple);
  if (sec) {
    shared_->pending.fetch_sub(1);
    co_return err(shared_->closed ? closed_error() : Error(ErrorCode::PoolClosed));
  }
  // Sent while the last worker task was leaving: make sure the job cannot sit unserved.
  if (shared_->no_workers) shared_->shut_queue();
  auto [rec, outcome] = co_await reply->async_receive(aio::use_tuple);
  if (rec)
    co_return err(shared_->closed ? closed_error()
                                  : Error(ErrorCode::WorkerCrashed, "worker task dropped reply sender"));
  co_return std::move(outcome);
}

void WorkerPool::cancel(const CancelHandle& cancel) const {
  if (!cancel) return;
  cancel->cancelled = true;
  for (auto& slot : shared_->slots) {
    std::lock_guard lock(slot->m);
    if (slot->pid != 0 &&
        std::find(slot->calls.begin(), slot->calls.end(), cancel.get()) != slot->calls.end()) {
      ::kill(slot->pid, SIGKILL);
      slot->killed = true;
    }
  }
}

std::shared_ptr<WorkerPool> WorkerPool::with_cancel(std::shared_ptr<WorkerPool> pool, CancelHandle cancel) {
  auto view = std::shared_ptr<WorkerPool>(new WorkerPool());
  view->shared_ = pool->shared_;
  view->workers_ = pool->workers_;
  view->cancel_ = std::move(cancel);
  view->owner_ = pool->owner_ ? pool->owner_ : std::move(pool);
  return view;
}

bool WorkerPool::closed() const { return shared_->closed; }

void WorkerPool::close(std::chrono::nanoseconds grace) const {
  Shared& sh = *shared_;
  sh.grace_ns = grace.count();
  if (!sh.closed.exchange(true)) {
    for (auto& slot : sh.slots) {
      std::lock_guard lock(slot->m);
      if (slot->pid != 0) {
        ::kill(slot->pid, SIGKILL);
        slot->killed = true;
      }
    }
    // Queued jobs stay receivable: the tasks answer each one, then see the end.
    sh.jobs->close();
  }
  {
    std::unique_lock lock(sh.tasks_m);
    sh.tasks_cv.wait(lock, [&sh] { return sh.live_tasks.load() == 0; });
  }
  // The processes replaced earlier were told to end when they were; wait for them as well.
  const auto start = std::chrono::steady_clock::now();
  bool killed = false;
  for (;;) {
    {
      std::lock_guard lock(sh.retired_m);
      std::erase_if(sh.retired, [](const auto& w) { return w->gone.load(); });
      if (sh.retired.empty()) return;
      auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= 2 * grace) return;  // left to the background reaper
      if (!killed && waited >= grace) {
        for (auto& w : sh.retired) w->kill();
        killed = true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------- runtime

Runtime::Runtime(std::size_t threads) : guard_(asio::make_work_guard(ctx_)) {
  // The pool's work is shuttling small messages between pipes and submitters. Measured on a
  // 2-core machine, a second thread made every exchange hop between threads (6 context
  // switches and 48 us of pool CPU per tiny simulation, against 1 and 32 us with one
  // thread), so use one thread per eight cores, at least one.
  if (threads == 0) threads = 1 + std::thread::hardware_concurrency() / 8;
  // As in the worker: keep polling for events a little while before sleeping, because a
  // sleeping thread's wake-up on a virtual machine costs more than a small exchange.
  const long spin_us = spin_microseconds();
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, spin_us] {
      if (spin_us <= 0) {
        ctx_.run();
        return;
      }
      auto last = std::chrono::steady_clock::now();
      while (!ctx_.stopped()) {
        if (ctx_.poll() > 0) {
          last = std::chrono::steady_clock::now();
          continue;
        }
        if (std::chrono::steady_clock::now() - last < std::chrono::microseconds(spin_us)) {
          sched_yield();
          continue;
        }
        ctx_.run_one();
        last = std::chrono::steady_clock::now();
      }
    });
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  // ctx_'s destructor now destroys every unfinished task, and with it each worker's
  // process handle (pipes closed; the workers see the end of their input).
}

}  // namespace valko
