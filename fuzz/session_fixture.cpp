/*
 * Builds the long-lived client and host sessions that fuzz targets feed, and empties them between
 * inputs. Everything hangs off one instance: the getters create their object on first use and
 * return the same one later, so state carries over from input to input unless it is drained. A
 * guest is made with fuzz_host_guest, stepped by the target, then released with
 * fuzz_host_guest_end. The drains play the application's part, polling events and checking the
 * strings, buffers and stream numbers they find.
 */
#include "fuzz/session_fixture.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "CoreGraphics/cg_event_record.h"
#include "base/memory.h"
#include "base/queue.h"
#include "fuzz/fuzz_input.h"
#include "peer/conn.h"
#include "peer/signal.h"
#include "session/client/client.h"
#include "session/host/host_guest.h"
#include "session/host/host_msg_step.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

// Slot 0 holds the game session and slot 1 the desktop one; each stays null until
// fuzz_host_session is first asked for it.
host_session *g_host[2];

// A timeout of 0 takes just what is already queued. Each popped text belongs to the caller, hence
// the free.
void drain_signal(signal_client *c) {
    void *text = nullptr;
    while (ZVK_QueuePopPointer(c->queue, 0, &text, nullptr)) {
        FUZZ_CHECK(text != nullptr);
        ZVK_Free(text);
    }
}

// The buffer of an event's key: present when the event says so, of at least size bytes.
void take_buffer(VobrinInstance *in, uint32_t key, bool expected, uint64_t size) {
    auto *b = static_cast<const uint8_t *>(VobrinGetBuffer(in, key));
    FUZZ_CHECK(expected == (b != nullptr));
    if (b == nullptr) return;
    if (size != 0) {
        // Touching the last byte lets a memory checker catch a block shorter than size; volatile
        // keeps the unused read from being optimised away.
        volatile uint8_t last = b[size - 1];
        (void)last;
    }
    VobrinFree(const_cast<uint8_t *>(b));
}

} // namespace

VobrinInstance *fuzz_instance(void) {
    static VobrinInstance *inst = [] {
        VobrinConfig config{0, 0, 0};
        VobrinInstance *made = nullptr;
        const char *json = R"({"ssHost": "127.0.0.1", "ssPort": 1, "ssInsecure": true,)"
                           R"( "stunAddress": "127.0.0.1", "stunPort": 1, "hostMacOS": true})";
        FUZZ_CHECK(VobrinInit(0x50001, &config, json, &made) == 0);
        return made;
    }();
    return inst;
}

client_session *fuzz_client_session(void) {
    static client_session *session = [] {
        VobrinInstance *in = fuzz_instance();
        // Must come before client_on_connected, which builds the session: the targets run the
        // per-message steps themselves.
        client_session_threads = false;
        ZVK_RWLockWrite(in->client_lock);
        in->client_state = CLIENT_CONNECTING;
        in->client_config = VobrinClientConfig{};
        in->client_config.protocol = VOBRIN_PROTO_VUD;
        ZVK_RWLockUnlock(in->client_lock);
        client_on_connected(nullptr, conn_create(0, nullptr), in);
        FUZZ_CHECK(in->client != nullptr);
        drain_signal(in->client_signal);
        return in->client;
    }();
    return session;
}

host_session *fuzz_host_session(bool desktop) {
    VobrinInstance *in = fuzz_instance();
    host_session *&s = g_host[desktop ? 1 : 0];
    if (s == nullptr) {
        if (desktop) vobrin_cg_event_record(true);
        s = host_session_create(in, desktop ? VOBRIN_HOST_DESKTOP : VOBRIN_HOST_GAME,
                                host_config_defaults());
    }
    ZVK_RWLockWrite(in->host_lock);
    // Set on every call, not just the first, so that a target asking for the other mode finds
    // in->host pointing at that session.
    in->host = s;
    in->host_mode = s->mode;
    ZVK_RWLockUnlock(in->host_lock);
    return s;
}

host_msg_state *fuzz_host_guest(host_session *s, uint32_t id, uint8_t traits) {
    // Constructed in place in a ZVK_Alloc block, so plain delete cannot release it;
    // fuzz_host_guest_end does that by hand. Traits 0x05 give owner 1, gamepad 0, keyboard 1,
    // mouse 0.
    auto *g = new (ZVK_Alloc(1, sizeof(host_guest))) host_guest();
    g->guest.id = id;
    g->guest.userID = 1000 + id;
    g->guest.state = VOBRIN_GUEST_CONNECTING;
    g->guest.owner = traits & 1;
    g->guest.perms.gamepad = (traits >> 1) & 1;
    g->guest.perms.keyboard = (traits >> 2) & 1;
    g->guest.perms.mouse = (traits >> 3) & 1;
    snprintf(g->guest.name, sizeof g->guest.name, "guest %u", id);
    g->conn = conn_create(0, nullptr);
    return host_msg_state_create(s, g);
}

void fuzz_host_guest_end(host_msg_state *t) {
    // Runs first, while state and guest both still exist; t is freed last because t->guest is read
    // from it.
    host_msg_finish(t);
    t->guest->~host_guest();
    ZVK_Free(t->guest);
    ZVK_Free(t);
}

void fuzz_client_drain(void) {
    VobrinInstance *in = fuzz_instance();
    client_session *s = fuzz_client_session();
    VobrinClientEvent ev;
    while (VobrinClientPollEvents(in, 0, &ev)) {
        if (ev.type == VOBRIN_CLIENT_EVENT_CURSOR) {
            const VobrinCursor &c = ev.u.cursor.cursor;
            FUZZ_CHECK(c.stream <= 1);
            // An image update of size 0 comes without a buffer, so null is expected then.
            take_buffer(in, ev.u.cursor.key, c.imageUpdate == 1 && c.size != 0, c.size);
        } else if (ev.type == VOBRIN_CLIENT_EVENT_USER_DATA) {
            auto *text = static_cast<char *>(VobrinGetBuffer(in, ev.u.userData.key));
            FUZZ_CHECK(text != nullptr);
            volatile size_t length = strlen(text); // within its buffer
            (void)length;
            VobrinFree(text);
        }
    }
    VobrinGuest *guests = nullptr;
    uint32_t count = VobrinClientGetGuests(in, &guests);
    for (uint32_t i = 0; i < count; i++)
        FUZZ_CHECK(memchr(guests[i].name, 0, sizeof guests[i].name) != nullptr);
    VobrinFree(guests);
    for (client_stream &st : s->streams)
        ZVK_QueueDrain(st.frames, nullptr);
    drain_signal(in->client_signal);
}

void fuzz_host_drain(void) {
    VobrinInstance *in = fuzz_instance();
    VobrinHostEvent ev;
    while (VobrinHostPollEvents(in, 0, &ev)) {
        FUZZ_CHECK(memchr(ev.guest.name, 0, sizeof ev.guest.name) != nullptr);
        if (ev.type == VOBRIN_HOST_EVENT_USER_DATA) {
            auto *text = static_cast<char *>(VobrinGetBuffer(in, ev.u.userData.key));
            FUZZ_CHECK(text != nullptr);
            volatile size_t length = strlen(text); // within its buffer
            (void)length;
            VobrinFree(text);
        }
    }
    VobrinMessage m;
    VobrinGuest g;
    while (VobrinHostPollInput(in, 0, &g, &m)) {
    }
    (void)vobrin_cg_event_take_recorded();
    drain_signal(in->host_signal);
}
