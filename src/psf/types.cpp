/*
 * Reads PSF type definitions and type references from a Cursor. DataTypeDef::deserialize checks
 * the type chunk, reads id, name, one discarded word and the data type code, and derives the
 * element size from the code. For a struct it hands off to StructDef::deserialize, which reads
 * member definitions recursively under a depth bound. DataTypeRef reads the same head with a type
 * id in place of the data type code, then its property block.
 */
#include "psf/types.hpp"

#include "psf/reader.hpp"

namespace valko::psf {

namespace {
// Reads one word and reports the offset where it began when it differs from `want`.
Result<std::uint32_t> expect_chunk(Cursor& c, std::uint32_t want) {
  std::size_t at = c.pos;
  VALKO_TRY(w, c.read_u32());
  if (w != want) return err(psf_error::unexpected_chunk(w, at, {want}));
  return w;
}
}  // namespace

Result<StructDef> StructDef::deserialize(Cursor& c, int depth) {
  StructDef s;
  for (;;) {
    auto w = c.peek_u32();
    // Running out of input simply ends the member list; the error, if any, surfaces later in the
    // caller.
    if (!w) break;
    if (*w == kChunkType) {
      VALKO_TRY(m, DataTypeDef::deserialize(c, depth + 1));
      // A struct of a double and a complex gets total_size 8 + 16 = 24.
      s.total_size += m.elem_size;
      s.members.push_back(std::move(m));
    } else {
      // Only the end marker is consumed; any other word is left in place for the property block
      // that follows.
      if (*w == kChunkStructEnd) c.pos += 4;
      break;
    }
  }
  return s;
}

Result<DataTypeDef> DataTypeDef::deserialize(Cursor& c, int depth) {
  VALKO_TRY(expect_chunk(c, kChunkType));
  DataTypeDef d;
  VALKO_TRY(id, c.read_u32());
  d.id = id;
  VALKO_TRY(name, c.read_string());
  d.name = std::move(name);
  // This word is read and discarded.
  VALKO_TRY(c.read_u32());
  VALKO_TRY(dt, c.read_u32());
  d.data_type = dt;
  switch (dt) {
    case kTypeInt8:
    // An 8-bit integer takes the same 4-byte slot as a 32-bit one.
    case kTypeInt32: d.elem_size = 4; break;
    // A string value carries its own length; its 4-byte length word is the least it takes.
    case kTypeString: d.elem_size = 4; break;
    case kTypeDouble: d.elem_size = 8; break;
    case kTypeComplex: d.elem_size = 16; break;
    case kTypeStruct: {
      // Members are read at depth + 1, so this rejects a struct once it is kMaxStructDepth levels
      // deep.
      if (depth >= kMaxStructDepth)
        return err(psf_error::format("struct types nested deeper than " + std::to_string(kMaxStructDepth) +
                                     " levels"));
      VALKO_TRY(s, StructDef::deserialize(c, depth));
      d.elem_size = s.total_size;
      d.struct_def = std::move(s);
      break;
    }
    default: return err(psf_error::unknown_data_type(static_cast<std::int32_t>(dt)));
  }
  VALKO_TRY(props, PropertyBlock::deserialize(c));
  d.properties = std::move(props);
  return d;
}

Result<DataTypeRef> DataTypeRef::deserialize_head(Cursor& c) {
  VALKO_TRY(expect_chunk(c, kChunkType));
  DataTypeRef r;
  VALKO_TRY(id, c.read_u32());
  r.id = id;
  VALKO_TRY(name, c.read_string());
  r.name = std::move(name);
  VALKO_TRY(tid, c.read_u32());
  r.type_id = tid;
  return r;
}

Result<DataTypeRef> DataTypeRef::deserialize(Cursor& c) {
  VALKO_TRY(r, deserialize_head(c));
  VALKO_TRY(props, PropertyBlock::deserialize(c));
  r.properties = std::move(props);
  return r;
}

}  // namespace valko::psf
