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
