// The BSIM4 evaluator harness and the DC solver, checked against ngspice itself (the
// reference for these routines) through the tarpex worker, plus the harness's own rules.
//
// Cards: tests/data/bsim4/cards_130nm.lib (written for these tests; its header says
// where the values come from).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsim4/model_parser.hpp"
#include "bsim4/native.hpp"
#include "bsim4/solver.hpp"
#include "spice/protocol.hpp"
#include "base/format.hpp"

using namespace valko;
using namespace valko::bsim4;

namespace {

const std::string kCards = std::string(VALKO_TEST_DATA_DIR) + "/bsim4/cards_130nm.lib";

const Bsim4ModelCard& card(const std::string& name) {
  static const std::vector<Bsim4ModelCard> cards = [] {
    auto r = parse_lib_file(kCards);
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(r).value();
  }();
  for (const auto& c : cards)
    if (c.name == name) return c;
  throw std::runtime_error("no card " + name);
}

Bsim4Model model_of(const std::string& name, ParamList extra = {}) {
  const auto& c = card(name);
  ParamList params = c.params;
  params.insert(params.end(), extra.begin(), extra.end());
  auto m = Bsim4Model::from_params(c.model_type, params);
  if (!m) throw std::runtime_error("from_params failed");
  return std::move(*m);
}

std::string num(double v) { return fmt::shortest(v); }

// Runs one simulation through the tarpex worker and returns its vectors by name.
std::map<std::string, std::vector<double>> run_tarpex(const std::string& netlist,
                                                      const std::vector<std::string>& commands) {
  SimulationRequest req;
  req.id = "bsim4-agreement";
  req.netlist = netlist;
  req.commands = commands;
  auto line = encode_request(req);
  if (!line) throw std::runtime_error("encode failed");
  auto dir = std::filesystem::temp_directory_path();
  auto in = dir / ("valko_b4_req_" + std::to_string(::getpid()));
  auto out = dir / ("valko_b4_resp_" + std::to_string(::getpid()));
  std::ofstream(in) << *line << "\n";
  std::string cmd = std::string(VALKO_TARPEX_PATH) + " < " + in.string() + " > " + out.string();
  // The exit status is not checked: with a BSIM4 device in the circuit, tarpex (through
  // the ngspice library's shutdown) sometimes dies of a signal after writing its complete
  // response. The response itself is checked for completeness below.
  (void)std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::string frame((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  if (frame.size() < 4) throw std::runtime_error("tarpex wrote no response");
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(frame[i]);
  if (frame.size() < 4 + std::size_t(n)) throw std::runtime_error("truncated tarpex response");
  auto header = decode_header(std::string_view(frame).substr(4, n));
  if (!header || !header->success) throw std::runtime_error("simulation failed");
  std::map<std::string, std::vector<double>> vecs;
  std::size_t off = 4 + n;
  for (const auto& v : header->vecs) {
    std::size_t count = v.len * (v.is_complex ? 2 : 1);
    if (frame.size() < off + count * 8) throw std::runtime_error("truncated tarpex response");
    std::vector<double> data(count);
    std::memcpy(data.data(), frame.data() + off, count * 8);
    off += count * 8;
    vecs[v.name] = std::move(data);
  }
  return vecs;
}

struct Bias {
  double vgs, vds, vbs;
};

// One netlist with a separate device per bias point: one operating point gives them all.
std::map<std::string, std::vector<double>> ngspice_op(const std::string& model,
                                                      const std::vector<Bias>& biases, double w, double l) {
  std::ostringstream net;
  net << "bsim4 agreement\n.include " << kCards << "\n";
  std::ostringstream save;
  save << ".save";
  for (std::size_t k = 0; k < biases.size(); k++) {
    const Bias& b = biases[k];
    net << "vg" << k << " g" << k << " 0 dc " << num(b.vgs) << "\n"
        << "vd" << k << " d" << k << " 0 dc " << num(b.vds) << "\n"
        << "vb" << k << " b" << k << " 0 dc " << num(b.vbs) << "\n"
        << "m" << k << " d" << k << " g" << k << " 0 b" << k << " " << model << " w=" << num(w)
        << " l=" << num(l) << "\n";
    for (const char* q : {"id", "gm", "gds", "vth"}) save << " @m" << k << "[" << q << "]";
    save << " i(vd" << k << ")";
  }
  net << save.str() << "\n.end\n";
  return run_tarpex(net.str(), {"op"});
}

double g_worst_rel = 0.0;  // worst relative deviation above the absolute floor, for the log

// 1e-6 relative or 1e-15 absolute.
void expect_agree(double ours, double ref, const std::string& what, double rel = 1e-6, double abs = 1e-15) {
  double diff = std::fabs(ours - ref);
  if (diff > abs && ref != 0.0) g_worst_rel = std::max(g_worst_rel, diff / std::fabs(ref));
  EXPECT_TRUE(diff <= abs || diff <= rel * std::fabs(ref))
      << what << ": ours " << ours << " ngspice " << ref << " (rel " << diff / std::fabs(ref) << ")";
}

std::vector<Bias> grid(double sign) {
  std::vector<Bias> out;
  for (double vgs : {0.2, 0.45, 0.7, 1.0, 1.2})
    for (double vds : {-0.3, 0.05, 0.4, 0.8, 1.2})
      for (double vbs : {0.0, -0.4}) out.push_back({sign * vgs, sign * vds, sign * vbs});
  return out;
}

}  // namespace

class Bsim4Agreement : public ::testing::TestWithParam<const char*> {};

TEST_P(Bsim4Agreement, EvalDcMatchesNgspiceOperatingPoint) {
  const std::string name = GetParam();
  const double w = 1e-6, l = 130e-9;
  const double type = card(name).model_type == "pmos" ? -1.0 : 1.0;
  auto biases = grid(type);
  auto ref = ngspice_op(name, biases, w, l);
  g_worst_rel = 0.0;
  Bsim4Model model = model_of(name);
  Bsim4Instance inst = model.create_instance(1, w, l);
  ASSERT_TRUE(inst);
  for (std::size_t k = 0; k < biases.size(); k++) {
    const Bias& b = biases[k];
    auto r = inst.eval_dc(b.vgs, b.vds, b.vbs);
    ASSERT_TRUE(r.ok());
    std::string at = name + " vgs=" + num(b.vgs) + " vds=" + num(b.vds) + " vbs=" + num(b.vbs);
    auto q = [&](const char* what) { return ref.at("@m" + std::to_string(k) + "[" + what + "]").at(0); };
    // ngspice reports the device's own (n-type) sign; ours is the terminal convention.
    expect_agree(r->ids, type * q("id"), at + " id");
    expect_agree(r->gm, q("gm"), at + " gm");
    expect_agree(r->gds, q("gds"), at + " gds");
    expect_agree(r->vth, type * q("vth"), at + " vth");
    // The whole drain terminal current, as the drain source sees it.
    expect_agree(r->idrain, -ref.at("vd" + std::to_string(k) + "#branch").at(0), at + " idrain");
    EXPECT_EQ(r->rs, 0.0);
    EXPECT_EQ(r->rd, 0.0);
  }
  std::printf("%s: worst relative deviation from ngspice over %zu biases: %.3g\n", name.c_str(),
              biases.size(), g_worst_rel);
}

INSTANTIATE_TEST_SUITE_P(Cards, Bsim4Agreement, ::testing::Values("nch", "pch"));

// With rdsmod=1 ngspice solves the internal drain and source nodes; so does the solver.
TEST(Bsim4Solver, SeriesResistanceMatchesNgspice) {
  g_worst_rel = 0.0;
  for (const char* name : {"nch_rds", "pch_rds"}) {
    const double type = card(name).model_type == "pmos" ? -1.0 : 1.0;
    std::vector<Bias> biases;
    for (double vgs : {0.5, 0.8, 1.2})
      for (double vds : {0.1, 0.6, 1.2})
        for (double vbs : {0.0, -0.3}) biases.push_back({type * vgs, type * vds, type * vbs});
    auto ref = ngspice_op(name, biases, 1e-6, 130e-9);
    Bsim4Model model = model_of(name);
    Bsim4Instance inst = model.create_instance(1, 1e-6, 130e-9);
    SolverSettings s;
    for (std::size_t k = 0; k < biases.size(); k++) {
      const Bias& b = biases[k];
      SolveResult r = dc_operating_point(s, inst.get(), b.vgs, b.vds, 0.0, b.vbs);
      std::string at = std::string(name) + " vgs=" + num(b.vgs) + " vds=" + num(b.vds) + " vbs=" + num(b.vbs);
      ASSERT_TRUE(r.converged) << at;
      auto q = [&](const char* what) { return ref.at("@m" + std::to_string(k) + "[" + what + "]").at(0); };
      expect_agree(r.ids, type * q("id"), at + " id", 1e-4);
      expect_agree(r.gm, q("gm"), at + " gm", 1e-4);
      expect_agree(r.gds, q("gds"), at + " gds", 1e-4);
      // The drop across the series resistances shows in the internal voltages.
      EXPECT_LT(std::fabs(r.vds_int), std::fabs(b.vds)) << at;
      // The evaluation at the terminals solves the internal nodes itself.
      auto e = inst.eval_dc(b.vgs, b.vds, b.vbs);
      ASSERT_TRUE(e.ok()) << at;
      expect_agree(e->ids, type * q("id"), at + " eval_dc id", 1e-4);
      expect_agree(e->gm, q("gm"), at + " eval_dc gm", 1e-4);
      expect_agree(e->idrain, -ref.at("vd" + std::to_string(k) + "#branch").at(0), at + " eval_dc idrain",
                   1e-4);
    }
  }
  std::printf("worst relative deviation from ngspice (rdsmod=1 solver): %.3g\n", g_worst_rel);
}

TEST(Bsim4Harness, IgnoredAndFixedParameters) {
  Bsim4Model plain = model_of("nch");
  Bsim4Model versioned = model_of("nch", {{"version", 4.5}, {"foo", 1.0}});
  EXPECT_EQ(bsim4_model_set_double_param(versioned.get(), "foo", 1.0), 0);
  EXPECT_EQ(bsim4_model_set_double_param(versioned.get(), "version", 4.5), 0);
  EXPECT_EQ(bsim4_model_set_double_param(versioned.get(), "VTH0", 0.423), 1);
  Bsim4Instance a = plain.create_instance(1, 1e-6, 130e-9);
  Bsim4Instance b = versioned.create_instance(1, 1e-6, 130e-9);
  auto ra = a.eval_dc(1.0, 0.8, 0.0), rb = b.eval_dc(1.0, 0.8, 0.0);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->ids, rb->ids);
  EXPECT_EQ(ra->vth, rb->vth);

  // A parameter is "given" only when the card sets it: left out, vth0/k1/k2/k3/rdsw take
  // the reference setup's defaults and computed values, not 0.
  ParamList bare{{"toxe", 1.85e-9}, {"u0", 0.04}};
  ParamList zeros = bare, plain_defaults = bare;
  for (const char* n : {"vth0", "k1", "k2", "k3", "rdsw"}) zeros.emplace_back(n, 0.0);
  plain_defaults.insert(plain_defaults.end(), {{"k3", 80.0}, {"rdsw", 200.0}});
  auto m0 = Bsim4Model::from_params("nmos", bare), m1 = Bsim4Model::from_params("nmos", zeros);
  auto m2 = Bsim4Model::from_params("nmos", plain_defaults);
  Bsim4Instance i0 = m0->create_instance(1, 1e-6, 1e-6), i1 = m1->create_instance(1, 1e-6, 1e-6),
                i2 = m2->create_instance(1, 1e-6, 1e-6);
  auto r0 = i0.eval_dc(0.8, 0.5, 0.0), r1 = i1.eval_dc(0.8, 0.5, 0.0), r2 = i2.eval_dc(0.8, 0.5, 0.0);
  EXPECT_NE(r0->ids, r1->ids);
  // k3 and rdsw have plain defaults (80, 200 ohm um): giving those values is the same card.
  EXPECT_EQ(r0->ids, r2->ids);

  // Instance parameters: the release's instance table, names ignoring case; numbers only
  // (off is a flag, ic a vector), and never a model parameter.
  Bsim4InstanceHandle* ih = bsim4_instance_alloc(plain.get(), 1, 1e-6, 130e-9);
  EXPECT_EQ(bsim4_instance_set_inst_param(ih, "AD", 1e-13), 1);
  EXPECT_EQ(bsim4_instance_set_inst_param(ih, "delvto", 0.05), 1);
  for (const char* bad : {"off", "ic", "vth0", "cgso", ""})
    EXPECT_EQ(bsim4_instance_set_inst_param(ih, bad, 1.0), 0) << bad;
  // The whole instance table, as a card's instance defaults need it.
  EXPECT_EQ(bsim4_instance_param_kind(plain.get(), "nf"), 1);
  EXPECT_EQ(bsim4_instance_param_kind(plain.get(), "MULU0"), 1);
  EXPECT_EQ(bsim4_instance_param_kind(plain.get(), "off"), -1);  // a flag
  EXPECT_EQ(bsim4_instance_param_kind(plain.get(), "gm"), -1);   // an output
  EXPECT_EQ(bsim4_instance_param_kind(plain.get(), "vth0"), 0);
  EXPECT_EQ(bsim4_instance_setup(ih), 0);
  Bsim4DcResults shifted{};
  EXPECT_EQ(bsim4_eval_dc(ih, &shifted, 1.0, 0.8, 0.0, kNominalTemp), 0);
  EXPECT_LT(shifted.ids, ra->ids);  // a positive delvto raises the threshold
  bsim4_instance_free(ih);

  Bsim4DcResults out{};
  EXPECT_EQ(bsim4_eval_dc(nullptr, &out, 1, 1, 0, 300.15), -1);
  EXPECT_EQ(bsim4_eval_dc_intrinsic(a.get(), nullptr, 1, 1, 0, 300.15), -1);
  EXPECT_EQ(bsim4_instance_setup(nullptr), -1);
}

TEST(Bsim4Harness, IntegerSelectorsRoundAsNgspiceReadsThem) {
  // ngspice reads an integer parameter as floor(x + 0.5): rdsmod=0.6 is rdsmod=1 (the
  // series resistances appear), rdsmod=0.4 is 0.
  ParamList r{{"rsw", 100.0}, {"rdw", 100.0}};
  auto with = [&](double v) {
    ParamList p = r;
    p.emplace_back("rdsmod", v);
    return model_of("nch", p);
  };
  Bsim4Model m06 = with(0.6), m1 = with(1.0), m04 = with(0.4);
  Bsim4Instance a = m06.create_instance(1, 1e-6, 130e-9), b = m1.create_instance(1, 1e-6, 130e-9),
                c = m04.create_instance(1, 1e-6, 130e-9);
  auto ra = a.eval_dc(1.0, 1.0, 0.0), rb = b.eval_dc(1.0, 1.0, 0.0), rc = c.eval_dc(1.0, 1.0, 0.0);
  EXPECT_GT(ra->rs, 0.0);
  EXPECT_EQ(ra->ids, rb->ids);
  EXPECT_EQ(ra->rs, rb->rs);
  EXPECT_EQ(rc->rs, 0.0);
  EXPECT_EQ(bsim4_model_set_double_param(m1.get(), "rdsmod", NAN), 0);
}

// A name only the instance table knows is a default of every instance, as ngspice keeps
// it; an instance's own value overrides it; one that is no number is refused.
TEST(Bsim4Harness, CardInstanceDefaults) {
  auto shifted = Bsim4Model::from_params("nmos", {{"toxe", 1.85e-9}, {"delvto", 0.05}, {"delvto", 0.2}});
  ASSERT_TRUE(shifted);
  // ngspice applies the list it prepended to: the first of a repeated name wins.
  EXPECT_EQ(shifted->instance_defaults(), (ParamList{{"delvto", 0.2}, {"delvto", 0.05}}));
  auto plain =
      Bsim4Model::from_params("nmos", {{"toxe", 1.85e-9}, {"level", 54.0}, {"m", 2.0}, {"foo", 1.0}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->instance_defaults().empty());
  auto explicit_shift = Bsim4Model::from_params("nmos", {{"toxe", 1.85e-9}});
  Bsim4Instance s = shifted->create_instance(1, 1e-6, 1e-6), p = plain->create_instance(1, 1e-6, 1e-6);
  Bsim4Instance e = explicit_shift->instance_with_params({{"delvto", 0.05}}, 1e-6, 1e-6);
  Bsim4Instance o = shifted->instance_with_params({{"delvto", 0.0}}, 1e-6, 1e-6);
  auto rs = s.eval_dc(0.8, 0.5, 0.0), rp = p.eval_dc(0.8, 0.5, 0.0), re = e.eval_dc(0.8, 0.5, 0.0),
       ro = o.eval_dc(0.8, 0.5, 0.0);
  EXPECT_EQ(rs->ids, re->ids);
  EXPECT_EQ(ro->ids, rp->ids);
  EXPECT_LT(rs->ids, rp->ids);
  auto off = Bsim4Model::from_params("nmos", {{"toxe", 1.85e-9}, {"off", 1.0}});
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().find("'off'"), std::string::npos) << off.error();
  // The device's own values override the card's, whichever way it is made.
  auto own = shifted->instance({{"delvto", 0.0}}, 1e-6, 1e-6);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->eval_dc(0.8, 0.5, 0.0)->ids, rp->ids);
  auto card_only = shifted->instance({}, 1e-6, 1e-6);
  ASSERT_TRUE(card_only.ok()) << card_only.error();
  EXPECT_EQ(card_only->eval_dc(0.8, 0.5, 0.0)->ids, rs->ids);
}

