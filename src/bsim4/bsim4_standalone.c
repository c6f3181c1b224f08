/* Model and instance handles, setup and DC evaluation around one release of the BSIM4
 * reference routines: this file is compiled once per release (see bsim4_release.h).
 * Each model carries its own circuit context, each instance its own matrix-stamp sink,
 * so different models can be evaluated on different threads. */
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "bsim4/bsim4_internal.h"
#include "bsim4/bsim4_release.h"
#include "ngspice/sperror.h"

#define NOMINAL_TEMP 300.15
#define BOLTZMANN_OVER_Q 8.617087e-5

/* Terminal node numbers. Setup makes the internal nodes ngspice would make (series
 * drain/source resistances, gate resistance, body network, NQS charge) above these. */
enum { NODE_G = 1, NODE_D = 2, NODE_S = 3, NODE_B = 4 };

#define MAX_OWN_INTERNAL 8 /* internal nodes one instance can have */

typedef struct B4Model {
  struct Bsim4ModelHandle pub; /* first: the public handle */
  B4(model) model;
  Bsim4Circuit circ;
  double last_temp; /* temperature of the last temperature-routine run, -1 for none */
  int skip_charges; /* evaluate currents only (the charge model is skipped) */
  int num_states;
  int state_capacity;
} B4Model;

typedef struct B4Inst {
  struct Bsim4InstanceHandle pub; /* first: the public handle */
  B4(instance) inst;
  B4Model* owner;
  Bsim4StampSink sink;
  /* Internal nodes of this instance and the terminal each one starts from (0: ground). */
  int n_internal;
  int internal[MAX_OWN_INTERNAL];
  int twin[MAX_OWN_INTERNAL];
} B4Inst;

static const Bsim4Ops release_ops;

static B4Model* M(Bsim4ModelHandle* h) { return (B4Model*)h; }
static B4Inst* I(Bsim4InstanceHandle* h) { return (B4Inst*)h; }

/* The temperature routine runs the model check, whose once-per-name record is a
 * static buffer inside the reference code: serialise the routine process-wide. It
 * runs only at setup and on a temperature change, never per evaluation. */
static pthread_mutex_t temp_lock = PTHREAD_MUTEX_INITIALIZER;

static int run_temp(B4Model* h, double temp) {
  h->circ.ckt.CKTtemp = temp;
  h->circ.ckt.CKTvt = temp * BOLTZMANN_OVER_Q;
  pthread_mutex_lock(&temp_lock);
  int status = B4(temp)((GENmodel*)&h->model, &h->circ.ckt);
  pthread_mutex_unlock(&temp_lock);
  h->last_temp = temp;
  return status;
}

static int set_model_int(B4Model* h, int id, int v) {
  IFvalue value;
  value.iValue = v;
  return B4(mParam)(id, &value, (GENmodel*)&h->model);
}

/* A model with no parameter set, as ngspice makes one before it reads the card: every
 * "given" flag stays clear until the card sets that parameter, because the setup and
 * temperature routines decide on the flags, not only on the values (k1 and k2 are
 * computed from the doping when neither is given, vfb from vth0 when that is given,
 * rdsw defaults to 200 ohm um, ...). Only the version is marked: the setup routine
 * would otherwise allocate a fresh copy of the default text at every run. It is not
 * read by the DC routines. */
Bsim4ModelHandle* B4API(model_create)(void) {
  B4Model* h = calloc(1, sizeof *h);
  if (!h) return NULL;
  h->pub.ops = &release_ops;
  B4(model)* m = &h->model;
  m->gen.GENmodName = "bsim4_standalone";
  m->B4(version) = B4_VERSION_TEXT;
  m->B4(versionGiven) = 1;

  CKTcircuit* c = &h->circ.ckt;
  c->CKTtemp = NOMINAL_TEMP;
  c->CKTnomTemp = NOMINAL_TEMP;
  c->CKTvt = 0.025852;
  c->CKTgmin = 1e-12; /* ngspice's default: the junctions' gmin shunts are part of the current */
  c->CKTabstol = 1e-12;
  c->CKTreltol = 1e-3;
  c->CKTvoltTol = 1e-6;
  c->CKTrhs = h->circ.rhs;
  c->CKTrhsOld = h->circ.rhs_old;
  c->CKTmode = MODEDCTRANCURVE | MODEINITFLOAT;
  h->last_temp = -1.0;
  h->circ.num_nodes = 4;
  return &h->pub;
}

