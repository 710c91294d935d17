#pragma once
// A guest on an in-memory link handed to a running host, speaking for itself on channel 0.
#include <stdio.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "guest_speaker.h"
#include "mem_link.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "include/vobrin.h"

namespace hosttest {

// One guest on an in-memory link, speaking for itself.
struct MemGuest {
    MemLink link;
    GuestSpeaker speaker{link.guest_conn()};
    VobrinGuest record{};
    explicit MemGuest(uint32_t id) {
        record.id = id;
        record.userID = 1000 + id;
        record.state = VOBRIN_GUEST_CONNECTING;
        record.perms = {1, 1, 1, 0};
        snprintf(record.name, sizeof record.name, "guest %u", id);
    }
    void hand_to(VobrinInstance *host) { host_on_nat_connection(&record, link.host_conn(), host); }
    // Joined once the host says its mode.
    bool join(int32_t flags = 1, int32_t container = 0) {
        return speaker.join(flags, 0, 0, container) == 0 && speaker.wait(CONTROL_HOST_MODE);
    }
    int32_t send(const control_out &m) { return speaker.send(m); }
    // The goodbye the host sent last, or 1 when none came before the end.
    int32_t goodbye_code() {
        speaker.read_to_end();
        std::vector<HostMessage> g = speaker.seen(CONTROL_GOODBYE);
        return g.empty() ? 1 : int32_t(g.back().header.a);
    }
};

// A test's guests, kept until it clears them.
struct MemGuests {
    std::vector<std::unique_ptr<MemGuest>> all;
    // A new guest handed to the host, not joined yet.
    MemGuest *handed(VobrinInstance *host, uint32_t id) {
        all.push_back(std::make_unique<MemGuest>(id));
        all.back()->hand_to(host);
        return all.back().get();
    }
    MemGuest *joined(VobrinInstance *host, uint32_t id, int32_t flags = 1, int32_t container = 0) {
        MemGuest *g = handed(host, id);
        EXPECT_TRUE(g->join(flags, container)) << "guest " << id << " did not join";
        return g;
    }
    void clear() { all.clear(); }
};

} // namespace hosttest
