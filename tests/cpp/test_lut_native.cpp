// Native table generation: the table against the evaluator it is built from, its
// messages, and independence from task scheduling.
//
// Cards: tests/data/bsim4/cards_130nm.lib (written for these tests; see its header).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bsim4/model_parser.hpp"
#include "bsim4/native.hpp"
#include "bsim4/solver.hpp"
#include "lut/generate_native.hpp"
#include "lut/generate_ngspice.hpp"  // kPmosMagnitudesMessage
#include "spice/pool.hpp"

using namespace valko;
using namespace valko::lut;

namespace {

// The cards file is found through the VALKO_TEST_DATA_DIR build definition. small_config and
// card_named both read it.
const std::string kCards = std::string(VALKO_TEST_DATA_DIR) + "/bsim4/cards_130nm.lib";

// vgs and vds are given as {start, stop, step}: 0 to 1.2 by 0.1 gives 13 points, and 0 to 1.2 by
// 0.2 gives 7. With 2 widths, 3 lengths and 2 body biases, that is the 1092 points the summary
// reports.
LutConfig small_config(const std::string& model = "nch") {
  LutConfig c;
  c.model_file = kCards;
  c.model_name = model;
  c.widths = {1e-6, 2e-6};
  c.lengths = {130e-9, 180e-9, 500e-9};
  c.vbs_values = {0.0, -0.3};
  c.vgs = {0.0, 1.2, 0.1};
  c.vds = {0.0, 1.2, 0.2};
  return c;
}

// The generator's lines as a console would show them: warnings on stderr, the rest on stdout.
void console(LogLevel level, const std::string& text) {
  // Each log line is written with its newline in one call, which is why the expected strings in
  // the tests end in "\n".
  std::string line = text + "\n";
  std::fputs(line.c_str(), level == LogLevel::Warning ? stderr : stdout);
}

// Each call makes its own Runtime, so concurrent calls share none. The outcome is an optional:
// empty when the native path declines the config, otherwise a success or an error.
NativeOutcome generate(const LutConfig& c, std::size_t threads = 2,
                       std::optional<std::string> csv = std::nullopt) {
  Runtime rt(2);
  return rt.block_on(generate_lut_native(c, std::move(csv), threads, console));
}

struct Captured {
  NativeOutcome outcome;
  std::string out, err;
};

// Both streams are captured before the run and read after it, so tests can check which stream each
// message reached.
Captured generate_captured(const LutConfig& c, std::size_t threads = 2) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured r;
  r.outcome = generate(c, threads);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

const bsim4::Bsim4ModelCard& card_named(const std::string& name) {
  // The file is parsed once, on the first call, and reused by every later call; a name not found
  // there throws with the name as its message.
  static auto cards = bsim4::parse_lib_file(kCards);
  for (const auto& c : *cards)
    if (c.name == name) return c;
  throw std::runtime_error(name);
}

std::string write_temp(const std::string& name, const std::string& text) {
  auto p = std::filesystem::temp_directory_path() / ("valko_native_" + name);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned. Reusing a name overwrites the file, and callers remove
  // it.
  std::ofstream(p) << text;
  return p.string();
}

}  // namespace

