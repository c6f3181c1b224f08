// The owner layer over the C evaluator harness: a model built from a parsed card, its
// instances, and evaluations that return values or an Error.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bsim4/bsim4_standalone.h"
#include "base/error.hpp"
#include "bsim4/model_parser.hpp"
#include "base/result.hpp"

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

  // Terminal voltages (internal nodes solved as in ngspice) / intrinsic voltages.
  Result<Bsim4DcResults> eval_dc(double vgs, double vds, double vbs, double temp = kNominalTemp) const;
  Result<Bsim4DcResults> eval_dc_intrinsic(double vgs, double vds, double vbs,
                                           double temp = kNominalTemp) const;

 private:
  Bsim4InstanceHandle* h_ = nullptr;
};

// The reference release ngspice runs for a level-54 card whose `version` word is this
// text ("default" when none is given): BSIM4_RELEASE_4_5 for 4.0 to 4.5 (ngspice's
// BSIM4v5), BSIM4_RELEASE_4_8 for 4.8 and the default. The error names the version when
// the native evaluator does not carry the release ngspice would use (4.6, 4.7) or
// ngspice has none for it.
Result<int, std::string> release_for_version(std::string_view version);
// "BSIM4 4.8 (ngspice's bsim4)" / "BSIM4 4.5 (ngspice's bsim4v5)".
std::string release_text(int release);

// The lines the BSIM4 routines printed on this thread (parameter clamps and warnings of
// set-up and temperature updates) since the last call, oldest first; at most 100 are kept.
std::vector<std::string> take_messages();

class Bsim4Model {
 public:
  // A model of `model_type` ("nmos"/"pmos") of the given release with `params` applied
  // in order, as ngspice reads a card: a name of the release's model table sets that
  // parameter (and nothing else is set, so every "given" flag is the card's); a name only
  // its instance table knows becomes a default of every instance (ngspice's model-card
  // instance defaults, e.g. sa, delvto, nf); other names are dropped (ngspice ignores
  // them with a warning). The error names an instance default the evaluator cannot apply
  // (a flag or an output, which ngspice would not read as a number either), or says the
  // model could not be made.
  static Result<Bsim4Model, std::string> from_params(std::string_view model_type, const ParamList& params,
                                                     int release = BSIM4_RELEASE_4_8);

  Bsim4Model(Bsim4Model&& o) noexcept : h_(o.h_), instance_defaults_(std::move(o.instance_defaults_)) {
    o.h_ = nullptr;
  }
  Bsim4Model& operator=(Bsim4Model&& o) noexcept;
  Bsim4Model(const Bsim4Model&) = delete;
  Bsim4Model& operator=(const Bsim4Model&) = delete;
  ~Bsim4Model();

  Bsim4ModelHandle* get() const { return h_; }
  int release() const { return bsim4_model_release(h_); }
  // The card's instance defaults, in the order ngspice applies them.
  const ParamList& instance_defaults() const { return instance_defaults_; }
  // Allocation with nf = 1, the card's instance defaults, the geometry parameters among
  // `params` (ad, as, pd, ps, nrd, nrs, sa, sb, sd, sca, scb, scc, sc, delvto; any other
  // name is passed over) in order, overriding the defaults as a device line does, then
  // setup.
  Bsim4Instance instance_with_params(const ParamList& params, double w, double l) const;
  // Allocation, the card's instance defaults, then every one of `params` set in order as
  // ngspice sets the parameters of an instance line (nf, m, ad, ..., any the release's
  // instance table takes a number for; they override the defaults), then setup. The error
  // names the first parameter the release does not take, or says that setup failed.
  Result<Bsim4Instance, std::string> instance(const ParamList& params, double w, double l) const;
  // Allocation, the card's instance defaults (but for an nf > 1 given here), setup.
  Bsim4Instance create_instance(int nf, double w, double l) const;

 private:
  explicit Bsim4Model(Bsim4ModelHandle* h) : h_(h) {}
  Bsim4InstanceHandle* alloc_with_defaults(int nf, double w, double l) const;
  Bsim4ModelHandle* h_ = nullptr;
  ParamList instance_defaults_;
};

}  // namespace valko::bsim4
