// The waveform viewer: a small HTTP/1.1 server on 127.0.0.1 that serves a page with a
// searchable signal tree and strip-chart panes, backed by JSON endpoints: /api/tree (the
// records, named from an optional companion PSF file), /api/wave and /api/at (one decoded
// waveform, its views and samples, cached per record for the server's lifetime) and
// /api/cache (which records are decoded). Records are decoded ahead in the background from
// the start, largest first, so that the first look at a long one does not wait for its
// decoding.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "psf/error.hpp"
#include "psf/file.hpp"
#include "psf/psfxl.hpp"

namespace valko::psf::viewer {

struct RecordInfo {
  std::optional<std::string> name;
  std::string units;  // from the companion's trace or its type; empty when unknown
  std::optional<std::uint32_t> sample_count;
  std::uint64_t record_id = 0;
  Codec codec = Codec::Inline;
  std::uint8_t codec_byte = 0;
  bool decodable = false;
};

struct Wave {
  F64Vec time, values;
  double vmin = 0, vmax = 0;
  bool sorted = true;  // time never decreases, so a time range is found by bisection
  // Per block of kBlock samples: where its smallest and largest value stand (offsets in
  // the block; NaN passed over) and whether it holds a NaN, so that a view of a long
  // record reads blocks, not samples.
  static constexpr std::size_t kBlock = 256;
  std::vector<std::uint8_t> block_min, block_max, block_nan;

  void summarise();
};

// What a pane of `px` pixel columns shows of a wave between x0 and x1: the samples
// themselves when there are at most two per column, else per column the smallest and the
// largest sample in time order (the line then looks the same as with every sample). The
// samples just outside the range come along, so the line runs to the pane's edges.
struct WaveView {
  std::vector<double> x, y;
  bool exact = true;
  double x0 = 0, x1 = 0;
};
WaveView wave_view(const Wave& w, std::size_t px, std::optional<double> x0, std::optional<double> x1);

// A response body made piece by piece as the client takes it, so that a connection holds
// one piece at a time instead of the whole document (a long record's is tens of MB).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Every byte the body holds (its Content-Length).
  virtual std::size_t size() const = 0;
  // The next piece, of about `max` bytes (a little more when a number ends past it), built
  // in `scratch` or pointing into what the source holds, valid until the next call; empty
  // once everything has been given.
  virtual std::string_view next(std::string& scratch, std::size_t max) = 0;
};
// The whole body at once.
std::string drain(BodySource& source);
// A text that outlives the response (the page, the tree), sent as it is, without a copy.
std::shared_ptr<BodySource> text_source(std::string_view text);

// {"x":[…],"y":[…],"total":N,"shown":N,"x_total_min":…,"x_total_max":…,"y_min":…,
// "y_max":…}, every number as json::append_f64 writes it. `size` is wave_doc_size(*w),
// which reads every sample, so the server works it out once per record.
std::shared_ptr<BodySource> wave_doc(std::shared_ptr<const Wave> w, std::size_t size);
std::size_t wave_doc_size(const Wave& w);
// {"x":[…],"y":[…],"total":N,"shown":M,"exact":B,"x0":…,"x1":…,"x_total_min":…,…}; the
// numbers in their shortest form that reads back to the same binary64.
std::shared_ptr<BodySource> wave_view_doc(const Wave& w, std::shared_ptr<const WaveView> v);
// The same documents as one string each.
std::string wave_json(const Wave& w);
std::string wave_view_json(const Wave& w, const WaveView& v);
// The sample nearest to time x: {"i":I,"x":…,"y":…}.
std::string sample_at_json(const Wave& w, double x);
// Widest view a request may ask for.
inline constexpr std::size_t kMaxViewPixels = 20000;

struct ViewerState {
  NgpsfFile ngpsf;
  std::vector<RecordInfo> records;  // sorted by record id
  std::string path;
  std::string page;
  // tree_json, built once: the records never change while serving.
  std::string tree;
  std::uint16_t port = 0;  // the bound port, which the Host header must name
  // Set when the page loads Plotly.js from this server instead of the CDN.
  std::optional<std::string> plotly_js;
  std::mutex cache_mutex;
  std::condition_variable cache_changed;  // a decoding ended, or decoding ahead should stop
  std::map<std::uint64_t, std::shared_ptr<const Wave>> cache;
  std::set<std::uint64_t> decoding;  // records a thread is decoding now
  std::size_t cached_bytes = 0;      // held by the decoded records
  bool stop_decoding_ahead = false;
  // Length of each record's whole-wave document, worked out once (under cache_mutex).
  struct DocSize {
    std::once_flag once;
    std::size_t bytes = 0;
  };
  std::map<std::uint64_t, std::shared_ptr<DocSize>> doc_sizes;
};

