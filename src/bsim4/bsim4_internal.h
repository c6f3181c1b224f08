/* Record layouts shared by the C harness files; they include the reference headers,
 * so nothing outside src/bsim4/*.c sees them. */
#ifndef VALKO_BSIM4_INTERNAL_H
#define VALKO_BSIM4_INTERNAL_H

#include "ngspice/ngspice.h"
#include "ngspice/cktdefs.h"
#include "ngspice/smpdefs.h"
#include "bsim4def.h"

#include "bsim4/bsim4_standalone.h"

#define VALKO_B4_MAX_NODES 32    /* node numbers stay below this */
#define VALKO_B4_MAX_INTERNAL 16 /* internal nodes granted per model */
#define VALKO_B4_NUM_STATE_VECS 8

/* Where the load routine writes its matrix stamps. Nothing reads them; each instance
 * has its own, so concurrent models never share a write target. */
typedef struct Bsim4StampSink {
  double cells[VALKO_B4_MAX_NODES][VALKO_B4_MAX_NODES];
  double overflow;
  /* The cells handed out at setup: clearing these clears everything the load routine
   * can write, without sweeping the whole 8 KiB matrix at every evaluation. */
  double* handed[VALKO_B4_MAX_NODES * VALKO_B4_MAX_NODES + 1];
  int n_handed;
} Bsim4StampSink;

struct Bsim4ModelHandle {
  BSIM4model model; /* first: the reference routines see a GENmodel* */
  CKTcircuit ckt;   /* private circuit context of this model */
  double last_temp; /* temperature of the last temperature-routine run, -1 for none */
  int num_states;
  int state_capacity;
  int num_nodes;    /* highest node number in use; terminals are 1..4 */
  int num_internal;
  CKTnode granted[VALKO_B4_MAX_INTERNAL];
  CKTnode no_new_node;
  double rhs[VALKO_B4_MAX_NODES];
  double rhs_old[VALKO_B4_MAX_NODES];
};

struct Bsim4InstanceHandle {
  BSIM4instance inst; /* first: the reference routines see a GENinstance* */
  Bsim4ModelHandle* owner;
  Bsim4StampSink sink;
};

Bsim4ModelHandle* valko_b4_owner_of(CKTcircuit* ckt);

#endif