TEST(Bsim4Harness, MultiplierGminAndTotals) {
  Bsim4Model m = model_of("nch");
  Bsim4Instance one = m.create_instance(1, 2e-6, 130e-9);
  auto made = m.instance({{"m", 3.0}}, 2e-6, 130e-9);
  ASSERT_TRUE(made.ok()) << made.error();
  auto a = one.eval_dc(0.9, 0.6, -0.3), b = made->eval_dc(0.9, 0.6, -0.3);
  ASSERT_TRUE(a.ok() && b.ok());
  // m devices in parallel: every current, conductance and capacitance times m (as
  // ngspice's ask routine reports them), voltages alike.
  for (auto f : {&Bsim4DcResults::ids, &Bsim4DcResults::gm, &Bsim4DcResults::gds, &Bsim4DcResults::idrain,
                 &Bsim4DcResults::cgg, &Bsim4DcResults::cdd_cap, &Bsim4DcResults::capbd,
                 &Bsim4DcResults::cgdo, &Bsim4DcResults::cgbo, &Bsim4DcResults::cdd_total})
    EXPECT_DOUBLE_EQ((*b).*f, 3 * ((*a).*f));
  EXPECT_EQ(b->vth, a->vth);
  // The totals are their parts' sums (forward mode).
  EXPECT_EQ(a->mode, 1.0);
  EXPECT_EQ(a->cgg_total, a->cgg + a->cgdo + a->cgso + a->cgbo);
  EXPECT_EQ(a->cdd_total, a->cdd_cap + a->cgdo + a->capbd);
  EXPECT_EQ(a->css_total, a->css_cap + a->cgso + a->capbs);
  EXPECT_GT(a->capbd, 0.0);
  EXPECT_GT(a->cgdo, 0.0);
  // gmin shunts the drain junction: 1e-12 S across Vdb = 0.9 V by default, nothing at 0.
  bsim4_model_set_gmin(m.get(), 0.0);
  auto c = one.eval_dc(0.9, 0.6, -0.3);
  EXPECT_NEAR(a->idrain - c->idrain, 1e-12 * 0.9, 1e-18);
  EXPECT_EQ(a->ids, c->ids);
  // A name the release has no instance parameter for is refused, not dropped.
  auto bad = m.instance({{"vth0", 0.3}}, 2e-6, 130e-9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "instance parameter 'vth0' is not one BSIM4 takes a number for");
}

