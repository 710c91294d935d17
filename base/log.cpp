/*
 * Formats each diagnostic into a buffer of the calling thread and passes it to the current sink.
 * The buffers are per thread, so formatting needs no lock; the sink and the disabled flag are
 * shared by all threads.
 */
#include "base/log.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/thread.h"

namespace {

constexpr size_t kLineSize = 256;

// The sink and its opaque pointer change as one pair.
zvk_atomic_pair<ZVK_LogCallback, void *> g_sink{zvk_log_discard, nullptr};
int32_t g_disabled = 0;

thread_local char t_message[kLineSize];
thread_local char t_format[kLineSize];
thread_local bool t_in_sink = false;

} // namespace

void zvk_log_discard(const char *, void *) {}

// In "ab %d %l" the 'd' closes the first conversion, but the one begun at 6 stays open, so the
// text becomes "ab %d " and 6 is returned.
size_t zvk_log_trim_format(char *fmt, size_t len) {
    size_t start = 0; // where the last conversion that is still open began
    bool open = false;
    for (size_t i = 0; i < len; i++) {
        if (!open) {
            if (fmt[i] == '%') {
                open = true;
                start = i;
            }
            continue;
        }
        // Inside a conversion: flags, width, precision and length modifiers go on; anything
        // else (the conversion character, or the second '%' of "%%") closes it.
        if (strchr("-+ #0123456789.*hlLqjzt'", fmt[i]) == nullptr) open = false;
    }
    if (open) {
        fmt[start] = '\0';
        return start;
    }
    return len;
}

void zvk_log_va(const char *tag, const char *fmt, va_list args) {
    // A sink that logs would otherwise call itself without end and overwrite the line it is
    // reading.
    if (ZVK_AtomicGet32(&g_disabled) != 0 || t_in_sink) return;

    int n = snprintf(t_format, kLineSize, "%s: %s", tag, fmt);
    if (n < 0) return;
    // n is the length before cutting, so this catches a format that lost its end.
    if (static_cast<size_t>(n) >= kLineSize) zvk_log_trim_format(t_format, kLineSize - 1);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(t_message, kLineSize, t_format, args);
#pragma GCC diagnostic pop

    ZVK_LogCallback sink;
    void *opaque;
    g_sink.load(&sink, &opaque);
    t_in_sink = true;
    sink(t_message, opaque);
    t_in_sink = false;
}

void ZVK_Log(const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zvk_log_va(tag, fmt, args);
    va_end(args);
}

void ZVK_LogFatal(const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zvk_log_va(tag, fmt, args);
    va_end(args);
    // Reached even when logging is disabled; _exit runs no atexit handlers and flushes no stdio
    // buffers.
    _exit(1);
}

void ZVK_SetLogCallback(ZVK_LogCallback callback, void *opaque) {
    g_sink.store(callback ? callback : zvk_log_discard, opaque);
}

void ZVK_SetLogDisabled(int32_t disabled) { ZVK_AtomicSet32(&g_disabled, disabled); }

// Valid until this thread logs again.
const char *ZVK_GetLastLog(void) { return t_message; }
