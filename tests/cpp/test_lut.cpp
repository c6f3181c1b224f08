// Look-up-table internals that have no Python surface: the characterisation netlists and
// vector extraction, the canonical number form of the cache key, the sweep expansion, the
// finite-difference operators and the random-draw analysis behind nominal tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "lut/cache.hpp"
#include "lut/generate_ngspice.hpp"
#include "lut/mod.hpp"
#include "lut/nominal.hpp"
#include "base/format.hpp"

using namespace valko;
using namespace valko::lut;

namespace {

// A quiet NaN used for the sweep-count and cache-key cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An all-false mask, under which no operating-point quantity is saved or extracted.
const OpMask kNoOps{};

// Sets the given indices. Per the ReturnVectors and BuiltInCardsAndSaveBlock tests, index 0 asks
// for cgg, 1 for cgs, 9 for vth and 10 for vdsat.
OpMask mask_of(std::initializer_list<std::size_t> ks) {
  OpMask m{};
  for (auto k : ks) m[k] = true;
  return m;
}

// Builds a named vector of samples with its remaining fields left empty and false. That is enough
// for the extraction code to find it by name.
VectorData vec(std::string name, std::vector<double> v) {
  return VectorData{std::move(name), std::move(v), {}, false};
}

}  // namespace

// Pins the whole netlist of a default configuration: the built-in level-3 NMOS card, a chunk
// covering Vgs indices 0 to 36 (0 to 36 * 0.05 = 1.8 V), no saved quantities, and W and L printed
// with four significant digits.
TEST(LutNetlist, DefaultConfigTestBench) {
  LutConfig cfg;
  // Arguments are the config, the chunk's inclusive Vgs index range, the mask, the name used in
  // saved vectors, W, L and the Vbs value.
  std::string n = build_netlist(cfg, {0, 36}, kNoOps, "m1", 1e-5, 5e-7, 0.0);
  EXPECT_EQ(n,
            "nmos characterisation W=1.000e-5 L=5.000e-7\n"
            "\n"
            "* model\n"
            ".model nch nmos level=3 tox=10n vth0=0.7 kp=80u gamma=0.5 phi=0.6 lambda=0.01 +nsub=1e17 nss=0 "
            "nfs=1e11 xj=0.2u ld=0.05u delta=0 theta=0.1 eta=0 kappa=0.2\n"
            ".options gmin=0 abstol=1e-18\n"
            "\n"
            "* test bench\n"
            "M1 drain gate source bulk nch W=1.000e-5 L=5.000e-7\n"
            "Vds drain source dc 0\n"
            "Vgs gate  source dc 0\n"
            "Vbs bulk  source dc 0.000e0\n"
            "Vs  source 0    dc 0\n"
            "\n"
            "* operating-point parameters\n"
            "\n"
            "* sweep\n"
            ".dc Vds 0.000000e0 1.800000e0 5.000000e-2 Vgs 0.000000e0 1.800000e0 5.000000e-2\n"
            "\n"
            ".end");
}

TEST(LutNetlist, BuiltInCardsAndSaveBlock) {
  LutConfig cfg;
  // Pins the lengths of the built-in NMOS and PMOS cards. The PMOS card is named pch and has a
  // negative vth0.
  EXPECT_EQ(build_model_card(cfg).size(), 154u);
  cfg.device_type = DeviceType::Pmos;
  EXPECT_EQ(build_model_card(cfg).size(), 156u);
  EXPECT_EQ(build_model_card(cfg).rfind(".model pch pmos level=3 tox=10n vth0=-0.7 kp=40u", 0), 0u);

  cfg.subcircuit = true;
  cfg.model_name = "sub";
  // A chunk's Vgs bounds are index * step + start; W values closer than 4 digits print alike.
  std::string n = build_netlist(cfg, {4, 7}, mask_of({1, 9}), "m.x1.m0", 1.00004e-6, 1.5e-7, -0.25);
  // With subcircuit set, the device line is an X instance of model_name with L before W, whereas
  // the M line puts W first.
  EXPECT_NE(n.find("\nX1 drain gate source bulk sub L=1.500e-7 W=1.000e-6\n"), std::string::npos) << n;
  EXPECT_EQ(n.rfind("pmos characterisation W=1.000e-6 L=1.500e-7\n", 0), 0u);
  // A PMOS is biased in magnitudes: every source is connected source-first.
  EXPECT_NE(n.find("Vds source drain dc 0\nVgs source gate  dc 0\nVbs source bulk  dc -2.500e-1\n"
                   "Vs  source 0    dc 0\n"),
            std::string::npos)
      << n;
  // Mask indices 1 and 9 each give their own .save line, in index order, after the
  // terminal-current save.
  EXPECT_NE(n.find("* operating-point parameters\n.save vds#branch\n.save @m.x1.m0[cgs]\n.save "
                   "@m.x1.m0[vth]\n\n* sweep\n"),
            std::string::npos)
      << n;
  // The model's channel current, gm and gds are saved with the terminal current, also
  // without OP quantities.
  n = build_netlist(cfg, {4, 7}, kNoOps, "m1", 1e-6, 1.5e-7, 0.0, true);
  EXPECT_NE(
      n.find("* operating-point parameters\n.save vds#branch\n.save @m1[id] @m1[gm] @m1[gds]\n\n* sweep\n"),
      std::string::npos)
      << n;
  // Quantities ngspice does not report are never asked of it.
  n = build_netlist(cfg, {4, 7}, mask_of({12, 14, 16, 19}), "m1", 1e-6, 1.5e-7, 0.0);
  // Of the four requested indices, only cdd and capbd get a .save line. The other two are dropped
  // without an error.
  EXPECT_NE(
      n.find("* operating-point parameters\n.save vds#branch\n.save @m1[cdd]\n.save @m1[capbd]\n\n* sweep\n"),
      std::string::npos)
      << n;
  // The expected bounds are built with the same fmt::exp formatting the netlist uses, so rounding
  // in 4 * 0.05 cannot make the texts differ.
  EXPECT_NE(n.find(".dc Vds 0.000000e0 1.800000e0 5.000000e-2 Vgs " + fmt::exp(4 * 0.05, 6) + " " +
                   fmt::exp(7 * 0.05, 6) + " 5.000000e-2\n"),
            std::string::npos);
}

