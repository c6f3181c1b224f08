// JSON quoting and number form shared by the viewer and the Plotly export, and the
// viewer's URL decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "viewer/viewer.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

using valko::json::append_f64;
using valko::json::string;

TEST(Json, StringQuoting) {
  EXPECT_EQ(string("plain"), "\"plain\"");
  EXPECT_EQ(string(""), "\"\"");
  EXPECT_EQ(string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(string("\n\r\t"), "\"\\n\\r\\t\"");
  EXPECT_EQ(string(std::string("\0\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(string("\x0b\x0c\x1b"), "\"\\u000b\\u000c\\u001b\"");
  EXPECT_EQ(string("</script> / µ €"), "\"</script> / µ €\"");
}

TEST(Json, ScriptSafeStringsEscapeOnlyLessThan) {
  EXPECT_EQ(string("</script><!--x", true), "\"\\u003c/script>\\u003c!--x\"");
  EXPECT_EQ(string("a\"<\n", true), "\"a\\\"\\u003c\\n\"");
  EXPECT_EQ(string("I<0>.q", false), "\"I<0>.q\"");
}

TEST(Json, NumberForm) {
  auto f = [](double v) {
    std::string s;
    append_f64(s, v);
    return s;
  };
  EXPECT_EQ(f(1.5e-9), "1.500000000e-9");
  EXPECT_EQ(f(0.0), "0.000000000e0");
  EXPECT_EQ(f(-0.0), "-0.000000000e0");
  EXPECT_EQ(f(-2e3), "-2.000000000e3");
  EXPECT_EQ(f(9.9999999995), "9.999999999e0");   // binary64 just below ...95: no carry
  EXPECT_EQ(f(9.99999999951), "1.000000000e1");  // rounding carries into the exponent
  EXPECT_EQ(f(1e300), "1.000000000e300");
  EXPECT_EQ(f(5e-324), "4.940656458e-324");
  EXPECT_EQ(f(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f(INFINITY), "null");
  EXPECT_EQ(f(-INFINITY), "null");
}

// The fast writer must give the same text as the printf-based formatter for any value.
TEST(Json, FastExponentFormAgreesWithPrintfPath) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    for (int decimals : {3, 9}) {
      std::string fast;
      valko::fmt::append_exp(fast, v, decimals);
      ASSERT_EQ(fast, valko::fmt::exp(v, decimals)) << bits;
    }
  }
  for (double v : {1.0, 0.1, 123456.789e-15, 0.5, 2.5e-7, 999999999.5, 0.00099999999995}) {
    std::string fast;
    valko::fmt::append_exp(fast, v, 9);
    EXPECT_EQ(fast, valko::fmt::exp(v, 9));
  }
}

TEST(Viewer, UrlDecode) {
  using valko::psf::viewer::url_decode;
  EXPECT_EQ(url_decode("%31%32"), "12");
  EXPECT_EQ(url_decode("1+2"), "1 2");
  EXPECT_EQ(url_decode("%2b%2B"), "++");
  EXPECT_EQ(url_decode("%"), "%");
  EXPECT_EQ(url_decode("%4"), "%4");
  EXPECT_EQ(url_decode("%zz%41"), "%zzA");
  EXPECT_EQ(url_decode("%%41"), "%A");
  EXPECT_EQ(url_decode("%E2%82%AC"), "€");
  EXPECT_EQ(url_decode("a%FFb"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(url_decode("%C3"), "\xEF\xBF\xBD");
  EXPECT_EQ(url_decode("%00"), std::string(1, '\0'));
}

namespace {

using valko::psf::viewer::Wave;
using valko::psf::viewer::wave_view;

Wave make_wave(std::size_t n, std::mt19937_64& rng, bool with_nan) {
  Wave w;
  std::uniform_real_distribution<double> step(0.5, 1.5), val(-1.0, 1.0);
  double t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // repeated times and runs of equal values occur in real records
    if (i == 0 || rng() % 17 != 0) t += step(rng);
    w.time.push_back(t);
    double v = rng() % 13 == 0 && i > 0 ? w.values.back() : val(rng);
    if (with_nan && rng() % 97 == 0) v = NAN;
    w.values.push_back(v);
  }
  w.summarise();
  return w;
}

}  // namespace

// Every pixel column of a view shows the smallest and the largest number among the
// samples that fall in it, whatever the block layout of the summaries; every point is a
// sample; and a view with at most two samples per column holds the samples themselves.
TEST(ViewerView, ColumnsKeepTheirExtremes) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::size_t n = 1 + rng() % 5000;
    Wave w = make_wave(n, rng, round % 2 == 0);
    std::size_t px = 1 + rng() % 400;
    std::optional<double> x0, x1;
    if (round % 3) {
      double a = w.time[rng() % n], b = w.time[rng() % n];
      if (a == b) b = a + 1;
      x0 = std::min(a, b);
      x1 = std::max(a, b);
    }
    auto v = wave_view(w, px, x0, x1);
    double lo = v.x0, hi = v.x1;
    auto first = std::lower_bound(w.time.begin(), w.time.end(), lo) - w.time.begin();
    auto last = std::upper_bound(w.time.begin(), w.time.end(), hi) - w.time.begin();
    std::size_t from = first > 0 ? first - 1 : 0, to = std::min<std::size_t>(n, last + 1);
    if (to - from <= 2 * px) {
      ASSERT_TRUE(v.exact);
      ASSERT_EQ(v.x, std::vector<double>(w.time.begin() + from, w.time.begin() + to));
      continue;
    }
    ASSERT_FALSE(v.exact);
    ASSERT_LE(v.x.size(), 5 * px + 2);
    for (std::size_t k = 0; k < v.x.size(); ++k) {
      auto it = std::lower_bound(w.time.begin(), w.time.end(), v.x[k]);
      ASSERT_TRUE(it != w.time.end() && *it == v.x[k]) << "round " << round;
    }
    // per column: the extremes of the samples against those of the points drawn
    auto column = [&](double t) {
      double c = std::floor((t - lo) / (hi - lo) * static_cast<double>(px));
      return static_cast<long>(std::clamp(c, 0.0, static_cast<double>(px - 1)));
    };
    std::vector<double> want_min(px, INFINITY), want_max(px, -INFINITY), got_min(px, INFINITY),
        got_max(px, -INFINITY);
    for (std::size_t i = first; i < static_cast<std::size_t>(last); ++i) {
      if (std::isnan(w.values[i])) continue;
      // samples right on a column edge may be counted on either side by the rounding above
      double pos = (w.time[i] - lo) / (hi - lo) * static_cast<double>(px);
      if (std::fabs(pos - std::round(pos)) < 1e-9) continue;
      long c = column(w.time[i]);
      want_min[c] = std::min(want_min[c], w.values[i]);
      want_max[c] = std::max(want_max[c], w.values[i]);
    }
    for (std::size_t k = 0; k < v.x.size(); ++k) {
      if (std::isnan(v.y[k]) || v.x[k] < lo || v.x[k] > hi) continue;
      long c = column(v.x[k]);
      got_min[c] = std::min(got_min[c], v.y[k]);
      got_max[c] = std::max(got_max[c], v.y[k]);
    }
    for (std::size_t c = 0; c < px; ++c) {
      if (want_min[c] == INFINITY) continue;
      EXPECT_LE(got_min[c], want_min[c]) << "round " << round << " column " << c;
      EXPECT_GE(got_max[c], want_max[c]) << "round " << round << " column " << c;
    }
  }
}

// The block summary, value range and time order of long records (summarised in two halves)
// and short ones, against a plain reading of every sample: first position of each block's
// smallest and largest number, NaN passed over, infinities out of the value range, and an
// out-of-order pair found wherever it stands, also right where the halves meet.
TEST(ViewerView, SummaryOfEverySampleWhateverTheLength) {
  constexpr std::size_t B = Wave::kBlock;
  struct Case {
    std::size_t n;
    std::size_t disorder;  // position whose time is below the one before it; 0: none
  };
  const std::size_t long_n = (std::size_t{1} << 20) + 3 * B + 17;
  const std::size_t halves_meet = (long_n + B - 1) / B / 2 * B;
  for (Case c : {Case{long_n, 0}, Case{long_n, halves_meet}, Case{long_n, halves_meet + 1},
                 Case{long_n, long_n - 1}, Case{long_n, 1}, Case{1000, 0}, Case{1000, 999}, Case{300, 256}}) {
    std::mt19937_64 rng(c.n + c.disorder);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    Wave w;
    w.time.resize(c.n);
    w.values.resize(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      w.time[i] = static_cast<double>(i);
      w.values[i] = rng() % 7 == 0 && i ? w.values[i - 1] : val(rng);  // ties: the first one counts
    }
    if (c.disorder) w.time[c.disorder] = w.time[c.disorder - 1] - 0.5;
    // NaN at a block's start, a block all NaN, infinities, and the extremes in the last half
    for (std::size_t i : {std::size_t{0}, B, c.n / 2 + 1}) w.values[i] = NAN;
    if (c.n > 3 * B)
      for (std::size_t i = 2 * B; i < 3 * B; ++i) w.values[i] = NAN;
    w.values[c.n / 3] = INFINITY;
    w.values[c.n / 3 + 1] = -INFINITY;
    w.values[c.n - 2] = 7.0;
    w.values[c.n - 5] = -6.0;
    w.summarise();

    SCOPED_TRACE("n " + std::to_string(c.n) + " disorder " + std::to_string(c.disorder));
    EXPECT_EQ(w.sorted, c.disorder == 0);
    EXPECT_EQ(w.vmin, -6.0);
    EXPECT_EQ(w.vmax, 7.0);
    ASSERT_EQ(w.block_min.size(), c.n / B);
    for (std::size_t b = 0; b < c.n / B; ++b) {
      std::size_t imin = b * B, imax = b * B;
      bool nan = false;
      for (std::size_t i = b * B; i < (b + 1) * B; ++i) {
        double v = w.values[i];
        if (std::isnan(v)) {
          nan = true;
          continue;
        }
        if (std::isnan(w.values[imin]) || v < w.values[imin]) imin = i;
        if (std::isnan(w.values[imax]) || v > w.values[imax]) imax = i;
      }
      ASSERT_EQ(w.block_min[b], imin - b * B) << "block " << b;
      ASSERT_EQ(w.block_max[b], imax - b * B) << "block " << b;
      ASSERT_EQ(w.block_nan[b] != 0, nan) << "block " << b;
    }
  }
}

namespace {

using valko::psf::viewer::BodySource;

std::string numbers(const double* v, std::size_t n, void (*form)(std::string&, double)) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    form(out, v[i]);
  }
  return out;
}

