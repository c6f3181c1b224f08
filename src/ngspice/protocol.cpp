/*
 * Converts simulation requests and response headers between records and JSON text, and builds and
 * reads the binary response frame. Decoding goes through parse_strict, which refuses repeated
 * keys, and through field helpers that throw DecodeFail; each decoder catches it once and turns it
 * into an error result. Encoding writes the JSON text directly with put_string and its numeric
 * siblings. A frame is a 4-byte header length, then the header JSON, then each vector's samples as
 * raw doubles in header order. payload_bytes and vector_from_payload read those samples back, and
 * response_from_header fills in everything but the vectors.
 */
#include "ngspice/protocol.hpp"

#include <charconv>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "ngspice/dylib.hpp"

namespace valko {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Payloads are memory copies of doubles, so the wire words are little-endian because the build is
// refused on any other host.
static_assert(std::endian::native == std::endian::little, "payloads are written as native LE words");

namespace {

// Parses JSON and refuses any object with a key given twice (nlohmann keeps the last
// one silently). Returns the error text on failure.
Result<json, std::string> parse_strict(std::string_view text) {
  // Holds one key set per open object, pushed and popped with the nesting, so the same key may
  // appear in sibling or nested objects.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> dup;
  auto cb = [&](int /*depth*/, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && parsed.is_string()) {
          auto& k = parsed.get_ref<const std::string&>();
          // Only the first repeated key is kept for the message.
          if (!seen.back().insert(k).second && !dup) dup = k;
        }
        break;
      default: break;
    }
    // Returning true keeps every value in the result; the callback only watches.
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
    if (dup) return err("duplicate field `" + *dup + "`");
    return j;
  } catch (const json::exception& e) {
    // A duplicate seen before a later syntax error is still reported as the duplicate.
    if (dup) return err("duplicate field `" + *dup + "`");
    return err(std::string(e.what()));
  }
}

struct DecodeFail {
  std::string msg;
};

// An absent optional field gives null, and an absent required one throws, so callers dereference
// required fields without a check.
const json* field(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw DecodeFail{std::string("missing field `") + key + "`"};
    return nullptr;
  }
  return &*it;
}

std::string as_string(const json& v, const char* key) {
  if (!v.is_string()) throw DecodeFail{std::string("invalid type for `") + key + "`: expected a string"};
  return v.get<std::string>();
}

bool as_bool(const json& v, const char* key) {
  if (!v.is_boolean()) throw DecodeFail{std::string("invalid type for `") + key + "`: expected a boolean"};
  return v.get<bool>();
}

std::uint64_t as_u64(const json& v, const char* key) {
  // nlohmann may hold a non-negative integer as either signed or unsigned, so both are accepted,
  // while negatives and floats are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw DecodeFail{std::string("invalid type for `") + key + "`: expected an unsigned integer"};
  return v.get<std::uint64_t>();
}

std::vector<std::string> as_strings(const json& v, const char* key) {
  if (!v.is_array()) throw DecodeFail{std::string("invalid type for `") + key + "`: expected a sequence of strings"};
  std::vector<std::string> out;
  out.reserve(v.size());
  // Every element must be a string, and a bad one is reported under the array's key.
  for (const auto& e : v) out.push_back(as_string(e, key));
  return out;
}

const json& as_object(const json& v, const char* what) {
  if (!v.is_object()) throw DecodeFail{std::string("invalid type for `") + what + "`: expected an object"};
  return v;
}

std::string dump(const ojson& j) {
  // Strings reach us as UTF-8 from Python; replace rather than fail on stray bytes from ngspice.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

Result<SimulationRequest, std::string> decode_request(std::string_view line) {
  auto parsed = parse_strict(line);
  if (!parsed) return err(std::move(parsed.error()));
  const json& j = *parsed;
  try {
    // A top-level value that is not an object is refused with a `request` type error before any
    // field lookup.
    as_object(j, "request");
    SimulationRequest r;
    r.id = as_string(*field(j, "id", true), "id");
    r.netlist = as_string(*field(j, "netlist", true), "netlist");
    r.commands = as_strings(*field(j, "commands", true), "commands");
    if (auto* p = field(j, "pre_commands", false)) r.pre_commands = as_strings(*p, "pre_commands");
    // A null return_vectors counts as absent and leaves the optional empty, which encode_request
    // then omits.
    if (auto* p = field(j, "return_vectors", false); p && !p->is_null())
      r.return_vectors = as_strings(*p, "return_vectors");
    return r;
  } catch (const DecodeFail& f) {
    return err(f.msg);
  }
}

namespace {

// The header is written on every response, so it is written directly rather than through
// a JSON DOM (which cost more than the whole simulation of a small circuit).
void put_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the current run of bytes that need no escaping
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, pass unescaped, including every byte of
    // 0x80 and above; each run of them is appended in one call when an escaped byte or the end is
    // reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void put_text(std::string& out, const std::string& s) {
  // put_string passes high bytes through unchanged, so text that is not valid UTF-8 goes through
  // lossy_utf8 first to keep the JSON readable.
  if (is_valid_utf8(s)) put_string(out, s);
  else put_string(out, lossy_utf8(s));
}

void put_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_f64(std::string& out, double v) {
  // JSON has no NaN or infinity, so both are written as null; decode_header reads null back as
  // NaN, which means an infinity returns as NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  out.append(buf, r.ptr);
}

}  // namespace

