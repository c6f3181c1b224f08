/* The few simulator services the BSIM4 reference routines call, reduced to what a
 * single device in a DC operating-point context needs. Everything here is either
 * per-model (reached through the circuit context) or free of shared state. */
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VALKO_BSIM4_MESSAGES_NO_MACROS
#include "bsim4/bsim4_internal.h"
#include "bsim4/bsim4_messages.h"
#include "ngspice/cpextern.h"
#include "ngspice/devdefs.h"
#include "ngspice/ftedefs.h"
#include "ngspice/fteext.h"
#include "ngspice/ifsim.h"
#include "ngspice/wordlist.h"
#include "ngspice/sperror.h"

Bsim4Circuit* valko_b4_circuit_of(CKTcircuit* ckt) {
  return (Bsim4Circuit*)((char*)ckt - offsetof(Bsim4Circuit, ckt));
}

double CONSTroot2 = 1.4142135623730951;
double CONSTvt0 = CONSTboltz * REFTEMP / CHARGE;

void* tmalloc(size_t num) { return num ? calloc(1, num) : NULL; }

void txfree(const void* ptr) { free((void*)ptr); }

char* dup_string(const char* str, size_t n_char) {
  char* s = malloc(n_char + 1);
  if (!s) return NULL;
  memcpy(s, str, n_char);
  s[n_char] = '\0';
  return s;
}

char* tprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return NULL;
  char* s = malloc((size_t)n + 1);
  if (!s) return NULL;
  va_start(ap, fmt);
  vsnprintf(s, (size_t)n + 1, fmt, ap);
  va_end(ap);
  return s;
}

/* The parameter check formats its findings into a word list and writes them to a
 * log file when there are any; we keep no log, so appended words are dropped. */
void wl_append_word(wordlist** first, wordlist** last, char* word) {
  (void)first;
  (void)last;
  free(word);
}

void wl_free(wordlist* wl) {
  while (wl) {
    wordlist* next = wl->wl_next;
    free(wl->wl_word);
    free(wl);
    wl = next;
  }
}

/* No front-end variables: in particular the model check stays enabled. */
bool cp_getvar(char* name, enum cp_types type, void* retval, size_t rsize) {
  (void)name;
  (void)type;
  (void)retval;
  (void)rsize;
  return FALSE;
}

/* Setup looks for a noise analysis among the current task's jobs: there is none. */
static TSKtask no_task;
static struct circ no_circuit = {.ci_curTask = &no_task};
struct circ* ft_curckt = &no_circuit;

/* Formats into a message; text longer than the buffer is cut. */
static int message_v(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  valko_b4_message(buf);
  return n;
}

int valko_b4_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = message_v(fmt, ap);
  va_end(ap);
  return n;
}

/* Only the standard streams are the user's console; anything else is a real file. */
int valko_b4_fprintf(FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = (stream == stdout || stream == stderr) ? message_v(fmt, ap) : vfprintf(stream, fmt, ap);
  va_end(ap);
  return n;
}

static void error_hook(int type, char* msg, IFuid* names) {
  (void)type;
  (void)names;
  if (msg) valko_b4_message(msg);
  valko_b4_message("\n");
}

static void errorf_hook(int type, const char* fmt, ...) {
  (void)type;
  va_list ap;
  va_start(ap, fmt);
  message_v(fmt, ap);
  va_end(ap);
  valko_b4_message("\n");
}

static IFfrontEnd front_end = {.IFerror = error_hook, .IFerrorf = errorf_hook};
IFfrontEnd* SPfrontEnd = &front_end;

/* Internal nodes: consecutive numbers while the model has room; otherwise none is
 * made and setup fails (a node on ground would be a silently different circuit). */
int CKTmkVolt(CKTcircuit* ckt, CKTnode** node, IFuid basename, char* suffix) {
  (void)basename;
  (void)suffix;
  Bsim4Circuit* h = valko_b4_circuit_of(ckt);
  if (h->num_internal >= VALKO_B4_MAX_INTERNAL || h->num_nodes + 1 >= VALKO_B4_MAX_NODES) return E_NOMEM;
  CKTnode* n = &h->granted[h->num_internal++];
  memset(n, 0, sizeof *n);
  n->type = SP_VOLTAGE;
  n->number = ++h->num_nodes;
  *node = n;
  return OK;
}

int CKTdltNNum(CKTcircuit* ckt, int num) {
  (void)ckt;
  (void)num;
  return OK;
}

int CKTinst2Node(CKTcircuit* ckt, void* inst, int terminal, CKTnode** node, IFuid* name) {
  (void)ckt;
  (void)inst;
  (void)terminal;
  (void)node;
  (void)name;
  return E_NOTFOUND;
}

double* SMPmakeElt(SMPmatrix* matrix, int row, int col) {
  Bsim4StampSink* sink = (Bsim4StampSink*)matrix;
  double* cell = (row >= 0 && col >= 0 && row < VALKO_B4_MAX_NODES && col < VALKO_B4_MAX_NODES)
                     ? &sink->cells[row][col]
                     : &sink->overflow;
  for (int i = 0; i < sink->n_handed; i++)
    if (sink->handed[i] == cell) return cell;
  sink->handed[sink->n_handed++] = cell; /* at most every cell plus the overflow once */
  return cell;
}

/* Transient integration and Newton voltage limiting: the DC-sweep loads the harness
 * drives never integrate, and limiting passes the new voltage through, so that a load
 * depends on its own bias only (every evaluation is a converged point). */
int NIintegrate(CKTcircuit* ckt, double* geq, double* ceq, double cap, int qcap) {
  (void)ckt;
  (void)cap;
  (void)qcap;
  *geq = 0.0;
  *ceq = 0.0;
  return OK;
}

double DEVlimvds(double vnew, double vold) {
  (void)vold;
  return vnew;
}

double DEVfetlim(double vnew, double vold, double vto) {
  (void)vold;
  (void)vto;
  return vnew;
}

double DEVpnjlim(double vnew, double vold, double vt, double vcrit, int* icheck) {
  (void)vold;
  (void)vt;
  (void)vcrit;
  *icheck = 0;
  return vnew;
}