void shortest(std::string& out, double v) { out += std::isfinite(v) ? valko::fmt::shortest(v) : "null"; }

// A body taken in pieces of at most about `max` bytes: each piece is asked for in turn.
std::string in_pieces(BodySource& src, std::size_t max, std::size_t& largest) {
  std::string out, scratch;
  largest = 0;
  for (std::string_view p; !(p = src.next(scratch, max)).empty();) {
    largest = std::max(largest, p.size());
    out += p;
  }
  return out;
}

}  // namespace

// A document sent in pieces is the same document whatever the piece size, its announced
// size is its length, and no piece is larger than asked by more than one number.
TEST(ViewerDocs, PiecesAddUpToTheDocument) {
  using namespace valko::psf::viewer;
  std::mt19937_64 rng(7);
  for (std::size_t n : {0, 1, 3, 5000, 40000}) {
    auto w = std::make_shared<Wave>(make_wave(n, rng, true));
    if (n > 2) {  // values whose rounding changes the exponent's width, and non-finite ones
      w->values[0] = 9.99999999996e-10;
      w->values[1] = -INFINITY;
      w->values[2] = -0.0;
      w->summarise();
    }
    std::string want = "{\"x\":[" + numbers(w->time.data(), n, append_f64) + "],\"y\":[" +
                       numbers(w->values.data(), n, append_f64) + "],\"total\":" + std::to_string(n) +
                       ",\"shown\":" + std::to_string(n) + ",\"x_total_min\":";
    append_f64(want, n ? w->time.front() : 0.0);
    want += ",\"x_total_max\":";
    append_f64(want, n ? w->time.back() : 0.0);
    want += ",\"y_min\":";
    append_f64(want, w->vmin);
    want += ",\"y_max\":";
    append_f64(want, w->vmax);
    want += "}";
    if (n > 2) {
      ASSERT_NE(want.find("\"y\":[1.000000000e-9,null,-0.000000000e0"), std::string::npos);
    }
    EXPECT_EQ(wave_doc_size(*w), want.size());
    for (std::size_t max : {1, 7, 1000, 64 * 1024}) {
      auto doc = wave_doc(w, wave_doc_size(*w));
      EXPECT_EQ(doc->size(), want.size());
      std::size_t largest = 0;
      ASSERT_EQ(in_pieces(*doc, max, largest), want) << n << " samples in pieces of " << max;
      EXPECT_LE(largest, max + 32);
    }
    EXPECT_EQ(wave_json(*w), want);

    // The view of every sample: small ones are made whole, wide ones in pieces.
    auto v = std::make_shared<const WaveView>(wave_view(*w, 20000, std::nullopt, std::nullopt));
    ASSERT_TRUE(v->exact);
    std::string view = wave_view_json(*w, *v);
    std::string head = "{\"x\":[" + numbers(v->x.data(), v->x.size(), shortest) + "],\"y\":[" +
                       numbers(v->y.data(), v->y.size(), shortest) + "],\"total\":" + std::to_string(n);
    EXPECT_EQ(view.substr(0, head.size()), head);
    for (std::size_t max : {1, 64 * 1024}) {
      auto doc = wave_view_doc(*w, v);
      EXPECT_EQ(doc->size(), view.size());
      std::size_t largest = 0;
      EXPECT_EQ(in_pieces(*doc, max, largest), view);
    }
  }
}

TEST(ViewerHost, OnlyLoopbackNamesWithThePort) {
  using valko::psf::viewer::host_allowed;
  for (const char* h : {"127.0.0.1:8765", "localhost:8765", "LOCALHOST:8765", "[::1]:8765"})
    EXPECT_TRUE(host_allowed(h, 8765)) << h;
  for (const char* h : {"127.0.0.1", "localhost", "[::1]", "evil.example:8765", "127.0.0.1:8766",
                        "localhost.evil:8765", "127.0.0.1.evil:8765", "127.0.0.1:+8765", "127.0.0.1:08765x",
                        ":8765", "", "[::1]8765", "127.0.0.2:8765"})
    EXPECT_FALSE(host_allowed(h, 8765)) << h;
  EXPECT_TRUE(host_allowed("localhost", 80));
  EXPECT_TRUE(host_allowed("127.0.0.1:80", 80));
}
