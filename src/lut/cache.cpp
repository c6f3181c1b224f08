/*
 * Builds the cache key for a transistor lookup table and stores and loads such tables as files.
 * canonical_json renders every config field in a fixed order. It adds the path and SHA-256 of each
 * model file that the config's `.include` and `.lib` lines reach, which the Walker gathers by
 * scanning each file once. cache_key hashes that text into "v<version>-<hex>", and cache_path
 * turns a checked key into a file under the home cache directory. encode_table and decode_table
 * use one shared grid order for the binary payload, behind a 56-byte header holding a magic
 * string, the format, the payload length and the payload digest. load and save check that header
 * before the payload and write whole files.
 */
#include "lut/cache.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/error.hpp"  // Error, os_error_text
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

namespace valko::lut::cache {

// Writer and Reader copy integers and doubles in native byte order, so files are little-endian
// only because a build for any other byte order is refused.
static_assert(std::endian::native == std::endian::little, "cache files are native LE words");

// ---------------------------------------------------------------------------------------
// Canonical JSON

std::string canonical_number(double v) {
  // Renders a double so that the same value always yields the same text; NaN and infinities, which
  // JSON cannot hold, become null.
  if (!std::isfinite(v)) return "null";
  // The sign of zero is kept, so 0.0 and -0.0 give different keys.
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
  // Splits the shortest digits (the point removed) from the decimal exponent, e.g. "1.2345e+03"
  // gives digits "12345" and e = 3.
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  int e = std::atoi(std::string(s.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are written in fixed notation; the others stay scientific.
  if (e >= -5 && e <= 15) {
    // All digits lie before the point: 100 is "1e+02", so n = 1 <= 3 and the text is "1" + "00" +
    // ".0" = "100.0".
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
    // Outside the fixed range: 1e20 gives "1e+20" and 1.5e-7 gives "1.5e-7", because
    // std::to_string drops the exponent's leading zeros.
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

// An unset value is null, so it stays distinct from an empty string "".
void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    put_string(out, *s);
  else
    out += "null";
}

void put_numbers(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += canonical_number(v[i]);
  }
  out += ']';
}

// A sweep range becomes the array [start,stop,step].
void put_range(std::string& out, const SweepRange& r) { put_numbers(out, {r.start, r.stop, r.step}); }

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Invalid byte sequences in a path are replaced by utf8_lossy, so the key text is always UTF-8.
std::string rendered(const std::filesystem::path& p) { return fmt::utf8_lossy(p.native()); }

}  // namespace

// Joins a relative path to the working directory without normalizing it, so "a/../m.lib" keeps its
// dots; if the working directory cannot be read, the path is returned as given.
std::filesystem::path resolve(const std::filesystem::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return p;
  return cwd / p;
}

namespace {

using Digest = std::array<unsigned char, 32>;

// Returns nothing when OpenSSL reports failure or the digest is not 32 bytes long.
std::optional<Digest> sha256(std::string_view data) {
  Digest md;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return std::nullopt;
  return md;
}

// 64 lower-case hex characters, two per byte with the high nibble first.
std::string hex(const Digest& md) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// stat follows symlinks and succeeds for any kind of entry, directories included; the kind is
// checked only when the file is opened in Walker::visit.
bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Netlist lines the walker cares about: the first word lower-cased and the rest.
struct Line {
  // Lower-cased and with its leading dot, e.g. ".lib".
  std::string word;
  // A view into the caller's line, valid only while that text lives.
  std::string_view rest;
};

// Returns nothing unless the first non-blank character is '.'. The word ends at the first blank or
// quote, so `.inc"x.l"` gives the word ".inc" and the rest `"x.l"`.
std::optional<Line> directive(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\r");
  if (i == std::string_view::npos || line[i] != '.') return std::nullopt;
  line.remove_prefix(i);
  std::size_t e = line.find_first_of(" \t\r\"'");
  Line out{fmt::ascii_lower(line.substr(0, e)),
           e == std::string_view::npos ? std::string_view{} : line.substr(e)};
  // ngspice drops end-of-line comments before it reads a directive: `$` or `;` after blank
  // space, and `//`.
  for (std::size_t k = 0; k < out.rest.size(); ++k) {
    char c = out.rest[k];
    bool after_blank = k == 0 || out.rest[k - 1] == ' ' || out.rest[k - 1] == '\t';
    // E.g. rest " a.lib tt $ corner" is cut to " a.lib tt ". A `//` cuts the rest wherever it
    // stands, even inside a quoted name.
    if (((c == '$' || c == ';') && after_blank) ||
        (c == '/' && k + 1 < out.rest.size() && out.rest[k + 1] == '/')) {
      out.rest = out.rest.substr(0, k);
      break;
    }
  }
  return out;
}

// Quotes count as separators here, not as grouping marks.
bool is_blank_or_quote(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\''; }

// `.lib` operands: words separated by blanks and quotes, as ngspice splits them.
std::vector<std::string> lib_words(std::string_view s) {
  // E.g. ` "models.lib" tt` gives ["models.lib", "tt"]; because quotes do not group, `"my lib" tt`
  // gives three words.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank_or_quote(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank_or_quote(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The `.include` operand: a quoted name (blanks allowed) or the first word.
std::string include_name(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r");
  // No operand gives an empty name, which references_of drops.
  if (i == std::string_view::npos) return {};
  if (s[i] == '"' || s[i] == '\'') {
    // A quote with no closing quote takes the rest of the line, e.g. ` "a b.inc` gives "a b.inc".
    std::size_t j = s.find(s[i], i + 1);
    return std::string(s.substr(i + 1, j == std::string_view::npos ? std::string_view::npos : j - i - 1));
  }
  // Unquoted, only the first word counts; any later words are ignored.
  std::size_t j = s.find_first_of(" \t\r", i);
  return std::string(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
}

// The references of one text (a file's, or model_card's), by the section they sit in: ""
// for those outside every section, the lower-case name for those inside `.lib name` ..
// `.endl`. Only these lines matter to the walk, so a file is scanned once however many of
// its sections are reached.
struct Reference {
  bool lib = false;  // `.lib <file> <section>`; else `.include <file>`
  std::string name, section;
};
using References = std::map<std::string, std::vector<Reference>>;

// Scans the text line by line. Each reference is filed under the section open at that line, or
// under "" outside any section. Sections do not nest: a second `.lib name` replaces the open one,
// and `.endl` closes whatever is open.
References references_of(std::string_view text) {
  References out;
  std::optional<std::string> current;  // the section being defined, lower-case
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto d = directive(line);
    if (!d) continue;
    // Matched by prefix, so ".library" counts as ".lib" and ".include" as ".inc"; ".endl" is
    // tested first.
    if (d->word.rfind(".endl", 0) == 0) {
      current.reset();
    } else if (d->word.rfind(".lib", 0) == 0) {
      auto words = lib_words(d->rest);
      // One word opens a section, and two or more make a reference with any extra words ignored. A
      // `.lib` with no words is skipped.
      if (words.size() == 1)
        current = fmt::ascii_lower(words[0]);
      else if (words.size() >= 2)
        out[current.value_or("")].push_back({true, words[0], words[1]});
    } else if (d->word.rfind(".inc", 0) == 0) {
      std::string name = include_name(d->rest);
      if (!name.empty()) out[current.value_or("")].push_back({false, std::move(name), {}});
    }
  }
  return out;
}

// Follows every reference without recursion (an explicit stack), each (file, section) once
// and each file read once, within the bounds of spice/library.hpp. A FIFO or device is refused without
// waiting on it. The digests come out in the order the files are first met, as a recursive walk meets them.
class Walker {
 public:
  // The digests of the files read, in the order each was first read.
  std::vector<FileDigest> files;

  // The files `refs` reach; `dir` is the directory of the text they come from.
  Status<> walk(const std::vector<Reference>& refs, const std::optional<std::filesystem::path>& dir,
                const std::string& where) {
    // The walk keeps a pointer to `refs`, so the vector must outlive this call.
    stack_.push_back({&refs, 0, dir, where});
    return run();
  }

  // Follows what is on the stack to its end.
  Status<> run() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.refs->size()) {
        stack_.pop_back();
        continue;
      }
      const Reference& r = (*f.refs)[f.next++];
      const std::string from = f.where;  // `f` does not outlive a push
      auto p = locate(r.name, f.dir, from);
      if (!p) return err(std::move(p).error());
      // visit pushes a frame for the file it reaches, and the loop serves that frame next, which
      // gives depth-first order.
      VALKO_TRY(visit(*p, r.lib ? r.section : std::string(), from));
    }
    return Unit{};
  }

  // A file reached by `.include` (section empty) or `.lib <file> <section>`: its own
  // references are walked next.
  Status<> visit(const std::filesystem::path& path, const std::string& section, const std::string& from) {
    std::error_code ec;
    // Canonical where possible, so one file reached by two spellings shares a single name in
    // `seen_` and `read_`.
    std::filesystem::path canon = std::filesystem::weakly_canonical(path, ec);
    if (ec) canon = path.lexically_normal();
    std::string name = fmt::utf8_lossy(canon.native());
    // Dedupes on (file, lower-case section), so include cycles end. A file reached again under
    // another section is walked again from `read_` but is not read a second time.
    if (!seen_.insert({name, fmt::ascii_lower(section)}).second) return Unit{};
    // The depth is the number of frames open before this one is pushed.
    if (stack_.size() >= spice::kMaxIncludeDepth)
      return err(Error(ErrorCode::LutIo, "model files include each other more than " +
                                             std::to_string(spice::kMaxIncludeDepth) + " deep (at " +
                                             fmt::debug_quote(fmt::utf8_lossy(path.native())) +
                                             ", referenced from " + from + ") for the cache key"));
    auto it = read_.find(name);
    if (it == read_.end()) {
      auto fail = [&](const Error& e) {
        return err(Error(ErrorCode::LutIo,
                         "cannot read model file " + fmt::debug_quote(fmt::utf8_lossy(path.native())) +
                             (from.empty() ? std::string() : " (referenced from " + from + ")") +
                             " for the cache key: " + e.message,
                         e.os_errno));
      };
      auto file = open_regular_file(canon);
      if (!file) return fail(file.error());
      // Byte budget for all files together. read_whole is also capped at `left`, so `bytes_` never
      // exceeds spice::kMaxModelFilesBytes.
      const std::uint64_t left = spice::kMaxModelFilesBytes - bytes_;
      if (file->size > left)
        return fail(Error(ErrorCode::LutIo,
                          "the model files reached hold more than " +
                              std::to_string(spice::kMaxModelFilesBytes) + " bytes in all",
                          EFBIG));
      auto text = read_whole(*file, left);
      if (!text) return fail(text.error());
      bytes_ += text->size();
      auto md = sha256(*text);
      if (!md) return err(Error(ErrorCode::LutKeySerialization, "SHA-256 digest failed"));
      // The digest is recorded when the file is first read, before any file it references.
      files.push_back({name, hex(*md)});
      it = read_.emplace(name, references_of(*text)).first;
    }
    // A section the file does not hold, or a file with no references, gets an empty frame that run
    // pops at once; the file's digest still counts.
    static const std::vector<Reference> none;
    auto refs = it->second.find(fmt::ascii_lower(section));
    stack_.push_back(
        {refs == it->second.end() ? &none : &refs->second, 0, canon.parent_path(), fmt::debug_quote(name)});
    return Unit{};
  }

 private:
  struct Frame {
    // Points into `read_` or into the caller's vector passed to walk, never into `stack_`.
    const std::vector<Reference>* refs;  // in `read_` (whose nodes stay put) or the caller's
    // Index of the next reference in `refs` to follow.
    std::size_t next;
    // Directory for relative names; empty for model_card, whose names are looked up in the working
    // directory only.
    std::optional<std::filesystem::path> dir;
    // The referrer's name, used only in error messages.
    std::string where;
  };

  // A referenced name: as given when absolute, else in the working directory and then beside
  // the including file, the order in which ngspice (and the native model reader) look.
  static Result<std::filesystem::path> locate(const std::string& name,
                                              const std::optional<std::filesystem::path>& dir,
                                              const std::string& where) {
    std::filesystem::path p(name);
    // "~/" is expanded only when HOME is set; otherwise the name is used literally.
    if (name.rfind("~/", 0) == 0) {
      const char* home = std::getenv("HOME");
      if (home) p = std::filesystem::path(home) / name.substr(2);
    }
    auto places = spice::include_candidates(p, dir ? &*dir : nullptr);
    for (std::size_t k = 0; k < places.size(); ++k)
      if (std::filesystem::path c = k == 0 ? resolve(places[k]) : places[k]; file_exists(c)) return c;
    return err(Error(ErrorCode::LutIo, "model file " + fmt::debug_quote(name) + " referenced from " + where +
                                           " not found for the cache key (looked " +
                                           (p.is_absolute() ? std::string("at that path")
                                            : dir ? "in " + fmt::debug_quote(fmt::utf8_lossy(dir->native())) +
                                                        " and in the working directory"
                                                  : std::string("in the working directory")) +
                                           ")"));
  }

  // Frames still being walked; the back frame is served first.
  std::vector<Frame> stack_;
  // (canonical name, lower-case section) pairs already walked.
  std::set<std::pair<std::string, std::string>> seen_;
  std::map<std::string, References> read_;  // each file's references, by canonical name
  // Bytes read so far, counted against spice::kMaxModelFilesBytes.
  std::uint64_t bytes_ = 0;
};

}  // namespace

