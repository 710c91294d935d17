#pragma once
// The host's record of one guest connection, served by its own message thread and read by the
// media threads under their guest mutex; the thread itself, the calls on listed guests and the
// service's remote commands.
#include <stdint.h>

#include <atomic>

#include "base/json.h"
#include "include/vobrin.h"
#include "peer/conn.h"

struct host_session;

struct host_guest_stream {
    uint8_t enabled;
    int32_t flags;
};

// client_config, streams and the guest record of a listed guest change only under the three
// guest mutexes; its own message thread reads them without. The flags and end_code are read
// without any lock.
struct host_guest {
    stream_conn *conn; // owned by the guest's message thread
    VobrinClientConfig client_config;
    VobrinGuest guest;
    std::atomic<int32_t> end_code; // 0 while the guest is live; set by host_guest_end alone
    uint32_t slot;                 // of the message thread
    std::atomic<uint8_t> dormant;
    uint8_t joined; // the message thread's own
    std::atomic<uint8_t> blocked;
    std::atomic<uint8_t> video_paused; // the guest paused its video (message 22)
    std::atomic<uint8_t> audio_paused;
    host_guest_stream streams[2];
    std::atomic<uint8_t> ffmpeg_wait; // the guest waits for its FFmpeg decoder (message 19)
    // A video thread logged a frame too long for one message to this guest (once per guest).
    std::atomic<uint8_t> oversize_logged;
};

// Ends the guest with code unless it has an end code already; true when this call set it.
bool host_guest_end(host_guest *guest, int32_t code);
// True while the video threads send this guest no frames: it paused them or waits for its
// decoder.
inline bool host_guest_video_paused(const host_guest *guest) {
    return guest->video_paused.load() != 0 || guest->ffmpeg_wait.load() != 0;
}

// Without out: the joined count. With out: a new array (ZVK_Free) of the records of the listed
// guests that are still live, NULL when there are none; the count of its records.
uint32_t host_session_copy_guests(host_session *session, VobrinGuest **out);

// The host NAT object's on_connected: the connection of an approved guest gets its record and
// message thread, or is destroyed when no session or no thread slot is left.
void host_on_nat_connection(VobrinGuest *guest, stream_conn *conn, void *instance);
// The message thread's body; its argument is freed by the thread.
intptr_t host_msg_thread(void *arg);
// The guest list (message 25) to every listed guest; the caller holds the three guest mutexes.
void host_send_guest_list(host_session *session);
// Ends every listed guest with the id with 5: 0, or -13011 when none is listed.
int32_t host_session_kick_guest(host_session *session, uint32_t guest_id);

// The service's remote commands, on either role's signalling thread.
void signal_on_sdk(const ZVK_JSONValue *payload, void *instance);
