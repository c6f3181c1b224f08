#include "viewer/viewer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "viewer/plotly.hpp"
#include "psf/utf8.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/json.hpp"

namespace valko::psf::viewer {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Simulators escape angle brackets of bus indices in names ("I\<0\>").
std::string clean_name(std::string_view name) {
  std::string s(name);
  replace_all(s, "\\<", "<");
  replace_all(s, "\\>", ">");
  return s;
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

Response wave_response(ViewerState& st, std::string_view query) {
  auto q = parse_query(query);
  auto it = q.find("id");
  Response r{200, "application/json", {}};
  if (it == q.end()) {
    r.body = error_json("missing 'id' query parameter.");
    return r;
  }
  auto id = parse_id(it->second);
  if (!id) {
    r.body = error_json("invalid record id: " + it->second);
    return r;
  }
  auto w = wave(st, *id);
  r.body = w.ok() ? wave_json(*w.value()) : error_json(w.error().display());
  return r;
}

// ---------------------------------------------------------------------------- connections

enum class ReadStatus { Ok, End, Error, TooLong };

// Line reads over a socket through one 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line including its '\n' (or up to the end of input). End when nothing was left;
  // TooLong when `max` bytes pass without a line end.
  ReadStatus read_line(std::string& line, std::size_t max) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        ssize_t n;
        do n = ::recv(fd_, buf_, sizeof buf_, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return ReadStatus::Error;
        if (n == 0) return line.empty() ? ReadStatus::End : ReadStatus::Ok;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (line.size() + take > max) return ReadStatus::TooLong;
      line.append(start, take);
      pos_ += take;
      if (nl) return ReadStatus::Ok;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);  // a closed peer must not raise SIGPIPE
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void handle_connection(int fd, const std::shared_ptr<ViewerState>& st) {
  LineReader reader(fd);
  std::string line;
  if (reader.read_line(line, kMaxRequestLine) != ReadStatus::Ok) return;
  if (utf8_check(line)) return;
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
  while (true) {
    auto s = reader.read_line(header, header_budget);
    if (s == ReadStatus::End) break;
    if (s != ReadStatus::Ok || utf8_check(header)) return;
    header_budget -= header.size();
    if (header == "\n" || header == "\r\n") break;
  }

  Response r = respond(*st, method, target);
  std::string head = response_head(r);
  if (write_all(fd, head.data(), head.size())) write_all(fd, r.body.data(), r.body.size());
  ::shutdown(fd, SHUT_WR);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
  std::map<std::uint32_t, std::string> by_id;
  std::vector<std::string> listed;
  if (companion) {
    for (const auto& t : companion->traces) {
      if (!t.is_group()) {
        by_id[t.trace().id] = clean_name(t.trace().name);
        continue;
      }
      const auto& g = t.group();
      if (g.members.size() == 1) {
        by_id[g.id] = clean_name(g.members[0].name);
      } else {
        for (const auto& m : g.members) by_id[m.id] = clean_name(g.name + "." + m.name);
      }
    }
    for (auto n : companion->signal_names()) listed.push_back(clean_name(n));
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
    auto named = rec.record_id <= UINT32_MAX ? by_id.find(static_cast<std::uint32_t>(rec.record_id)) : by_id.end();
    if (named != by_id.end()) {
      info.name = named->second;
    } else if (k < listed.size()) {
      info.name = listed[k];
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordInfo& a, const RecordInfo& b) { return a.record_id < b.record_id; });
  return out;
}

std::string tree_json(const ViewerState& st) {
  Node root = build_tree(st.records);
  std::size_t decodable = 0;
  for (const auto& r : st.records) decodable += r.decodable;
  std::string out;
  out.reserve(64 * 1024);
  out += "{\"path\":";
  json::append_string(out, st.path);
  out += ",\"total_signals\":" + std::to_string(st.records.size()) + ",\"decodable\":" + std::to_string(decodable) +
         ",\"file_size_mb\":";
  json::append_f64(out, static_cast<double>(st.ngpsf.data.size()) / 1048576.0);
  out += ",\"root\":";
  write_node(out, root);
  out.push_back('}');
  return out;
}

Result<std::shared_ptr<const Wave>> wave(ViewerState& st, std::uint64_t record_id) {
  {
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    auto it = st.cache.find(record_id);
    if (it != st.cache.end()) return it->second;
  }
  // Decoded without the lock: two threads may decode the same record; the later insert wins.
  VALKO_TRY(tv, st.ngpsf.decode_waveform(record_id));
  auto w = std::make_shared<Wave>();
  w->time = std::move(tv.first);
  w->values = std::move(tv.second);
  w->vmin = INFINITY;
  w->vmax = -INFINITY;
  for (double v : w->values) {
    if (!std::isfinite(v)) continue;
    w->vmin = std::min(w->vmin, v);
    w->vmax = std::max(w->vmax, v);
  }
  std::shared_ptr<const Wave> shared = std::move(w);
  std::lock_guard<std::mutex> lock(st.cache_mutex);
  st.cache[record_id] = shared;
  return shared;
}

std::string wave_json(const Wave& w) {
  std::string out;
  out.reserve((w.time.size() + w.values.size()) * 17 + 256);
  out += "{\"x\":[";
  json::append_f64_list(out, w.time.data(), w.time.size());
  out += "],\"y\":[";
  json::append_f64_list(out, w.values.data(), w.values.size());
  std::string n = std::to_string(w.time.size());
  out += "],\"total\":" + n + ",\"shown\":" + n + ",\"x_total_min\":";
  json::append_f64(out, w.time.empty() ? 0.0 : w.time.front());
  out += ",\"x_total_max\":";
  json::append_f64(out, w.time.empty() ? 0.0 : w.time.back());
  out += ",\"y_min\":";
  json::append_f64(out, w.vmin);
  out += ",\"y_max\":";
  json::append_f64(out, w.vmax);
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
  if (method != "GET") return {405, "text/plain", "method not allowed"};
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", st.page};
  if (path == "/api/tree") return {200, "application/json", tree_json(st)};
  if (path == "/api/wave") return wave_response(st, query);
  if (st.plotly_js && path == kLocalPlotlyPath) return {200, "text/javascript; charset=utf-8", *st.plotly_js};
  return {404, "text/plain", "not found"};
}

std::string response_head(const Response& r) {
  const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : r.status == 405 ? "Method Not Allowed" : "Status";
  return "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\nContent-Type: " + r.content_type +
         "\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

Status<> serve(NgpsfFile ngpsf, std::optional<PsfFile> companion, std::uint16_t port,
                       const std::function<bool()>& interrupted) {
  VALKO_TRY(local_js, local_plotly_js());
  auto st = std::make_shared<ViewerState>();
  st->records = record_infos(ngpsf, companion ? &*companion : nullptr);
  st->path = ngpsf.path;
  st->ngpsf = std::move(ngpsf);
  st->plotly_js = std::move(local_js);
  st->page = page_html(st->plotly_js ? kLocalPlotlyPath : kPlotlyCdnUrl);

  auto bind_error = [&](int e) {
    return err(psf_error::format("bind 127.0.0.1:" + std::to_string(port) + " failed: " + os_error_text(e)));
  };
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) return bind_error(errno);
  int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(listener.fd, 128) != 0) return bind_error(errno);
  socklen_t alen = sizeof addr;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &alen);

  std::size_t named = 0, decodable = 0;
  for (const auto& r : st->records) {
    named += r.name.has_value();
    decodable += r.decodable;
  }
  std::string banner = "PSFXL viewer → http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/  (" +
                       std::to_string(st->records.size()) + " records, " + std::to_string(named) + " named, " +
                       std::to_string(decodable) + " decodable)\n";
  std::fwrite(banner.data(), 1, banner.size(), stderr);
  std::fflush(stderr);

  while (true) {
    if (interrupted) {
      pollfd p{listener.fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 250);
      if (ready <= 0) {
        if (interrupted()) return Unit{};
        continue;
      }
    }
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: don't spin
      continue;
    }
    timeval rt{5, 0}, wt{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    try {
      std::thread([fd, st] {
        Fd conn{fd};
        try {
          handle_connection(fd, st);
        } catch (...) {
          // Out of memory while answering: drop this connection, keep the server.
        }
      }).detach();
    } catch (...) {
      ::close(fd);
      return err(psf_error::format("failed to spawn thread"));
    }
  }
}

}  // namespace valko::psf::viewer
