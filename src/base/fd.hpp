// Files through raw descriptors: one owner type, the EINTR-safe loops, a whole-file read
// and an atomic whole-file write. Failures are Io errors carrying the errno and its text;
// callers that report under their own code take the errno (Error::os(code, e.os_errno)).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valko {

// Owns one descriptor and closes it once; moves hand the descriptor over.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its close error is lost) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now: 0 or the errno of close(2), which for a file written to can be the first
  // report of a failed write. The descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// read(2) retried when a signal interrupts it: the bytes read, 0 at the end, or -1 with
// errno set.
ssize_t read_some(int fd, void* buf, std::size_t n);
// All n bytes, retried on interruption and short writes: 0 or an errno value.
int write_all(int fd, const void* data, std::size_t n);

// A regular file open for reading, and its size when opened. Every file a user names is
// opened this way: anything else is refused without being opened (opening some devices
// alone has effects; a FIFO would wait for a writer, /dev/zero never ends), and checked
// again once open, without blocking. Refusals: a directory is EISDIR; another kind "not a
// regular file (a FIFO)" with errno 0. OS failures are Io errors with their errno.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // st_size; 0 also for pseudo-files (/proc) that do not know theirs
};
Result<RegularFile> open_regular_file(const std::filesystem::path& path);
// Up to `n` bytes from `offset`: fewer only where the file ends. OS failures as above.
Result<std::string> read_at(const RegularFile& f, std::uint64_t offset, std::size_t n);

// The whole of a regular file, as open_regular_file opens it: its size read into storage
// of that size at once and no more (a file that grows meanwhile is read as it was), a file
// that does not know its size read to its end. More than `max_bytes` is refused as
// "larger than the limit of N bytes" with EFBIG before anything is read.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = UINT64_MAX);
// read_file with a limit, for inputs a user names.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The whole of a file already opened, by the same rules.
Result<std::string> read_whole(const RegularFile& f, std::uint64_t max_bytes = UINT64_MAX);
Result<std::vector<std::uint8_t>> read_whole_bytes(const RegularFile& f,
                                                   std::uint64_t max_bytes = UINT64_MAX);

// A large regular file read into fresh anonymous memory advised for huge pages: filling
// 2 MiB pages takes far fewer faults than 4 KiB ones, which is most of what reading a
// large file costs. Read, not mapped: a file cut short while it is parsed (a simulator
// rewriting it) leaves shorter text, where a mapping would kill the process with SIGBUS.
class LargeFile {
 public:
  LargeFile() noexcept = default;
  LargeFile(LargeFile&& o) noexcept;
  LargeFile& operator=(LargeFile&& o) noexcept;
  LargeFile(const LargeFile&) = delete;
  LargeFile& operator=(const LargeFile&) = delete;
  ~LargeFile() { reset(); }

  // A regular file of at least `min_bytes` bytes, opened, nothing read yet; nothing (the
  // caller then reads the file the usual way, which also reports any failure) for
  // anything else or when memory for it cannot be had.
  static std::optional<LargeFile> open(const std::filesystem::path& path, std::size_t min_bytes);
  // Reads on up to the first `bytes` bytes (all of the file by default); false when a read
  // fails. A file that shrank meanwhile ends where it now ends.
  bool load(std::size_t bytes = SIZE_MAX) noexcept;

  // What has been read so far.
  std::string_view bytes() const noexcept { return {static_cast<const char*>(data_), loaded_}; }
  void reset() noexcept;

 private:
  UniqueFd fd_;
  void* data_ = nullptr;
  std::size_t capacity_ = 0, size_ = 0, loaded_ = 0;
};

// Replaces `path` with `data` atomically: written to a new file beside it, flushed to the
// disk, then renamed over it, so a reader never sees a partial file and an interrupted
// write leaves the previous one intact. The directory must exist.
Status<> write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace valko
