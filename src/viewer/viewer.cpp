#include "viewer/viewer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <thread>

#include "base/error.hpp"
#include "viewer/plotly.hpp"
#include "psf/dataset.hpp"
#include "psf/utf8.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/json.hpp"

namespace valko::psf::viewer {

namespace {

// Built into a new string: GCC 12 warns (-Wrestrict, falsely) on std::string::replace
// inlined here.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, at)) {
    out.append(s.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  return out.append(s.substr(at));
}

// Simulators escape angle brackets of bus indices in names ("I\<0\>").
std::string clean_name(std::string_view name) {
  return replace_all(replace_all(name, "\\<", "<"), "\\>", ">");
}

bool is_decodable(Codec c) { return c != Codec::Inline && c != Codec::Unknown; }

// ---------------------------------------------------------------------------- tree

struct Node {
  std::string label, path;
  bool leaf = false;
  std::vector<Node> children;
  const RecordInfo* info = nullptr;  // leaves
};

Node& child_group(Node& parent, std::string_view label, std::string path) {
  for (auto& c : parent.children)
    if (!c.leaf && c.label == label) return c;
  Node g;
  g.label = std::string(label);
  g.path = std::move(path);
  parent.children.push_back(std::move(g));
  return parent.children.back();
}

void sort_tree(Node& n) {
  std::stable_sort(n.children.begin(), n.children.end(), [](const Node& a, const Node& b) {
    if (a.leaf != b.leaf) return !a.leaf;
    return a.label < b.label;  // char_traits<char> compares as unsigned bytes
  });
  for (auto& c : n.children)
    if (!c.leaf) sort_tree(c);
}

Node build_tree(const std::vector<RecordInfo>& infos) {
  Node root;
  root.label = "/";
  Node orphans;
  orphans.label = "(records without names)";
  orphans.path = "__orphan__";
  for (const auto& info : infos) {
    Node leaf;
    leaf.leaf = true;
    leaf.info = &info;
    if (!info.name) {
      leaf.label = "record_0x" + fmt::hex(info.record_id);
      leaf.path = "__orphan__." + leaf.label;
      orphans.children.push_back(std::move(leaf));
      continue;
    }
    const std::string& name = *info.name;
    Node* at = &root;
    std::size_t start = 0;
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
      at = &child_group(*at, std::string_view(name).substr(start, dot - start), name.substr(0, dot));
      start = dot + 1;
    }
    leaf.label = name.substr(start);
    leaf.path = name;
    at->children.push_back(std::move(leaf));
  }
  if (!orphans.children.empty()) root.children.push_back(std::move(orphans));
  sort_tree(root);
  return root;
}

void write_node(std::string& out, const Node& n) {
  out += "{\"label\":";
  json::append_string(out, n.label);
  out += ",\"path\":";
  json::append_string(out, n.path);
  if (!n.leaf) {
    out += ",\"leaf\":false,\"children\":[";
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) out.push_back(',');
      write_node(out, n.children[i]);
    }
    out += "]}";
    return;
  }
  out += ",\"leaf\":true,\"id\":" + std::to_string(n.info->record_id) + ",\"samples\":";
  out += n.info->sample_count ? std::to_string(*n.info->sample_count) : "null";
  out += ",\"codec\":";
  json::append_string(out, codec_json_name(n.info->codec));
  out += ",\"decodable\":";
  out += n.info->decodable ? "true" : "false";
  out += ",\"units\":";
  json::append_string(out, n.info->units);
  out.push_back('}');
}

// ---------------------------------------------------------------------------- requests

std::string error_json(const std::string& text) {
  std::string out = "{\"error\":";
  json::append_string(out, text);
  out.push_back('}');
  return out;
}

