#include "psf/types.hpp"

#include "psf/reader.hpp"

namespace valko::psf {

namespace {
PsfResult<std::uint32_t> expect_chunk(Cursor& c, std::uint32_t want) {
  std::size_t at = c.pos;
  PSF_TRY(w, c.read_u32());
  if (w != want) return err(PsfError::unexpected_chunk(w, at, {want}));
  return w;
}
}  // namespace

PsfResult<StructDef> StructDef::deserialize(Cursor& c, int depth) {
  StructDef s;
  for (;;) {
    auto w = c.peek_u32();
    if (!w) break;
    if (*w == kChunkType) {
      PSF_TRY(m, DataTypeDef::deserialize(c, depth + 1));
      s.total_size += m.elem_size;
      s.members.push_back(std::move(m));
    } else {
      if (*w == kChunkStructEnd) c.pos += 4;
      break;
    }
  }
  return s;
}

PsfResult<DataTypeDef> DataTypeDef::deserialize(Cursor& c, int depth) {
  PSF_CHECK(expect_chunk(c, kChunkType));
  DataTypeDef d;
  PSF_TRY(id, c.read_u32());
  d.id = id;
  PSF_TRY(name, c.read_string());
  d.name = std::move(name);
  PSF_CHECK(c.read_u32());
  PSF_TRY(dt, c.read_u32());
  d.data_type = dt;
  switch (dt) {
    case 1:
    case 5: d.elem_size = 4; break;
    case 11: d.elem_size = 8; break;
    case 12: d.elem_size = 16; break;
    case 16: {
      if (depth >= kMaxStructDepth)
        return err(PsfError::message("struct types nested deeper than " + std::to_string(kMaxStructDepth) +
                                     " levels"));
      PSF_TRY(s, StructDef::deserialize(c, depth));
      d.elem_size = s.total_size;
      d.struct_def = std::move(s);
      break;
    }
    default: return err(PsfError::unknown_data_type(static_cast<std::int32_t>(dt)));
  }
  PSF_TRY(props, PropertyBlock::deserialize(c));
  d.properties = std::move(props);
  return d;
}

PsfResult<DataTypeRef> DataTypeRef::deserialize(Cursor& c) {
  PSF_CHECK(expect_chunk(c, kChunkType));
  DataTypeRef r;
  PSF_TRY(id, c.read_u32());
  r.id = id;
  PSF_TRY(name, c.read_string());
  r.name = std::move(name);
  PSF_TRY(tid, c.read_u32());
  r.type_id = tid;
  PSF_TRY(props, PropertyBlock::deserialize(c));
  r.properties = std::move(props);
  return r;
}

}  // namespace valko::psf
