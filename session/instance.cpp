#include "session/instance.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CoreGraphics/CGDisplay.h"
#include "VideoToolbox/VTHardware.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/system.h"
#include "base/text.h"
#include "base/time.h"
#include "os/os_version.h"
#include "peer/sdk_log.h"
#include "peer/upnp.h"
#include "session/client/client.h"
#include "session/host/host_session.h"
#include "session/unity/unity.h"

namespace {

bool is_port(int32_t port, int32_t count) {
    return port >= 1 && port <= 65536 - count;
}

// The configuration's defaults, then the keys of the JSON text that are present with the right
// type. A port outside 1..65535 is no port: the default stays.
void read_config(VobrinInstance *in, const char *json) {
    snprintf(in->signal_host, sizeof in->signal_host, "%s", INSTANCE_DEFAULT_SIGNAL_HOST);
    in->signal_port = INSTANCE_DEFAULT_SIGNAL_PORT;
    snprintf(in->stun_address, sizeof in->stun_address, "%s", NAT_DEFAULT_STUN_ADDRESS);
    in->stun_port = INSTANCE_DEFAULT_STUN_PORT;
    if (json == nullptr) return;
    ZVK_JSONValue *doc = ZVK_JSONParse(json);
    if (doc == nullptr) return;

    enum Kind { TEXT, PORT, FLAG };
    int32_t signal_port = 0, stun_port = 0;
    const struct {
        const char *key;
        Kind kind;
        void *field;
        size_t size;
    } keys[] = {
        {"ssHost", TEXT, in->signal_host, sizeof in->signal_host},
        {"ssPort", PORT, &signal_port, 0},
        {"ssInsecure", FLAG, &in->signal_insecure, 0},
        {"frameFlip", FLAG, &in->frame_flip, 0},
        {"ssProxyURL", TEXT, in->proxy_url, sizeof in->proxy_url},
        {"hostMacOS", FLAG, &in->host_macos, 0},
        {"stunAddress", TEXT, in->stun_address, sizeof in->stun_address},
        {"stunPort", PORT, &stun_port, 0},
        {"swEncode", FLAG, &in->sw_encode, 0},
    };
    for (const auto &k : keys) {
        const ZVK_JSONValue *item = ZVK_JSONObjectGet(doc, k.key);
        switch (k.kind) {
        case TEXT:
            ZVK_JSONGetString(item, static_cast<char *>(k.field), k.size);
            break;
        case PORT:
            ZVK_JSONGetInt(item, static_cast<int32_t *>(k.field));
            break;
        case FLAG:
            ZVK_JSONGetBool(item, static_cast<uint8_t *>(k.field));
            break;
        }
    }
    if (is_port(signal_port, 1)) in->signal_port = signal_port;
    if (is_port(stun_port, 1)) in->stun_port = static_cast<uint32_t>(stun_port);
    ZVK_JSONDestroy(&doc);
}

// The application's log callback and its opaque pointer. A record is never freed once the SDK
// log hook has pointed to it, since a line already under way may still read it; records are
// shared by value, so there are only as many as distinct pairs ever set.
struct log_target {
    VobrinLogCallback callback;
    void *opaque;
    log_target *next;
};

uint32_t g_log_lock;
log_target *g_log_targets; // under g_log_lock

void log_bridge(uint32_t level, const char *format, va_list args, void *opaque) {
    const auto *target = static_cast<const log_target *>(opaque);
    char line[INSTANCE_LOG_LINE_SIZE];
    vsnprintf(line, sizeof line, format, args);
    target->callback(level, line, target->opaque);
}

void free_payload(void *payload) {
    free(payload);
}

} // namespace