// One Walker serves every root, so the duplicate check and the byte budget span them all. The
// order is: model_file with its section, then each model_includes entry, then model_card.
Result<std::vector<FileDigest>> model_file_digests(const LutConfig& cfg) {
  Walker w;
  // visit only pushes the file's frame, so run must follow it to walk what the file references.
  auto top = [&](const std::filesystem::path& path, const std::string& section,
                 const std::string& from) -> Status<> {
    VALKO_TRY(w.visit(path, section, from));
    return w.run();
  };
  if (cfg.model_file) VALKO_TRY(top(resolve(*cfg.model_file), cfg.model_section.value_or(""), ""));
  for (const auto& [path, section] : cfg.model_includes)
    VALKO_TRY(top(resolve(path), section, "model_includes"));
  References card = references_of(cfg.model_card);
  // Only model_card lines outside any section are followed, as model_card is not reached by a
  // `.lib` with a section.
  if (auto it = card.find(""); it != card.end()) VALKO_TRY(w.walk(it->second, std::nullopt, "model_card"));
  return std::move(w.files);
}

// Writes the keys in a fixed order with no spaces; `first` suppresses the comma before the opening
// key.
std::string canonical_json(const LutConfig& cfg, const std::vector<FileDigest>& files) {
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
  // The path is made absolute against the working directory, so one relative name used from two
  // directories gives two keys.
  if (cfg.model_file)
    put_string(out, rendered(resolve(*cfg.model_file)));
  else
    out += "null";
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
  key("model_files");
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    out += '[';
    put_string(out, files[i].path);
    out += ',';
    put_string(out, files[i].sha256);
    out += ']';
  }
  out += ']';
  key("device_name");
  put_string(out, cfg.device_name);
  key("op_params");
  std::vector<std::string> ops = cfg.op_params;
  // Sorted so the order of requested parameters does not change the key; duplicates are kept.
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
  // Only when set, so that the keys of tables at the default temperature stay as they were.
  if (cfg.temp) {
    key("temp");
    out += canonical_number(*cfg.temp);
  }
  // Named values, each list only when given: [[name, value], ...] in the config's order (the
  // params by name, the instance parameters as the device line holds them).
  auto pairs = [&](const char* name, const std::vector<std::pair<std::string, double>>& list) {
    // An empty list is left out, so it gives the same key as a config without that list.
    if (list.empty()) return;
    key(name);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      out += '[';
      put_string(out, list[i].first);
      out += ',';
      out += canonical_number(list[i].second);
      out += ']';
    }
    out += ']';
  };
  pairs("params", cfg.params);
  pairs("instance_params", cfg.instance_params);
  out += '}';
  return out;
}

