// Native BSIM4 throughput: the bare reference load routine in a tight loop (the
// physical limit of this path) against the harness's evaluation over the same grid.
//
//   build/skb/bench_bsim4 [model-file] [model-name]
//
// Built with the C++ tests (scripts/setup.sh). Figures are for this machine, this run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bsim4/model_parser.hpp"
#include "bsim4/native.hpp"

using namespace valko::bsim4;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLengths = 20, kVgs = 73, kVds = 73;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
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
  const Bsim4ModelCard* card = select_card_for_length(*cards, name, 130e-9);
  if (!card) return 1;
  std::vector<double> lengths;
  for (int j = 0; j < kLengths; j++) lengths.push_back(130e-9 + j * 50e-9);
  const std::size_t points = std::size_t(kLengths) * kVgs * kVds;
  std::printf("native BSIM4, card %s, 1 W x 1 Vbs x %d L x %d Vgs x %d Vds = %zu points\n",
              card->name.c_str(), kLengths, kVgs, kVds, points);

  // Harness: one model and instance per length, every grid point through bsim4_eval_dc.
  double checksum = 0.0;
  auto t0 = Clock::now();
  for (double l : lengths) {
    auto model = Bsim4Model::from_params(card->model_type, card->params);
    Bsim4Instance inst = model->create_instance(1, 1e-6, l);
    Bsim4DcResults r{};
    for (int g = 0; g < kVgs; g++)
      for (int d = 0; d < kVds; d++) {
        r = Bsim4DcResults{};
        bsim4_eval_dc(inst.get(), &r, g * 1.2 / (kVgs - 1), d * 1.2 / (kVds - 1), 0.0, kNominalTemp);
        checksum += r.ids;
      }
  }
  double harness_s = seconds_since(t0);

  // Bare load routine: the same number of calls, nothing else in the loop.
  t0 = Clock::now();
  for (double l : lengths) {
    auto model = Bsim4Model::from_params(card->model_type, card->params);
    Bsim4Instance inst = model->create_instance(1, 1e-6, l);
    Bsim4DcResults r{};
    bsim4_eval_dc(inst.get(), &r, 0.8, 0.6, 0.0, kNominalTemp);  // sets the bias once
    for (std::size_t k = 0; k < std::size_t(kVgs) * kVds; k++) checksum += bsim4_bare_load(inst.get());
  }
  double bare_s = seconds_since(t0);

  double harness_ns = harness_s / double(points) * 1e9, bare_ns = bare_s / double(points) * 1e9;
  std::printf("  bare load routine      %8.1f ns/eval  (%.2f Mpts/s)\n", bare_ns, points / bare_s / 1e6);
  std::printf("  harness bsim4_eval_dc  %8.1f ns/eval  (%.2f Mpts/s)\n", harness_ns,
              points / harness_s / 1e6);
  std::printf("  harness / bare         %8.2f x   (target <= 1.30)\n", harness_ns / bare_ns);
  std::printf("  (checksum %.6e)\n", checksum);
  return 0;
}
