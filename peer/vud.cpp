/*
 * Carries messages over UDP in order, on several independent channels, resending what gets lost.
 * vud_write cuts a message into fragments, stores them in the send ring and sends them; the
 * transport's thread resends from that ring until the peer acknowledges, and fills the receive
 * ring from which vud_read puts messages together. Control packets carry, for every channel, the
 * point below which all fragments have arrived, and that point moves the sender's window on. Slots
 * pass between threads by their state flag, while the mutexes serve sleeping and waking. A
 * non-zero end_code stops the thread and makes reads and writes return it.
 */
#include "peer/vud.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "base/memory.h"
#include "base/system.h"
#include "base/time.h"
#include "peer/sdk_log.h"

namespace {

constexpr uint32_t kFragment = VUD_FRAGMENT_SIZE;
constexpr uint32_t kSlots = VUD_RING_SLOTS;
constexpr uint32_t kControlPlain = VUD_INNER_HEADER + 16;
// Per channel, the number of parked or resent fragments at which a retransmission pass stops, and
// at which vud_write starts to park new ones.
constexpr uint32_t kPassBudget = 100;
// Positive, so vud_thread_tick runs the silence check for it but logs nothing.
constexpr int32_t kEventIdle = 2000;

using thread_state = vud_thread_state;

uint64_t fragments_for(uint64_t total) {
    // The 4 extra bytes are the length that precedes a message in its first fragment, so a message
    // of kFragment - 4 bytes takes one fragment and one byte more takes two. The sum is 64-bit so
    // that a total near 4 GiB does not wrap to a small count.
    return (total + 4 + kFragment - 1) / kFragment;
}

void put_be32(uint8_t *p, uint32_t v) {
    v = ZVK_HostToBE32(v);
    memcpy(p, &v, 4);
}

uint32_t get_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ZVK_BEToHost32(v);
}

void put_inner_header(uint8_t *p, uint8_t kind, uint8_t channel, uint32_t seq) {
    p[0] = 1;
    p[1] = kind;
    p[2] = channel;
    put_be32(p + 3, seq);
}

// At most one failure line per transport every 2 s, whoever failed.
void log_failure(vud_transport *t, const char *where, int line, int32_t code) {
    uint64_t now = ZVK_GetTime();
    uint64_t last = t->last_fail_log_time.load();
    if (ZVK_TimeDiff(last, now) <= 2000.0f) return;
    if (!t->last_fail_log_time.compare_exchange_strong(last, now)) return;
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", where, line, code);
}

int32_t send_plain(vud_transport *t, const uint8_t *plain, uint32_t len, int context) {
    int32_t r = vud_write_packet(&t->crypto, t->socket, plain, len, &t->peer, &t->path, context);
    if (r <= 0) log_failure(t, "vud_write_packet", 293, r);
    return r;
}

// Ends the transport unless it has already ended; returns the code it ended with.
int32_t end_transport(vud_transport *t, int32_t code) {
    int32_t expected = 0;
    // A failed exchange leaves the stored code in expected, so the first reason to end wins and
    // later callers report that one.
    if (t->end_code.compare_exchange_strong(expected, code)) return code;
    return expected;
}

void send_control(vud_transport *t, const thread_state *st, uint8_t kind, uint8_t channel,
                  uint32_t seq) {
    uint8_t plain[kControlPlain];
    put_inner_header(plain, kind, channel, seq);
    // The receive points of all channels go into each control packet, so a lost acknowledgement is
    // made good by the next packet, whichever channel that one is for.
    for (uint32_t k = 0; k < VUD_CHANNELS; k++)
        put_be32(plain + VUD_INNER_HEADER + 4 * k, st->cum[k]);
    send_plain(t, plain, sizeof plain, 0);
    t->last_control_time = ZVK_GetTime();
    t->acks_current.store(1);
}

