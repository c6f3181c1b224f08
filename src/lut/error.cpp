/*
 * Turns a cache error into one readable line: a fixed prefix chosen by its kind, followed by its
 * message.
 */
#include "lut/error.hpp"

namespace valko::lut {

std::string LutError::display() const {
  switch (kind) {
    case Kind::Io: return "LUT cache I/O error: " + message;
    case Kind::Serialization: return "LUT cache serialization error: " + message;
    case Kind::KeySerialization: return "LUT cache key serialization error: " + message;
    case Kind::InvalidKey: return "invalid LUT cache key: " + message;
  }
  // Reached only when kind holds a value outside the four enumerators; then the message is
  // returned bare.
  return message;
}

}  // namespace valko::lut