// Decimal u64 with an optional leading '+'.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return fmt::parse_u64(s);
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (true) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos) out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A finite binary64 in decimal or exponent form, nothing else.
std::optional<double> parse_finite(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

using Query = std::map<std::string, std::string>;

// Query parameter `name` read as a finite number into `out`, if it is given; false, with
// the error answer in `body`, when it is not a number.
bool query_finite(const Query& q, const char* name, std::optional<double>& out, std::string& body) {
  auto b = q.find(name);
  if (b == q.end()) return true;
  out = parse_finite(b->second);
  if (!out) {
    body = error_json(std::string("invalid ") + name + ": " + b->second);
    return false;
  }
  return true;
}

// "/api/at": the sample at `x`.
Response sample_at_response(ViewerState& st, const Query& q, std::uint64_t id) {
  Response r{200, "application/json", {}, {}};
  std::optional<double> x;
  if (!query_finite(q, "x", x, r.body)) return r;
  if (!x) {
    r.body = error_json("missing 'x' query parameter.");
    return r;
  }
  auto w = wave(st, id);
  r.body = w.ok() ? sample_at_json(*w.value(), *x) : error_json(w.error().display());
  return r;
}

// "/api/wave": every sample, or a view when `px` is given.
Response samples_response(ViewerState& st, const Query& q, std::uint64_t id) {
  Response r{200, "application/json", {}, {}};
  std::optional<double> x0, x1;
  if (!query_finite(q, "x0", x0, r.body) || !query_finite(q, "x1", x1, r.body)) return r;
  std::optional<std::size_t> px;
  if (auto p = q.find("px"); p != q.end()) {
    auto n = fmt::parse_u64(p->second);
    if (!n || *n == 0 || *n > kMaxViewPixels) {
      r.body =
          error_json("invalid px: " + p->second + " (1 to " + std::to_string(kMaxViewPixels) + " columns)");
      return r;
    }
    px = static_cast<std::size_t>(*n);
  }
  if (!px && (x0 || x1)) {
    r.body = error_json("x0 and x1 need px, the pane width in pixels");
    return r;
  }
  if (x0 && x1 && !(*x0 < *x1)) {
    r.body = error_json("x0 must be below x1");
    return r;
  }
  auto w = wave(st, id);
  if (!w.ok()) {
    r.body = error_json(w.error().display());
  } else if (px) {
    auto v = std::make_shared<const WaveView>(wave_view(*w.value(), *px, x0, x1));
    r.source = wave_view_doc(*w.value(), std::move(v));
  } else {
    std::shared_ptr<ViewerState::DocSize> size;
    {
      std::lock_guard<std::mutex> lock(st.cache_mutex);
      auto& slot = st.doc_sizes[id];
      if (!slot) slot = std::make_shared<ViewerState::DocSize>();
      size = slot;
    }
    // Worked out by one request; the others asking for the same record meanwhile wait.
    std::call_once(size->once, [&] { size->bytes = wave_doc_size(*w.value()); });
    r.source = wave_doc(w.value(), size->bytes);
  }
  return r;
}

// "/api/wave" and "/api/at": both name their record by `id`.
Response wave_response(ViewerState& st, std::string_view query, bool at) {
  auto q = parse_query(query);
  auto it = q.find("id");
  Response r{200, "application/json", {}, {}};
  if (it == q.end()) {
    r.body = error_json("missing 'id' query parameter.");
    return r;
  }
  auto id = parse_id(it->second);
  if (!id) {
    r.body = error_json("invalid record id: " + it->second);
    return r;
  }
  return at ? sample_at_response(st, q, *id) : samples_response(st, q, *id);
}

// Shortest decimal that reads back as the same binary64; null when not finite.
void append_exact(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// ---------------------------------------------------------------------------- connections

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

// A read waits at most this long for bytes, a write for progress; then the connection is
// dropped without a response.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// The whole request head must arrive within this time, however the bytes trickle in.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
// The whole response must be taken within this time: a client reading a byte now and then
// would otherwise hold its connection, and the response it holds, for ever.
constexpr auto kResponseTimeout = std::chrono::seconds(120);

enum class ReadStatus { Ok, End, Error, TooLong };

// Line reads over a connection through one 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(tcp::socket& sock)
      : sock_(sock),
        timer_(sock.get_executor()),
        deadline_(std::chrono::steady_clock::now() + kHeadTimeout) {}

  // One line including its '\n' (or up to the end of input). End when nothing was left;
  // TooLong when `max` bytes pass without a line end.
  awaitable<ReadStatus> read_line(std::string& line, std::size_t max) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        timer_.expires_at(std::min(std::chrono::steady_clock::now() + kReadTimeout, deadline_));
        // as_tuple makes an end of input a value, so it wins the race like any read.
        auto got = co_await (sock_.async_read_some(asio::buffer(buf_), as_tuple(use_awaitable)) ||
                             timer_.async_wait(as_tuple(use_awaitable)));
        if (got.index() == 1) co_return ReadStatus::Error;  // timed out
        auto [ec, n] = std::get<0>(got);
        if (ec == asio::error::eof) co_return line.empty() ? ReadStatus::End : ReadStatus::Ok;
        if (ec) co_return ReadStatus::Error;
        pos_ = 0;
        len_ = n;
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (line.size() + take > max) co_return ReadStatus::TooLong;
      line.append(start, take);
      pos_ += take;
      if (nl) co_return ReadStatus::Ok;
    }
  }

 private:
  tcp::socket& sock_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

// The open connections, all on the one connection thread. Past the cap one is dropped for
// a new one: the oldest still sending its request, else the one whose answer has gone
// longest without progress, once that is kStalledAfter. So idle, slow or non-reading
// clients can neither hold threads (there is one for all of them) nor keep others out.
class Tracked;
struct Connections {
  std::size_t open = 0;
  std::list<Tracked*> reading;    // oldest first
  std::list<Tracked*> answering;  // least recent progress first

  // Drops a connection as above; false when none may be dropped.
  bool evict();
};