Result<std::string, NgspiceError> encode_header(const WireHeader& h) {
  std::string j;
  j.reserve(128);
  j += "{\"id\":";
  put_text(j, h.id);
  // Header keys are written in a fixed order: id, success, vecs, log, the optional error,
  // measures, then timing.
  j += h.success ? ",\"success\":true,\"vecs\":[" : ",\"success\":false,\"vecs\":[";
  for (std::size_t i = 0; i < h.vecs.size(); ++i) {
    const auto& v = h.vecs[i];
    j += i ? ",{\"name\":" : "{\"name\":";
    put_text(j, v.name);
    j += ",\"len\":";
    put_u64(j, v.len);
    j += v.is_scale ? ",\"is_scale\":true" : ",\"is_scale\":false";
    // is_complex is written for every vector, although decode_header also accepts it missing.
    j += v.is_complex ? ",\"is_complex\":true}" : ",\"is_complex\":false}";
  }
  j += "],\"log\":[";
  for (std::size_t i = 0; i < h.log.size(); ++i) {
    if (i) j.push_back(',');
    put_text(j, h.log[i]);
  }
  j.push_back(']');
  // error is left out when unset; decode_header treats a missing error and a null one alike.
  if (h.error) {
    j += ",\"error\":";
    put_text(j, *h.error);
  }
  j += ",\"measures\":[";
  for (std::size_t i = 0; i < h.measures.size(); ++i) {
    j += i ? ",[" : "[";
    put_text(j, h.measures[i].first);
    j.push_back(',');
    put_f64(j, h.measures[i].second);
    j.push_back(']');
  }
  const auto& t = h.timing;
  // All eight timing counters are written, and decode_header reads a missing one as 0.
  j += "],\"timing\":{\"parse_ns\":";
  put_u64(j, t.parse_ns);
  j += ",\"precmd_ns\":";
  put_u64(j, t.precmd_ns);
  j += ",\"circ_ns\":";
  put_u64(j, t.circ_ns);
  j += ",\"cmd_ns\":";
  put_u64(j, t.cmd_ns);
  j += ",\"harvest_ns\":";
  put_u64(j, t.harvest_ns);
  j += ",\"write_ns\":";
  put_u64(j, t.write_ns);
  j += ",\"destroy_ns\":";
  put_u64(j, t.destroy_ns);
  j += ",\"fs_write_ns\":";
  put_u64(j, t.fs_write_ns);
  j += "}}";
  return j;
}

Result<std::string, NgspiceError> encode_request(const SimulationRequest& req) {
  auto list = [](std::string& j, const std::vector<std::string>& items) {
    j.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) j.push_back(',');
      put_text(j, items[i]);
    }
    j.push_back(']');
  };
  std::string j;
  j.reserve(128 + req.netlist.size());
  j += "{\"id\":";
  put_text(j, req.id);
  j += ",\"netlist\":";
  put_text(j, req.netlist);
  j += ",\"commands\":";
  list(j, req.commands);
  // Empty pre_commands and an unset return_vectors are left out, and decode_request treats both as
  // absent.
  if (!req.pre_commands.empty()) {
    j += ",\"pre_commands\":";
    list(j, req.pre_commands);
  }
  if (req.return_vectors) {
    j += ",\"return_vectors\":";
    list(j, *req.return_vectors);
  }
  j.push_back('}');
  return j;
}

