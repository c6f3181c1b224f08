/* Model and instance handles, setup and DC evaluation around the BSIM4 reference
 * routines. Each model carries its own circuit context, each instance its own
 * matrix-stamp sink, so different models can be evaluated on different threads. */
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "bsim4/bsim4_internal.h"
#include "bsim4ext.h"
#include "ngspice/sperror.h"

#define NOMINAL_TEMP 300.15
#define BOLTZMANN_OVER_Q 8.617087e-5

/* The temperature routine runs the model check, whose once-per-name record is a
 * static buffer inside the reference code: serialise the routine process-wide. It
 * runs only at setup and on a temperature change, never per evaluation. */
static pthread_mutex_t temp_lock = PTHREAD_MUTEX_INITIALIZER;

static int run_temp(Bsim4ModelHandle* h, double temp) {
  h->ckt.CKTtemp = temp;
  h->ckt.CKTvt = temp * BOLTZMANN_OVER_Q;
  pthread_mutex_lock(&temp_lock);
  int status = BSIM4temp((GENmodel*)&h->model, &h->ckt);
  pthread_mutex_unlock(&temp_lock);
  h->last_temp = temp;
  return status;
}

static int set_model_param(Bsim4ModelHandle* h, int id, double v) {
  IFvalue value;
  value.rValue = v;
  return BSIM4mParam(id, &value, (GENmodel*)&h->model);
}

static int set_model_int(Bsim4ModelHandle* h, int id, int v) {
  IFvalue value;
  value.iValue = v;
  return BSIM4mParam(id, &value, (GENmodel*)&h->model);
}

Bsim4ModelHandle* bsim4_model_create(int type, double tnom_c, double toxe, double toxp,
                                     double toxm, double dtox, double epsrox, double wint,
                                     double lint, double vth0, double k1, double k2, double k3,
                                     double vsat, double u0, double rdsw) {
  Bsim4ModelHandle* h = calloc(1, sizeof *h);
  if (!h) return NULL;
  BSIM4model* m = &h->model;
  m->gen.GENmodName = "bsim4_standalone";
  m->BSIM4version = "4.8.3";
  m->BSIM4versionGiven = 1;
  m->BSIM4type = type < 0 ? PMOS : NMOS;
  m->BSIM4typeGiven = 1;
  set_model_param(h, BSIM4_MOD_TNOM, tnom_c != 0.0 ? tnom_c : NOMINAL_TEMP - CONSTCtoK);
  set_model_param(h, BSIM4_MOD_EPSROX, epsrox != 0.0 ? epsrox : 3.9);
  set_model_param(h, BSIM4_MOD_DTOX, dtox);
  set_model_param(h, BSIM4_MOD_VTH0, vth0);
  set_model_param(h, BSIM4_MOD_K1, k1);
  set_model_param(h, BSIM4_MOD_K2, k2);
  set_model_param(h, BSIM4_MOD_K3, k3);
  set_model_param(h, BSIM4_MOD_LINT, lint);
  set_model_param(h, BSIM4_MOD_WINT, wint);
  set_model_param(h, BSIM4_MOD_RDSW, rdsw);
  /* Left unset unless overridden: the standard's defaults apply. */
  if (toxe != 0.0) set_model_param(h, BSIM4_MOD_TOXE, toxe);
  if (toxp != 0.0) set_model_param(h, BSIM4_MOD_TOXP, toxp);
  if (toxm != 0.0) set_model_param(h, BSIM4_MOD_TOXM, toxm);
  if (vsat != 0.0) set_model_param(h, BSIM4_MOD_VSAT, vsat);
  if (u0 != 0.0) set_model_param(h, BSIM4_MOD_U0, u0);

  CKTcircuit* c = &h->ckt;
  c->CKTtemp = NOMINAL_TEMP;
  c->CKTnomTemp = NOMINAL_TEMP;
  c->CKTvt = 0.025852;
  c->CKTgmin = 1e-12;
  c->CKTabstol = 1e-12;
  c->CKTreltol = 1e-3;
  c->CKTvoltTol = 1e-6;
  c->CKTrhs = h->rhs;
  c->CKTrhsOld = h->rhs_old;
  c->CKTmode = MODEDCOP | MODEINITJCT;
  h->last_temp = -1.0;
  h->num_nodes = 4;
  return h;
}

void bsim4_model_set_type(Bsim4ModelHandle* h, const char* type) {
  if (!h || !type) return;
  int p = strcasecmp(type, "pmos") == 0 || strcasecmp(type, "pfet") == 0 || type[0] == 'p' ||
          type[0] == 'P';
  set_model_int(h, p ? BSIM4_MOD_PMOS : BSIM4_MOD_NMOS, 1);
}

