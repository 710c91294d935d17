#pragma once
// The operating-system version test. Linux stands in for a system that has every interface the
// library asks about ("macOS 10.13 or later"), unless a test says otherwise.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the system is macOS 10.13 or later.
bool os_is_10_13_or_later(void);

// Test seams, never exported: force the answer (1 later, 0 older, -1 restores the default) and
// count the questions asked.
void vobrin_os_set_10_13(int answer);
uint64_t vobrin_os_queries(void);

#ifdef __cplusplus
}
#endif
