#include "session/host/host_guest.h"

#include "base/memory.h"
#include "session/host/host_session.h"

uint32_t host_session_copy_guests(host_session *s, VobrinGuest **out) {
    if (out == nullptr) return uint32_t(s->joined_count.load());
    *out = nullptr;
    uint32_t count = 0;
    host_guests_guard guests(s);
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
        auto *g = static_cast<host_guest *>(node->value);
        if (g->end_code.load() != 0) continue;
        *out = static_cast<VobrinGuest *>(ZVK_Realloc(*out, count + 1, sizeof(VobrinGuest)));
        (*out)[count++] = g->guest;
    }
    return count;
}