// Fails when a model file cannot be found or read, so no key is produced for a config whose files
// are not all available.
Result<std::string> cache_key(const LutConfig& cfg) {
  auto files = model_file_digests(cfg);
  if (!files) return err(std::move(files).error());
  std::string text = canonical_json(cfg, *files);
  auto md = sha256(text);
  if (!md) return err(Error(ErrorCode::LutKeySerialization, "SHA-256 digest failed"));
  // E.g. "v2-" followed by 64 hex digits when kCanonicalVersion is 2.
  return "v" + std::to_string(kCanonicalVersion) + "-" + hex(*md);
}

// Accepts only 'v', one to nine decimal digits, '-', and 64 lower-case hex digits.
Status<> check_key(std::string_view key) {
  auto bad = [&] {
    return err(Error(ErrorCode::LutInvalidKey,
                     fmt::debug_quote(fmt::utf8_lossy(key)) +
                         " is not of the form lut_cache_key produces (\"v<version>-\" and 64 "
                         "lower-case hex digits)"));
  };
  if (key.size() < 2 || key[0] != 'v') return bad();
  std::size_t i = 1;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  // `i` counts the 'v' plus the digits: i == 1 means no digit, and i > 10 means more than nine
  // digits. A '-' must follow the digits.
  if (i == 1 || i > 10 || i >= key.size() || key[i] != '-') return bad();
  std::string_view digest = key.substr(i + 1);
  if (digest.size() != 64) return bad();
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad();
  return Unit{};
}

