#include "psf/values.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "psf/reader.hpp"
#include "psf/sections.hpp"

namespace valko::psf {

namespace {

using std::to_string;

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

double load_be_f64(const std::uint8_t* p) {
  std::uint64_t bits = load_be64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One flattened column: a leaf of a trace's type and the signal it fills.
struct Leaf {
  std::uint32_t code;
  std::size_t signal;
};

// How one element of a trace is stored: its leaves in storage order and, when none of
// them is a string, its byte size.
struct Layout {
  std::vector<Leaf> leaves;
  std::uint64_t size = 0;
  bool fixed = true;
};

class Decoder {
 public:
  explicit Decoder(const PsfFile& f) : f_(f) {
    // The first definition of an id wins, as the first section entry does.
    for (const auto& t : f.types) types_.try_emplace(t.id, &t);
  }

  Result<Dataset> run();

 private:
  Result<const DataTypeDef*> type_of(const DataTypeRef& r) const;
  Status<> flatten(const DataTypeDef& def, const std::string& name, const std::string* units, Layout& out);
  Result<Layout> layout_of(const DataTypeRef& r);
  Status<> read_element(Cursor& c, const Layout& l);
  Status<> read_leaf(Cursor& c, const Leaf& leaf);
  Status<> read_block(const std::uint8_t* p, std::uint64_t n, const Layout& l);
  Status<> nonswept(Cursor& c);
  Status<> simple(Cursor& c);
  Status<> windowed(Cursor& c, std::uint64_t window);

  const PsfFile& f_;
  std::unordered_map<std::uint32_t, const DataTypeDef*> types_;
  Dataset out_;
};

Result<const DataTypeDef*> Decoder::type_of(const DataTypeRef& r) const {
  auto it = types_.find(r.type_id);
  if (it == types_.end())
    return err(psf_error::format(r.name + " refers to type id " + to_string(r.type_id) +
                                 ", which the TYPE section does not define"));
  return it->second;
}

Status<> Decoder::flatten(const DataTypeDef& def, const std::string& name, const std::string* units,
                          Layout& out) {
  if (def.data_type == kTypeStruct) {
    if (!def.struct_def) return err(psf_error::format("struct type " + def.name + " has no member list"));
    for (const auto& m : def.struct_def->members) VALKO_TRY(flatten(m, name + "." + m.name, nullptr, out));
    return Unit{};
  }
  Signal s;
  s.name = name;
  if (!units) units = def.properties.find_string("units");
  if (units) s.units = *units;
  switch (def.data_type) {
    case kTypeInt8:
    case kTypeInt32: s.kind = ValueKind::Integer; break;
    case kTypeString:
      s.kind = ValueKind::Text;
      out.fixed = false;
      break;
    case kTypeDouble: s.kind = ValueKind::Real; break;
    case kTypeComplex: s.kind = ValueKind::Complex; break;
    default: return err(psf_error::unknown_data_type(static_cast<std::int32_t>(def.data_type)));
  }
  out.size += def.elem_size;
  out.leaves.push_back({def.data_type, out_.signals.size()});
  out_.signals.push_back(std::move(s));
  return Unit{};
}

Result<Layout> Decoder::layout_of(const DataTypeRef& r) {
  VALKO_TRY(def, type_of(r));
  Layout l;
  VALKO_TRY(flatten(*def, r.name, r.properties.find_string("units"), l));
  return l;
}

Status<> Decoder::read_leaf(Cursor& c, const Leaf& leaf) {
  Signal& s = out_.signals[leaf.signal];
  switch (leaf.code) {
    case kTypeInt8: {
      std::size_t at = c.pos;
      VALKO_TRY(v, c.read_i32());
      // An 8-bit integer sits in the low byte of its slot; anything wider means the slot
      // is laid out some other way, and its value cannot be trusted.
      if (v < -128 || v > 127)
        return err(
            psf_error::format("8-bit integer slot at offset " + to_string(at) + " holds " + to_string(v)));
      s.ints.push_back(v);
      break;
    }
    case kTypeInt32: {
      VALKO_TRY(v, c.read_i32());
      s.ints.push_back(v);
      break;
    }
    case kTypeString: {
      VALKO_TRY(v, c.read_string());
      s.text.push_back(std::move(v));
      break;
    }
    case kTypeDouble: {
      VALKO_TRY(v, c.read_f64());
      s.re.push_back(v);
      break;
    }
    default: {
      VALKO_TRY(re, c.read_f64());
      VALKO_TRY(im, c.read_f64());
      s.re.push_back(re);
      s.im.push_back(im);
      break;
    }
  }
  return Unit{};
}

Status<> Decoder::read_element(Cursor& c, const Layout& l) {
  for (const auto& leaf : l.leaves) VALKO_TRY(read_leaf(c, leaf));
  return Unit{};
}

// `n` fixed-size elements stored one after another from `p` (bounds checked by the caller).
Status<> Decoder::read_block(const std::uint8_t* p, std::uint64_t n, const Layout& l) {
  if (l.leaves.size() == 1 && l.leaves[0].code == kTypeDouble) {
    auto& re = out_.signals[l.leaves[0].signal].re;
    std::size_t base = re.size();
    re.resize(base + n);
    for (std::uint64_t i = 0; i < n; ++i) re[base + i] = load_be_f64(p + 8 * i);
    return Unit{};
  }
  Cursor c(p, n * l.size);
  for (std::uint64_t i = 0; i < n; ++i) VALKO_TRY(read_element(c, l));
  return Unit{};
}

// Operating points and info files: a list of named entries, each with its own type and
// properties after the value.
Status<> Decoder::nonswept(Cursor& c) {
  std::size_t at = c.pos;
  VALKO_TRY(w, c.read_u32());
  if (w != kChunkInner) return err(psf_error::unexpected_chunk(w, at, {kChunkInner}));
  VALKO_TRY(inner_end, c.read_u32());
  while (c.pos < inner_end) {
    auto next = c.peek_u32();
    if (!next) return err(psf_error::truncated(c.pos, 4, c.remaining()));
    if (*next == kChunkIndex) break;
    if (*next != kChunkType) return err(psf_error::unexpected_chunk(*next, c.pos, {kChunkType}));
    // Like a type reference, but the value comes before the properties (so a value whose
    // first word looks like a property chunk is still a value).
    VALKO_TRY(entry, DataTypeRef::deserialize_head(c));
    VALKO_TRY(l, layout_of(entry));
    VALKO_TRY(read_element(c, l));
    VALKO_TRY(props, PropertyBlock::deserialize(c));
    if (const std::string* units = props.find_string("units"); units && l.leaves.size() == 1)
      out_.signals[l.leaves[0].signal].units = *units;
  }
  return Unit{};
}

// Steps over filler to the next point of a swept VALUE section: true with the cursor at
// that point's type chunk, false at the section's end.
Result<bool> at_next_point(Cursor& c) {
  while (c.pos < c.size()) {
    auto next = c.peek_u32();
    if (!next) return err(psf_error::truncated(c.pos, 4, c.remaining()));
    if (*next == kChunkSectionEnd) return false;
    if (*next == kChunkZeroPad) {
      c.pos += 4;
      VALKO_TRY(len, c.read_u32());
      if (len > c.remaining()) return err(psf_error::truncated(c.pos, len, c.remaining()));
      c.pos += len;
      continue;
    }
    if (*next != kChunkType)
      return err(psf_error::unexpected_chunk(*next, c.pos, {kChunkType, kChunkZeroPad, kChunkSectionEnd}));
    return true;
  }
  return false;
}

// Point by point: the sweep value, then every trace (a group as one chunk with all its
// members' values), each behind its chunk id and trace id.
Status<> Decoder::simple(Cursor& c) {
  struct Item {
    std::uint32_t chunk, id;
    std::string_view name;
    std::vector<Layout> parts;
  };
  std::vector<Item> items;
  for (const auto& n : f_.traces) {
    if (n.is_group()) {
      Item it{kChunkGroup, n.group().id, n.group().name, {}};
      for (const auto& m : n.group().members) {
        VALKO_TRY(l, layout_of(m));
        it.parts.push_back(std::move(l));
      }
      items.push_back(std::move(it));
    } else {
      VALKO_TRY(l, layout_of(n.trace()));
      items.push_back(Item{kChunkType, n.trace().id, n.trace().name, {}});
      items.back().parts.push_back(std::move(l));
    }
  }
  const DataTypeRef& sweep = f_.sweeps.front();
  auto expect = [&](std::uint32_t chunk, std::uint32_t id, std::string_view what) -> Status<> {
    std::size_t at = c.pos;
    VALKO_TRY(w, c.read_u32());
    if (w != chunk) return err(psf_error::unexpected_chunk(w, at, {chunk}));
    VALKO_TRY(got, c.read_u32());
    if (got != id)
      return err(psf_error::format("value of id " + to_string(got) + " at offset " + to_string(at + 4) +
                                   " where " + std::string(what) + " (id " + to_string(id) + ") belongs"));
    return Unit{};
  };
  while (true) {
    VALKO_TRY(more, at_next_point(c));
    if (!more) break;
    VALKO_TRY(expect(kChunkType, sweep.id, sweep.name));
    VALKO_TRY(x, c.read_f64());
    out_.sweep.push_back(x);
    for (const auto& it : items) {
      VALKO_TRY(expect(it.chunk, it.id, it.name));
      for (const auto& l : it.parts) VALKO_TRY(read_element(c, l));
    }
  }
  return Unit{};
}

// In windows: a window takes `window` bytes per column (the sweep, then every trace with
// groups expanded). Its 8-byte header gives the number of points n in the low 16 bits of
// its second word; the sweep's n values follow it, and the k-th trace's values start
// k + 1 slots of `window` bytes after the sweep's. The header comes out of the window's
// room, so a column holds at most window - 8 bytes and the next window starts
// (columns x window) bytes after this one's header.
Status<> Decoder::windowed(Cursor& c, std::uint64_t window) {
  std::vector<Layout> slots;
  for (const auto& n : f_.traces) {
    if (n.is_group()) {
      for (const auto& m : n.group().members) {
        VALKO_TRY(l, layout_of(m));
        slots.push_back(std::move(l));
      }
    } else {
      VALKO_TRY(l, layout_of(n.trace()));
      slots.push_back(std::move(l));
    }
  }
  for (std::size_t k = 0; k < slots.size(); ++k)
    if (!slots[k].fixed)
      return err(psf_error::format("trace " + out_.signals[slots[k].leaves[0].signal].name +
                                   " holds strings, which a windowed VALUE section cannot"));
  const std::uint8_t* data = f_.data.data();
  const std::uint64_t end = c.size();
  while (true) {
    VALKO_TRY(more, at_next_point(c));
    if (!more) break;
    c.pos += 4;
    VALKO_TRY(word, c.read_u32());
    const std::uint64_t n = word & 0xffff;
    const std::uint64_t base = c.pos;
    auto span = [&](std::uint64_t at, std::uint64_t bytes) -> Status<> {
      if (bytes > window - 8)
        return err(psf_error::format("window at offset " + to_string(base - 8) + " holds " + to_string(n) +
                                     " points, more than its " + to_string(window) + "-byte slots take"));
      if (at > end || bytes > end - at) return err(psf_error::truncated(at, bytes, at > end ? 0 : end - at));
      return Unit{};
    };
    VALKO_TRY(span(base, n * 8));
    for (std::uint64_t i = 0; i < n; ++i) out_.sweep.push_back(load_be_f64(data + base + 8 * i));
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::uint64_t at = base + (k + 1) * window;
      VALKO_TRY(span(at, n * slots[k].size));
      VALKO_TRY(read_block(data + at, n, slots[k]));
    }
    const std::uint64_t after = base - 8 + (slots.size() + 1) * window;
    if (after >= end) break;
    c.pos = after;
  }
  return Unit{};
}

Result<Dataset> Decoder::run() {
  out_.header = f_.header;
  if (f_.sweeps.size() > 1)
    return err(psf_error::format("files with " + to_string(f_.sweeps.size()) +
                                 " sweep variables are not read; one is supported"));
  const auto* value = f_.section(kSectionValue);
  if (!value) {
    if (!f_.traces.empty()) return err(psf_error::format("file has traces but no VALUE section"));
    return std::move(out_);
  }
  const std::size_t size = f_.data.size();
  Cursor outer(f_.data.data(), size);
  VALKO_TRY(endpos, read_outer_container(outer, value->second));
  if (endpos > size) return err(psf_error::truncated(outer.pos, endpos - outer.pos, size - outer.pos));
  // Reads stop at the section's end: a value cut short there is an error, not a read of
  // whatever follows.
  Cursor c(f_.data.data(), endpos, outer.pos);
  if (f_.sweeps.empty()) {
    VALKO_TRY(nonswept(c));
  } else {
    const DataTypeRef& sweep = f_.sweeps.front();
    VALKO_TRY(sdef, type_of(sweep));
    if (sdef->data_type != kTypeDouble)
      return err(psf_error::format("sweep " + sweep.name + " has data type " + to_string(sdef->data_type) +
                                   "; only double sweeps are read"));
    out_.sweep_name = sweep.name;
    const std::string* units = sweep.properties.find_string("units");
    if (!units) units = sdef->properties.find_string("units");
    if (units) out_.sweep_units = *units;
    if (auto window = f_.header.find_int32("PSF window size")) {
      // A window must have room for its own 8-byte header and at least one value.
      if (*window <= 8)
        return err(psf_error::format("PSF window size " + to_string(*window) + " leaves no room for values"));
      VALKO_TRY(windowed(c, static_cast<std::uint64_t>(*window)));
    } else {
      VALKO_TRY(simple(c));
    }
  }
  // A multi-sweep or family index names its per-point files as string values.
  if (ends_with(f_.path, ".sweep") || ends_with(f_.path, ".montecarlo")) {
    std::size_t points = 0;
    for (const auto& s : out_.signals)
      if (s.kind == ValueKind::Text) points = std::max(points, s.text.size());
    for (std::size_t i = 0; i < points; ++i)
      for (const auto& s : out_.signals)
        if (s.kind == ValueKind::Text && i < s.text.size()) out_.members.push_back(s.text[i]);
  }
  return std::move(out_);
}

}  // namespace

bool has_value_section(const PsfFile& file) { return file.section(kSectionValue) != nullptr; }

Result<Dataset> dataset_from_binary(const PsfFile& file) { return Decoder(file).run(); }

}  // namespace valko::psf