// Registers a connection for its lifetime, as reading until its request is in, then as
// answering.
class Tracked {
 public:
  Tracked(Connections& c, tcp::socket& sock) : c_(c), sock_(sock) {
    ++c_.open;
    it_ = c_.reading.insert(c_.reading.end(), this);
  }
  ~Tracked() {
    leave();
    --c_.open;
  }
  void done_reading() {
    if (state_ != State::Reading) return;
    leave();
    state_ = State::Answering;
    it_ = c_.answering.insert(c_.answering.end(), this);
    since_ = std::chrono::steady_clock::now();
  }
  // The client took some of the answer: it goes to the back of the queue for dropping.
  void progressed() {
    if (state_ != State::Answering) return;
    c_.answering.splice(c_.answering.end(), c_.answering, it_);
    since_ = std::chrono::steady_clock::now();
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  friend struct Connections;
  enum class State { Reading, Answering, Dropped };
  void leave() {
    if (state_ == State::Reading) c_.reading.erase(it_);
    if (state_ == State::Answering) c_.answering.erase(it_);
    state_ = State::Dropped;
  }
  void drop() {
    leave();
    asio::error_code ignored;
    sock_.close(ignored);  // its pending read or write ends with an error, and so does the connection
  }
  Connections& c_;
  tcp::socket& sock_;
  std::list<Tracked*>::iterator it_;
  State state_ = State::Reading;
  std::chrono::steady_clock::time_point since_;
};

bool Connections::evict() {
  if (!reading.empty()) {
    reading.front()->drop();
    return true;
  }
  if (!answering.empty() && std::chrono::steady_clock::now() - answering.front()->since_ >= kStalledAfter) {
    answering.front()->drop();
    return true;
  }
  return false;
}

awaitable<bool> write_all(tcp::socket& sock, Tracked& tracked, asio::steady_timer& timer,
                          std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    timer.expires_at(std::min(std::chrono::steady_clock::now() + kWriteTimeout, deadline));
    auto got = co_await (sock.async_write_some(asio::buffer(data), as_tuple(use_awaitable)) ||
                         timer.async_wait(as_tuple(use_awaitable)));
    if (got.index() == 1) co_return false;  // no progress in time
    auto [ec, n] = std::get<0>(got);
    if (ec || n == 0) co_return false;
    tracked.progressed();
    data.remove_prefix(n);
  }
  co_return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A named coroutine, not a capturing lambda handed to co_spawn: GCC 12 destroys the
// captures of such a lambda twice (a double free under ASan).
awaitable<Response> answer(std::shared_ptr<ViewerState> st, std::string method, std::string target) {
  co_return respond(*st, method, target);
}

// One request, one response, then the connection closes. The answer is computed on the
// worker pool: decoding a large record must not hold up the other connections.
awaitable<void> handle_connection(tcp::socket sock, std::shared_ptr<ViewerState> st, asio::thread_pool& work,
                                  Connections& conns) {
  Tracked tracked(conns, sock);
  LineReader reader(sock);
  std::string line;
  if (co_await reader.read_line(line, kMaxRequestLine) != ReadStatus::Ok) co_return;
  if (utf8_check(line)) co_return;
  while (!line.empty() && is_space(line.back())) line.pop_back();
  std::vector<std::string_view> words;
  std::string_view rest(line);
  while (true) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t n = 0;
    while (n < rest.size() && !is_space(rest[n])) ++n;
    words.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  std::string method(words.empty() ? std::string_view() : words[0]);
  std::string target(words.size() > 1 ? words[1] : std::string_view("/"));

  std::size_t header_budget = kMaxHeaderBytes;
  std::string header;
  std::optional<std::string> host;
  int hosts = 0;
  while (true) {
    auto s = co_await reader.read_line(header, header_budget);
    if (s == ReadStatus::End) break;
    if (s != ReadStatus::Ok || utf8_check(header)) co_return;
    header_budget -= header.size();
    if (header == "\n" || header == "\r\n") break;
    auto colon = header.find(':');
    if (colon != std::string::npos && fmt::iequals_ascii(std::string_view(header).substr(0, colon), "host")) {
      std::string_view v = std::string_view(header).substr(colon + 1);
      while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
      while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
      host = std::string(v);
      ++hosts;
    }
  }
  tracked.done_reading();

  Response r;
  if (hosts != 1 || !host_allowed(*host, st->port)) {
    r = host_refusal(hosts == 1 ? std::optional<std::string_view>(*host) : std::nullopt, hosts, st->port);
  } else {
    r = co_await asio::co_spawn(work, answer(st, std::move(method), std::move(target)), use_awaitable);
  }
  std::string head = response_head(r);
  asio::steady_timer timer(sock.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + kResponseTimeout;
  bool sent = co_await write_all(sock, tracked, timer, head, deadline);
  if (sent && !r.source) sent = co_await write_all(sock, tracked, timer, r.body, deadline);
  if (sent && r.source) {
    // Made as the client takes it: one piece at a time is all this connection holds.
    std::string piece;
    for (;;) {
      std::string_view next = r.source->next(piece, kResponsePiece);
      if (next.empty() || !co_await write_all(sock, tracked, timer, next, deadline)) break;
    }
  }
  asio::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> connection(tcp::socket sock, std::shared_ptr<ViewerState> st, asio::thread_pool& work,
                           Connections& conns) {
  try {
    co_await handle_connection(std::move(sock), std::move(st), work, conns);
  } catch (...) {
    // Out of memory while answering: drop this connection, keep the server.
  }
}

bool out_of_resources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ViewerState> st,
                            asio::thread_pool& work) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  Connections conns;
  while (true) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // A connection is waiting. At the cap, make room for it (Connections::evict); when no
    // open one may be dropped yet, look again shortly. Room is made only for a connection
    // that is there: made ahead, it would go to the newest one, still reading its request.
    if (!ec && conns.open >= kMaxConnections && !conns.evict()) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // accept4 rather than async_accept: connections must be close-on-exec like the
    // listener, or a child process started meanwhile (a simulation worker) would hold
    // them open and the browser would never see the response end.
    int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (ec || out_of_resources(errno)) {  // don't spin while out of descriptors
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(as_tuple(use_awaitable));
      }
      continue;
    }
    tcp::socket sock(ex);
    asio::error_code assigned;
    sock.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(ex, connection(std::move(sock), st, work, conns), asio::detached);
  }
}

}  // namespace

const char* codec_json_name(Codec c) {
  switch (c) {
    case Codec::Inline: return "inline";
    case Codec::StandalonePair: return "standalone-pair";
    case Codec::StandaloneBloscTime: return "standalone-blosc-time";
    case Codec::StandaloneRawTime: return "standalone-raw-time";
    case Codec::BackReferenced: return "back-ref";
    case Codec::BackReferencedImplicit: return "back-ref-implicit";
    case Codec::BackReferencedRaw: return "back-ref-raw";
    case Codec::Aliased: return "aliased";
    case Codec::Unknown: return "unknown";
  }
  return "unknown";
}

