#include "spice/dylib.hpp"

#include "base/text.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace valko {

namespace {

std::string dl_error(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// Safe C string for ngspice: anything with an embedded NUL goes out as "".
std::string c_arg(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return {};
  return std::string(s);
}

}  // namespace

std::vector<std::string> read_c_string_list(char** list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (char** p = list; *p; ++p) out.push_back(fmt::utf8_lossy(*p));
  return out;
}

Result<Ngspice> Ngspice::load(const std::optional<std::string>& path) {
  std::string target;
  if (path) {
    target = *path;
  } else if (const char* env = std::getenv("NGSPICE_LIBRARY_PATH"); env && fmt::is_valid_utf8(env)) {
    target = env;
  } else {
    target = "libngspice.so.0";
  }
  dlerror();
  // RTLD_NODELETE: ngspice's OpenMP build leaves libgomp worker threads running; unmapping
  // the library under them at the end of the loop crashed the worker on exit.
  void* h = dlopen(target.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) return err(Error(ErrorCode::LibraryLoad, dl_error("dlopen failed")));

  Ngspice ng;
  ng.handle_ = h;
  // Resolve in a fixed order; the first missing entry point ends loading (and closes h).
  auto sym = [&](const char* name, auto& slot) -> bool {
    dlerror();
    void* s = dlsym(h, name);
    if (!s) return false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(s);
    return true;
  };
  const char* missing = nullptr;
  if (!sym("ngSpice_Init", ng.init_))
    missing = "ngSpice_Init";
  else if (!sym("ngSpice_Command", ng.command_))
    missing = "ngSpice_Command";
  else if (!sym("ngGet_Vec_Info", ng.vec_info_))
    missing = "ngGet_Vec_Info";
  else if (!sym("ngSpice_Circ", ng.circ_))
    missing = "ngSpice_Circ";
  else if (!sym("ngSpice_CurPlot", ng.cur_plot_))
    missing = "ngSpice_CurPlot";
  else if (!sym("ngSpice_AllPlots", ng.all_plots_))
    missing = "ngSpice_AllPlots";
  else if (!sym("ngSpice_AllVecs", ng.all_vecs_))
    missing = "ngSpice_AllVecs";
  else if (!sym("ngSpice_running", ng.running_))
    missing = "ngSpice_running";
  if (missing) {
    std::string msg = dl_error(missing);
    return err(Error(ErrorCode::LibraryLoad, std::move(msg)));  // ~Ngspice closes h
  }
  return ng;
}

Ngspice::Ngspice(Ngspice&& o) noexcept
    : handle_(o.handle_),
      init_(o.init_),
      command_(o.command_),
      vec_info_(o.vec_info_),
      circ_(o.circ_),
      cur_plot_(o.cur_plot_),
      all_plots_(o.all_plots_),
      all_vecs_(o.all_vecs_),
      running_(o.running_) {
  o.handle_ = nullptr;
}

Ngspice::~Ngspice() {
  if (handle_) dlclose(handle_);
}

int Ngspice::init(SimState* state) const {
  return init_(callbacks::send_char, callbacks::send_stat, callbacks::controlled_exit, callbacks::send_data,
               callbacks::send_init_data, callbacks::bg_thread_running, state);
}

int Ngspice::command(std::string_view cmd) const {
  std::string c = c_arg(cmd);
  return command_(c.data());
}

int Ngspice::circ(const std::vector<std::string>& lines) const {
  std::vector<std::string> copy(lines);
  std::vector<char*> ptrs;
  ptrs.reserve(copy.size() + 1);
  for (auto& l : copy) ptrs.push_back(l.data());
  ptrs.push_back(nullptr);
  return circ_(ptrs.data());
}

pvector_info Ngspice::vec_info(std::string_view name) const {
  std::string n = c_arg(name);
  return vec_info_(n.data());
}

std::vector<std::string> Ngspice::all_plots() const { return read_c_string_list(all_plots_()); }

std::vector<std::string> Ngspice::all_vecs(std::string_view plot) const {
  std::string p = c_arg(plot);
  return read_c_string_list(all_vecs_(p.data()));
}

namespace callbacks {

int send_char(char* text, int, void* state) {
  if (!state || !text) return 0;
  auto* st = static_cast<SimState*>(state);
  std::string line = fmt::utf8_lossy(text);
  std::string lower = fmt::ascii_lower(line);
  // ngspice answers a misspelled command with "<cmd>: no such command available in
  // ngspice" and a success code: without this the run would pass with nothing done.
  bool is_error = (line.rfind("stderr ", 0) == 0 && lower.find("error") != std::string::npos) ||
                  lower.rfind("error", 0) == 0 ||
                  lower.find(": no such command available") != std::string::npos;
  if (is_error) {
    st->had_error = true;
    if (!st->error) st->error = line;
  }
  st->log.push_back(std::move(line));
  return 0;
}

int send_stat(char*, int, void*) { return 0; }

int controlled_exit(int status, NG_BOOL, NG_BOOL quit, int, void* state) {
  if (!state) return 0;
  auto* st = static_cast<SimState*>(state);
  if (quit) {
    // Asked for, not a failure: the results so far stand, and the worker retires.
    st->quit_requested = true;
    st->log.push_back("ngspice was asked to quit; this worker ends after the request");
    return 0;
  }
  // A memory fault ngspice caught (its handler reports a segmentation violation with this
  // status) leaves the heap in an unknown state: the next request, not this one, would pay.
  if (status == kExitSegv) st->corrupt = true;
  st->exited = true;
  st->had_error = true;
  std::string msg = "ngspice requested controlled exit with status " + std::to_string(status);
  if (!st->error) st->error = msg;
  st->log.push_back(std::move(msg));
  return 0;
}

int send_data(pvecvaluesall, int, int, void*) { return 0; }

int send_init_data(pvecinfoall data, int, void* state) {
  if (!state || !data) return 0;
  auto* st = static_cast<SimState*>(state);
  st->vec_names.clear();
  if (!data->vecs) return 0;
  for (int i = 0; i < data->veccount; ++i) {
    pvecinfo v = data->vecs[i];
    if (v && v->vecname) st->vec_names.push_back(fmt::utf8_lossy(v->vecname));
  }
  return 0;
}

int bg_thread_running(NG_BOOL, int, void*) { return 0; }

}  // namespace callbacks

}  // namespace valko
