// Texts the signalling service relays, into the dispatcher with callbacks that check every
// record they receive. "sdk" payloads go on into the remote commands, on an instance whose host
// session was made without the network and has two listed guests.
#include <string.h>

#include <string>

#include "base/memory.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/session_fixture.h"
#include "peer/signal.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/host/host_msg_step.h"

namespace {

#define TERMINATED(field) FUZZ_CHECK(memchr((field), 0, sizeof(field)) != nullptr)

void check_creds(const ice_creds &c) {
    TERMINATED(c.ice_ufrag);
    TERMINATED(c.ice_pwd);
    TERMINATED(c.fingerprint);
}

void on_offer(const signal_offer *o, void *) {
    TERMINATED(o->from);
    TERMINATED(o->attempt_id);
    TERMINATED(o->guest.name);
    TERMINATED(o->guest.externalID);
    check_creds(o->creds);
}

void on_cancel(const signal_cancel *c, void *) {
    TERMINATED(c->from);
    TERMINATED(c->attempt_id);
}

void on_answer(const signal_answer *a, void *) {
    TERMINATED(a->peer);
    TERMINATED(a->attempt_id);
    if (a->approved) check_creds(a->creds);
}

void on_candex(const signal_candex *c, void *) {
    TERMINATED(c->peer);
    TERMINATED(c->attempt_id);
    TERMINATED(c->ip);
}

void on_sdk(const ZVK_JSONValue *payload, void *) {
    FUZZ_CHECK(payload != nullptr);
    signal_on_sdk(payload, fuzz_instance());
}

// A guest joined as its message thread would join it.
host_msg_state *joined_guest(host_session *s, uint32_t id) {
    host_msg_state *t = fuzz_host_guest(s, id, 0x0F);
    control_settings settings{};
    settings.flags = 1;
    char *json = control_settings_json(&settings);
    control_out m = control_stream_settings(json);
    std::basic_string<uint8_t> bytes(m.head, m.head_len);
    bytes.append(m.body, m.body_len);
    host_msg_step(t, bytes.data(), uint32_t(bytes.size()));
    ZVK_Free(json);
    return t;
}

constexpr signal_callbacks kCallbacks = {nullptr,   nullptr,   on_offer, on_cancel,
                                         on_answer, on_candex, on_sdk};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // Both roles' clients: the first byte chooses one; the rest is the text.
    signal_client *client =
        signal_create(data[0] & 1 ? "host" : "client", "127.0.0.1", 1, true, nullptr);
    client->callbacks = kCallbacks;
    host_session *host = fuzz_host_session(false);
    host_msg_state *guests[2] = {joined_guest(host, 1), joined_guest(host, 2)};
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    int32_t close_code = -1;
    int32_t rc = signal_event_dispatch(client, text.c_str(), &close_code);
    FUZZ_CHECK(rc == 0 || rc == SIGNAL_ERR_MESSAGE || rc == SIGNAL_ERR_VERSION);
    signal_destroy(&client); // drops a refusal it queued
    for (host_msg_state *g : guests)
        fuzz_host_guest_end(g);
    fuzz_host_drain();
    return 0;
}