Result<WireHeader, NgspiceError> decode_header(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return err(NgspiceError::serialization(std::move(parsed.error())));
  const json& j = *parsed;
  try {
    as_object(j, "header");
    WireHeader h;
    h.id = as_string(*field(j, "id", true), "id");
    h.success = as_bool(*field(j, "success", true), "success");
    const json& vecs = *field(j, "vecs", true);
    // vecs needs its own array check because its elements are objects, not the strings that
    // as_strings expects.
    if (!vecs.is_array()) throw DecodeFail{"invalid type for `vecs`: expected a sequence"};
    for (const auto& e : vecs) {
      as_object(e, "vecs");
      WireVecMeta m;
      m.name = as_string(*field(e, "name", true), "name");
      m.len = as_u64(*field(e, "len", true), "len");
      m.is_scale = as_bool(*field(e, "is_scale", true), "is_scale");
      if (auto* p = field(e, "is_complex", false)) m.is_complex = as_bool(*p, "is_complex");
      h.vecs.push_back(std::move(m));
    }
    h.log = as_strings(*field(j, "log", true), "log");
    if (auto* p = field(j, "error", false); p && !p->is_null()) h.error = as_string(*p, "error");
    if (auto* p = field(j, "measures", false)) {
      if (!p->is_array()) throw DecodeFail{"invalid type for `measures`: expected a sequence"};
      for (const auto& e : *p) {
        // Each measure must be a two-element array holding a string and then a number or null.
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !(e[1].is_number() || e[1].is_null()))
          throw DecodeFail{"invalid type for `measures`: expected [name, number] pairs"};
        // The writer turns non-finite values into null; read them back as NaN.
        double v = e[1].is_null() ? std::numeric_limits<double>::quiet_NaN() : e[1].get<double>();
        h.measures.emplace_back(e[0].get<std::string>(), v);
      }
    }
    if (auto* p = field(j, "timing", false)) {
      const json& t = as_object(*p, "timing");
      // A missing timing counter reads as 0, and a present one must be a non-negative integer.
      auto get = [&](const char* k) -> std::uint64_t {
        auto* f = field(t, k, false);
        return f ? as_u64(*f, k) : 0;
      };
      h.timing = {get("parse_ns"), get("precmd_ns"), get("circ_ns"), get("cmd_ns"),
                  get("harvest_ns"), get("write_ns"), get("destroy_ns"), get("fs_write_ns")};
    }
    return h;
  } catch (const DecodeFail& f) {
    return err(NgspiceError::serialization(f.msg));
  }
}

std::vector<WireVecMeta> describe_vectors(const std::vector<VectorData>& vectors) {
  std::vector<WireVecMeta> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) {
    bool cx = v.complex.has_value();
    // len counts samples, complex ones when the complex array exists, so the payload takes len
    // times 16 or 8 bytes.
    out.push_back({v.name, cx ? v.complex->size() : v.real.size(), v.is_scale, cx});
  }
  return out;
}

std::optional<std::uint64_t> payload_bytes(const WireVecMeta& m) {
  std::uint64_t w = m.is_complex ? 16 : 8;
  // Refuses a length whose byte count would overflow 64 bits; 2^60 complex samples would need 2^64
  // bytes.
  if (m.len > std::numeric_limits<std::uint64_t>::max() / w) return std::nullopt;
  return m.len * w;
}

void append_payload(std::string& out, const VectorData& v) {
  if (v.complex) {
    // Each complex sample goes out as 16 bytes straight from memory, the real part and then the
    // imaginary part.
    out.append(reinterpret_cast<const char*>(v.complex->data()), v.complex->size() * 16);
  } else {
    out.append(reinterpret_cast<const char*>(v.real.data()), v.real.size() * 8);
  }
}

VectorData vector_from_payload(const WireVecMeta& m, const char* bytes) {
  VectorData v;
  v.name = m.name;
  v.is_scale = m.is_scale;
  // bytes must hold payload_bytes(m) bytes, and memcpy reads them whatever their alignment.
  std::size_t n = static_cast<std::size_t>(m.len);
  if (m.is_complex) {
    std::vector<std::complex<double>> c(n);
    // The n check keeps memcpy away from the data pointer of an empty vector.
    if (n) std::memcpy(c.data(), bytes, n * 16);
    v.real.resize(n);
    // For complex vectors the real parts are also stored in real, so readers of real see a value
    // for every sample.
    for (std::size_t i = 0; i < n; ++i) v.real[i] = c[i].real();
    v.complex = std::move(c);
  } else {
    v.real.resize(n);
    if (n) std::memcpy(v.real.data(), bytes, n * 8);
  }
  return v;
}

Result<std::string, NgspiceError> encode_frame(const WireHeader& h, const std::vector<VectorData>& vectors) {
  auto hdr = encode_header(h);
  if (!hdr) return err(std::move(hdr.error()));
  std::string out;
  // The header size goes out as a 32-bit native word, and the payloads follow in the order of
  // `vectors`. That order must match h.vecs so that a reader can split the payloads with
  // payload_bytes.
  std::uint32_t n = static_cast<std::uint32_t>(hdr->size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out += *hdr;
  for (const auto& v : vectors) append_payload(out, v);
  return out;
}

SimulationResponse response_from_header(WireHeader&& h) {
  SimulationResponse r;
  r.id = std::move(h.id);
  r.success = h.success;
  r.log = std::move(h.log);
  r.error = std::move(h.error);
  r.measures = std::move(h.measures);
  r.timing = h.timing;
  // Vectors are left empty, with room for one per header entry, because they come from the payload
  // bytes and not from the header.
  r.vectors.reserve(h.vecs.size());
  return r;
}

}  // namespace valko
