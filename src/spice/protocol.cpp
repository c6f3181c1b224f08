/*
 * Encodes and decodes the pool/worker exchange. Requests are read through a JSON parse that
 * refuses repeated keys and are written back as hand-built strings. Response headers are written
 * directly as compact JSON and read by a streaming SAX handler that fills a WireHeader without
 * building a tree. Vector payloads follow the header as raw native doubles: payload_bytes sizes
 * them, append_payload and vector_from_payload copy them out and in, and encode_frame puts the
 * 32-bit header length in front. response_from_header then moves the decoded scalars into a
 * SimulationResponse, and the caller fills its vectors.
 */
#include "base/text.hpp"
#include "spice/protocol.hpp"

#include <charconv>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "spice/dylib.hpp"
#include "base/json.hpp"

namespace valko {

using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

// append_payload and vector_from_payload copy doubles as raw memory, so the bytes match the
// little-endian wire only on a little-endian host; on any other host the build stops here.
static_assert(std::endian::native == std::endian::little, "payloads are written as native LE words");

namespace {

// Parses JSON and refuses any object with a key given twice (nlohmann keeps the last
// one silently). Returns the error text on failure.
Result<njson, std::string> parse_strict(std::string_view text) {
  // One key set per open object, pushed on object_start and popped on object_end. A key may appear
  // again in a sibling or nested object; only a repeat inside one object counts.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> dup;
  auto cb = [&](int /*depth*/, njson::parse_event_t ev, njson& parsed) {
    switch (ev) {
      case njson::parse_event_t::object_start: seen.emplace_back(); break;
      case njson::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case njson::parse_event_t::key:
        if (!seen.empty() && parsed.is_string()) {
          auto& k = parsed.get_ref<const std::string&>();
          // Only the first duplicate is kept: for {"a":1,"a":2,"b":3,"b":4} the error names `a`.
          if (!seen.back().insert(k).second && !dup) dup = k;
        }
        break;
      default: break;
    }
    // Returning true keeps every value; the callback only watches keys and never discards
    // anything.
    return true;
  };
  try {
    njson j = njson::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
    if (dup) return err("duplicate field `" + *dup + "`");
    return j;
  } catch (const njson::exception& e) {
    // A duplicate is seen before any later syntax error in the text, so it is the error reported.
    if (dup) return err("duplicate field `" + *dup + "`");
    return err(std::string(e.what()));
  }
}

// Thrown by the helpers below and caught once in decode_request, which turns the first failure
// into the returned error text.
struct DecodeFail {
  std::string msg;
};

// Returns a pointer into obj, or nullptr when an optional key is absent; a missing required key
// throws instead.
const njson* field(const njson& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw DecodeFail{std::string("missing field `") + key + "`"};
    return nullptr;
  }
  return &*it;
}

std::string as_string(const njson& v, const char* key) {
  if (!v.is_string()) throw DecodeFail{std::string("invalid type for `") + key + "`: expected a string"};
  return v.get<std::string>();
}

std::vector<std::string> as_strings(const njson& v, const char* key) {
  if (!v.is_array())
    throw DecodeFail{std::string("invalid type for `") + key + "`: expected a sequence of strings"};
  std::vector<std::string> out;
  out.reserve(v.size());
  // Every element must be a string; the error names the list's key, not the element's position.
  for (const auto& e : v) out.push_back(as_string(e, key));
  return out;
}

const njson& as_object(const njson& v, const char* what) {
  if (!v.is_object()) throw DecodeFail{std::string("invalid type for `") + what + "`: expected an object"};
  return v;
}

}  // namespace

