/*
 * Checks how directive_arg takes a directive's argument: quotes and white space around it are
 * stripped, and a missing argument, a longer keyword or another directive gives nullopt. It also
 * checks that is_redirect is true only when the line has more than a bare section name or has a
 * quote.
 */
#include <gtest/gtest.h>

#include "spice/pdk.hpp"

using namespace valko::pdk;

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
