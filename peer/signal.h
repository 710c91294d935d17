#pragma once
// The signalling client: one thread per role that keeps a WebSocket to the signalling service,
// sends the texts other threads queue, hands received messages to the dispatcher and reconnects
// with a growing, randomised back-off. It reports upward only through its seven callbacks.
#include <stdint.h>

#include "base/json.h"
#include "base/queue.h"
#include "base/thread.h"
#include "peer/signal_msg.h"

enum : int32_t {
    SIGNAL_STATE_RUNNING = 1,
    SIGNAL_STATE_STOPPED = 3,
};

// Codes passed to on_status.
enum : int32_t {
    SIGNAL_ERR_POLL = -3001,         // polling the connection failed
    SIGNAL_ERR_READ = -3002,         // reading a frame failed (a frame over 16,383 bytes too)
    SIGNAL_ERR_SEND = -3003,         // sending a queued message failed
    SIGNAL_ERR_PING = -3005,         // sending a ping failed
    SIGNAL_ERR_PONG_TIMEOUT = -3006, // no pong for more than 180 s
    SIGNAL_ERR_PONG = -3007,         // answering a ping failed
    SIGNAL_ERR_REFUSED = -3008,      // the upgrade was answered with 401 or 403
    SIGNAL_GOING_AWAY = -3009,       // the service closed with 1001 (never reported)
    SIGNAL_ERR_CONNECT = -6101,      // TCP, TLS, proxy or upgrade failed
    SIGNAL_ERR_PROXY_URL = -6102,    // a proxy URL is configured but does not parse
    SIGNAL_ERR_CLOSED = -6105,       // closed without status or with one other than 1001
    SIGNAL_ERR_INVALID_MSG = -6106,
};

// Every callback receives the user pointer last; an empty slot is skipped.
struct signal_callbacks {
    void (*on_connect)(void *user);
    void (*on_status)(int32_t code, void *user);
    void (*on_offer)(const signal_offer *offer, void *user);
    void (*on_offer_cancel)(const signal_cancel *cancel, void *user);
    void (*on_answer)(const signal_answer *answer, void *user);
    void (*on_candex)(const signal_candex *candex, void *user);
    void (*on_sdk)(const ZVK_JSONValue *payload, void *user);
};

struct signal_client {
    char session_id[65];
    char role[8]; // "client" or "host"
    ZVK_Thread *thread;
    ZVK_Mutex *mutex; // session id, host name and session flag
    int32_t state;    // SIGNAL_STATE_*, changed only by compare-and-swap
    ZVK_Queue *queue; // 100 pointers to texts; only the thread pops and frees them
    ZVK_Event *event; // wakes the thread out of a back-off wait
    signal_callbacks callbacks;
    void *user;
    uint16_t port;
    char host[256];
    char proxy_url[1024]; // empty: no proxy
    int32_t stop;         // atomic flag
    int32_t session_flag; // atomic flag: cleared by a session change
    uint8_t insecure;     // plain ws instead of TLS

    // Internal: the roots trusted for wss (the built-in bundle unless a test replaces it) and a
    // hook told each back-off wait before it begins.
    const char *roots;
    uint64_t roots_length;
    void (*on_backoff)(uint32_t wait_ms, void *user);

    // The socket of a connection being set up, published so that a stop can cut it short.
    ZVK_Mutex *socket_mutex;
    int32_t socket_fd; // -1 when none

    // Start and join take turns on run_mutex (held while joining); the state, the stop flag and
    // the thread's creation change together under state_mutex, which nothing holds while it
    // waits, so a stop is never undone by a start running at the same time.
    ZVK_Mutex *run_mutex;
    ZVK_Mutex *state_mutex;
};

// A stopped client; role is "client" or "host". proxy_url may be NULL or empty.
signal_client *signal_create(const char *role, const char *host, uint16_t port, bool insecure,
                             const char *proxy_url);
// (Re)starts the thread with a new session id and callbacks; queued texts are dropped. Start,
// stop and join may come from any threads at once: afterwards the client is either running
// with its thread or stopped and joinable. A callback may stop its own client, but must not
// start, join or destroy it.
void signal_start(signal_client *client, const char *session_id, const signal_callbacks *callbacks,
                  void *user);
// Tells the thread to stop without waiting: it sends what is queued when connected and ends.
void signal_stop(signal_client *client);
// Stops the thread if it runs and waits for it; the first half of signal_destroy.
void signal_join(signal_client *client);
// Waits for a thread that was told to stop and is not yet joined; a running thread is left
// alone. Lets a role join outside its lock what the next signal_start would join under it.
// Like start, stop and join, it may come from any thread.
void signal_join_stopped(signal_client *client);
// Joins, drops the queued texts and frees the client; accepts NULL and a NULL pointer.
void signal_destroy(signal_client **client);
// Queues a text (ZVK_Alloc'd, zero-terminated); the queue owns it on success. False when the
// queue is full: the text stays the caller's.
bool signal_send(signal_client *client, char *text);
// A new session id: the thread leaves the current connection (after sending what is queued)
// and connects again with it, without a status report. False when the id is the one in use.
bool signal_set_session(signal_client *client, const char *session_id);
