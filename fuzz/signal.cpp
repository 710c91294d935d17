// Texts the signalling service relays, into the dispatcher with callbacks that check every
// record they receive.
#include <string.h>

#include <string>

#include "fuzz/fuzz_input.h"
#include "peer/signal.h"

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
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    int32_t close_code = -1;
    int32_t rc = signal_event_dispatch(client, text.c_str(), &close_code);
    FUZZ_CHECK(rc == 0 || rc == SIGNAL_ERR_MESSAGE || rc == SIGNAL_ERR_VERSION);
    signal_destroy(&client); // drops a refusal it queued
    return 0;
}