// Relative model files are made absolute against the process's working directory, read here with
// getcwd.
TEST(LutNetlist, ModelFileSectionsAndIncludes) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  LutConfig cfg;
  // With only an inline card set, the card is returned unchanged.
  cfg.model_card = ".model inline nmos";
  EXPECT_EQ(build_model_card(cfg), ".model inline nmos");
  cfg.model_file = "models/m.lib";
  cfg.model_section = "tt";
  cfg.model_includes = {{"/abs/x.lib", "ff"}, {"rel.lib", "ss"}};
  // The inline card (a kit's global parameters) comes first, then the model file.
  EXPECT_EQ(build_model_card(cfg), ".model inline nmos\n.lib " + std::string(cwd) +
                                       "/models/m.lib tt\n.lib /abs/x.lib ff\n.lib " + std::string(cwd) +
                                       "/rel.lib ss");
  // Without a section, the model file is pulled in with .include instead of .lib. A path
  // containing a blank is double-quoted.
  cfg.model_card.clear();
  cfg.model_section.reset();
  cfg.model_includes.clear();
  cfg.model_file = "/abs/m.sp";
  EXPECT_EQ(build_model_card(cfg), ".include /abs/m.sp");
  cfg.model_file = "/a dir/m.sp";
  EXPECT_EQ(build_model_card(cfg), ".include \"/a dir/m.sp\"");
}

// Rewrites only the file operand of .include, .inc and .lib lines against the working directory.
// It keeps the quote style, the keyword's case, the leading blanks and whatever follows the
// operand.
TEST(LutNetlist, AbsoluteModelPaths) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here(cwd);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {".include globals.inc", ".include " + here + "/globals.inc"},
      {"  .INC 'kit/g p.inc'  * c", "  .INC '" + here + "/kit/g p.inc'  * c"},
      {".lib \"m.lib\" tt", ".lib \"" + here + "/m.lib\" tt"},
      {".lib m.lib tt", ".lib " + here + "/m.lib tt"},
      {".lib tt", ".lib tt"},  // a section opens: no file
      {".endl tt", ".endl tt"},
      {".include /abs/g.inc", ".include /abs/g.inc"},
      {".include ~/g.inc", ".include ~/g.inc"},  // ngspice expands it itself
      {".include 'open", ".include 'open"},      // unbalanced quote: left to ngspice
      {".param x=1", ".param x=1"},
      {".libx a b", ".libx a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_model_paths(c.in), c.out) << c.in;
  // Multi-line text is rewritten line by line, and every line feed, the final one included, is
  // kept.
  EXPECT_EQ(absolute_model_paths(".include a.inc\n.param y=2\n"),
            ".include " + here + "/a.inc\n.param y=2\n");
  if (here.find(' ') == std::string::npos) {
    EXPECT_EQ(absolute_model_paths(".include 'a b.inc'"), ".include '" + here + "/a b.inc'");
  }

  LutConfig cfg;
  cfg.model_file = "m.lib";
  cfg.model_includes = {{"x.lib", "ff"}};
  cfg.model_card = ".include g.inc";
  // The copy has model_file, each include path and the inline card's own include lines made
  // absolute.
  LutConfig abs = with_absolute_paths(cfg);
  EXPECT_EQ(*abs.model_file, here + "/m.lib");
  EXPECT_EQ(abs.model_includes[0].first, here + "/x.lib");
  EXPECT_EQ(abs.model_card, ".include " + here + "/g.inc");
}

// The check returns a message when a PMOS sweep goes below zero and nothing when it passes. The
// sweep must be given in magnitudes, and a negative Vgs start gives the fixed message.
TEST(LutNetlist, PmosMagnitudesOnly) {
  LutConfig cfg;
  EXPECT_FALSE(check_pmos_magnitudes(cfg));
  cfg.vgs = {-1.8, 0.0, 0.05};
  EXPECT_FALSE(check_pmos_magnitudes(cfg));  // an NMOS may be swept below zero
  cfg.device_type = DeviceType::Pmos;
  EXPECT_EQ(check_pmos_magnitudes(cfg), std::string(kPmosMagnitudesMessage));
  cfg.vgs = {0.0, 1.8, 0.05};
  EXPECT_FALSE(check_pmos_magnitudes(cfg));
  cfg.vds = {0.0, -1.8, -0.05};
  EXPECT_TRUE(check_pmos_magnitudes(cfg));
}

// Keeps stderr lines with their stream word stripped and drops a line already kept. stdout lines
// are dropped, including an indented one.
TEST(LutNetlist, NgspiceWarnings) {
  std::vector<std::string> log = {
      "stderr Warning: Model issue on line 2 :",
      "stderr   .model nch nmos level=3 tox=10n vth0=0.7 ...",
      "stderr unrecognized parameter (vth0) - ignored",
      "stdout Note: No compatibility mode selected!",
      "stdout Circuit: nmos characterisation",
      "stderr unrecognized parameter (vth0) - ignored",
      "stderr unrecognized parameter (lambda) - ignored",
      "stdout   indented but not after an issue",
      "stderr Warning: vth0 out of range",
  };
  EXPECT_EQ(ngspice_warnings(log), (std::vector<std::string>{
                                       "Warning: Model issue on line 2 :",
                                       "  .model nch nmos level=3 tox=10n vth0=0.7 ...",
                                       "unrecognized parameter (vth0) - ignored",
                                       "unrecognized parameter (lambda) - ignored",
                                       "Warning: vth0 out of range",
                                   }));
  // A log without stderr lines yields no warnings.
  EXPECT_TRUE(ngspice_warnings({"stdout Circuit: x", "stdout Doing analysis at TEMP = 27"}).empty());
}