static void model_set_type(Bsim4ModelHandle* mh, const char* type) {
  if (!mh || !type) return;
  int p = strcasecmp(type, "pmos") == 0 || strcasecmp(type, "pfet") == 0 || type[0] == 'p' || type[0] == 'P';
  set_model_int(M(mh), p ? B4(_MOD_PMOS) : B4(_MOD_NMOS), 1);
}

/* A card's number as a parameter of `kind`, as ngspice's card reader converts it:
 * reals as they are, integers (the mode selectors) rounded half up, floor(x + 0.5), so
 * mobmod=1.6 is mobmod=2 there and here. 0 for a kind that is no number (text, flags,
 * vectors) and for a value without an int (NaN, out of range). */
static int number_value(int kind, double value, IFvalue* v) {
  switch (kind & IF_VARTYPES) {
    case IF_REAL: v->rValue = value; return 1;
    case IF_INTEGER: {
      double r = floor(value + 0.5);
      if (!(fabs(r) < 2147483647.0)) return 0;
      v->iValue = (int)r;
      return 1;
    }
    default: return 0;
  }
}

/* The first entry named `name` in a parameter table (ngspice's lookup), or NULL. */
static const IFparm* find_param(const IFparm* table, int size, const char* name) {
  for (int i = 0; i < size; i++)
    if (strcasecmp(table[i].keyword, name) == 0) return &table[i];
  return NULL;
}

/* Setting model parameters by name through the release's own parameter table, so
 * that names, ids and kinds are exactly the reference model's. */
static int model_set_double_param(Bsim4ModelHandle* mh, const char* name, double value) {
  if (!mh || !name) return 0;
  const IFparm* p = find_param(B4(mPTable), B4(mPTSize), name);
  IFvalue v;
  if (!p || !number_value(p->dataType, value, &v)) return 0;
  B4(mParam)(p->id, &v, (GENmodel*)&M(mh)->model);
  return 1;
}

static int instance_param_kind(const char* name) {
  if (!name) return 0;
  const IFparm* p = find_param(B4(pTable), B4(pTSize), name);
  if (!p) return 0;
  int kind = p->dataType & IF_VARTYPES;
  return (p->dataType & IF_SET) && (kind == IF_REAL || kind == IF_INTEGER) ? 1 : -1;
}

static void free_size_params(B4(model) * m) {
  B4SIZE* p = m->pSizeDependParamKnot;
  while (p) {
    B4SIZE* next = p->pNext;
    free(p);
    p = next;
  }
  m->pSizeDependParamKnot = NULL;
}

static void model_set_charges(Bsim4ModelHandle* mh, int on) {
  if (mh) M(mh)->skip_charges = !on;
}

static void model_set_gmin(Bsim4ModelHandle* mh, double gmin) {
  if (mh) M(mh)->circ.ckt.CKTgmin = gmin;
}

static void model_free(Bsim4ModelHandle* mh) {
  if (!mh) return;
  B4Model* h = M(mh);
  free_size_params(&h->model);
  for (int i = 0; i < VALKO_B4_NUM_STATE_VECS; i++) free(h->circ.ckt.CKTstates[i]);
  free(h);
}

static int set_inst(B4Inst* ih, int id, double v) {
  IFvalue value;
  value.rValue = v;
  return B4(param)(id, &value, (GENinstance*)&ih->inst, NULL);
}