// Builds a PMOS table and checks every point against the BSIM4 evaluator run directly, then checks
// the console summary and timing lines.
TEST(LutNative, DirectModeEqualsTheEvaluator) {
  // A PMOS table: magnitudes on the axes, evaluated at -vgs, -vds, -vbs.
  LutConfig c = small_config("pch");
  c.device_type = DeviceType::Pmos;
  c.vbs_values = {0.0, -0.3};  // -0.3: reverse body bias (Vbs = +0.3 V)
  // The request mixes case and order; the table's list below comes out lowercase in its own fixed
  // order (cgg, cgd, gmbs, vth, vdsat), whatever order was asked for.
  c.op_params = {"VTH", "cgg", "gmbs", "vdsat", "cgd"};
  Captured got = generate_captured(c);
  ASSERT_TRUE(got.outcome.has_value());
  ASSERT_TRUE(got.outcome->ok()) << got.outcome->error().message;
  const TransistorLut& t = got.outcome->value();
  EXPECT_EQ(t.extracted_op_params, (std::vector<std::string>{"cgg", "cgd", "gmbs", "vth", "vdsat"}));
  EXPECT_EQ(t.vgs, c.vgs.points());
  EXPECT_EQ(t.device_type, DeviceType::Pmos);
  EXPECT_EQ(t.derivatives, "simulator");
  auto& card = card_named("pch");
  for (std::size_t w = 0; w < 2; w++)
    for (std::size_t l = 0; l < 3; l++) {
      // A fresh model is built for each (W, L) pair with gmin set to zero, so its results can be
      // compared with EXPECT_EQ: the table must reproduce the evaluator exactly, not
      // approximately.
      auto model = bsim4::Bsim4Model::from_params(card.model_type, card.params);
      bsim4_model_set_gmin(model->get(), 0.0);  // the table's currents carry no gmin
      auto inst = model->create_instance(1, t.widths[w], t.lengths[l]);
      for (std::size_t b = 0; b < 2; b++) {
        for (std::size_t g = 0; g < t.vgs.size(); g++)
          for (std::size_t d = 0; d < t.vds.size(); d++) {
            // The PMOS axes hold magnitudes, so each bias is negated before evaluation; the vbs
            // entry -0.3 is evaluated at +0.3 V.
            auto r = inst.eval_dc(-t.vgs[g], -t.vds[d], -t.vbs_values[b]);
            ASSERT_TRUE(r.ok());
            // The table is indexed [W][Vbs][L][Vgs][Vds], the same order as the summary's W × Vbs
            // × L × Vgs × Vds. id, vth and vdsat are negated back to magnitudes, while the
            // conductances and capacitances are stored as the evaluator returns them.
            EXPECT_EQ(t.id[w][b][l][g][d], -r->ids);  // the channel's, as ngspice's @m[id]
            EXPECT_EQ(t.id_terminal[w][b][l][g][d], -r->idrain);
            EXPECT_EQ(t.gm[w][b][l][g][d], r->gm);
            EXPECT_EQ(t.gds[w][b][l][g][d], r->gds);
            EXPECT_EQ(t.cgg[w][b][l][g][d], r->cgg);
            EXPECT_EQ(t.cgd[w][b][l][g][d], r->cgd);
            EXPECT_EQ(t.vth[w][b][l][g][d], -r->vth);  // ngspice's vth: positive for both types
            EXPECT_EQ(t.gmbs[w][b][l][g][d], r->gmbs);
            EXPECT_EQ(t.vdsat[w][b][l][g][d], -r->vdsat);
          }
        // cgs and von were not requested, so their slices stay empty for every (W, Vbs, L).
        EXPECT_TRUE(t.cgs[w][b][l].empty());
        EXPECT_TRUE(t.von[w][b][l].empty());
      }
    }
  // In magnitudes: a conducting device has positive id, gm, gds and vth.
  EXPECT_GT(t.id[0][0][0].back().back(), 1e-5);
  EXPECT_GT(t.gm[0][0][0].back().back(), 0.0);
  EXPECT_GT(t.gds[0][0][0].back().back(), 0.0);
  EXPECT_GT(t.vth[0][0][0].back().back(), 0.0);
  EXPECT_GT(t.cgg[0][0][0].back().back(), 0.0);
  // No bias, no current: nothing is substituted for an all-zero bias.
  EXPECT_EQ(t.id[0][0][0][0][0], 0.0);
  // 2 W × 2 Vbs × 3 L × 13 Vgs × 7 Vds = 1092. The line also names the requested model, the bins
  // used and the release the card runs as.
  EXPECT_NE(
      got.out.find("  [native BSIM4] 2 W \u00d7 2 Vbs \u00d7 3 L \u00d7 13 Vgs \u00d7 7 Vds = 1092 points  "
                   "(model: pch  bins: [pch]  BSIM4 4.8 (ngspice's bsim4))\n"),
      std::string::npos)
      << got.out;
  // Only the fixed prefix and suffix of the timing line are checked, since the elapsed time and
  // rate vary from run to run.
  EXPECT_NE(got.out.find("  [native BSIM4] 1092 points in "), std::string::npos);
  EXPECT_NE(got.out.find(" Mpts/s)\n"), std::string::npos);
}

