// The SPICE model-file reader: expressions, numbers, statements, decks (includes,
// sections, parameters), bin selection and subcircuit defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bsim4/model_parser.hpp"

using namespace valko::bsim4;
namespace fs = std::filesystem;

namespace {

void expect_near_opt(std::optional<double> got, std::optional<double> want, const std::string& what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) {
    EXPECT_NEAR(*got, *want, std::fabs(*want) * 1e-12) << what;
  }
}

// A fresh directory per test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("valko_b4p_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

std::string deck_error(const std::string& text, const std::string& dir) {
  auto d = read_model_deck(text, "model_card", dir);
  if (d) return "<no error>";
  return d.error().display();
}

}  // namespace

// Every value here was printed by ngspice-39 (`.param p = '<text>'` with a = 2, the value
// read back through a source or a model parameter with numdgt=17); ngspice's own number
// reading is off by up to 2 ulp, hence the 1e-12 comparison.
TEST(Bsim4Parser, ExpressionValuesAsNgspice) {
  ParamTable t{{"a", 2.0}};
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2*(a+1)", 6.0},
      {"1.2/3", 0.4},
      {"2*3+4*5**2/10", 16.0},
      {"2**3**2", 64.0},  // left-associative
      {"-2**2", -4.0},    // a leading sign takes the whole term
      {"2^3", 8.0},
      {"(-8)**(1/3)", 2.0},  // |x|^y
      {"1 - -2", 3.0},
      {"2*-3", -6.0},
      {"-(-3)", 3.0},
      {"a>1 ? 10 : 20", 10.0},
      {"0 ? 1 : 0 ? 2 : 3", 3.0},
      {"(1<2) && (2>3) || 1", 1.0},
      {"1 <> 2", 1.0},
      {"!0 + 1", 2.0},
      {"7%3", 1.0},
      {"7\\2", 3.0},
      {"min(3,4)+max(1,2)", 5.0},
      {"log(10)", 2.302585092994046},
      {"log10(1000)", 3.0},
      {"sqrt(2)", 1.4142135623730951},
      {"pow(2,0.5)", 1.4142135623730951},
      {"abs(-3)", 3.0},
      {"exp(1)", 2.718281828459045},
      {"int(-2.7) + nint(2.5) + floor(-0.5) + ceil(0.2)", 0.0},
      {"pwr(-2, 2) + sgn(-4)", 3.0},
      {"ternary_fcn(0, 1, 2)", 2.0},
      {"agauss(1.5, 0, 3)", 1.5},  // a zero spread: ngspice's value is the nominal one
      {"{a*3}", 6.0},
      {"2*1u", 2e-6},
      {"2meg", 2e6},
      {"1.5e-3m", 1.5e-6},
      {"1uF", 1e-6},
      {"3mil", 3e-3},  // "m" then ignored letters, in expressions
      {"1e-9+1e-9", 2e-9},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (text.front() == '{') text = text.substr(1, text.size() - 2);
    auto v = eval_expression(text, t);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_NEAR(*v, c.want, std::fabs(c.want) * 1e-12 + 1e-300) << c.text;
  }
  // Statistical functions give their nominal value (ngspice draws a random one).
  EXPECT_EQ(*eval_expression("agauss(0.45, 0.01, 3) + gauss(1, 0.1, 3) + aunif(2, 0.5) + unif(3, 0.1)", t),
            0.45 + 1 + 2 + 3);
  EXPECT_EQ(*eval_expression("limit(4, 0)", t), 4.0);
}

// Refused here whatever ngspice makes of them: ngspice itself stops on most of them, but
// substitutes 0 for a division by zero and draws a value for limit().
TEST(Bsim4Parser, ExpressionErrors) {
  ParamTable t{{"a", 2.0}};
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1/0", "division by zero"},
      {"5 % (a-2)", "division by zero"},
      {"foo(2)", "unknown function 'foo'"},
      {"b*2", "unknown parameter 'b'"},
      {"2*-a", "a sign after an operator"},  // ngspice: "wrongly determined negation"
      {"2*+3", "a sign after an operator"},  // ngspice: "Misplaced operator"
      {"sqrt(-1)", "not finite"},            // ngspice substitutes "-nan" and stops
      {"exp(1000)", "not finite"},
      {"max(1)", "max() takes 2 arguments, got 1"},
      {"(1+2", "')' is missing"},
      {"1 +", "an operand is missing"},
      {"", "empty expression"},
      {"1 ? 2", "'?' without ':'"},
      {"2 3", "unexpected '3'"},
      {"0x10", "hexadecimal"},
      {"limit(1, 0.1)", "no nominal value"},
  };
  for (const auto& c : cases) {
    auto v = eval_expression(c.text, t);
    ASSERT_FALSE(v.ok()) << c.text << " gave " << *v;
    EXPECT_NE(v.error().find(c.message), std::string::npos) << c.text << ": " << v.error();
  }
}