static Bsim4InstanceHandle* instance_alloc(Bsim4ModelHandle* mh, int nf, double w, double l) {
  if (!mh) return NULL;
  B4Model* h = M(mh);
  /* A device without a positive, finite size evaluates to NaN everywhere (or worse):
   * refuse it here so that every caller reports a failed instance instead. */
  if (!(w > 0.0) || !(l > 0.0) || !isfinite(w) || !isfinite(l)) return NULL;
  B4Inst* ih = calloc(1, sizeof *ih);
  if (!ih) return NULL;
  ih->pub.ops = &release_ops;
  B4(instance)* in = &ih->inst;
  ih->owner = h;
  in->gen.GENmodPtr = (GENmodel*)&h->model;
  in->gen.GENname = "m0";
  /* Internal nodes left at 0: setup makes those the card and instance call for, exactly
   * as in ngspice, and ties the others to their terminal. */
  *(int*)&in->B4(dNode) = NODE_D;
  *(int*)&in->B4(gNodeExt) = NODE_G;
  *(int*)&in->B4(sNode) = NODE_S;
  *(int*)&in->B4(bNode) = NODE_B;
  set_inst(ih, B4(_L), l);
  set_inst(ih, B4(_W), w);
  set_inst(ih, B4(_M), 1.0);
  set_inst(ih, B4(_NF), nf > 1 ? (double)nf : 1.0);
  /* Link at the head of the model's instance list. */
  in->gen.GENnextInstance = h->model.gen.GENinstances;
  h->model.gen.GENinstances = (GENinstance*)in;
  return &ih->pub;
}

/* By the release's own instance parameter table, as ngspice's netlist reader sets them
 * (a device line and a card's instance defaults alike): the same names, ids and kinds,
 * integers rounded as the reader rounds them. W and L are set at allocation. */
static int instance_set_inst_param(Bsim4InstanceHandle* h, const char* name, double value) {
  if (!h || !name || instance_param_kind(name) != 1) return 0;
  const IFparm* p = find_param(B4(pTable), B4(pTSize), name);
  IFvalue v;
  if (!number_value(p->dataType, value, &v)) return 0;
  return B4(param)(p->id, &v, (GENinstance*)&I(h)->inst, NULL) == OK;
}

/* Makes `ih` the model's only instance, so that a setup or a load touches this device
 * alone (and writes only into its own sink); restore() undoes it. */
static GENinstance* isolate(B4Inst* ih) {
  B4(model)* m = &ih->owner->model;
  GENinstance* saved = m->gen.GENinstances;
  m->gen.GENinstances = (GENinstance*)&ih->inst;
  return saved;
}

static void restore(B4Inst* ih, GENinstance* saved_list, GENinstance* saved_next) {
  ih->owner->model.gen.GENinstances = saved_list;
  ih->inst.gen.GENnextInstance = saved_next;
}

static int grow_states(B4Model* h) {
  if (h->num_states <= h->state_capacity) return 0;
  for (int i = 0; i < VALKO_B4_NUM_STATE_VECS; i++) {
    double* v = realloc(h->circ.ckt.CKTstates[i], sizeof(double) * (size_t)h->num_states);
    if (!v) return -1;
    h->circ.ckt.CKTstates[i] = v;
  }
  h->state_capacity = h->num_states;
  h->circ.ckt.CKTnumStates = h->num_states;
  return 0;
}

static void note_internal(B4Inst* ih, int node, int twin) {
  if (node <= NODE_B) return;
  for (int i = 0; i < ih->n_internal; i++)
    if (ih->internal[i] == node) return;
  ih->internal[ih->n_internal] = node;
  ih->twin[ih->n_internal] = twin;
  ih->n_internal++;
}