// The expected text shows the probe at L=3e-7 out of four lengths, Vbs=-0.3 and Vds=0.9 V, with
// only Vgs swept, from 0 to 0.1.
TEST(LutNetlist, ProbeNetlist) {
  LutConfig cfg;
  cfg.lengths = {1e-7, 2e-7, 3e-7, 4e-7};
  cfg.vbs_values = {-0.3, 0.0};
  // The title lists the requested quantities in order, and they share one .save line after
  // vds#branch.
  EXPECT_NE(
      build_probe_netlist(cfg, std::vector<std::string>{"gm", "gds"}, "m1").find("nmos probe (gm gds)\n"),
      std::string::npos);
  EXPECT_NE(build_probe_netlist(cfg, std::vector<std::string>{"gm", "gds"}, "m1")
                .find(".save vds#branch @m1[gm] @m1[gds]\n"),
            std::string::npos);
  EXPECT_EQ(build_probe_netlist(cfg, "cgg", "m1"),
            "nmos probe (cgg)\n"
            "\n" +
                build_model_card(cfg) + "\n.options gmin=0 abstol=1e-18" +
                "\n\n"
                "M1 drain gate source bulk nch W=1.000e-5 L=3.000e-7\n"
                "Vds drain source dc 9.000e-1\n"
                "Vgs gate  source dc 0\n"
                "Vbs bulk  source dc -3.000e-1\n"
                "Vs  source 0    dc 0\n"
                "\n"
                ".save vds#branch @m1[cgg]\n"
                "\n"
                ".dc Vgs 0.000000e0 1.000000e-1 5.000000e-2\n"
                "\n"
                ".end");
}

TEST(LutNetlist, CommandLists) {
  LutConfig cfg;
  cfg.vbs_values = {-0.5, -0.25, 0.0};
  // The first Vbs value is built into the netlist, so "run" sweeps it. Each remaining value is
  // then set by alter and the dc sweep is repeated; a single value needs only "run".
  auto c = build_multi_vbs_commands(cfg, {0, 36});
  std::string dc = "dc vds 0.000000e0 1.800000e0 5.000000e-2 vgs 0.000000e0 1.800000e0 5.000000e-2";
  EXPECT_EQ(c, (std::vector<std::string>{"run", " alter @Vbs[dc] = -2.500000e-1", dc,
                                         " alter @Vbs[dc] = 0.000000e0", dc}));
  EXPECT_NE(build_netlist(cfg, {0, 36}, kNoOps, "m1", 1e-5, 5e-7, cfg.vbs_values[0])
                .find("Vbs bulk  source dc -5.000e-1\n"),
            std::string::npos);

  cfg.vbs_values = {0.0};
  EXPECT_EQ(build_multi_vbs_commands(cfg, {0, 36}), std::vector<std::string>{"run"});

  cfg.vbs_values = {-0.2, 0.0};
  // "run" covers chunk 0 at the first Vbs value, and chunk 0 then gets the remaining values. Each
  // later chunk is swept at every Vbs value, starting again from the first, so alter precedes
  // every later sweep.
  auto all = build_all_chunks_commands(cfg, {{0, 1}, {2, 3}});
  std::string dc0 = "dc vds 0.000000e0 1.800000e0 5.000000e-2 vgs 0.000000e0 5.000000e-2 5.000000e-2";
  std::string dc1 = "dc vds 0.000000e0 1.800000e0 5.000000e-2 vgs " + fmt::exp(2 * 0.05, 6) + " " +
                    fmt::exp(3 * 0.05, 6) + " 5.000000e-2";
  EXPECT_EQ(all, (std::vector<std::string>{"run", " alter @Vbs[dc] = 0.000000e0", dc0,
                                           " alter @Vbs[dc] = -2.000000e-1", dc1,
                                           " alter @Vbs[dc] = 0.000000e0", dc1}));
}

TEST(LutNetlist, ReturnVectors) {
  auto m = mask_of({0, 10});
  // Each plot contributes its vds#branch and the masked quantities, prefixed dcN. when there is
  // more than one plot. In every case shown, a bare vds#branch ends the list.
  EXPECT_EQ(build_return_vectors(1, "m1", m),
            (std::vector<std::string>{"vds#branch", "@m1[cgg]", "@m1[vdsat]", "vds#branch"}));
  EXPECT_EQ(build_return_vectors(2, "m1", kNoOps),
            (std::vector<std::string>{"dc1.vds#branch", "dc2.vds#branch", "vds#branch"}));
  EXPECT_EQ(build_return_vectors_all(1, 1, "m1", kNoOps),
            (std::vector<std::string>{"vds#branch", "vds#branch"}));
  EXPECT_EQ(build_return_vectors_all(2, 1, "m1", mask_of({9})),
            (std::vector<std::string>{"dc1.vds#branch", "dc1.@m1[vth]", "dc2.vds#branch", "dc2.@m1[vth]",
                                      "vds#branch"}));
}

// Chunks hold ceil(n / k) points each, with the remainder in the last, so there may be fewer than
// k. For example, 9 points over 4 gives size 3 and three chunks, and 250 over 3 gives 84, 84 and
// 82.
TEST(LutNetlist, ChunkIndices) {
  using V = std::vector<Chunk>;
  EXPECT_EQ(chunk_indices(37, 1), (V{{0, 36}}));
  EXPECT_EQ(chunk_indices(10, 3), (V{{0, 3}, {4, 7}, {8, 9}}));
  EXPECT_EQ(chunk_indices(9, 4), (V{{0, 2}, {3, 5}, {6, 8}}));
  EXPECT_EQ(chunk_indices(2, 5), (V{{0, 0}, {1, 1}}));
  EXPECT_EQ(chunk_indices(0, 3), V{});
  auto c = chunk_indices(250, 3);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].second - c[0].first + 1, 84u);
  EXPECT_EQ(c[2].second - c[2].first + 1, 82u);
}

