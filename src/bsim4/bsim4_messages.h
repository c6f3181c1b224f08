/* Force-included into the BSIM4 reference routines: what they print (parameter clamps,
 * "Warning: ..." lines) goes to valko_b4_message instead of the process's stdout and
 * stderr, so that the library can hand it to the caller's log. */
#ifndef VALKO_BSIM4_MESSAGES_H
#define VALKO_BSIM4_MESSAGES_H
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
/* One printed piece of text (possibly several lines, possibly a partial one). */
void valko_b4_message(const char* text);
int valko_b4_printf(const char* fmt, ...);
int valko_b4_fprintf(FILE* stream, const char* fmt, ...);
#ifdef __cplusplus
}
#endif

#ifndef VALKO_BSIM4_MESSAGES_NO_MACROS
#define printf(...) valko_b4_printf(__VA_ARGS__)
#define fprintf(...) valko_b4_fprintf(__VA_ARGS__)
#endif
#endif
