/* The public entry points: each dispatches to the release the model was made for. */
#include <stddef.h>

#include "bsim4/bsim4_internal.h"

/* An unknown release gives NULL, the same as a failed create. */
Bsim4ModelHandle* bsim4_model_create_release(int release) {
  switch (release) {
    case BSIM4_RELEASE_4_8: return valko_b4r48_model_create();
    case BSIM4_RELEASE_4_5: return valko_b4r45_model_create();
    default: return NULL;
  }
}

/* The release comes from the handle's own dispatch table; a null model gives 0. */
int bsim4_model_release(const Bsim4ModelHandle* model) { return model ? model->ops->release : 0; }

void bsim4_model_set_type(Bsim4ModelHandle* model, const char* type) {
  if (model) model->ops->model_set_type(model, type);
}

/* Each handle keeps the ops table of the release that created it, so every call reaches that
   release's code. With a null handle, setters and getters return 0, allocation returns NULL, and
   setup, evaluation and load return -1. */
int bsim4_model_set_double_param(Bsim4ModelHandle* model, const char* name, double value) {
  return model ? model->ops->model_set_double_param(model, name, value) : 0;
}

void bsim4_model_set_charges(Bsim4ModelHandle* model, int on) {
  if (model) model->ops->model_set_charges(model, on);
}

void bsim4_model_set_gmin(Bsim4ModelHandle* model, double gmin) {
  if (model) model->ops->model_set_gmin(model, gmin);
}

void bsim4_model_free(Bsim4ModelHandle* model) {
  if (model) model->ops->model_free(model);
}

Bsim4InstanceHandle* bsim4_instance_alloc(Bsim4ModelHandle* model, int nf, double w, double l) {
  return model ? model->ops->instance_alloc(model, nf, w, l) : NULL;
}

int bsim4_instance_set_inst_param(Bsim4InstanceHandle* inst, const char* name, double value) {
  return inst ? inst->ops->instance_set_inst_param(inst, name, value) : 0;
}

/* The model only picks the release; the kind depends on the name alone. */
int bsim4_instance_param_kind(const Bsim4ModelHandle* model, const char* name) {
  return model ? model->ops->instance_param_kind(name) : 0;
}

int bsim4_instance_setup(Bsim4InstanceHandle* inst) { return inst ? inst->ops->instance_setup(inst) : -1; }

void bsim4_instance_free(Bsim4InstanceHandle* inst) {
  if (inst) inst->ops->instance_free(inst);
}

/* The load runs with the internal nodes tied to their terminals. eval_dc solves the internal node
   voltages first. */
int bsim4_eval_dc_intrinsic(Bsim4InstanceHandle* inst, Bsim4DcResults* out, double vgs, double vds,
                            double vbs, double temp) {
  return inst ? inst->ops->eval_dc_intrinsic(inst, out, vgs, vds, vbs, temp) : -1;
}

int bsim4_eval_dc(Bsim4InstanceHandle* inst, Bsim4DcResults* out, double vgs, double vds, double vbs,
                  double temp) {
  return inst ? inst->ops->eval_dc(inst, out, vgs, vds, vbs, temp) : -1;
}

/* One load at these terminal voltages, with no temperature update and nothing cleared or read
   back; only the status returns. */
int bsim4_bare_load(Bsim4InstanceHandle* inst, double vgs, double vds, double vbs) {
  return inst ? inst->ops->bare_load(inst, vgs, vds, vbs) : -1;
}