// Unquoted .model values, read as ngspice's number reader does (mil = 25.4 u here).
TEST(Bsim4Parser, SpiceNumbers) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5u", 1.5e-6},
      {"2MEG", 2e6},
      {"2M", 2e-3},
      {"10uF", 1e-5},
      {"3mil", 7.62e-5},
      {"", std::nullopt},
      {"1f", 1e-15},
      {"4p", 4e-12},
      {"7n", 7e-9},
      {"3k", 3e3},
      {"2g", 2e9},
      {"1t", 1e12},
      {"-2.5e-1m", -2.5e-4},
      {"meg", std::nullopt},
      {"1.5.5u", std::nullopt},
      {"5", 5.0},
      {"+.5", 0.5},
      {"2*x", std::nullopt},
      {"1e-9+1e-9", std::nullopt},
      {"1.63e-09", 1.63e-9},
      {"1d-3", 1e-3},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) expect_near_opt(parse_spice_number(c.text), c.want, c.text);
}

TEST(Bsim4Parser, ContinuationAndComments) {
  auto lines = join_continuation_lines(
      "+ dropped continuation\r\n"
      "* a comment\n"
      ".model n1 nmos vth0=0.4 $ tuned\n"
      "* a comment between continuation lines\n"
      "+ k1=0.5 ; trailing\n"
      "   \n"
      ".param s=\"a$b\" t=1\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ".model n1 nmos vth0=0.4 k1=0.5");
  EXPECT_EQ(lines[1], ".param s=\"a$b\" t=1");
}

TEST(Bsim4Parser, ParamsLastDefinitionWinsWhereverItStands) {
  TempDir dir;
  // As ngspice: b sees the final a (20, not 10); a card may use a later .param.
  auto d = read_model_deck(
      ".param a = 1\n"
      ".model nch nmos (level=54 vth0=b k1 = c u0={a*0.01} toxe='1.8n' version=4.5)\n"
      ".param b = 'a*10', c={b+1}\n"
      ".PARAM A = 2\n",
      "model_card", dir.path.string());
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->params.at("b"), 20.0);
  ASSERT_EQ(d->cards.size(), 1u);
  const auto& c = d->cards[0];
  EXPECT_EQ(c.params,
            (ParamList{{"level", 54}, {"vth0", 20}, {"k1", 21}, {"u0", 0.02}, {"toxe", 1.8 * 1e-9}}));
  EXPECT_EQ(c.version, "4.5");
  EXPECT_EQ(c.origin, "model_card:2");
}

TEST(Bsim4Parser, DeckErrorsNameTheFileLineParameterAndExpression) {
  TempDir dir;
  std::string lib = dir.write("m.lib",
                              "* kit\n"
                              ".param good = 1\n"
                              ".param bad = 1/0\n");
  std::string conditions = dir.write("corner.lib", "* hot corner\n.temp 85\n");
  std::string base = dir.path.string();
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {".include " + lib + "\n", "parameter bad = '1/0' (" + lib + ":3): division by zero"},
      {"\n.model nch nmos level=54 vth0='0.4 + dvth'\n",
       "model nch parameter vth0 = '0.4 + dvth' (model_card:2): unknown parameter 'dvth'"},
      {".param x = 'y+1'\n.param y = 'x*2'\n", "depends on itself"},
      {".model nch nmos level=54 vth0 0.4\n", "model_card:1: expected 'name = value' at 'vth0 0.4'"},
      {".param f(x) = 'x*2'\n", "function definitions are not read"},
      {".param q = 1 + 2\n", "expected 'name = value' at '+ 2'"},
      {".include missing.inc\n", "model_card:1: included file 'missing.inc' not found"},
      {".lib " + lib + " tt\n", "model_card:1: section 'tt' not found in '" + lib + "'"},
      {".if (1)\n.endif\n", "model_card:1: conditional blocks (.if)"},
      {".options post scale=1u\n", "model_card:1: '.option scale' is not handled"},
      {".options tnom=50\n", "model_card:1: '.options tnom=50' changes the simulation conditions"},
      {".include " + conditions + "\n", conditions + ":2: '.temp 85' changes the simulation conditions"},
      {".model nch nmos level=54 vth0='unterminated\n", "unclosed quote"},
  };
  for (const auto& c : cases) {
    std::string e = deck_error(c.text, base);
    EXPECT_NE(e.find(c.message), std::string::npos) << c.text << "\n got: " << e;
  }
  // A BSIM4 card that parses but a model of another level is listed, not evaluated.
  auto d = read_model_deck(".model old nmos level=49 vth0=unknown_thing\n.model r1 r r=1\n", "x", base);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_TRUE(d->cards.empty());
  EXPECT_EQ(d->other_models.at("old"), "nmos level 49 at x:1");
  EXPECT_EQ(d->other_models.at("r1"), "r at x:2");
}