TEST(Bsim4Harness, PmosConductsWithNegativeBias) {
  Bsim4Model m = model_of("pch");
  Bsim4Instance i = m.create_instance(1, 1e-6, 130e-9);
  auto on = i.eval_dc(-1.2, -1.2, 0.0);
  auto off = i.eval_dc(0.0, -1.2, 0.0);
  ASSERT_TRUE(on.ok() && off.ok());
  EXPECT_LT(on->ids, -1e-5);
  EXPECT_GT(on->ids, -1e-2);
  EXPECT_LT(on->vth, 0.0);
  EXPECT_LT(on->vdsat, 0.0);
  EXPECT_GT(on->gm, 0.0);
  EXPECT_GT(std::fabs(on->ids), 1000 * std::fabs(off->ids));
}

TEST(Bsim4Harness, SeriesResistanceLoop) {
  // rdsmod=0: nothing to resolve, both evaluations agree.
  Bsim4Model plain = model_of("nch");
  Bsim4Instance p = plain.create_instance(1, 1e-6, 130e-9);
  auto d = p.eval_dc(1.0, 0.9, -0.2), i = p.eval_dc_intrinsic(1.0, 0.9, -0.2);
  EXPECT_EQ(d->ids, i->ids);
  EXPECT_EQ(d->gm, i->gm);
  EXPECT_EQ(d->rs, 0.0);

  for (const char* name : {"nch_rds", "pch_rds"}) {
    double t = card(name).model_type == "pmos" ? -1.0 : 1.0;
    Bsim4Model m = model_of(name);
    Bsim4Instance inst = m.create_instance(1, 1e-6, 130e-9);
    auto full = inst.eval_dc(t * 1.2, t * 1.0, 0.0);
    auto intrinsic = inst.eval_dc_intrinsic(t * 1.2, t * 1.0, 0.0);
    ASSERT_TRUE(full.ok() && intrinsic.ok());
    EXPECT_GT(full->rs, 0.0) << name;
    EXPECT_GT(full->rd, 0.0) << name;
    EXPECT_LT(std::fabs(full->ids), std::fabs(intrinsic->ids)) << name;
    EXPECT_GT(std::fabs(full->ids), 0.5 * std::fabs(intrinsic->ids)) << name;
    // At zero drain bias no channel current flows, solved or not.
    auto zero = inst.eval_dc(t * 1.2, 0.0, 0.0);
    auto zero_int = inst.eval_dc_intrinsic(t * 1.2, 0.0, 0.0);
    EXPECT_LT(std::fabs(zero->ids), 1e-12) << name;
    EXPECT_LT(std::fabs(zero_int->ids), 1e-12) << name;
  }
}

