#include "lut/cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../error.hpp"  // NgspiceError, os_error_text (not lut/error.hpp)
#include "util/format.hpp"

namespace valko::lut::cache {

static_assert(std::endian::native == std::endian::little, "cache files are native LE words");

// ---------------------------------------------------------------------------------------
// Canonical JSON

std::string canonical_number(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  int e = std::atoi(std::string(s.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    if (n <= e + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    } else if (e >= 0) {
      out += digits.substr(0, static_cast<std::size_t>(e + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(e + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

namespace {

void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}

void put_numbers(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += canonical_number(v[i]);
  }
  out += ']';
}

void put_range(std::string& out, const SweepRange& r) { put_numbers(out, {r.start, r.stop, r.step}); }

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

std::string rendered(const std::filesystem::path& p) { return fmt::utf8_lossy(p.native()); }

}  // namespace

std::filesystem::path resolve(const std::filesystem::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return p;
  return cwd / p;
}

std::string canonical_json(const LutConfig& cfg) {
  std::string out;
  out.reserve(128);
  out += '{';
  auto key = [&](const char* k, bool first = false) {
    if (!first) out += ',';
    put_string(out, k);
    out += ':';
  };
  key("v", true);
  out += std::to_string(kCanonicalVersion);
  key("device_type");
  put_string(out, device_type_text(cfg.device_type));
  key("model_card");
  put_string(out, cfg.model_card);
  key("model_file");
  if (cfg.model_file) put_string(out, rendered(resolve(*cfg.model_file)));
  else out += "null";
  key("model_section");
  put_opt_string(out, cfg.model_section);
  key("model_name");
  put_string(out, cfg.model_name);
  key("widths");
  put_numbers(out, cfg.widths);
  key("lengths");
  put_numbers(out, cfg.lengths);
  key("vgs");
  put_range(out, cfg.vgs);
  key("vds");
  put_range(out, cfg.vds);
  key("vbs_values");
  put_numbers(out, cfg.vbs_values);
  key("subcircuit");
  put_bool(out, cfg.subcircuit);
  key("width_param");
  put_string(out, cfg.width_param);
  key("length_param");
  put_string(out, cfg.length_param);
  key("model_includes");
  out += '[';
  for (std::size_t i = 0; i < cfg.model_includes.size(); ++i) {
    if (i) out += ',';
    out += '[';
    put_string(out, rendered(resolve(cfg.model_includes[i].first)));
    out += ',';
    put_string(out, cfg.model_includes[i].second);
    out += ']';
  }
  out += ']';
  key("device_name");
  put_string(out, cfg.device_name);
  key("op_params");
  std::vector<std::string> ops = cfg.op_params;
  std::sort(ops.begin(), ops.end());  // std::string compares bytes as unsigned char
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    put_string(out, ops[i]);
  }
  out += ']';
  key("use_native_bsim4");
  put_bool(out, cfg.use_native_bsim4);
  key("use_dc_solver");
  put_bool(out, cfg.use_dc_solver);
  key("subcircuit_name");
  put_opt_string(out, cfg.subcircuit_name);
  out += '}';
  return out;
}

Result<std::string, LutError> cache_key(const LutConfig& cfg) {
  std::string text = canonical_json(cfg);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return err(LutError::key_serialization("SHA-256 digest failed"));
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = "v" + std::to_string(kCanonicalVersion) + "-";
  for (unsigned i = 0; i < len; ++i) {
    key += hex[md[i] >> 4];
    key += hex[md[i] & 15];
  }
  return key;
}

std::filesystem::path cache_path(std::string_view key) {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".cache" / "valko" / (std::string(key) + ".bin");
}

// ---------------------------------------------------------------------------------------
// Binary encoding

namespace {

class Writer {
 public:
  explicit Writer(std::size_t size) : buf_(size, '\0'), p_(buf_.data()) {}
  void u64(std::uint64_t v) {
    std::memcpy(p_, &v, 8);
    p_ += 8;
  }
  void f64s(const std::vector<double>& v) {
    u64(v.size());
    if (!v.empty()) std::memcpy(p_, v.data(), v.size() * 8);
    p_ += v.size() * 8;
  }
  void grid(const Grid5& g) {
    u64(g.size());
    for (const auto& a : g) {
      u64(a.size());
      for (const auto& b : a) {
        u64(b.size());
        for (const auto& c : b) {
          u64(c.size());
          for (const auto& row : c) f64s(row);
        }
      }
    }
  }
  void strings(const std::vector<std::string>& v) {
    u64(v.size());
    for (const auto& s : v) {
      u64(s.size());
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
    }
  }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
  char* p_;
};

std::size_t grid_bytes(const Grid5& g) {
  std::size_t n = 8;
  for (const auto& a : g) {
    n += 8;
    for (const auto& b : a) {
      n += 8;
      for (const auto& c : b) {
        n += 8;
        for (const auto& row : c) n += 8 + row.size() * 8;
      }
    }
  }
  return n;
}

template <class F>
void for_each_grid(const TransistorLut& t, F&& f) {
  f(t.id);
  f(t.gm);
  f(t.gds);
  for (std::size_t k = 0; k < 12; ++k) f(t.op(k));
}

struct DecodeError {
  std::string msg;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v;
    std::memcpy(&v, b_.data() + off_, 8);
    off_ += 8;
    return v;
  }
  // A count of elements that each take at least `min_bytes`: more than the bytes left can
  // hold means the data ends early, so a damaged count never drives an allocation.
  std::size_t count(const char* what, std::size_t min_bytes) {
    std::uint64_t n = u64(what);
    std::uint64_t fit = (b_.size() - off_) / min_bytes;
    if (n > fit)
      throw DecodeError{"unexpected end of data: " + std::string(what) + " announces " + std::to_string(n) +
                        " elements at byte " + std::to_string(off_ - 8) + " but only " +
                        std::to_string(b_.size() - off_) + " bytes follow"};
    return static_cast<std::size_t>(n);
  }
  std::vector<double> f64s(const char* what) {
    std::size_t n = count(what, 8);
    std::vector<double> v(n);
    if (n) std::memcpy(v.data(), b_.data() + off_, n * 8);
    off_ += n * 8;
    return v;
  }
  Grid5 grid(const char* what) {
    Grid5 g(count(what, 8));
    for (auto& a : g) {
      a.resize(count(what, 8));
      for (auto& b : a) {
        b.resize(count(what, 8));
        for (auto& c : b) {
          c.resize(count(what, 8));
          for (auto& row : c) row = f64s(what);
        }
      }
    }
    return g;
  }
  std::vector<std::string> strings(const char* what) {
    std::vector<std::string> v(count(what, 8));
    for (auto& s : v) {
      std::size_t n = count(what, 1);
      std::string_view raw = b_.substr(off_, n);
      off_ += n;
      if (fmt::utf8_lossy(raw) != raw)
        throw DecodeError{"invalid UTF-8 in " + std::string(what) + " at byte " + std::to_string(off_ - n)};
      s.assign(raw);
    }
    return v;
  }

 private:
  void need(std::size_t n, const char* what) {
    if (b_.size() - off_ < n)
      throw DecodeError{"unexpected end of data while reading " + std::string(what) + " at byte " +
                        std::to_string(off_) + " (" + std::to_string(b_.size()) + " bytes in all)"};
  }
  std::string_view b_;
  std::size_t off_ = 0;
};

}  // namespace

std::string encode_table(const TransistorLut& t) {
  std::size_t size = 0;
  for (const auto* axis : {&t.widths, &t.vbs_values, &t.lengths, &t.vgs, &t.vds}) size += 8 + axis->size() * 8;
  for_each_grid(t, [&](const Grid5& g) { size += grid_bytes(g); });
  size += 8;
  for (const auto& s : t.extracted_op_params) size += 8 + s.size();

  Writer w(size);
  for (const auto* axis : {&t.widths, &t.vbs_values, &t.lengths, &t.vgs, &t.vds}) w.f64s(*axis);
  for_each_grid(t, [&](const Grid5& g) { w.grid(g); });
  w.strings(t.extracted_op_params);
  return w.take();
}

Result<TransistorLut, std::string> decode_table(std::string_view bytes) {
  // The decoder unwinds on the first fault; nothing escapes this function.
  try {
    Reader r(bytes);
    TransistorLut t;
    t.widths = r.f64s("widths");
    t.vbs_values = r.f64s("vbs_values");
    t.lengths = r.f64s("lengths");
    t.vgs = r.f64s("vgs");
    t.vds = r.f64s("vds");
    t.id = r.grid("id");
    t.gm = r.grid("gm");
    t.gds = r.grid("gds");
    for (std::size_t k = 0; k < 12; ++k) t.op(k) = r.grid(std::string(OP_PARAM_NAMES[k]).c_str());
    t.extracted_op_params = r.strings("extracted_op_params");
    return t;
  } catch (const DecodeError& e) {
    return err(e.msg);
  } catch (const std::bad_alloc&) {
    return err(std::string("out of memory while decoding"));
  }
}

// ---------------------------------------------------------------------------------------
// Files

Result<std::optional<TransistorLut>, LutError> load(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<TransistorLut>{};

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(LutError::io(os_error_text(errno)));
  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    std::size_t room = bytes.capacity() - bytes.size();
    if (room > 0) {
      // Read straight into the reserved storage when the size is known.
      std::size_t old = bytes.size();
      bytes.resize(bytes.capacity());
      ssize_t n = ::read(fd, bytes.data() + old, room);
      if (n < 0) {
        bytes.resize(old);
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return err(LutError::io(os_error_text(e)));
      }
      bytes.resize(old + static_cast<std::size_t>(n));
      if (n == 0) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(LutError::io(os_error_text(e)));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  auto t = decode_table(bytes);
  if (!t) return err(LutError::serialization(std::move(t).error()));
  return std::optional<TransistorLut>(std::move(t).value());
}

namespace {

std::atomic<std::uint64_t> g_tmp_counter{0};

Status<LutError> write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(LutError::io(os_error_text(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  return Unit{};
}

}  // namespace

Status<LutError> save(const std::filesystem::path& path, const TransistorLut& t) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(LutError::io(os_error_text(ec.value())));
  }

  std::string bytes;
  try {
    bytes = encode_table(t);
  } catch (const std::bad_alloc&) {
    return err(LutError::serialization("out of memory while encoding"));
  }

  // Written beside the target and renamed over it: a reader never sees a partial table and
  // an interrupted save leaves the previous file intact.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return err(LutError::io(os_error_text(errno)));
  }
  if (fd < 0) return err(LutError::io(os_error_text(EEXIST)));

  auto fail = [&](LutError e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(LutError::io(os_error_text(errno)));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(LutError::io(os_error_text(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(LutError::io(os_error_text(e)));
  }
  return Unit{};
}

}  // namespace valko::lut::cache