static void free_size_params(BSIM4model* m) {
  struct bsim4SizeDependParam* p = m->pSizeDependParamKnot;
  while (p) {
    struct bsim4SizeDependParam* next = p->pNext;
    free(p);
    p = next;
  }
  m->pSizeDependParamKnot = NULL;
}

void bsim4_model_free(Bsim4ModelHandle* h) {
  if (!h) return;
  free_size_params(&h->model);
  for (int i = 0; i < VALKO_B4_NUM_STATE_VECS; i++) free(h->ckt.CKTstates[i]);
  free(h);
}

static int set_inst(Bsim4InstanceHandle* ih, int id, double v) {
  IFvalue value;
  value.rValue = v;
  return BSIM4param(id, &value, (GENinstance*)&ih->inst, NULL);
}

Bsim4InstanceHandle* bsim4_instance_alloc(Bsim4ModelHandle* h, int nf, double w, double l) {
  if (!h) return NULL;
  /* A device without a positive, finite size evaluates to NaN everywhere (or worse):
   * refuse it here so that every caller reports a failed instance instead. */
  if (!(w > 0.0) || !(l > 0.0) || !isfinite(w) || !isfinite(l)) return NULL;
  Bsim4InstanceHandle* ih = calloc(1, sizeof *ih);
  if (!ih) return NULL;
  BSIM4instance* in = &ih->inst;
  ih->owner = h;
  in->gen.GENmodPtr = (GENmodel*)&h->model;
  in->gen.GENname = "m0";
  /* Terminals: gate 1, drain 2, source 3, bulk 4; internal nodes start on their
   * external node (so setup creates none for them), the charge node on ground. */
  *(int*)&in->BSIM4dNode = 2;
  *(int*)&in->BSIM4gNodeExt = 1;
  *(int*)&in->BSIM4sNode = 3;
  *(int*)&in->BSIM4bNode = 4;
  in->BSIM4dNodePrime = 2;
  in->BSIM4gNodePrime = 1;
  in->BSIM4gNodeMid = 1;
  in->BSIM4sNodePrime = 3;
  in->BSIM4bNodePrime = 4;
  in->BSIM4dbNode = 4;
  in->BSIM4sbNode = 4;
  in->BSIM4qNode = 0;
  set_inst(ih, BSIM4_L, l);
  set_inst(ih, BSIM4_W, w);
  set_inst(ih, BSIM4_M, 1.0);
  set_inst(ih, BSIM4_NF, nf > 1 ? (double)nf : 1.0);
  /* Link at the head of the model's instance list. */
  in->gen.GENnextInstance = h->model.gen.GENinstances;
  h->model.gen.GENinstances = (GENinstance*)in;
  return ih;
}

static const struct {
  const char* name;
  int id;
} inst_params[] = {
    {"ad", BSIM4_AD},   {"as", BSIM4_AS},   {"pd", BSIM4_PD},   {"ps", BSIM4_PS},
    {"nrd", BSIM4_NRD}, {"nrs", BSIM4_NRS}, {"sa", BSIM4_SA},   {"sb", BSIM4_SB},
    {"sd", BSIM4_SD},   {"sca", BSIM4_SCA}, {"scb", BSIM4_SCB}, {"scc", BSIM4_SCC},
    {"sc", BSIM4_SC},   {"delvto", BSIM4_DELVTO},
};

int bsim4_instance_set_inst_param(Bsim4InstanceHandle* ih, const char* name, double value) {
  if (!ih || !name) return 0;
  for (size_t i = 0; i < sizeof inst_params / sizeof inst_params[0]; i++) {
    if (strcasecmp(name, inst_params[i].name) == 0) {
      set_inst(ih, inst_params[i].id, value);
      return 1;
    }
  }
  return 0;
}

/* Runs `fn` over the model with `ih` as its only instance, so that a setup or a load
 * touches this device alone (and writes only into its own sink). */
static GENinstance* isolate(Bsim4InstanceHandle* ih) {
  BSIM4model* m = &ih->owner->model;
  GENinstance* saved = m->gen.GENinstances;
  m->gen.GENinstances = (GENinstance*)&ih->inst;
  return saved;
}

static void restore(Bsim4InstanceHandle* ih, GENinstance* saved_list, GENinstance* saved_next) {
  ih->owner->model.gen.GENinstances = saved_list;
  ih->inst.gen.GENnextInstance = saved_next;
}