// Matching ignores case. These error texts count through their unknown or bad parameter or alter
// wording. A log line with "fatal error" counts only when it also mentions vbs or alter.
TEST(LutNetlist, AlterFailure) {
  SimulationResponse r;
  EXPECT_FALSE(is_alter_failure(r));
  r.error = "Error: unknown parameter (foo)";
  EXPECT_TRUE(is_alter_failure(r));
  r.error = "BAD PARAMETER given";
  EXPECT_TRUE(is_alter_failure(r));
  r.error = "ALTER failed";
  EXPECT_TRUE(is_alter_failure(r));
  r.error = "timestep too small";
  r.log = {"stderr Fatal error occurred"};
  EXPECT_FALSE(is_alter_failure(r));
  r.log.push_back("stderr FATAL ERROR: vbs not in the circuit");
  EXPECT_TRUE(is_alter_failure(r));
  r.log = {"stderr fatal error in alter"};
  EXPECT_TRUE(is_alter_failure(r));
}

// The name is a word after the ' : ' of a stdout listing line, and the first accepted line wins.
// m.x1.m0, M3 and M.X1.MN pass, while mfoo, a bare m and m. are skipped; blanks and tabs after the
// colon are skipped.
TEST(LutNetlist, ExtractMosfetName) {
  EXPECT_EQ(extract_mosfet_name({"stdout 12 : m.x1.m0 drain gate source bulk nch"}), "m.x1.m0");
  EXPECT_EQ(extract_mosfet_name({"stdout 3 : mfoo d g s b", "stdout 4 : M3 d g s b nch"}), "M3");
  EXPECT_EQ(extract_mosfet_name({"stdout 4 :    \tM.X1.MN d g s b"}), "M.X1.MN");
  EXPECT_EQ(extract_mosfet_name({"no separator m1", "stdout 5 : m. d", "stdout 6 : m", "stdout 7 : x1 a b"}),
            std::nullopt);
}

TEST(LutExtract, IdNegatedAndOpMatrices) {
  SimulationResponse r;
  r.vectors = {vec("dc2.vds#branch", {1, 2, 3, 4, 5, 6}), vec("dc2.@m1[cgg]", {1, 1, 1, 1, 1, 1}),
               vec("@m1[vth]", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}), vec("dc2.@m1[cgs]", {1, 2})};
  // The 6 samples fill a 2 by 3 matrix row by row, and the terminal current is the vds#branch
  // values negated. Of mask entries 0, 1 and 9, cgg is found under the prefix, vth only bare, and
  // cgs has the wrong length.
  auto d = extract_chunk_for_prefix(r, "dc2.", 2, 3, "m1", mask_of({0, 1, 9}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->id_terminal, (Matrix{{-1, -2, -3}, {-4, -5, -6}}));
  EXPECT_TRUE(d->id.empty());  // the channel current only with the model's derivatives
  EXPECT_EQ(d->op.size(), kOpCount);
  EXPECT_EQ(d->op[0], (Matrix{{1, 1, 1}, {1, 1, 1}}));
  EXPECT_EQ(d->op[9], (Matrix{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}}));  // unprefixed fallback
  ASSERT_EQ(d->op[1].size(), 2u);                                   // wrong length: NaN matrix
  for (const auto& row : d->op[1])
    for (double v : row) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(d->op[2].empty());
  EXPECT_TRUE(d->gm.empty() && d->gds.empty());  // not asked for

  // The model's channel current and derivatives: taken only when all three are there in full.
  r.vectors.push_back(vec("dc2.@m1[gm]", {1, 2, 3, 4, 5, 6}));
  r.vectors.push_back(vec("dc2.@m1[gds]", {6, 5, 4, 3, 2, 1}));
  // With the trailing true but @m1[id] missing, none of the three matrices is filled.
  d = extract_chunk_for_prefix(r, "dc2.", 2, 3, "m1", kNoOps, true);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->id.empty() && d->gm.empty() && d->gds.empty());  // no @m1[id]
  r.vectors.push_back(vec("dc2.@m1[id]", {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}));
  d = extract_chunk_for_prefix(r, "dc2.", 2, 3, "m1", kNoOps, true);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->id, (Matrix{{0.5, 1.5, 2.5}, {3.5, 4.5, 5.5}}));  // as ngspice reports it
  EXPECT_EQ(d->id_terminal, (Matrix{{-1, -2, -3}, {-4, -5, -6}}));
  EXPECT_EQ(d->gm, (Matrix{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(d->gds, (Matrix{{6, 5, 4}, {3, 2, 1}}));
  // An id of 3 samples instead of 6 again leaves all three empty rather than failing the
  // extraction.
  r.vectors.back() = vec("dc2.@m1[id]", {6, 5, 4});
  d = extract_chunk_for_prefix(r, "dc2.", 2, 3, "m1", kNoOps, true);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->id.empty() && d->gm.empty() && d->gds.empty());
  EXPECT_EQ(build_return_vectors(1, "m1", kNoOps, true),
            (std::vector<std::string>{"vds#branch", "@m1[id]", "@m1[gm]", "@m1[gds]", "vds#branch"}));
  // Only css and capbs come out of these four indices, just as only two of 12, 14, 16 and 19 were
  // saved.
  EXPECT_EQ(build_return_vectors(1, "m1", mask_of({13, 15, 17, 20}), false),
            (std::vector<std::string>{"vds#branch", "@m1[css]", "@m1[capbs]", "vds#branch"}));
}

TEST(LutExtract, Failures) {
  SimulationResponse r;
  r.vectors = {vec("v(out)", {1}), vec("time", {0})};
  // A missing vds#branch fails with SimulationFailed, and the message lists every available vector
  // name.
  auto d = extract_chunk_for_prefix(r, "dc1.", 1, 1, "m1", kNoOps);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, ErrorCode::SimulationFailed);
  EXPECT_EQ(d.error().message, "'dc1.vds#branch' not found; available: [\"v(out)\", \"time\"]");

  r.vectors = {vec("VDS#BRANCH", {1, 2, 3})};  // case ignored; falls back to the bare name
  d = extract_chunk_for_prefix(r, "dc1.", 2, 2, "m1", kNoOps);
  ASSERT_FALSE(d.ok());
  // The bare name is found, so the length check fails: 2 × 2 = 4 expected, 3 present. The message
  // carries the prefix.
  EXPECT_EQ(d.error().message, "expected 4 points (2×2), got 3 (prefix='dc1.' vds#branch)");
}

