#include <gtest/gtest.h>

#include "spice/pdk.hpp"

using namespace valko::pdk;

TEST(PdkUtf8, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", fffd + fffd + fffd},       // E0 needs A0..BF next
      {"\xED\xA0\x80", fffd + fffd + fffd},       // surrogates
      {"\xE2\x82" "x", fffd + "x"},               // truncated sequence: one replacement
      {"\xF0\x9F\x98", fffd},                     // truncated at the end of the text
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(PdkDirectives, ArgumentAndRedirect) {
  EXPECT_EQ(directive_arg(".lib tt", ".lib"), "tt");
  EXPECT_EQ(directive_arg(".lib\t 'tt'  x", ".lib"), "tt");
  EXPECT_EQ(directive_arg(".lib \"'tt\"", ".lib"), "tt");
  EXPECT_EQ(directive_arg(".endl tt", ".endl"), "tt");
  EXPECT_EQ(directive_arg(".lib", ".lib"), std::nullopt);
  EXPECT_EQ(directive_arg(".lib   ", ".lib"), std::nullopt);
  EXPECT_EQ(directive_arg(".library tt", ".lib"), std::nullopt);
  EXPECT_EQ(directive_arg(".endl tt", ".lib"), std::nullopt);
  EXPECT_FALSE(is_redirect(".lib tt"));
  EXPECT_FALSE(is_redirect(".lib   tt   "));
  EXPECT_TRUE(is_redirect(".lib a.lib tt"));
  EXPECT_TRUE(is_redirect(".lib 'tt'"));
  EXPECT_TRUE(is_redirect(".lib \"x"));
}
