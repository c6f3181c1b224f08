// How table generation reports: lines by importance through the caller's sink, and the
// progress bar's switch. Shared by the pool and the native generator.
#pragma once
#include <optional>
#include <string>

#include "base/log.hpp"

namespace valko::lut {

// What a generation has to say, by importance: the timing report (Debug), what it does
// and its fall-backs (Info), and what the user must know about the numbers (Warning:
// ngspice's complaints about the model, quantities left out or filled with NaN).
using valko::LogLevel;
using valko::LogSink;

// Where the lines and the progress bar of a generation go.
struct Reporting {
  LogSink log;  // none: warnings to standard error, the rest dropped
  // A progress bar on standard error. None: only when standard error is a terminal and
  // once the sweep has run for a second; true: always, from the first pair on.
  std::optional<bool> progress;
};

// Sends `text` to `log`, or warnings to standard error when there is no sink.
void emit(const LogSink& log, LogLevel level, const std::string& text);

}  // namespace valko::lut
