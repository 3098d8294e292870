/* The public C interface of libdrav. Plain C99; the only header callers include. */
#ifndef DRAV_H
#define DRAV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DRAV_EXPORT __attribute__((visibility("default")))
#else
#define DRAV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library version text, static for the life of the process; never freed by the caller. */
DRAV_EXPORT const char *drav_version(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAV_H */