TEST(Bsim4Parser, IncludesAndSectionsResolveAsNgspice) {
  TempDir dir;
  dir.write("kit/lib/models.lib",
            ".model outside nmos level=54 vth0=9\n"  // not in any section: only a plain include sees it
            ".lib tt\n"
            ".param corner = 0.01\n"
            ".lib 'models.lib' common\n"
            ".endl tt\n"
            ".lib common\n"
            ".include cards/n.inc\n"  // relative to this file's directory
            ".endl common\n"
            ".lib loop\n"
            ".lib models.lib loop\n"
            ".endl loop\n");
  dir.write("kit/lib/cards/n.inc",
            ".include geo.inc\n"  // relative to n.inc's directory
            ".model nch nmos level=54 vth0='base + corner' lint=lint_geo\n"
            ".subckt inner d g s b\n.param local = 5\n.model hidden nmos level=54\n.ends\n");
  dir.write("kit/lib/cards/geo.inc", ".param lint_geo = 4n  base = 0.4\n");
  dir.write("kit/globals.inc", ".param corner = 0.5\n");
  std::string base = dir.path.string();
  auto d = read_model_deck(".include kit/globals.inc\n.lib kit/lib/models.lib tt\n", "card", base);
  ASSERT_TRUE(d.ok()) << d.error().display();
  ASSERT_EQ(d->cards.size(), 1u);
  EXPECT_EQ(d->cards[0].name, "nch");
  // corner: tt's definition comes after the global include, so it wins.
  EXPECT_EQ(d->cards[0].params, (ParamList{{"level", 54}, {"vth0", 0.4 + 0.01}, {"lint", 4e-9}}));
  EXPECT_EQ(d->params.count("local"), 0u);
  ASSERT_EQ(d->files.size(), 4u);
  EXPECT_NE(d->files[3].find("geo.inc"), std::string::npos);

  auto whole = read_model_file((dir.path / "kit/lib/models.lib").string());
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->cards.size(), 1u);
  EXPECT_EQ(whole->cards[0].name, "outside");

  std::string e = deck_error(".lib kit/lib/models.lib loop\n", base);
  EXPECT_NE(e.find("includes itself"), std::string::npos) << e;
  EXPECT_NE(e.find("models.lib:10"), std::string::npos) << e;
}

TEST(Bsim4Parser, BinSelectionByLengthAndWidth) {
  TempDir dir;
  auto d = read_model_deck(
      ".model nch.2 nmos level=54 lmin=200n lmax=2u wmin=120n wmax=10u\n"
      ".model nch.1 nmos level=54 lmin=45n lmax=200n wmin=120n wmax=10u\n"
      ".model nch.3 nmos level=54 lmin=45n lmax=2u wmin=10u wmax=100u\n"
      ".model nch.4 nmos level=54 lmin=2u lmax=20u\n"             // no W bounds: ngspice never bins it
      ".model nch.x nmos level=54 lmin=0 lmax=1 wmin=0 wmax=1\n"  // not a bin suffix
      ".model plain nmos level=54\n"
      ".model plain.1 nmos level=54 lmin=0 lmax=1 wmin=0 wmax=1\n"
      ".model res r r=1\n",
      "kit", dir.path.string());
  ASSERT_TRUE(d.ok()) << d.error().display();
  struct Case {
    const char* name;
    double w, l;
    const char* want;
  } cases[] = {
      {"nch", 1e-6, 100e-9, "nch.1"},
      {"NCH", 1e-6, 1e-6, "nch.2"},
      {"nch", 1e-6, 200e-9, "nch.2"},   // both contain it: the first defined wins
      {"nch", 10e-6, 100e-9, "nch.1"},  // W tie: the first defined
      {"nch", 20e-6, 100e-9, "nch.3"},
      {"nch", 1e-6, 45e-9 - 0.9e-9, "nch.1"},  // within ngspice's 1e-9 of lmin
      {"plain", 1e-6, 1e-6, "plain"},          // an exact name comes first
  };
  for (const auto& c : cases) {
    auto got = select_card(*d, c.name, c.w, c.l);
    ASSERT_TRUE(got.ok()) << c.name << " " << c.w << " " << c.l << ": " << got.error();
    EXPECT_EQ((*got)->name, c.want) << c.name << " W=" << c.w << " L=" << c.l;
  }
  auto outside = select_card(*d, "nch", 1e-6, 40e-9);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(),
            "no bin of model 'nch' covers W=1e-06 L=4e-08; bins: nch.2 L 2e-07..2e-06 W 1.2e-07..1e-05; "
            "nch.1 L 4.5e-08..2e-07 W 1.2e-07..1e-05; nch.3 L 4.5e-08..2e-06 W 1e-05..0.0001; not binnable "
            "(lmin, lmax, wmin and wmax not all given, or not BSIM4): nch.4");
  auto pch = select_card(*d, "pch", 1e-6, 1e-7);
  ASSERT_FALSE(pch.ok());
  EXPECT_EQ(pch.error().rfind("model 'pch' (W=1e-06 L=1e-07) is not defined; BSIM4 cards: nch.2, nch.1", 0),
            0u)
      << pch.error();
  auto res = select_card(*d, "res", 1e-6, 1e-7);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "model 'res' is r at kit:8, not a BSIM4 card (level 14 or 54)");
}

