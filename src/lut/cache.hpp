// Disk cache of finished tables: a content key from the configuration and the model files'
// contents (SHA-256 of a canonical JSON text) names a checksummed file holding the table.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lut/mod.hpp"
#include "base/result.hpp"

namespace valko::lut::cache {

// Version of the canonical form; in the key's prefix and as the text's first member. 5: id
// is the channel current and gmin is kept out of the currents (tables of version 4 held
// the terminal current with gmin), so no table of the old meaning is found under a key.
inline constexpr int kCanonicalVersion = 5;
// Version of the table file layout, stored after the file's magic. 3: the terminal current
// and the capacitances beyond the first twelve OP quantities follow format 2's payload.
inline constexpr std::uint64_t kFileFormat = 3;

// A file the model reaches and the lower-case hex SHA-256 of its bytes.
struct FileDigest {
  std::string path;  // absolute and normalised (symbolic links resolved)
  std::string sha256;
  bool operator==(const FileDigest&) const = default;
};

// Every file the configuration's model reaches, in the order first met: the model file and
// the model_includes files, then everything their `.include`/`.inc` lines and `.lib <file>
// <section>` references reach, recursively, and what `model_card`'s own lines reach. A
// `.lib` reference follows only the named section's lines; an included file only the lines
// outside sections. Relative names are looked up in the working directory, then in the
// including file's directory (none for `model_card`'s own lines), as ngspice looks; `~/` is the home
// directory and `sourcepath` is not consulted. A file that cannot be found or read is an
// Io error naming it, and so is one that is not a regular file (refused without waiting
// on it) or that passes the bounds of spice/library.hpp (nesting, bytes in all).
Result<std::vector<FileDigest>> model_file_digests(const LutConfig& cfg);

// The canonical JSON text of a configuration and the digests of its model files (compact,
// fixed member order).
std::string canonical_json(const LutConfig& cfg, const std::vector<FileDigest>& files = {});
// A number the way the canonical text writes it ("0.00001", "5e-7", "3.0", null for NaN).
std::string canonical_number(double v);
// "v5-" + lower-case hex SHA-256 of the canonical text with the model files' digests, so
// editing any file the model reaches changes the key. Io when such a file cannot be read.
Result<std::string> cache_key(const LutConfig& cfg);
// A key of the form cache_key produces: "v" + decimal version + "-" + 64 lower-case hex
// digits. Anything else (empty, slashes, "..", absolute paths) is InvalidKey, so a key
// can never name a file outside the cache directory.
Status<> check_key(std::string_view key);
// $HOME/.cache/valko/<key>.bin ("." when HOME is unset); InvalidKey for a malformed key.
Result<std::filesystem::path> cache_path(std::string_view key);
// Absolute paths unchanged, relative ones joined to the working directory; not normalised.
std::filesystem::path resolve(const std::filesystem::path& p);

// The file bytes of a table, and back. A file is the magic "VALKOLUT", the format version,
// the payload's length and the SHA-256 of the payload, then the payload: the axes, id, gm,
// gds and the first twelve OP grids, the extracted names, the device type and the
// derivatives' source, then id_terminal and the further OP grids in table order,
// little-endian.
// Any change to the file (a truncation, a flipped bit, trailing bytes) fails to decode;
// files without the header (written before the checksum existed) are refused, not guessed.
// Decoding errors describe the fault.
std::string encode_table(const TransistorLut& t);
Result<TransistorLut, std::string> decode_table(std::string_view bytes);

// nullopt on a miss (the file's metadata cannot be read); Io when it cannot be read or is
// not a regular file, Serialization when it does not decode. The header is judged before
// the rest is read: a file whose size is not the one its header announces is refused
// having read 56 bytes.
Result<std::optional<TransistorLut>> load(const std::filesystem::path& path);
// Creates the missing directories and replaces the file atomically (temporary file in the
// same directory, then rename), so readers see the old table or the new one, never a part.
Status<> save(const std::filesystem::path& path, const TransistorLut& t);

}  // namespace valko::lut::cache