// Each case starts from the working small_config and changes one thing. The refusal must come as a
// SimulationFailed error with the "native BSIM4: " prefix and nothing printed on stdout.
TEST(LutNative, RefusedBeforeAnyPointIsEvaluated) {
  std::string v46 = write_temp("v46.lib", ".model nch nmos level=54 version=4.6.5 vth0=0.45\n");
  std::string v3 = write_temp("v3.lib", ".model nch nmos level=54 version=3.2 vth0=0.45\n");
  struct Case {
    std::string what;
    LutConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  // add copies the base config, applies the case's change to the copy and stores it with the
  // expected message.
  auto add = [&](std::string what, auto change, std::string message) {
    LutConfig c = small_config();
    change(c);
    cases.push_back({std::move(what), std::move(c), std::move(message)});
  };
  // The message lists the unsupported names in request order, followed by the full list the native
  // path can give.
  add(
      "quantity BSIM4 does not report", [](LutConfig& c) { c.op_params = {"cgg", "von", "ft"}; },
      "op_params the native BSIM4 path cannot give: von, ft (it gives cgg, cgs, cgd, cgb, cbs, cbd, "
      "gmbs, gbd, gbs, vth, vdsat, cdd, css, capbd, capbs, cgdo, cgso, cgbo, cgg_total, cdd_total, "
      "css_total)");
  add(
      "n card for a p table", [](LutConfig& c) { c.device_type = DeviceType::Pmos; },
      "model 'nch' is a nmos card but the table is for pmos");
  add(
      "negative p range",
      [](LutConfig& c) {
        c.model_name = "pch";
        c.device_type = DeviceType::Pmos;
        // A PMOS Vds range written with negative values is refused, because PMOS axes must be
        // given as magnitudes.
        c.vds = {0.0, -1.2, -0.2};
      },
      std::string(kPmosMagnitudesMessage));
  // The inline card is numbered from its first line, so '.TEMP 85' is reported as model_card:2,
  // with its surrounding whitespace trimmed.
  add(
      "simulation conditions", [](LutConfig& c) { c.model_card = "* corner\n  .TEMP 85 \n"; },
      "model_card:2: '.TEMP 85' changes the simulation conditions, which the native evaluator does not "
      "apply (it evaluates at 27 C with ngspice's default options)");
  add(
      "release not carried", [&](LutConfig& c) { c.model_file = v46; },
      "model 'nch': BSIM4 card of version 4.6.5: ngspice evaluates it with its BSIM4v6 routines, which "
      "the native evaluator does not carry (it runs versions 4.0-4.5 as ngspice's BSIM4v5 and 4.8 as its "
      "BSIM4); generate this table through ngspice (use_native_bsim4=False)");
  add(
      "version ngspice rejects", [&](LutConfig& c) { c.model_file = v3; },
      "model 'nch': BSIM4 card of version 3.2: ngspice has no BSIM4 release for this version (it "
      "accepts 4.0-4.8 or \"default\")");
  for (const auto& k : cases) {
    Captured got = generate_captured(k.config);
    ASSERT_TRUE(got.outcome.has_value()) << k.what;
    ASSERT_FALSE(got.outcome->ok()) << k.what;
    EXPECT_EQ(got.outcome->error().code, ErrorCode::SimulationFailed) << k.what;
    EXPECT_EQ(got.outcome->error().message, "native BSIM4: " + k.message) << k.what;
    // Empty stdout shows that each refusal happens before the summary line is printed.
    EXPECT_EQ(got.out, "") << k.what;  // refused before the run's summary line
  }
  std::filesystem::remove(v46);
  std::filesystem::remove(v3);
}

// Four cards differ only in their version word; the summary names the release each runs as, and
// the corner currents show which runs share a release.
TEST(LutNative, CardVersionPicksTheRelease) {
  // Same parameters, three version words: 4.0-4.5 run as BSIM4v5, 4.8 and none as BSIM4.
  struct Case {
    std::string version;
    std::string release;
  };
  std::vector<Case> cases = {{"version=4.0", "BSIM4 4.5 (ngspice's bsim4v5)"},
                             {"version=4.5", "BSIM4 4.5 (ngspice's bsim4v5)"},
                             {"version=4.8.2", "BSIM4 4.8 (ngspice's bsim4)"},
                             {"", "BSIM4 4.8 (ngspice's bsim4)"}};
  std::vector<double> corner;
  for (const auto& k : cases) {
    // Every iteration reuses the same temp file name and removes the file right after its run, so
    // no case sees an earlier case's card.
    std::string file = write_temp("ver.lib", ".model nv nmos level=54 " + k.version +
                                                 " toxe=1.8n vth0=0.42 u0=0.045 igcmod=1 capmod=2\n");
    LutConfig c = small_config("nv");
    c.model_file = file;
    c.widths = {1e-6};
    c.lengths = {130e-9};
    c.vbs_values = {0.0};
    Captured got = generate_captured(c);
    std::filesystem::remove(file);
    ASSERT_TRUE(got.outcome && got.outcome->ok()) << k.version;
    EXPECT_NE(got.out.find("bins: [nv]  " + k.release + ")"), std::string::npos) << got.out;
    // The corner point is the last Vgs and last Vds, 1.2 V each, where the current is largest.
    corner.push_back(got.outcome->value().id[0][0][0].back().back());
  }
  EXPECT_EQ(corner[0], corner[1]);
  EXPECT_EQ(corner[2], corner[3]);
  EXPECT_NE(corner[0], corner[2]);  // the releases differ on the same card
  // The two releases must disagree on this card, but by no more than 1% of the 4.8 current.
  EXPECT_NEAR(corner[0], corner[2], 1e-2 * corner[2]);
}

TEST(LutNative, SolverModeEqualsTheSolver) {
  LutConfig c = small_config("nch_rds");
  c.use_dc_solver = true;
  c.widths = {1e-6};
  c.lengths = {180e-9};
  c.vbs_values = {0.0, -0.3};
  c.op_params = {"vth"};
  auto got = generate(c);
  ASSERT_TRUE(got && got->ok());
  const TransistorLut& t = got->value();
  auto& card = card_named("nch_rds");
  auto model = bsim4::Bsim4Model::from_params(card.model_type, card.params);
  bsim4_model_set_gmin(model->get(), 0.0);
  auto inst = model->create_instance(1, 1e-6, 180e-9);
  for (std::size_t b = 0; b < 2; b++)
    for (std::size_t g = 0; g < t.vgs.size(); g++)
      for (std::size_t d = 0; d < t.vds.size(); d++) {
        // The solver is given the table's terminal biases for this point; the table entries are
        // then compared with the evaluator at the internal bias the solver converged to.
        auto s = bsim4::dc_operating_point(bsim4::SolverSettings{}, inst.get(), t.vgs[g], t.vds[d], 0.0,
                                           t.vbs_values[b]);
        ASSERT_TRUE(s.converged);
        // Everything is read at the solver's converged internal bias.
        auto r = inst.eval_dc_intrinsic(s.vgs_int, s.vds_int, s.vbs_int);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(t.id[0][b][0][g][d], r->ids);
        EXPECT_EQ(t.id_terminal[0][b][0][g][d], r->idrain);
        EXPECT_EQ(t.gm[0][b][0][g][d], r->gm);
        EXPECT_EQ(t.vth[0][b][0][g][d], r->vth);
        // The solver's own current agrees with the re-evaluated one to a relative 1e-6, and the
        // 1e-15 floor covers points where the current is near zero.
        EXPECT_NEAR(r->ids, s.ids, 1e-6 * std::fabs(s.ids) + 1e-15);
      }
  EXPECT_GT(t.id[0][0][0].back().back(), 1e-4);

  // A point without an operating point (forward-biased body) refuses the table instead
  // of leaving a zero in it.
  c.vbs_values = {0.0, 5.0};
  auto bad = generate(c);
  ASSERT_TRUE(bad && !bad->ok());
  EXPECT_EQ(bad->error().message.rfind("no DC operating point at Vgs=", 0), 0u) << bad->error().message;
}

// Cases the native path declines return an empty optional, so the ngspice path can take them.
// Errors it does own return a filled optional that holds a failure.
TEST(LutNative, NotHandledCases) {
  // Without a model file, the native path declines and prints nothing on either stream.
  LutConfig none = small_config();
  none.model_file.reset();
  Captured a = generate_captured(none);
  EXPECT_FALSE(a.outcome.has_value());
  EXPECT_EQ(a.out + a.err, "");

  // Instance parameters it cannot apply as ngspice does: declined, with the reason.
  for (auto [params, solver, why] :
       {std::tuple{bsim4::ParamList{{"nf", 2.0}, {"vth0", 0.3}}, false,
                   "instance parameter 'vth0' is not one BSIM4 takes a number for: "
                   "ngspice applies the instance parameters"},
        std::tuple{bsim4::ParamList{{"m", 2.0}}, true,
                   "instance parameters are applied by ngspice with use_dc_solver"}}) {
    LutConfig c = small_config();
    c.instance_params = params;
    c.use_dc_solver = solver;
    std::string declined;
    testing::internal::CaptureStdout();
    Runtime rt(2);
    // The declined out-parameter receives the reason, and the same text is printed as an info line
    // on stdout. This run uses one thread.
    auto outcome = rt.block_on(generate_lut_native(c, std::nullopt, 1, console, &declined));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(outcome.has_value()) << why;
    EXPECT_EQ(declined, why);
    EXPECT_NE(out.find("  [native] " + std::string(why) + "\n"), std::string::npos) << out;
  }

  LutConfig old = small_config();
  // A level-49 card is declined as a warning on stderr that names the file and the card's line.
  old.model_file = write_temp("old.lib", ".model nch nmos level=49 vth0=0.7\n");
  Captured b = generate_captured(old);
  EXPECT_FALSE(b.outcome.has_value());
  // ngspice simulates a level-49 card itself: the ngspice path serves it.
  EXPECT_EQ(b.err, "  [native] model 'nch' is nmos level 49 at " + *old.model_file + ":1, not BSIM4\n");
  std::filesystem::remove(*old.model_file);

  LutConfig missing = small_config();
  missing.model_file = "/nonexistent/valko.lib";
  missing.model_section = "tt";
  Captured m = generate_captured(missing);
  ASSERT_TRUE(m.outcome.has_value());
  ASSERT_FALSE(m.outcome->ok());
  EXPECT_EQ(m.outcome->error().message,
            "native BSIM4: model_card:1: included file '/nonexistent/valko.lib' not found");
  EXPECT_EQ(m.err, "  [native] model_card:1: included file '/nonexistent/valko.lib' not found\n");
}

// Model 'nb' exists only as bin 'nb.1', which covers L 100-200 nm. Model 'first' is an unbinned
// card that must not be picked as a fallback.
TEST(LutNative, UnknownModelOrUncoveredSizeIsAnError) {
  std::string file = write_temp("bins.lib",
                                ".model first nmos level=54 vth0=0.45 toxe=1.9n u0=0.04\n"
                                ".model nb.1 nmos level=54 lmin=1e-7 lmax=2e-7 wmin=1e-7 wmax=1e-5 vth0=0.40 "
                                "toxe=1.9n u0=0.04\n");
  LutConfig c = small_config("nb");
  c.model_file = file;
  c.widths = {1e-6};
  // 150 nm lies inside nb.1's length range, so this run succeeds using that bin.
  c.lengths = {150e-9};
  Captured binned = generate_captured(c);
  c.lengths = {150e-9, 1e-6};  // the second is outside the only bin
  Captured outside = generate_captured(c);
  c.model_name = "pmissing";  // never the first card of the file
  Captured unmatched = generate_captured(c);
  std::filesystem::remove(file);
  ASSERT_TRUE(binned.outcome && binned.outcome->ok());
  EXPECT_NE(binned.out.find("(model: nb  bins: [nb.1]  BSIM4 4.8 (ngspice's bsim4))"), std::string::npos)
      << binned.out;
  ASSERT_TRUE(outside.outcome && !outside.outcome->ok());
  EXPECT_EQ(
      outside.outcome->error().message,
      "native BSIM4: no bin of model 'nb' covers W=1e-06 L=1e-06; bins: nb.1 L 1e-07..2e-07 W 1e-07..1e-05");
  ASSERT_TRUE(unmatched.outcome && !unmatched.outcome->ok());
  // The error lists every BSIM4 card in file order, so a misspelled name can be spotted against
  // them.
  EXPECT_EQ(unmatched.outcome->error().message,
            "native BSIM4: model 'pmissing' (W=1e-06 L=1.5e-07) is not defined; BSIM4 cards: first, nb.1");
  EXPECT_EQ(unmatched.out, "");
}

// A zero width makes instance creation fail inside a task. That failure becomes the run's
// SimulationFailed error, and it is also printed on stderr after the warning that the subcircuit
// is missing.
TEST(LutNative, TaskErrorsAndSubcircuitMessages) {
  LutConfig c = small_config();
  c.widths = {1e-6, 0.0};  // a zero width cannot make an instance
  c.subcircuit_name = "nch_mac";
  Captured got = generate_captured(c);
  ASSERT_TRUE(got.outcome.has_value());
  ASSERT_FALSE(got.outcome->ok());
  EXPECT_EQ(got.outcome->error().code, ErrorCode::SimulationFailed);
  // The width is printed as 0.000e0 in the message; only the prefix is fixed, since the length
  // that follows depends on which task fails.
  EXPECT_EQ(got.outcome->error().message.rfind("instance_create failed W=0.000e0 L=", 0), 0u);
  EXPECT_NE(got.err.find("  [native] subcircuit 'nch_mac' not found in model file\n"), std::string::npos);
  EXPECT_NE(got.err.find("  [native] task error: instance_create failed W=0.000e0 L="), std::string::npos);
}

// The subcircuit's delvto default must reach the instances. The name is given in upper case and
// still finds nch_mac, so the lookup ignores case.
TEST(LutNative, SubcircuitDefaultsReachTheInstances) {
  std::string file = write_temp("sub.lib",
                                ".subckt nch_mac d g s b w=1u l=1u delvto=0.1\n"
                                "m0 d g s b nch w=w l=l\n.ends\n"
                                ".model nch nmos level=54 vth0=0.4 toxe=1.9n u0=0.04\n");
  LutConfig plain = small_config();
  plain.model_file = file;
  LutConfig sub = plain;
  sub.subcircuit_name = "NCH_MAC";
  auto a = generate(plain);
  Captured b = generate_captured(sub);
  std::filesystem::remove(file);
  ASSERT_TRUE(a && a->ok() && b.outcome && b.outcome->ok());
  EXPECT_NE(b.out.find("  [native] using subcircuit defaults from 'NCH_MAC' (inner model: 'nch')\n"),
            std::string::npos);
  // delvto=0.1 raises the threshold: less current at the same bias.
  EXPECT_LT(b.outcome->value().id[0][0][0][8][3], a->value().id[0][0][0][8][3]);
}

// The table must not depend on thread count or completion order. Two different tables generated at
// the same time on separate threads, each with its own Runtime, must match their serial runs.
TEST(LutNative, ResultIndependentOfSchedulingAndConcurrentRuns) {
  LutConfig c = small_config();
  c.op_params = {"vth"};
  auto serial = generate(c, 1);
  ASSERT_TRUE(serial && serial->ok());
  // 2 widths × 3 lengths give the six (W, L) pairs mentioned.
  auto wide = generate(c, 6);  // six pairs, six threads: arbitrary completion order
  ASSERT_TRUE(wide && wide->ok());
  EXPECT_EQ(serial->value(), wide->value());

  LutConfig other = small_config("pch");
  other.device_type = DeviceType::Pmos;
  auto other_serial = generate(other, 1);
  NativeOutcome x, y;
  std::thread tx([&] { x = generate(c, 3); });
  std::thread ty([&] { y = generate(other, 3); });
  tx.join();
  ty.join();
  ASSERT_TRUE(x && x->ok() && y && y->ok());
  EXPECT_EQ(x->value(), serial->value());
  EXPECT_EQ(y->value(), other_serial->value());
}

// The solver's VALKO_NR_DEBUG trace of a table point is a debug line of the generation's log
// (the console shows it on stdout), never a print of its own.
TEST(LutNative, SolverTraceGoesToTheLog) {
  // A single point at Vgs = Vds = 1.2 V with +5 V body bias makes the solver fail, so a trace line
  // is certain to appear.
  LutConfig c = small_config("nch_rds");
  c.widths = {1e-6};
  c.lengths = {130e-9};
  c.vbs_values = {5.0};
  c.vgs = {1.2, 1.2, 0.1};
  c.vds = {1.2, 1.2, 0.1};
  c.use_dc_solver = true;
  // The environment variable is read during the run, so setting it between two identical runs is
  // the only difference between them.
  Captured quiet = generate_captured(c, 1);
  ::setenv("VALKO_NR_DEBUG", "1", 1);
  Captured traced = generate_captured(c, 1);
  ::unsetenv("VALKO_NR_DEBUG");
  EXPECT_EQ(quiet.out.find("[NR]"), std::string::npos) << quiet.out;
  EXPECT_NE(traced.out.find(
                "[NR] gmin=1.00e-2 FAILED after 100 iters  vg=1.200 vd=1.200 vs=0.000 vb=5.000  vd_cur="),
            std::string::npos)
      << traced.out;
  EXPECT_EQ(traced.err.find("[NR]"), std::string::npos) << traced.err;
  ASSERT_TRUE(quiet.outcome && traced.outcome);
  // Tracing must not change the outcome, whichever way the unconverged point ends.
  EXPECT_EQ(quiet.outcome->ok(), traced.outcome->ok());
}

// The parameter dump must leave the table unchanged and go to stdout as debug lines. A CSV path
// gives a confirmation line on stdout, while an unwritable one only warns and keeps the table.
TEST(LutNative, DumpAndCsv) {
  LutConfig c = small_config();
  c.widths = {1e-6};
  c.lengths = {130e-9};
  auto plain = generate(c);
  ::setenv("VALKO_DUMP_NATIVE_PARAMS", "1", 1);
  Captured dumped = generate_captured(c);
  ::unsetenv("VALKO_DUMP_NATIVE_PARAMS");
  ASSERT_TRUE(plain && plain->ok() && dumped.outcome && dumped.outcome->ok());
  EXPECT_EQ(plain->value(), dumped.outcome->value());
  // Debug lines of the log, which the console shows on stdout.
  EXPECT_NE(dumped.out.find("  [native] === Parameters for bin 'nch' ===\n"
                            "    vth0       = 4.230000e-1\n"),
            std::string::npos)
      << dumped.out;
  // Parameters the card leaves unset are printed as "(default)" rather than a number.
  EXPECT_NE(dumped.out.find("    xl         = (default)\n"), std::string::npos);
  EXPECT_NE(dumped.out.find("    rbodymod   = 0.000000e0\n  [native] === End parameters ===\n"),
            std::string::npos);
  EXPECT_EQ(dumped.err.find("=== Parameters"), std::string::npos);

  // The CSV path is passed as the optional third argument of generate, with one thread.
  std::string csv = (std::filesystem::temp_directory_path() / "valko_native_table.csv").string();
  testing::internal::CaptureStdout();
  auto with_csv = generate(c, 1, csv);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(with_csv && with_csv->ok());
  EXPECT_NE(out.find("  CSV written to " + csv + "\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::file_size(csv) > 0);
  std::filesystem::remove(csv);
  testing::internal::CaptureStderr();
  // The directory does not exist, so the write fails. The outcome is still ok and only a warning
  // appears on stderr.
  auto bad_csv = generate(c, 1, "/nonexistent/dir/table.csv");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad_csv && bad_csv->ok());
  EXPECT_NE(err.find("  [native] CSV write error: "), std::string::npos);
}