TEST(Bsim4Parser, FileErrorsAndInvalidUtf8) {
  auto missing = parse_lib_file("/nonexistent/valko/models.lib");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("BSIM4 model-file I/O error: No such file", 0), 0u)
      << missing.error().display();
  auto dir = parse_lib_file(fs::temp_directory_path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().display().find("Is a directory"), std::string::npos);
  EXPECT_EQ(valko::Error(valko::ErrorCode::Bsim4Eval, "-3").display(), "BSIM4 evaluation failed (code -3)");

  TempDir t;
  std::string f = t.write(
      "m.lib",
      std::string(".model n\xff\xfe nmos level=54 vth0=0.4\n* caf\xc3\xa9\n.model ok nmos level=54 k1=1\n"));
  auto cards = parse_lib_file(f);
  ASSERT_TRUE(cards.ok()) << cards.error().display();
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].name, "n\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Bsim4Parser, SubcircuitDefaults) {
  TempDir t;
  std::string f = t.write("models.lib",
                          ".subckt other d g s b\n.ends\n"
                          ".subckt NCH_MAC d g s b w=1u l=1u nf=1 ad='w*0.2' d=x nd=3 sa='sa0' dmcg=2e-7\n"
                          ".param xw=0.01u nf=5\n"
                          "* comment line\n"
                          "m0 d g s b nch_inner w=w l=l\n"
                          "m1 d g s b second\n"
                          ".ends nch_mac\n"
                          ".lib ss\n.subckt nch_mac d g s b w=2u\nm0 d g s b ss_inner\n.ends\n.endl ss\n");
  auto d = parse_subcircuit_defaults(f, "nch_mac");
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

  auto ss = parse_subcircuit_defaults_section(f, "nch_mac", "ss");
  ASSERT_TRUE(ss.ok() && ss->has_value());
  EXPECT_EQ((*ss)->device_model, "ss_inner");
  auto missing = parse_subcircuit_defaults(f, "pch_mac");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

