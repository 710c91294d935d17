#pragma once
// The base library's own diagnostics: one line per failure, handed to a replaceable sink.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*ZVK_LogCallback)(const char *line, void *opaque);

void zvk_log_discard(const char *line, void *opaque);

void ZVK_Log(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zvk_log_va(const char *tag, const char *fmt, va_list args);
[[noreturn]] void ZVK_LogFatal(const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ZVK_SetLogCallback(ZVK_LogCallback callback, void *opaque);
void ZVK_SetLogDisabled(int32_t disabled);
const char *ZVK_GetLastLog(void);

// Internal: cuts a format at its last complete conversion, so that a format shortened to fit
// its buffer never ends in half a `%` conversion. Returns the new length.
size_t zvk_log_trim_format(char *fmt, size_t len);
