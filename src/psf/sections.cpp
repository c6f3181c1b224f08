/*
 * Reads the sections of a binary PSF file from its whole byte vector. Each section opens with a
 * section chunk word and an end position, which read_outer_container checks. Type and trace
 * sections then hold an inner container, and its end bounds their loops. Every loop stops without
 * error at an unknown word, or when fewer than 4 bytes remain, and keeps what it has read. Trace
 * references may carry a PSFXL location.
 */
#include "psf/sections.hpp"

#include "psf/reader.hpp"

namespace valko::psf {

namespace {
// The cursor spans the whole file and starts at `offset`, so `pos` and every offset in error
// messages stay absolute.
Cursor at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  return Cursor(data.data(), data.size(), offset);
}

// The inner end position is returned as read; it is not compared with the outer section's end.
Result<std::uint64_t> read_inner_container(Cursor& c) {
  std::size_t where = c.pos;
  VALKO_TRY(w, c.read_u32());
  if (w != kChunkInner) return err(psf_error::unexpected_chunk(w, where, {kChunkInner}));
  VALKO_TRY(end, c.read_u32());
  return std::uint64_t{end};
}

// A trace of a PSFXL metadata file: its reference, then where the companion holds it.
Result<DataTypeRef> read_trace_ref(Cursor& c) {
  VALKO_TRY(r, DataTypeRef::deserialize(c));
  // peek_u32 gives nothing when fewer than 4 bytes remain, which compares unequal to the location
  // chunk, so such a reference is returned without a location.
  if (c.peek_u32() != kChunkPsfxlLocation) return r;
  // Steps over the location chunk word that was only peeked.
  c.pos += 4;
  PsfxlLocation loc;
  VALKO_TRY(offset, c.read_u64());
  VALKO_TRY(count, c.read_u64());
  VALKO_TRY(x0, c.read_f64());
  VALKO_TRY(x1, c.read_f64());
  VALKO_TRY(y0, c.read_f64());
  VALKO_TRY(y1, c.read_f64());
  loc.offset = offset;
  loc.count = count;
  loc.x_first = x0;
  loc.x_last = x1;
  loc.y_min = y0;
  loc.y_max = y1;
  r.psfxl = loc;
  return r;
}
}  // namespace

// Moves the cursor to `section_offset` itself. The end position must not lie before the section,
// but it is not checked against the file size.
Result<std::uint64_t> read_outer_container(Cursor& c, std::size_t section_offset) {
  c.pos = section_offset;
  VALKO_TRY(w, c.read_u32());
  if (w != kChunkSection) return err(psf_error::unexpected_chunk(w, section_offset, {kChunkSection}));
  VALKO_TRY(endpos, c.read_u32());
  if (endpos < section_offset)
    return err(psf_error::format("container endpos " + std::to_string(endpos) + " < section abspos " +
                                 std::to_string(section_offset)));
  return std::uint64_t{endpos};
}

Result<PropertyBlock> read_header_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  VALKO_TRY(endpos, read_outer_container(c, offset));
  VALKO_TRY(block, PropertyBlock::deserialize(c));
  // The property block is read in full before this check, so an overrun is reported only after
  // parsing.
  if (c.pos > endpos)
    return err(psf_error::format("header section overran endpos: pos=" + std::to_string(c.pos) +
                                 " endpos=" + std::to_string(endpos)));
  return block;
}

Result<std::vector<DataTypeDef>> read_type_section(const std::vector<std::uint8_t>& data,
                                                   std::size_t offset) {
  Cursor c = at(data, offset);
  VALKO_TRY(read_outer_container(c, offset));
  VALKO_TRY(inner_end, read_inner_container(c));
  std::vector<DataTypeDef> types;
  while (c.pos < inner_end) {
    auto w = c.peek_u32();
    if (!w) break;
    // Properties in the type section are parsed to step past them, and their values are dropped.
    if (*w == kPropString || *w == kPropInt || *w == kPropDouble) {
      VALKO_TRY(Property::deserialize(c));
    } else if (*w == kChunkType) {
      VALKO_TRY(d, DataTypeDef::deserialize(c));
      types.push_back(std::move(d));
    } else {
      break;
    }
  }
  return types;
}

Result<std::vector<DataTypeRef>> read_sweep_section(const std::vector<std::uint8_t>& data,
                                                    std::size_t offset) {
  Cursor c = at(data, offset);
  VALKO_TRY(endpos, read_outer_container(c, offset));
  std::vector<DataTypeRef> sweeps;
  while (c.pos < endpos) {
    auto w = c.peek_u32();
    // The sweep section has no inner container, so the loop is bounded by the outer end position.
    if (!w || *w != kChunkType) break;
    VALKO_TRY(r, DataTypeRef::deserialize(c));
    sweeps.push_back(std::move(r));
  }
  return sweeps;
}

Result<std::vector<TraceNode>> read_trace_section(const std::vector<std::uint8_t>& data, std::size_t offset) {
  Cursor c = at(data, offset);
  VALKO_TRY(read_outer_container(c, offset));
  VALKO_TRY(inner_end, read_inner_container(c));
  std::vector<TraceNode> traces;
  while (c.pos < inner_end) {
    auto w = c.peek_u32();
    if (!w) break;
    if (*w == kChunkType) {
      VALKO_TRY(r, read_trace_ref(c));
      traces.push_back(TraceNode{std::move(r)});
    } else if (*w == kChunkGroup) {
      // Steps over the group chunk word that was only peeked.
      c.pos += 4;
      TraceGroup g;
      VALKO_TRY(id, c.read_u32());
      g.id = id;
      VALKO_TRY(name, c.read_string());
      g.name = std::move(name);
      std::size_t count_at = c.pos;
      VALKO_TRY(count, c.read_i32());
      // The count comes from the file: a negative one, or one the remaining bytes cannot
      // hold (every member takes at least 16 bytes), is rejected before anything is sized.
      if (count < 0)
        return err(psf_error::format("group " + std::string(g.name) + ": negative member count " +
                                     std::to_string(count) + " at offset " + std::to_string(count_at)));
      // The product is taken in 64 bits, so even the largest int32 count cannot overflow. For
      // example, a count of 1000 needs 16000 bytes and is refused when only 8000 remain.
      if (static_cast<std::uint64_t>(count) * 16 > c.remaining())
        return err(psf_error::format("group " + std::string(g.name) + ": member count " +
                                     std::to_string(count) + " at offset " + std::to_string(count_at) +
                                     " exceeds the " + std::to_string(c.remaining()) +
                                     " bytes left in the file"));
      // The reservation is bounded by the check above, so it is at most a sixteenth of the bytes
      // left.
      g.members.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) {
        VALKO_TRY(m, read_trace_ref(c));
        g.members.push_back(std::move(m));
      }
      // A group is added only once every member has been read, and any failing member fails the
      // whole section.
      traces.push_back(TraceNode{std::move(g)});
    } else {
      break;
    }
  }
  return traces;
}

}  // namespace valko::psf
