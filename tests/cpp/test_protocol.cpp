// Wire protocol: request lines and response frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "spice/protocol.hpp"

using namespace valko;

// Keys are written in the order id, netlist, commands. An empty pre_commands and an absent
// return_vectors are left out, and decoding the line gives back an equal request.
TEST(Request, EncodesKeysInOrderAndOmitsEmptyOptionals) {
  SimulationRequest r{"py-0", "t\n.end", {"op"}, {}, std::nullopt};
  auto line = encode_request(r);
  ASSERT_TRUE(line.ok());
  // In the expected JSON the netlist's newline is the two-character escape \n, not a raw newline.
  EXPECT_EQ(*line, R"j({"id":"py-0","netlist":"t\n.end","commands":["op"]})j");
  auto back = decode_request(*line);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);

  SimulationRequest full{"x", "n", {"a", "b"}, {"chdir:/tmp"}, std::vector<std::string>{"v(out)"}};
  auto l2 = encode_request(full);
  ASSERT_TRUE(l2.ok());
  EXPECT_EQ(
      *l2,
      R"j({"id":"x","netlist":"n","commands":["a","b"],"pre_commands":["chdir:/tmp"],"return_vectors":["v(out)"]})j");
  // Every request is one line, so no raw '\n' may appear even though the netlist holds one.
  EXPECT_EQ(l2->find('\n'), std::string::npos);
  EXPECT_EQ(*decode_request(*l2), full);
}

TEST(Request, ReaderRules) {
  // Any key order, unknown keys ignored, null return_vectors means absent.
  auto r = decode_request(R"j({"commands":[],"zzz":1,"netlist":"n","return_vectors":null,"id":"a"})j");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->return_vectors.has_value());
  EXPECT_TRUE(r->pre_commands.empty());

  // Each malformed line must be refused with an error text that contains needle. For a field
  // error, needle names the field in backquotes.
  struct Case {
    const char* line;
    const char* needle;
  } cases[] = {
      {R"j({"netlist":"n","commands":[]})j", "`id`"},
      {R"j({"id":"a","commands":[]})j", "`netlist`"},
      {R"j({"id":"a","netlist":"n"})j", "`commands`"},
      {R"j({"id":"a","id":"b","netlist":"n","commands":[]})j", "duplicate field `id`"},
      {R"j({"id":"a","netlist":"n","commands":"run"})j", "`commands`"},
      {R"j([1,2])j", "request"},
      {"not json", "parse error"},
  };
  for (const auto& c : cases) {
    auto d = decode_request(c.line);
    ASSERT_FALSE(d.ok()) << c.line;
    EXPECT_NE(d.error().find(c.needle), std::string::npos) << c.line << " -> " << d.error();
  }
}

namespace {
// Reads the first four bytes of a frame as a host-order uint32. That value is H, the byte length
// of the JSON header that follows.
std::uint32_t frame_len(const std::string& f) {
  std::uint32_t h;
  std::memcpy(&h, f.data(), 4);
  return h;
}
}  // namespace

