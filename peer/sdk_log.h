#pragma once
// The one log path of the peer layer and the sessions: a process-wide hook that formats the line.
// Without a hook nothing is formatted.
#include <stdarg.h>
#include <stdint.h>

enum : uint32_t {
    SDK_LOG_INFO = 100,  // "%s = %s", "%s = %d" and the free texts
    SDK_LOG_ERROR = 105, // "* %s[%d] = %d", "* %s/%s[%d] = %d" and the failure texts
};

typedef void (*sdk_log_hook)(uint32_t level, const char *format, va_list args, void *opaque);

void sdk_log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Replaces hook and opaque as one pair; a NULL hook removes it. A line already under way may
// still reach the pair set before.
void sdk_log_set_hook(sdk_log_hook hook, void *opaque);

// The name of a name-and-value line ("%s = %s", "%s = %d"): at most 13 characters, padded with
// blanks to exactly 13.
enum : uint32_t { SDK_LOG_NAME_SIZE = 14 };
void sdk_log_pad_name(const char *name, char (&out)[SDK_LOG_NAME_SIZE]);
