// The look-ups' interpolant along Vgs (lut/vgs_curve.hpp): exact at the grid, monotone
// between grid values, exact for an exponential, and its inverse the inverse of its values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lut/vgs_curve.hpp"

using namespace valko::lut::vgs;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> grid(std::size_t n, double step) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = step * static_cast<double>(i);
  return x;
}

std::vector<double> eval(const std::vector<double>& x, const std::vector<double>& y,
                         const std::vector<double>& v) {
  std::vector<double> out(v.size());
  eval_curve(Axis(x), y, v, out);
  return out;
}

std::vector<double> solve(const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<std::uint8_t>& keep, const std::vector<double>& g) {
  std::vector<double> out(g.size());
  solve_curve(Axis(x), y, keep, g, out);
  return out;
}

// An Id-like curve: exponential below 0.45 V, a square law above, both in amperes.
std::vector<double> drain_current(const std::vector<double>& x) {
  std::vector<double> y;
  for (double v : x)
    y.push_back(1e-6 * std::log1p(std::exp((v - 0.45) / 0.04)) * std::log1p(std::exp((v - 0.45) / 0.04)));
  return y;
}

}  // namespace

TEST(VgsCurve, GridValuesComeBackExactly) {
  const auto x = grid(41, 0.025);
  const auto y = drain_current(x);
  const auto back = eval(x, y, x);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(back[i], y[i]) << i;
  // a uniform axis given with rounding in its values, and a non-uniform one
  std::vector<double> odd = {0.0, 0.1, 0.25, 0.3, 0.7, 0.75, 1.2};
  std::vector<double> z = {1, 3, 2, 2, 5, -1, 4};
  const auto back2 = eval(odd, z, odd);
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(back2[i], z[i]) << i;
}

TEST(VgsCurve, AnExponentialIsExactBetweenGridPoints) {
  // Below threshold a current is exponential in Vgs: the pieces run on its log, where it is a
  // straight line, and come out exact however coarse the grid.
  const auto x = grid(13, 0.05);
  std::vector<double> y;
  for (double v : x) y.push_back(1e-12 * std::exp(v / 0.035));
  std::vector<double> v;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) v.push_back(x[i] + 0.37 * (x[i + 1] - x[i]));
  const auto got = eval(x, y, v);
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_NEAR(got[i] / (1e-12 * std::exp(v[i] / 0.035)), 1.0, 1e-13) << i;
}

TEST(VgsCurve, SmoothCurvesAreFollowedToTheFourthOrder) {
  // Halving the step divides the error by about 16 (fourth order), where a linear blend gains 4.
  auto worst = [](double step) {
    const auto x = grid(static_cast<std::size_t>(std::lround(1.0 / step)) + 1, step);
    const auto y = drain_current(x);
    std::vector<double> v;
    for (std::size_t i = 4; i + 5 < x.size(); ++i) v.push_back(x[i] + 0.5 * step);
    const auto got = eval(x, y, v);
    const auto want = drain_current(v);
    double e = 0;
    for (std::size_t i = 0; i < v.size(); ++i) e = std::max(e, std::abs(got[i] / want[i] - 1));
    return e;
  };
  const double coarse = worst(0.04), fine = worst(0.02);
  EXPECT_LT(coarse, 2e-3);
  EXPECT_GT(coarse / fine, 10.0) << coarse << " " << fine;
}

TEST(VgsCurve, PiecesNeverOvershootTheirEnds) {
  // A step and a sharp peak in the grid values: every piece stays between its two ends, and
  // the peak value is the curve's largest.
  const auto x = grid(12, 0.1);
  const std::vector<double> y = {0, 0, 0, 0.01, 1, 1, 1, 3, 9, 3, 2.9, 2.8};
  std::vector<double> v;
  for (int i = 0; i <= 1100; ++i) v.push_back(0.001 * i);
  const auto got = eval(x, y, v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(v[i] / 0.1 + 1e-9), 10);
    EXPECT_GE(got[i], std::min(y[j], y[j + 1]) - 1e-15) << v[i];
    EXPECT_LE(got[i], std::max(y[j], y[j + 1]) + 1e-15) << v[i];
  }
}

TEST(VgsCurve, SolvingGivesTheGateVoltageWhereTheCurveTakesTheTarget) {
  const auto x = grid(49, 0.025);
  const auto y = drain_current(x);
  std::vector<std::uint8_t> keep(x.size(), 1);
  std::mt19937 rng(7);
  std::vector<double> g;
  for (int i = 0; i < 2000; ++i)
    g.push_back(std::exp(std::uniform_real_distribution<double>(std::log(y[1]), std::log(y.back()))(rng)));
  const auto v = solve(x, y, keep, g);
  const auto back = eval(x, y, v);
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(back[i] / g[i], 1.0, 1e-12) << g[i];
  // a grid value gives its own gate voltage exactly; a value outside the curve gives NaN
  const auto at = solve(x, y, keep, {y[7], y[30], y.back(), y.back() * 1.01, kNaN});
  EXPECT_EQ(at[0], x[7]);
  EXPECT_EQ(at[1], x[30]);
  EXPECT_EQ(at[2], x.back());
  EXPECT_TRUE(std::isnan(at[3]) && std::isnan(at[4]));
}

