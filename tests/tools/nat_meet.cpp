// The local demo behind scripts/run: starts the signalling relay and a STUN server on free
// loopback ports, makes a host and a client meet through them, and measures the VUD connection
// they get: the nominated path, the round trip of small messages and the goodput of large ones.
// Everything it starts is stopped before it exits.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "peer/nat_peer.h"
#include "peer/sdk_log.h"

namespace {

// The two tokens must match those given to NatPeerOptions::loopback() in main(), and host_peer_id
// must match the id that the client asks for; a change to one side alone keeps the peers from
// meeting.
constexpr const char *kRelayConfig =
    R"({"users": [{"token": "demo-host", "user_id": 1, "name": "host", "host_peer_id": "h-demo"},
                  {"token": "demo-client", "user_id": 2, "name": "guest"}]})";
constexpr uint32_t kPings = 200;
constexpr uint32_t kBulkMessage = 64 * 1024;
constexpr double kBulkSeconds = 3.0;

// Set by the signal handler and polled by write_all() and the sending loops of measure(). The
// waits in main() don't look at it, so an interrupt during connection setup takes effect only once
// they return.
std::atomic<bool> interrupted{false};
std::mutex log_mutex;
std::vector<std::string> net_lines;

void on_signal(int) {
    interrupted.store(true);
}