static int grow_states(Bsim4ModelHandle* h) {
  if (h->num_states <= h->state_capacity) return 0;
  for (int i = 0; i < VALKO_B4_NUM_STATE_VECS; i++) {
    double* v = realloc(h->ckt.CKTstates[i], sizeof(double) * (size_t)h->num_states);
    if (!v) return -1;
    h->ckt.CKTstates[i] = v;
  }
  h->state_capacity = h->num_states;
  h->ckt.CKTnumStates = h->num_states;
  return 0;
}

int bsim4_instance_setup(Bsim4InstanceHandle* ih) {
  if (!ih) return -1;
  Bsim4ModelHandle* h = ih->owner;
  GENinstance* saved_next = ih->inst.gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  ih->inst.gen.GENnextInstance = NULL;
  BSIM4setup((SMPmatrix*)&ih->sink, (GENmodel*)&h->model, &h->ckt, &h->num_states);
  restore(ih, saved_list, saved_next);
  if (grow_states(h) != 0) return -1;
  /* The check's findings are discarded and a fatal one only prints: evaluation goes
   * on with the parameters as they are. */
  (void)run_temp(h, NOMINAL_TEMP);
  return 0;
}

Bsim4InstanceHandle* bsim4_instance_create(Bsim4ModelHandle* h, int nf, double w, double l) {
  Bsim4InstanceHandle* ih = bsim4_instance_alloc(h, nf, w, l);
  if (ih) bsim4_instance_setup(ih);
  return ih;
}

void bsim4_instance_free(Bsim4InstanceHandle* ih) {
  if (!ih) return;
  BSIM4model* m = &ih->owner->model;
  GENinstance** p = &m->gen.GENinstances;
  while (*p && *p != (GENinstance*)&ih->inst) p = &(*p)->GENnextInstance;
  if (*p) *p = ih->inst.gen.GENnextInstance;
  if (!m->gen.GENinstances) free_size_params(m);
  free(ih);
}

/* One load at the given intrinsic bias (external sign convention). */
static int load_at(Bsim4InstanceHandle* ih, double vgs, double vds, double vbs, double temp) {
  Bsim4ModelHandle* h = ih->owner;
  BSIM4instance* in = &ih->inst;
  /* The load routine multiplies these by the type itself. */
  in->BSIM4icVDS = vds;
  in->BSIM4icVGS = vgs;
  in->BSIM4icVBS = vbs;
  CKTcircuit* c = &h->ckt;
  c->CKTmode = MODEDCOP | MODEINITJCT;
  c->CKTtemp = temp;
  c->CKTvt = temp * BOLTZMANN_OVER_Q;
  for (int i = 0; i < 3; i++)
    if (c->CKTstates[i]) memset(c->CKTstates[i], 0, sizeof(double) * (size_t)h->num_states);
  memset(h->rhs, 0, sizeof h->rhs);
  memset(h->rhs_old, 0, sizeof h->rhs_old);
  for (int i = 0; i < ih->sink.n_handed; i++) *ih->sink.handed[i] = 0.0;
  GENinstance* saved_next = in->gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  in->gen.GENnextInstance = NULL;
  int status = BSIM4load((GENmodel*)&h->model, c);
  restore(ih, saved_list, saved_next);
  return status;
}

int bsim4_bare_load(Bsim4InstanceHandle* ih, double vgs, double vds, double vbs) {
  if (!ih) return -1;
  Bsim4ModelHandle* h = ih->owner;
  ih->inst.BSIM4icVDS = vds;
  ih->inst.BSIM4icVGS = vgs;
  ih->inst.BSIM4icVBS = vbs;
  GENinstance* saved_next = ih->inst.gen.GENnextInstance;
  GENinstance* saved_list = isolate(ih);
  ih->inst.gen.GENnextInstance = NULL;
  int status = BSIM4load((GENmodel*)&h->model, &h->ckt);
  restore(ih, saved_list, saved_next);
  return status;
}

static void read_back(const BSIM4instance* in, int type, Bsim4DcResults* out) {
  out->ids = type * in->BSIM4cd;
  out->gm = in->BSIM4gm;
  out->gds = in->BSIM4gds;
  out->gmbs = in->BSIM4gmbs;
  out->vth = type * in->BSIM4von;
  out->vdsat = type * in->BSIM4vdsat;
  out->cbs = in->BSIM4cbs;
  out->cbd = in->BSIM4cbd;
  out->gbs = in->BSIM4gbs;
  out->gbd = in->BSIM4gbd;
  out->rs = 0.0;
  out->rd = 0.0;
}

static int has_series_r(const BSIM4instance* in) {
  const BSIM4model* m = BSIM4modPtr(in);
  return m->BSIM4rdsMod == 1 && in->pParam != NULL;
}