// Returns 0, or VUD_END_PROTOCOL for an authentic fragment that no honest sender makes.
int32_t receive_data(vud_transport *t, thread_state *st, const vud_packet &p) {
    uint8_t c = p.channel;
    vud_channel &ch = t->channels[c];
    uint32_t s = p.seq;
    // Beyond the receive window the slot still belongs to an older fragment; storing it there
    // would hand the reader the wrong bytes.
    if (p.payload_len > kFragment || s >= st->cum[c] + kSlots) {
        ch.dropped.fetch_add(1, std::memory_order_relaxed);
        return VUD_END_PROTOCOL;
    }
    vud_slot &slot = ch.recv_ring[s % kSlots];
    // cum is the first fragment still missing, so a lower number is a duplicate. A taken slot
    // holds either this same fragment or an older one the reader has not consumed; in the second
    // case the newcomer is dropped unacknowledged and comes again by retransmission.
    if (s < st->cum[c] || slot.state.load(std::memory_order_acquire) != 0) {
        ch.dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (p.payload_len) memcpy(slot.data, p.payload, p.payload_len);
    slot.length = static_cast<int32_t>(p.payload_len);
    slot.state.store(1, std::memory_order_release);
    if (st->high[c] < s + 1) st->high[c] = s + 1;

    if (s == st->cum[c]) {
        uint32_t cum = st->cum[c];
        // With cum at 5 and fragments 6 and 7 stored, the arrival of 5 moves cum to 8. The bound
        // by high keeps the walk from going round the ring: when every slot holds an unread
        // fragment, the states alone would never stop it.
        while (cum < st->high[c] &&
               ch.recv_ring[cum % kSlots].state.load(std::memory_order_acquire) != 0)
            cum++;
        st->cum[c] = cum;
        ch.recv_ready.store(cum, std::memory_order_release);
        // recv_cum changes under the mutex because wait_received tests it under the same mutex
        // before sleeping; otherwise the wake could fall between that test and the wait.
        ZVK_MutexLock(ch.recv_mutex);
        ch.recv_cum.store(cum, std::memory_order_release);
        if (ch.reader_target != 0 && ch.reader_target <= cum) ZVK_CondWake(ch.recv_cond);
        ZVK_MutexUnlock(ch.recv_mutex);
    }

    // The next fragment of this channel is checked against the following slot's state, last
    // written by the reader on another core: fetch it now rather than stall on it then.
    __builtin_prefetch(&ch.recv_ring[(s + 1) % kSlots].state, 1);

    // With cum at 5, fragment 7 passes as mild reordering and 8 counts as a gap. A gap is reported
    // at once so that the peer resends early; other acknowledgements wait until 10 ms have passed
    // since the last control packet, and the cumulative points cover the fragments in between.
    bool gap = s > st->cum[c] + 2;
    t->acks_current.store(0);
    if (gap || ZVK_TimeDiff(t->last_control_time, ZVK_GetTime()) >= 10.0f)
        send_control(t, st, gap ? VUD_ACK_GAP : VUD_ACK, c, s);
    return 0;
}

// ACK, ACK with GAP and KEEPALIVE. Points above what was sent, or an acknowledgement of a
// fragment never sent, come from no honest peer: the whole packet is dropped so that no
// unacknowledged slot is released.
int32_t receive_ack(vud_transport *t, thread_state *st, const vud_packet &p) {
    if (p.payload_len < 16) return VUD_END_PROTOCOL;
    uint32_t points[VUD_CHANNELS];
    for (uint32_t k = 0; k < VUD_CHANNELS; k++) {
        points[k] = get_be32(p.payload + 4 * k);
        if (points[k] > t->channels[k].next_seq.load(std::memory_order_acquire))
            return VUD_END_PROTOCOL;
    }
    uint8_t c = p.channel;
    vud_channel &ch = t->channels[c];
    if (p.kind & VUD_ACK) {
        if (p.seq >= ch.next_seq.load(std::memory_order_acquire)) return VUD_END_PROTOCOL;
        vud_slot &slot = ch.send_ring[p.seq % kSlots];
        // A number below applied may belong to a slot the writer has since reused for a later
        // fragment, so it is ignored. Clearing the state stops the resending, but the slot is
        // reused only once the cumulative point has passed it, since the window depends on that
        // alone.
        if (p.seq >= st->applied[c] && slot.state.load(std::memory_order_acquire) != 0) {
            float sample = ZVK_TimeDiff(slot.first_send_time, ZVK_GetTime());
            if (sample < 0) sample = 0;
            // A moving average in microseconds from a sample in milliseconds: 100000 with a 20 ms
            // sample becomes 90000 + 2000 = 92000. The sample runs from the first send, so a
            // resent fragment counts its whole delay.
            double rtt = 0.9 * t->rtt_us.load() + 0.1 * sample * 1000.0;
            t->rtt_us.store(static_cast<uint32_t>(std::min(rtt, 4.0e9)));
            slot.state.store(0, std::memory_order_release);
        }
        if (p.kind & VUD_GAP_BIT) {
            st->gap = true;
            st->gap_channel = c;
            st->gap_seq = p.seq;
        }
    }
    for (uint32_t k = 0; k < VUD_CHANNELS; k++) {
        // Control packets can overtake each other, so a lower point is an old one and must not
        // pull the window back.
        if (points[k] <= st->applied[k]) continue;
        vud_channel &kc = t->channels[k];
        st->applied[k] = points[k];
        kc.peer_ack.store(points[k], std::memory_order_release);
        ZVK_MutexLock(kc.send_mutex);
        // The window ends one ring length past the peer's receive point, so a slot is refilled
        // only after its old fragment has arrived there. The mutex pairs with the second test in
        // vud_write, which would otherwise miss the wake.
        kc.window_end.store(points[k] + kSlots, std::memory_order_release);
        if (kc.writer_target != 0 && kc.writer_target <= points[k] + kSlots)
            ZVK_CondWake(kc.send_cond);
        ZVK_MutexUnlock(kc.send_mutex);
    }
    return 0;
}

int32_t receive_packet(vud_transport *t, thread_state *st, const vud_packet &p) {
    if (p.kind & (VUD_ACK | VUD_KEEPALIVE)) return receive_ack(t, st, p);
    if (p.kind & VUD_DATA) return receive_data(t, st, p);
    return 0;
}

void retransmit_send(vud_transport *t, vud_slot &slot, uint64_t now) {
    slot.last_send_time = now;
    slot.parked = 0;
    send_plain(t, slot.data, static_cast<uint32_t>(slot.length), 0);
}

void retransmission_pass(vud_transport *t, const thread_state *st) {
    uint64_t now = ZVK_GetTime();
    uint32_t rtt_ms = t->rtt_us.load() / 1000;
    for (uint8_t c = 0; c < VUD_CHANNELS; c++) {
        vud_channel &ch = t->channels[c];
        uint32_t end = ch.next_seq.load(std::memory_order_acquire);
        uint32_t counted = 0;
        for (uint32_t s = st->applied[c]; s < end && counted < kPassBudget; s++) {
            vud_slot &slot = ch.send_ring[s % kSlots];
            if (slot.state.load(std::memory_order_acquire) == 0) continue;
            if (slot.parked) {
                // A parked fragment leaves here for the first time, so its round trip starts now
                // and not when vud_write stored it.
                slot.first_send_time = now;
                counted++;
                slot.last_send_time = now;
                slot.parked = 0;
                int32_t r = send_plain(t, slot.data, static_cast<uint32_t>(slot.length), 0);
                if (r > 0) {
                    ch.bytes_sent.fetch_add(static_cast<uint32_t>(slot.length),
                                            std::memory_order_relaxed);
                    ch.packets_sent.fetch_add(1, std::memory_order_relaxed);
                }
            } else if (st->gap && st->gap_channel == c && s < st->gap_seq &&
                       !slot.fast_retransmitted) {
                // Each fragment gets one early resend, and only if it lies below the one whose
                // arrival revealed the gap; after that the timer alone resends it.
                slot.fast_retransmitted = 1;
                ch.fast_retransmits.fetch_add(1, std::memory_order_relaxed);
                retransmit_send(t, slot, now);
            } else {
                // At a round trip of 100 ms the first resend is due after more than 230 ms and the
                // second 430 ms after that; at 10 ms the lower clamp makes the first 80 ms. The
                // cap holds the longest wait to 1030 ms.
                uint64_t wait = std::clamp<uint64_t>(2ull * (slot.retries + 1) * rtt_ms, 50, 1000);
                if (ZVK_TimeDiff(slot.last_send_time, now) > static_cast<float>(wait + 30)) {
                    slot.retries++;
                    ch.timed_retransmits.fetch_add(1, std::memory_order_relaxed);
                    retransmit_send(t, slot, now);
                }
            }
            if (slot.fast_retransmitted || slot.retries > 0) counted++;
        }
        ch.troubled.store(counted, std::memory_order_release);
    }
}

// Datagrams to take the polling way after a look found the queue empty.
constexpr uint32_t kPollFirst = 8;

// Waits until the cumulative receive point of ch reaches target: once, for at most timeout_ms.
bool wait_received(vud_channel &ch, uint32_t target, int32_t timeout_ms) {
    if (ch.recv_cum.load(std::memory_order_acquire) >= target) return true;
    if (timeout_ms <= 0) return false;
    ZVK_MutexLock(ch.recv_mutex);
    if (ch.recv_cum.load(std::memory_order_acquire) < target) {
        // There is one target per channel, so a channel can have only one waiting reader at a
        // time.
        ch.reader_target = target;
        ZVK_CondWait(ch.recv_cond, ch.recv_mutex, timeout_ms);
        ch.reader_target = 0;
    }
    bool ok = ch.recv_cum.load(std::memory_order_acquire) >= target;
    ZVK_MutexUnlock(ch.recv_mutex);
    return ok;
}

} // namespace

