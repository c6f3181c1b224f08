// Disk cache of finished tables: a content key from the configuration (SHA-256 of a
// canonical JSON text) names a file holding the table in a fixed little-endian encoding.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lut/error.hpp"
#include "lut/mod.hpp"
#include "util/result.hpp"

namespace valko::lut::cache {

// Version of the canonical form; in the key's prefix and as the text's first member.
inline constexpr int kCanonicalVersion = 3;

// The canonical JSON text of a configuration (compact, fixed member order).
std::string canonical_json(const LutConfig& cfg);
// A number the way the canonical text writes it ("0.00001", "5e-7", "3.0", null for NaN).
std::string canonical_number(double v);
// "v3-" + lower-case hex SHA-256 of the canonical text.
Result<std::string, LutError> cache_key(const LutConfig& cfg);
// $HOME/.cache/valko/<key>.bin ("." when HOME is unset); the key is used as given.
std::filesystem::path cache_path(std::string_view key);
// Absolute paths unchanged, relative ones joined to the working directory; not normalised.
std::filesystem::path resolve(const std::filesystem::path& p);

// The file bytes of a table, and back. Decoding errors describe the fault.
std::string encode_table(const TransistorLut& t);
Result<TransistorLut, std::string> decode_table(std::string_view bytes);

// nullopt on a miss (the file's metadata cannot be read); Io when it cannot be read,
// Serialization when it does not decode.
Result<std::optional<TransistorLut>, LutError> load(const std::filesystem::path& path);
// Creates the missing directories and replaces the file atomically (temporary file in the
// same directory, then rename), so readers see the old table or the new one, never a part.
Status<LutError> save(const std::filesystem::path& path, const TransistorLut& t);

}  // namespace valko::lut::cache
