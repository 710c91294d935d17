#pragma once
// Monotonic ticks, their difference in milliseconds, and a sleep in milliseconds.
#include <stdint.h>
#include <time.h>

uint64_t ZVK_GetTime(void);
// (end - begin) in milliseconds; negative when end is earlier than begin.
float ZVK_TimeDiff(uint64_t begin, uint64_t end);
// 0 sleeps for no time, which yields the processor.
void zvk_sleep_ms(uint32_t ms);
void ZVK_TimeBegin(void);
void ZVK_TimeEnd(int32_t value);

// Internal: the interval that a sleep of ms asks nanosleep for.
struct timespec zvk_sleep_interval(uint32_t ms);