int32_t vud_create_unthreaded(int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                              const char *local_pwd, const char *host_fingerprint, vud_role role,
                              vud_transport **out) {
    void *mem = ZVK_Alloc(1, sizeof(vud_transport));
    auto *t = new (mem) vud_transport();
    int32_t err = vud_crypto_init(&t->crypto, host_fingerprint ? host_fingerprint : "", role);
    if (err != 0) {
        // On failure *out is not written and the socket stays open with the caller; after success
        // vud_destroy closes it.
        t->~vud_transport();
        ZVK_Free(mem);
        return err;
    }
    if (peer) t->peer = *peer;
    if (path) t->path = *path;
    snprintf(t->local_pwd, sizeof t->local_pwd, "%s", local_pwd ? local_pwd : "");
    t->socket = sock;
    t->fragment_size = kFragment;
    t->last_fail_log_time.store(ZVK_GetTime());
    t->rtt_us.store(100000);
    for (vud_channel &ch : t->channels) {
        vud_adapt_init(&ch);
        // Zeroed memory is a ring of free slots; its pages are only touched as the rings fill.
        ch.send_ring = static_cast<vud_slot *>(ZVK_Alloc(kSlots, sizeof(vud_slot)));
        ch.send_cond = ZVK_CondCreate();
        ch.send_mutex = ZVK_MutexCreate();
        ch.send_slots = kSlots;
        ch.window_end.store(kSlots);
        ch.recv_ring = static_cast<vud_slot *>(ZVK_Alloc(kSlots, sizeof(vud_slot)));
        ch.recv_cond = ZVK_CondCreate();
        ch.recv_mutex = ZVK_MutexCreate();
        ch.recv_slots = kSlots;
    }
    *out = t;
    return 0;
}

