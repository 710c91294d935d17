#pragma once
// Allocation that never returns failure: a refused allocation logs and ends the process.
#include <stdint.h>
#include <wchar.h>

void *ZVK_Alloc(uint64_t count, uint64_t size);
void *ZVK_Realloc(void *mem, uint64_t count, uint64_t size);
void *ZVK_MemDup(const void *src, uint64_t size);
char *ZVK_Strdup(const char *str);
void ZVK_Strcat(char *dst, uint64_t size, const char *src);
void ZVK_Free(void *mem);
char *ZVK_WideToMultiAlloc(const wchar_t *wide);
wchar_t *ZVK_MultiToWideAlloc(const char *utf8);
void ZVK_StableSort(void *base, uint64_t count, uint64_t size,
                    int (*compare)(const void *a, const void *b));