static double smooth_pos(double x) {
  return 0.5 * (x + sqrt(x * x + 1.0e-4));
}

/* The RDSMOD = 1 bias-dependent resistances at internal (type-corrected) voltages,
 * as the load routine forms them. */
static double source_r(const struct bsim4SizeDependParam* p, double vgs, double vbs) {
  if (!(p->BSIM4rs0 > 0.0 || p->BSIM4rswmin > 0.0)) return 0.0;
  double t = 1.0 / (1.0 + p->BSIM4prwg * smooth_pos(vgs - p->BSIM4vfbsd)) - p->BSIM4prwb * vbs;
  return p->BSIM4rswmin + 0.5 * p->BSIM4rs0 * (t + sqrt(t * t + 0.01));
}

static double drain_r(const struct bsim4SizeDependParam* p, double vgd, double vbd) {
  if (!(p->BSIM4rd0 > 0.0 || p->BSIM4rdwmin > 0.0)) return 0.0;
  double t = 1.0 / (1.0 + p->BSIM4prwg * smooth_pos(vgd - p->BSIM4vfbsd)) - p->BSIM4prwb * vbd;
  return p->BSIM4rdwmin + 0.5 * p->BSIM4rd0 * (t + sqrt(t * t + 0.01));
}

static void fill_resistances(const BSIM4instance* in, int type, double vgs, double vds,
                             double vbs, Bsim4DcResults* out) {
  if (!has_series_r(in)) return;
  double g = type * vgs, d = type * vds, b = type * vbs;
  out->rs = source_r(in->pParam, g, b);
  out->rd = drain_r(in->pParam, g - d, b - d);
}

static int prepare(Bsim4InstanceHandle* ih, Bsim4DcResults* out, double temp) {
  if (!ih || !out) return -1;
  if (fabs(temp - ih->owner->last_temp) > 0.001) (void)run_temp(ih->owner, temp);
  return 0;
}

int bsim4_eval_dc_intrinsic(Bsim4InstanceHandle* ih, Bsim4DcResults* out, double vgs,
                            double vds, double vbs, double temp) {
  if (prepare(ih, out, temp) != 0) return -1;
  int status = load_at(ih, vgs, vds, vbs, temp);
  if (status != 0) return status;
  int type = ih->owner->model.BSIM4type;
  read_back(&ih->inst, type, out);
  fill_resistances(&ih->inst, type, vgs, vds, vbs, out);
  return 0;
}

int bsim4_eval_dc(Bsim4InstanceHandle* ih, Bsim4DcResults* out, double vgs, double vds,
                  double vbs, double temp) {
  if (prepare(ih, out, temp) != 0) return -1;
  int status = load_at(ih, vgs, vds, vbs, temp);
  if (status != 0) return status;
  BSIM4instance* in = &ih->inst;
  int type = ih->owner->model.BSIM4type;
  /* The fixed point runs in the device's own sign convention (positive vds for a
   * conducting p-device), then maps back to terminal voltages for each load. */
  double gi = type * vgs, di = type * vds, bi = type * vbs;
  if (has_series_r(in)) {
    const struct bsim4SizeDependParam* p = in->pParam;
    if (p->BSIM4rs0 > 0.0 || p->BSIM4rswmin > 0.0 || p->BSIM4rd0 > 0.0 ||
        p->BSIM4rdwmin > 0.0) {
      double g = gi, d = di, b = bi;
      double j = in->BSIM4cd;
      for (int pass = 0; pass < 100; pass++) {
        double rs = source_r(p, g, b);
        double rd = drain_r(p, g - d, b - d);
        double a = fabs(j);
        d = fmax(di - a * rs - a * rd, 0.001);
        g = gi - a * rs;
        b = bi - a * rs;
        status = load_at(ih, type * g, type * d, type * b, temp);
        if (status != 0) return status;
        double delta = 0.3 * (in->BSIM4cd - j);
        j += delta;
        double denom = fabs(j) < 1e-15 ? 1e-15 : fabs(j);
        if (fabs(delta) / denom < 1e-6 || pass == 99) break;
        /* Next pass starts from the voltages of the new estimate. */
        a = fabs(j);
        double gn = gi - a * rs, dn = fmax(di - a * rs - a * rd, 0.001), bn = bi - a * rs;
        g = gn;
        d = dn;
        b = bn;
      }
      /* The read-back describes the last load, not the next-pass voltages. */
      gi = g;
      di = d;
      bi = b;
    }
  }
  read_back(in, type, out);
  fill_resistances(in, type, type * gi, type * di, type * bi, out);
  return 0;
}
