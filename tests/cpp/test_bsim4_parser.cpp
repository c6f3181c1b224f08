// The SPICE model-file parser: value evaluator, lines, cards, sections, bins and
// subcircuit defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bsim4/model_parser.hpp"

using namespace valko::bsim4;

namespace {

std::optional<double> value(const std::string& text, const ParamTable& table = {}) {
  return parse_value(text, table);
}

void expect_near_opt(std::optional<double> got, std::optional<double> want, const std::string& what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) EXPECT_NEAR(*got, *want, std::fabs(*want) * 1e-12) << what;
}

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text, const std::string& name = "models.lib") {
    path = std::filesystem::temp_directory_path() /
           ("valko_b4_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name);
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

}  // namespace

TEST(Bsim4Parser, SpiceFloatSuffixes) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5u", 1.5e-6}, {"2MEG", 2e6},  {"2M", 2e-3},       {"10uF", std::nullopt},
      {"3mil", std::nullopt}, {"", std::nullopt}, {"1f", 1e-15}, {"4p", 4e-12},
      {"7n", 7e-9},     {"3k", 3e3},    {"2g", 2e9},        {"1t", 1e12},
      {"-2.5e-1m", -2.5e-4}, {"meg", std::nullopt}, {"1.5.5u", std::nullopt},
  };
  for (auto& c : cases) expect_near_opt(parse_spice_float(c.text), c.want, c.text);
  EXPECT_FALSE(parse_spice_float("5").has_value());  // no suffix: not a SPICE-suffixed number
}

TEST(Bsim4Parser, ValueEvaluator) {
  ParamTable t{{"w0", 1e-6}, {"a", 2.0}, {"vthe", 0.5}};
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"5", 5.0},
      {"1.5u", 1.5e-6},
      {"'2*w0+0.1u'", 2.1e-6},
      {"-(2*w0)", -2e-6},
      {"2*(a+1)", 5.0},        // parentheses group nothing: 2*a + 1
      {"1.2/3", 1.2},          // division is not evaluated: the numerator
      {"2*x", 2.0},            // undefined factor: the leading number
      {"1+x", 1.0},            // undefined term after a number counts as zero
      {"x+y", std::nullopt},   // nothing defined at all
      {"1e-9+1e-9", 2e-9},     // an exponent's sign does not split
      {"vthe-1", std::nullopt},  // 'e-' is not split: one unknown term
      {"W0", 1e-6},            // table names are case-insensitive
      {"2**3", 6.0},           // empty factor skipped
      {"-a", std::nullopt},    // a lone signed name is not looked up
      {"()", std::nullopt},
      {"a-", std::nullopt},    // the trailing operator adds no term; a alone is not looked up
      {"'x*'", std::nullopt},
  };
  for (auto& c : cases) expect_near_opt(value(c.text, t), c.want, c.text);
}

TEST(Bsim4Parser, KeyValuePairs) {
  ParamTable t;
  auto kv = parse_key_value_pairs("a=1 b = 2 c= 3 d =4 (e=5) f='(1+1)' 9x = 3", t);
  ParamList want{{"a", 1}, {"b", 2}, {"c", 3}, {"e", 5}, {"f", 2}};
  EXPECT_EQ(kv, want);
  // "= alone" at the start and a repeated name right after itself.
  EXPECT_EQ(parse_key_value_pairs("= a = 1 a = 2", t), (ParamList{{"a", 1}}));
  EXPECT_EQ(parse_key_value_pairs("VTH0=0.4 vth0=0.5", t), (ParamList{{"vth0", 0.4}, {"vth0", 0.5}}));
}