// ngspice's initial-junction mode evaluates an all-zero bias at vds = 0.1, vgs = vth0 +
// 0.1; the harness evaluates every bias as given, in both releases.
TEST(Bsim4Harness, ZeroBiasCarriesNoCurrentInEitherRelease) {
  for (int release : {BSIM4_RELEASE_4_8, BSIM4_RELEASE_4_5}) {
    for (const char* name : {"nch", "pch_rds"}) {
      auto m = Bsim4Model::from_params(card(name).model_type, card(name).params, release);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->release(), release);
      Bsim4Instance inst = m->create_instance(1, 1e-6, 130e-9);
      auto r = inst.eval_dc(0.0, 0.0, 0.0);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->ids, 0.0) << name << " " << release;
      EXPECT_LT(std::fabs(r->idrain), 1e-30) << name << " " << release;
      EXPECT_GT(r->cgg, 0.0) << name << " " << release;  // charges are evaluated too
    }
  }
  EXPECT_EQ(bsim4_model_create_release(46), nullptr);
  EXPECT_EQ(release_for_version("4.5.0").value(), BSIM4_RELEASE_4_5);
  EXPECT_EQ(release_for_version("4.0").value(), BSIM4_RELEASE_4_5);
  EXPECT_EQ(release_for_version("4.8.3").value(), BSIM4_RELEASE_4_8);
  EXPECT_EQ(release_for_version("default").value(), BSIM4_RELEASE_4_8);
  EXPECT_EQ(release_for_version("default").value(), BSIM4_RELEASE_4_8);
  EXPECT_FALSE(release_for_version("4.7").ok());
  EXPECT_FALSE(release_for_version("4").ok());
}

