// The owner layer over the C evaluator harness: a model built from a parsed card, its
// instances, and evaluations that return values or a Bsim4Error.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "bsim4/bsim4_standalone.h"
#include "bsim4/error.hpp"
#include "bsim4/model_parser.hpp"
#include "util/result.hpp"

namespace valko::bsim4 {

constexpr double kNominalTemp = 300.15;

// One device instance; must be dropped before the model it was made from.
class Bsim4Instance {
 public:
  Bsim4Instance() = default;
  explicit Bsim4Instance(Bsim4InstanceHandle* h) : h_(h) {}
  Bsim4Instance(Bsim4Instance&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Bsim4Instance& operator=(Bsim4Instance&& o) noexcept;
  Bsim4Instance(const Bsim4Instance&) = delete;
  Bsim4Instance& operator=(const Bsim4Instance&) = delete;
  ~Bsim4Instance() { reset(); }

  void reset();
  Bsim4InstanceHandle* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Terminal voltages (series resistances resolved) / intrinsic voltages.
  Result<Bsim4DcResults, Bsim4Error> eval_dc(double vgs, double vds, double vbs,
                                             double temp = kNominalTemp) const;
  Result<Bsim4DcResults, Bsim4Error> eval_dc_intrinsic(double vgs, double vds, double vbs,
                                                       double temp = kNominalTemp) const;

 private:
  Bsim4InstanceHandle* h_ = nullptr;
};

class Bsim4Model {
 public:
  // A model of `model_type` ("nmos"/"pmos") with `params` applied in order; unknown
  // names are dropped. Nothing if the model cannot be made or the type holds a NUL.
  static std::optional<Bsim4Model> from_params(std::string_view model_type,
                                               const ParamList& params);

  Bsim4Model(Bsim4Model&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Bsim4Model& operator=(Bsim4Model&& o) noexcept;
  Bsim4Model(const Bsim4Model&) = delete;
  Bsim4Model& operator=(const Bsim4Model&) = delete;
  ~Bsim4Model();

  Bsim4ModelHandle* get() const { return h_; }
  // Allocation with nf = 1, the instance parameters in order, then setup.
  Bsim4Instance instance_with_params(const ParamList& params, double w, double l) const;
  Bsim4Instance create_instance(int nf, double w, double l) const;

 private:
  explicit Bsim4Model(Bsim4ModelHandle* h) : h_(h) {}
  Bsim4ModelHandle* h_ = nullptr;
};

}  // namespace valko::bsim4