namespace {

const std::string kKit = std::string(VALKO_TEST_DATA_DIR) + "/kit";

// Standard output of `ngspice -b` on `netlist`, or nothing without ngspice.
// It runs in `where` (a fresh directory when not given).
std::optional<std::string> run_ngspice(const std::string& netlist, const TempDir* where = nullptr) {
  if (std::system("command -v ngspice >/dev/null 2>&1") != 0) return std::nullopt;
  std::optional<TempDir> own;
  if (!where) where = &own.emplace();
  const TempDir& dir = *where;
  dir.write("oracle.cir", netlist);
  std::string cmd = "cd '" + dir.path.string() + "' && ngspice -b oracle.cir 2>stderr.txt";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

// The test kit read by the parser and by ngspice from the same lines: every instance gets
// the bin ngspice gives it, and every parameter of those bins agrees with ngspice's value.
TEST(Bsim4ParserKit, BinsAndParametersAgreeWithNgspice) {
  struct Device {
    const char* model;
    double w, l;
  } devices[] = {
      {"nch", 1e-6, 200e-9},   // L tie between nch.1 (lmax) and nch.2 (lmin)
      {"nch", 10e-6, 100e-9},  // W tie between nch.1 (wmax) and nch.3 (wmin)
      {"nch", 10e-6, 2e-6},    // both ties at once
      {"nch", 20e-6, 1e-6},   {"nch", 1e-6, 45e-9},
      {"nch", 0.5e-6, 1e-6},  {"pch", 1e-6, 200e-9},  // pch.2 is written first: it takes the tie
      {"pch", 2e-6, 100e-9},  {"pch", 5e-6, 1e-6},
  };
  for (const char* corner : {"tt", "ff"}) {
    std::string models = ".include " + kKit + "/globals.inc\n.lib " + kKit + "/models.lib " + corner + "\n";
    auto deck = read_model_deck(models, "model_card", kKit);
    ASSERT_TRUE(deck.ok()) << deck.error().display();
    std::string net = "kit oracle\n" + models;
    std::string control = ".control\nset numdgt=17\nop\n";
    std::vector<std::string> bins;
    int k = 0;
    for (const auto& d : devices) {
      k++;
      char line[160];
      std::snprintf(line, sizeof line, "m%d d g 0 0 %s w=%.17g l=%.17g\n", k, d.model, d.w, d.l);
      net += line;
      control += "showmod m" + std::to_string(k) + " : lmin\n";
      auto c = select_card(*deck, d.model, d.w, d.l);
      ASSERT_TRUE(c.ok()) << c.error();
      bins.push_back((*c)->name);
    }
    std::set<std::string> distinct(bins.begin(), bins.end());
    EXPECT_EQ(distinct.size(), 5u);  // every bin of the kit is exercised
    auto card_of = [&](const std::string& b) {
      for (const auto& c : deck->cards)
        if (c.name == b) return &c;
      return static_cast<const Bsim4ModelCard*>(nullptr);
    };
    std::size_t expected = 0;
    for (const auto& b : distinct)
      for (const auto& [p, v] : card_of(b)->params)
        if (p != "level") control += "print @" + b + "[" + p + "]\n", expected++;
    net += "vd d 0 0.5\nvg g 0 0.5\n" + control + ".endc\n.end\n";
    auto out = run_ngspice(net);
    if (!out) GTEST_SKIP() << "ngspice program not installed";

    std::vector<std::string> ngspice_bins;
    std::map<std::string, double> printed;
    std::size_t pos = 0;
    while (pos < out->size()) {
      std::size_t nl = out->find('\n', pos);
      std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? out->size() : nl + 1;
      char a[128], b[128];
      double v;
      if (std::sscanf(line.c_str(), " model %127s %127s", a, b) == 1)
        ngspice_bins.emplace_back(a);
      else if (line.rfind("@", 0) == 0 && std::sscanf(line.c_str(), "@%127s = %lg", a, &v) == 2)
        printed[a] = v;
    }
    EXPECT_EQ(bins, ngspice_bins) << corner << "\n" << *out;
    std::size_t compared = 0;
    for (const auto& b : distinct) {
      for (const auto& [p, mine] : card_of(b)->params) {
        if (p == "level") continue;
        auto it = printed.find(b + "[" + p + "]");
        ASSERT_NE(it, printed.end()) << corner << " " << b << " " << p << "\n" << *out;
        double want = p == "tnom" ? it->second - 273.15 : it->second;  // ngspice keeps kelvin
        EXPECT_NEAR(mine, want, std::fabs(want) * 1e-12) << corner << " " << b << " " << p;
        compared++;
      }
    }
    EXPECT_EQ(compared, expected);
    EXPECT_GT(compared, 5u * 80);
  }
}

// ngspice looks for a relative include in the working directory before the including
// file's directory: a geometry.inc there shadows the kit's own (cards/geometry.inc).
TEST(Bsim4ParserKit, RelativeIncludeTriesTheWorkingDirectoryFirst) {
  TempDir dir;
  dir.write("geometry.inc", ".param wint_n = 7n  xj_n = 1e-8\n");
  std::string models = ".include " + kKit + "/globals.inc\n.lib " + kKit + "/models.lib tt\n";
  fs::path before = fs::current_path();
  fs::current_path(dir.path);
  auto deck = read_model_deck(models, "model_card", dir.path.string());
  fs::current_path(before);
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  auto card = select_card(*deck, "nch", 1e-6, 100e-9);
  ASSERT_TRUE(card.ok()) << card.error();
  std::optional<double> wint;
  for (const auto& [name, value] : (*card)->params)
    if (name == "wint") wint = value;
  ASSERT_TRUE(wint);
  EXPECT_NEAR(*wint, 7e-9, 1e-21);

  auto out = run_ngspice("cwd\n" + models +
                             "m1 d g 0 0 nch w=1u l=100n\nvd d 0 0.5\nvg g 0 0.5\n"
                             ".control\nset numdgt=17\nop\nprint @nch.1[wint]\n.endc\n.end\n",
                         &dir);
  if (!out) GTEST_SKIP() << "ngspice program not installed";
  double v = 0.0;
  auto at = out->find("@nch.1[wint] = ");
  ASSERT_NE(at, std::string::npos) << *out;
  ASSERT_EQ(std::sscanf(out->c_str() + at, "@nch.1[wint] = %lg", &v), 1);
  EXPECT_NEAR(*wint, v, v * 1e-12);
}

// Which random draws can change a value: a product with an exact 0, a condition no draw
// reaches and a zero spread stop a draw; everything else passes it on (conservatively:
// max(0.5, x) and x - x still count). What ngspice draws is checked against ngspice itself
// in tests/python/test_lut_nominal.py; these are the tracing rules.
TEST(Bsim4Parser, TracedDrawsFollowWhatCanChangeTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `x` stands for a parameter a draw (number 7) elsewhere reaches.
  std::map<std::string, Traced> names{{"on", {1.0, -1}}, {"off", {0.0, -1}}, {"x", {0.25, 7}}};
  TracedLookup lookup = [&](const std::string& n) -> valko::Result<Traced, std::string> {
    auto it = names.find(n);
    if (it == names.end()) return valko::err("unknown parameter '" + n + "'");
    return it->second;
  };
  struct Case {
    const char* text;
    double value;  // NaN: not known
    int draw;      // -1 none, 7 x's, 100 a draw of this expression
    const char* call;
    double spread;
  } cases[] = {
      {"on*agauss(0, 0.012, 3)", 0.0, 100, "agauss(0, 0.012, 3)", 0.004},
      {"off*agauss(0, 0.012, 3)", 0.0, -1, "", 0},
      {"agauss(0.5, 0.012, 3)*off", 0.0, -1, "", 0},
      {"agauss(1, 0, 3)", 1.0, -1, "", 0},
      {"aunif(0, 0)", 0.0, -1, "", 0},
      {"gauss(0, 0.05, 3)", 0.0, -1, "", 0},  // relative to a zero nominal
      {"gauss(2, 0.06, 3)", 2.0, 100, "gauss(2, 0.06, 3)", 0.04},
      {"unif(0, 0.5) + unif(3, 0.5)", 3.0, 100, "unif(3, 0.5)", 1.5},
      {"limit(1, 0)", 1.0, -1, "", 0},
      {"limit(1, 0.2)", 1.0, 100, "limit(1, 0.2)", 0.2},
      {"AUNIF (1, 0.5)", 1.0, 100, "AUNIF (1, 0.5)", 0.5},
      {"on > 0 ? agauss(0, 1, 1) : 0", 0.0, 100, "agauss(0, 1, 1)", 1.0},
      {"off > 0 ? agauss(0, 1, 1) : 5", 5.0, -1, "", 0},
      {"x > 0 ? 1 : 2", 1.0, 7, "", 0},
      {"max(0.5, x)", 0.5, 7, "", 0},
      {"x - x", 0.0, 7, "", 0},
      {"0*x + 1", 1.0, -1, "", 0},
      {"on || x", 1.0, -1, "", 0},
      {"off && x", 0.0, -1, "", 0},
      {"agauss(x, 0, 1)", 0.25, 7, "", 0},
      {"agauss(0, x, 1)", 0.0, 7, "", 0},
      {"nothing*agauss(0, 1, 1)", nan, 100, "agauss(0, 1, 1)", 1.0},  // unknown is not 0
      {"nothing*off", nan, -1, "", 0},
      {"kitfunc(x, 2)", nan, 7, "", 0},  // a function the reader does not know
      {"1/off + agauss(0, 1, 1)", nan, 100, "agauss(0, 1, 1)", 1.0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, double>> drawn;
    DrawSink sink = [&](std::string_view fn, std::string_view call, double spread) {
      (void)fn;
      drawn.emplace_back(std::string(call), spread);
      return 100;
    };
    auto v = eval_traced(c.text, lookup, sink);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v->value)) << c.text << " gave " << v->value;
    else
      EXPECT_EQ(v->value, c.value) << c.text;
    EXPECT_EQ(v->draw, c.draw) << c.text;
    if (c.draw == 100) {
      ASSERT_EQ(drawn.size(), 1u) << c.text;
      EXPECT_EQ(drawn[0].first, c.call) << c.text;
      EXPECT_NEAR(drawn[0].second, c.spread, c.spread * 1e-15) << c.text;
    }
  }
  // Only malformed text is an error.
  for (const char* bad : {"2 3", "(1", "1 +", "2*+x"}) EXPECT_FALSE(eval_traced(bad, lookup, {}).ok()) << bad;
  for (const char* text : {"agauss(1, 2)", "1 ? 2"}) EXPECT_FALSE(eval_traced(text, lookup, {}).ok()) << text;
}

// A model's functions, as ngspice 39 expands them (measured with `ngspice -b`): arguments by
// value (sq(1+1) = 4), other names where the call stands (x = 100 elsewhere leaves two(3) =
// 10), a built-in one replaced (sqrt(4) = 400); draws in a body are told with the call.
TEST(Bsim4Parser, FunctionsAreExpandedWithTheirDraws) {
  FuncTable funcs;
  for (const char* def : {"sq(x) {x*x}", "two(x) = sq(x)+1", "sqrt(a) 'a*100'",
                          "mis(x) {sw*x*agauss(0, 1, 1)}", "loop(x) {loop(x)}", "bad(x) = x*(2"}) {
    auto d = parse_func_definition(def);
    ASSERT_TRUE(d.ok()) << def << ": " << d.error();
    d->second.at = "f:1";
    funcs[d->first] = d->second;
  }
  EXPECT_EQ(funcs.at("two").body, "sq(x)+1");
  EXPECT_EQ(funcs.at("sqrt").args, std::vector<std::string>{"a"});
  for (const char* bad : {"f x", "f(x", "f(1x) {x}", "f(x)", "f(x) = "})
    EXPECT_FALSE(parse_func_definition(bad).ok()) << bad;
  EXPECT_TRUE(is_func_definition(" g (x) = 1"));
  EXPECT_FALSE(is_func_definition("g = f(1)"));

  double sw = 1.0;
  TracedLookup lookup = [&](const std::string& n) -> valko::Result<Traced, std::string> {
    if (n == "x") return Traced{100.0, -1};
    if (n == "sw") return Traced{sw, -1};
    return valko::err("unknown parameter '" + n + "'");
  };
  std::vector<std::pair<std::string, double>> drawn;
  DrawSink sink = [&](std::string_view fn, std::string_view call, double spread) {
    drawn.emplace_back(std::string(fn) + ": " + std::string(call), spread);
    return static_cast<int>(drawn.size()) - 1;
  };
  auto value = [&](const char* text) {
    drawn.clear();
    auto v = eval_traced(text, lookup, sink, &funcs);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Traced{};
  };
  EXPECT_EQ(value("sq(1+1)").value, 4.0);
  EXPECT_EQ(value("two(3)").value, 10.0);
  EXPECT_EQ(value("sqrt(4)").value, 400.0);
  Traced t = value("1 + mis(0.5)");
  EXPECT_EQ(t.value, 1.0);
  EXPECT_EQ(t.draw, 0);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].first, "agauss: agauss(0, 1, 1) in function mis (f:1) called as mis(0.5)");
  EXPECT_EQ(drawn[0].second, 1.0);
  sw = 0.0;
  EXPECT_EQ(value("1 + mis(0.5)").draw, -1);
  // What cannot be evaluated is a draw of unknown spread naming the function.
  for (const char* text : {"loop(1)", "mis(1, 2)", "bad(1)"}) {
    t = value(text);
    EXPECT_TRUE(std::isnan(t.value)) << text;
    EXPECT_GE(t.draw, 0) << text;
    ASSERT_FALSE(drawn.empty()) << text;
    EXPECT_TRUE(std::isnan(drawn.back().second)) << text;
    EXPECT_EQ(drawn.back().first.rfind("function ", 0), 0u) << drawn.back().first;
  }
}