Result<std::filesystem::path> cache_path(std::string_view key) {
  // The key is checked first, so the file name holds only 'v', digits, '-' and hex digits.
  if (auto k = check_key(key); !k) return err(std::move(k).error());
  const char* home = std::getenv("HOME");
  // With HOME unset, the cache sits under the working directory.
  std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".cache" / "valko" / (std::string(key) + ".bin");
}

// ---------------------------------------------------------------------------------------
// Binary encoding

namespace {

class Writer {
 public:
  // The buffer is sized up front and the writes do no bounds checks, so the size passed in must
  // equal the bytes written.
  explicit Writer(std::size_t size) : buf_(size, '\0'), p_(buf_.data()) {}
  void u64(std::uint64_t v) {
    std::memcpy(p_, &v, 8);
    p_ += 8;
  }
  void f64s(const std::vector<double>& v) {
    // A u64 element count, then the doubles' raw bytes.
    u64(v.size());
    if (!v.empty()) std::memcpy(p_, v.data(), v.size() * 8);
    p_ += v.size() * 8;
  }
  void grid(const Grid5& g) {
    // A count at each of the four nesting levels, then each innermost row as f64s.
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
  // A u64 count, then for each string its byte length and its bytes with no terminator.
  void strings(const std::vector<std::string>& v) {
    u64(v.size());
    for (const auto& s : v) {
      u64(s.size());
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
    }
  }
  // Moves the buffer out; the writer must not be used afterwards.
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
  char* p_;
};

// Mirrors Writer::grid byte for byte: a 1x1x1x1 grid holding one row of 3 values takes 8 + 8 + 8 +
// 8 + (8 + 24) = 64 bytes.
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

// The OP grids of format 2, before the names; the rest follow the derivatives' source.
constexpr std::size_t kFirstOps = 12;

// The grids before the name list: id, gm, gds, then OP grids 0 to 11. Sizing, writing and
// decode_table all follow this order.
template <class F>
void for_each_grid(const TransistorLut& t, F&& f) {
  f(t.id);
  f(t.gm);
  f(t.gds);
  for (std::size_t k = 0; k < kFirstOps; ++k) f(t.op(k));
}

// The grids after the derivatives' source: id_terminal, then OP grids 12 up to kOpCount - 1.
template <class F>
void for_each_later_grid(const TransistorLut& t, F&& f) {
  f(t.id_terminal);
  for (std::size_t k = kFirstOps; k < kOpCount; ++k) f(t.op(k));
}

// Thrown by Reader and by the checks in decode_table, and caught only in decode_table.
struct DecodeError {
  std::string msg;
};

// Reads the payload front to back. Every read is checked against the bytes left, and a shortfall
// throws DecodeError.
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
    // E.g. with 16 bytes left, a count of 3 at 8 bytes each exceeds fit = 2 and throws before
    // anything is allocated.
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
    // Every nested element holds at least its own 8-byte count, so 8 is the minimum size at each
    // level.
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
      // One byte per character, so `n` never exceeds the bytes left and the substr below is
      // complete.
      std::size_t n = count(what, 1);
      std::string_view raw = b_.substr(off_, n);
      off_ += n;
      // utf8_lossy changes any invalid sequence, so a difference means the bytes are not valid
      // UTF-8.
      if (fmt::utf8_lossy(raw) != raw)
        throw DecodeError{"invalid UTF-8 in " + std::string(what) + " at byte " + std::to_string(off_ - n)};
      s.assign(raw);
    }
    return v;
  }

 private:
  void need(std::size_t n, const char* what) {
    // `off_` only moves past bytes already checked, so the subtraction cannot wrap.
    if (b_.size() - off_ < n)
      throw DecodeError{"unexpected end of data while reading " + std::string(what) + " at byte " +
                        std::to_string(off_) + " (" + std::to_string(b_.size()) + " bytes in all)"};
  }
  std::string_view b_;
  std::size_t off_ = 0;

 public:
  // decode_table needs this to be true at the end, so any trailing byte fails the decode.
  bool at_end() const { return off_ == b_.size(); }
};

}  // namespace

