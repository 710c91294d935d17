/*
 * Joins two stream_conn ends through one mutex-guarded State, so that what one side writes lands
 * as a whole message in the other side's queue for that channel. Reads, writes and destruction
 * reach it through a small per-end object holding the state and a side number. The MemLink methods
 * change or query the same State from the test, and one condition variable wakes waiting readers
 * and wait_destroyed.
 */
#include "session/mem_link.h"

#include <string.h>

#include <chrono>

#include "base/memory.h"
#include "include/vobrin.h"

struct MemLink::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Indexed by the receiver, so a write from side s goes to inbox[1 - s]; the other arrays are
    // indexed by the side that acts.
    std::deque<std::vector<uint8_t>> inbox[2][4]; // [reader side][channel]
    int32_t write_result[2] = {0, 0};
    uint8_t failing_type[2] = {0, 0};
    int32_t failing_result[2] = {0, 0};
    int32_t read_end[2] = {0, 0};
    bool destroyed[2] = {false, false};
    uint64_t host_writes = 0;
    uint64_t host_reads = 0;
};

namespace {

// Each end shares ownership of the state, so a handed-over host side can outlive its MemLink.
struct mem_end {
    std::shared_ptr<MemLink::State> state;
    int side;
};

int32_t mem_read(void *transport, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                 int32_t timeout_ms) {
    auto *end = static_cast<mem_end *>(transport);
    MemLink::State &s = *end->state;
    if (channel > 3) return CONN_ERR_UNSUPPORTED;
    std::unique_lock<std::mutex> lock(s.mutex);
    // Counted before the outcome is known, so reads that time out count too.
    if (end->side == MemLink::HOST) s.host_reads++;
    auto &box = s.inbox[end->side][channel];
    auto ready = [&] {
        return !box.empty() || s.read_end[end->side] != 0 || s.destroyed[1 - end->side];
    };
    // With a time-out of 0 or less the read only polls.
    if (timeout_ms > 0) s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    // Queued messages go out before any end code or closure is reported, so nothing already
    // delivered is lost.
    if (!box.empty()) {
        std::vector<uint8_t> &m = box.front();
        // Set before the size check, so a caller whose buffer is too small learns the size needed.
        if (len != nullptr) *len = uint32_t(m.size());
        // As on VUD: a message larger than the destination stays where it is.
        if (m.size() > size) return -12011;
        memcpy(dst, m.data(), m.size());
        box.pop_front();
        return 0;
    }
    if (s.read_end[end->side] != 0) return s.read_end[end->side];
    if (s.destroyed[1 - end->side]) return MEM_CLOSED;
    return CONN_TIMEOUT;
}

int32_t mem_write(void *transport, uint8_t channel, const uint8_t *header, uint32_t header_len,
                  const uint8_t *body, uint32_t body_len, int32_t) {
    auto *end = static_cast<mem_end *>(transport);
    MemLink::State &s = *end->state;
    if (channel > 3) return CONN_ERR_UNSUPPORTED;
    // Only the low byte of the length counts: 0x10D becomes 13, and 256 becomes 0.
    header_len &= 0xFF;
    std::vector<uint8_t> m;
    if (header != nullptr) m.insert(m.end(), header, header + header_len);
    if (body != nullptr) m.insert(m.end(), body, body + body_len);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (end->side == MemLink::HOST) s.host_writes++;
    // Looks at header and body joined, so the type is found however the caller split them; a
    // message needs at least 13 bytes to match.
    if (s.failing_type[end->side] != 0 && m.size() > 12 && m[12] == s.failing_type[end->side])
        return s.failing_result[end->side];
    if (s.write_result[end->side] != 0) return s.write_result[end->side];
    if (s.destroyed[1 - end->side]) return MEM_CLOSED;
    // As on VUD: a length without a body only asks whether it would fit.
    if (body == nullptr && body_len > 0) return 0;
    s.inbox[1 - end->side][channel].push_back(std::move(m));
    s.changed.notify_all();
    return 0;
}

void mem_destroy(void *transport) {
    auto *end = static_cast<mem_end *>(transport);
    {
        // The lock must be released before the delete below, which may drop the last reference and
        // with it the mutex.
        std::lock_guard<std::mutex> lock(end->state->mutex);
        end->state->destroyed[end->side] = true;
        end->state->changed.notify_all();
    }
    delete end;
}

} // namespace

MemLink::MemLink() : state_(std::make_shared<State>()) {
    for (int side = 0; side < 2; side++) {
        // A protocol without acknowledgements to wait for at destruction.
        stream_conn *c = conn_create(VOBRIN_PROTO_SCTP, new mem_end{state_, side});
        c->read = mem_read;
        c->write = mem_write;
        c->destroy = mem_destroy;
        conns_[side] = c;
    }
}

MemLink::~MemLink() {
    conn_destroy(conns_[GUEST]);
    // A handed-over host side belongs to its receiver; destroying it here as well would free it
    // twice.
    if (!handed_) conn_destroy(conns_[HOST]);
}

void MemLink::set_write_result(Side side, int32_t result) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->write_result[side] = result;
}

// Holds one type per side, so a second call replaces the first.
void MemLink::fail_type(Side side, uint8_t type, int32_t result) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failing_type[side] = type;
    state_->failing_result[side] = result;
}

void MemLink::end_reads(Side side, int32_t code) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->read_end[side] = code;
    // Wakes a reader already blocked, which would otherwise sit out its time-out.
    state_->changed.notify_all();
}

// Skips the ordered failures and the write count; channel must be 0 to 3, as it is not checked
// here.
void MemLink::push(Side side, uint8_t channel, const void *bytes, size_t size) {
    auto *p = static_cast<const uint8_t *>(bytes);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->inbox[1 - side][channel].emplace_back(p, p + size);
    state_->changed.notify_all();
}

bool MemLink::destroyed(Side side) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->destroyed[side];
}

bool MemLink::wait_destroyed(Side side, int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns at once if the side is already destroyed.
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->destroyed[side]; });
}

uint64_t MemLink::host_writes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->host_writes;
}

uint64_t MemLink::host_reads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->host_reads;
}