// A frame is a 4-byte length H, then H bytes of header JSON, then each vector's payload in order.
TEST(Frame, LayoutAndRoundTrip) {
  WireHeader h;
  h.id = "r";
  h.success = true;
  h.log = {"stdout caf\xC3\xA9",
           std::string("ctl \x01\t\"q\" \\ \x7f\0end", 17)};  // non-ASCII: H counts bytes
  auto empty = encode_frame(h, {});
  ASSERT_TRUE(empty.ok());
  // With no vectors the frame is only the length and the header, so its size is 4 + H, and H
  // equals the size of encode_header's output.
  EXPECT_EQ(empty->size(), 4u + frame_len(*empty));
  EXPECT_EQ(frame_len(*empty), encode_header(h)->size());

  // real holds 1, 3, 5, the real parts of the complex values. The decoded vector gives the same
  // list back.
  VectorData cx{"v(2)", {1, 3, 5}, std::vector<std::complex<double>>{{1, 2}, {3, 4}, {5, 6}}, false};
  VectorData re{"time", {0.0, -0.5}, std::nullopt, true};
  // describe_vectors builds the header entries (name, len, is_scale, is_complex), and they must
  // match the payloads handed to encode_frame.
  h.vecs = describe_vectors({cx, re});
  auto f = encode_frame(h, {cx, re});
  ASSERT_TRUE(f.ok());
  std::uint32_t H = frame_len(*f);
  // Payload sizes: three complex values at 16 bytes each is 48, and two doubles at 8 bytes each is
  // 16, so the frame is 4 + H + 64 bytes.
  EXPECT_EQ(f->size(), 4u + H + 48u + 16u);
  std::string json = f->substr(4, H);
  EXPECT_NE(json.find(R"j({"name":"v(2)","len":3,"is_scale":false,"is_complex":true})j"), std::string::npos);
  EXPECT_NE(
      json.find(
          R"j("timing":{"parse_ns":0,"precmd_ns":0,"circ_ns":0,"cmd_ns":0,"harvest_ns":0,"write_ns":0,"destroy_ns":0,"fs_write_ns":0})j"),
      std::string::npos);
  // A header with no error writes no "error" key at all.
  EXPECT_EQ(json.find("\"error\""), std::string::npos);

  auto hdr = decode_header(json);
  ASSERT_TRUE(hdr.ok()) << hdr.error().display();
  EXPECT_EQ(hdr->log, h.log);
  // The second payload starts 48 bytes after the first, the size of the three complex values.
  const char* p = f->data() + 4 + H;
  auto v0 = vector_from_payload(hdr->vecs[0], p);
  auto v1 = vector_from_payload(hdr->vecs[1], p + 48);
  ASSERT_TRUE(v0.complex.has_value());
  EXPECT_EQ((*v0.complex)[2], std::complex<double>(5, 6));
  EXPECT_EQ(v0.real, (std::vector<double>{1, 3, 5}));
  EXPECT_FALSE(v1.complex.has_value());
  EXPECT_TRUE(v1.is_scale);
  EXPECT_EQ(v1.real, (std::vector<double>{0.0, -0.5}));
}

// Defaults on reading: missing measures is empty, missing timing is all zero, missing is_complex
// is false, and "error":null means no error.
TEST(Header, ReaderDefaultsAndErrors) {
  auto a = decode_header(
      R"j({"id":"a","success":false,"vecs":[{"name":"x","len":0,"is_scale":false}],"log":[],"error":null})j");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_FALSE(a->error.has_value());
  EXPECT_TRUE(a->measures.empty());
  EXPECT_EQ(a->timing, WireTiming{});
  EXPECT_FALSE(a->vecs[0].is_complex);

  // A timing object with only some fields leaves the others at zero.
  auto b = decode_header(R"j({"log":[],"vecs":[],"success":true,"id":"b","timing":{"cmd_ns":7}})j");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->timing.cmd_ns, 7u);
  EXPECT_EQ(b->timing.parse_ns, 0u);

  // Unknown keys are skipped whatever their value holds.
  auto c = decode_header(
      R"j({"x":{"id":[1,{"y":null}]},"id":"c","success":true,"log":["l"],"vecs":[{"name":"v","len":2,"is_scale":true,"extra":[{}]}],"measures":[["m",-1e300],["n",3]],"timing":{"other":{"a":1},"cmd_ns":5}})j");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->id, "c");
  EXPECT_EQ(c->log, std::vector<std::string>{"l"});
  ASSERT_EQ(c->vecs.size(), 1u);
  EXPECT_EQ(c->vecs[0].len, 2u);
  EXPECT_TRUE(c->vecs[0].is_scale);
  // Measures travel as [name, value] pairs, and -1e300 comes back exactly.
  EXPECT_EQ(c->measures, (std::vector<Measure>{{"m", -1e300}, {"n", 3.0}}));
  EXPECT_EQ(c->timing.cmd_ns, 5u);

  // Each line breaks one rule: a missing log, a wrong type, a negative len, a duplicate key inside
  // a vector or at the top, a fractional nanosecond count, trailing text, a missing len, a bare
  // array or a truncated object. Every one must fail with ErrorCode::Serialization.
  for (const char* bad :
       {R"j({"id":"a","success":true,"vecs":[]})j", R"j({"id":1,"success":true,"vecs":[],"log":[]})j",
        R"j({"id":"a","success":"yes","vecs":[],"log":[]})j",
        R"j({"id":"a","success":true,"vecs":{},"log":[]})j",
        R"j({"id":"a","success":true,"vecs":[{"name":"x","len":-1,"is_scale":false}],"log":[]})j",
        R"j({"id":"a","success":true,"vecs":[{"name":"x","name":"y","len":1,"is_scale":false}],"log":[]})j",
        R"j({"id":"a","success":true,"vecs":[],"log":[1]})j",
        R"j({"id":"a","success":true,"vecs":[],"log":[],"measures":[["m"]]})j",
        R"j({"id":"a","success":true,"vecs":[],"log":[],"timing":{"cmd_ns":1.5}})j", R"j([])j",
        R"j({"id":"a","success":true,"vecs":[],"log":[]} trailing)j",
        R"j({"id":"a","success":true,"vecs":[{"name":"x","is_scale":false}],"log":[]})j",
        R"j({"id":"a","id":"a","success":true,"vecs":[],"log":[]})j", "{"}) {
    auto d = decode_header(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().code, ErrorCode::Serialization);
  }
}