std::vector<RecordInfo> record_infos(const NgpsfFile& ngpsf, const PsfFile* companion) {
  struct Named {
    std::string name, units;
  };
  std::map<std::uint32_t, Named> by_id;
  // Metadata files of today's runs say where each trace's record stands in the companion
  // (the offset of the 0 byte before its tag); that beats every other rule.
  std::map<std::uint64_t, Named> by_offset;
  std::vector<Named> listed;
  if (companion) {
    for (const auto& t : psfxl_traces(*companion)) {
      Named n{clean_name(t.ref->name), units_of(*companion, *t.ref)};
      listed.push_back(n);
      // A member of a group of several is known by "<group>.<member>".
      if (t.group && t.group->members.size() > 1) n.name = clean_name(t.group->name + "." + t.ref->name);
      if (t.ref->psfxl) by_offset[t.ref->psfxl->offset + 1] = n;
      by_id[t.id] = std::move(n);
    }
  }
  std::vector<RecordInfo> out;
  auto records = ngpsf.parse_data_records();
  out.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const auto& rec = records[k];
    RecordInfo info;
    info.record_id = rec.record_id;
    info.codec = rec.codec;
    info.codec_byte = rec.codec_byte;
    info.decodable = is_decodable(rec.codec);
    if (auto n = rec.sample_count()) info.sample_count = static_cast<std::uint32_t>(*n);
    auto located = by_offset.find(rec.tag->offset);
    auto named =
        rec.record_id <= UINT32_MAX ? by_id.find(static_cast<std::uint32_t>(rec.record_id)) : by_id.end();
    const Named* n = located != by_offset.end() ? &located->second
                     : !by_offset.empty()       ? nullptr
                     : named != by_id.end()     ? &named->second
                     : k < listed.size()        ? &listed[k]
                                                : nullptr;
    if (n) {
      info.name = n->name;
      info.units = n->units;
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordInfo& a, const RecordInfo& b) { return a.record_id < b.record_id; });
  return out;
}

std::optional<PsfFile> metadata_beside(const NgpsfFile& ngpsf) {
  std::optional<std::string> meta = psfxl_metadata_path(ngpsf.path);
  if (!meta) return std::nullopt;
  auto bytes = read_whole_file(*meta);
  if (!bytes.ok()) return std::nullopt;
  auto file = PsfFile::from_bytes(*meta, std::move(bytes).value());
  if (!file.ok()) return std::nullopt;
  return std::move(file).value();
}

std::string tree_json(const ViewerState& st) {
  Node root = build_tree(st.records);
  std::size_t decodable = 0;
  for (const auto& r : st.records) decodable += r.decodable;
  std::string out;
  out.reserve(64 * 1024);
  out += "{\"path\":";
  json::append_string(out, st.path);
  out += ",\"total_signals\":" + std::to_string(st.records.size()) +
         ",\"decodable\":" + std::to_string(decodable) + ",\"file_size_mb\":";
  json::append_f64(out, static_cast<double>(st.ngpsf.data.size()) / 1048576.0);
  out += ",\"root\":";
  write_node(out, root);
  out.push_back('}');
  return out;
}

Result<std::shared_ptr<const Wave>> wave(ViewerState& st, std::uint64_t record_id) {
  {
    std::unique_lock<std::mutex> lock(st.cache_mutex);
    while (true) {
      auto it = st.cache.find(record_id);
      if (it != st.cache.end()) return it->second;
      if (!st.decoding.contains(record_id)) break;
      st.cache_changed.wait(lock);  // another thread is decoding it; that ends soon enough
    }
    st.decoding.insert(record_id);
  }
  // Decoded without the lock, so that requests for other records go on meanwhile. Whatever
  // way this ends (a failure, out of memory), the record is no longer being decoded and its
  // waiters wake: after a failure they try themselves and meet the same error.
  std::shared_ptr<const Wave> shared;
  struct Finish {
    ViewerState& st;
    std::uint64_t id;
    const std::shared_ptr<const Wave>& w;
    ~Finish() {
      std::lock_guard<std::mutex> lock(st.cache_mutex);
      st.decoding.erase(id);
      if (w && st.cache.emplace(id, w).second) st.cached_bytes += wave_bytes(w->time.size());
      st.cache_changed.notify_all();
    }
  } finish{st, record_id, shared};
  VALKO_TRY(tv, st.ngpsf.decode_waveform(record_id));
  auto w = std::make_shared<Wave>();
  w->time = std::move(tv.first);
  w->values = std::move(tv.second);
  w->summarise();
  shared = std::move(w);
  return std::shared_ptr<const Wave>(shared);  // a copy: `finish` still reads `shared`
}

std::string cache_json(ViewerState& st) {
  std::lock_guard<std::mutex> lock(st.cache_mutex);
  std::string out = "{\"decoded\":[";
  bool first = true;
  for (const auto& [id, w] : st.cache) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(id);
  }
  out += "],\"decoding\":[";
  first = true;
  for (std::uint64_t id : st.decoding) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(id);
  }
  out += "],\"bytes\":" + std::to_string(st.cached_bytes) + "}";
  return out;
}

std::size_t wave_bytes(std::size_t samples) { return samples * 16 + samples / Wave::kBlock * 3; }

