#pragma once
// What the client's calls on an established session share: the client lock held for reading
// over the call, and waits for the frame, PCM and event queues that give way to a disconnect.
#include <math.h>
#include <stdint.h>

#include "base/rwlock.h"
#include "base/time.h"
#include "session/client/client.h"
#include "session/instance.h"

// A wait waits in slices of at most this, so that a waiting disconnect is seen.
constexpr int32_t kClientPollSliceMs = 100;

// The client lock for reading for the call's whole duration, and the session while it exists.
struct client_call {
    VobrinInstance *in;
    client_session *s = nullptr;
    explicit client_call(VobrinInstance *instance) : in(instance) {
        if (in == nullptr) return;
        ZVK_RWLockRead(in->client_lock);
        s = in->client;
    }
    ~client_call() {
        if (in != nullptr) ZVK_RWLockUnlock(in->client_lock);
    }
    client_call(const client_call &) = delete;
    client_call &operator=(const client_call &) = delete;
};

// Waits for take() in slices; false once the time-out passed or a caller waits to take the
// client lock for writing (a negative time-out has no limit otherwise).
template <typename Take> bool client_poll_wait(VobrinInstance *in, int32_t timeout_ms, Take take) {
    if (timeout_ms == 0) return take(0);
    uint64_t start = ZVK_GetTime();
    for (;;) {
        int32_t slice = kClientPollSliceMs;
        if (timeout_ms > 0) {
            float left = float(timeout_ms) - ZVK_TimeDiff(start, ZVK_GetTime());
            if (left <= 0) return false;
            if (left < float(slice)) slice = int32_t(ceilf(left));
        }
        if (take(slice)) return true;
        if (zvk_rwlock_waiting_writers(in->client_lock) > 0) return false;
    }
}
