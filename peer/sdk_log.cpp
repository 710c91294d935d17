/*
 * Hands a log line, still unformatted, to the installed hook, and pads names to a fixed width.
 */
#include "peer/sdk_log.h"

#include <string.h>

#include "base/thread.h"

namespace {

// Readers take no lock and always see a whole pair.
zvk_atomic_pair<sdk_log_hook, void *> g_hook{nullptr, nullptr};

} // namespace

void sdk_log(uint32_t level, const char *format, ...) {
    if (g_hook.first.load(std::memory_order_acquire) == nullptr) return;
    sdk_log_hook hook;
    void *opaque;
    g_hook.load(&hook, &opaque);
    // The hook may have been removed since the check above, so the loaded copy is tested too.
    if (hook == nullptr) return;
    va_list args;
    va_start(args, format);
    hook(level, format, args, opaque);
    va_end(args);
}

void sdk_log_set_hook(sdk_log_hook hook, void *opaque) { g_hook.store(hook, opaque); }

void sdk_log_pad_name(const char *name, char (&out)[SDK_LOG_NAME_SIZE]) {
    size_t len = strnlen(name, SDK_LOG_NAME_SIZE - 1);
    memcpy(out, name, len);
    // For "abc", len is 3 and 10 blanks follow; a name of 13 or more gets none.
    memset(out + len, ' ', SDK_LOG_NAME_SIZE - 1 - len);
    out[SDK_LOG_NAME_SIZE - 1] = '\0';
}