int32_t vud_create(int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                   const char *local_pwd, const char *host_fingerprint, vud_role role,
                   vud_transport **out) {
    int32_t err = vud_create_unthreaded(sock, peer, path, local_pwd, host_fingerprint, role, out);
    if (err == 0) (*out)->thread = ZVK_ThreadCreate(vud_thread, *out);
    return err;
}

int32_t vud_read(vud_transport *t, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                 int32_t timeout_ms) {
    if (t == nullptr) return VUD_END_DESTROYED;
    if (int32_t end = t->end_code.load()) return end;
    if (channel >= VUD_CHANNELS) return VUD_ERR_CHANNEL;
    vud_channel &ch = t->channels[channel];
    uint32_t rs = ch.read_seq.load(std::memory_order_relaxed);

    // There are two waits, since the length is known only from the first fragment, and each may
    // take the full timeout_ms. A timeout or a dst that is too small consumes nothing: the next
    // call finds the same message, and once the first fragment is in, *len tells the size to
    // provide.
    if (!wait_received(ch, rs + 1, timeout_ms)) {
        if (int32_t end = t->end_code.load()) return end;
        return VUD_TIMEOUT;
    }
    const vud_slot &first = ch.recv_ring[rs % kSlots];
    // A first fragment too short for its length, a zero length or one beyond the ring can only
    // come from a broken peer; reading on would stall or spin the reader.
    if (first.length < 4) return end_transport(t, VUD_END_PROTOCOL);
    uint32_t total = get_be32(first.data);
    if (len) *len = total;
    uint64_t f = fragments_for(total);
    if (total == 0 || f > kSlots) return end_transport(t, VUD_END_PROTOCOL);
    if (total > size) return VUD_ERR_TOO_SMALL;

    if (!wait_received(ch, rs + static_cast<uint32_t>(f), timeout_ms)) {
        if (int32_t end = t->end_code.load()) return end;
        return VUD_TIMEOUT;
    }
    // Every fragment but the last is full, and together they make exactly total bytes.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < f; i++) {
        const vud_slot &slot = ch.recv_ring[(rs + i) % kSlots];
        if (i + 1 < f && slot.length != static_cast<int32_t>(kFragment))
            return end_transport(t, VUD_END_PROTOCOL);
        sum += static_cast<uint32_t>(slot.length);
    }
    // As total is no larger than size, this also ensures that the copy below fits into dst. All
    // checks come before the first slot is released.
    if (sum != uint64_t{total} + 4) return end_transport(t, VUD_END_PROTOCOL);

    uint32_t out = 0;
    for (uint32_t i = 0; i < f; i++) {
        vud_slot &slot = ch.recv_ring[(rs + i) % kSlots];
        uint32_t skip = i == 0 ? 4 : 0;
        uint32_t n = static_cast<uint32_t>(slot.length) - skip;
        memcpy(dst + out, slot.data + skip, n);
        out += n;
        // The slot is given back only after its bytes are copied, as the thread may store a later
        // fragment in it at once.
        slot.state.store(0, std::memory_order_release);
        ch.read_seq.store(rs + i + 1, std::memory_order_release);
    }
    return VUD_OK;
}

