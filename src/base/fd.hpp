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

// The whole file. A regular file is read into storage of its size at once.
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// The whole of a regular file of at most `max_bytes`, for inputs a user names: a path to
// anything else is refused without being opened (opening some devices alone has effects;
// a FIFO would wait for a writer, /dev/zero never ends), and checked again once open.
// Refusals: a directory is EISDIR; another kind "not a regular file (a FIFO)" with errno 0;
// a larger file "larger than the limit of N bytes" with EFBIG. OS failures as read_file's.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A regular file mapped read-only: its bytes without a copy, for large inputs read front
// to back once. The mapping sees the file as it is on disk, so the file must not shrink
// while mapped (a read past its new end would raise SIGBUS).
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  // The whole of a regular file of at least `min_bytes` bytes; nothing (the caller then
  // reads the file the usual way, which also reports any failure) for anything else or
  // when mapping fails. Pages are faulted in only as they are read.
  static std::optional<MappedFile> map(const std::filesystem::path& path, std::size_t min_bytes);
  // Faults the pages of the first `bytes` bytes (all of them by default) in at once, far
  // cheaper than one fault per page; false when that fails (the file shrank, say), after
  // which those bytes must not be read.
  bool populate(std::size_t bytes = SIZE_MAX) noexcept;

  std::string_view bytes() const noexcept { return {static_cast<const char*>(data_), size_}; }
  void reset() noexcept;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Replaces `path` with `data` atomically: written to a new file beside it, flushed to the
// disk, then renamed over it, so a reader never sees a partial file and an interrupted
// write leaves the previous one intact. The directory must exist.
Status<> write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace valko
