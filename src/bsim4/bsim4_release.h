/* Names of one BSIM4 release's reference code. ngspice ships each release as its own
 * copy of the routines with every identifier prefixed (BSIM4v5load, BSIM4v5cd, ...);
 * the harness is written once against B4(...) and compiled per release:
 *   VALKO_B4_RELEASE 48  ->  bsim4/    (4.8, ngspice's "BSIM4")
 *   VALKO_B4_RELEASE 45  ->  bsim4v5/  (4.0 to 4.5, ngspice's "BSIM4v5") */
#ifndef VALKO_BSIM4_RELEASE_H
#define VALKO_BSIM4_RELEASE_H

#ifndef VALKO_B4_RELEASE
#define VALKO_B4_RELEASE 48
#endif

#if VALKO_B4_RELEASE == 48
#include "bsim4def.h"
#include "bsim4ext.h"
#include "bsim4init.h"
#define B4(x) BSIM4##x
#define B4SIZE struct bsim4SizeDependParam
#define B4API(x) valko_b4r48_##x
#define B4_VERSION_TEXT "4.8.3"
#elif VALKO_B4_RELEASE == 45
#include "bsim4v5def.h"
#include "bsim4v5ext.h"
#include "bsim4v5init.h"
#define B4(x) BSIM4v5##x
#define B4SIZE struct bsim4v5SizeDependParam
#define B4API(x) valko_b4r45_##x
#define B4_VERSION_TEXT "4.5.0"
#else
#error "unknown VALKO_B4_RELEASE"
#endif

#endif