TEST(Bsim4Parser, ContinuationAndComments) {
  auto lines = join_continuation_lines(
      "+ dropped continuation\r\n"
      "* a comment\n"
      ".model n1 nmos vth0=0.4 $ tuned\n"
      "+ k1=0.5 ; trailing\n"
      "   \n"
      ".param s=\"a$b\" t=1\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ".model n1 nmos vth0=0.4 k1=0.5");
  EXPECT_EQ(lines[1], ".param s=\"a$b\" t=1");
}

TEST(Bsim4Parser, DotParamsSeeEarlierStatementsOnly) {
  auto t = collect_dot_params(join_continuation_lines(
      ".param w0=1u\n.param w1='2*w0+0.1u'\n.PARAM c=1 d='c*2'\n.param a=1\n.param a=3 b='a*2'\n"));
  EXPECT_NEAR(t.at("w1"), 2.1e-6, 1e-18);
  EXPECT_FALSE(t.count("d"));        // c is not visible within its own statement
  EXPECT_DOUBLE_EQ(t.at("b"), 2.0);  // sees a=1 of the earlier line, not a=3 of its own
  EXPECT_DOUBLE_EQ(t.at("a"), 3.0);
}

TEST(Bsim4Parser, ModelCardsAndLevelFilter) {
  auto lines = join_continuation_lines(
      ".param tox=1.8n\n"
      ".model nch nmos (level=54 vth0=0.4 toxe=tox lmin=1e-7 lmax=5e-7 lmin=2e-7)\n"
      ".model old nmos level=49 vth0=0.7\n"
      ".model spaced pch level = 8 vth0=-0.4\n"
      ".model nolevel NMOS vth0=0.3\n"
      ".model res r r=1\n"
      ".model short\n"
      ".model b4 pmos level = 14 k1=0.5\n");
  auto cards = extract_models(lines, collect_dot_params(lines));
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].name, "nch");
  EXPECT_EQ(cards[0].model_type, "nmos");
  EXPECT_EQ(cards[0].params, (ParamList{{"level", 54}, {"vth0", 0.4}, {"toxe", 1.8 * 1e-9},
                                        {"lmin", 1e-7}, {"lmax", 5e-7}, {"lmin", 2e-7}}));
  EXPECT_EQ(cards[0].lmin, 2e-7);  // last occurrence
  EXPECT_EQ(cards[0].lmax, 5e-7);
  EXPECT_EQ(cards[1].name, "spaced");  // "level = 8" has no "level=": accepted
  EXPECT_EQ(cards[1].model_type, "pmos");
  EXPECT_EQ(cards[2].name, "nolevel");
  EXPECT_EQ(cards[3].name, "b4");
}

TEST(Bsim4Parser, BinnedCardSelection) {
  auto lines = join_continuation_lines(
      ".model first nmos vth0=0.1\n"
      ".model nch.1 nmos lmin=1e-7 lmax=5e-7\n"
      ".model nch.2 nmos lmin=5e-7 lmax=1e-5\n"
      ".model exact nmos\n"
      ".model exact.1 nmos lmin=0 lmax=1\n"
      ".model gap.1 nmos lmin=1e-6 lmax=2e-6\n"
      ".model gap.2 nmos lmin=3e-6 lmax=4e-6\n"
      ".model gap.3 nmos lmin=3e-6 lmax=3.5e-6\n");
  auto cards = extract_models(lines, {});
  auto pick = [&](const char* name, double l) {
    auto* c = select_card_for_length(cards, name, l);
    return c ? c->name : std::string("<none>");
  };
  EXPECT_EQ(pick("nch", 5e-7), "nch.1");   // first containing card
  EXPECT_EQ(pick("NCH", 2e-5), "nch.2");   // largest lmin below L
  EXPECT_EQ(pick("nch", 5e-8), "nch.1");   // nearest lmin when all start above L
  EXPECT_EQ(pick("EXACT", 1e-7), "exact"); // exact name beats a binned family
  EXPECT_EQ(pick("missing", 1e-7), "first");
  EXPECT_EQ(pick("gap", 2.5e-6), "gap.1");  // below every other lmin
  EXPECT_EQ(pick("gap", 5e-6), "gap.3");    // equal lmin: the later one wins
  EXPECT_EQ(pick("gap", 1e-9), "gap.1");    // nearest lmin
  EXPECT_EQ(select_card_for_length({}, "nch", 1e-7), nullptr);
}

