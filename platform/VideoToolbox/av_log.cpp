/*
 * Passes libavcodec's warnings and errors to a replaceable sink. The callback is installed once
 * per process, while the sink is looked up for each message, so changing it needs no reinstall.
 */
#include "VideoToolbox/av_log.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "VideoToolbox/VideoToolbox.h"

namespace {

std::atomic<vobrin_av_log_sink> g_sink{nullptr};

void av_callback(void *avcl, int level, const char *fmt, va_list args) {
    // Warnings and errors only: the rest is libavcodec talking to itself.
    if (level > AV_LOG_WARNING) return;
    vobrin_av_log_sink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    // libavutil keeps here whether the next text begins a new line; each thread has its own, so
    // messages logged in parallel do not disturb it.
    thread_local int print_prefix = 1;
    char line[512];
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        line[--len] = '\0';
    if (len > 0) sink(line);
}

} // namespace

void vobrin_av_log_install(void) {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(av_callback); });
}

void vobrin_av_set_log_sink(vobrin_av_log_sink sink) {
    g_sink.store(sink, std::memory_order_release);
    vobrin_av_log_install();
}