// plots is written only when it is non-empty. It comes right after the timing object and before
// worker_exits.
TEST(Header, PlotsAfterTimingOnlyWhenThereAreSome) {
  WireHeader h;
  h.id = "p";
  auto none = encode_header(h);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->find("plots"), std::string::npos);
  h.plots = {"tran1", "op1"};
  h.worker_exits = true;
  auto j = encode_header(h);
  ASSERT_TRUE(j.ok());
  EXPECT_NE(j->find(R"j("fs_write_ns":0},"plots":["tran1","op1"],"worker_exits":true})j"), std::string::npos)
      << *j;
  auto back = decode_header(*j);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->plots, (std::vector<std::string>{"tran1", "op1"}));
  // response_from_header carries plots over to the response unchanged.
  EXPECT_EQ(response_from_header(std::move(*back)).plots, h.plots);
  for (const char* bad : {R"j({"id":"a","success":true,"vecs":[],"log":[],"plots":"tran1"})j",
                          R"j({"id":"a","success":true,"vecs":[],"log":[],"plots":[1]})j"})
    EXPECT_FALSE(decode_header(bad).ok()) << bad;
}

// JSON has no NaN or infinity, so both are written as null. Reading null back as a measure gives
// NaN.
TEST(Header, NonFiniteMeasuresSurviveAsNaN) {
  WireHeader h;
  h.id = "m";
  h.measures = {{"ok", 1.5}, {"bad", std::nan("")}, {"big", INFINITY}};
  auto j = encode_header(h);
  ASSERT_TRUE(j.ok());
  EXPECT_NE(j->find(R"j("measures":[["ok",1.5],["bad",null],["big",null]])j"), std::string::npos);
  auto back = decode_header(*j);
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_EQ(back->measures.size(), 3u);
  EXPECT_EQ(back->measures[0].second, 1.5);
  EXPECT_TRUE(std::isnan(back->measures[1].second));
}

// display puts a fixed text before the detail for each code. PoolClosed takes no detail and has
// one fixed message.
TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error(ErrorCode::InitFailed, "x").display(), "ngspice initialization failed: x");
  EXPECT_EQ(Error(ErrorCode::SimulationFailed, "x").display(), "simulation failed: x");
  EXPECT_EQ(Error(ErrorCode::WorkerCrashed, "x").display(), "worker process crashed: x");
  EXPECT_EQ(Error(ErrorCode::Serialization, "x").display(), "serialization error: x");
  EXPECT_EQ(Error(ErrorCode::Io, "x").display(), "I/O error: x");
  EXPECT_EQ(Error(ErrorCode::PoolClosed).display(), "worker pool send failed: all workers are shut down");
  EXPECT_EQ(Error(ErrorCode::LibraryLoad, "x").display(), "failed to load libngspice: x");
}