namespace {

// Eight bytes with no terminator, at offset 0.
constexpr std::string_view kMagic = "VALKOLUT";
// The format is at offset 8, the payload length at 16 and the digest at 24 to 55.
constexpr std::size_t kHeaderBytes = 8 + 8 + 8 + 32;  // magic, format, payload length, SHA-256

// Returns `s` for one of the two known sources, else an empty view; callers test `.empty()`.
std::string_view derivatives_known(std::string_view s) {
  return s == "simulator" || s == "finite-difference" ? s : std::string_view{};
}

}  // namespace

// Sums the exact payload size first, in write order, then writes the payload and puts the header
// in front of it.
std::string encode_table(const TransistorLut& t) {
  std::size_t size = 0;
  // Each axis takes an 8-byte count plus 8 bytes per value.
  for (const auto* axis : {&t.widths, &t.vbs_values, &t.lengths, &t.vgs, &t.vds})
    size += 8 + axis->size() * 8;
  for_each_grid(t, [&](const Grid5& g) { size += grid_bytes(g); });
  size += 8;
  // The name list's count, then a length and the bytes for each name.
  for (const auto& s : t.extracted_op_params) size += 8 + s.size();
  size += 8 + 8 + 8 + t.derivatives.size();  // device type, then a list of one string
  for_each_later_grid(t, [&](const Grid5& g) { size += grid_bytes(g); });

  Writer w(size);
  for (const auto* axis : {&t.widths, &t.vbs_values, &t.lengths, &t.vgs, &t.vds}) w.f64s(*axis);
  for_each_grid(t, [&](const Grid5& g) { w.grid(g); });
  w.strings(t.extracted_op_params);
  // Device type code: 1 for Pmos and 0 otherwise.
  w.u64(t.device_type == DeviceType::Pmos ? 1 : 0);
  // Written as a list so it shares the strings layout; the decoder needs exactly one entry.
  w.strings({t.derivatives});
  for_each_later_grid(t, [&](const Grid5& g) { w.grid(g); });
  std::string payload = w.take();
  // Stored in place of the payload's checksum only if OpenSSL's digest ever fails; such a
  // file then fails its own check on load and is regenerated.
  Digest md = sha256(payload).value_or(Digest{});

  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out += kMagic;
  // Native little-endian words, the same as Writer::u64.
  auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  u64(kFileFormat);
  u64(payload.size());
  out.append(reinterpret_cast<const char*>(md.data()), md.size());
  out += payload;
  return out;
}

