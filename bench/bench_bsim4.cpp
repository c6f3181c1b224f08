// Native BSIM4 throughput: table generation (generate_lut_native) on 1 and 2 blocking
// threads, against the bare reference load routine in a tight loop (the physical limit
// of this path) and the harness's own evaluation over the same grid.
//
//   build/skb/bench_bsim4 [model-file] [model-name]
//
// Built with the C++ tests (scripts/setup.sh). Every figure is the best of several runs
// in this process (the machine is shared); ratios compare figures of the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bsim4/model_parser.hpp"
#include "bsim4/native.hpp"
#include "lut/generate_native.hpp"
#include "spice/pool.hpp"

using namespace valko::bsim4;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLengths = 20, kVgs = 73, kVds = 73, kRuns = 5;
const Bsim4ModelCard* g_card = nullptr;
std::vector<double> g_lengths;
double g_checksum = 0.0;

// Process CPU seconds over wall seconds of the best run: about 1 when one core did the
// work, about 2 when both did.
double g_last_cores = 0.0;

double best_of(const std::function<void()>& work) {
  double best = 1e30;
  for (int r = 0; r < kRuns; r++) {
    std::clock_t c0 = std::clock();
    auto t0 = Clock::now();
    work();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    if (wall < best) {
      best = wall;
      g_last_cores = cpu / wall;
    }
  }
  return best;
}

// One model and instance per length, every grid point through bsim4_eval_dc.
double harness_lengths(std::size_t first, std::size_t stride) {
  double sum = 0.0;
  for (std::size_t j = first; j < g_lengths.size(); j += stride) {
    auto model = Bsim4Model::from_params(g_card->model_type, g_card->params);
    Bsim4Instance inst = model->create_instance(1, 1e-6, g_lengths[j]);
    Bsim4DcResults r{};
    for (int g = 0; g < kVgs; g++)
      for (int d = 0; d < kVds; d++) {
        r = Bsim4DcResults{};
        bsim4_eval_dc(inst.get(), &r, g * 1.8 / (kVgs - 1), d * 1.8 / (kVds - 1), 0.0, kNominalTemp);
        sum += r.ids;
      }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = argc > 1 ? argv[1] : std::string(VALKO_TEST_DATA_DIR) + "/bsim4/cards_130nm.lib";
  std::string name = argc > 2 ? argv[2] : "nch";
  auto cards = parse_lib_file(file);
  if (!cards) {
    std::fprintf(stderr, "%s\n", cards.error().display().c_str());
    return 1;
  }
  auto card = select_card(*cards, name, 1e-6, 130e-9);
  if (!card) {
    std::fprintf(stderr, "%s\n", card.error().c_str());
    return 1;
  }
  g_card = *card;
  for (int j = 0; j < kLengths; j++) g_lengths.push_back(130e-9 + j * 50e-9);
  const double points = double(kLengths) * kVgs * kVds;
  std::printf("native BSIM4, card %s, 1 W x 1 Vbs x %d L x %d Vgs x %d Vds = %.0f points, best of %d\n",
              g_card->name.c_str(), kLengths, kVgs, kVds, points, kRuns);

  // The bare load routine over the same grid: the bias and the call, nothing else.
  double bare_s = best_of([&] {
    for (double l : g_lengths) {
      auto model = Bsim4Model::from_params(g_card->model_type, g_card->params);
      Bsim4Instance inst = model->create_instance(1, 1e-6, l);
      Bsim4DcResults r{};
      bsim4_eval_dc(inst.get(), &r, 0.9, 0.9, 0.0, kNominalTemp);  // context and mode once
      for (int g = 0; g < kVgs; g++)
        for (int d = 0; d < kVds; d++)
          g_checksum += bsim4_bare_load(inst.get(), g * 1.8 / (kVgs - 1), d * 1.8 / (kVds - 1), 0.0);
    }
  });
  double harness_s = best_of([&] { g_checksum += harness_lengths(0, 1); });
  // The same loop on two plain threads: what the machine's second core offers now.
  double plain2_s = best_of([&] {
    double sums[2] = {0, 0};
    std::thread a([&] { sums[0] = harness_lengths(0, 2); });
    std::thread b([&] { sums[1] = harness_lengths(1, 2); });
    a.join();
    b.join();
    g_checksum += sums[0] + sums[1];
  });
  double plain2_cores = g_last_cores;

  valko::lut::LutConfig cfg;
  cfg.model_file = file;
  cfg.model_name = name;
  cfg.widths = {1e-6};
  cfg.vbs_values = {0.0};
  cfg.lengths = g_lengths;
  cfg.vgs = {0.0, 1.8, 0.025};
  cfg.vds = {0.0, 1.8, 0.025};
  double gen_s[2], gen_cores[2];
  bool failed = false;
  for (int threads = 1; threads <= 2; threads++) {
    gen_s[threads - 1] = best_of([&] {
      valko::Runtime rt(1);
      std::fflush(stdout);
      auto out = rt.block_on(valko::lut::generate_lut_native(cfg, std::nullopt, threads));
      if (!out || !out->ok())
        failed = true;
      else
        g_checksum += out->value().id[0][0][0][40][40];
    });
    gen_cores[threads - 1] = g_last_cores;
  }
  if (failed) {
    std::fprintf(stderr, "generation failed\n");
    return 1;
  }

  auto ns = [&](double s) { return s / points * 1e9; };
  auto mpts = [&](double s) { return points / s / 1e6; };
  std::printf("\n  bare load routine           %8.1f ns/point  %6.3f Mpts/s\n", ns(bare_s), mpts(bare_s));
  std::printf("  harness bsim4_eval_dc       %8.1f ns/point  %6.3f Mpts/s\n", ns(harness_s), mpts(harness_s));
  std::printf("  table generation, 1 thread  %8.1f ns/point  %6.3f Mpts/s\n", ns(gen_s[0]), mpts(gen_s[0]));
  std::printf("  table generation, 2 threads %8.1f ns/point  %6.3f Mpts/s\n", ns(gen_s[1]), mpts(gen_s[1]));
  std::printf("  harness / bare load              %6.2f x  (target <= 1.30)\n", harness_s / bare_s);
  std::printf("  generation (1 thread) / bare     %6.2f x  (target <= 1.30)\n", gen_s[0] / bare_s);
  std::printf("  generation 2 threads vs 1        %6.2f x  (target >= 1.80)\n", gen_s[0] / gen_s[1]);
  std::printf("  plain harness 2 threads vs 1     %6.2f x  (what the machine allowed)\n",
              harness_s / plain2_s);
  std::printf(
      "  cores busy (CPU time / wall): generation 1 thread %.2f, 2 threads %.2f, "
      "plain 2 threads %.2f\n",
      gen_cores[0], gen_cores[1], plain2_cores);
  std::printf("  (checksum %.6e)\n", g_checksum);
  return 0;
}
