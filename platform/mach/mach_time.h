#pragma once
// Mach absolute time over the monotonic clock: ticks are nanoseconds, the time base is 1/1.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
#define KERN_SUCCESS 0

struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info *mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// Test seams, never exported: a clock function that replaces the monotonic clock (NULL
// restores it), a time base override (0/0 restores 1/1), and a count of time-base queries.
typedef uint64_t (*vobrin_clock_fn)(void);
void vobrin_mach_set_clock(vobrin_clock_fn clock);
void vobrin_mach_set_timebase(uint32_t numer, uint32_t denom);
uint64_t vobrin_mach_timebase_queries(void);

#ifdef __cplusplus
}
#endif
