/* Record layouts shared by the C harness files. The parts every release shares (the
 * circuit context, the stamp sink, the dispatch table) are here; a release's own model
 * and instance records are declared inside its harness file (see bsim4_release.h). */
#ifndef VALKO_BSIM4_INTERNAL_H
#define VALKO_BSIM4_INTERNAL_H

#include "ngspice/ngspice.h"
#include "ngspice/cktdefs.h"
#include "ngspice/smpdefs.h"

#include "bsim4/bsim4_standalone.h"

#define VALKO_B4_MAX_NODES 32    /* node numbers stay below this */
#define VALKO_B4_MAX_INTERNAL 16 /* internal nodes granted per model */
#define VALKO_B4_NUM_STATE_VECS 8

/* Where the load routine writes its matrix stamps, by (row, column) node number. The
 * drain row, with the right-hand side, gives the drain terminal current. Each instance
 * has its own, so concurrent models never share a write target. */
typedef struct Bsim4StampSink {
  double cells[VALKO_B4_MAX_NODES][VALKO_B4_MAX_NODES];
  double overflow;
  /* The cells handed out at setup: clearing these clears everything the load routine
   * can write, without sweeping the whole 8 KiB matrix at every evaluation. */
  double* handed[VALKO_B4_MAX_NODES * VALKO_B4_MAX_NODES + 1];
  int n_handed;
} Bsim4StampSink;

/* The private circuit context of one model; the simulator stubs reach it from the
 * CKTcircuit pointer the routines hand them. */
typedef struct Bsim4Circuit {
  CKTcircuit ckt; /* first */
  int num_nodes;  /* highest node number in use; terminals are 1..4 */
  int num_internal;
  CKTnode granted[VALKO_B4_MAX_INTERNAL];
  double rhs[VALKO_B4_MAX_NODES];
  double rhs_old[VALKO_B4_MAX_NODES];
} Bsim4Circuit;

Bsim4Circuit* valko_b4_circuit_of(CKTcircuit* ckt);

/* One release's implementation of the public entry points. */
typedef struct Bsim4Ops {
  int release;
  void (*model_set_type)(Bsim4ModelHandle*, const char*);
  int (*model_set_double_param)(Bsim4ModelHandle*, const char*, double);
  void (*model_set_charges)(Bsim4ModelHandle*, int);
  void (*model_set_gmin)(Bsim4ModelHandle*, double);
  void (*model_free)(Bsim4ModelHandle*);
  Bsim4InstanceHandle* (*instance_alloc)(Bsim4ModelHandle*, int, double, double);
  int (*instance_set_inst_param)(Bsim4InstanceHandle*, const char*, double);
  int (*instance_param_kind)(const char*);
  int (*instance_setup)(Bsim4InstanceHandle*);
  void (*instance_free)(Bsim4InstanceHandle*);
  int (*eval_dc_intrinsic)(Bsim4InstanceHandle*, Bsim4DcResults*, double, double, double, double);
  int (*eval_dc)(Bsim4InstanceHandle*, Bsim4DcResults*, double, double, double, double);
  int (*bare_load)(Bsim4InstanceHandle*, double, double, double);
} Bsim4Ops;

/* The head of every release's model and instance record. */
struct Bsim4ModelHandle {
  const Bsim4Ops* ops;
};
struct Bsim4InstanceHandle {
  const Bsim4Ops* ops;
};

/* A model of each carried release with no parameter set (see the harness file). */
Bsim4ModelHandle* valko_b4r48_model_create(void);
Bsim4ModelHandle* valko_b4r45_model_create(void);

#endif
