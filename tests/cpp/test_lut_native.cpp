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
#include "ngspice/pool.hpp"

using namespace valko;
using namespace valko::lut;

namespace {

const std::string kCards = std::string(VALKO_TEST_DATA_DIR) + "/bsim4/cards_130nm.lib";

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
  std::string line = text + "\n";
  std::fputs(line.c_str(), level == LogLevel::Warning ? stderr : stdout);
}

NativeOutcome generate(const LutConfig& c, std::size_t threads = 2,
                       std::optional<std::string> csv = std::nullopt) {
  Runtime rt(2);
  return rt.block_on(generate_lut_native(c, std::move(csv), threads, console));
}

struct Captured {
  NativeOutcome outcome;
  std::string out, err;
};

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
  static auto cards = bsim4::parse_lib_file(kCards);
  for (const auto& c : *cards)
    if (c.name == name) return c;
  throw std::runtime_error(name);
}

std::string write_temp(const std::string& name, const std::string& text) {
  auto p = std::filesystem::temp_directory_path() / ("valko_native_" + name);
  std::ofstream(p) << text;
  return p.string();
}

}  // namespace

TEST(LutNative, DirectModeEqualsTheEvaluator) {
  LutConfig c = small_config("pch");
  c.vgs = {0.0, -1.2, -0.1};
  c.vds = {0.0, -1.2, -0.2};
  c.vbs_values = {0.0, 0.3};
  c.op_params = {"VTH", "cgg", "gmbs", "vdsat", "von"};
  Captured got = generate_captured(c);
  ASSERT_TRUE(got.outcome.has_value());
  ASSERT_TRUE(got.outcome->ok());
  const TransistorLut& t = got.outcome->value();
  EXPECT_EQ(t.extracted_op_params, (std::vector<std::string>{"gmbs", "vth", "vdsat"}));
  EXPECT_EQ(t.vgs, c.vgs.points());
  auto& card = card_named("pch");
  for (std::size_t w = 0; w < 2; w++)
    for (std::size_t l = 0; l < 3; l++) {
      auto model = bsim4::Bsim4Model::from_params(card.model_type, card.params);
      auto inst = model->create_instance(1, t.widths[w], t.lengths[l]);
      for (std::size_t b = 0; b < 2; b++) {
        for (std::size_t g = 0; g < t.vgs.size(); g++)
          for (std::size_t d = 0; d < t.vds.size(); d++) {
            auto r = inst.eval_dc(t.vgs[g], t.vds[d], t.vbs_values[b]);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(t.id[w][b][l][g][d], r->ids);
            EXPECT_EQ(t.vth[w][b][l][g][d], r->vth);
            EXPECT_EQ(t.gmbs[w][b][l][g][d], r->gmbs);
            EXPECT_EQ(t.vdsat[w][b][l][g][d], r->vdsat);
          }
        EXPECT_EQ(t.gm[w][b][l], diff_vgs(t.id[w][b][l], c.vgs.step));
        EXPECT_EQ(t.gds[w][b][l], diff_vds(t.id[w][b][l], c.vds.step));
        EXPECT_TRUE(t.cgg[w][b][l].empty());
        EXPECT_TRUE(t.von[w][b][l].empty());
      }
    }
  EXPECT_LT(t.id[0][0][0].back().back(), -1e-5);  // a p-device conducts at negative bias
  EXPECT_NE(got.out.find("  [native BSIM4] 2 W \u00d7 2 Vbs \u00d7 3 L \u00d7 13 Vgs \u00d7 7 Vds = 1092 points  "
                         "(model: pch  bins: [pch])\n"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("  [native BSIM4] 1092 points in "), std::string::npos);
  EXPECT_NE(got.out.find(" Mpts/s)\n"), std::string::npos);
}

TEST(LutNative, SolverModeEqualsTheSolver) {
  LutConfig c = small_config("nch_rds");
  c.use_dc_solver = true;
  c.widths = {1e-6};
  c.lengths = {180e-9};
  c.vbs_values = {0.0, 5.0};  // a forward-biased body does not converge: those points stay 0
  c.op_params = {"vth"};
  auto got = generate(c);
  ASSERT_TRUE(got && got->ok());
  const TransistorLut& t = got->value();
  auto& card = card_named("nch_rds");
  auto model = bsim4::Bsim4Model::from_params(card.model_type, card.params);
  auto inst = model->create_instance(1, 1e-6, 180e-9);
  std::size_t failed = 0;
  for (std::size_t b = 0; b < 2; b++)
    for (std::size_t g = 0; g < t.vgs.size(); g++)
      for (std::size_t d = 0; d < t.vds.size(); d++) {
        auto s = bsim4::dc_operating_point(bsim4::SolverSettings{}, inst.get(), t.vgs[g], t.vds[d],
                                           0.0, t.vbs_values[b]);
        if (!s.converged) failed++;
        EXPECT_EQ(t.id[0][b][0][g][d], s.converged ? s.ids : 0.0);
        EXPECT_EQ(t.vth[0][b][0][g][d], s.converged ? s.vth : 0.0);
      }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(t.id[0][0][0].back().back(), 1e-4);
}

TEST(LutNative, NotHandledCases) {
  LutConfig none = small_config();
  none.model_file.reset();
  Captured a = generate_captured(none);
  EXPECT_FALSE(a.outcome.has_value());
  EXPECT_EQ(a.out + a.err, "");

  LutConfig old = small_config();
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

TEST(LutNative, UnknownModelOrUncoveredSizeIsAnError) {
  std::string file = write_temp("bins.lib",
                                ".model first nmos level=54 vth0=0.45 toxe=1.9n u0=0.04\n"
                                ".model nb.1 nmos level=54 lmin=1e-7 lmax=2e-7 wmin=1e-7 wmax=1e-5 vth0=0.40 "
                                "toxe=1.9n u0=0.04\n");
  LutConfig c = small_config("nb");
  c.model_file = file;
  c.widths = {1e-6};
  c.lengths = {150e-9};
  Captured binned = generate_captured(c);
  c.lengths = {150e-9, 1e-6};  // the second is outside the only bin
  Captured outside = generate_captured(c);
  c.model_name = "pmissing";  // never the first card of the file
  Captured unmatched = generate_captured(c);
  std::filesystem::remove(file);
  ASSERT_TRUE(binned.outcome && binned.outcome->ok());
  EXPECT_NE(binned.out.find("(model: nb  bins: [nb.1])"), std::string::npos) << binned.out;
  ASSERT_TRUE(outside.outcome && !outside.outcome->ok());
  EXPECT_EQ(outside.outcome->error().message,
            "native BSIM4: no bin of model 'nb' covers W=1e-06 L=1e-06; bins: nb.1 L 1e-07..2e-07 W 1e-07..1e-05");
  ASSERT_TRUE(unmatched.outcome && !unmatched.outcome->ok());
  EXPECT_EQ(unmatched.outcome->error().message,
            "native BSIM4: model 'pmissing' (W=1e-06 L=1.5e-07) is not defined; BSIM4 cards: first, nb.1");
  EXPECT_EQ(unmatched.out, "");
}

TEST(LutNative, TaskErrorsAndSubcircuitMessages) {
  LutConfig c = small_config();
  c.widths = {1e-6, 0.0};  // a zero width cannot make an instance
  c.subcircuit_name = "nch_mac";
  Captured got = generate_captured(c);
  ASSERT_TRUE(got.outcome.has_value());
  ASSERT_FALSE(got.outcome->ok());
  EXPECT_EQ(got.outcome->error().kind, NgspiceError::Kind::SimulationFailed);
  EXPECT_EQ(got.outcome->error().message.rfind("instance_create failed W=0.000e0 L=", 0), 0u);
  EXPECT_NE(got.err.find("  [native] subcircuit 'nch_mac' not found in model file\n"), std::string::npos);
  EXPECT_NE(got.err.find("  [native] task error: instance_create failed W=0.000e0 L="), std::string::npos);
}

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

TEST(LutNative, ResultIndependentOfSchedulingAndConcurrentRuns) {
  LutConfig c = small_config();
  c.op_params = {"vth"};
  auto serial = generate(c, 1);
  ASSERT_TRUE(serial && serial->ok());
  auto wide = generate(c, 6);  // six pairs, six threads: arbitrary completion order
  ASSERT_TRUE(wide && wide->ok());
  EXPECT_EQ(serial->value(), wide->value());

  LutConfig other = small_config("pch");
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
  EXPECT_NE(dumped.err.find("  [native] === Parameters for bin 'nch' ===\n"
                            "    vth0       = 4.230000e-1\n"),
            std::string::npos)
      << dumped.err;
  EXPECT_NE(dumped.err.find("    xl         = (default)\n"), std::string::npos);
  EXPECT_NE(dumped.err.find("    rbodymod   = 0.000000e0\n  [native] === End parameters ===\n"),
            std::string::npos);

  std::string csv = (std::filesystem::temp_directory_path() / "valko_native_table.csv").string();
  testing::internal::CaptureStdout();
  auto with_csv = generate(c, 1, csv);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(with_csv && with_csv->ok());
  EXPECT_NE(out.find("  CSV written to " + csv + "\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::file_size(csv) > 0);
  std::filesystem::remove(csv);
  testing::internal::CaptureStderr();
  auto bad_csv = generate(c, 1, "/nonexistent/dir/table.csv");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad_csv && bad_csv->ok());
  EXPECT_NE(err.find("  [native] CSV write error: "), std::string::npos);
}
