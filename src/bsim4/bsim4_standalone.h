/* The BSIM4 evaluator harness: plain C functions over opaque handles around ngspice's
 * BSIM4 reference routines, so that one transistor can be evaluated without a circuit
 * simulator. Two releases are carried, as ngspice maps a card's version: 4.8 (ngspice's
 * "BSIM4") and 4.5 (its "BSIM4v5", run for versions 4.0 to 4.5). A model and its
 * instances belong to one thread at a time; different models run concurrently. */
#ifndef VALKO_BSIM4_STANDALONE_H
#define VALKO_BSIM4_STANDALONE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bsim4ModelHandle Bsim4ModelHandle;
typedef struct Bsim4InstanceHandle Bsim4InstanceHandle;

/* The values of one DC evaluation. */
typedef struct Bsim4DcResults {
  /* Every current, conductance and capacitance is of the whole instance (times its m),
   * as ngspice's ask routine reports them. */
  double ids;   /* channel current × type: positive into the drain of a conducting n-device */
  double gm;    /* dId/dVgs */
  double gds;   /* dId/dVds */
  double gmbs;  /* dId/dVbs */
  double vth;   /* von × type */
  double vdsat; /* vdsat × type */
  double cbs;   /* bulk-source junction current, as stored */
  double cbd;
  double gbs;
  double gbd;
  double rs; /* bias-dependent series resistances, 0 unless RDSMOD = 1 */
  double rd;
  /* The whole current into the drain terminal (channel, substrate, gate tunnelling, GIDL,
   * drain junction with the model's gmin shunt, see bsim4_model_set_gmin): what ngspice
   * reports as -i(vds) for a source on the drain. Physical sign: negative for a
   * conducting p-device. */
  double idrain;
  /* ngspice's cgg, cgs, cgd, cgb, cbs, cbd, cdd, css (intrinsic, from the charge model,
   * overlap excluded): derivatives of the terminal charges, e.g. cgs = dQg/dVs, so cgs,
   * cgd, cgb are normally negative. In reverse mode (mode < 0) they are those of the
   * device with drain and source exchanged, as ngspice reports them. Evaluated as in a
   * DC sweep. */
  double cgg, cgs, cgd, cgb, cbs_cap, cbd_cap, cdd_cap, css_cap;
  /* Junction capacitances of the drain-bulk and source-bulk diodes (ngspice's capbd,
   * capbs) and the overlap capacitances of the gate to drain, source and bulk, bias
   * dependent (capMod 1, 2) and summed over the fingers, as the load routine forms them. */
  double capbd, capbs, cgdo, cgso, cgbo;
  /* 1 when the device runs forward (intrinsic vds >= 0), -1 when drain and source are
   * exchanged. */
  double mode;
  /* The small-signal capacitance of each terminal with the others held: the gate's
   * cgg + cgdo + cgso + cgbo; the drain's intrinsic part + cgdo + capbd; the source's
   * intrinsic part + cgso + capbs (the intrinsic parts exchanged in reverse mode), as
   * the load routine stamps them. NaN with the charges off. */
  double cgg_total, cdd_total, css_total;
} Bsim4DcResults;

/* Releases of the reference routines; 0 is none. */
enum { BSIM4_RELEASE_4_5 = 45, BSIM4_RELEASE_4_8 = 48 };

/* A model of the given release with no parameter set: what the card leaves out takes
 * the reference setup's defaults exactly as in ngspice. NULL for a release not carried. */
Bsim4ModelHandle* bsim4_model_create_release(int release);
int bsim4_model_release(const Bsim4ModelHandle* model);
void bsim4_model_set_type(Bsim4ModelHandle* model, const char* type);
/* 1 if the name is a real or integer BSIM4 model parameter and was set, else 0. */
int bsim4_model_set_double_param(Bsim4ModelHandle* model, const char* name, double value);
/* Whether evaluations run the charge model (on by default). Off, the currents and their
 * derivatives are the same and the capacitances read NaN. */
void bsim4_model_set_charges(Bsim4ModelHandle* model, int on);
/* The conductance the junction diodes carry in parallel (ngspice's gmin option), in
 * siemens: 1e-12 by default, as in ngspice; 0 gives the junctions' own currents. */
void bsim4_model_set_gmin(Bsim4ModelHandle* model, double gmin);
void bsim4_model_free(Bsim4ModelHandle* model);

Bsim4InstanceHandle* bsim4_instance_alloc(Bsim4ModelHandle* model, int nf, double w, double l);
/* 1 if set, 0 if `name` is not an instance parameter of the release that takes a number
 * (ASCII case ignored; integer ones such as min or rgatemod rounded half up, as ngspice's
 * reader rounds them on a device line and on a card alike; flags and vectors such as off
 * and ic are not numbers). */
int bsim4_instance_set_inst_param(Bsim4InstanceHandle* inst, const char* name, double value);
/* Whether `name` is an instance parameter of the model's release (its own instance
 * table, as ngspice looks names up): 1 a real or integer one that can be set, -1 one of
 * another kind (a flag, a vector, an output), 0 none. */
int bsim4_instance_param_kind(const Bsim4ModelHandle* model, const char* name);
/* 0, or -1 when setup fails (e.g. the model has no room left for the internal nodes
 * this instance needs: at most 16 per model). */
int bsim4_instance_setup(Bsim4InstanceHandle* inst);
void bsim4_instance_free(Bsim4InstanceHandle* inst);

/* Voltages are those of the intrinsic device (vgs, vds, vbs; every internal node on its
 * terminal), temperature in kelvin.
 * 0 on success, the load routine's status, or -1 for a null argument. */
int bsim4_eval_dc_intrinsic(Bsim4InstanceHandle* inst, Bsim4DcResults* out, double vgs, double vds,
                            double vbs, double temp);
/* Terminal voltages: the internal nodes ngspice would make (series drain/source, gate
 * and body resistances) are solved by Newton's method as ngspice solves them, so the
 * results are those of an ngspice DC sweep at this bias. Fails with E_ITERLIM or
 * E_SINGULAR when that solve does not converge. */
int bsim4_eval_dc(Bsim4InstanceHandle* inst, Bsim4DcResults* out, double vgs, double vds, double vbs,
                  double temp);

/* The bare load routine at a bias (terminal voltages), with none of the evaluation's
 * preparation or read-back: the baseline for measuring the harness's own cost. The
 * instance must have been evaluated once. Returns the load status. */
int bsim4_bare_load(Bsim4InstanceHandle* inst, double vgs, double vds, double vbs);

#ifdef __cplusplus
}
#endif
#endif
