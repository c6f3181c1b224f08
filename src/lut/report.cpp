/*
 * Passes report lines to the caller's sink; without one, only warnings go to standard error and
 * other levels are dropped.
 */
#include "lut/report.hpp"

#include <cstdio>

namespace valko::lut {

void emit(const LogSink& log, LogLevel level, const std::string& text) {
  if (log) {
    log(level, text);
  } else if (level == LogLevel::Warning) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace valko::lut