static int instance_setup(Bsim4InstanceHandle* h) {
  if (!h) return -1;
  B4Inst* ih = I(h);
  B4Model* m = ih->owner;
  GENinstance* saved_next = ih->inst.gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  ih->inst.gen.GENnextInstance = NULL;
  int granted_before = m->circ.num_internal;
  int status = B4(setup)((SMPmatrix*)&ih->sink, (GENmodel*)&m->model, &m->circ.ckt, &m->num_states);
  restore(ih, saved_list, saved_next);
  if (status != OK || grow_states(m) != 0) return -1;
  const B4(instance)* in = &ih->inst;
  ih->n_internal = 0;
  note_internal(ih, in->B4(dNodePrime), NODE_D);
  note_internal(ih, in->B4(sNodePrime), NODE_S);
  note_internal(ih, in->B4(gNodePrime), NODE_G);
  note_internal(ih, in->B4(gNodeMid), NODE_G);
  note_internal(ih, in->B4(dbNode), NODE_B);
  note_internal(ih, in->B4(bNodePrime), NODE_B);
  note_internal(ih, in->B4(sbNode), NODE_B);
  note_internal(ih, in->B4(qNode), 0);
  if (m->circ.num_internal - granted_before != ih->n_internal) return -1; /* a node was not granted */
  /* The check's findings are discarded and a fatal one only prints: evaluation goes
   * on with the parameters as they are. */
  (void)run_temp(m, NOMINAL_TEMP);
  return 0;
}

static void instance_free(Bsim4InstanceHandle* h) {
  if (!h) return;
  B4Inst* ih = I(h);
  B4(model)* m = &ih->owner->model;
  GENinstance** p = &m->gen.GENinstances;
  while (*p && *p != (GENinstance*)&ih->inst) p = &(*p)->GENnextInstance;
  if (*p) *p = ih->inst.gen.GENnextInstance;
  if (!m->gen.GENinstances) free_size_params(m);
  free(ih);
}

/* Node voltages for a load: source at ground, the others at the given bias (external
 * sign convention; the load routine applies the type itself), internal nodes on the
 * terminal they hang from. */
static void set_bias(B4Inst* ih, double vgs, double vds, double vbs) {
  B4Model* h = ih->owner;
  memset(h->circ.rhs_old, 0, sizeof h->circ.rhs_old);
  h->circ.rhs_old[NODE_G] = vgs;
  h->circ.rhs_old[NODE_D] = vds;
  h->circ.rhs_old[NODE_B] = vbs;
  for (int i = 0; i < ih->n_internal; i++) h->circ.rhs_old[ih->internal[i]] = h->circ.rhs_old[ih->twin[i]];
}

/* One load at the node voltages in rhs_old, as one Newton iteration of an ngspice DC
 * sweep evaluates it: the voltages are read from the previous solution, nothing is
 * substituted (the initial-junction mode would replace an all-zero bias by vds = 0.1,
 * vgs = vth0 + 0.1), and the sweep mode makes the routine evaluate the charges and
 * capacitances too. No bypass (CKTbypass is clear) and no limiting (the limiter stubs
 * pass the new voltage through), so the result depends on these voltages only. */
static int load_nodes(B4Inst* ih, double temp) {
  B4Model* h = ih->owner;
  B4(instance)* in = &ih->inst;
  CKTcircuit* c = &h->circ.ckt;
  /* An operating point evaluates the same currents without the charge model. */
  c->CKTmode = (h->skip_charges ? MODEDCOP : MODEDCTRANCURVE) | MODEINITFLOAT;
  c->CKTtemp = temp;
  c->CKTvt = temp * BOLTZMANN_OVER_Q;
  for (int i = 0; i < 3; i++)
    if (c->CKTstates[i]) memset(c->CKTstates[i], 0, sizeof(double) * (size_t)h->num_states);
  memset(h->circ.rhs, 0, sizeof h->circ.rhs);
  for (int i = 0; i < ih->sink.n_handed; i++) *ih->sink.handed[i] = 0.0;
  GENinstance* saved_next = in->gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  in->gen.GENnextInstance = NULL;
  int status = B4(load)((GENmodel*)&h->model, c);
  restore(ih, saved_list, saved_next);
  return status;
}

static int load_at(B4Inst* ih, double vgs, double vds, double vbs, double temp) {
  set_bias(ih, vgs, vds, vbs);
  return load_nodes(ih, temp);
}

/* The internal node voltages of the DC solution with the terminals held at the bias:
 * Newton's method on the internal nodes' current balance, with the load routine's own
 * linearisation (its stamps) as the Jacobian, as ngspice solves them. Every solve
 * starts from the internal nodes on their terminals, so a result depends on its bias
 * alone (and a bias whose exact solution that is, e.g. Vds = 0 with no current, gives
 * it exactly). Ends with the load at the solution. */
