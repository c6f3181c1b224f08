/* Setting model parameters by name through BSIM4's own parameter table, so that
 * names, ids and kinds are exactly the reference model's. */
#include <math.h>
#include <strings.h>

#include "bsim4/bsim4_internal.h"
#include "bsim4ext.h"
#include "bsim4init.h"

int bsim4_model_set_double_param(Bsim4ModelHandle* h, const char* name, double value) {
  if (!h || !name) return 0;
  for (int i = 0; i < BSIM4mPTSize; i++) {
    const IFparm* p = &BSIM4mPTable[i];
    if (strcasecmp(p->keyword, name) != 0) continue;
    IFvalue v;
    switch (p->dataType & IF_VARTYPES) {
      case IF_REAL:
        v.rValue = value;
        break;
      case IF_INTEGER:
        /* Mode selectors: truncated toward zero (rdsmod=1.9 is 1). Values outside
         * int's range or NaN would be undefined to convert; they select nothing. */
        if (!(fabs(value) < 2147483647.0)) return 0;
        v.iValue = (int)value;
        break;
      default:
        return 0; /* text and flag parameters (version, nmos, ...) are not numbers */
    }
    BSIM4mParam(p->id, &v, (GENmodel*)&h->model);
    return 1;
  }
  return 0;
}