Result<SimulationRequest, std::string> decode_request(std::string_view line) {
  auto parsed = parse_strict(line);
  if (!parsed) return err(std::move(parsed.error()));
  const njson& j = *parsed;
  try {
    // Checked first so that a top-level array or scalar fails as "invalid type for `request`"
    // before any field lookup.
    as_object(j, "request");
    SimulationRequest r;
    r.id = as_string(*field(j, "id", true), "id");
    r.netlist = as_string(*field(j, "netlist", true), "netlist");
    r.commands = as_strings(*field(j, "commands", true), "commands");
    // A null pre_commands fails as a wrong type, while a null return_vectors is treated like an
    // absent one and leaves the optional empty.
    if (auto* p = field(j, "pre_commands", false)) r.pre_commands = as_strings(*p, "pre_commands");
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
void put_text(std::string& out, const std::string& s) {
  // Text that is not valid UTF-8 goes through fmt::utf8_lossy before it is escaped.
  if (fmt::is_valid_utf8(s))
    json::append_string(out, s);
  else
    json::append_string(out, fmt::utf8_lossy(s));
}

void put_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_f64(std::string& out, double v) {
  // JSON has no NaN or infinity, so these become null; decode_header reads null back as NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  out.append(buf, r.ptr);
}

}  // namespace

// Keys go in a fixed order. "error" is written only when set, "plots" only when not empty and
// "worker_exits" only when true. No step here can fail.
Result<std::string> encode_header(const WireHeader& h) {
  std::string j;
  j.reserve(128);
  j += "{\"id\":";
  put_text(j, h.id);
  j += h.success ? ",\"success\":true,\"vecs\":[" : ",\"success\":false,\"vecs\":[";
  for (std::size_t i = 0; i < h.vecs.size(); ++i) {
    const auto& v = h.vecs[i];
    // Every element after the first is preceded by a comma.
    j += i ? ",{\"name\":" : "{\"name\":";
    put_text(j, v.name);
    j += ",\"len\":";
    put_u64(j, v.len);
    j += v.is_scale ? ",\"is_scale\":true" : ",\"is_scale\":false";
    j += v.is_complex ? ",\"is_complex\":true}" : ",\"is_complex\":false}";
  }
  j += "],\"log\":[";
  for (std::size_t i = 0; i < h.log.size(); ++i) {
    if (i) j.push_back(',');
    put_text(j, h.log[i]);
  }
  j.push_back(']');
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
  j += "],\"timing\":{";
  for (const auto& f : kTimingFields) {
    // A comma goes in unless the last character is the opening brace, that is, before every field
    // but the first.
    if (j.back() != '{') j.push_back(',');
    j.push_back('"');
    j += f.name;
    j += "\":";
    // The pointer to member picks each WireTiming field in kTimingFields order.
    put_u64(j, h.timing.*f.field);
  }
  j.push_back('}');
  if (!h.plots.empty()) {
    j += ",\"plots\":[";
    for (std::size_t i = 0; i < h.plots.size(); ++i) {
      if (i) j.push_back(',');
      put_text(j, h.plots[i]);
    }
    j.push_back(']');
  }
  j += h.worker_exits ? ",\"worker_exits\":true}" : "}";
  return j;
}

// "pre_commands" is left out when empty, and decode_request then leaves the list empty, so the
// round trip gives an equal request. A return_vectors that is present but empty is still written,
// as [].
Result<std::string> encode_request(const SimulationRequest& req) {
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

namespace {

// Reads a response header straight into WireHeader, without building a JSON tree: the
// pool decodes one header per simulation, and the tree cost more than the rest of the
// exchange. Rules: keys in any order, unknown keys (with any value) ignored, a key given
// twice in one object refused, required keys checked at the end of their object.
class HeaderSax : public njson::json_sax_t {
 public:
  // Keeps a reference, so the WireHeader must outlive the handler.
  explicit HeaderSax(WireHeader& h) : h_(h) {}
  // The first failure message only; later ones leave it unchanged.
  std::string error;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool v) override { return scalar(Kind::Bool, Value{v, 0, 0, {}}); }
  // Negative integers become Float, so a negative len or timing value fails its unsigned check but
  // is still accepted as a measure value.
  bool number_integer(std::int64_t v) override {
    return v >= 0 ? scalar(Kind::U64, Value{false, static_cast<std::uint64_t>(v), static_cast<double>(v), {}})
                  : scalar(Kind::Float, Value{false, 0, static_cast<double>(v), {}});
  }
  bool number_unsigned(std::uint64_t v) override {
    return scalar(Kind::U64, Value{false, v, static_cast<double>(v), {}});
  }
  bool number_float(double v, const std::string&) override {
    return scalar(Kind::Float, Value{false, 0, v, {}});
  }
  bool string(std::string& v) override { return scalar(Kind::String, Value{false, 0, 0, std::move(v)}); }
  bool binary(njson::binary_t&) override { return fail("unexpected binary value"); }

  // Every object and array pushes a frame. A Vec entry is appended before its keys arrive, so
  // scalar() fills vecs.back().
  bool start_object(std::size_t) override {
    Ctx c = child_context(true);
    if (c == Ctx::Bad) return false;
    stack_.push_back({c, {}, {}});
    if (c == Ctx::Vec) h_.vecs.emplace_back();
    return true;
  }
  // Required keys are checked when their object closes. "error", "measures", "timing", "plots",
  // "worker_exits" and "is_complex" may be absent; skipped and timing objects require nothing.
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A missing key makes need return fail(), whose false stops the parse.
    auto need = [&](const char* k) {
      for (const auto& s : f.seen)
        if (s == k) return true;
      return fail(std::string("missing field `") + k + "`");
    };
    if (f.ctx == Ctx::Root) return need("id") && need("success") && need("vecs") && need("log");
    if (f.ctx == Ctx::Vec) return need("name") && need("len") && need("is_scale");
    return true;
  }
  bool start_array(std::size_t) override {
    Ctx c = child_context(false);
    if (c == Ctx::Bad) return false;
    stack_.push_back({c, {}, {}});
    // Each pair starts as ("", 0.0) and scalar() fills it by position.
    if (c == Ctx::Pair) h_.measures.emplace_back(std::string(), 0.0);
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A pair must hold exactly two values: ["v",1,2] counts 3 items and fails.
    if (f.ctx == Ctx::Pair && f.items != 2)
      return fail("invalid type for `measures`: expected [name, number] pairs");
    return true;
  }
  bool key(std::string& k) override {
    Frame& f = stack_.back();
    // A linear scan of the keys seen so far; a repeat ends the parse.
    for (const auto& s : f.seen)
      if (s == k) return fail("duplicate field `" + k + "`");
    f.seen.push_back(k);
    key_ = k;
    return true;
  }
  // Returning false stops the parse; an earlier, more specific message set by fail() is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  // Skip swallows the whole subtree under an unknown key; Bad means the failure is already
  // recorded.
  enum class Ctx { Root, Vecs, Vec, Log, Meas, Pair, Timing, Plots, Skip, Bad };
  enum class Kind { Null, Bool, U64, Float, String };
  struct Value {
    bool b;
    std::uint64_t u;
    double d;
    std::string s;
  };
  struct Frame {
    Ctx ctx;
    std::vector<std::string> seen;
    // Counts the values directly inside this container, nested ones included; Pair uses the count
    // to tell name from number.
    std::size_t items = 0;
  };

  bool fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return false;
  }
  bool type_error(const std::string& k, const char* want) {
    return fail("invalid type for `" + k + "`: expected " + want);
  }

  // The context a nested object or array opens, given where it appears.
  Ctx child_context(bool object) {
    // The top level must be an object; a top-level array fails here, and a scalar fails in
    // scalar().
    if (stack_.empty()) {
      if (!object) fail("invalid type for `header`: expected an object");
      return object ? Ctx::Root : Ctx::Bad;
    }
    Frame& f = stack_.back();
    // Inside a skipped subtree nothing is counted or checked.
    if (f.ctx == Ctx::Skip) return Ctx::Skip;
    ++f.items;
    Ctx want = Ctx::Skip;
    bool want_object = false;
    const char* what = "";
    switch (f.ctx) {
      case Ctx::Root:
        if (key_ == "vecs")
          want = Ctx::Vecs, what = "a sequence";
        else if (key_ == "log")
          want = Ctx::Log, what = "a sequence of strings";
        else if (key_ == "measures")
          want = Ctx::Meas, what = "a sequence";
        else if (key_ == "plots")
          want = Ctx::Plots, what = "a sequence of strings";
        else if (key_ == "timing")
          want = Ctx::Timing, want_object = true, what = "an object";
        else if (key_ == "id" || key_ == "success" || key_ == "error")
          return type_error(key_, "a scalar"), Ctx::Bad;
        else
          return Ctx::Skip;
        break;
      case Ctx::Vecs: want = Ctx::Vec, want_object = true, what = "an object"; break;
      case Ctx::Meas: want = Ctx::Pair, what = "[name, number] pairs"; break;
      // All Vec and known Timing fields are scalars. A container under a known key is a type error
      // ("len":[1] gives "expected a scalar"), while under an unknown key it is skipped.
      case Ctx::Timing:
      case Ctx::Vec:
        if (f.ctx == Ctx::Vec && key_ != "name" && key_ != "len" && key_ != "is_scale" &&
            key_ != "is_complex")
          return Ctx::Skip;
        if (f.ctx == Ctx::Timing && !timing_slot(key_)) return Ctx::Skip;
        return type_error(key_, "a scalar"), Ctx::Bad;
      // A container directly inside a log, plots or pair array lands here.
      default: return fail("unexpected nested value"), Ctx::Bad;
    }
    // For example "vecs":{} fails as "invalid type for `vecs`: expected a sequence".
    if (object != want_object) {
      // The error names the key that holds the wrongly shaped value.
      std::string k = f.ctx == Ctx::Root ? key_ : f.ctx == Ctx::Vecs ? "vecs" : "measures";
      return type_error(k, what), Ctx::Bad;
    }
    return want;
  }

  // Maps a wire name to its field in h_, or nullptr for an unknown timing key, which is then
  // ignored.
  std::uint64_t* timing_slot(const std::string& k) {
    for (const auto& f : kTimingFields)
      if (k == f.name) return &(h_.timing.*f.field);
    return nullptr;
  }

  // At the root a scalar under an unknown key is accepted and dropped.
  bool scalar(Kind kind, Value v) {
    if (stack_.empty()) return fail("invalid type for `header`: expected an object");
    Frame& f = stack_.back();
    if (f.ctx == Ctx::Skip) return true;
    ++f.items;
    switch (f.ctx) {
      case Ctx::Root:
        if (key_ == "id") {
          if (kind != Kind::String) return type_error(key_, "a string");
          h_.id = std::move(v.s);
        } else if (key_ == "success") {
          if (kind != Kind::Bool) return type_error(key_, "a boolean");
          h_.success = v.b;
        } else if (key_ == "error") {
          if (kind == Kind::String)
            h_.error = std::move(v.s);
          else if (kind != Kind::Null)
            return type_error(key_, "a string");
        } else if (key_ == "worker_exits") {
          if (kind != Kind::Bool) return type_error(key_, "a boolean");
          h_.worker_exits = v.b;
        } else if (key_ == "vecs" || key_ == "log" || key_ == "measures" || key_ == "timing" ||
                   key_ == "plots") {
          // These keys need containers, so a scalar under one of them is a type error.
          return type_error(key_, key_ == "timing" ? "an object" : "a sequence");
        }
        return true;
      case Ctx::Log:
        if (kind != Kind::String) return type_error("log", "a sequence of strings");
        h_.log.push_back(std::move(v.s));
        return true;
      case Ctx::Plots:
        if (kind != Kind::String) return type_error("plots", "a sequence of strings");
        h_.plots.push_back(std::move(v.s));
        return true;
      case Ctx::Vecs: return type_error("vecs", "an object");
      case Ctx::Meas: return type_error("measures", "[name, number] pairs");
      case Ctx::Pair: {
        auto& m = h_.measures.back();
        // The first item must be a string and the second a number or null; ["v","x"] and [1,2]
        // both fail.
        if (f.items == 1 && kind == Kind::String) m.first = std::move(v.s);
        // The writer turns non-finite values into null; read them back as NaN.
        else if (f.items == 2 && kind == Kind::Null)
          m.second = std::numeric_limits<double>::quiet_NaN();
        else if (f.items == 2 && (kind == Kind::U64 || kind == Kind::Float))
          m.second = v.d;
        else
          return type_error("measures", "[name, number] pairs");
        return true;
      }
      case Ctx::Timing:
        if (auto* slot = timing_slot(key_)) {
          // Timing accepts only non-negative integers; 1.5 or -1 fails.
          if (kind != Kind::U64) return type_error(key_, "an unsigned integer");
          *slot = v.u;
        }
        return true;
      case Ctx::Vec: {
        auto& m = h_.vecs.back();
        if (key_ == "name") {
          if (kind != Kind::String) return type_error(key_, "a string");
          m.name = std::move(v.s);
        } else if (key_ == "len") {
          if (kind != Kind::U64) return type_error(key_, "an unsigned integer");
          m.len = v.u;
        } else if (key_ == "is_scale" || key_ == "is_complex") {
          if (kind != Kind::Bool) return type_error(key_, "a boolean");
          (key_ == "is_scale" ? m.is_scale : m.is_complex) = v.b;
        }
        return true;
      }
      default: return fail("unexpected value");
    }
  }

  WireHeader& h_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

// On failure the partly filled header is dropped. The message comes from the handler, from a
// thrown nlohmann exception, or else is "invalid header".
Result<WireHeader> decode_header(std::string_view text) {
  WireHeader h;
  HeaderSax sax(h);
  bool ok = false;
  try {
    ok = njson::sax_parse(text.begin(), text.end(), &sax);
  } catch (const njson::exception& e) {
    // A message the handler already recorded takes precedence over the exception text.
    if (sax.error.empty()) sax.error = e.what();
  }
  if (!ok) return err(Error(ErrorCode::Serialization, sax.error.empty() ? "invalid header" : sax.error));
  return h;
}

// The length counts complex values when the vector has them, else reals, matching what
// append_payload writes.
std::vector<WireVecMeta> describe_vectors(const std::vector<VectorData>& vectors) {
  std::vector<WireVecMeta> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) {
    bool cx = v.complex.has_value();
    out.push_back({v.name, cx ? v.complex->size() : v.real.size(), v.is_scale, cx});
  }
  return out;
}

