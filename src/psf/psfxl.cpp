/*
 * Reads ngpsf files and turns them into time and value arrays. Loading checks the magic, then
 * collects tags: runs of printable bytes with at least 6 characters and 2 colons that end at a
 * newline, a NUL or the end of the file, split at every colon. parse_data_records turns each
 * class-3 tag into a PsfxlRecord. Each record gets a payload span bounded by the next tag or by
 * the Blosc1 frames found after the tag, and a codec taken from tag part 5. decode_record follows
 * aliases, decodes the values and pairs them with a time stream: the record's own, a matching
 * earlier standalone one, or a ramp built from the first standalone record. Records point into the
 * file's tags and data, so they are valid only while that NgpsfFile lives unchanged.
 */
#include "psf/psfxl.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>

#include "psf/blosc1.hpp"

#include "base/fd.hpp"
#include "base/format.hpp"

namespace valko::psf {

namespace {

// Little-endian 32-bit read; the caller must ensure four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Byte 2 is not compared, so any value there still matches.
bool signature_at(const std::uint8_t* p) { return p[0] == 2 && p[1] == 1 && p[3] == 8; }

// First Blosc1 header signature at a position p in [from, to) with p + 4 <= end of `d`.
std::optional<std::size_t> find_signature(const std::uint8_t* d, std::size_t from, std::size_t limit) {
  // Guards the `limit - 3` below against unsigned underflow.
  if (limit < 4) return std::nullopt;
  std::size_t p = from;
  while (p + 4 <= limit) {
    // Only start positions up to limit - 4 are searched, so a hit's 4-byte window always fits:
    // from 0 and limit 10, positions 0..6 are scanned.
    const void* hit = std::memchr(d + p, 2, limit - 3 - p);
    if (!hit) return std::nullopt;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (signature_at(d + p)) return p;
    // A 2 that fails the full signature is skipped and the search resumes one byte later.
    ++p;
  }
  return std::nullopt;
}

// Printable ASCII; only runs of these bytes can become tags.
bool printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// An absent part and a non-hex part both give nullopt, so callers can use value_or for defaults.
std::optional<std::uint64_t> part_hex(const NgpsfTag& t, std::size_t i) {
  if (i >= t.parts.size()) return std::nullopt;
  return parse_hex_u64(t.parts[i]);
}

// Several bytes share one codec; any byte not listed maps to Unknown.
Codec codec_of(std::uint8_t b) {
  switch (b) {
    case 0x10:
    case 0x11:
    case 0x19:
    case 0x81: return Codec::Inline;
    case 0x22: return Codec::StandalonePair;
    case 0x20: return Codec::StandaloneBloscTime;
    case 0x02: return Codec::StandaloneRawTime;
    case 0xA2: return Codec::BackReferenced;
    case 0x82: return Codec::BackReferencedImplicit;
    case 0x80:
    case 0x90:
    case 0xA0: return Codec::BackReferencedRaw;
    case 0x88:
    case 0x98:
    case 0x99: return Codec::Aliased;
    default: return Codec::Unknown;
  }
}

Error msg(std::string s) { return psf_error::format(std::move(s)); }

// Time streams at least this long are decoded on their own thread.
constexpr std::uint32_t kParallelTimeBytes = 4u << 20;

// Count of time samples a standalone record carries, for matching back references.
std::optional<std::uint64_t> standalone_time_count(const PsfxlRecord& r) {
  // A Blosc frame counts its decompressed bytes as 8-byte doubles: nbytes 8000 gives 1000 samples.
  switch (r.codec) {
    case Codec::StandaloneRawTime: return r.raw_time_count;
    case Codec::StandalonePair:
    case Codec::StandaloneBloscTime:
      if (r.primary) return r.primary->nbytes / 8;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Builds digits least significant first, inserting each at the front: 120 becomes "0", "20", then
// "120".
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// The index of the first record with that id.
std::optional<std::size_t> first_with(const std::vector<PsfxlRecord>& recs, std::uint64_t id) {
  // A linear scan where the first match wins, so later duplicates of an id are never returned.
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (recs[i].record_id == id) return i;
  return std::nullopt;
}

}  // namespace

const char* codec_name(Codec c) {
  switch (c) {
    case Codec::Inline: return "Inline";
    case Codec::StandalonePair: return "StandalonePair";
    case Codec::StandaloneBloscTime: return "StandaloneBloscTime";
    case Codec::StandaloneRawTime: return "StandaloneRawTime";
    case Codec::BackReferenced: return "BackReferenced";
    case Codec::BackReferencedImplicit: return "BackReferencedImplicit";
    case Codec::BackReferencedRaw: return "BackReferencedRaw";
    case Codec::Aliased: return "Aliased";
    case Codec::Unknown: return "Unknown";
  }
  return "Unknown";
}

// An unknown byte prints as two hex digits, for example 0x07 gives "unknown:0x07"; the 16-byte
// buffer fits that with its NUL.
std::string codec_label(Codec c, std::uint8_t byte) {
  switch (c) {
    case Codec::Inline: return "inline";
    case Codec::StandalonePair: return "standalone_pair";
    case Codec::StandaloneBloscTime: return "standalone_blosc_time";
    case Codec::StandaloneRawTime: return "standalone_raw_time";
    case Codec::BackReferenced: return "back_referenced";
    case Codec::BackReferencedImplicit: return "back_referenced_implicit";
    case Codec::BackReferencedRaw: return "back_referenced_raw";
    case Codec::Aliased: return "aliased";
    case Codec::Unknown: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "unknown:0x%02x", byte);
      return buf;
    }
  }
  return "unknown";
}

// These three codecs carry their own time stream; every other codec has to borrow one.
bool codec_is_standalone(Codec c) {
  return c == Codec::StandalonePair || c == Codec::StandaloneBloscTime || c == Codec::StandaloneRawTime;
}

// An optional leading '+' is allowed, then hex digits in either case; an empty string, or any
// other character such as '-', a space or an 'x', gives nullopt.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // If the top nibble is already set, the next shift would lose bits. Leading zeros are
    // unlimited, but a 17th significant digit is rejected.
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Trailing bytes beyond a multiple of 8 are dropped (20 bytes give 2 doubles). memcpy copies in
// host byte order and avoids misaligned reads.
F64Vec read_raw_f64(std::span<const std::uint8_t> bytes) {
  F64Vec out(bytes.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

std::optional<std::uint32_t> read_blosc_cbytes(std::span<const std::uint8_t> data, std::size_t position) {
  // The first test runs before the subtraction so that it cannot underflow; cbytes sits at byte 12
  // of the 16-byte header.
  if (position > data.size() || data.size() - position < 16) return std::nullopt;
  return le32(data.data() + position + 12);
}

// The offset is relative to the payload start. The stream is clamped to the payload, so a
// truncated frame yields a shorter stream instead of a read past the end.
std::optional<BloscFrame> BloscFrame::parse_at(std::span<const std::uint8_t> payload, std::size_t position) {
  if (position > payload.size() || payload.size() - position < 16) return std::nullopt;
  const std::uint8_t* h = payload.data() + position;
  if (!signature_at(h)) return std::nullopt;
  BloscFrame f;
  f.offset = position;
  f.nbytes = le32(h + 4);
  f.blocksize = le32(h + 8);
  f.cbytes = le32(h + 12);
  std::size_t len = std::min<std::uint64_t>(f.cbytes, payload.size() - position);
  f.stream = payload.subspan(position, len);
  return f;
}

// Priority order: the primary frame's decompressed size, then value_count, then tag part 3 read as
// hex.
std::optional<std::uint64_t> PsfxlRecord::sample_count() const {
  if (primary) return primary->nbytes / 8;
  if (value_count) return value_count;
  if (tag && tag->parts.size() > 3) return parse_hex_u64(tag->parts[3]);
  return std::nullopt;
}

Result<F64Vec> PsfxlRecord::decode_time() const {
  switch (codec) {
    case Codec::Inline:
    case Codec::Unknown: return err(msg("record has no decodable time stream"));
    case Codec::StandalonePair:
    case Codec::StandaloneBloscTime:
      if (!primary)
        return err(msg(std::string("codec ") + codec_name(codec) + ": missing primary (time) Blosc frame"));
      return decompress_f64(primary->stream);
    case Codec::StandaloneRawTime: {
      if (!primary) return err(msg("0x02: missing Blosc values frame"));
      // Raw time doubles sit directly before the primary frame; their count defaults to the
      // frame's own sample count.
      std::uint64_t n = raw_time_count ? *raw_time_count : primary->nbytes / 8;
      // Ensures n * 8 <= offset: offset 805 and n 100 pass and read bytes 5..805.
      if (primary->offset / 8 < n) return err(msg("0x02: raw time stream underflows Blosc marker"));
      return read_raw_f64(payload.subspan(primary->offset - n * 8, n * 8));
    }
    default: return err(msg("back-ref record: time lives in a prior standalone record"));
  }
}

Result<F64Vec> PsfxlRecord::decode_values() const {
  switch (codec) {
    case Codec::Inline: return err(msg("inline record has no Blosc stream to decode"));
    case Codec::StandalonePair:
      if (!secondary) return err(msg("0x22: missing secondary (values) Blosc frame"));
      return decompress_f64(secondary->stream);
    // Raw value doubles follow the primary frame's compressed bytes.
    case Codec::StandaloneBloscTime: {
      if (!primary) return err(msg("0x20: missing Blosc time frame"));
      std::uint64_t n = value_count ? *value_count : primary->nbytes / 8;
      std::uint64_t start = std::uint64_t{primary->offset} + primary->cbytes;
      // Uses 128 bits so that a huge count cannot wrap past the bounds check: offset 4, cbytes 96
      // and n 10 give start 100 and end 180, so the payload must hold at least 180 bytes.
      unsigned __int128 end = static_cast<unsigned __int128>(start) + static_cast<unsigned __int128>(n) * 8;
      if (end > payload.size())
        return err(msg("0x20: raw values " + std::to_string(start) + ".." + u128_text(end) +
                       " past payload end " + std::to_string(payload.size())));
      return read_raw_f64(payload.subspan(start, n * 8));
    }
    // For these codecs the one frame found holds the values, not the time.
    case Codec::StandaloneRawTime:
    case Codec::BackReferenced:
    case Codec::BackReferencedImplicit:
      if (!primary)
        return err(msg(std::string("codec ") + codec_name(codec) + ": missing Blosc1 values frame"));
      return decompress_f64(primary->stream);
    case Codec::BackReferencedRaw: {
      if (!value_count) return err(msg("0xa0: raw value length not recorded"));
      // The values end one byte before the payload end: 10 values in a 100-byte payload occupy
      // bytes 19..98.
      unsigned __int128 m = static_cast<unsigned __int128>(*value_count) * 8;
      std::size_t l = payload.size();
      if (m + 1 > l)
        return err(msg("raw-tail f64: payload " + std::to_string(l) + " < needed " + u128_text(m) +
                       " + 1 trailing"));
      std::size_t mm = static_cast<std::size_t>(m);
      return read_raw_f64(payload.subspan(l - mm - 1, mm));
    }
    case Codec::Aliased: return err(msg("aliased record has no payload; resolve via decode_waveform"));
    case Codec::Unknown: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "unknown codec 0x%02x; cannot decode", codec_byte);
      return err(msg(buf));
    }
  }
  // Reached only when codec holds a value outside the enumerators.
  return err(msg("unknown codec"));
}

Result<NgpsfFile> NgpsfFile::open(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return err(psf_error::io_failure(opened.error(), path));
  // The magic decides before the whole file is read: a foreign file of any size is
  // refused having read its first 8 bytes.
  auto head = read_at(*opened, 0, 9);
  if (!head) return err(psf_error::io_failure(head.error(), path));
  // The check needs 9 bytes because the magic may start at offset 1; shorter files fall through to
  // from_bytes, which refuses anything of 8 bytes or less.
  if (opened->size > 0 && head->size() == 9) {
    // A single leading NUL shifts the magic by one byte.
    const std::size_t magic_at = (*head)[0] == 0 ? 1 : 0;
    if (head->compare(magic_at, 7, "!ngpsf-") != 0)
      return err(msg("not an ngpsf file: magic missing at offset " + std::to_string(magic_at)));
  }
  auto data = read_whole_bytes(*opened);
  if (!data) return err(psf_error::io_failure(data.error(), path));
  return from_bytes(path, std::move(*data));
}

Result<NgpsfFile> NgpsfFile::from_bytes(std::string path, std::vector<std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n <= 8) return err(psf_error::file_too_small(n));
  std::size_t magic_at = data[0] == 0 ? 1 : 0;
  if (std::memcmp(data.data() + magic_at, "!ngpsf-", 7) != 0)
    return err(msg("not an ngpsf file: magic missing at offset " + std::to_string(magic_at)));
  NgpsfFile f;
  std::size_t pos = 0;
  while (pos < n) {
    if (!printable(data[pos])) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    std::size_t colons = 0;
    while (pos < n && printable(data[pos])) colons += data[pos++] == ':';
    std::size_t len = pos - start;
    // Runs ending in any other non-printable byte, such as binary payload, are discarded even if
    // they contain colons.
    if (len >= 6 && colons >= 2 && (pos == n || data[pos] == '\n' || data[pos] == 0)) {
      NgpsfTag t;
      t.offset = start;
      t.text.assign(reinterpret_cast<const char*>(data.data() + start), len);
      // Splits at every colon and keeps empty parts, so "3:a::" gives "3", "a", "", ""; an
      // accepted tag therefore has at least three parts.
      std::size_t b = 0;
      for (;;) {
        std::size_t c = t.text.find(':', b);
        t.parts.push_back(t.text.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
      }
      f.tags.push_back(std::move(t));
    }
    // The terminator is non-printable, so skipping it loses nothing; at the end of the file pos
    // becomes n + 1 and the loop stops.
    ++pos;  // the run's terminating byte
  }
  // Tag offsets index into data, which moves here together with them.
  f.path = std::move(path);
  f.data = std::move(data);
  return f;
}

std::vector<PsfxlRecord> NgpsfFile::parse_data_records() const {
  std::vector<PsfxlRecord> out;
  const std::uint64_t fsize = data.size();
  const std::uint8_t* d = data.data();
  for (std::size_t ti = 0; ti < tags.size(); ++ti) {
    const NgpsfTag& tag = tags[ti];
    auto cls = fmt::parse_u64(tag.parts[0]);
    // Only class-3 tags become records; a tag whose id is not hex is skipped as well.
    if (!cls || *cls != 3) continue;
    PsfxlRecord r;
    r.tag = &tag;
    if (tag.parts.size() > 1) {
      auto id = parse_hex_u64(tag.parts[1]);
      if (!id) continue;
      r.record_id = *id;
    }
    // The length hint is tag part 4, or 0 when it is absent or invalid.
    const std::uint64_t hint = part_hex(tag, 4).value_or(0);
    std::optional<std::uint64_t> cb = part_hex(tag, 5);
    // A missing codec part or one above 0xFF makes the record Inline, and codec_byte keeps its
    // default.
    if (cb && *cb <= 0xFF) {
      r.codec_byte = static_cast<std::uint8_t>(*cb);
      r.codec = codec_of(r.codec_byte);
    } else {
      r.codec = Codec::Inline;
    }
    // The payload starts after the tag's terminating byte; by default it ends at the next tag or
    // at the end of the file.
    const std::uint64_t pstart = tag.offset + tag.text.size() + 1;
    if (pstart >= fsize) continue;
    std::uint64_t pend = ti + 1 < tags.size() ? tags[ti + 1].offset : fsize;

    std::optional<std::uint64_t> adjusted;
    const Codec c = r.codec;
    if (c == Codec::StandalonePair || c == Codec::StandaloneBloscTime || c == Codec::StandaloneRawTime ||
        c == Codec::BackReferenced || c == Codec::BackReferencedImplicit) {
      // The header search spans 4096 bytes after the tag for raw-time records and 256 for the
      // others, and never runs past 16 bytes beyond the next tag or the end of the file.
      const std::uint64_t w = c == Codec::StandaloneRawTime ? 4096 : 256;
      const std::uint64_t limit = std::min({pend + 16, pstart + w, fsize});
      auto p = find_signature(d, pstart, limit);
      if (p) {
        // A header that does not fit fully in the file drops the whole record.
        if (*p + 16 > fsize) continue;
        const std::uint64_t c1 = le32(d + *p + 12);
        std::uint64_t e;
        switch (c) {
          case Codec::StandalonePair: {
            // For pair records the end is after the first frame, extended by a second frame if one
            // starts right there: p 10 and c1 100 give 110, plus 50 more if a frame with cbytes 50
            // starts at 110.
            e = *p + c1;
            if (e + 16 <= fsize && signature_at(d + e)) e += le32(d + e + 12);
            break;
          }
          // Without a hint, 2048 bytes past the time frame are left for the raw values.
          case Codec::StandaloneBloscTime: e = hint != 0 ? *p + hint + 1 : *p + c1 + 2048; break;
          case Codec::StandaloneRawTime: e = hint != 0 ? pstart + hint + 16 : pend; break;
          default: e = *p + c1; break;
        }
        adjusted = std::min(e, fsize);
      }
    }
    // Records with no frame found keep the tag-bounded end and are skipped when that leaves them
    // empty.
    if (adjusted) {
      pend = *adjusted;
    } else {
      pend = std::min(pend, fsize);
      if (pend <= pstart) continue;
    }
    r.payload_start = pstart;
    r.payload_end = pend;
    r.payload = std::span<const std::uint8_t>(d + pstart, pend - pstart);

    const std::size_t L = r.payload.size();
    const std::uint8_t* pl = r.payload.data();
    if (c == Codec::BackReferencedRaw) {
      std::uint64_t count = part_hex(tag, 3).value_or(0);
      // For raw records the hint is a byte length used only when it is smaller than count * 8:
      // count 100 and hint 400 give 50 values, while hint 0 or 800 gives 100.
      bool use_hint =
          hint != 0 && static_cast<unsigned __int128>(hint) < static_cast<unsigned __int128>(count) * 8;
      r.value_count = use_hint ? hint / 8 : count;
    }
    // Payloads shorter than 4 bytes get no frames.
    if (L >= 4) {
      switch (c) {
        case Codec::StandalonePair:
        case Codec::StandaloneBloscTime: {
          // The time frame's header must start within the payload's first 16 bytes, which means at
          // a position from 0 to 12.
          auto q = find_signature(pl, 0, std::min<std::size_t>(16, L));
          if (q) r.primary = BloscFrame::parse_at(r.payload, *q);
          if (r.primary && c == Codec::StandalonePair) {
            std::uint64_t next = std::uint64_t{r.primary->offset} + r.primary->cbytes;
            // The values frame must start right after the time frame's compressed bytes; parse_at
            // refuses it if fewer than 16 bytes remain.
            if (next <= L) r.secondary = BloscFrame::parse_at(r.payload, static_cast<std::size_t>(next));
          }
          // decode_values reads this many raw doubles after the time frame.
          if (r.primary && c == Codec::StandaloneBloscTime) r.value_count = r.primary->nbytes / 8;
          break;
        }
        case Codec::StandaloneRawTime: {
          // The whole payload is searched, since the raw time doubles come before the frame; their
          // count is taken equal to the frame's sample count.
          auto q = find_signature(pl, 0, L);
          if (q) r.primary = BloscFrame::parse_at(r.payload, *q);
          if (r.primary) r.raw_time_count = r.primary->nbytes / 8;
          break;
        }
        case Codec::BackReferencedRaw: break;
        default: {
          auto q = find_signature(pl, 0, L);
          if (q) r.primary = BloscFrame::parse_at(r.payload, *q);
          break;
        }
      }
    }
    // r.tag points into this file's tags, so the records stay valid only while tags is unchanged.
    out.push_back(r);
  }
  return out;
}

Result<std::pair<F64Vec, F64Vec>> NgpsfFile::decode_waveform(std::uint64_t record_id) const {
  // Every call re-parses all records, then takes the first one with the requested id.
  const std::vector<PsfxlRecord> recs = parse_data_records();
  auto start = first_with(recs, record_id);
  if (!start) return err(msg("record 0x" + fmt::hex(record_id) + " not found"));
  return decode_record(recs, *start);
}

Result<std::pair<F64Vec, F64Vec>> NgpsfFile::decode_record(const std::vector<PsfxlRecord>& recs,
                                                           std::size_t idx) const {
  if (idx >= recs.size()) return err(msg("record index " + std::to_string(idx) + " out of range"));

  // An alias resolves to the first record carrying the id of an earlier record, which
  // always lies before the alias, so this walk ends.
  while (recs[idx].codec == Codec::Aliased) {
    const PsfxlRecord& a = recs[idx];
    // The alias key is tag part 3, compared with part 3 of earlier records.
    const std::uint64_t key = part_hex(*a.tag, 3).value_or(0);
    std::optional<std::size_t> target;
    // Walks backward from idx - 1, so the nearest earlier match wins.
    for (std::size_t j = idx; j-- > 0;) {
      const Codec cj = recs[j].codec;
      // The comparison uses the enum's declared order, so only codecs declared from StandalonePair
      // to BackReferencedRaw qualify.
      if (cj < Codec::StandalonePair || cj > Codec::BackReferencedRaw) continue;
      auto k = part_hex(*recs[j].tag, 3);
      if (k && *k == key) {
        target = j;
        break;
      }
    }
    if (!target)
      return err(msg("record 0x" + fmt::hex(a.record_id) +
                     ": no prior record to alias (sample_count=" + std::to_string(key) + ")"));
    // first_with finds an index no later than target, which lies below idx, so idx strictly
    // shrinks and the dereference always succeeds.
    idx = *first_with(recs, recs[*target].record_id);
  }

  const PsfxlRecord& r = recs[idx];
  // A long standalone record decodes its time stream on a second thread meanwhile: the
  // two streams are independent, and a viewer waits for both.
  std::optional<std::future<Result<F64Vec>>> time_job;
  // Only standalone records whose time frame decompresses to at least kParallelTimeBytes get a
  // second thread.
  if (codec_is_standalone(r.codec) && r.primary && r.primary->nbytes >= kParallelTimeBytes) {
    try {
      time_job = std::async(std::launch::async, [&r] { return r.decode_time(); });
    } catch (...) {
      time_job.reset();  // no thread to be had: decode one after the other
    }
  }
  auto decoded = r.decode_values();
  std::optional<Result<F64Vec>> parallel_time;
  // The job is joined before any return, so the thread never outlives r; a values error takes
  // precedence over a time error.
  if (time_job) parallel_time.emplace(time_job->get());
  if (!decoded.ok()) return err(decoded.error());
  F64Vec values = std::move(decoded).value();
  F64Vec time;
  if (codec_is_standalone(r.codec)) {
    VALKO_TRY(t, parallel_time ? std::move(*parallel_time) : r.decode_time());
    time = std::move(t);
  } else {
    const std::uint64_t n = values.size();
    bool found = false;
    // A borrowed time stream comes from the nearest earlier standalone record with exactly as many
    // time samples as there are values; a failure to decode it aborts.
    for (std::size_t j = idx; j-- > 0;) {
      if (!codec_is_standalone(recs[j].codec)) continue;
      auto count = standalone_time_count(recs[j]);
      if (!count || *count != n) continue;
      VALKO_TRY(t, recs[j].decode_time());
      time = std::move(t);
      found = true;
      break;
    }
    if (!found && n > 0) {
      std::optional<F64Vec> range;
      // Only the first standalone record in the file is tried, whether or not its time decodes.
      for (const auto& s : recs) {
        if (!codec_is_standalone(s.codec)) continue;
        auto t = s.decode_time();
        if (t.ok() && !t.value().empty()) range = std::move(t).value();
        break;
      }
      if (!range)
        return err(msg("record 0x" + fmt::hex(r.record_id) + ": no prior standalone with time sample_count=" +
                       std::to_string(n) + " and no global range to synthesize from"));
      // Spreads n times linearly from its first to its last time: t0 0, tk 1 and n 5 give 0, 0.25,
      // 0.5, 0.75, 1. With n 1 only the last time is used.
      const double t0 = range->front(), tk = range->back();
      if (n == 1) {
        time = {tk};
      } else {
        time.resize(n);
        for (std::uint64_t i = 0; i < n; ++i)
          time[i] = t0 + static_cast<double>(i) * (tk - t0) / static_cast<double>(n - 1);
      }
    }
  }
  // Catches a standalone record whose time and value frames hold different counts; zero values
  // with no time pass this check.
  if (time.size() != values.size())
    return err(msg("record 0x" + fmt::hex(r.record_id) + ": time len " + std::to_string(time.size()) +
                   " != values len " + std::to_string(values.size())));
  return std::make_pair(std::move(time), std::move(values));
}

}  // namespace valko::psf