TEST(Bsim4Harness, TemperatureRerunsOnlyWhenItChanges) {
  Bsim4Model m = model_of("nch");
  Bsim4Instance i = m.create_instance(1, 1e-6, 130e-9);
  auto nominal = i.eval_dc(0.8, 0.8, 0.0);
  auto hot = i.eval_dc(0.8, 0.8, 0.0, 310.0);
  auto hot_again = i.eval_dc(0.8, 0.8, 0.0, 310.0);
  auto back = i.eval_dc(0.8, 0.8, 0.0, 300.15);
  EXPECT_NE(nominal->ids, hot->ids);
  EXPECT_NE(nominal->vth, hot->vth);
  EXPECT_EQ(hot->ids, hot_again->ids);
  EXPECT_EQ(nominal->ids, back->ids);
}

TEST(Bsim4Harness, SeveralInstancesOfOneModelStayIndependent) {
  Bsim4Model m = model_of("nch");
  Bsim4Instance a = m.create_instance(1, 1e-6, 130e-9);
  Bsim4Instance b = m.create_instance(1, 4e-6, 1e-6);
  auto ra = a.eval_dc(1.0, 1.0, 0.0);
  auto rb = b.eval_dc(1.0, 1.0, 0.0);
  b.reset();
  auto ra2 = a.eval_dc(1.0, 1.0, 0.0);
  EXPECT_NE(ra->ids, rb->ids);
  EXPECT_EQ(ra->ids, ra2->ids);
  Bsim4Model alone = model_of("nch");
  Bsim4Instance c = alone.create_instance(1, 4e-6, 1e-6);
  EXPECT_EQ(c.eval_dc(1.0, 1.0, 0.0)->ids, rb->ids);
}