TEST(LutExtract, PlotsAcrossChunksAndVbs) {
  SimulationResponse r;
  // 2 chunks (2 and 1 Vgs points) x 2 Vbs values, 2 Vds points: plots dc1..dc4.
  r.vectors = {vec("dc1.vds#branch", {1, 1, 1, 1}), vec("dc2.vds#branch", {2, 2, 2, 2}),
               vec("dc3.vds#branch", {3, 3}), vec("dc4.vds#branch", {4, 4})};
  // Plots are numbered chunk-major: dc1 and dc2 are chunk 0 at the two Vbs values, dc3 and dc4
  // chunk 1. The result is indexed [chunk][vbs], and chunk 1 has one Vgs row.
  auto all = extract_all_chunks_vbs(r, 2, 2, {2, 1}, 2, "m1", kNoOps);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0][1].id_terminal, (Matrix{{-2, -2}, {-2, -2}}));
  EXPECT_EQ((*all)[1][0].id_terminal, (Matrix{{-3, -3}}));
  EXPECT_EQ((*all)[1][1].id_terminal, (Matrix{{-4, -4}}));

  // One plot per Vbs value, dc1 for the first.
  auto per = extract_all_vbs(r, 2, 2, 2, "m1", kNoOps);
  ASSERT_TRUE(per.ok());
  EXPECT_EQ((*per)[1].id_terminal, (Matrix{{-2, -2}, {-2, -2}}));
  r.vectors.erase(r.vectors.begin() + 1);
  EXPECT_FALSE(extract_all_vbs(r, 2, 2, 2, "m1", kNoOps).ok());  // dc2 missing, no bare fallback

  SimulationResponse one;
  one.vectors = {vec("vds#branch", {5, 6})};
  // With a single Vbs value the bare name is read.
  auto single = extract_all_vbs(one, 1, 1, 2, "m1", kNoOps);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ((*single)[0].id_terminal, (Matrix{{-5, -6}}));
}

TEST(LutSweep, PointsAndLogspace) {
  // Points are start + i * step for i below count(). From 0 to 1.8 by 0.05 that is 36 steps plus
  // the start, 37 points.
  auto p = SweepRange{0.0, 1.8, 0.05}.points();
  ASSERT_EQ(p.size(), 37u);
  EXPECT_EQ(p.back(), 36 * 0.05 + 0.0);
  // A stop below the start still yields the start alone.
  EXPECT_EQ((SweepRange{1.0, 0.0, 0.1}.points()), std::vector<double>{1.0});
  EXPECT_TRUE((SweepRange{0.0, 1.0, 0.0}.points()).empty());  // saturated count wraps
  // A NaN step gives a count of one.
  EXPECT_EQ((SweepRange{0.0, 1.0, kNaN}.count()), 1u);
  // No point passes the stop: whole steps only, with an allowance for rounding that keeps
  // exact ranges whole.
  EXPECT_EQ((SweepRange{0.0, 0.25, 0.1}.count()), 3u);
  EXPECT_EQ((SweepRange{0.0, 1.2, 0.05}.count()), 25u);
  EXPECT_EQ((SweepRange{0.0, 1.8, 0.01}.count()), 181u);
  EXPECT_EQ((SweepRange{0.2, 1.2, 0.1}.count()), 11u);
  EXPECT_EQ((SweepRange{1e-7, 1e-6, 1e-7}.count()), 10u);
  // From 0 to 1 by 0.3 holds 0, 0.3, 0.6 and 0.9, because a fifth step would pass the stop.
  EXPECT_EQ((SweepRange{0.0, 1.0, 0.3}.count()), 4u);
  // Stopping 1e-6 short of 1.0 is not absorbed by the rounding allowance, so 1.0 is dropped and
  // ten points remain.
  EXPECT_EQ((SweepRange{0.0, 1.0 - 1e-6, 0.1}.count()), 10u);
  // From 45 nm in 100 nm steps up to 1 µm gives ten lengths, ending at 945 nm.
  auto lengths = SweepRange{45e-9, 1e-6, 100e-9}.points();
  ASSERT_EQ(lengths.size(), 10u);
  EXPECT_NEAR(lengths.back(), 945e-9, 1e-20);
  // No point exceeds the stop by more than a billionth of a step. This includes the 0.007 step,
  // which does not divide 1.8, and a range ending at zero.
  for (const SweepRange& r :
       {SweepRange{0.0, 1.2, 0.05}, SweepRange{0.0, 0.25, 0.1}, SweepRange{45e-9, 1e-6, 100e-9},
        SweepRange{0.0, 1.8, 0.007}, SweepRange{-1.2, 0.0, 0.05}})
    for (double v : r.points())
      EXPECT_LE(v, r.stop + 1e-9 * r.step) << r.start << " " << r.stop << " " << r.step;
  // Gives n lengths evenly spaced in log between the two bounds. Zero gives none and one gives
  // just the start, so a negative start is never logged; three from 1e-7 to 1e-5 gives 1e-7, 1e-6
  // and 1e-5.
  EXPECT_EQ(logspace_lengths(0, 1e-7, 1e-6), std::vector<double>{});
  EXPECT_EQ(logspace_lengths(1, -1.0, 1e-6), std::vector<double>{-1.0});
  auto l = logspace_lengths(3, 1e-7, 1e-5);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NEAR(l[1], 1e-6, 1e-18);
  EXPECT_NEAR(l[2], 1e-5, 1e-17);
  // The product saturates at UINT64_MAX instead of wrapping, and a zero factor gives zero.
  EXPECT_EQ(grid_point_count(1, 1, UINT64_MAX, 2, 1), UINT64_MAX);
  EXPECT_EQ(grid_point_count(2, 3, 4, 5, 0), 0u);
}

