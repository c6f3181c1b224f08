// tarpex: the simulation worker program. Serves requests on stdin until it ends.
#include <csignal>
#include <cstdio>
#include <string>

#include "spice/worker.hpp"

int main() {
  // A closed response pipe must surface as a write error, not kill us silently.
  std::signal(SIGPIPE, SIG_IGN);
  auto r = valko::run_worker();
  if (!r) {
    std::string line = "[worker] fatal error: " + r.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