// Keeps lines starting with "net " for main() to print once the peers have met, and shows errors
// at once. The lock covers both the list and the output, as the hook can run on other threads;
// lines over 1023 characters are cut.
void log_hook(uint32_t level, const char *format, va_list args, void *) {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(log_mutex);
    if (strncmp(line, "net ", 4) == 0) net_lines.push_back(line);
    if (level == SDK_LOG_ERROR) fprintf(stderr, "  log: %s\n", line);
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int fail(const char *what) {
    fprintf(stderr, "run: %s\n", what);
    return 1;
}

// Writes without waiting, as every writer of the system does; retries while the window is full.
bool write_all(stream_conn *conn, uint8_t channel, const uint8_t *data, uint32_t len,
               double deadline) {
    for (;;) {
        int32_t r = conn->write(conn->transport, channel, nullptr, 0, data, len, 0);
        if (r == 0) return true;
        // Only CONN_TIMEOUT, the full window, is worth another try; other errors end the write at
        // once. The deadline is looked at after a failed attempt, so at least one write is made
        // even if it has already passed.
        if (r != CONN_TIMEOUT || seconds() > deadline || interrupted.load()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Runs two phases on the same pair of connections: the echo on channel 0 in both directions, then
// the bulk transfer from client to host on channel 1. Each phase joins its thread before its
// results are judged, so no thread outlives the call or its local variables.
int measure(stream_conn *client, stream_conn *host) {
    // Round trip: the host echoes each 64-byte message of channel 0.
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[256];
        while (!stop.load()) {
            uint32_t len = 0;
            // The short read limit makes the loop come back to look at stop; with an unlimited
            // read the join below could wait forever.
            if (host->read(host->transport, 0, buf, sizeof buf, &len, 50) == 0)
                write_all(host, 0, buf, len, seconds() + 5);
        }
    });
    std::vector<double> rtts;
    uint8_t ping[64] = {};
    // One message is under way at a time: the next is sent only after the echo of the last has
    // arrived, so the times contain no queueing behind other pings.
    for (uint32_t i = 0; i < kPings && !interrupted.load(); i++) {
        memcpy(ping, &i, sizeof i);
        double sent = seconds();
        if (!write_all(client, 0, ping, sizeof ping, sent + 5)) break;
        uint8_t back[256];
        uint32_t len = 0;
        if (client->read(client->transport, 0, back, sizeof back, &len, 5000) != 0) break;
        rtts.push_back((seconds() - sent) * 1e6);
    }
    // Stop and join come before the check of the count, because returning with a joinable
    // std::thread would terminate the program.
    stop.store(true);
    echo.join();
    // An interrupt also ends here, since the loop then leaves with fewer than 200 samples.
    if (rtts.size() != kPings) return fail("the round-trip messages did not all come back");
    std::sort(rtts.begin(), rtts.end());
    // With 200 sorted samples the median is the element at index 100 and p90 the one at 200 * 9 /
    // 10 = 180.
    printf("round trip:     median %.0f us, p90 %.0f us, max %.0f us (%u messages of 64 bytes)\n",
           rtts[rtts.size() / 2], rtts[rtts.size() * 9 / 10], rtts.back(), kPings);

    // Goodput: the client sends 64 KiB messages on channel 1 for a few seconds.
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done_sending{false};
    std::atomic<uint64_t> sent_messages{0};
    std::atomic<bool> bad{false};
    // Plain doubles are enough: the reader thread alone writes them, and this thread reads them
    // only after the join.
    double first = 0, last = 0;
    double give_up = seconds() + kBulkSeconds + 30;
    std::thread reader([&] {
        std::vector<uint8_t> buf(kBulkMessage);
        uint64_t count = 0;
        for (;;) {
            uint32_t len = 0;
            int32_t r = host->read(host->transport, 1, buf.data(), uint32_t(buf.size()), &len, 500);
            if (r == 0) {
                if (count == 0) first = seconds();
                uint64_t index;
                memcpy(&index, buf.data(), sizeof index);
                // The sender writes its running number into the first eight bytes, so a lost,
                // repeated or reordered message shows as a mismatch with count.
                if (index != count || len != kBulkMessage) bad.store(true);
                count++;
                last = seconds();
                received.store(count * kBulkMessage);
            } else if (done_sending.load() && count >= sent_messages.load()) {
                // The sender stores the final sent_messages before done_sending, so once the flag
                // is seen the total no longer changes and an equal count means that everything has
                // arrived.
                break;
            } else if (seconds() > give_up) {
                bad.store(true);
                break;
            } else if (r != CONN_TIMEOUT) {
                bad.store(true);
                break;
            }
        }
    });
    std::vector<uint8_t> block(kBulkMessage, 0x5A);
    double end = seconds() + kBulkSeconds;
    uint64_t n = 0;
    while (seconds() < end && !interrupted.load()) {
        memcpy(block.data(), &n, sizeof n);
        if (!write_all(client, 1, block.data(), kBulkMessage, end + 5)) break;
        n++;
        sent_messages.store(n);
    }
    done_sending.store(true);
    reader.join();
    // At least two messages are needed, as the rate is taken between the first and the last
    // arrival.
    if (bad.load() || received.load() != n * kBulkMessage || n < 2)
        return fail("the bulk messages did not arrive whole and in order");
    double span = last - first;
    // The clock starts when the first message has already arrived, so its bytes are left out. For
    // example, 101 messages over 2 s count as 100 * 65536 / 2 = 3276800 bytes per second, or 3.3
    // MB/s.
    double rate = span > 0 ? double(received.load() - kBulkMessage) / span : 0;
    printf("goodput:        %.1f MB/s (%.0f Mbit/s), %llu messages of %u bytes in %.2f s\n",
           rate / 1e6, rate * 8 / 1e6, (unsigned long long)n, kBulkMessage, span);
    return 0;
}

} // namespace

int main() {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Without this, a write to a socket whose peer has closed would kill the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    sdk_log_set_hook(log_hook, nullptr);

    std::string error;
    StunServer stun;
    if (!stun.start(&error)) return fail(("STUN server: " + error).c_str());
    Relay relay;
    if (!relay.start(kRelayConfig)) return fail("the signalling relay did not start");
    printf("relay:          ws://127.0.0.1:%u\n", relay.port);
    printf("STUN server:    %s:%u and [%s]:%u\n", StunServer::kIPv4, stun.port(), StunServer::kIPv6,
           stun.port());

    NatPeerOptions host_options =
        NatPeerOptions::loopback(true, "demo-host", relay.port, stun.port(), 31000);
    NatPeerOptions client_options =
        NatPeerOptions::loopback(false, "demo-client", relay.port, stun.port(), 32000);
    client_options.host_peer_id = "h-demo";

    int status = 0;
    {
        // The inner scope destroys both peers before the relay and the STUN server they use are
        // stopped.
        NatPeer host;
        NatPeer client;
        double begin = seconds();
        if (!host.start(host_options, &error)) return fail(error.c_str());
        // The client starts only after the relay has reported the host as ready, since it asks for
        // that host by id.
        if (relay.wait_events({"\"event\":\"ready\""}, 1, 10000).empty())
            return fail("the host was not announced");
        if (!client.start(client_options, &error)) return fail(error.c_str());
        // The host is waited for only if the client's wait succeeded, so a client failure is
        // reported without a second wait.
        bool ended = client.wait_done(15000) && host.wait_done(15000);
        if (!ended || client.conn() == nullptr || host.conn() == nullptr) {
            fprintf(stderr, "run: no connection (client %d, host %d)\n", client.failure(),
                    host.failure());
            status = 1;
        } else {
            // The time runs from before the host's start, so it includes the wait for its
            // announcement.
            printf("connected in:   %.0f ms\n", (seconds() - begin) * 1e3);
            {
                std::lock_guard<std::mutex> lock(log_mutex);
                // The value is printed from two characters after the equals sign, which skips the
                // sign and the space: "net a = b" gives "b".
                for (const std::string &l : net_lines)
                    printf("nominated path: %s\n", l.c_str() + l.find('=') + 2);
            }
            status = measure(client.conn(), host.conn());
        }
        client.stop();
        host.stop();
    }
    relay.stop();
    stun.stop();
    sdk_log_set_hook(nullptr, nullptr);
    if (status == 0) printf("run: done\n");
    return status;
}
