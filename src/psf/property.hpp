// Header and type properties of a PSF file: a name with a string, integer or double value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "psf/error.hpp"

namespace valko::psf {

class Cursor;

struct PropertyValue {
  // Alternatives in the order String, Int32, Double.
  std::variant<std::string, std::int32_t, double> v;

  bool is_string() const { return v.index() == 0; }
  bool is_int32() const { return v.index() == 1; }
  bool is_double() const { return v.index() == 2; }
  // The debugging form shown by describe(): String("1.0"), Int32(3), Double(1e-9).
  std::string debug() const;
};

struct Property {
  std::string name;
  PropertyValue value;

  static Result<Property> deserialize(Cursor& c);
};

struct PropertyBlock {
  std::vector<Property> props;  // file order, duplicates kept

  // The first property of that name holding a string (or an Int32); absent if none does.
  const std::string* find_string(std::string_view name) const;
  std::optional<std::int32_t> find_int32(std::string_view name) const;

  static Result<PropertyBlock> deserialize(Cursor& c);
};

// Chunk ids of the binary format.
inline constexpr std::uint32_t kChunkType = 16;
inline constexpr std::uint32_t kChunkGroup = 17;
inline constexpr std::uint32_t kChunkStructEnd = 18;
inline constexpr std::uint32_t kChunkSection = 21;
inline constexpr std::uint32_t kChunkInner = 22;
inline constexpr std::uint32_t kChunkPsfxlLocation = 36;
inline constexpr std::uint32_t kPropString = 33;
inline constexpr std::uint32_t kPropInt = 34;
inline constexpr std::uint32_t kPropDouble = 35;

}  // namespace valko::psf