#define SOLVE_MAX_ITER 100
/* 1 pV: Newton on these nearly linear networks converges quadratically, so the last
 * step is far smaller still; a current near zero (Vds = 0 behind series resistances,
 * where g / I is unbounded) stays at its true value to well below a femtoampere. */
#define SOLVE_TOL_V 1e-12

static int solve_linear(int n, double a[MAX_OWN_INTERNAL][MAX_OWN_INTERNAL], double* x) {
  for (int k = 0; k < n; k++) {
    int p = k;
    for (int i = k + 1; i < n; i++)
      if (fabs(a[i][k]) > fabs(a[p][k])) p = i;
    if (!(fabs(a[p][k]) > 0.0)) return E_SINGULAR;
    if (p != k) {
      for (int j = 0; j < n; j++) {
        double t = a[k][j];
        a[k][j] = a[p][j];
        a[p][j] = t;
      }
      double t = x[k];
      x[k] = x[p];
      x[p] = t;
    }
    for (int i = k + 1; i < n; i++) {
      double f = a[i][k] / a[k][k];
      for (int j = k; j < n; j++) a[i][j] -= f * a[k][j];
      x[i] -= f * x[k];
    }
  }
  for (int k = n - 1; k >= 0; k--) {
    for (int j = k + 1; j < n; j++) x[k] -= a[k][j] * x[j];
    x[k] /= a[k][k];
  }
  return OK;
}

static int solve_at(B4Inst* ih, double vgs, double vds, double vbs, double temp) {
  set_bias(ih, vgs, vds, vbs);
  const int n = ih->n_internal;
  double* v = ih->owner->circ.rhs_old;
  const double* rhs = ih->owner->circ.rhs;
  for (int it = 0; it < SOLVE_MAX_ITER; it++) {
    int status = load_nodes(ih, temp);
    if (status != OK || n == 0) return status;
    /* G_ii x = rhs_i - G_ie v_e for the internal rows, terminals fixed. */
    double a[MAX_OWN_INTERNAL][MAX_OWN_INTERNAL], x[MAX_OWN_INTERNAL];
    for (int i = 0; i < n; i++) {
      const double* row = ih->sink.cells[ih->internal[i]];
      x[i] = rhs[ih->internal[i]];
      for (int e = 1; e <= NODE_B; e++) x[i] -= row[e] * v[e];
      for (int j = 0; j < n; j++) a[i][j] = row[ih->internal[j]];
    }
    status = solve_linear(n, a, x);
    if (status != OK) return status;
    double step = 0.0, drop = 0.0;
    for (int i = 0; i < n; i++) {
      step = fmax(step, fabs(x[i] - v[ih->internal[i]]));
      drop = fmax(drop, fabs(v[ih->internal[i]] - v[ih->twin[i]]));
    }
    if (!isfinite(step)) return E_ITERLIM;
    if (step < SOLVE_TOL_V) {
      /* Converged: the load just made is at the solution to within the tolerance, and
       * far closer than that next to the drops across the resistances. */
      if (step <= 1e-9 * drop) return OK;
      /* Drops below the tolerance (junction leakage through a series resistance at
       * Vds = 0): read at the solution itself, or they and what vanishes without them
       * (gm at Vds = 0) would be lost. */
      for (int i = 0; i < n; i++) v[ih->internal[i]] = x[i];
      return load_nodes(ih, temp);
    }
    for (int i = 0; i < n; i++) v[ih->internal[i]] = x[i];
  }
  return E_ITERLIM;
}

static int bare_load(Bsim4InstanceHandle* h, double vgs, double vds, double vbs) {
  if (!h) return -1;
  B4Inst* ih = I(h);
  B4Model* m = ih->owner;
  m->circ.rhs_old[NODE_G] = vgs;
  m->circ.rhs_old[NODE_D] = vds;
  m->circ.rhs_old[NODE_B] = vbs;
  GENinstance* saved_next = ih->inst.gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  ih->inst.gen.GENnextInstance = NULL;
  int status = B4(load)((GENmodel*)&m->model, &m->circ.ckt);
  restore(ih, saved_list, saved_next);
  return status;
}

