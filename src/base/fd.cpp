/*
 * Provides the descriptor owner, read and write loops that retry on EINTR, whole-file reads of
 * regular files, a huge-page buffer for large files, and a write that goes to a temporary file and
 * is then renamed. Every read uses pread at an explicit offset, so the descriptor's file position
 * never matters. A file is checked as regular twice: by stat on the path before opening and by
 * fstat on the descriptor after. LargeFile buffers are anonymous mappings rounded up to 2 MiB. On
 * reset, one buffer can be kept in a process-wide spare slot, guarded by a mutex, and reused by
 * the next open it fits.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <mutex>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/error.hpp"  // os_error_text

namespace valko {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Releases first, so the object is empty even when close(2) fails. An empty object returns 0
// without calling close.
int UniqueFd::close() noexcept {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

// Retries only on EINTR. A short read, 0 at end of file, or any other error is returned to the
// caller at once.
ssize_t read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int write_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte write for a nonzero request would repeat forever, so it is reported as EIO.
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

namespace {

const char* file_kind(mode_t m) {
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// A directory goes through Error::os, so it carries EISDIR and its text. Every other non-regular
// kind gets a descriptive message and errno 0.
std::optional<Error> refuse_kind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::os(ErrorCode::Io, EISDIR);
  if (!S_ISREG(st.st_mode))
    return Error(ErrorCode::Io, std::string("not a regular file (") + file_kind(st.st_mode) + ")");
  return std::nullopt;
}

Error too_large(std::uint64_t max_bytes) {
  return Error(ErrorCode::Io, "larger than the limit of " + std::to_string(max_bytes) + " bytes", EFBIG);
}

// All of `f` from offset 0 into `out`: its size when it knows it (the bytes past that
// size, written meanwhile, are not read), else to its end, refused past `limit`.
template <class Bytes>
Status<> read_into(const RegularFile& f, Bytes& out, std::uint64_t limit) {
  // The limit is checked against the known size before any byte is read.
  if (f.size > limit) return err(too_large(limit));
  if (f.size > 0) {
    // The size is known, so storage is sized once. The loop stops at that size even if the file
    // has grown, and stops early at end of file if the file has shrunk.
    out.resize(static_cast<std::size_t>(f.size));
    std::size_t have = 0;
    while (have < out.size()) {
      ssize_t n = ::pread(f.fd.get(), out.data() + have, out.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(Error::os(ErrorCode::Io, errno));
      if (n == 0) break;  // cut short meanwhile: the file ends where it now ends
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return Unit{};
  }
  // The size is unknown (st_size 0), so the file is read in 64 KiB chunks to its end. The limit is
  // checked before each chunk is appended. For example, with a limit of 100000, the second chunk
  // brings the offset to 131072 and is refused before `out` ever exceeds the limit.
  char chunk[1 << 16];
  for (std::uint64_t at = 0;;) {
    ssize_t n = ::pread(f.fd.get(), chunk, sizeof chunk, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(Error::os(ErrorCode::Io, errno));
    if (n == 0) return Unit{};
    at += static_cast<std::uint64_t>(n);
    if (at > limit) return err(too_large(limit));
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Incremented atomically, so concurrent write_file calls in one process pick different temporary
// names; the pid keeps names apart between processes.
std::atomic<std::uint64_t> g_tmp_counter{0};

}  // namespace

Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  // A stat that succeeds lets a FIFO or device be refused without opening it. If stat fails, the
  // open goes ahead and reports the OS error itself.
  if (::stat(path.c_str(), &st) == 0)
    if (auto e = refuse_kind(st)) return err(std::move(*e));
  // Non-blocking: should the path have become a FIFO since, the open does not wait.
  RegularFile f;
  f.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.fd) return err(Error::os(ErrorCode::Io, errno));
  // The path may have been replaced between stat and open, so the descriptor itself is checked
  // again.
  if (::fstat(f.fd.get(), &st) != 0) return err(Error::os(ErrorCode::Io, errno));
  if (auto e = refuse_kind(st)) return err(std::move(*e));
  // A size of zero or less is stored as 0, which read_into treats as unknown and reads to the end.
  f.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return f;
}

Result<std::string> read_at(const RegularFile& f, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::pread(f.fd.get(), out.data() + have, n - have, static_cast<off_t>(offset + have));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(Error::os(ErrorCode::Io, errno));
    // End of file: the result is shorter than `n` only here.
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  out.resize(have);
  return out;
}

Result<std::string> read_whole(const RegularFile& f, std::uint64_t max_bytes) {
  std::string out;
  VALKO_TRY(read_into(f, out, max_bytes));
  return out;
}

Result<std::vector<std::uint8_t>> read_whole_bytes(const RegularFile& f, std::uint64_t max_bytes) {
  std::vector<std::uint8_t> out;
  VALKO_TRY(read_into(f, out, max_bytes));
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  VALKO_TRY(f, open_regular_file(path));
  return read_whole(f, max_bytes);
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  VALKO_TRY(f, open_regular_file(path));
  return read_whole_bytes(f, max_bytes);
}

// The same as read_file, except that the caller must pass a limit.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file(path, max_bytes);
}

namespace {

// One buffer of a finished large read is kept for the next: its pages are in memory
// already, so the next read neither faults them in nor has the kernel zero them (a fifth
// of reading a large file). Bounded, so that little memory stays held.
constexpr std::size_t kSpareAtMost = std::size_t{256} << 20;
// The spare slot holds at most one buffer. The pointer and its capacity change only under this
// mutex.
std::mutex spare_mutex;
void* spare_data = nullptr;
std::size_t spare_capacity = 0;

// The whole spare buffer is handed over only if it is at least `capacity`. The caller gets the
// spare's own capacity, which may be larger, and the slot is left empty.
std::optional<std::pair<void*, std::size_t>> take_spare(std::size_t capacity) {
  std::lock_guard lock(spare_mutex);
  if (!spare_data || spare_capacity < capacity) return std::nullopt;
  std::pair<void*, std::size_t> out{spare_data, spare_capacity};
  spare_data = nullptr;
  spare_capacity = 0;
  return out;
}

// The swap keeps the larger of the incoming buffer and the held one, as long as it is at most 256
// MiB. The other is unmapped outside the lock. For example, if 4 MiB is held and 8 MiB comes in,
// the 8 MiB buffer is kept and the 4 MiB one unmapped; a 512 MiB buffer is unmapped directly.
void keep_spare(void* data, std::size_t capacity) noexcept {
  {
    std::lock_guard lock(spare_mutex);
    if (capacity <= kSpareAtMost && capacity > spare_capacity) {
      std::swap(data, spare_data);
      std::swap(capacity, spare_capacity);
    }
  }
  if (data) ::munmap(data, capacity);
}

}  // namespace

LargeFile::LargeFile(LargeFile&& o) noexcept
    : fd_(std::move(o.fd_)), data_(o.data_), capacity_(o.capacity_), size_(o.size_), loaded_(o.loaded_) {
  // The source is left empty, so its destructor cannot hand the same buffer to the spare slot a
  // second time.
  o.data_ = nullptr;
  o.capacity_ = o.size_ = o.loaded_ = 0;
}

LargeFile& LargeFile::operator=(LargeFile&& o) noexcept {
  if (this != &o) {
    // The buffer held is passed on to the spare slot, and the descriptor closed, before this
    // object takes over `o`'s.
    reset();
    fd_ = std::move(o.fd_);
    data_ = o.data_;
    capacity_ = o.capacity_;
    size_ = o.size_;
    loaded_ = o.loaded_;
    o.data_ = nullptr;
    o.capacity_ = o.size_ = o.loaded_ = 0;
  }
  return *this;
}

void LargeFile::reset() noexcept {
  if (data_) keep_spare(data_, capacity_);
  data_ = nullptr;
  capacity_ = size_ = loaded_ = 0;
  fd_ = UniqueFd();
}

std::optional<LargeFile> LargeFile::open(const std::filesystem::path& path, std::size_t min_bytes) {
  // Only a regular file is opened here: a FIFO or device is left to the caller's read.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) < min_bytes)
    return std::nullopt;
  LargeFile f;
  f.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.fd_ || ::fstat(f.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) < min_bytes)
    return std::nullopt;
  f.size_ = static_cast<std::size_t>(st.st_size);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // The capacity is rounded up to whole 2 MiB pages; for example, a 5 MiB file gets 6 MiB.
  f.capacity_ = (f.size_ + kHuge - 1) / kHuge * kHuge;
  // A reused buffer still holds earlier bytes, but bytes() shows only what load has written from
  // offset 0.
  if (auto reused = take_spare(f.capacity_)) {
    f.data_ = reused->first;
    f.capacity_ = reused->second;
    return f;
  }
  void* p = ::mmap(nullptr, f.capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  f.data_ = p;
#ifdef MADV_HUGEPAGE
  ::madvise(p, f.capacity_, MADV_HUGEPAGE);  // advice only: without it, plain pages
#endif
  return f;
}

// Reading resumes at loaded_, so calls add to each other. For example, with a 10 MiB file, load(4
// MiB) followed by load() reads the remaining 6 MiB. The target is capped at size_.
bool LargeFile::load(std::size_t bytes) noexcept {
  const std::size_t want = bytes < size_ ? bytes : size_;
  while (loaded_ < want) {
    ssize_t n =
        ::pread(fd_.get(), static_cast<char*>(data_) + loaded_, want - loaded_, static_cast<off_t>(loaded_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // the file is shorter now than when it was opened
      size_ = loaded_;
      break;
    }
    loaded_ += static_cast<std::size_t>(n);
  }
  return true;
}

Status<> write_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp;
  UniqueFd fd;
  // O_EXCL never opens an existing name. On EEXIST the next counter value is tried, up to 100
  // names; any other error ends the write at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return err(Error::os(ErrorCode::Io, errno));
  }
  if (!fd) return err(Error::os(ErrorCode::Io, EEXIST));

  // Each step runs only if every earlier one succeeded, and the first errno is kept. A close error
  // counts as well, since it can report a failed write.
  int e = write_all(fd.get(), data.data(), data.size());
  if (!e && ::fsync(fd.get()) != 0) e = errno;
  if (int c = fd.close(); !e) e = c;
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  // On failure the temporary file is removed, and `path` is left untouched, because the rename
  // either did not happen or failed.
  if (e) {
    ::unlink(tmp.c_str());
    return err(Error::os(ErrorCode::Io, e));
  }
  return Unit{};
}

}  // namespace valko