TEST(Bsim4Parser, SectionsRecurseAndTerminateOnCycles) {
  TempFile f(
      ".model outside nmos vth0=9\n"
      ".lib tt\n"
      ".param v=0.4\n"
      ".model ntt nmos vth0=v\n"
      ".lib 'other.lib' common\n"
      ".endl tt\n"
      ".lib common\n"
      ".model ncommon nmos vth0=0.2\n"
      ".lib \"models.lib\" tt\n"
      ".lib nested\n"
      ".model hidden nmos\n"
      ".endl nested\n"
      ".endl\n"
      ".lib ff\n"
      ".model nff nmos vth0=0.3\n"
      ".endl ff\n");
  auto tt = parse_lib_file_section(f.path.string(), "TT");
  ASSERT_TRUE(tt.ok());
  ASSERT_EQ(tt->size(), 2u);
  EXPECT_EQ((*tt)[0].name, "ntt");
  EXPECT_EQ((*tt)[0].params, (ParamList{{"vth0", 0.4}}));
  EXPECT_EQ((*tt)[1].name, "ncommon");
  // common includes tt, which includes common again: both visited once.
  auto common = parse_lib_file_section(f.path.string(), "common");
  ASSERT_TRUE(common.ok());
  ASSERT_EQ(common->size(), 2u);
  EXPECT_EQ((*common)[0].name, "ncommon");
  EXPECT_EQ((*common)[1].name, "ntt");
  auto none = parse_lib_file_section(f.path.string(), "ss");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto all = parse_lib_file(f.path.string());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 5u);
}

TEST(Bsim4Parser, FileErrorsAndInvalidUtf8) {
  auto missing = parse_lib_file("/nonexistent/valko/models.lib");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("BSIM4 model-file I/O error: No such file", 0), 0u)
      << missing.error().display();
  auto dir = parse_lib_file(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().display().find("Is a directory"), std::string::npos);
  EXPECT_EQ(Bsim4Error::eval(-3).display(), "BSIM4 evaluation failed (code -3)");

  TempFile f(std::string(".model n\xff\xfe nmos vth0=0.4\n* caf\xc3\xa9\n.model ok nmos k1=1\n"));
  auto cards = parse_lib_file(f.path.string());
  ASSERT_TRUE(cards.ok());
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].name, "n\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Bsim4Parser, SubcircuitDefaults) {
  TempFile f(
      ".subckt other d g s b\n.ends\n"
      ".subckt NCH_MAC d g s b w=1u l=1u nf=1 ad='w*0.2' d=x nd=3 sa='sa0' dmcg=2e-7\n"
      ".param xw=0.01u nf=5\n"
      "* comment line\n"
      "m0 d g s b nch_inner w=w l=l\n"
      "m1 d g s b second\n"
      ".ends nch_mac\n"
      ".lib ss\n.subckt nch_mac d g s b w=2u\nm0 d g s b ss_inner\n.ends\n.endl ss\n");
  auto d = parse_subcircuit_defaults(f.path.string(), "nch_mac");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  const SubcircuitDefaults& s = **d;
  EXPECT_EQ(s.subckt_name, "nch_mac");
  EXPECT_EQ(s.device_model, "nch_inner");
  EXPECT_EQ(s.values.size(), 5u);  // w, l, nf (header wins over body), dmcg, xw
  EXPECT_DOUBLE_EQ(s.values.at("nf"), 1.0);
  EXPECT_NEAR(s.values.at("xw"), 1e-8, 1e-20);
  EXPECT_EQ(s.expressions, (std::map<std::string, std::string>{{"ad", "w*0.2"}, {"sa", "sa0"}}));
  EXPECT_FALSE(s.values.count("d"));
  EXPECT_FALSE(s.values.count("nd"));

  // ad = e/d*weff with e = dmci + c*dmcg, weff = xw/d + w/c; sa falls back to 4.05e-7.
  auto p = s.compute_instance_params(1e-6, 1e-7, 1.0, 1.0);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[5].first, "ad");
  EXPECT_NEAR(p[5].second, 2e-7 * (1e-8 + 1e-6), 1e-25);
  EXPECT_EQ(p[6].first, "sa");
  EXPECT_NEAR(p[6].second, 4.05e-7, 1e-20);

  auto ss = parse_subcircuit_defaults_section(f.path.string(), "nch_mac", "ss");
  ASSERT_TRUE(ss.ok() && ss->has_value());
  EXPECT_EQ((*ss)->device_model, "ss_inner");
  auto missing = parse_subcircuit_defaults(f.path.string(), "pch_mac");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}
