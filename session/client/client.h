#pragma once
// The client side of an instance: the state machine that connect, the signalling and NAT
// callbacks and the shutdown move, and the session the established connection is wrapped in.
#include <stdint.h>

#include <atomic>

#include "base/queue.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "peer/conn.h"
#include "peer/nat.h"
#include "peer/signal.h"

struct VobrinInstance;

// Client states besides idle (INSTANCE_CLIENT_IDLE) and the codes that ended an attempt.
enum : int32_t {
    CLIENT_CONNECTED = 0,
    CLIENT_CONNECTING = 20,
};

enum : uint32_t {
    CLIENT_FRAME_SLOTS = 2,
    CLIENT_FRAME_SLOT_SIZE = 33177600, // a VobrinFrame block: 3840 x 2160 x 4
    CLIENT_PCM_SLOTS = 200,
    CLIENT_PCM_SLOT_SIZE = 8000,
    CLIENT_DEFAULT_WIDTH = 1920, // frame and view sizes until known
    CLIENT_DEFAULT_HEIGHT = 1080,
};

struct client_stream {
    float scale;       // from VobrinClientSetDimensions, 0 until set
    float viewport[4]; // width, height, x, y of the frame inside the view, in pixels
    int32_t frame_width;
    int32_t frame_height;
    int32_t view_width;
    int32_t view_height;
    uint32_t decoder_flags; // bit 0 HEVC accepted, bit 1 FFmpeg obtained
    uint32_t encoder_generation;
    uint8_t dirty; // set once VobrinClientSetDimensions was called
    VobrinDecoderStatus decoder;
    ZVK_Queue *frames;
    ZVK_Mutex *render_mutex;
    ZVK_Mutex *poll_mutex;
    ZVK_Thread *video_thread;
    std::atomic<int32_t> end_code; // set by the stream's video thread
};

struct client_session {
    client_stream streams[2];
    std::atomic<uint8_t> host_goodbye; // the host said goodbye: the shutdown sends none back
    stream_conn *conn;                 // owned by the session
    VobrinClientConfig config;
    VobrinClientConfig pending_config; // written by VobrinClientSetConfig
    std::atomic<uint8_t> running;      // the session's threads run while it is 1
    uint8_t pointer_inside;
    VobrinInstance *instance;
    ZVK_Queue *pcm;
    ZVK_Mutex *guest_mutex;
    ZVK_Mutex *config_mutex;
    ZVK_Thread *audio_thread;
    ZVK_Thread *msg_thread;
    uint32_t guest_count;
    VobrinGuest *guests;
    std::atomic<int32_t> audio_end_code;
    std::atomic<int32_t> msg_end_code; // the host's goodbye code, a transport failure, or 0
    VobrinClientStatus status;
};

// The client's tables, registered by VobrinClientConnect; every callback receives the
// instance.
extern const signal_callbacks client_signal_callbacks;
extern const nat_callbacks client_nat_callbacks;

// Ends the client's attempt or session and leaves the state at code: -3 for disconnect and
// destroy, a NAT failure or signalling status, or 8 for a refusal. take_lock: take the client
// lock for writing here (otherwise the caller holds it).
void client_shutdown(VobrinInstance *instance, int32_t code, bool take_lock);

void client_on_signal_status(int32_t code, void *user);
void client_on_answer(const signal_answer *answer, void *user);
void client_on_candex(const signal_candex *candex, void *user);
void client_on_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                         const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                         uint8_t sync, void *user);
void client_on_connected(VobrinGuest *guest, stream_conn *conn, void *user);
void client_on_nat_failure(VobrinGuest *guest, int32_t code, void *user);

// Internal, for tests: called by VobrinClientConnect after it joined the stopped threads of an
// earlier connection and before it takes the client lock.
extern void (*client_connect_seam)(VobrinInstance *instance);