int32_t vud_write(vud_transport *t, uint8_t channel, const uint8_t *header, uint32_t header_len,
                  const uint8_t *body, uint32_t body_len, int32_t timeout_ms) {
    if (t == nullptr) return VUD_END_DESTROYED;
    if (int32_t end = t->end_code.load()) return end;
    if (channel >= VUD_CHANNELS) return VUD_ERR_CHANNEL;
    vud_channel &ch = t->channels[channel];
    uint32_t h = header ? header_len & 0xFF : 0;
    uint64_t total = uint64_t{h} + body_len;
    uint64_t f = fragments_for(total);
    // More fragments than the ring holds would never fit the window.
    if (f > kSlots) return VUD_TIMEOUT;
    uint32_t ns = ch.next_seq.load(std::memory_order_relaxed);
    // One past the last number: three fragments from 10 take 10 to 12 and need a window end of at
    // least 13.
    uint32_t need = ns + static_cast<uint32_t>(f);
    if (need > ch.window_end.load(std::memory_order_acquire)) {
        if (timeout_ms <= 0) return VUD_TIMEOUT;
        ZVK_MutexLock(ch.send_mutex);
        if (need > ch.window_end.load(std::memory_order_acquire)) {
            ch.writer_target = need;
            ZVK_CondWait(ch.send_cond, ch.send_mutex, timeout_ms);
            ch.writer_target = 0;
        }
        bool ok = need <= ch.window_end.load(std::memory_order_acquire);
        ZVK_MutexUnlock(ch.send_mutex);
        if (int32_t end = t->end_code.load()) return end;
        if (!ok) return VUD_TIMEOUT;
    }
    // The window probe: a length without a body only asks whether it would fit.
    if ((body == nullptr && body_len > 0) || total == 0) return VUD_OK;

    uint64_t now = ZVK_GetTime();
    // When the last pass found the channel troubled, new fragments are only stored here, and
    // retransmission_pass sends them, a limited number per pass, so that a struggling path is not
    // loaded further.
    bool park = ch.troubled.load(std::memory_order_acquire) >= kPassBudget;
    uint32_t body_done = 0;
    for (uint32_t i = 0; i < f; i++) {
        uint32_t seq = ns + i;
        vud_slot &slot = ch.send_ring[seq % kSlots];
        uint8_t *p = slot.data;
        put_inner_header(p, VUD_DATA, channel, seq);
        uint32_t used = VUD_INNER_HEADER;
        if (i == 0) {
            put_be32(p + used, static_cast<uint32_t>(total));
            used += 4;
            if (h) memcpy(p + used, header, h);
            used += h;
        }
        // The first fragment gives up 4 + h bytes of its room to the length and the header. Every
        // fragment but the last is filled to kFragment, which vud_read insists on.
        uint32_t room = VUD_INNER_HEADER + kFragment - used;
        uint32_t n = std::min(room, body_len - body_done);
        if (n) memcpy(p + used, body + body_done, n);
        body_done += n;
        used += n;
        slot.length = static_cast<int32_t>(used);
        slot.first_send_time = now;
        slot.last_send_time = now;
        slot.parked = park ? 1 : 0;
        slot.fast_retransmitted = 0;
        slot.retries = 0;
        // Published before its first send, so an acknowledgement that overtakes this writer
        // finds the slot and never moves the peer's point past next_seq.
        slot.state.store(1, std::memory_order_release);
        ch.next_seq.store(seq + 1, std::memory_order_release);
        if (!park) {
            // A failed send is no error for the caller: the slot is already published, and the
            // timer in retransmission_pass sends it again.
            int32_t r = send_plain(t, p, used, 2 + channel);
            if (r > 0) {
                ch.bytes_sent.fetch_add(used, std::memory_order_relaxed);
                ch.packets_sent.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    return VUD_OK;
}

void vud_destroy(vud_transport *t) {
    if (t == nullptr) return;
    // The thread sees the code at its next cycle, after a poll of at most 30 ms, and must be gone
    // before what it uses is freed. No vud_read or vud_write may still be running either, since
    // their mutexes and rings go as well.
    t->end_code.store(VUD_END_DESTROYED);
    ZVK_ThreadDestroy(&t->thread);
    for (vud_channel &ch : t->channels) {
        ZVK_CondDestroy(&ch.send_cond);
        ZVK_MutexDestroy(&ch.send_mutex);
        ZVK_Free(ch.send_ring);
        ZVK_CondDestroy(&ch.recv_cond);
        ZVK_MutexDestroy(&ch.recv_mutex);
        ZVK_Free(ch.recv_ring);
    }
    vud_crypto_free(&t->crypto);
    if (t->socket != -1) {
        shutdown(t->socket, SHUT_RDWR);
        close(t->socket);
    }
    t->~vud_transport();
    ZVK_Free(t);
}

intptr_t vud_thread(void *opaque) {
    auto *t = static_cast<vud_transport *>(opaque);
    thread_state st{};
    uint64_t start = ZVK_GetTime();
    t->last_control_time = start;
    t->last_receive_time.store(start);
    uint8_t dgram[VUD_MAX_RECORD];
    uint8_t plain[VUD_MAX_RECORD];
    bool received = false;   // the previous cycle took a datagram: more are likely queued
    uint32_t poll_first = 0; // datagrams to take the polling way after the queue ran dry
    while (t->end_code.load() == 0) {
        int32_t event;
        // After a datagram, look for the next one before polling: a poll that would return at
        // once costs a system call per datagram under load. When datagrams only trickle in,
        // that look finds nothing and is itself the extra call: poll first for a while.
        bool look = received && poll_first == 0;
        if (received && poll_first > 0) poll_first--;
        int32_t n = look ? path_recvmsg(t->socket, dgram, sizeof dgram) : PATH_WOULD_BLOCK;
        if (look && n == PATH_WOULD_BLOCK) poll_first = kPollFirst;
        // Stays 1 when the poll is skipped, so that a datagram taken by the look is handled below
        // like one a poll announced.
        int ready = 1;
        if (n == PATH_WOULD_BLOCK) {
            pollfd p{t->socket, POLLIN, 0};
            // The 30 ms limit also keeps keepalives and resends going while nothing arrives.
            ready = poll(&p, 1, 30);
            if (ready > 0) n = path_recvmsg(t->socket, dgram, sizeof dgram);
        }
        received = false;
        if (ready == 0) {
            event = kEventIdle;
        } else if (ready < 0) {
            event = -800000 - errno;
            zvk_sleep_ms(1);
        } else {
            if (n <= 0) {
                event = n;
            } else {
                received = true;
                event = vud_thread_receive(t, &st, dgram, static_cast<uint32_t>(n), plain);
            }
        }
        vud_thread_tick(t, &st, event);
    }
    return 0;
}

int32_t vud_thread_receive(vud_transport *t, vud_thread_state *st, const uint8_t *dgram,
                           uint32_t len, uint8_t *plain) {
    vud_packet packet{};
    int32_t event = vud_open(&t->crypto, t->socket, dgram, len, plain, &packet, t->local_pwd,
                             &t->peer, &t->path);
    if (event == VUD_STUN) {
        event = kEventIdle;
    } else if (event == 0) {
        // Only packets that vud_open accepts count as a sign of life; STUN traffic does not hold
        // off the silence limit.
        t->last_receive_time.store(ZVK_GetTime());
        // A refused packet is just an event for the tick and does not end the transport, whereas a
        // malformed message found by vud_read does.
        event = receive_packet(t, st, packet);
    }
    return event;
}

void vud_thread_tick(vud_transport *t, vud_thread_state *st, int32_t event) {
    if (ZVK_TimeDiff(t->last_control_time, ZVK_GetTime()) >= 30.0f)
        send_control(t, st, VUD_KEEPALIVE, 0, 0);
    retransmission_pass(t, st);

    if (event != 0) {
        float silent = ZVK_TimeDiff(t->last_receive_time.load(), ZVK_GetTime());
        // Cycles normally follow each other within tens of milliseconds, so silence is caught soon
        // after 60 s. Finding 120 s or more means that no check ran during the minute before, and
        // that case has its own code.
        if (silent >= 60000.0f)
            end_transport(t, silent >= 120000.0f ? VUD_END_LATE_SILENT : VUD_END_SILENT);
        if (event < 0) log_failure(t, "vud_thread", 623, event);
    }
    st->gap = false; // a GAP counts for the cycle that received it
}

void vud_adapt_init(vud_channel *ch) {
    // vud_create_unthreaded calls this before a thread exists, so the values are in place for the
    // first cycle.
    ch->rate_cap = 10.0f;
    ch->rate_floor = 2.0f;
    ch->step = 1;
    ch->first_sample = 1;
    ch->inflight_limit = 100;
}