Result<std::size_t> decode_ahead_budget() {
  if (const char* v = std::getenv(kDecodeAheadEnvVar); v && *v) {
    auto mb = fmt::parse_u64(v);
    if (!mb || *mb > (std::size_t{1} << 40))
      return err(psf_error::format(std::string(kDecodeAheadEnvVar) + ": \"" + fmt::utf8_lossy(v) +
                                   "\" is not a number of mebibytes"));
    return static_cast<std::size_t>(*mb) << 20;
  }
  constexpr std::size_t kCap = std::size_t{2} << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kCap / 4;
  return std::min(kCap, static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page));
}

namespace {

void decode_ahead(ViewerState& st, std::size_t budget) {
  std::vector<const RecordInfo*> order;
  for (const auto& r : st.records)
    if (r.decodable && r.sample_count) order.push_back(&r);
  // Largest first: those are the ones a viewer would wait for; small ones decode at once.
  std::stable_sort(order.begin(), order.end(), [](const RecordInfo* a, const RecordInfo* b) {
    return *a->sample_count > *b->sample_count;
  });
  for (const RecordInfo* r : order) {
    {
      std::lock_guard<std::mutex> lock(st.cache_mutex);
      if (st.stop_decoding_ahead) return;
      // Already there, or being decoded for a request: nothing to do.
      if (st.cache.contains(r->record_id) || st.decoding.contains(r->record_id)) continue;
      if (st.cached_bytes + wave_bytes(*r->sample_count) > budget) continue;
    }
    try {
      (void)wave(st, r->record_id);  // a record that fails to decode says so when asked for
    } catch (...) {
      return;  // out of memory: leave the rest to the requests
    }
  }
}

}  // namespace

DecodeAhead::DecodeAhead(std::shared_ptr<ViewerState> state, std::size_t budget) : state_(std::move(state)) {
  thread_ = std::thread([st = state_, budget] { decode_ahead(*st, budget); });
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(state_->cache_mutex);
    state_->stop_decoding_ahead = true;
  }
  state_->cache_changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

using NumberForm = void (*)(std::string&, double);

// A JSON document of short texts and long lists of numbers, the numbers written only as
// the document is sent.
class JsonDoc final : public BodySource {
 public:
  // A text, then numbers separated by commas.
  struct Part {
    std::string text;
    const double* numbers = nullptr;
    std::size_t count = 0;
  };
  // `keep` owns the numbers; `size` is the document's length when known.
  JsonDoc(std::shared_ptr<const void> keep, NumberForm form, std::vector<Part> parts,
          std::optional<std::size_t> size)
      : keep_(std::move(keep)), form_(form), parts_(std::move(parts)) {
    size_ = size ? *size : computed_size();
  }
  std::size_t size() const override { return size_; }
  std::string_view next(std::string& scratch, std::size_t max) override {
    scratch.clear();
    while (part_ < parts_.size() && scratch.size() < max) {
      const Part& p = parts_[part_];
      if (text_at_ < p.text.size()) {
        std::string_view text = std::string_view(p.text).substr(text_at_, max - scratch.size());
        scratch += text;
        text_at_ += text.size();
        continue;
      }
      for (; index_ < p.count && scratch.size() < max; ++index_) {
        if (index_) scratch.push_back(',');
        form_(scratch, p.numbers[index_]);
      }
      if (index_ == p.count) {
        ++part_;
        text_at_ = 0;
        index_ = 0;
      }
    }
    return scratch;
  }

 private:
  std::size_t computed_size() const {
    std::size_t n = 0;
    std::string one;
    for (const Part& p : parts_) {
      n += p.text.size() + (p.count ? p.count - 1 : 0);
      for (std::size_t i = 0; i < p.count; ++i) {
        one.clear();
        form_(one, p.numbers[i]);
        n += one.size();
      }
    }
    return n;
  }

  std::shared_ptr<const void> keep_;
  NumberForm form_;
  std::vector<Part> parts_;
  std::size_t size_ = 0;
  std::size_t part_ = 0, text_at_ = 0, index_ = 0;
};

class OwnedText final : public BodySource {
 public:
  explicit OwnedText(std::string text) : text_(std::move(text)) {}
  std::size_t size() const override { return text_.size(); }
  std::string_view next(std::string&, std::size_t max) override {
    std::string_view piece = std::string_view(text_).substr(at_, max);
    at_ += piece.size();
    return piece;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class TextSource final : public BodySource {
 public:
  explicit TextSource(std::string_view text) : rest_(text), size_(text.size()) {}
  std::size_t size() const override { return size_; }
  std::string_view next(std::string&, std::size_t max) override {
    std::string_view piece = rest_.substr(0, max);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
  std::size_t size_;
};

std::vector<JsonDoc::Part> wave_parts(const Wave& w) {
  std::string n = std::to_string(w.time.size());
  std::string tail = "],\"total\":" + n + ",\"shown\":" + n + ",\"x_total_min\":";
  json::append_f64(tail, w.time.empty() ? 0.0 : w.time.front());
  tail += ",\"x_total_max\":";
  json::append_f64(tail, w.time.empty() ? 0.0 : w.time.back());
  tail += ",\"y_min\":";
  json::append_f64(tail, w.vmin);
  tail += ",\"y_max\":";
  json::append_f64(tail, w.vmax);
  tail.push_back('}');
  return {{"{\"x\":[", w.time.data(), w.time.size()},
          {"],\"y\":[", w.values.data(), w.values.size()},
          {std::move(tail)}};
}

// A pointer that owns nothing, for documents of data the caller keeps alive.
template <class T>
std::shared_ptr<const T> borrowed(const T& x) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), &x);
}

}  // namespace

std::string drain(BodySource& source) {
  std::string out, piece;
  out.reserve(source.size());
  for (std::string_view p; !(p = source.next(piece, kResponsePiece)).empty();) out += p;
  return out;
}

