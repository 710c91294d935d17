#pragma once
// The executable's path, as the dynamic loader reports it.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills buf (of *bufsize bytes) with the executable's terminated path and returns 0; returns -1
// when the path does not fit (or cannot be read).
int _NSGetExecutablePath(char *buf, uint32_t *bufsize);

#ifdef __cplusplus
}
#endif
