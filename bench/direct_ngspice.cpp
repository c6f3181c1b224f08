// Baseline for the worker and pool benchmarks: the same netlist run by direct libngspice
// calls in one process, with the same output capture as the worker but no protocol.
// Usage: valko_bench_direct NETLIST_FILE N COMMAND...   (prints microseconds per run)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spice/dylib.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NETLIST_FILE N COMMAND...\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  long n = std::stol(argv[2]);
  std::vector<std::string> commands(argv + 3, argv + argc);

  auto ng = valko::Ngspice::load();
  if (!ng) {
    std::fprintf(stderr, "%s\n", ng.error().display().c_str());
    return 1;
  }
  static valko::SimState state;
  ng->init(&state);
  auto once = [&] {
    state.reset();
    ng->command("remcirc");
    if (ng->circ(lines) != 0) return false;
    for (const auto& c : commands)
      if (ng->command(c) != 0) return false;
    ng->command("destroy all");
    return true;
  };
  for (int i = 0; i < 20; ++i)
    if (!once()) {
      std::fprintf(stderr, "simulation failed\n");
      return 1;
    }
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) once();
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  std::printf("%.3f\n", us);
  return 0;
}
