#pragma once
// The instance: the root object behind every export. It owns the client side and the host side
// of one application's participation (each with its signalling client, NAT object, role lock
// and event queue), the DTLS context both NAT objects share, the buffer map through which event
// payloads reach the application, and the configuration read from the JSON text at creation.
#include <stdint.h>

#include <atomic>

#include "base/hashmap.h"
#include "base/queue.h"
#include "base/rwlock.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "peer/nat.h"
#include "peer/sctpx.h"
#include "peer/signal.h"
#include "peer/signal_msg.h"

// The interface versions VobrinInit accepts: 5.x.
enum : int32_t {
    INSTANCE_VERSION_MIN = 0x50000,
    INSTANCE_VERSION_MAX = 0x5FFFF,
    INSTANCE_LIBRARY_VERSION = 0x50001, // what VobrinVersion reports: 5.1
};

enum : uint32_t {
    INSTANCE_BUFFER_BUCKETS = 100,
    INSTANCE_EVENT_SLOTS = 100,
    INSTANCE_CLIENT_EVENT_SIZE = sizeof(VobrinClientEvent), // 32
    INSTANCE_HOST_EVENT_SIZE = sizeof(VobrinHostEvent),     // 192
    INSTANCE_LOG_LINE_SIZE = 16384, // a longer line reaches the callback cut to 16,383 characters
};

enum : int32_t {
    INSTANCE_CLIENT_IDLE = -3, // the client state at creation
    INSTANCE_CLIENT_PORT_BASE = 30000,
    INSTANCE_HOST_PORT_BASE = 21000,
    INSTANCE_PORT_SPREAD = 2000, // default ports: base + djb2(host name) mod 2000
    INSTANCE_DEFAULT_SIGNAL_PORT = 443,
    INSTANCE_DEFAULT_STUN_PORT = 3478,
};

inline constexpr const char *INSTANCE_DEFAULT_SIGNAL_HOST = VOBRIN_DEFAULT_SIGNAL_HOST;

// Made by the client and host sessions' own components.
struct client_session;
struct host_session;

struct VobrinInstance {
    dtls_context *dtls; // shared by both NAT objects
    uint8_t upnp;       // 1 when this instance took port-mapping references
    ZVK_Mutex *buffer_mutex;
    ZVK_HashMap *buffers;              // integer key -> payload from the platform allocator
    std::atomic<uint32_t> key_counter; // the last key handed out; keys start at 1

    // Client part.
    client_session *client; // NULL while none
    signal_client *client_signal;
    nat_context *client_nat;
    ZVK_RWLock *client_lock;
    uint8_t offer_pending;
    int32_t client_port;
    ZVK_Queue *client_events; // VobrinClientEvent slots
    int32_t client_state;     // INSTANCE_CLIENT_IDLE at creation
    char attempt_id[56];
    char peer_id[32];
    VobrinClientConfig client_config;
    int32_t offered_version;
    signal_offer_req offer;
    // Held by VobrinClientConnect for its whole run and taken by no callback, so that it can
    // join the client role's stopped threads before it takes the client lock.
    ZVK_Mutex *client_connect_mutex;

    // Host part.
    host_session *host; // NULL while none
    signal_client *host_signal;
    nat_context *host_nat;
    ZVK_RWLock *host_lock;
    int32_t host_port; // the first of four consecutive ports
    int32_t host_mode;
    ZVK_Queue *host_events; // VobrinHostEvent slots
    VobrinHostStatus host_status;
    ZVK_Mutex *status_mutex; // guards host_status; taken last, nothing inside it
    // Held by VobrinHostStart for its whole run, by the host stop and by a session-id change,
    // before the host lock and by no callback; and the host event queue's gate and single
    // consumer (a poll, or the start's emptying).
    ZVK_Mutex *host_start_mutex;
    ZVK_Mutex *host_events_gate;
    ZVK_Mutex *host_events_consumer;
    std::atomic<int32_t> host_stopping; // host stops under way, counted before the host lock

    // Configuration from the JSON text.
    uint8_t frame_flip;
    char signal_host[256];
    uint8_t signal_insecure;
    int32_t signal_port;
    char proxy_url[1024];
    uint8_t host_macos;
    char stun_address[256];
    uint32_t stun_port;
    uint8_t sw_encode;
};

// For the producers of event payloads (cursor images, user data): a new key, unique within the
// instance until the counter wraps; and storing a payload (from the platform allocator, owned by
// the map from then on) under it, for VobrinGetBuffer to hand out once.
uint32_t instance_take_key(VobrinInstance *instance);
void instance_store_buffer(VobrinInstance *instance, uint32_t key, void *payload);