std::shared_ptr<BodySource> text_source(std::string_view text) { return std::make_shared<TextSource>(text); }

std::size_t wave_doc_size(const Wave& w) {
  return JsonDoc(nullptr, json::append_f64, wave_parts(w), std::nullopt).size();
}

std::shared_ptr<BodySource> wave_doc(std::shared_ptr<const Wave> w, std::size_t size) {
  auto parts = wave_parts(*w);
  return std::make_shared<JsonDoc>(std::move(w), json::append_f64, std::move(parts), size);
}

std::string wave_json(const Wave& w) { return drain(*wave_doc(borrowed(w), wave_doc_size(w))); }

namespace {

// Smallest and largest value among samples [from, to), NaN passed over: their positions
// (the first of them when none is a number) and whether a NaN was seen.
struct Extremes {
  std::size_t imin, imax;
  bool nan = false;
};

void scan_samples(const double* y, std::size_t from, std::size_t to, Extremes& e) {
  for (std::size_t i = from; i < to; ++i) {
    double val = y[i];
    if (val != val) {
      e.nan = true;
      continue;
    }
    if (!(y[e.imin] <= val)) e.imin = i;  // also moves off a NaN at the start
    if (!(y[e.imax] >= val)) e.imax = i;
  }
}

Extremes extremes(const Wave& w, std::size_t from, std::size_t to) {
  const double* y = w.values.data();
  constexpr std::size_t B = Wave::kBlock;
  Extremes e{from, from};
  std::size_t b0 = (from + B - 1) / B, b1 = to / B;
  if (b0 >= b1) {
    scan_samples(y, from, to, e);
    return e;
  }
  scan_samples(y, from, b0 * B, e);
  for (std::size_t b = b0; b < b1; ++b) {
    std::size_t base = b * B;
    e.nan = e.nan || w.block_nan[b];
    double lo = y[base + w.block_min[b]], hi = y[base + w.block_max[b]];
    if (lo == lo && !(y[e.imin] <= lo)) e.imin = base + w.block_min[b];
    if (hi == hi && !(y[e.imax] >= hi)) e.imax = base + w.block_max[b];
  }
  scan_samples(y, b1 * B, to, e);
  return e;
}

}  // namespace

namespace {

struct Summary {
  double vmin = INFINITY, vmax = -INFINITY;
  bool sorted = true;
};

// The summary of blocks [b0, b1): their extremes into the block arrays, and their value
// range and time order.
Summary summarise_blocks(Wave& w, std::size_t b0, std::size_t b1) {
  const std::size_t n = w.values.size(), full = n / Wave::kBlock, nt = w.time.size();
  const double* y = w.values.data();
  const double* t = w.time.data();
  Summary s;
  for (std::size_t b = b0; b < b1; ++b) {
    const std::size_t from = b * Wave::kBlock, to = std::min(n, from + Wave::kBlock);
    // As scan_samples, with the extremes held in registers.
    std::size_t imin = from, imax = from;
    double lo = y[from], hi = y[from];
    bool nan = false;
    for (std::size_t i = from; i < to; ++i) {
      const double v = y[i];
      if (v != v) {
        nan = true;
        continue;
      }
      if (!(lo <= v)) {  // also moves off a NaN at the start
        lo = v;
        imin = i;
      }
      if (!(hi >= v)) {
        hi = v;
        imax = i;
      }
    }
    if (b < full) {
      w.block_min[b] = static_cast<std::uint8_t>(imin - from);
      w.block_max[b] = static_cast<std::uint8_t>(imax - from);
      w.block_nan[b] = nan;
    }
    // The block's extremes bound its finite values, unless they are infinite.
    if (std::isfinite(lo) && std::isfinite(hi)) {
      s.vmin = std::min(s.vmin, lo);
      s.vmax = std::max(s.vmax, hi);
    } else {
      for (std::size_t i = from; i < to; ++i)
        if (std::isfinite(y[i])) {
          s.vmin = std::min(s.vmin, y[i]);
          s.vmax = std::max(s.vmax, y[i]);
        }
    }
    // Each block compares its first sample with the one before it, so blocks summarised
    // apart still see every neighbouring pair.
    for (std::size_t i = std::max<std::size_t>(from, 1); s.sorted && i < to && i < nt; ++i)
      s.sorted = !(t[i] < t[i - 1]);
  }
  return s;
}

// Records from this many samples are summarised in two halves on two threads.
constexpr std::size_t kParallelSummary = std::size_t{1} << 20;

}  // namespace

void Wave::summarise() {
  // One pass over both streams: a decoded record is read once more, not four times.
  const std::size_t n = values.size(), blocks = (n + kBlock - 1) / kBlock;
  block_min.assign(n / kBlock, 0);
  block_max.assign(n / kBlock, 0);
  block_nan.assign(n / kBlock, 0);
  const std::size_t mid = n >= kParallelSummary ? blocks / 2 : blocks;
  std::optional<std::future<Summary>> second;
  if (mid < blocks) {
    try {
      second = std::async(std::launch::async,
                          [this, mid, blocks] { return summarise_blocks(*this, mid, blocks); });
    } catch (...) {
      second.reset();  // no thread to be had: one after the other
    }
  }
  Summary s = summarise_blocks(*this, 0, mid);
  if (mid < blocks) {
    Summary r = second ? second->get() : summarise_blocks(*this, mid, blocks);
    s = {std::min(s.vmin, r.vmin), std::max(s.vmax, r.vmax), s.sorted && r.sorted};
  }
  vmin = s.vmin;
  vmax = s.vmax;
  sorted = s.sorted;
}

