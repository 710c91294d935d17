/*
 * Wraps C library and loader calls so that a failure is logged and reported through the return
 * value, except for aligned allocation, where it is fatal. The two name functions each fill a
 * buffer that belongs to the calling thread and return a pointer into it, so the text lasts until
 * that thread calls the same function again.
 */
#include "base/system.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"
#include "dyld/dyld.h"

namespace {
constexpr uint32_t kTextSize = 1280;
thread_local char t_proc_name[kTextSize];
thread_local char t_hostname[kTextSize];
} // namespace

// posix_memalign accepts only a power of two that is a multiple of the pointer size; another
// alignment ends in the fatal log. The block comes back zeroed.
void *ZVK_AllocAligned(uint64_t size, uint64_t alignment) {
    void *mem = nullptr;
    int err = posix_memalign(&mem, alignment, size);
    if (err != 0) ZVK_LogFatal("ZVK_AllocAligned", "'posix_memalign' failed with error %d", err);
    memset(mem, 0, size);
    return mem;
}

void ZVK_FreeAligned(void *mem) { free(mem); }

// Converts by the current C locale. Empty input counts as failure, since a count of 0 takes the
// same path as -1; out is then all zero.
bool ZVK_WideToMulti(const wchar_t *wide, char *out, uint64_t max) {
    size_t n = wcstombs(out, wide, max);
    if (n == static_cast<size_t>(-1) || n == 0) {
        ZVK_Log("ZVK_WideToMulti", "'wcstombs' failed with errno %d", errno);
        memset(out, 0, max);
        return false;
    }
    // wcstombs writes no terminator when it fills all max bytes, so the last one is given up:
    // "abcd" with max 4 becomes "abc".
    if (n == max) {
        ZVK_Log("ZVK_WideToMulti", "Conversion truncated");
        out[max - 1] = '\0';
    }
    return true;
}

bool ZVK_MultiToWide(const char *multi, wchar_t *out, uint32_t max) {
    size_t n = mbstowcs(out, multi, max);
    if (n == static_cast<size_t>(-1) || n == 0) {
        ZVK_Log("ZVK_MultiToWide", "'mbstowcs' failed with errno %d", errno);
        // Here max counts wide characters, not bytes.
        memset(out, 0, static_cast<size_t>(max) * sizeof(wchar_t));
        return false;
    }
    if (n == max) {
        ZVK_Log("ZVK_MultiToWide", "Conversion truncated");
        out[max - 1] = L'\0';
    }
    return true;
}

void *ZVK_SOLoad(const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (const char *err = dlerror()) ZVK_Log("ZVK_SOLoad", "%s", err);
        ZVK_Log("ZVK_SOLoad", "'dlopen' failed to find '%s'", path);
    }
    return handle;
}

void *ZVK_SOGetSymbol(void *handle, const char *name) {
    // Drops any older error, so that the text logged below belongs to this lookup.
    dlerror();
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        if (const char *err = dlerror()) ZVK_Log("ZVK_SOGetSymbol", "%s", err);
        ZVK_Log("ZVK_SOGetSymbol", "'dlsym' failed to find '%s'", name);
    }
    return symbol;
}

// The caller's handle is cleared even when dlclose fails, so a repeated call does nothing.
void ZVK_SOUnload(void **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    int err = dlclose(*handle);
    if (err != 0) {
        if (const char *text = dlerror())
            ZVK_Log("ZVK_SOUnload", "'dlclose' failed with error %d: '%s'", err, text);
        else
            ZVK_Log("ZVK_SOUnload", "'dlclose' failed with error %d", err);
    }
    *handle = nullptr;
}

const char *zvk_proc_name(void) {
    memset(t_proc_name, 0, kTextSize);
    uint32_t size = kTextSize - 1;
    if (_NSGetExecutablePath(t_proc_name, &size) != 0) {
        ZVK_Log("zvk_proc_name", "'_NSGetExecutablePath' failed with error %d", -1);
        memset(t_proc_name, 0, kTextSize);
    }
    return t_proc_name;
}

const char *ZVK_Hostname(void) {
    memset(t_hostname, 0, kTextSize);
    // The last byte is held back and stays zero, which ends the string even if a long name is cut.
    if (gethostname(t_hostname, kTextSize - 1) != 0) {
        ZVK_Log("ZVK_Hostname", "'gethostname' failed with errno %d", errno);
        strcpy(t_hostname, "noname");
    }
    return t_hostname;
}