// ngspice 39 takes a definition that calls a random function over every one that does not,
// wherever they stand, and the last of either kind otherwise (measured with `ngspice -b`:
// `.param dv = agauss(0.03, 0, 1)` then `.param dv = 0.01` simulates dv = 0.03).
TEST(Bsim4Parser, DrawingDefinitionsOutlastPlainOnes) {
  TempDir dir;
  auto d = read_model_deck(
      ".param a = agauss(0.03, 0, 1)\n.param a = 0.01\n"
      ".param b = 0.01\n.param b = 'aunif(0.02, 0)'\n"
      ".param c = aunif(0.5, 0)\n.param c = gauss(0.7, 0, 1)\n.param c = 0.9\n"
      ".param s = 1 e = 's*agauss(0, 1, 1)'\n.param s = 0\n",
      "model_card", dir.path.string());
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->params.at("a"), 0.03);
  EXPECT_EQ(d->params.at("b"), 0.02);
  EXPECT_EQ(d->params.at("c"), 0.7);
  EXPECT_EQ(d->params.at("s"), 0.0);  // a plain parameter on a line that also draws
  EXPECT_EQ(d->params.at("e"), 0.0);
  EXPECT_TRUE(d->param_draws.empty());
}

TEST(Bsim4Parser, DeckTracesDrawsToParametersAndCards) {
  TempDir dir;
  const std::string text =
      ".param sw = 1 zero = 0\n"
      ".param base = agauss(0, 0.01, 1)\n"
      ".param dv = 'sw*base'\n"
      ".param quiet = 'zero*agauss(0, 0.01, 1)'\n"
      ".model n1 nmos level=54 version=4.5 vth0='0.4 + dv' k1=quiet\n"
      ".model r1 r r='1k*(1 + agauss(0, 0.1, 1))'\n"
      ".model n2 nmos level=54 vth0={0.4 + quiet}\n";
  for (bool analysis : {false, true}) {
    auto d = read_model_deck(text, "model_card", dir.path.string(), {.analysis = analysis, .devices = {}});
    ASSERT_TRUE(d.ok()) << d.error().display();
    ASSERT_EQ(d->param_draws.count("base"), 1u);
    const RandomDraw& base = d->draws.at(static_cast<std::size_t>(d->param_draws.at("base")));
    EXPECT_EQ(base.function, "agauss");
    EXPECT_EQ(base.call, "agauss(0, 0.01, 1)");
    EXPECT_EQ(base.spread, 0.01);
    EXPECT_EQ(base.param, "base");
    EXPECT_EQ(base.where, "parameter base = 'agauss(0, 0.01, 1)'");
    EXPECT_EQ(base.at, "model_card:2");
    EXPECT_EQ(d->param_draws.at("dv"), d->param_draws.at("base"));  // the draw that reaches it
    EXPECT_EQ(d->param_draws.count("quiet"), 0u);
    ASSERT_EQ(d->model_draws.count("n1"), 1u);
    ASSERT_EQ(d->model_draws.at("n1").size(), 1u);
    EXPECT_EQ(d->model_draws.at("n1")[0].param, "vth0");
    EXPECT_EQ(d->model_draws.at("n1")[0].expr, "0.4 + dv");
    EXPECT_EQ(d->model_draws.count("n2"), 0u);
    // A card of another kind is evaluated for its draws only when analysing.
    EXPECT_EQ(d->model_draws.count("r1"), analysis ? 1u : 0u);
  }
}

