/*
 * Turns the SDK log's hook into a list that a test can read and empty. The constructor registers a
 * static function with the object as its opaque pointer; each message is formatted there and
 * appended under the mutex that taking the lines also holds. The destructor sets the hook to null
 * whichever object set it, so keep one alive at a time.
 */
#pragma once
// Collects the SDK log's lines with their levels while the object lives.
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "peer/sdk_log.h"

struct SdkLogLine {
    uint32_t level;
    std::string text;
};

class SdkLogLines {
  public:
    SdkLogLines() { sdk_log_set_hook(hook, this); }
    ~SdkLogLines() { sdk_log_set_hook(nullptr, nullptr); }
    SdkLogLines(const SdkLogLines &) = delete;
    SdkLogLines &operator=(const SdkLogLines &) = delete;

    std::vector<SdkLogLine> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving the vector out leaves it empty, so each line is handed over once.
        return std::move(lines_);
    }
    // The texts of the lines at level 105, taken.
    std::vector<std::string> take_errors() {
        // Lines of other levels are taken as well and dropped.
        std::vector<std::string> out;
        for (auto &l : take())
            if (l.level == SDK_LOG_ERROR) out.push_back(l.text);
        return out;
    }

  private:
    static void hook(uint32_t level, const char *format, va_list args, void *opaque) {
        // Longer messages are cut to 1023 characters.
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        auto *self = static_cast<SdkLogLines *>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, line});
    }
    std::mutex mutex_;
    std::vector<SdkLogLine> lines_;
};

// True when text is "<prefix>[<digits>] = <code>", the form of a failure line.
inline bool is_failure_line(const std::string &text, const std::string &prefix, int code) {
    if (text.rfind(prefix + "[", 0) != 0) return false;
    size_t close = text.find(']', prefix.size());
    // Empty brackets do not count as a number.
    if (close == std::string::npos || close == prefix.size() + 1) return false;
    for (size_t i = prefix.size() + 1; i < close; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return text.substr(close) == "] = " + std::to_string(code);
}
