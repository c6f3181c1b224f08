/*
 * A single check that the exponent formatter builds and writes 1e-5 with three decimals.
 */
#include <gtest/gtest.h>
#include "util/format.hpp"
TEST(Format, Exp) { EXPECT_EQ(valko::fmt::exp(1e-5, 3), "1.000e-5"); }