// Read for the analysis, a kit's conditions, conditional blocks, scale and statements the
// reader cannot evaluate do not stop it: they are passed over, noted or unknown.
TEST(Bsim4Parser, AnalysisReadsWhatEvaluationRefuses) {
  TempDir dir;
  const std::string text =
      ".option scale=1u\n"
      ".temp 85\n"
      ".if (1)\n.param a = 1\n.else\n.param a = 2\n.endif\n"
      ".param f(x) = 'x*agauss(0, 1, 1)'\n"
      ".param b = 'undefined*3'\n"
      ".model n nmos level=54 version=4.5 vth0='b + 1' u0='(1' k1={f(1)}\n"
      ".subckt w d g s b l=1u\n.param p = agauss(0, 1, 1)\nm0 d g s b n l=l\n.ends\n";
  EXPECT_NE(deck_error(text, dir.path.string()), "<no error>");
  auto d = read_model_deck(text, "model_card", dir.path.string(), {.analysis = true, .devices = {}});
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_TRUE(d->scaled);
  EXPECT_EQ(d->params.at("a"), 2.0);  // every branch read; the last wins
  EXPECT_TRUE(std::isnan(d->params.at("b")));
  // A function is read (ngspice takes `.param f(x) = ...` as `.func`) and its draw reaches k1.
  EXPECT_TRUE(d->unread_random.empty());
  ASSERT_EQ(d->funcs.count("f"), 1u);
  EXPECT_EQ(d->funcs.at("f").at, "model_card:8");
  ASSERT_EQ(d->cards.size(), 1u);
  EXPECT_TRUE(std::isnan(d->cards[0].params[1].second));  // vth0
  ASSERT_EQ(d->model_draws.count("n"), 1u);
  ASSERT_EQ(d->model_draws.at("n").size(), 1u);
  EXPECT_EQ(d->model_draws.at("n")[0].param, "k1");
  ASSERT_EQ(d->subcircuits.size(), 1u);
  EXPECT_EQ(d->subcircuits[0].name, "w");
  EXPECT_EQ(d->subcircuits[0].at, "model_card:11");
  EXPECT_EQ(d->subcircuits[0].body,
            (std::vector<std::pair<std::string, std::string>>{{".param p = agauss(0, 1, 1)", "model_card:12"},
                                                              {"m0 d g s b n l=l", "model_card:13"}}));
}

