// Native code never prints: it hands whole lines, by importance, to a sink its caller
// provides (the Python edge sends them to the logger "valko").
#pragma once
#include <functional>
#include <string>

namespace valko {

enum class LogLevel { Debug, Info, Warning };
// Receives whole lines without a line feed, possibly from the runtime's threads.
using LogSink = std::function<void(LogLevel, const std::string&)>;

}  // namespace valko