// Models set up and evaluated on several threads at once give the results of a serial
// run: the only shared state (the check's once-per-name record) is guarded.
TEST(Bsim4Harness, ConcurrentSetupAndEvaluation) {
  auto sweep = [](const char* name, double l) {
    std::vector<double> ids;
    for (int rep = 0; rep < 3; rep++) {
      Bsim4Model m = model_of(name);
      Bsim4Instance i = m.create_instance(1, 1e-6, l);
      ids.clear();
      for (double vgs = 0.0; vgs <= 1.2; vgs += 0.1)
        for (double vds = 0.1; vds <= 1.2; vds += 0.1) ids.push_back(i.eval_dc(vgs, vds, 0.0)->ids);
    }
    return ids;
  };
  const char* names[] = {"nch", "pch", "nch_rds", "nch"};
  double lengths[] = {130e-9, 200e-9, 130e-9, 1e-6};
  std::vector<std::vector<double>> serial, parallel(4);
  for (int k = 0; k < 4; k++) serial.push_back(sweep(names[k], lengths[k]));
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) threads.emplace_back([&, k] { parallel[k] = sweep(names[k], lengths[k]); });
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; k++) EXPECT_EQ(serial[k], parallel[k]) << k;
}

TEST(Bsim4Solver, WithoutSeriesResistanceIsOneEvaluation) {
  Bsim4Model m = model_of("nch");
  Bsim4Instance i = m.create_instance(1, 1e-6, 130e-9);
  SolveResult r = dc_operating_point(SolverSettings{}, i.get(), 0.9, 0.7, 0.1, -0.1);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.vd_int, 0.7);
  EXPECT_EQ(r.vs_int, 0.1);
  EXPECT_DOUBLE_EQ(r.vds_int, 0.6);
  EXPECT_EQ(r.ids, i.eval_dc(0.8, 0.6, -0.2)->ids);
}