namespace {

// What the header alone says of a file of `total` bytes (`head` its first bytes): the
// fault, or nothing when the rest must be read to judge it.
std::optional<std::string> header_fault(std::string_view head, std::uint64_t total) {
  // Checks in order: the magic, the header size, the format, then the announced payload length.
  // The first fault found is returned.
  if (head.size() < kMagic.size() || head.substr(0, kMagic.size()) != kMagic)
    return std::string(
        "not a table file: it does not start with \"VALKOLUT\" (a file written before tables carried a "
        "checksum, or another file)");
  // This also guarantees total >= kHeaderBytes, so the subtraction below cannot wrap.
  if (total < kHeaderBytes || head.size() < kHeaderBytes)
    return "unexpected end of data: the header needs " + std::to_string(kHeaderBytes) +
           " bytes, the file has " + std::to_string(total);
  std::uint64_t format, length;
  std::memcpy(&format, head.data() + 8, 8);
  std::memcpy(&length, head.data() + 16, 8);
  if (format != kFileFormat)
    return "unsupported table file format " + std::to_string(format) + " (this version reads " +
           std::to_string(kFileFormat) + ")";
  // E.g. a 100-byte file must announce 100 - 56 = 44 payload bytes.
  if (length != total - kHeaderBytes)
    return "the header announces " + std::to_string(length) + " payload bytes but " +
           std::to_string(total - kHeaderBytes) + " follow (a truncated or extended file)";
  return std::nullopt;
}

}  // namespace