// 8 bytes per real and 16 per complex value. For example a complex len of 2^60 would need 2^64
// bytes and gives nullopt.
std::optional<std::uint64_t> payload_bytes(const WireVecMeta& m) {
  std::uint64_t w = m.is_complex ? 16 : 8;
  if (m.len > std::numeric_limits<std::uint64_t>::max() / w) return std::nullopt;
  return m.len * w;
}

// A complex vector sends only its (re, im) pairs; its real array is not written.
void append_payload(std::string& out, const VectorData& v) {
  if (v.complex) {
    out.append(reinterpret_cast<const char*>(v.complex->data()), v.complex->size() * 16);
  } else {
    out.append(reinterpret_cast<const char*>(v.real.data()), v.real.size() * 8);
  }
}

// memcpy copies from bytes at any alignment. For a complex vector the real array is rebuilt from
// the real parts, so both arrays are filled.
VectorData vector_from_payload(const WireVecMeta& m, const char* bytes) {
  VectorData v;
  v.name = m.name;
  v.is_scale = m.is_scale;
  std::size_t n = static_cast<std::size_t>(m.len);
  if (m.is_complex) {
    std::vector<std::complex<double>> c(n);
    // The zero case skips memcpy, since data() of an empty vector may be null.
    if (n) std::memcpy(c.data(), bytes, n * 16);
    v.real.resize(n);
    for (std::size_t i = 0; i < n; ++i) v.real[i] = c[i].real();
    v.complex = std::move(c);
  } else {
    v.real.resize(n);
    if (n) std::memcpy(v.real.data(), bytes, n * 8);
  }
  return v;
}

Result<std::string> encode_frame(const WireHeader& h, const std::vector<VectorData>& vectors) {
  auto hdr = encode_header(h);
  if (!hdr) return err(std::move(hdr.error()));
  std::string out;
  // The header length goes first as 4 native bytes, little-endian by the check at the top of the
  // file.
  std::uint32_t n = static_cast<std::uint32_t>(hdr->size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out += *hdr;
  for (const auto& v : vectors) append_payload(out, v);
  return out;
}

// The vectors are only reserved; the caller appends them from the payloads in vecs order.
// Moved-from members of h are left empty or unspecified.
SimulationResponse response_from_header(WireHeader&& h) {
  SimulationResponse r;
  r.id = std::move(h.id);
  r.success = h.success;
  r.log = std::move(h.log);
  r.error = std::move(h.error);
  r.measures = std::move(h.measures);
  r.timing = h.timing;
  r.worker_exits = h.worker_exits;
  r.plots = std::move(h.plots);
  r.vectors.reserve(h.vecs.size());
  return r;
}

}  // namespace valko