TEST(Bsim4Solver, SeriesResistanceAgreesWithEvalDcAndSourceStepping) {
  Bsim4Model m = model_of("nch_rds");
  Bsim4Instance i = m.create_instance(1, 1e-6, 130e-9);
  SolverSettings s;
  SolveResult r = dc_operating_point(s, i.get(), 1.2, 1.0, 0.0, 0.0);
  ASSERT_TRUE(r.converged);
  EXPECT_LT(r.vds_int, 1.0);
  EXPECT_GT(r.vs_int, 0.0);
  // The damped fixed point of eval_dc and the Newton solve reach the same current.
  auto direct = i.eval_dc(1.2, 1.0, 0.0);
  EXPECT_NEAR(r.ids, direct->ids, 1e-4 * std::fabs(direct->ids));
  SolveResult stepped = source_stepping(s, i.get(), 1.2, 1.0, 0.0, 0.0);
  ASSERT_TRUE(stepped.converged);
  EXPECT_NEAR(stepped.ids, r.ids, 1e-9 * std::fabs(r.ids));
  SolverSettings none = s;
  none.source_steps = 0;
  EXPECT_TRUE(source_stepping(none, i.get(), 1.2, 1.0, 0.0, 0.0).converged);
  // A starved Newton attempt reports failure with zeros and the node voltages reached.
  SolverSettings starved = s;
  starved.max_iter = 1;
  SolveResult f = newton_iteration(starved, i.get(), {1.2, 1.0, 0.0, 0.0, 1e-12, 1.0, 0.0});
  EXPECT_FALSE(f.converged);
  EXPECT_EQ(f.iterations, 1u);
  EXPECT_EQ(f.ids, 0.0);
  EXPECT_EQ(f.vgs_int, 0.0);
}

TEST(Bsim4Solver, SweepPointCounts) {
  EXPECT_EQ(sweep_point_count(0.0, 1.2, 0.05), 25u);
  EXPECT_EQ(sweep_point_count(0.0, 1.0, 0.3), 4u);
  EXPECT_EQ(sweep_point_count(0.0, 1.0, 0.0), 0u);    // +inf
  EXPECT_EQ(sweep_point_count(0.5, 0.5, 0.0), 1u);    // 0/0
  EXPECT_EQ(sweep_point_count(1.0, 0.0, 0.1), 1u);    // negative ratio
  EXPECT_EQ(sweep_point_count(0.0, 1.0, 1e-30), 0u);  // beyond 64 bits
  EXPECT_EQ(sweep_point_count(0.0, NAN, 0.1), 1u);
}
