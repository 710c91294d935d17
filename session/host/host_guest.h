#pragma once
// The host's record of one guest connection, served by its own message thread and read by the
// media threads under their guest mutex.
#include <stdint.h>

#include <atomic>

#include "include/vobrin.h"
#include "peer/conn.h"

struct host_session;

struct host_guest_stream {
    uint8_t enabled;
    int32_t flags;
};

struct host_guest {
    stream_conn *conn; // owned by the guest's message thread
    VobrinClientConfig client_config;
    VobrinGuest guest;
    std::atomic<int32_t> end_code; // 0 while the guest is live
    uint32_t slot;                 // of the message thread
    std::atomic<uint8_t> dormant;
    uint8_t joined;
    std::atomic<uint8_t> blocked;
    std::atomic<uint8_t> video_paused;
    std::atomic<uint8_t> audio_paused;
    host_guest_stream streams[2];
};

// Without out: the joined count. With out: a new array (ZVK_Free) of the records of the listed
// guests that are still live, NULL when there are none; the count of its records.
uint32_t host_session_copy_guests(host_session *session, VobrinGuest **out);
