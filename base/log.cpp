#include "base/log.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "base/thread.h"

namespace {

constexpr size_t kLineSize = 256;

// The sink and its opaque pointer change as a pair: writers bump the sequence to odd, store
// both, then bump it to even; readers retry until they see one even sequence around both loads.
std::atomic<uint32_t> g_sink_seq{0};
std::atomic<ZVK_LogCallback> g_sink{zvk_log_discard};
std::atomic<void *> g_opaque{nullptr};
int32_t g_disabled = 0;

thread_local char t_message[kLineSize];
thread_local char t_format[kLineSize];
thread_local bool t_in_sink = false;

void read_sink(ZVK_LogCallback *sink, void **opaque) {
    for (;;) {
        uint32_t before = g_sink_seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        // Acquire loads keep the second sequence load behind them.
        *sink = g_sink.load(std::memory_order_acquire);
        *opaque = g_opaque.load(std::memory_order_acquire);
        if (g_sink_seq.load(std::memory_order_relaxed) == before) return;
    }
}

} // namespace

void zvk_log_discard(const char *, void *) {}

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
    if (ZVK_AtomicGet32(&g_disabled) != 0 || t_in_sink) return;

    int n = snprintf(t_format, kLineSize, "%s: %s", tag, fmt);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= kLineSize) zvk_log_trim_format(t_format, kLineSize - 1);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(t_message, kLineSize, t_format, args);
#pragma GCC diagnostic pop

    ZVK_LogCallback sink;
    void *opaque;
    read_sink(&sink, &opaque);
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
    _exit(1);
}

void ZVK_SetLogCallback(ZVK_LogCallback callback, void *opaque) {
    uint32_t seq = g_sink_seq.load(std::memory_order_relaxed);
    for (;;) {
        if (!(seq & 1) &&
            g_sink_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel))
            break;
        seq = g_sink_seq.load(std::memory_order_relaxed);
    }
    // Release stores keep the odd sequence ahead of them.
    g_sink.store(callback ? callback : zvk_log_discard, std::memory_order_release);
    g_opaque.store(opaque, std::memory_order_release);
    g_sink_seq.store(seq + 2, std::memory_order_release);
}

void ZVK_SetLogDisabled(int32_t disabled) { ZVK_AtomicSet32(&g_disabled, disabled); }

const char *ZVK_GetLastLog(void) { return t_message; }
