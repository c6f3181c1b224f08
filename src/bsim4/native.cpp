#include "bsim4/native.hpp"

#include <string>

namespace valko::bsim4 {

namespace {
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

Result<Bsim4DcResults, Bsim4Error> Bsim4Instance::eval_dc(double vgs, double vds, double vbs,
                                                          double temp) const {
  Bsim4DcResults r{};
  int status = bsim4_eval_dc(h_, &r, vgs, vds, vbs, temp);
  if (status != 0) return err(Bsim4Error::eval(status));
  return r;
}

Result<Bsim4DcResults, Bsim4Error> Bsim4Instance::eval_dc_intrinsic(double vgs, double vds,
                                                                    double vbs, double temp) const {
  Bsim4DcResults r{};
  int status = bsim4_eval_dc_intrinsic(h_, &r, vgs, vds, vbs, temp);
  if (status != 0) return err(Bsim4Error::eval(status));
  return r;
}

std::optional<Bsim4Model> Bsim4Model::from_params(std::string_view model_type,
                                                  const ParamList& params) {
  if (has_nul(model_type)) return std::nullopt;
  Bsim4ModelHandle* h = bsim4_model_create(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (!h) return std::nullopt;
  Bsim4Model model(h);
  bsim4_model_set_type(h, std::string(model_type).c_str());
  for (const auto& [name, value] : params) {
    if (has_nul(name)) continue;
    (void)bsim4_model_set_double_param(h, name.c_str(), value);
  }
  return model;
}

Bsim4Model& Bsim4Model::operator=(Bsim4Model&& o) noexcept {
  if (this != &o) {
    if (h_) bsim4_model_free(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

Bsim4Model::~Bsim4Model() {
  if (h_) bsim4_model_free(h_);
}

Bsim4Instance Bsim4Model::instance_with_params(const ParamList& params, double w, double l) const {
  Bsim4InstanceHandle* ih = bsim4_instance_alloc(h_, 1, w, l);
  if (!ih) return Bsim4Instance();
  for (const auto& [name, value] : params) {
    if (has_nul(name)) continue;
    (void)bsim4_instance_set_inst_param(ih, name.c_str(), value);
  }
  bsim4_instance_setup(ih);
  return Bsim4Instance(ih);
}

Bsim4Instance Bsim4Model::create_instance(int nf, double w, double l) const {
  return Bsim4Instance(bsim4_instance_create(h_, nf, w, l));
}

}  // namespace valko::bsim4