TEST(LutTable, FiniteDifferences) {
  // diff_vgs works down columns and diff_vds along rows, dividing by the step: one-sided at the
  // edges and central inside. So {0, 1, 4} with step 1 gives 1, (4 - 0) / 2 = 2 and 3, and a
  // single row or column gives zeros.
  EXPECT_EQ(diff_vgs({{0, 0}, {1, 2}, {4, 8}}, 1.0), (Matrix{{1, 2}, {2, 4}, {3, 6}}));
  EXPECT_EQ(diff_vds({{0, 1, 4}}, 1.0), (Matrix{{1, 2, 3}}));
  EXPECT_EQ(diff_vgs({{3, 4}}, 0.1), (Matrix{{0, 0}}));
  EXPECT_EQ(diff_vds({{3}, {4}}, 0.1), (Matrix{{0}, {0}}));
  EXPECT_EQ(diff_vgs({}, 0.1), Matrix{});
  EXPECT_EQ(diff_vds({{0, 1, 4}}, 0.5), (Matrix{{2, 4, 6}}));
}

// Finite values print in the shortest form that reads back exactly. That form is plain decimal
// from 1e-5 up to 1e15 and exponent form beyond, with ".0" added to whole numbers. NaN and
// infinity become null.
TEST(LutCache, CanonicalNumbers) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {1e15, "1000000000000000.0"},
      {1.8, "1.8"},
      {0.05, "0.05"},
      {1e-5, "0.00001"},
      {5e-7, "5e-7"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1.2345e-5, "0.000012345"},
      {-1e-6, "-1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(cache::canonical_number(v), text) << v;
}

TEST(LutCache, NanAndInfinityKeyAlike) {
  LutConfig a, b;
  a.vbs_values = {kNaN};
  b.vbs_values = {std::numeric_limits<double>::infinity()};
  // Both non-finite values print as null, which is why their keys agree.
  EXPECT_NE(cache::canonical_json(a).find("\"vbs_values\":[null]"), std::string::npos);
  // The optional second argument adds a model_files member of [path, string] pairs.
  EXPECT_NE(
      cache::canonical_json(a, {{"/m/a.lib", "00ff"}}).find("\"model_files\":[[\"/m/a.lib\",\"00ff\"]]"),
      std::string::npos);
  EXPECT_EQ(cache::cache_key(a).value(), cache::cache_key(b).value());
}

// An unset temperature leaves the JSON as it was, and a set one is appended as its last member. In
// the netlist it becomes a .temp line ahead of .options.
TEST(LutCache, TemperatureEntersTheKeyOnlyWhenSet) {
  LutConfig a;
  const std::string plain = cache::canonical_json(a);
  EXPECT_EQ(plain.find("temp"), std::string::npos);
  a.temp = 125.0;
  EXPECT_EQ(cache::canonical_json(a), plain.substr(0, plain.size() - 1) + ",\"temp\":125.0}");
  LutConfig cold = a;
  cold.temp = -40.0;
  EXPECT_NE(cache::cache_key(a).value(), cache::cache_key(cold).value());
  EXPECT_NE(build_netlist(a, {0, 36}, kNoOps, "m1", 1e-5, 5e-7, 0.0)
                .find("\n.temp 1.250000e2\n.options gmin=0 abstol=1e-18\n\n* test bench\n"),
            std::string::npos);
  EXPECT_EQ(build_netlist(LutConfig{}, {0, 36}, kNoOps, "m1", 1e-5, 5e-7, 0.0).find(".temp"),
            std::string::npos);
}

TEST(LutCache, InstanceParametersEnterTheDeviceLineAndTheKey) {
  LutConfig a;
  const std::string plain = cache::canonical_json(a);
  a.instance_params = {{"nf", 2.0}, {"ad", 1.25e-13}, {"m", 3.0}};
  // Instance parameters keep their given order in the key. On the device line their values print
  // with all their digits (nf=2, not 2.000e0).
  EXPECT_EQ(cache::canonical_json(a),
            plain.substr(0, plain.size() - 1) +
                ",\"instance_params\":[[\"nf\",2.0],[\"ad\",1.25e-13],[\"m\",3.0]]}");
  LutConfig b = a;
  b.instance_params[1].second = 1.26e-13;
  EXPECT_NE(cache::cache_key(a).value(), cache::cache_key(b).value());
  // Every digit of a value reaches ngspice, after W and L (the subcircuit's call alike).
  a.instance_params[1].second = 1.23456789012e-13;
  EXPECT_NE(
      build_netlist(a, {0, 36}, kNoOps, "m1", 1e-5, 5e-7, 0.0)
          .find("\nM1 drain gate source bulk nch W=1.000e-5 L=5.000e-7 nf=2 ad=1.23456789012e-13 m=3\n"),
      std::string::npos);
  a.subcircuit = true;
  EXPECT_NE(
      build_probe_netlist(a, "cgg", "m.x1.m0")
          .find("\nX1 drain gate source bulk nch L=5.000e-7 W=1.000e-5 nf=2 ad=1.23456789012e-13 m=3\n"),
      std::string::npos);
}

// Round-trips a small table. Every proper prefix of the encoding, down to the empty string, must
// then fail to decode.
TEST(LutCache, DecodeReportsTruncation) {
  TransistorLut t;
  t.widths = {1e-6};
  t.vbs_values = {0.0};
  t.lengths = {1e-7};
  t.vgs = {0.0};
  t.vds = {0.0};
  // The chained assignment gives id, gm and gds the same one-point grid.
  t.id = t.gm = t.gds = {{{{{1.0}}}}};
  t.id_terminal = {{{{{1.5}}}}};
  t.cdd_total = {{{{{2.5e-15}}}}};
  t.cgso = {{{}}};
  t.extracted_op_params = {"cdd_total"};
  t.device_type = DeviceType::Pmos;
  t.derivatives = "simulator";
  std::string bytes = cache::encode_table(t);
  EXPECT_EQ(cache::decode_table(bytes).value(), t);
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(cache::decode_table(bytes.substr(0, n)).ok()) << n;
  // The checksum catches every single-bit change anywhere in the file.
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::string flipped = bytes;
    // Flips bit (bit % 8) of byte (bit / 8); for example, bit 19 flips bit 3 of byte 2.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(cache::decode_table(flipped).ok()) << bit;
  }
}

