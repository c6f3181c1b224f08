#include "psf/sections.hpp"

#include "psf/reader.hpp"

namespace valko::psf {

namespace {
Cursor at(const std::vector<std::uint8_t>& data, std::size_t offset) { return Cursor(data.data(), data.size(), offset); }

PsfResult<std::uint64_t> read_inner_container(Cursor& c) {
  std::size_t where = c.pos;
  PSF_TRY(w, c.read_u32());
  if (w != kChunkInner) return err(PsfError::unexpected_chunk(w, where, {kChunkInner}));
  PSF_TRY(end, c.read_u32());
  return std::uint64_t{end};
}
}  // namespace

PsfResult<std::uint64_t> read_outer_container(Cursor& c, std::size_t section_offset) {
  c.pos = section_offset;
  PSF_TRY(w, c.read_u32());
  if (w != kChunkSection) return err(PsfError::unexpected_chunk(w, section_offset, {kChunkSection}));
  PSF_TRY(endpos, c.read_u32());
  if (endpos < section_offset)
    return err(PsfError::message("container endpos " + std::to_string(endpos) + " < section abspos " +
                                 std::to_string(section_offset)));
  return std::uint64_t{endpos};
}

PsfResult<PropertyBlock> read_header_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  PSF_TRY(endpos, read_outer_container(c, offset));
  PSF_TRY(block, PropertyBlock::deserialize(c));
  if (c.pos > endpos)
    return err(PsfError::message("header section overran endpos: pos=" + std::to_string(c.pos) +
                                 " endpos=" + std::to_string(endpos)));
  return block;
}

PsfResult<std::vector<DataTypeDef>> read_type_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  PSF_CHECK(read_outer_container(c, offset));
  PSF_TRY(inner_end, read_inner_container(c));
  std::vector<DataTypeDef> types;
  while (c.pos < inner_end) {
    auto w = c.peek_u32();
    if (!w) break;
    if (*w == kPropString || *w == kPropInt || *w == kPropDouble) {
      PSF_CHECK(Property::deserialize(c));
    } else if (*w == kChunkType) {
      PSF_TRY(d, DataTypeDef::deserialize(c));
      types.push_back(std::move(d));
    } else {
      break;
    }
  }
  return types;
}

PsfResult<std::vector<DataTypeRef>> read_sweep_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  PSF_TRY(endpos, read_outer_container(c, offset));
  std::vector<DataTypeRef> sweeps;
  while (c.pos < endpos) {
    auto w = c.peek_u32();
    if (!w || *w != kChunkType) break;
    PSF_TRY(r, DataTypeRef::deserialize(c));
    sweeps.push_back(std::move(r));
  }
  return sweeps;
}

PsfResult<std::vector<TraceNode>> read_trace_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  PSF_CHECK(read_outer_container(c, offset));
  PSF_TRY(inner_end, read_inner_container(c));
  std::vector<TraceNode> traces;
  while (c.pos < inner_end) {
    auto w = c.peek_u32();
    if (!w) break;
    if (*w == kChunkType) {
      PSF_TRY(r, DataTypeRef::deserialize(c));
      traces.push_back(TraceNode{std::move(r)});
    } else if (*w == kChunkGroup) {
      c.pos += 4;
      TraceGroup g;
      PSF_TRY(id, c.read_u32());
      g.id = id;
      PSF_TRY(name, c.read_string());
      g.name = std::move(name);
      std::size_t count_at = c.pos;
      PSF_TRY(count, c.read_i32());
      // The count comes from the file: a negative one, or one the remaining bytes cannot
      // hold (every member takes at least 16 bytes), is rejected before anything is sized.
      if (count < 0)
        return err(PsfError::message("group " + std::string(g.name) + ": negative member count " +
                                     std::to_string(count) + " at offset " + std::to_string(count_at)));
      if (static_cast<std::uint64_t>(count) * 16 > c.remaining())
        return err(PsfError::message("group " + std::string(g.name) + ": member count " + std::to_string(count) +
                                     " at offset " + std::to_string(count_at) + " exceeds the " +
                                     std::to_string(c.remaining()) + " bytes left in the file"));
      g.members.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) {
        PSF_TRY(m, DataTypeRef::deserialize(c));
        g.members.push_back(std::move(m));
      }
      traces.push_back(TraceNode{std::move(g)});
    } else {
      break;
    }
  }
  return traces;
}

}  // namespace valko::psf