TEST(VgsCurve, AFallingBranchAfterItsPeak) {
  // gm/Id-like: rises to a peak, then falls; only the falling part is kept.
  const auto x = grid(30, 0.05);
  std::vector<double> y;
  for (double v : x) y.push_back(30.0 / (1 + std::pow(v / 0.4, 2)) * (1 - std::exp(-v / 0.05)));
  const std::size_t peak = static_cast<std::size_t>(std::max_element(y.begin(), y.end()) - y.begin());
  ASSERT_GT(peak, 0u);
  std::vector<std::uint8_t> keep(x.size(), 0);
  for (std::size_t i = peak; i < x.size(); ++i) keep[i] = 1;
  const std::vector<double> g = {y[peak], 0.5 * (y[peak] + y[peak + 1]), 15.0, 10.0, 5.0, y.back()};
  const auto v = solve(x, y, keep, g);
  EXPECT_EQ(v[0], x[peak]);
  EXPECT_EQ(v.back(), x.back());
  const auto back = eval(x, y, v);
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_GE(v[i], x[peak]);
    EXPECT_NEAR(back[i] / g[i], 1.0, 1e-13) << g[i];
  }
}

TEST(VgsCurve, ABranchThatSkipsAPointIsSolvedOnTheIntervalBracketingTheTarget) {
  const auto x = grid(6, 0.1);
  const std::vector<double> y = {10, 8, 8.5, 6, 4, 2};
  const std::vector<std::uint8_t> keep = {1, 1, 0, 1, 1, 1};  // 8.5 breaks the fall
  const auto v = solve(x, y, keep, {7.0, 8.2});
  EXPECT_GT(v[0], x[2]);
  EXPECT_LT(v[0], x[3]);
  EXPECT_NEAR(eval(x, y, {v[0]})[0], 7.0, 1e-12);
  EXPECT_NEAR(eval(x, y, {v[1]})[0], 8.2, 1e-12);
}

TEST(VgsCurve, MissingValuesStayLocal) {
  const auto x = grid(10, 0.1);
  std::vector<double> y = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  y[6] = kNaN;
  const auto got = eval(x, y, {0.25, 0.45, 0.55, 0.6, 0.65, 0.85});
  EXPECT_NEAR(got[0], 13.5, 1e-12);  // far from the hole: the line itself
  EXPECT_NEAR(got[1], 15.5, 1e-12);  // beside it: straight between its own ends
  EXPECT_TRUE(std::isnan(got[2]));   // towards the hole
  EXPECT_TRUE(std::isnan(got[3]));
  EXPECT_TRUE(std::isnan(got[4]));
  EXPECT_NEAR(got[5], 19.5, 1e-12);
  EXPECT_EQ(eval(x, y, {0.5, 0.7})[0], 16.0);  // the finite end of an interval towards the hole
}

TEST(VgsCurve, RowsGiveWhatTheCurveGives) {
  const auto x = grid(40, 0.03);
  const auto y = drain_current(x);
  Axis axis(x);
  const std::vector<double> v = {0.0, 0.031, 0.5, 0.777, 1.17};
  const auto whole = eval(x, y, v);
  // each query's row: 8 columns starting 3 before its interval (clamped)
  const std::size_t width = 8;
  std::vector<double> rows;
  std::vector<std::int64_t> first;
  for (double q : v) {
    const auto [j, t] = axis.locate(q);
    const std::int64_t f = std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - 3, 0, 40 - 8);
    first.push_back(f);
    for (std::size_t c = 0; c < width; ++c) rows.push_back(y[static_cast<std::size_t>(f) + c]);
  }
  std::vector<double> out(v.size());
  ASSERT_TRUE(eval_rows(axis, rows, width, first, v, out).ok());
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_NEAR(out[i], whole[i], 1e-15 * std::abs(whole[i])) << v[i];
  // columns that miss what an interval reads are refused, not read past
  first[2] += 3;
  EXPECT_FALSE(eval_rows(axis, rows, width, first, v, out).ok());
}

TEST(VgsCurve, ShortAxes) {
  // Two points: a straight line (in the log where the values differ by more than twice);
  // three to five: the derivative of the polynomial through all of them.
  EXPECT_NEAR(eval({0.0, 1.0}, {2.0, 3.0}, {0.25})[0], 2.25, 1e-15);
  EXPECT_NEAR(eval({0.0, 1.0}, {1.0, 4.0}, {0.5})[0], 2.0, 1e-15);
  EXPECT_EQ(eval({0.3}, {7.0}, {0.3})[0], 7.0);
  const std::vector<double> x = {0.0, 0.5, 1.0};
  const std::vector<double> y = {10.0, 12.0, 14.0};
  EXPECT_NEAR(eval(x, y, {0.1})[0], 10.4, 1e-13);
  const auto v = solve(x, y, {1, 1, 1}, {13.0});
  EXPECT_NEAR(v[0], 0.75, 1e-13);
}
