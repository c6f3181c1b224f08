// The error value of the look-up-table subsystem (produced by the disk cache).
#pragma once
#include <string>

namespace valko::lut {

struct LutError {
  enum class Kind { Io, Serialization, KeySerialization, InvalidKey };

  Kind kind;
  // The payload's own text: the OS error, the decoder's description or the JSON writer's.
  std::string message;

  static LutError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static LutError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static LutError key_serialization(std::string m) { return {Kind::KeySerialization, std::move(m)}; }
  static LutError invalid_key(std::string m) { return {Kind::InvalidKey, std::move(m)}; }

  // "LUT cache I/O error: ...", "LUT cache serialization error: ...",
  // "LUT cache key serialization error: ...", "invalid LUT cache key: ...".
  std::string display() const;
};

}  // namespace valko::lut
