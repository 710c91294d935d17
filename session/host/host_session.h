#pragma once
// The host role of an instance: one host_session from VobrinHostStart to VobrinHostStop (or
// VobrinDestroy), with the records its threads share, its start, stop and teardown.
#include <stdint.h>

#include <atomic>

#include "base/hashmap.h"
#include "base/queue.h"
#include "base/rwlock.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "session/host/host_guest.h"
#include "session/media/audio_source.h"
#include "session/media/frame_source.h"

struct VobrinInstance;

enum : uint32_t {
    HOST_MSG_SLOTS = 64,
    HOST_CURSOR_PNG_SIZE = 524288,
    HOST_INPUT_SLOTS = 2000,
    HOST_INPUT_SLOT_SIZE = 200,
    HOST_SETTINGS_COUNT = 17,
};

enum : int32_t {
    HOST_SLOT_FREE = 0,
    HOST_SLOT_RUNNING = 1,
    HOST_SLOT_FINISHED = 2,
    HOST_MEDIA_EVERYONE = 1,
    HOST_MEDIA_OWNERS = 2,
    HOST_END_STOPPING = 4, // the guest's end code while the host stops
};

// The built-in settings the media threads read (see the video and audio threads for each).
inline constexpr int32_t host_settings[HOST_SETTINGS_COUNT] = {
    0, 60, 100, 768, 100, 31, 5, 51, 2, 0, 1, 1, 10, 128, 0, 1000, 0};

struct host_settings_block {
    int32_t values[HOST_SETTINGS_COUNT];
    uint8_t frame_flip;
    uint8_t sw_encode;
};

// What the video thread last sent of the cursor, under guest_mutex_1.
struct host_cursor_state {
    uint8_t stream;
    uint32_t image_size;
    uint16_t width, height, x, y, hot_x, hot_y;
    uint16_t flags;
    int32_t flags_seen;
    uint64_t flags_time;
    uint8_t hidden;
};

struct host_stream {
    ZVK_Thread *thread; // the stream's video thread
    std::atomic<int32_t> flags_and;
    frame_source *source;
    std::atomic<uint8_t> reinit;
    std::atomic<uint8_t> encoding;
    std::atomic<uint8_t> guests_changed;
    std::atomic<int32_t> enabled_count;
    // The video thread's own, but for reset_requested, which either stream's thread raises for
    // both when the output changes.
    uint8_t output_changed;
    VobrinOutput output; // the display the source was opened on
    std::atomic<uint8_t> reset_requested;
};

struct host_session;

// Called on a guest's message thread, which never takes the host lock.
struct host_session_callbacks {
    void (*on_guest_state)(const VobrinGuest *guest, int32_t joined, int32_t status,
                           VobrinInstance *instance);
    void (*on_guest_user_data)(const VobrinGuest *guest, uint32_t id, char *payload,
                               VobrinInstance *instance);
};

struct host_session {
    host_stream streams[2];
    int32_t mode;                   // VobrinHostMode
    VobrinHostConfig config;        // what the media threads use
    VobrinHostConfig config_latest; // the last one given
    host_settings_block settings;
    host_settings_block settings_latest;
    // The guest list and listed guests: all three, in this order, to change them.
    ZVK_Mutex *guest_mutex_1;
    ZVK_Mutex *guest_mutex_2;
    ZVK_Mutex *guest_mutex_3;
    ZVK_Thread *audio_thread;
    ZVK_Thread *idle_thread; // desktop mode only
    VobrinInstance *instance;
    host_session_callbacks callbacks;
    uint8_t *cursor_png; // HOST_CURSOR_PNG_SIZE bytes
    host_cursor_state cursor_state;
    ZVK_Queue *input_queue;
    ZVK_Mutex *input_consumer; // one VobrinHostPollInput at a time takes from the queue
    std::atomic<int32_t> joined_count;
    struct audio_source *audio_source;
    ZVK_List *guests; // host_guest pointers, the joined guests
    ZVK_Thread *msg_threads[HOST_MSG_SLOTS];
    std::atomic<int32_t> msg_slot_state[HOST_MSG_SLOTS];
    std::atomic<uint8_t> stop; // set once by teardown; every session thread ends on it
    std::atomic<uint8_t> any_fmp4;
    std::atomic<uint8_t> audio_option;
    std::atomic<uint8_t> owner_present;
    std::atomic<int32_t> media_gate;
};

// Holds the instance's host lock for reading for one scope.
struct host_lock_read {
    explicit host_lock_read(VobrinInstance *instance);
    ~host_lock_read();
    host_lock_read(const host_lock_read &) = delete;
    host_lock_read &operator=(const host_lock_read &) = delete;
    ZVK_RWLock *lock;
};

// Holds guest_mutex_1, 2 and 3 for one scope, released in reverse.
struct host_guests_guard {
    explicit host_guests_guard(host_session *s) : session(s) {
        ZVK_MutexLock(s->guest_mutex_1);
        ZVK_MutexLock(s->guest_mutex_2);
        ZVK_MutexLock(s->guest_mutex_3);
    }
    ~host_guests_guard() {
        ZVK_MutexUnlock(session->guest_mutex_3);
        ZVK_MutexUnlock(session->guest_mutex_2);
        ZVK_MutexUnlock(session->guest_mutex_1);
    }
    host_guests_guard(const host_guests_guard &) = delete;
    host_guests_guard &operator=(const host_guests_guard &) = delete;
    host_session *session;
};

// The record VobrinHostConfig takes when none is given.
VobrinHostConfig host_config_defaults(void);

// Runs the stop path of VobrinHostStop; VobrinDestroy's host step.
void host_stop(VobrinInstance *instance);

// Stops, joins and frees the session; the caller holds the host lock for writing and has told
// the host signalling client and NAT object to stop. Accepts NULL and a NULL session.
void host_session_destroy(host_session **session);
// Ends stream 0 for every guest with code, or turns another stream off for every guest and
// tells each why.
void host_stream_fail(host_session *session, uint8_t stream, int32_t code);
intptr_t host_idle_thread(void *session);

// Internal: called by VobrinHostStart after it released the host lock and before it starts the
// signalling client and NAT object.
extern void (*host_start_seam)(VobrinInstance *instance);