WaveView wave_view(const Wave& w, std::size_t px, std::optional<double> x0, std::optional<double> x1) {
  WaveView v;
  const std::size_t n = w.time.size();
  const double* t = w.time.data();
  const double* y = w.values.data();
  v.x0 = x0 ? *x0 : (n ? t[0] : 0.0);
  v.x1 = x1 ? *x1 : (n ? t[n - 1] : 0.0);
  // The samples in [x0, x1] and one more on each side; all of them when time is not
  // ordered (no range can be cut out then).
  std::size_t lo = 0, hi = n;
  if (w.sorted && n) {
    lo = static_cast<std::size_t>(std::lower_bound(t, t + n, v.x0) - t);
    hi = static_cast<std::size_t>(std::upper_bound(t, t + n, v.x1) - t);
    lo = lo > 0 ? lo - 1 : 0;
    hi = std::min(n, hi + 1);
    if (lo > hi) lo = hi;
  }
  if (hi - lo <= 2 * px) {
    v.x.assign(t + lo, t + hi);
    v.y.assign(y + lo, y + hi);
    return v;
  }
  v.exact = false;
  v.x.reserve(4 * px + 2);
  v.y.reserve(4 * px + 2);
  auto emit = [&v, t, y](std::size_t i) {
    v.x.push_back(t[i]);
    v.y.push_back(y[i]);
  };
  // Column c holds the samples from first[c] to first[c + 1]: by time when it is ordered,
  // else by position.
  auto first = [&](std::size_t c) -> std::size_t {
    if (c >= px) return hi;
    if (!w.sorted) return lo + (hi - lo) * c / px;
    double edge = v.x0 + (v.x1 - v.x0) * static_cast<double>(c) / static_cast<double>(px);
    return std::max(lo, static_cast<std::size_t>(std::lower_bound(t + lo, t + hi, edge) - t));
  };
  std::size_t from = lo;
  if (w.sorted && lo < hi && t[lo] < v.x0) emit(from++);  // the sample before the range
  std::size_t last = hi;
  if (w.sorted && lo < hi && t[hi - 1] > v.x1) --last;  // the sample after it, emitted at the end
  const std::size_t start = from;
  for (std::size_t c = 0; c < px && from < last; ++c) {
    std::size_t to = c + 1 == px ? last : std::min(last, std::max(from, first(c + 1)));
    if (to == from) continue;
    Extremes e = extremes(w, from, to);
    // The edges of the range come along too, so the line reaches them.
    std::size_t picks[4] = {std::min(e.imin, e.imax), std::max(e.imin, e.imax), from == start ? from : e.imin,
                            to == last ? to - 1 : e.imax};
    std::sort(picks, picks + 4);
    for (int k = 0; k < 4; ++k)
      if (k == 0 || picks[k] != picks[k - 1]) emit(picks[k]);
    if (e.nan) {  // a break in the line stays visible
      v.x.push_back(t[to - 1]);
      v.y.push_back(NAN);
    }
    from = to;
  }
  if (last < hi) emit(last);
  return v;
}

std::shared_ptr<BodySource> wave_view_doc(const Wave& w, std::shared_ptr<const WaveView> v) {
  std::string tail = "],\"total\":" + std::to_string(w.time.size()) +
                     ",\"shown\":" + std::to_string(v->x.size()) +
                     ",\"exact\":" + (v->exact ? "true" : "false") + ",\"x0\":";
  append_exact(tail, v->x0);
  tail += ",\"x1\":";
  append_exact(tail, v->x1);
  tail += ",\"x_total_min\":";
  append_exact(tail, w.time.empty() ? 0.0 : w.time.front());
  tail += ",\"x_total_max\":";
  append_exact(tail, w.time.empty() ? 0.0 : w.time.back());
  tail += ",\"y_min\":";
  append_exact(tail, w.vmin);
  tail += ",\"y_max\":";
  append_exact(tail, w.vmax);
  tail.push_back('}');
  auto parts = [&v, &tail] {
    return std::vector<JsonDoc::Part>{
        {"{\"x\":[", v->x.data(), v->x.size()}, {"],\"y\":[", v->y.data(), v->y.size()}, {tail}};
  };
  // A view is small as a rule (a few points per pixel column): made whole in one pass,
  // instead of once to learn its length and again as it is sent. Only a wide one is
  // sent in pieces, keeping its points (all it needs of the wave).
  std::string whole;
  JsonDoc(nullptr, append_exact, parts(), std::size_t{0}).next(whole, SIZE_MAX);
  if (whole.size() <= kWholeBody) return std::make_shared<OwnedText>(std::move(whole));
  std::size_t size = whole.size();
  whole = std::string();
  return std::make_shared<JsonDoc>(std::move(v), append_exact, parts(), size);
}

std::string wave_view_json(const Wave& w, const WaveView& v) { return drain(*wave_view_doc(w, borrowed(v))); }

std::string sample_at_json(const Wave& w, double x) {
  const std::size_t n = w.time.size();
  if (n == 0) return error_json("the record holds no samples");
  std::size_t best = 0;
  if (w.sorted) {
    std::size_t i =
        static_cast<std::size_t>(std::lower_bound(w.time.begin(), w.time.end(), x) - w.time.begin());
    best = i >= n ? n - 1 : i;
    if (i > 0 && (i >= n || x - w.time[i - 1] <= w.time[i] - x)) best = i - 1;
  } else {
    for (std::size_t i = 1; i < n; ++i)
      if (std::fabs(w.time[i] - x) < std::fabs(w.time[best] - x)) best = i;
  }
  std::string out = "{\"i\":" + std::to_string(best) + ",\"x\":";
  append_exact(out, w.time[best]);
  out += ",\"y\":";
  append_exact(out, w.values[best]);
  out.push_back('}');
  return out;
}

