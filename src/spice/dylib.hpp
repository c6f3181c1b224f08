// Run-time binding to ngspice's shared library and the callbacks that capture its output.
#pragma once
#include <ngspice/sharedspice.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace valko {

// What the callbacks record for the request in progress. ngspice keeps a pointer to it,
// so it lives at one address for the whole process.
// The status ngspice's shared library exits with after catching a segmentation violation.
inline constexpr int kExitSegv = 3;

struct SimState {
  std::vector<std::string> log;
  std::vector<std::string> vec_names;
  std::optional<std::string> error;
  bool had_error = false;
  // ngspice was told to quit (a `quit` in a .control block or a sourced file). It tears
  // part of itself down on the way, so the instance must not serve another request.
  bool quit_requested = false;
  // ngspice reported a memory fault: the instance serves no further request.
  bool corrupt = false;
  // ngspice asked for a controlled exit without a quit since the last reset. While a deck
  // loads (an undefined parameter, say) that leaves it refusing every later circuit ("cannot
  // recover and awaits to be detached"); after a failed command (`source` of a missing file)
  // it goes on working.
  bool exited = false;

  void reset() {
    log.clear();
    vec_names.clear();
    error.reset();
    had_error = false;
    exited = false;
  }
};

class Ngspice {
 public:
  using InitFn = int (*)(SendChar*, SendStat*, ControlledExit*, SendData*, SendInitData*, BGThreadRunning*,
                         void*);
  using CommandFn = int (*)(char*);
  using VecInfoFn = pvector_info (*)(char*);
  using CircFn = int (*)(char**);
  using CurPlotFn = char* (*)();
  using AllPlotsFn = char** (*)();
  using AllVecsFn = char** (*)(char*);
  using RunningFn = NG_BOOL (*)();

  // Opens `path`, else $NGSPICE_LIBRARY_PATH (no fallback when set), else libngspice.so.0.
  static Result<Ngspice> load(const std::optional<std::string>& path = std::nullopt);

  Ngspice(Ngspice&& o) noexcept;
  Ngspice& operator=(Ngspice&&) = delete;
  Ngspice(const Ngspice&) = delete;
  ~Ngspice();

  // ngSpice_Init with our six callbacks and `state` as user data.
  int init(SimState* state) const;
  // Commands, names and lines with an embedded NUL are sent as "" (C strings end there).
  int command(std::string_view cmd) const;
  int circ(const std::vector<std::string>& lines) const;
  pvector_info vec_info(std::string_view name) const;
  std::vector<std::string> all_plots() const;
  std::vector<std::string> all_vecs(std::string_view plot) const;

 private:
  Ngspice() = default;
  void* handle_ = nullptr;
  InitFn init_ = nullptr;
  CommandFn command_ = nullptr;
  VecInfoFn vec_info_ = nullptr;
  CircFn circ_ = nullptr;
  CurPlotFn cur_plot_ = nullptr;
  AllPlotsFn all_plots_ = nullptr;
  AllVecsFn all_vecs_ = nullptr;
  RunningFn running_ = nullptr;
};

// A null-terminated C string array as a list (invalid UTF-8 replaced by U+FFFD).
std::vector<std::string> read_c_string_list(char** list);

// The callbacks, exposed so that tests can drive them without ngspice.
namespace callbacks {
int send_char(char* text, int id, void* state);
int send_stat(char* text, int id, void* state);
int controlled_exit(int status, NG_BOOL immediate, NG_BOOL quit, int id, void* state);
int send_data(pvecvaluesall data, int count, int id, void* state);
int send_init_data(pvecinfoall data, int id, void* state);
int bg_thread_running(NG_BOOL running, int id, void* state);
}  // namespace callbacks

}  // namespace valko