// An analysis of one device reads only the cards it can reach: those of its own family and
// those its subcircuit's lines name, inner subcircuits followed.
TEST(Bsim4Parser, AnalysisReadsTheCardsTheDeviceReaches) {
  TempDir dir;
  const std::string text =
      ".model core.1 nmos level=54 vth0={0.4 + agauss(0, 0.01, 1)}\n"
      ".model core.2 nmos level=54 vth0={0.4 + agauss(0, 0.01, 1)}\n"
      ".model corex nmos level=54 vth0={0.4 + agauss(0, 0.01, 1)}\n"
      ".model other nmos level=54 vth0={0.4 + agauss(0, 0.01, 1)}\n"
      ".model broken nmos level=54 vth0 = 0.4 u0 0.04\n"
      ".model dio d is={1e-14*(1 + agauss(0, 0.1, 1))}\n"
      ".subckt inner d g s b\nm0 d g s b core w=1u l=1u\nd1 b d dio\n.ends\n"
      ".subckt outer d g s b\nx1 d g s b inner\n.ends\n";
  auto keys = [](const ModelDeck& d) {
    std::set<std::string> out;
    for (const auto& [name, _] : d.model_draws) out.insert(name);
    return out;
  };
  auto outer =
      read_model_deck(text, "model_card", dir.path.string(), {.analysis = true, .devices = {"OUTER"}});
  ASSERT_TRUE(outer.ok()) << outer.error().display();
  EXPECT_EQ(keys(*outer), (std::set<std::string>{"core.1", "core.2", "dio"}));
  auto plain =
      read_model_deck(text, "model_card", dir.path.string(), {.analysis = true, .devices = {"other"}});
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_EQ(keys(*plain), (std::set<std::string>{"other"}));
  EXPECT_TRUE(plain->unread_random.empty());
  auto all = read_model_deck(text, "model_card", dir.path.string(), {.analysis = true, .devices = {}});
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(keys(*all), (std::set<std::string>{"core.1", "core.2", "corex", "dio", "other"}));
}

// A file included a second time is not read again, but its definitions are applied again,
// as reading it would: ngspice-39 prints v(a) = 1 for this deck (the include after
// `.param p = 2` defines p = 1 once more).
TEST(Bsim4ParserKit, AFileIncludedAgainDefinesItsParametersAgain) {
  TempDir dir;
  dir.write("common.inc", ".param p = 1\n.model nch nmos level=54 vth0='p*0.1' version=4.8\n");
  dir.write("other.inc", ".include common.inc\n.param q = 'p+1'\n");
  const std::string models = ".include common.inc\n.param p = 2\n.include other.inc\n";
  auto deck = read_model_deck(models, "model_card", dir.path.string());
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  EXPECT_EQ(deck->params.at("p"), 1.0);
  EXPECT_EQ(deck->params.at("q"), 2.0);
  ASSERT_EQ(deck->cards.size(), 1u);  // the first card of a name is kept
  EXPECT_NE(deck->cards[0].origin.find("common.inc:2"), std::string::npos) << deck->cards[0].origin;
  EXPECT_EQ(deck->files.size(), 2u);

  auto out = run_ngspice(
      "again\n" + models + "V1 a 0 {p}\nR1 a 0 1k\n.control\nset numdgt=17\nop\nprint v(a)\n.endc\n.end\n",
      &dir);
  if (!out) GTEST_SKIP() << "ngspice program not installed";
  double v = 0.0;
  auto at = out->find("v(a) = ");
  ASSERT_NE(at, std::string::npos) << *out;
  ASSERT_EQ(std::sscanf(out->c_str() + at, "v(a) = %lg", &v), 1);
  EXPECT_EQ(v, deck->params.at("p"));
}

// A diamond of includes, 40 levels of two files each including both files of the next
// level, is read in time linear in its files (read naively: 2**40 times the bottom).
TEST(Bsim4Parser, IncludeDiamondIsReadOncePerFile) {
  TempDir dir;
  const int levels = 40;
  for (int k = 0; k < levels; ++k)
    for (const char* s : {"a", "b"})
      dir.write(std::string(s) + std::to_string(k) + ".inc",
                ".include a" + std::to_string(k + 1) + ".inc\n.include b" + std::to_string(k + 1) +
                    ".inc\n.param " + s + std::to_string(k) + " = " + std::to_string(k) + "\n");
  dir.write("a" + std::to_string(levels) + ".inc", ".param bottom = 'a39 + 1'\n");
  dir.write("b" + std::to_string(levels) + ".inc", ".model nch nmos level=54 vth0='bottom/100'\n");
  auto deck = read_model_deck(".include a0.inc\n", "model_card", dir.path.string());
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  EXPECT_EQ(deck->files.size(), 2u * levels + 1u);  // a0, then both files of every further level
  EXPECT_EQ(deck->params.at("bottom"), 40.0);
  EXPECT_EQ(deck->params.at("b1"), 1.0);
  ASSERT_EQ(deck->cards.size(), 1u);
  EXPECT_EQ(deck->cards[0].params, (ParamList{{"level", 54}, {"vth0", 0.4}}));
}

// Include followers read regular files only: a FIFO would block the reader, a device
// would never end.
TEST(Bsim4Parser, IncludedFifoAndDeviceAreRefused) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "pipe.inc").c_str(), 0600), 0);
  for (const std::string& name : {std::string("pipe.inc"), std::string("/dev/zero")}) {
    std::string e = deck_error(".include " + name + "\n", dir.path.string());
    EXPECT_NE(e.find("not a regular file"), std::string::npos) << e;
  }
}
