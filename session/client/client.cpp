#include "session/client/client.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "base/crypto.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/rwlock.h"
#include "peer/credentials.h"
#include "peer/signal_msg.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/instance.h"

namespace {

constexpr signal_versions kOfferVersions = {0, 1, 1, 1, 1, 1, 1};

VobrinInstance *instance_of(void *user) {
    return static_cast<VobrinInstance *>(user);
}

// At most max characters of text, never reading past them.
void copy_bounded(char *dst, size_t size, const char *text, size_t max) {
    size_t n = strnlen(text, max < size ? max : size - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

void send_text(signal_client *client, char *text) {
    if (text != nullptr && !signal_send(client, text)) ZVK_Free(text);
}

// The offer is withdrawn: the peers are connected, or the attempt ends while connecting.
void queue_offer_cancel(VobrinInstance *in) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *root =
        signal_msg_begin("offer_cancel", in->peer_id, false, 0, &payload, nullptr);
    ZVK_JSONObjectSet(payload, "attempt_id", ZVK_JSONCreateString(in->attempt_id));
    char *text = ZVK_JSONSerialize(root);
    ZVK_JSONDestroy(&root);
    send_text(in->client_signal, text);
}

void queue_client_disconnect(VobrinInstance *in, int32_t code) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *root =
        signal_msg_begin("client_disconnect", nullptr, false, 0, &payload, nullptr);
    ZVK_JSONObjectSet(payload, "attempt_id", ZVK_JSONCreateString(in->attempt_id));
    ZVK_JSONObjectSet(payload, "code", ZVK_JSONCreateInt(code));
    char *text = ZVK_JSONSerialize(root);
    ZVK_JSONDestroy(&root);
    send_text(in->client_signal, text);
}

// A thread of the client role that was told to stop and is not joined yet. Only connects
// (under the connect mutex) and the destruction join these threads, so the handles are stable.
bool stopped_thread_left(const VobrinInstance *in) {
    const signal_client *sc = in->client_signal;
    const nat_context *nat = in->client_nat;
    return (ZVK_AtomicGet32(&sc->state) == SIGNAL_STATE_STOPPED && sc->thread != nullptr) ||
           (nat->state.load() == NAT_STATE_STOPPED && nat->thread != nullptr);
}

// What the session reports: the stream-0 video end code, else the control-message end code.
int32_t session_end_code(const client_session *s) {
    int32_t video = s->streams[0].end_code.load();
    return video != 0 ? video : s->msg_end_code.load();
}

client_session *session_create(VobrinInstance *in, stream_conn *conn) {
    auto *s = static_cast<client_session *>(ZVK_Alloc(1, sizeof(client_session)));
    new (s) client_session{};
    s->conn = conn;
    s->instance = in;
    s->running.store(1);
    s->config = in->client_config;
    s->pending_config = in->client_config;
    for (client_stream &st : s->streams) {
        st.frame_width = st.view_width = CLIENT_DEFAULT_WIDTH;
        st.frame_height = st.view_height = CLIENT_DEFAULT_HEIGHT;
        st.render_mutex = ZVK_MutexCreate();
        st.poll_mutex = ZVK_MutexCreate();
        st.renderer = ZVK_RendererCreate();
        st.frames = ZVK_QueueCreate(CLIENT_FRAME_SLOTS, CLIENT_FRAME_SLOT_SIZE);
    }
    s->callbacks = client_event_callbacks;
    s->guest_mutex = ZVK_MutexCreate();
    s->config_mutex = ZVK_MutexCreate();
    s->status_mutex = ZVK_MutexCreate();
    s->pcm = ZVK_QueueCreate(CLIENT_PCM_SLOTS, CLIENT_PCM_SLOT_SIZE);
    return s;
}

// Says goodbye unless the host did, joins the session's threads (they take no client lock),
// then frees the session and its connection.
void session_end(client_session *s) {
    s->running.store(0);
    if (!s->host_goodbye.load()) {
        control_out goodbye = control_goodbye(0);
        control_write(s->conn, &goodbye);
    }
    ZVK_ThreadDestroy(&s->streams[0].video_thread);
    ZVK_ThreadDestroy(&s->streams[1].video_thread);
    ZVK_ThreadDestroy(&s->msg_thread);
    ZVK_ThreadDestroy(&s->audio_thread);
    ZVK_QueueDestroy(&s->pcm);
    for (client_stream &st : s->streams) {
        // OpenGL objects are deleted only when their context is current on this thread;
        // otherwise they are left to it.
        ZVK_RendererDestroy(&st.renderer);
        ZVK_QueueDestroy(&st.frames);
        ZVK_MutexDestroy(&st.poll_mutex);
        ZVK_MutexDestroy(&st.render_mutex);
    }
    ZVK_MutexDestroy(&s->config_mutex);
    ZVK_MutexDestroy(&s->guest_mutex);
    ZVK_MutexDestroy(&s->status_mutex);
    // A VUD connection first waits (at most about 5 s) for what it sent to be acknowledged.
    conn_destroy(s->conn);
    ZVK_Free(s->guests);
    s->~client_session();
    ZVK_Free(s);
}

} // namespace