// Runs the header checks and the checksum before any parsing, so a payload is decoded only when
// its digest matches the one stored in the header.
Result<TransistorLut, std::string> decode_table(std::string_view bytes) {
  if (auto fault = header_fault(bytes.substr(0, std::min(bytes.size(), kHeaderBytes)), bytes.size()))
    return err(std::move(*fault));
  std::string_view payload = bytes.substr(kHeaderBytes);
  auto md = sha256(payload);
  if (!md) return err(std::string("SHA-256 digest failed"));
  // Compares against the digest stored at bytes 24 to 55.
  if (std::memcmp(md->data(), bytes.data() + 24, 32) != 0)
    return err(std::string("checksum mismatch: the file's contents changed after it was written"));

  // The decoder unwinds on the first fault; nothing escapes this function.
  try {
    // Reads fields in the order encode_table writes them.
    Reader r(payload);
    TransistorLut t;
    t.widths = r.f64s("widths");
    t.vbs_values = r.f64s("vbs_values");
    t.lengths = r.f64s("lengths");
    t.vgs = r.f64s("vgs");
    t.vds = r.f64s("vds");
    t.id = r.grid("id");
    t.gm = r.grid("gm");
    t.gds = r.grid("gds");
    for (std::size_t k = 0; k < kFirstOps; ++k) t.op(k) = r.grid(std::string(OP_PARAM_NAMES[k]).c_str());
    t.extracted_op_params = r.strings("extracted_op_params");
    std::uint64_t type = r.u64("device_type");
    // Only codes 0 and 1 are defined; 1 is Pmos.
    if (type > 1) throw DecodeError{"unknown device type code " + std::to_string(type)};
    t.device_type = type == 1 ? DeviceType::Pmos : DeviceType::Nmos;
    auto deriv = r.strings("derivatives");
    if (deriv.size() != 1 || derivatives_known(deriv[0]).empty())
      throw DecodeError{"the derivatives' source is not \"simulator\" or \"finite-difference\""};
    t.derivatives = deriv[0];
    t.id_terminal = r.grid("id_terminal");
    for (std::size_t k = kFirstOps; k < kOpCount; ++k)
      t.op(k) = r.grid(std::string(OP_PARAM_NAMES[k]).c_str());
    if (!r.at_end()) throw DecodeError{"bytes left after the table"};
    return t;
  } catch (const DecodeError& e) {
    return err(e.msg);
  } catch (const std::bad_alloc&) {
    return err(std::string("out of memory while decoding"));
  }
}

