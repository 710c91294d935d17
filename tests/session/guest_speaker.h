#pragma once
// Speaks for a guest on channel 0 of its connection with the control-message functions: the
// join, input, user data, pause, enable and goodbye, and reads what the host sends. The
// connection is a real client session's or one side of an in-memory link.
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/system.h"
#include "session/control.h"

struct HostMessage {
    control_header header{};
    std::vector<uint8_t> bytes;
    // The text of a user-data or guest-list message, without its NUL.
    std::string text() const {
        if (bytes.size() <= CONTROL_HEADER_SIZE) return std::string();
        const char *p = reinterpret_cast<const char *>(bytes.data()) + CONTROL_HEADER_SIZE;
        return std::string(p, strnlen(p, bytes.size() - CONTROL_HEADER_SIZE));
    }
};

class GuestSpeaker {
  public:
    explicit GuestSpeaker(stream_conn *conn) : conn_(conn), buffer_(CONTROL_BUFFER_SIZE) {}

    int32_t send(const control_out &m) { return control_write(conn_, &m); }

    // The stream-settings text a client sends at its start, with the fields given.
    int32_t join(int32_t flags = 1, int32_t width = 0, int32_t height = 0, int32_t container = 0) {
        control_settings s{};
        s.max_width = 1920;
        s.max_height = 1080;
        s.flags = flags;
        s.resolution_x = width;
        s.resolution_y = height;
        s.media_container = container;
        char *json = control_settings_json(&s);
        int32_t r = send(control_stream_settings(json));
        ZVK_Free(json);
        return r;
    }
    int32_t goodbye() { return send(control_goodbye(0)); }

    // Reads until a message of type comes (true, in *out when given) or timeout_ms pass or the
    // connection ends (its code in end_code()). Everything read is kept in seen().
    bool wait(uint8_t type, HostMessage *out = nullptr, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (end_code_ == 0 && std::chrono::steady_clock::now() < end) {
            if (next_ < seen_.size()) {
                const HostMessage &m = seen_[next_++];
                if (m.header.type == type) {
                    if (out != nullptr) *out = m;
                    return true;
                }
                continue;
            }
            read_one();
        }
        while (next_ < seen_.size()) {
            const HostMessage &m = seen_[next_++];
            if (m.header.type == type) {
                if (out != nullptr) *out = m;
                return true;
            }
        }
        return false;
    }
    // Reads until the connection ends; its code, or 0 after timeout_ms.
    int32_t read_to_end(int timeout_ms = 15000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (end_code_ == 0 && std::chrono::steady_clock::now() < end)
            read_one();
        return end_code_;
    }
    // Messages of type among everything read so far.
    std::vector<HostMessage> seen(uint8_t type) const {
        std::vector<HostMessage> out;
        for (const HostMessage &m : seen_)
            if (m.header.type == type) out.push_back(m);
        return out;
    }
    int32_t end_code() const { return end_code_; }

  private:
    void read_one() {
        uint32_t len = 0;
        int32_t r = control_read(conn_, buffer_.data(), &len);
        if (r == CONN_TIMEOUT) return;
        if (r != 0) {
            end_code_ = r;
            return;
        }
        if (len < CONTROL_HEADER_SIZE) return;
        HostMessage m;
        m.bytes.assign(buffer_.begin(), buffer_.begin() + len);
        m.header.a = zvk_load_be32(m.bytes.data());
        m.header.b = zvk_load_be32(m.bytes.data() + 4);
        m.header.c = zvk_load_be32(m.bytes.data() + 8);
        m.header.type = m.bytes[12];
        seen_.push_back(std::move(m));
    }

    stream_conn *conn_;
    std::vector<uint8_t> buffer_;
    std::vector<HostMessage> seen_;
    size_t next_ = 0;
    int32_t end_code_ = 0;
};
