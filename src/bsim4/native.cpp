#include "bsim4/native.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bsim4/bsim4_messages.h"

namespace valko::bsim4 {

namespace {

// What the routines print, per thread: each table task and each solver set up on one.
struct MessageBuffer {
  std::string partial;
  std::vector<std::string> lines;
};
thread_local MessageBuffer messages;
constexpr std::size_t kMaxMessages = 100;
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

Bsim4Instance& Bsim4Instance::operator=(Bsim4Instance&& o) noexcept {
  if (this != &o) {
    reset();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void Bsim4Instance::reset() {
  if (h_) bsim4_instance_free(h_);
  h_ = nullptr;
}

Result<Bsim4DcResults> Bsim4Instance::eval_dc(double vgs, double vds, double vbs, double temp) const {
  Bsim4DcResults r{};
  int status = bsim4_eval_dc(h_, &r, vgs, vds, vbs, temp);
  if (status != 0) return err(Error(ErrorCode::Bsim4Eval, std::to_string(status)));
  return r;
}

Result<Bsim4DcResults> Bsim4Instance::eval_dc_intrinsic(double vgs, double vds, double vbs,
                                                        double temp) const {
  Bsim4DcResults r{};
  int status = bsim4_eval_dc_intrinsic(h_, &r, vgs, vds, vbs, temp);
  if (status != 0) return err(Error(ErrorCode::Bsim4Eval, std::to_string(status)));
  return r;
}

Result<int, std::string> release_for_version(std::string_view version) {
  // ngspice's mapping (its model-card parser): by the text's prefix, "default" anywhere.
  const std::string v(version);
  auto starts = [&](std::string_view p) { return v.rfind(p, 0) == 0; };
  if (v.find("default") != std::string::npos || starts("4.8")) return BSIM4_RELEASE_4_8;
  for (std::string_view p : {"4.0", "4.1", "4.2", "4.3", "4.4", "4.5"})
    if (starts(p)) return BSIM4_RELEASE_4_5;
  if (starts("4.6") || starts("4.7"))
    return err("BSIM4 card of version " + v + ": ngspice evaluates it with its BSIM4v" + v.substr(2, 1) +
               " routines, which the native evaluator does not carry (it runs versions 4.0-4.5 "
               "as ngspice's BSIM4v5 and 4.8 as its BSIM4); generate this table through ngspice "
               "(use_native_bsim4=False)");
  return err("BSIM4 card of version " + v +
             ": ngspice has no BSIM4 release for this version (it accepts 4.0-4.8 or \"default\")");
}

std::string release_text(int release) {
  switch (release) {
    case BSIM4_RELEASE_4_8: return "BSIM4 4.8 (ngspice's bsim4)";
    case BSIM4_RELEASE_4_5: return "BSIM4 4.5 (ngspice's bsim4v5)";
    default: return "no BSIM4 release";
  }
}

Result<Bsim4Model, std::string> Bsim4Model::from_params(std::string_view model_type, const ParamList& params,
                                                        int release) {
  if (has_nul(model_type)) return err(std::string("the model type holds a NUL character"));
  Bsim4ModelHandle* h = bsim4_model_create_release(release);
  if (!h) return err("no model of " + release_text(release) + " could be made");
  Bsim4Model model(h);
  bsim4_model_set_type(h, std::string(model_type).c_str());
  for (const auto& [name, value] : params) {
    if (has_nul(name)) continue;
    if (bsim4_model_set_double_param(h, name.c_str(), value)) continue;
    // ngspice passes over `level` and `m` on a card; any other name its instance table
    // knows is kept as a default of every instance of the model.
    if (name == "level" || name == "m") continue;
    int kind = bsim4_instance_param_kind(h, name.c_str());
    if (kind == 0) continue;
    if (kind < 0)
      return err("the card gives the instance parameter '" + name +
                 "' as a default, which the native evaluator cannot apply as ngspice would; "
                 "generate through ngspice (use_native_bsim4=False)");
    model.instance_defaults_.emplace_back(name, value);
  }
  // ngspice keeps a card's instance defaults in a list it prepends to, and applies that
  // list in order: the last default written is applied first, so the first one of a
  // repeated name wins.
  std::reverse(model.instance_defaults_.begin(), model.instance_defaults_.end());
  return model;
}

Bsim4Model& Bsim4Model::operator=(Bsim4Model&& o) noexcept {
  if (this != &o) {
    if (h_) bsim4_model_free(h_);
    h_ = o.h_;
    o.h_ = nullptr;
    instance_defaults_ = std::move(o.instance_defaults_);
  }
  return *this;
}

Bsim4Model::~Bsim4Model() {
  if (h_) bsim4_model_free(h_);
}

Bsim4InstanceHandle* Bsim4Model::alloc_with_defaults(int nf, double w, double l) const {
  Bsim4InstanceHandle* ih = bsim4_instance_alloc(h_, nf, w, l);
  if (!ih) return nullptr;
  for (const auto& [name, value] : instance_defaults_) {
    // W and L are on every instance (its own values win, as on an instance line), and
    // so is an nf the caller chose.
    if (name == "w" || name == "l" || (name == "nf" && nf > 1)) continue;
    // A default with no value of its kind (an integer out of range) makes no device,
    // rather than one without it.
    if (!bsim4_instance_set_inst_param(ih, name.c_str(), value)) {
      bsim4_instance_free(ih);
      return nullptr;
    }
  }
  return ih;
}

Bsim4Instance Bsim4Model::instance_with_params(const ParamList& params, double w, double l) const {
  // A subcircuit's defaults also name w, l, nf and the multiplier, which the device line
  // gives otherwise: only the geometry of the diffusions and the layout is taken.
  static constexpr std::string_view kGeometry[] = {"ad", "as", "pd",  "ps",  "nrd", "nrs", "sa",
                                                   "sb", "sd", "sca", "scb", "scc", "sc",  "delvto"};
  Bsim4InstanceHandle* ih = alloc_with_defaults(1, w, l);
  if (!ih) return Bsim4Instance();
  for (const auto& [name, value] : params) {
    if (has_nul(name)) continue;
    bool geometry = false;
    for (std::string_view g : kGeometry) geometry = geometry || g == name;
    if (geometry) (void)bsim4_instance_set_inst_param(ih, name.c_str(), value);
  }
  if (bsim4_instance_setup(ih) != 0) {
    bsim4_instance_free(ih);
    return Bsim4Instance();
  }
  return Bsim4Instance(ih);
}

Result<Bsim4Instance, std::string> Bsim4Model::instance(const ParamList& params, double w, double l) const {
  // The card's defaults first, then the device's own values over them, as ngspice
  // applies a device line.
  Bsim4Instance inst(alloc_with_defaults(1, w, l));
  if (!inst)
    return err(
        std::string("the instance could not be made (W and L must be positive, and every instance "
                    "default of the card a number of its kind)"));
  for (const auto& [name, value] : params)
    if (has_nul(name) || !bsim4_instance_set_inst_param(inst.get(), name.c_str(), value))
      return err("instance parameter '" + name + "' is not one BSIM4 takes a number for");
  if (bsim4_instance_setup(inst.get()) != 0) return err(std::string("instance setup failed"));
  return inst;
}

Bsim4Instance Bsim4Model::create_instance(int nf, double w, double l) const {
  Bsim4InstanceHandle* ih = alloc_with_defaults(nf, w, l);
  if (!ih) return Bsim4Instance();
  if (bsim4_instance_setup(ih) != 0) {
    bsim4_instance_free(ih);
    return Bsim4Instance();
  }
  return Bsim4Instance(ih);
}

std::vector<std::string> take_messages() {
  std::vector<std::string> out;
  out.swap(messages.lines);
  return out;
}

}  // namespace valko::bsim4

extern "C" void valko_b4_message(const char* text) {
  auto& m = valko::bsim4::messages;
  for (const char* p = text; *p; ++p) {
    if (*p != '\n') {
      m.partial += *p;
      continue;
    }
    auto b = m.partial.find_first_not_of(" \t\r");
    if (b != std::string::npos && m.lines.size() < valko::bsim4::kMaxMessages)
      m.lines.push_back(m.partial.substr(b, m.partial.find_last_not_of(" \t\r") + 1 - b));
    m.partial.clear();
  }
}