std::string url_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexval(text[i + 1]) >= 0 && hexval(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return fmt::utf8_lossy(bytes);
}

Response respond(ViewerState& st, std::string_view method, std::string_view target) {
  if (method != "GET") return {405, "text/plain", "method not allowed", {}};
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The server's own texts are sent from where it keeps them, not copied per connection.
  if (path == "/" || path == "/index.html")
    return {200, "text/html; charset=utf-8", {}, text_source(st.page)};
  if (path == "/api/tree") return {200, "application/json", {}, text_source(st.tree)};
  if (path == "/api/wave") return wave_response(st, query, false);
  if (path == "/api/at") return wave_response(st, query, true);
  if (path == "/api/cache") return {200, "application/json", cache_json(st), {}};
  if (st.plotly_js && path == kLocalPlotlyPath)
    return {200, "text/javascript; charset=utf-8", {}, text_source(*st.plotly_js)};
  return {404, "text/plain", "not found", {}};
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!fmt::starts_with_ascii_ci(host, name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return port == 80;
    if (rest.front() != ':') continue;
    auto p = fmt::parse_u64(rest.substr(1));
    return p && *p == port;
  }
  return false;
}

Response host_refusal(std::optional<std::string_view> host, int count, std::uint16_t port) {
  std::string p = std::to_string(port);
  std::string why = count == 0  ? "the request names no Host"
                    : count > 1 ? "the request names more than one Host"
                                : "the request is addressed to Host \"" + std::string(*host) + "\"";
  return {403,
          "text/plain",
          "forbidden: " + why + "; this viewer answers only requests addressed to 127.0.0.1:" + p +
              ", localhost:" + p + " or [::1]:" + p + " (a guard against pages of other sites reaching it)\n",
          {}};
}

std::string response_head(const Response& r) {
  const char* reason = r.status == 200   ? "OK"
                       : r.status == 403 ? "Forbidden"
                       : r.status == 404 ? "Not Found"
                       : r.status == 405 ? "Method Not Allowed"
                                         : "Status";
  return "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\nContent-Type: " + r.content_type +
         "\r\nContent-Length: " + std::to_string(r.body_size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

Status<> serve(NgpsfFile ngpsf, std::optional<PsfFile> companion, std::uint16_t port,
               const std::function<bool()>& interrupted) {
  VALKO_TRY(local_js, local_plotly_js());
  VALKO_TRY(ahead_budget, decode_ahead_budget());
  // Without a companion given, the metadata file the `.psfxl` file accompanies names it.
  if (!companion) companion = metadata_beside(ngpsf);
  auto st = std::make_shared<ViewerState>();
  st->records = record_infos(ngpsf, companion ? &*companion : nullptr);
  st->path = ngpsf.path;
  st->ngpsf = std::move(ngpsf);
  st->tree = tree_json(*st);
  st->plotly_js = std::move(local_js);
  st->page = page_html(st->plotly_js ? kLocalPlotlyPath : kPlotlyCdnUrl);

  auto bind_error = [&](int e) {
    return err(psf_error::format("bind 127.0.0.1:" + std::to_string(port) + " failed: " + os_error_text(e)));
  };
  // One thread runs all connections; the answers are computed on `work`.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  // Made here rather than by Asio so that it is close-on-exec from the start.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return bind_error(errno);
  asio::error_code ec;
  acceptor.assign(tcp::v4(), listener, ec);
  if (ec) {
    ::close(listener);
    return bind_error(ec.value());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return bind_error(ec.value());
  acceptor.listen(128, ec);
  if (ec) return bind_error(ec.value());
  std::uint16_t bound = acceptor.local_endpoint(ec).port();
  st->port = bound;

  std::size_t named = 0, decodable = 0;
  for (const auto& r : st->records) {
    named += r.name.has_value();
    decodable += r.decodable;
  }
  // Decoding ahead starts once the port is ours; it stops with the server, after the
  // record at hand.
  std::optional<DecodeAhead> ahead;
  try {
    if (ahead_budget > 0) ahead.emplace(st, ahead_budget);
  } catch (...) {
    // No thread to be had: every record is decoded when first asked for.
  }

  std::string banner = "PSFXL viewer → http://127.0.0.1:" + std::to_string(bound) + "/  (" +
                       std::to_string(st->records.size()) + " records, " + std::to_string(named) +
                       " named, " + std::to_string(decodable) + " decodable)\n";
  std::fwrite(banner.data(), 1, banner.size(), stderr);
  std::fflush(stderr);

  // Declared after io_context: destroyed first, so answers still being computed finish
  // before the connections waiting for them are torn down with io_context.
  std::optional<asio::thread_pool> work;
  std::thread runner;
  try {
    work.emplace(std::max(2u, std::thread::hardware_concurrency()));
    asio::co_spawn(io, accept_loop(acceptor, st, *work), asio::detached);
    runner = std::thread([&io] { io.run(); });
  } catch (...) {
    return err(psf_error::format("failed to spawn thread"));
  }
  if (!interrupted) {
    runner.join();  // the accept loop never ends
    return Unit{};
  }
  while (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  io.stop();
  runner.join();
  return Unit{};
}

}  // namespace valko::psf::viewer
