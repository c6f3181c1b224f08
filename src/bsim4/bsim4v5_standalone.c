/* The harness over ngspice's BSIM4v5 routines, which ngspice runs for level-54 cards
 * of versions 4.0 to 4.5. */
#define VALKO_B4_RELEASE 45
#include "bsim4_standalone.c"