TEST(LutCache, Keys) {
  LutConfig cfg;
  auto key = cache::cache_key(cfg);
  ASSERT_TRUE(key.ok());
  // Keys start with "v5-". A key that cache_path refuses, each with LutInvalidKey, is one that is
  // empty, has a parent step or path separators, is cut to 66 characters, has 64 uppercase
  // letters, or has a wrong prefix.
  EXPECT_EQ(key->rfind("v5-", 0), 0u);
  EXPECT_TRUE(cache::check_key(*key).ok());
  EXPECT_TRUE(cache::cache_path(*key).ok());
  for (std::string bad : {std::string(), std::string("../") + key->substr(3), "/tmp/" + *key, *key + "/",
                          key->substr(0, 66), "v5-" + std::string(64, 'A'), "v-" + key->substr(3)}) {
    auto p = cache::cache_path(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().code, ErrorCode::LutInvalidKey);
  }
}

#include "lut/gm_id.hpp"

TEST(GmId, TrilinearAndVdsPosition) {
  // f = 100 l + 10 g + d on whole indices: interpolation inside the grid is exact, and a
  // fraction past the last point extrapolates (t is not clamped).
  TransistorLut t;
  t.widths = {1e-6};
  t.vbs_values = {0.0};
  t.lengths = {1, 2, 3};
  t.vgs = {0, 1, 2, 3};
  t.vds = {0.0, 0.5, 1.0};
  Grid5 f(1, std::vector<std::vector<Matrix>>(1, std::vector<Matrix>(3, Matrix(4, std::vector<double>(3)))));
  for (int l = 0; l < 3; ++l)
    for (int g = 0; g < 4; ++g)
      for (int d = 0; d < 3; ++d) f[0][0][l][g][d] = 100 * l + 10 * g + d;
  // Positions are fractional indices in the order length, Vgs, Vds: 1.25, 2.5 and 0.5 give 100 *
  // 1.25 + 10 * 2.5 + 0.5.
  EXPECT_DOUBLE_EQ(gm_id::trilinear_lut(t, f, 0, 0, 1.25, 2.5, 0.5), 125 + 25 + 0.5);
  EXPECT_DOUBLE_EQ(gm_id::trilinear_lut(t, f, 0, 0, 2.0, 3.0, 2.0), 200 + 30 + 2);
  EXPECT_DOUBLE_EQ(gm_id::trilinear_lut(t, f, 0, 0, 2.5, 0.0, 0.0), 250);
  // Maps a voltage to a fractional index clamped to [0, last]: -1 gives 0 and 7 gives 2. 0.75 lies
  // halfway between 0.5 and 1.0, giving 1.5, and a one-point axis gives 0.
  EXPECT_EQ(gm_id::vds_position(t.vds, -1.0), 0.0);
  EXPECT_EQ(gm_id::vds_position(t.vds, 7.0), 2.0);
  EXPECT_DOUBLE_EQ(gm_id::vds_position(t.vds, 0.75), 1.5);
  EXPECT_DOUBLE_EQ(gm_id::vds_position(t.vds, 0.5), 1.0);
  EXPECT_EQ(gm_id::vds_position({0.3}, 7.0), 0.0);
}

