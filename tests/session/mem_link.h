#pragma once
// Two connected in-memory transports behind stream_conn's operations: whole messages on four
// channels in both directions, read with a time-out, with the failures a real transport can
// report made to order (a full send window, a failing write of one message type, the end of the
// connection). One side goes to the host, the other is the test's guest.
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "peer/conn.h"

enum : int32_t {
    MEM_CLOSED = -12017, // what a side reads once the other side is destroyed and nothing is left
};

class MemLink {
  public:
    enum Side { HOST = 0, GUEST = 1 };

    MemLink();
    // Destroys the guest side, and the host side unless it was handed over.
    ~MemLink();
    MemLink(const MemLink &) = delete;
    MemLink &operator=(const MemLink &) = delete;

    // Hands the host's side over; the receiver frees it with conn_destroy.
    stream_conn *host_conn() {
        handed_ = true;
        return conns_[HOST];
    }
    stream_conn *guest_conn() { return conns_[GUEST]; }

    // What the writes of a side return instead of delivering: 0 delivers.
    void set_write_result(Side side, int32_t result);
    // Writes of one message type (byte 12) from side return result instead (0: none).
    void fail_type(Side side, uint8_t type, int32_t result);
    // Reads of side return code once its inbox is empty (0: they wait as usual).
    void end_reads(Side side, int32_t code);
    // Writes the bytes as one message from side on channel, whatever their form.
    void push(Side side, uint8_t channel, const void *bytes, size_t size);
    bool destroyed(Side side) const;
    // Waits until side was destroyed; false after timeout_ms.
    bool wait_destroyed(Side side, int timeout_ms);
    // Messages the host side wrote, in order, whatever was read of them since.
    uint64_t host_writes() const;
    // Reads the host side began, whatever they returned.
    uint64_t host_reads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    stream_conn *conns_[2];
    bool handed_ = false;
};