extern "C" {

VOBRIN_EXPORT int32_t VobrinInit(int32_t version, const VobrinConfig *config, const char *json,
                                 VobrinInstance **out) {
    if (static_cast<uint32_t>(version) - INSTANCE_VERSION_MIN >
        static_cast<uint32_t>(INSTANCE_VERSION_MAX - INSTANCE_VERSION_MIN))
        return VOBRIN_ERR_VERSION;
    if (out == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    // The two role locks take process-wide slots (at most 127 instances); a process that has
    // none left gets a refusal, not an end.
    ZVK_RWLock *client_lock = zvk_rwlock_try_create();
    if (client_lock == nullptr) return VOBRIN_ERR_BUSY;
    ZVK_RWLock *host_lock = zvk_rwlock_try_create();
    if (host_lock == nullptr) {
        ZVK_RWLockDestroy(&client_lock);
        return VOBRIN_ERR_BUSY;
    }

    auto *in = static_cast<VobrinInstance *>(ZVK_Alloc(1, sizeof(VobrinInstance)));
    new (&in->key_counter) std::atomic<uint32_t>(0);
    new (&in->host_stopping) std::atomic<int32_t>(0);
    in->client_state = INSTANCE_CLIENT_IDLE;

    int32_t client_port = 0, host_port = 0;
    uint8_t upnp = 1;
    if (config != nullptr) {
        upnp = config->upnp != 0;
        client_port = config->clientPort;
        host_port = config->hostPort;
    }

    ZVK_TimeBegin();
    in->buffer_mutex = ZVK_MutexCreate();
    in->client_lock = client_lock;
    in->client_connect_mutex = ZVK_MutexCreate();
    in->host_lock = host_lock;
    in->host_events = ZVK_QueueCreate(INSTANCE_EVENT_SLOTS, INSTANCE_HOST_EVENT_SIZE);
    in->client_events = ZVK_QueueCreate(INSTANCE_EVENT_SLOTS, INSTANCE_CLIENT_EVENT_SIZE);
    in->buffers = ZVK_HashMapCreate(INSTANCE_BUFFER_BUCKETS);
    in->status_mutex = ZVK_MutexCreate();
    in->host_start_mutex = ZVK_MutexCreate();
    in->host_events_gate = ZVK_MutexCreate();
    in->host_events_consumer = ZVK_MutexCreate();

    read_config(in, json);

    uint32_t h = ZVK_DJB2(ZVK_Hostname());
    if (!is_port(client_port, UPNP_CLIENT_PORT_COUNT))
        client_port = INSTANCE_CLIENT_PORT_BASE + static_cast<int32_t>(h % INSTANCE_PORT_SPREAD);
    if (!is_port(host_port, UPNP_HOST_PORT_COUNT))
        host_port = INSTANCE_HOST_PORT_BASE + static_cast<int32_t>(h % INSTANCE_PORT_SPREAD);
    in->client_port = client_port;
    in->host_port = host_port;

    if (upnp) {
        upnp_ref_ports(client_port, host_port);
        in->upnp = 1;
    }

    in->dtls = dtls_context_create();
    uint16_t signal_port = static_cast<uint16_t>(in->signal_port);
    in->client_signal =
        signal_create("client", in->signal_host, signal_port, in->signal_insecure, in->proxy_url);
    in->host_signal =
        signal_create("host", in->signal_host, signal_port, in->signal_insecure, in->proxy_url);
    int32_t stun_port = static_cast<int32_t>(in->stun_port & 0xFFFF);
    in->client_nat = nat_create(NAT_ROLE_CLIENT, in->dtls, in->stun_address, stun_port);
    in->host_nat = nat_create(NAT_ROLE_HOST, in->dtls, in->stun_address, stun_port);

    *out = in;
    return VOBRIN_OK;
}

VOBRIN_EXPORT void VobrinGetConfig(VobrinInstance *instance, VobrinConfig *out) {
    if (instance == nullptr || out == nullptr) return;
    out->upnp = instance->upnp;
    out->clientPort = instance->client_port;
    out->hostPort = instance->host_port;
}

VOBRIN_EXPORT void VobrinDestroy(VobrinInstance *instance) {
    if (instance == nullptr) return;
    VobrinInstance *in = instance;

    {
        // Before any other lock: a render event of the Unity plug-in then no longer reaches the
        // instance, and one submitting to it now is waited for.
        unity_forget_instance(in);
    }

    // The client ends as on VobrinClientDisconnect, under the client lock; its threads are
    // only told to stop, and joined below without it.
    client_shutdown(in, INSTANCE_CLIENT_IDLE, true);

    // The host stops as on VobrinHostStop; its signalling and NAT threads are only told to
    // stop, and joined below.
    host_stop(in);

    // Every thread of both roles is joined before anything is freed: a NAT thread's callbacks
    // reach the signalling clients and a signalling thread's reach the NAT objects.
    nat_join(in->host_nat);
    nat_join(in->client_nat);
    signal_join(in->host_signal);
    signal_join(in->client_signal);
    nat_destroy(&in->client_nat);
    nat_destroy(&in->host_nat);
    signal_destroy(&in->client_signal);
    signal_destroy(&in->host_signal);

    dtls_context_destroy(in->dtls);
    in->dtls = nullptr;

    if (in->upnp == 1) upnp_unref_ports(in->client_port, in->host_port);

    ZVK_HashMapDestroy(&in->buffers, free_payload);
    ZVK_MutexDestroy(&in->host_events_consumer);
    ZVK_MutexDestroy(&in->host_events_gate);
    ZVK_MutexDestroy(&in->host_start_mutex);
    ZVK_MutexDestroy(&in->status_mutex);
    ZVK_QueueDestroy(&in->client_events);
    ZVK_QueueDestroy(&in->host_events);
    ZVK_RWLockDestroy(&in->host_lock);
    ZVK_RWLockDestroy(&in->client_lock);
    ZVK_MutexDestroy(&in->client_connect_mutex);
    ZVK_MutexDestroy(&in->buffer_mutex);
    ZVK_TimeEnd(1);
    in->key_counter.~atomic();
    in->host_stopping.~atomic();
    ZVK_Free(in);
}

VOBRIN_EXPORT void *VobrinGetBuffer(VobrinInstance *instance, uint32_t key) {
    if (instance == nullptr) return nullptr;
    zvk_mutex_guard guard(instance->buffer_mutex);
    return ZVK_HashMapRemoveInt(instance->buffers, key);
}

VOBRIN_EXPORT void VobrinFree(void *ptr) {
    free(ptr);
}

VOBRIN_EXPORT void VobrinSetLogCallback(VobrinLogCallback callback, void *opaque) {
    ZVK_GlobalLock(&g_log_lock);
    if (callback == nullptr) {
        sdk_log_set_hook(nullptr, nullptr);
    } else {
        log_target *target = g_log_targets;
        while (target != nullptr && (target->callback != callback || target->opaque != opaque))
            target = target->next;
        if (target == nullptr) {
            target = static_cast<log_target *>(ZVK_Alloc(1, sizeof(log_target)));
            target->callback = callback;
            target->opaque = opaque;
            target->next = g_log_targets;
            g_log_targets = target;
        }
        // Callback, opaque pointer and hook change as one pair.
        sdk_log_set_hook(log_bridge, target);
    }
    ZVK_GlobalUnlock(&g_log_lock);
}

VOBRIN_EXPORT uint32_t VobrinVersion(void) {
    return INSTANCE_LIBRARY_VERSION;
}

VOBRIN_EXPORT int32_t VobrinGetOutputs(VobrinOutput *outputs, int32_t count) {
    if (outputs == nullptr || count < 1) return 0;
    VobrinOutput *o = &outputs[0];
    memset(o, 0, sizeof *o);
    CGDirectDisplayID display = CGMainDisplayID();
    CGRect bounds = CGDisplayBounds(display);
    o->right = static_cast<int32_t>(bounds.size.width);
    o->bottom = static_cast<int32_t>(bounds.size.height);
    snprintf(o->name, sizeof o->name, "%s", "Main Display");
    snprintf(o->adapterName, sizeof o->adapterName, "%s", "Default");
    snprintf(o->id, sizeof o->id, "%X", display);
    snprintf(o->adapterID, sizeof o->adapterID, "%X", display);
    return 1;
}

VOBRIN_EXPORT int32_t VobrinGetDecoders(VobrinDecoder *decoders, int32_t count) {
    if (decoders == nullptr || count < 1) return 0;
    bool recent = os_is_10_13_or_later();
    memset(&decoders[0], 0, sizeof decoders[0]);
    decoders[0].index = VOBRIN_DECODER_SOFTWARE;
    snprintf(decoders[0].name, sizeof decoders[0].name, "%s", "Software");
    decoders[0].h265 = recent;
    if (count == 1) return 1;
    bool hevc = false;
    if (recent) {
        bool avc = VTIsHardwareDecodeSupported(kCMVideoCodecType_H264);
        hevc = VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC);
        if (!avc && !hevc) return 1;
    }
    memset(&decoders[1], 0, sizeof decoders[1]);
    decoders[1].index = VOBRIN_DECODER_HARDWARE;
    snprintf(decoders[1].name, sizeof decoders[1].name, "%s", "Hardware");
    decoders[1].h265 = hevc;
    return 2;
}

} // extern "C"

uint32_t instance_take_key(VobrinInstance *instance) {
    return instance->key_counter.fetch_add(1) + 1;
}

void instance_store_buffer(VobrinInstance *instance, uint32_t key, void *payload) {
    void *replaced;
    {
        zvk_mutex_guard guard(instance->buffer_mutex);
        replaced = ZVK_HashMapSetInt(instance->buffers, key, payload);
    }
    // Only after the counter wrapped round to a key never taken.
    free(replaced);
}