TEST(LutCache, SaveRefusesWhatLoadWouldRefuse) {
  TransistorLut t;
  t.derivatives = "guessed";
  // The directory name carries the process id, so concurrent test runs do not share it.
  auto dir = std::filesystem::temp_directory_path() / ("valko-lut-save-" + std::to_string(::getpid()));
  // The derivatives label is checked so that no file is written. The error quotes the rejected
  // value.
  auto s = cache::save(dir / "t.bin", t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, ErrorCode::LutSerialization);
  EXPECT_NE(s.error().message.find("\"guessed\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "t.bin"));
  // Removes the directory in case save created it.
  std::filesystem::remove_all(dir);
}

namespace {

// The refusal's text for a configuration of one card or wrapper, "" when it passes.
std::string refusal(const LutConfig& cfg, std::vector<std::string>* log = nullptr) {
  // The check reports through a callback, whose lines are kept only when a log is given. A passing
  // check gives "".
  auto s = check_nominal(cfg, [&](LogLevel, const std::string& line) {
    if (log) log->push_back(line);
  });
  return s ? "" : s.error().message;
}

// One inline card with one length and one width, so the bin chosen for that size decides the
// check.
LutConfig card_config(std::string card, std::string name = "nb", double l = 1e-6) {
  LutConfig c;
  c.model_card = std::move(card);
  c.model_name = std::move(name);
  c.lengths = {l};
  c.widths = {1e-6};
  return c;
}

const std::string kBins =
    ".param dv = agauss(0, 0.02, 1)\n"
    ".model nb.1 nmos level=54 lmin=1e-8 lmax=2e-7 wmin=1e-7 wmax=1e-4 vth0={0.45+dv}\n"
    ".model nb.2 nmos level=54 lmin=2e-7 lmax=1e-5 wmin=1e-7 wmax=1e-4 vth0=0.47\n";

}  // namespace

// What the bin ngspice picks holds; when `.option scale` leaves the pick unknown, every
// bin of the name counts.
TEST(LutNominal, BinsDecideUnlessScaled) {
  // At the default 1 µm length nb.2 is chosen, which draws nothing. At 100 nm nb.1 is chosen and
  // the card is refused.
  EXPECT_EQ(refusal(card_config(kBins)), "");
  EXPECT_NE(refusal(card_config(kBins, "nb", 100e-9)).find("reaches model nb.1 parameter vth0"),
            std::string::npos);
  const std::string scaled = refusal(card_config(".option scale=1\n" + kBins));
  EXPECT_NE(scaled.find("reaches model nb.1 parameter vth0"), std::string::npos) << scaled;
  // No switch: the drawn parameter given its nominal value.
  EXPECT_NE(scaled.find("LutConfig(params={'dv': 0})"), std::string::npos) << scaled;
  LutConfig fixed = card_config(".option scale=1\n" + kBins);
  // Setting the drawn parameter to 0 through params clears the refusal.
  fixed.params = {{"dv", 0.0}};
  EXPECT_EQ(refusal(fixed), "");
}

// Only the switches that matter are named, all of them together.
TEST(LutNominal, SwitchesNamedAreTheNeededOnes) {
  // sw3 scales only a plain product and k only a spread, so neither is named as a switch; sw1 and
  // sw2 each gate a draw that reaches the model.
  LutConfig c = card_config(
      ".param sw1 = 1 sw2 = 1 sw3 = 1 k = 1\n"
      ".param dv1 = 'sw1*agauss(0, 0.01*k, 1)' dv2 = 'sw2*aunif(0, 0.1)' other = 'sw3*2'\n"
      ".model nb nmos level=54 vth0={0.45+dv1} u0={0.04*(1+dv2)} k1={0.4*other}\n");
  const std::string m = refusal(c);
  EXPECT_NE(
      m.find("agauss(0, 0.01*k, 1) (spread 1.00e-2) in parameter dv1 = 'sw1*agauss(0, 0.01*k, 1)' "
             "(model_card:2) reaches model nb parameter vth0; aunif(0, 0.1) (spread 1.00e-1) in parameter "
             "dv2 = 'sw2*aunif(0, 0.1)' (model_card:2) reaches model nb parameter u0."),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("LutConfig(params={'sw1': 0, 'sw2': 0})"), std::string::npos) << m;
  c.params = {{"sw1", 0.0}, {"sw2", 0.0}};
  EXPECT_EQ(refusal(c), "");
}

// Through a wrapper: an inner subcircuit's draws, a drawn value written in place, and a
// statement the reader cannot read that calls a random function.
TEST(LutNominal, WrappersAreFollowedInside) {
  const std::string inner =
      ".model nb nmos level=54 vth0=0.45\n"
      ".subckt core d g s b w=1u l=1u\n.param dvt = agauss(0, 0.01, 1)\nm0 d g s b nb w=w l=l "
      "delvto=dvt\n.ends\n";
  LutConfig c =
      card_config(inner + ".subckt outer d g s b w=1u l=1u\nx0 d g s b core w=w l=l\n.ends\n", "outer");
  c.subcircuit = true;
  EXPECT_NE(refusal(c).find("reaches subcircuit core instance m0 parameter delvto"), std::string::npos);
  // A draw written directly in a resistor's value inside the wrapper.
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      "rd d di '100*(1+agauss(0, 0.1, 1))'\nm0 di g s b nb w=w l=l\n.ends\n";
  EXPECT_NE(refusal(c).find("reaches subcircuit outer instance rd value"), std::string::npos) << refusal(c);
  // The draw enters through a wrapper parameter that the resistor's value uses.
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      ".param r0 = '100*(1 + aunif(0, 0.1))'\nrd d di { r0 * 2 }\nm0 di g s b nb w=w l=l\n.ends\n";
  EXPECT_NE(
      refusal(c).find("in subcircuit outer parameter r0 = '100*(1 + aunif(0, 0.1))' (model_card:3) reaches "
                      "subcircuit outer instance rd value"),
      std::string::npos)
      << refusal(c);
  // A .param with no name cannot be read, yet its agauss still refuses the card.
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      ".param = 'agauss(0, 1, 1)'\nm0 d g s b nb w=w l=l\n.ends\n";
  EXPECT_NE(refusal(c).find("reaches subcircuit outer statement that could not be read"), std::string::npos)
      << refusal(c);
  // The wrapper's own function: a draw where it is called, none where it is only defined.
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      ".param f(x) = 'x*agauss(0, 1, 1)'\nm0 d g s b nb w=w l=l delvto={f(0.01)}\n.ends\n";
  EXPECT_NE(
      refusal(c).find("agauss(0, 1, 1) in function f (model_card:3) called as f(0.01) (spread 1.00e0) in "
                      "subcircuit outer instance m0 parameter delvto"),
      std::string::npos)
      << refusal(c);
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      ".param f(x) = 'x*agauss(0, 1, 1)'\nm0 d g s b nb w=w l=l\n.ends\n";
  EXPECT_EQ(refusal(c), "");
  // A wrapper with no random function passes.
  c.model_card =
      ".model nb nmos level=54 vth0=0.45\n.subckt outer d g s b w=1u l=1u\n"
      "m0 d g s b nb w=w l=l\n.ends\n";
  EXPECT_EQ(refusal(c), "");
}

// Lines the reader cannot find pass, with a warning: the generation reports them in
// ngspice's words.
TEST(LutNominal, UnreadableModelPassesWithAWarning) {
  std::vector<std::string> log;
  // The included file does not exist, so the check cannot read it and logs one warning instead of
  // refusing.
  EXPECT_EQ(refusal(card_config(".include /nonexistent/valko/models.inc\n"), &log), "");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("  could not check the model for random parameters: model_card:1: included file", 0),
            0u)
      << log[0];
}

// The params lines come last, in the form ngspice takes over any kit definition.
TEST(LutNominal, ParamsLinesComeLast) {
  LutConfig c;
  c.model_file = "/kit/models.lib";
  c.model_section = "tt";
  c.model_card = ".include /kit/globals.inc";
  c.params = {{"mc_mm", 0.0}, {"scale_x", 1.25e-7}};
  // Each params entry becomes a .param assigning aunif(value, 0), a draw of zero width, after the
  // inline card and the .lib line. The value is printed with a two-digit exponent.
  EXPECT_EQ(build_model_card(c),
            ".include /kit/globals.inc\n.lib /kit/models.lib tt\n.param mc_mm=aunif(0, 0)\n"
            ".param scale_x=aunif(1.25e-07, 0)");
}