// Bytes a decoded record holds: its samples and its block summary.
std::size_t wave_bytes(std::size_t samples);
// How much the records decoded ahead may hold together: VALKO_VIEWER_DECODE_AHEAD_MB
// mebibytes when set (0 turns decoding ahead off), else a quarter of the memory, at most
// 2 GiB. A record asked for is decoded whatever the records before it hold.
inline constexpr const char* kDecodeAheadEnvVar = "VALKO_VIEWER_DECODE_AHEAD_MB";
Result<std::size_t> decode_ahead_budget();

// One background thread decoding the decodable records into the cache, largest first,
// one at a time, while they fit in `budget` bytes. A request for a record it is decoding
// waits for that record only. Stops (after the record at hand) when destroyed.
class DecodeAhead {
 public:
  DecodeAhead(std::shared_ptr<ViewerState> state, std::size_t budget);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

 private:
  std::shared_ptr<ViewerState> state_;
  std::thread thread_;
};

// Record infos of the file, named from the companion when given, sorted by record id.
std::vector<RecordInfo> record_infos(const NgpsfFile& ngpsf, const PsfFile* companion);
// The metadata file a `.psfxl` file accompanies (its name without ".psfxl"), parsed, when
// it is there and reads as binary PSF.
std::optional<PsfFile> metadata_beside(const NgpsfFile& ngpsf);
// "standalone-pair", "back-ref", ... as the JSON documents name codecs.
const char* codec_json_name(Codec c);

// The documents of the endpoints.
std::string tree_json(const ViewerState& state);
// The decoded record from the cache; decoded now when it is not there, or waited for when
// another thread is decoding it.
Result<std::shared_ptr<const Wave>> wave(ViewerState& state, std::uint64_t record_id);
// {"decoded":[ids],"decoding":[ids],"bytes":N}: which records the cache holds.
std::string cache_json(ViewerState& state);

// '+' as space, %XX as its byte, a stray '%' kept; the bytes read as UTF-8 (bad
// sequences become U+FFFD).
std::string url_decode(std::string_view text);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, the body comes from here as the client reads, instead of from `body`.
  std::shared_ptr<BodySource> source;

  std::size_t body_size() const { return source ? source->size() : body.size(); }
};
// The response to one request, given its method and target (path and query).
Response respond(ViewerState& state, std::string_view method, std::string_view target);
// Whether a Host header names this server: localhost, 127.0.0.1 or [::1] (the name case-
// insensitive) with the bound port (or without one when that is 80). Anything else is
// refused, so that a page of another site that rebinds its name to 127.0.0.1 cannot read
// the waveforms.
bool host_allowed(std::string_view host, std::uint16_t port);
// The 403 answer to a request whose Host is missing (count 0), repeated or not allowed.
Response host_refusal(std::optional<std::string_view> host, int count, std::uint16_t port);
// Full response bytes: status line, headers and body.
std::string response_head(const Response& r);

// Longest request line and total header bytes a connection may send; a connection that
// sends more is closed without a response.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
// Connections open at once. Past it the oldest one still sending its request is dropped,
// else the one whose answer has made no progress for longest, once that is kStalledAfter.
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::chrono::milliseconds kStalledAfter{1000};
// A long response is made and sent in pieces of about kResponsePiece bytes, so that a
// connection holds at most kWholeBody bytes of its answer (a view of more also holds its
// points, at most 5 per pixel column: 1.6 MB at the widest).
inline constexpr std::size_t kResponsePiece = 64 * 1024;
inline constexpr std::size_t kWholeBody = 256 * 1024;

// The viewer page, with the address it loads Plotly.js from.
std::string page_html(std::string_view plotly_src);
// Where the page gets Plotly.js when the server has a local copy.
inline constexpr std::string_view kLocalPlotlyPath = "/plotly-2.35.2.min.js";

// Binds 127.0.0.1:port and serves until the process ends; returns only when binding or
// starting its threads fails (one for all connections, a small pool computing answers).
// Uses the local Plotly.js copy of VALKO_PLOTLY_JS when set, and decodes records ahead
// within decode_ahead_budget().
// `interrupted`, when given, is asked four times a second whether to stop; serve then
// drops the connections still open and returns success.
Status<> serve(NgpsfFile ngpsf, std::optional<PsfFile> companion, std::uint16_t port,
               const std::function<bool()>& interrupted = {});

}  // namespace valko::psf::viewer