void (*client_connect_seam)(VobrinInstance *) = nullptr;
bool client_session_threads = true;

const signal_callbacks client_signal_callbacks = {
    nullptr,                 // on_connect
    client_on_signal_status, // on_status
    nullptr,                 // on_offer
    nullptr,                 // on_offer_cancel
    client_on_answer,        // on_answer
    client_on_candex,        // on_candex
    signal_on_sdk,           // on_sdk: the service's commands act on the host side
};

const nat_callbacks client_nat_callbacks = {
    client_on_candidate,
    client_on_connected,
    client_on_nat_failure,
};

void client_shutdown(VobrinInstance *in, int32_t code, bool take_lock) {
    if (take_lock) ZVK_RWLockWrite(in->client_lock);
    int32_t was = in->client_state;
    if (was == CLIENT_CONNECTING) queue_offer_cancel(in);
    nat_stop(in->client_nat);
    in->client_state = code;
    in->offer_pending = 0;
    if (code != 0) {
        client_session *s = in->client;
        // Told to stop by an earlier shutdown: that one reported the end already.
        if (ZVK_AtomicGet32(&in->client_signal->stop) == 0) {
            int32_t reported;
            if (s != nullptr)
                reported = session_end_code(s);
            else
                reported = code == INSTANCE_CLIENT_IDLE ? was : code;
            queue_client_disconnect(in, reported);
            // The thread sends what is queued before it ends; the next connect or the
            // destruction joins it.
            signal_stop(in->client_signal);
        }
        if (s != nullptr) {
            session_end(s);
            in->client = nullptr;
        }
    }
    if (take_lock) ZVK_RWLockUnlock(in->client_lock);
}

void client_on_signal_status(int32_t code, void *user) {
    VobrinInstance *in = instance_of(user);
    ZVK_RWLockWrite(in->client_lock);
    // While connected the session goes on without the signalling connection.
    if (in->client_state != CLIENT_CONNECTED) client_shutdown(in, code, false);
    ZVK_RWLockUnlock(in->client_lock);
}

void client_on_answer(const signal_answer *answer, void *user) {
    VobrinInstance *in = instance_of(user);
    ZVK_RWLockWrite(in->client_lock);
    // An answer for another attempt, or from another peer, is ignored before its version is
    // looked at: it must not make us offer again.
    if (in->offer_pending == 1 && in->client_state == CLIENT_CONNECTING &&
        strcmp(answer->attempt_id, in->attempt_id) == 0 && strcmp(answer->peer, in->peer_id) == 0) {
        if (answer->versions.ver_data != in->offered_version) {
            // The host speaks another data version: offer again in it, same attempt.
            in->offered_version = answer->versions.ver_data;
            send_text(in->client_signal, signal_msg_offer(&in->offer, in->offered_version));
        } else {
            if (answer->approved) {
                nat_context *nat = in->client_nat;
                ZVK_MutexLock(nat->mutex);
                if (nat_attempt *a = nat_find_attempt(nat, in->attempt_id))
                    a->versions = answer->versions;
                ZVK_MutexUnlock(nat->mutex);
                nat_begin_p2p(nat, in->attempt_id, in->client_port, &answer->creds, nullptr);
            } else {
                client_shutdown(in, NAT_REFUSED, false);
            }
            in->offer_pending = 0;
        }
    }
    ZVK_RWLockUnlock(in->client_lock);
}

void client_on_candex(const signal_candex *candex, void *user) {
    nat_add_candidate(instance_of(user)->client_nat, candex->attempt_id, candex->ip, candex->port,
                      candex->lan, candex->from_stun, candex->sync);
}

void client_on_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                         const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                         uint8_t sync, void *user) {
    send_text(instance_of(user)->client_signal,
              signal_msg_local_candex(ver_data, peer_id, attempt_id, address, port, lan, from_stun,
                                      sync));
}

void client_on_connected(VobrinGuest *, stream_conn *conn, void *user) {
    VobrinInstance *in = instance_of(user);
    ZVK_RWLockWrite(in->client_lock);
    if (in->client_state != CLIENT_CONNECTING) {
        // Shut down meanwhile: nothing will use the connection.
        ZVK_RWLockUnlock(in->client_lock);
        conn_destroy(conn);
        return;
    }
    client_session *s = session_create(in, conn);
    in->client = s;
    // The session's threads take no client lock: the shutdown joins them under it.
    if (client_session_threads) {
        s->audio_thread = ZVK_ThreadCreate(client_audio_thread, s);
        s->msg_thread = ZVK_ThreadCreate(client_msg_thread, s);
        for (uint8_t i = 0; i < 2; i++) {
            auto *arg = static_cast<client_video_arg *>(ZVK_Alloc(1, sizeof(client_video_arg)));
            arg->stream = i;
            arg->session = s;
            s->streams[i].video_thread = ZVK_ThreadCreate(client_video_thread, arg);
        }
    }
    queue_offer_cancel(in);
    nat_stop(in->client_nat);
    in->client_state = CLIENT_CONNECTED;
    in->offer_pending = 0;
    ZVK_RWLockUnlock(in->client_lock);
}

