#pragma once
// The client side of an instance: the state machine that connect, the signalling and NAT
// callbacks and the shutdown move, and the session the established connection is wrapped in.
#include <stdint.h>

#include <atomic>

#include "base/gfx/render.h"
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

// Fields that the session's threads and the application's calls share without a lock are
// relaxed atomics; the status record and the decoder status are copied under status_mutex.
struct client_stream {
    std::atomic<float> scale;       // from VobrinClientSetDimensions, 0 until set
    std::atomic<float> viewport[4]; // width, height, x, y of the frame inside the view, in pixels
    std::atomic<int32_t> frame_width;
    std::atomic<int32_t> frame_height;
    std::atomic<int32_t> view_width;
    std::atomic<int32_t> view_height;
    uint32_t decoder_flags; // bit 0 HEVC accepted, bit 1 FFmpeg obtained; the video thread's
    std::atomic<uint32_t> encoder_generation;
    std::atomic<uint8_t> dirty;  // set once VobrinClientSetDimensions was called
    VobrinDecoderStatus decoder; // under status_mutex
    ZVK_Queue *frames;
    ZVK_Mutex *render_mutex; // all drawing for the stream; taken before poll_mutex
    ZVK_Mutex *poll_mutex;   // the frame queue's consumer lock, held from take to release
    ZVK_Renderer *renderer;  // under render_mutex
    ZVK_Thread *video_thread;
    std::atomic<int32_t> end_code; // set by the stream's video thread
};

// The six ways the session's threads raise client events; the instance is the last argument.
struct client_dependency {
    char name[64];
    char version[64];
    char file[64];
};
struct client_event_table {
    void (*cursor)(const VobrinCursor *cursor, const void *image, VobrinInstance *instance);
    void (*rumble)(uint32_t id, uint8_t large, uint8_t small, VobrinInstance *instance);
    void (*stream)(uint8_t stream, int32_t code, VobrinInstance *instance);
    void (*user_data)(uint32_t id, char *text, VobrinInstance *instance);
    void (*stream_block)(bool blocked, VobrinInstance *instance);
    bool (*dependency)(const client_dependency *requests, uint32_t count, uint8_t stream,
                       VobrinInstance *instance);
};
extern const client_event_table client_event_callbacks;

struct client_session {
    client_stream streams[2];
    std::atomic<uint8_t> host_goodbye; // the host said goodbye: the shutdown sends none back
    stream_conn *conn;                 // owned by the session
    VobrinClientConfig config;
    VobrinClientConfig pending_config; // written by VobrinClientSetConfig
    std::atomic<uint8_t> running;      // the session's threads run while it is 1
    std::atomic<uint8_t> pointer_inside;
    VobrinInstance *instance;
    client_event_table callbacks;
    ZVK_Queue *pcm;
    ZVK_Mutex *guest_mutex;
    ZVK_Mutex *config_mutex;
    ZVK_Mutex *status_mutex; // status and the streams' decoder status; a leaf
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

// Internal, for tests that speak for the client on its connection themselves: when false,
// client_on_connected starts none of the session's threads. Set before any connection.
extern bool client_session_threads;

// The session's threads, started by client_on_connected and joined by the shutdown.
intptr_t client_video_thread(void *arg); // a heap client_video_arg, freed by the thread
intptr_t client_audio_thread(void *session);
intptr_t client_msg_thread(void *session);
struct client_video_arg {
    uint8_t stream;
    client_session *session;
};
// Decides the stream's decoder kind and flags from the current configuration; *caps gets the
// HEVC capabilities when the stream takes HEVC.
struct decoder_caps;
void client_select_decoder(client_session *session, uint8_t stream, decoder_caps *caps,
                           int32_t *kind);
// A position limited to 0..high (the frame's width or height).
inline int32_t client_clamp(int64_t v, int64_t high) {
    return int32_t(v < 0 ? 0 : v > high ? high : v);
}
// Letterboxes the stream's frame in its view (the video thread and VobrinClientSetDimensions).
void client_update_viewport(client_stream *stream);

// Draws the stream's newest frame (or the last picture again) with api 1 (OpenGL, into the
// framebuffer bound on the calling thread's current context) or 4 (Metal: queue and *texture).
int32_t client_render_frame(client_session *session, uint8_t stream, ZVK_GFX api, void *queue,
                            void **texture, VobrinPreRenderCallback callback, void *opaque,
                            int32_t timeout_ms);
// Replaces the stream's renderer with a new one without a last picture, under its render mutex.
// The OpenGL objects of the old one are deleted only while the context they belong to is current.
void client_reset_renderer(client_stream *stream);

// Whole messages waiting unread in a channel of a VUD transport.
struct vud_transport;
uint32_t client_queued_messages(const vud_transport *transport, uint8_t channel);

// Internal, for tests: the decoder kinds the video threads choose from (decoder_table).
struct decoder_kind;
extern const decoder_kind *client_decoder_kinds;