/* The current into the drain from the load's linearisation at the voltages it was
 * given: the stamps hold G and rhs = G v - i(v) for every node, so i_n = G_n. v - rhs_n.
 * Summed over the drain and the internal drain node: at a solved bias the internal
 * node's balance is zero and this is the terminal current; with the internal nodes
 * tied to their terminals (the intrinsic evaluation) it is the current into the
 * intrinsic drain. Either way the whole current (channel, gate tunnelling to the drain,
 * GIDL, the drain junction and its gmin shunt): what ngspice's -i(vds) reports. */
static double node_current(const B4Inst* ih, int node) {
  const B4Model* h = ih->owner;
  double i = -h->circ.rhs[node];
  for (int j = 1; j <= h->circ.num_nodes && j < VALKO_B4_MAX_NODES; j++)
    i += ih->sink.cells[node][j] * h->circ.rhs_old[j];
  return i;
}

static double drain_terminal_current(const B4Inst* ih) {
  int prime = ih->inst.B4(dNodePrime);
  return node_current(ih, NODE_D) + (prime != NODE_D ? node_current(ih, prime) : 0.0);
}

static void read_back(const B4Inst* ih, int type, Bsim4DcResults* out) {
  const B4(instance)* in = &ih->inst;
  /* As ngspice's ask routine returns them: the instance's values times its m. */
  const double m = in->B4(m);
  out->ids = type * in->B4(cd) * m;
  out->gm = in->B4(gm) * m;
  out->gds = in->B4(gds) * m;
  out->gmbs = in->B4(gmbs) * m;
  out->vth = type * in->B4(von);
  out->vdsat = type * in->B4(vdsat);
  out->cbs = in->B4(cbs) * m;
  out->cbd = in->B4(cbd) * m;
  out->gbs = in->B4(gbs) * m;
  out->gbd = in->B4(gbd) * m;
  out->rs = 0.0;
  out->rd = 0.0;
  out->idrain = drain_terminal_current(ih); /* the stamps carry m already */
  out->mode = in->B4(mode) < 0 ? -1.0 : 1.0;
  /* Derivatives of the terminal charges, e.g. cgs = dQg/dVs, so off-diagonal terms are
   * normally negative. */
  if (ih->owner->skip_charges) {
    out->cgg = out->cgs = out->cgd = out->cgb = out->cbs_cap = out->cbd_cap = NAN;
    out->cdd_cap = out->css_cap = out->capbd = out->capbs = NAN;
    out->cgdo = out->cgso = out->cgbo = NAN;
    out->cgg_total = out->cdd_total = out->css_total = NAN;
  } else {
    out->cgg = in->B4(cggb) * m;
    out->cgs = in->B4(cgsb) * m;
    out->cgd = in->B4(cgdb) * m;
    out->cgb = in->B4(cgbb) * m;
    out->cbs_cap = in->B4(cbsb) * m;
    out->cbd_cap = in->B4(cbdb) * m;
    out->cdd_cap = in->B4(cddb) * m;
    out->css_cap = in->B4(cssb) * m;
    out->capbd = in->B4(capbd) * m;
    out->capbs = in->B4(capbs) * m;
    out->cgdo = in->B4(cgdo) * m;
    out->cgso = in->B4(cgso) * m;
    out->cgbo = in->pParam ? in->pParam->B4(cgbo) * m : NAN;
    /* The load's diagonal stamps (gcggb, gcddb, gcssb over ag0): the intrinsic drain
     * and source parts trade places in reverse mode, the overlaps and junctions stay. */
    const int fwd = in->B4(mode) >= 0;
    out->cgg_total = out->cgg + out->cgdo + out->cgso + out->cgbo;
    out->cdd_total = (fwd ? out->cdd_cap : out->css_cap) + out->cgdo + out->capbd;
    out->css_total = (fwd ? out->css_cap : out->cdd_cap) + out->cgso + out->capbs;
  }
}

