// Type definitions (TYPE section) and type references (SWEEP and TRACE sections).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "psf/property.hpp"

namespace valko::psf {

// Data type codes of a type definition.
inline constexpr std::uint32_t kTypeInt8 = 1;
inline constexpr std::uint32_t kTypeString = 2;
inline constexpr std::uint32_t kTypeInt32 = 5;
inline constexpr std::uint32_t kTypeDouble = 11;
inline constexpr std::uint32_t kTypeComplex = 12;
inline constexpr std::uint32_t kTypeStruct = 16;

struct DataTypeDef;

struct StructDef {
  std::vector<DataTypeDef> members;
  std::uint64_t total_size = 0;

  static Result<StructDef> deserialize(Cursor& c, int depth = 0);
};

struct DataTypeDef {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t data_type = 0;
  std::uint64_t elem_size = 0;
  std::optional<StructDef> struct_def;  // only for data_type 16
  PropertyBlock properties;

  static Result<DataTypeDef> deserialize(Cursor& c, int depth = 0);
};

// Where a trace of a PSFXL metadata file keeps its samples in the companion: the offset
// of its record there, the sample count, the first and last sweep value and the value
// range (a chunk of kind 36 right after the trace's properties).
struct PsfxlLocation {
  std::uint64_t offset = 0, count = 0;
  double x_first = 0, x_last = 0, y_min = 0, y_max = 0;
};

struct DataTypeRef {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t type_id = 0;
  PropertyBlock properties;
  std::optional<PsfxlLocation> psfxl;  // traces of PSFXL metadata files only

  static Result<DataTypeRef> deserialize(Cursor& c);
  // Only the type chunk, id, name and type id, leaving the cursor where the properties
  // (or, for a non-swept value, the value) begin.
  static Result<DataTypeRef> deserialize_head(Cursor& c);
};

// Structs nest through recursion; a hostile file could nest them deep enough to exhaust
// the stack, so nesting is bounded far above anything a simulator writes.
inline constexpr int kMaxStructDepth = 256;

}  // namespace valko::psf