// ---------------------------------------------------------------------------------------
// Files

Result<std::optional<TransistorLut>> load(const std::filesystem::path& path) {
  // Any stat failure is treated as no cached table rather than as an error.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<TransistorLut>{};

  // A FIFO or device at the path is refused without waiting on it; a regular file is
  // judged by its header before the rest is read, so a file whose size disagrees with the
  // size its header announces is refused having read 56 bytes.
  auto io = [&](const Error& e) {
    // When the message is only the OS's own text for the errno, the plain OS error is kept; any
    // other message is prefixed with the table path.
    if (e.os_errno != 0 && e.message == os_error_text(e.os_errno))
      return Error::os(ErrorCode::LutIo, e.os_errno);
    return Error(ErrorCode::LutIo, "cannot read table file " + path.string() + ": " + e.message, e.os_errno);
  };
  auto file = open_regular_file(path);
  if (!file) return err(io(file.error()));
  // An empty file skips the header read; decode_table then reports the missing magic.
  if (file->size > 0) {
    auto head = read_at(*file, 0, kHeaderBytes);
    if (!head) return err(io(head.error()));
    if (auto fault = header_fault(*head, file->size))
      return err(Error(ErrorCode::LutSerialization, std::move(*fault)));
  }
  // The file may be read in full only after the header agrees with its size.
  auto bytes = read_whole(*file);
  if (!bytes) return err(io(bytes.error()));

  auto t = decode_table(*bytes);
  if (!t) return err(Error(ErrorCode::LutSerialization, std::move(t).error()));
  return std::optional<TransistorLut>(std::move(t).value());
}

// Creates the parent directories if needed. The table is refused before encoding if its
// derivatives' source is unknown; encoding is then guarded against running out of memory.
Status<> save(const std::filesystem::path& path, const TransistorLut& t) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(Error::os(ErrorCode::LutIo, ec.value()));
  }

  // A file the decoder would refuse is not written (it would be regenerated on every call).
  if (derivatives_known(t.derivatives).empty())
    return err(Error(ErrorCode::LutSerialization, "the table's derivatives source " +
                                                      fmt::debug_quote(t.derivatives) +
                                                      " is not \"simulator\" or \"finite-difference\""));
  std::string bytes;
  try {
    // Encoding allocates the whole file at once, so an out-of-memory error becomes an error status
    // instead of an exception.
    bytes = encode_table(t);
  } catch (const std::bad_alloc&) {
    return err(Error(ErrorCode::LutSerialization, "out of memory while encoding"));
  }

  // Written beside the target and renamed over it: a reader never sees a partial table and
  // an interrupted save leaves the previous file intact.
  if (auto w = write_file(path, bytes); !w) return err(Error::os(ErrorCode::LutIo, w.error().os_errno));
  return Unit{};
}

}  // namespace valko::lut::cache