static int has_series_r(const B4(instance) * in) {
  const B4(model)* m = B4(modPtr)(in);
  return m->B4(rdsMod) == 1 && in->pParam != NULL;
}

static double smooth_pos(double x) { return 0.5 * (x + sqrt(x * x + 1.0e-4)); }

/* The RDSMOD = 1 bias-dependent resistances at internal (type-corrected) voltages,
 * as the load routine forms them. */
static double source_r(const B4SIZE* p, double vgs, double vbs) {
  if (!(p->B4(rs0) > 0.0 || p->B4(rswmin) > 0.0)) return 0.0;
  double t = 1.0 / (1.0 + p->B4(prwg) * smooth_pos(vgs - p->B4(vfbsd))) - p->B4(prwb) * vbs;
  return p->B4(rswmin) + 0.5 * p->B4(rs0) * (t + sqrt(t * t + 0.01));
}

static double drain_r(const B4SIZE* p, double vgd, double vbd) {
  if (!(p->B4(rd0) > 0.0 || p->B4(rdwmin) > 0.0)) return 0.0;
  double t = 1.0 / (1.0 + p->B4(prwg) * smooth_pos(vgd - p->B4(vfbsd))) - p->B4(prwb) * vbd;
  return p->B4(rdwmin) + 0.5 * p->B4(rd0) * (t + sqrt(t * t + 0.01));
}

static void fill_resistances(const B4(instance) * in, int type, double vgs, double vds, double vbs,
                             Bsim4DcResults* out) {
  if (!has_series_r(in)) return;
  double g = type * vgs, d = type * vds, b = type * vbs;
  out->rs = source_r(in->pParam, g, b);
  out->rd = drain_r(in->pParam, g - d, b - d);
}

static int prepare(B4Inst* ih, Bsim4DcResults* out, double temp) {
  if (!ih || !out) return -1;
  if (fabs(temp - ih->owner->last_temp) > 0.001) (void)run_temp(ih->owner, temp);
  return 0;
}

static int eval_dc_intrinsic(Bsim4InstanceHandle* h, Bsim4DcResults* out, double vgs, double vds, double vbs,
                             double temp) {
  B4Inst* ih = I(h);
  if (prepare(ih, out, temp) != 0) return -1;
  int status = load_at(ih, vgs, vds, vbs, temp);
  if (status != 0) return status;
  int type = ih->owner->model.B4(type);
  read_back(ih, type, out);
  fill_resistances(&ih->inst, type, vgs, vds, vbs, out);
  return 0;
}

static int eval_dc(Bsim4InstanceHandle* h, Bsim4DcResults* out, double vgs, double vds, double vbs,
                   double temp) {
  B4Inst* ih = I(h);
  if (prepare(ih, out, temp) != 0) return -1;
  int status = solve_at(ih, vgs, vds, vbs, temp);
  if (status != 0) return status;
  int type = ih->owner->model.B4(type);
  read_back(ih, type, out);
  /* The series resistances at the solved intrinsic voltages. */
  const double* v = ih->owner->circ.rhs_old;
  const B4(instance)* in = &ih->inst;
  double s = v[in->B4(sNodePrime)];
  fill_resistances(in, type, v[in->B4(gNodePrime)] - s, v[in->B4(dNodePrime)] - s, v[in->B4(bNodePrime)] - s,
                   out);
  return 0;
}

static const Bsim4Ops release_ops = {
    .release = VALKO_B4_RELEASE,
    .model_set_type = model_set_type,
    .model_set_double_param = model_set_double_param,
    .model_set_charges = model_set_charges,
    .model_set_gmin = model_set_gmin,
    .model_free = model_free,
    .instance_alloc = instance_alloc,
    .instance_set_inst_param = instance_set_inst_param,
    .instance_param_kind = instance_param_kind,
    .instance_setup = instance_setup,
    .instance_free = instance_free,
    .eval_dc_intrinsic = eval_dc_intrinsic,
    .eval_dc = eval_dc,
    .bare_load = bare_load,
};