void client_on_nat_failure(VobrinGuest *, int32_t code, void *user) {
    client_shutdown(instance_of(user), code, true);
}

extern "C" {

VOBRIN_EXPORT int32_t VobrinClientConnect(VobrinInstance *instance,
                                          const VobrinClientConfig *config, const char *sessionID,
                                          const char *peerID) {
    if (instance == nullptr || sessionID == nullptr || peerID == nullptr)
        return VOBRIN_ERR_UNSUPPORTED;
    // The NAT object refuses an attempt of any other protocol, and nothing would then end it.
    int32_t protocol = config != nullptr ? config->protocol : VOBRIN_PROTO_VUD;
    if (protocol != VOBRIN_PROTO_VUD && protocol != VOBRIN_PROTO_SCTP)
        return VOBRIN_ERR_UNSUPPORTED;
    VobrinInstance *in = instance;

    // Threads of an earlier connection that were told to stop are joined without the client
    // lock, which their last callbacks may wait for. A disconnect between the join and the lock
    // may stop them again: then let go and join once more.
    zvk_mutex_guard connecting(in->client_connect_mutex);
    for (;;) {
        signal_join_stopped(in->client_signal);
        nat_join_stopped(in->client_nat);
        if (client_connect_seam != nullptr) client_connect_seam(in);
        ZVK_RWLockWrite(in->client_lock);
        if (in->client_state != INSTANCE_CLIENT_IDLE) {
            ZVK_RWLockUnlock(in->client_lock);
            return VOBRIN_ERR_BUSY;
        }
        if (!stopped_thread_left(in)) break;
        ZVK_RWLockUnlock(in->client_lock);
    }

    in->client_state = CLIENT_CONNECTING;
    ZVK_QueueDrain(in->client_events, nullptr);

    if (config != nullptr) {
        in->client_config = *config;
    } else {
        in->client_config = VobrinClientConfig{};
        in->client_config.video[0].decoderIndex = VOBRIN_DECODER_HARDWARE;
        in->client_config.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
        in->client_config.protocol = VOBRIN_PROTO_VUD;
    }
    char *secret = in->client_config.secret;
    secret[strnlen(secret, sizeof in->client_config.secret - 1)] = '\0';
    copy_bounded(in->peer_id, sizeof in->peer_id, peerID, sizeof in->peer_id - 1);

    uint32_t words[6];
    ZVK_RandomBytes(words, sizeof words);
    snprintf(in->attempt_id, sizeof in->attempt_id, "%08x-%08x-%08x-%08x-%08x-%08x", words[0],
             words[1], words[2], words[3], words[4], words[5]);

    signal_offer_req &offer = in->offer;
    offer = signal_offer_req{};
    dtls_material *material = nullptr;
    int32_t made = creds_create(&offer.creds, uint32_t(protocol), &material);
    if (made != 0) {
        // Nothing was started: the attempt ends here with the code.
        in->client_state = made;
        ZVK_RWLockUnlock(in->client_lock);
        return VOBRIN_OK;
    }

    signal_start(in->client_signal, sessionID, &client_signal_callbacks, in);
    nat_start(in->client_nat, &client_nat_callbacks, in);

    memcpy(offer.to, in->peer_id, sizeof offer.to);
    memcpy(offer.attempt_id, in->attempt_id, sizeof offer.attempt_id);
    memcpy(offer.secret, secret, sizeof offer.secret);
    offer.versions = kOfferVersions;
    offer.mode = protocol;

    if (!nat_add_attempt(in->client_nat, in->peer_id, in->attempt_id, protocol, &offer.creds,
                         nullptr, material))
        dtls_material_destroy(material);

    in->offer_pending = 1;
    in->offered_version = 1;
    send_text(in->client_signal, signal_msg_offer(&offer, in->offered_version));
    ZVK_RWLockUnlock(in->client_lock);
    return VOBRIN_OK;
}

VOBRIN_EXPORT void VobrinClientDisconnect(VobrinInstance *instance) {
    if (instance == nullptr) return;
    client_shutdown(instance, INSTANCE_CLIENT_IDLE, true);
}

VOBRIN_EXPORT int32_t VobrinClientGetStatus(VobrinInstance *instance, VobrinClientStatus *status) {
    if (instance == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    VobrinInstance *in = instance;
    ZVK_RWLockRead(in->client_lock);
    int32_t result = in->client_state;
    if (result == CLIENT_CONNECTED) {
        const client_session *s = in->client;
        if (s == nullptr) {
            result = VOBRIN_ERR_NOT_RUNNING;
        } else {
            if (status != nullptr) {
                zvk_mutex_guard guard(s->status_mutex);
                *status = s->status;
                status->decoder[0] = s->streams[0].decoder;
                status->decoder[1] = s->streams[1].decoder;
            }
            result = session_end_code(s);
        }
    }
    ZVK_RWLockUnlock(in->client_lock);
    return result;
}

} // extern "C"
