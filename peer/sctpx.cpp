/*
 * Carries messages on numbered channels over SCTP inside DTLS on one UDP socket. OpenSSL works on
 * memory buffers and the SCTP library on a pointer as its address, so the transport's thread moves
 * the bytes: datagrams go through classify, the handshake or receive_record, and into
 * usrsctp_conninput, while SCTP's packets come back through sctpx_conn_output to be encrypted and
 * sent. The order is fixed: handshake, fingerprint check, association, then the messages queued
 * meanwhile. The SCTP library is shared by the whole process and counted under a global lock. The
 * DTLS mutex is never held while calling into SCTP, whose output takes it.
 */
#include "peer/sctpx.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include "base/memory.h"
#include "base/rwlock.h"
#include "base/time.h"
#include "peer/sdk_log.h"

namespace {

// Ephemeral key exchange with AES-128, for both ECDSA and RSA certificates.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES128-SHA256:";

// How long the last transport's destroy keeps asking the SCTP library to finish: right after a
// close the library may still hold the endpoint for a moment.
constexpr int kFinishAttempts = 100;
// With 100 tries this adds up to about one second at worst, spent with the global lock held.
constexpr uint32_t kFinishPauseMs = 10;

// The process-wide SCTP library state, all under the global lock.
uint32_t g_lock_cell = 0;
// Transports between a successful library_acquire and their library_release.
uint32_t sctpx_users = 0;
// Kept apart from the user count, because the library can go on running with no users when its
// finish fails.
bool g_library_running = false; // initialised and not yet finished
uint32_t g_library_inits = 0;

void log_fail(const char *tag, const char *call, int line, int32_t code) {
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", tag, call, line, code);
}

int dtls_verify_callback(int, X509_STORE_CTX *) {
    // Every certificate passes here; the peer is checked by its fingerprint once the handshake
    // has finished.
    return 1;
}

// A failed send is only logged. It then counts as a lost datagram, which the DTLS handshake and
// SCTP recover from by sending again.
void network_write(sctpx_transport *t, const uint8_t *data, uint32_t len) {
    int32_t r = path_sendmsg(t->socket, data, len, &t->peer, nullptr);
    if (r <= 0) log_fail("sctpx_network_write", "network_sendmsg", 81, r);
}

// Sets the end code once and returns the one in force. If 0 was stored, code takes its place;
// otherwise the exchange fails, loads the earlier code into expected, and that first reason
// stands.
int32_t end_transport(sctpx_transport *t, int32_t code) {
    int32_t expected = 0;
    if (t->end_code.compare_exchange_strong(expected, code)) return code;
    return expected;
}

// Sends what DTLS has written (retransmitted flights, alerts) after a read. Under the DTLS mutex.
void send_pending_output(sctpx_transport *t) {
    uint8_t out[SCTPX_MAX_RECORD];
    for (;;) {
        // A memory BIO is a plain run of bytes without record borders, so records written together
        // leave in one datagram, up to the size of the buffer.
        size_t pending = BIO_ctrl_pending(t->wbio);
        if (pending == 0) return;
        int n =
            BIO_read(t->wbio, out, static_cast<int>(pending < sizeof out ? pending : sizeof out));
        if (n <= 0) return;
        network_write(t, out, static_cast<uint32_t>(n));
    }
}

// The SCTP library calls this for each packet it wants sent; addr is the transport pointer given
// as the SCTP address. It encrypts under the DTLS mutex and sends after releasing it. Returning -1
// loses the packet, which SCTP treats like loss on the network.
int sctpx_conn_output(void *addr, void *buffer, size_t length, uint8_t, uint8_t) {
    auto *t = static_cast<sctpx_transport *>(addr);
    // Nothing of SCTP's leaves before the peer is verified.
    if (!t->handshake_done.load()) return -1;
    uint8_t record[SCTPX_MAX_RECORD];
    int n;
    ZVK_MutexLock(t->dtls_mutex);
    // release_record clears the pointer under this same mutex, so a late call from the library
    // finds null here and not a freed object.
    if (t->ssl == nullptr) {
        ZVK_MutexUnlock(t->dtls_mutex);
        return -1;
    }
    // SSL_get_error also looks at the thread's error queue, where an old entry would make this
    // call look like a failure of another kind.
    ERR_clear_error();
    int r = SSL_write(t->ssl, buffer, static_cast<int>(length));
    if (r <= 0) {
        // The SSL error is folded into the code: a value of 3 is logged as -600003.
        log_fail("dtls_encrypt", "SSL_write", 277, -600000 - SSL_get_error(t->ssl, r));
        ZVK_MutexUnlock(t->dtls_mutex);
        return -1;
    }
    size_t pending = BIO_ctrl_pending(t->wbio);
    if (pending == 0) {
        log_fail("dtls_encrypt", "BIO_ctrl_pending", 283, 0);
        ZVK_MutexUnlock(t->dtls_mutex);
        return -1;
    }
    if (pending > SCTPX_MAX_RECORD) {
        log_fail("dtls_encrypt", "BIO_ctrl_pending", 286, static_cast<int32_t>(pending));
        // Left in the BIO it would be glued to the next record.
        (void)BIO_reset(t->wbio);
        ZVK_MutexUnlock(t->dtls_mutex);
        return -1;
    }
    // The buffer is emptied under the mutex each time output is produced, so what is pending here
    // is the record just written.
    n = BIO_read(t->wbio, record, static_cast<int>(pending));
    if (n != static_cast<int>(pending)) {
        log_fail("dtls_encrypt", "BIO_read", 292, n);
        ZVK_MutexUnlock(t->dtls_mutex);
        return -1;
    }
    ZVK_MutexUnlock(t->dtls_mutex);
    network_write(t, record, static_cast<uint32_t>(n));
    return 0;
}

// Takes ownership of data, which the library allocated: each path below either frees it or leaves
// it in a receive queue, from which sctpx_recv or release_record frees it.
int sctpx_on_receive(struct socket *, union sctp_sockstore, void *data, size_t datalen,
                     struct sctp_rcvinfo rcv, int flags, void *ulp_info) {
    auto *t = static_cast<sctpx_transport *>(ulp_info);
    if (data == nullptr) return 0;
    if (flags & MSG_NOTIFICATION) {
        // Only an association that really came up is up; a failed set-up is not.
        const auto *n = static_cast<const sctp_notification *>(data);
        // Only the connecting side learns of its association this way; the listener sets assoc_up
        // when it accepts. The length is checked before the notification is read as an association
        // change.
        if (t->listener == 0 && datalen >= sizeof(sctp_assoc_change) &&
            n->sn_header.sn_type == SCTP_ASSOC_CHANGE &&
            (n->sn_assoc_change.sac_state == SCTP_COMM_UP ||
             n->sn_assoc_change.sac_state == SCTP_RESTART))
            t->assoc_up.store(1);
        free(data);
        return 0;
    }
    // The protocol id travels in network order, hence htonl. A message with another id, an unknown
    // stream or no bytes is dropped, and so is one the queue does not take.
    if (rcv.rcv_ppid == htonl(SCTPX_PPID) && rcv.rcv_sid < SCTPX_CHANNELS && datalen > 0 &&
        ZVK_QueuePushPointer(t->channels[rcv.rcv_sid].recv_queue, data, datalen))
        return 0;
    free(data);
    return 0;
}

// Sets up the SCTP library for the first live transport; false when it could not be.
bool library_acquire() {
    ZVK_GlobalLock(&g_lock_cell);
    // A library whose finish failed still runs: it is used as it is and never set up twice.
    if (!g_library_running) {
        // Port 0 means the library opens no UDP encapsulation of its own; packets leave through
        // sctpx_conn_output.
        usrsctp_init(0, sctpx_conn_output, nullptr);
        g_library_inits++;
        usrsctp_sysctl_set_sctp_mbuf_threshold_count(100);
        usrsctp_sysctl_set_sctp_add_more_threshold(32);
        usrsctp_sysctl_set_sctp_asoc_free_resc_limit(50);
        usrsctp_sysctl_set_sctp_system_free_resc_limit(500);
        // 10 MiB (10 * 1024 * 1024) for each direction. Like the other settings here it is a
        // default that sockets take when they are created, so it has to be in place before
        // socket_init runs.
        usrsctp_sysctl_set_sctp_sendspace(10485760);
        usrsctp_sysctl_set_sctp_recvspace(10485760);
        usrsctp_sysctl_set_sctp_sack_freq_default(1);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(30);
        usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
        usrsctp_sysctl_set_sctp_max_burst_default(0);
        usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(2048);
        int r = usrsctp_sysctl_set_sctp_ecn_enable(0);
        // Set before the result is looked at: the library is initialised by now, and if finishing
        // it below fails, the next caller must not initialise it again.
        g_library_running = true;
        if (r != 0) {
            log_fail("sctpx_global_init", "usrsctp_sysctl_set_sctp_ecn_enable", 125, r);
            if (sctpx_users == 0) {
                if (usrsctp_finish() == 0)
                    g_library_running = false;
                else
                    log_fail("sctpx_global_destroy", "usrsctp_finish", 70, -1);
            }
            ZVK_GlobalUnlock(&g_lock_cell);
            return false;
        }
    }
    // Counted only on success, so a caller that got false must not call library_release.
    sctpx_users++;
    ZVK_GlobalUnlock(&g_lock_cell);
    return true;
}

// Drops one user; the last one also shuts the library down. Other transports being created or
// released meanwhile wait on the global lock, so none can start using a library that is being
// finished.
void library_release() {
    ZVK_GlobalLock(&g_lock_cell);
    if (sctpx_users > 0) sctpx_users--;
    if (sctpx_users == 0 && g_library_running) {
        for (int i = 0; i < kFinishAttempts && g_library_running; i++) {
            if (usrsctp_finish() == 0)
                g_library_running = false;
            else
                zvk_sleep_ms(kFinishPauseMs);
        }
        if (g_library_running) log_fail("sctpx_global_destroy", "usrsctp_finish", 70, -1);
    }
    ZVK_GlobalUnlock(&g_lock_cell);
}

// Both ends of the association use this one address: the transport's own pointer and a fixed port.
// It serves for bind, connect and accept, and the library passes the pointer back to
// sctpx_conn_output as addr.
sockaddr_conn conn_address(sctpx_transport *t) {
    // Linux has no length field in this address.
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(SCTPX_PORT);
    a.sconn_addr = t;
    return a;
}

// Creates and sets up the SCTP socket. On failure it cleans up nothing itself: the socket and the
// registration are noted in the transport as soon as they exist, and release_record undoes them.
int32_t socket_init(sctpx_transport *t) {
    const char *tag = "sctpx_socket_init";
    // The library takes packets for an address of this kind only once it is registered, so this
    // comes before anything can arrive.
    usrsctp_register_address(t);
    t->address_registered = true;
    struct socket *s =
        usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctpx_on_receive, nullptr, 0, t);
    if (s == nullptr) {
        log_fail(tag, "usrsctp_socket", 464, 0);
        return SCTPX_ERR_SOCKET;
    }
    t->sctp_socket = s;
    if (usrsctp_set_non_blocking(s, 1) != 0) {
        log_fail(tag, "usrsctp_set_non_blocking", 467, -1);
        return SCTPX_ERR_SOCKET;
    }
    // Lingering for zero seconds makes close abort the association at once instead of shutting it
    // down gracefully, so the library is not left waiting for a peer.
    linger lg{1, 0};
    if (usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 474, -1);
        return SCTPX_ERR_SOCKET;
    }
    // Fixes the packet size and turns path MTU discovery off; each packet still has to fit into a
    // datagram once DTLS has wrapped it.
    sctp_paddrparams pp{};
    pp.spp_pathmtu = SCTPX_MTU;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 482, -1);
        return SCTPX_ERR_SOCKET;
    }
    sctp_assoc_value av{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 489, -1);
        return SCTPX_ERR_SOCKET;
    }
    // Sends small messages at once instead of holding them back to be bundled.
    int one = 1;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 493, -1);
        return SCTPX_ERR_SOCKET;
    }
    // Without this subscription sctpx_on_receive would get no association change, and assoc_up
    // would stay 0 on the connecting side.
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = SCTP_ASSOC_CHANGE;
    ev.se_on = 1;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 502, -1);
        return SCTPX_ERR_SOCKET;
    }
    // The streams in a direction are the smaller of what the sender offers and the receiver
    // allows; with these values at both ends that is min(256, 1024) = 256. Channel numbers are
    // used directly as stream numbers.
    sctp_initmsg im{};
    im.sinit_num_ostreams = 256;
    im.sinit_max_instreams = 1024;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im) != 0) {
        log_fail(tag, "usrsctp_setsockopt", 510, -1);
        return SCTPX_ERR_SOCKET;
    }
    sockaddr_conn a = conn_address(t);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        log_fail("sctpx_bind", "usrsctp_bind", 187, -1);
        return SCTPX_ERR_BIND;
    }
    // Only the listening side goes on to listen; open_association later takes the association from
    // it.
    if (t->listener && usrsctp_listen(s, 1) != 0) {
        log_fail("sctpx_bind", "usrsctp_listen", 191, -1);
        return SCTPX_ERR_BIND;
    }
    return 0;
}

// Unsent messages come from ZVK_Alloc and received ones from the library's malloc, so the two
// kinds of queue need different free functions.
void free_message(void *p) {
    ZVK_Free(p);
}
void free_received(void *p) {
    free(p);
} // allocated by the SCTP library

// Everything but the UDP socket, which stays with whoever owns it.
void release_record(sctpx_transport *t, bool library_held) {
    // The SCTP side goes first, while DTLS can still carry what closing the socket sends. DTLS
    // follows, and the queues go only after the socket that fills them is closed. The transport's
    // thread must have ended, or never have started, since the record itself is freed at the end.
    if (t->sctp_socket) {
        usrsctp_shutdown(t->sctp_socket, SHUT_RDWR);
        usrsctp_close(t->sctp_socket);
        t->sctp_socket = nullptr;
    }
    if (t->address_registered) usrsctp_deregister_address(t);
    // False for a creation that failed before library_acquire succeeded; releasing then would take
    // away another transport's count.
    if (library_held) library_release();
    if (t->ssl) {
        ZVK_MutexLock(t->dtls_mutex);
        // The flag and the pointer are both cleared under the mutex, so sctpx_conn_output refuses
        // to send from here on.
        t->handshake_done.store(0);
        ERR_clear_error();
        // Sends no alert, since the context was created with quiet shutdown.
        SSL_shutdown(t->ssl);
        SSL_free(t->ssl); // and its BIOs
        ERR_clear_error();
        t->ssl = nullptr;
        ZVK_MutexUnlock(t->dtls_mutex);
    }
    for (sctpx_channel &ch : t->channels) {
        ZVK_QueueDrain(ch.recv_queue, free_received);
        ZVK_QueueDestroy(&ch.recv_queue);
        ZVK_QueueDrain(ch.send_queue, free_message);
        ZVK_QueueDestroy(&ch.send_queue);
        // A message that flush_channel had taken from the queue but could not send.
        ZVK_Free(ch.held);
        ZVK_MutexDestroy(&ch.send_mutex);
    }
    ZVK_MutexDestroy(&t->dtls_mutex);
    // The object was built with placement new in memory from ZVK_Alloc, so the destructor is
    // called by hand before the memory is freed.
    t->~sctpx_transport();
    ZVK_Free(t);
}

// One whole message to SCTP: 0, SCTPX_TIMEOUT when the send buffer has no room for it (nothing
// was sent), or SCTPX_ERR_SEND.
int32_t send_message(sctpx_transport *t, uint8_t channel, const uint8_t *msg, uint32_t len) {
    sctp_sndinfo info{};
    info.snd_sid = channel;
    // Marks the data as a complete message, so the receiver gets it as one unit.
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(SCTPX_PPID);
    ssize_t r = usrsctp_sendv(t->sctp_socket, msg, len, nullptr, 0, &info, sizeof info,
                              SCTP_SENDV_SNDINFO, 0);
    if (r == static_cast<ssize_t>(len)) return SCTPX_OK;
    // On the non-blocking socket these two errors mean a full send buffer. The caller may try
    // again; other failures, a short count among them, give SCTPX_ERR_SEND.
    if (r < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return SCTPX_TIMEOUT;
    return SCTPX_ERR_SEND;
}

// Sends what was queued before the association came up, in order. Under the channel's send
// mutex, with the association up. A message that finds no room stays first in line.
int32_t flush_channel(sctpx_transport *t, uint8_t channel) {
    sctpx_channel &ch = t->channels[channel];
    for (;;) {
        // A held message is older than anything in the queue, so it goes first. The slot is
        // cleared now because the message will be freed, or put back if there is still no room.
        uint8_t *msg = ch.held;
        uint32_t len = ch.held_len;
        ch.held = nullptr;
        if (msg == nullptr) {
            void *p;
            uint64_t size;
            if (!ZVK_QueuePopPointer(ch.send_queue, 0, &p, &size)) {
                // Final: with the association up, sctpx_send no longer queues, and it holds the
                // same mutex, so nothing can enter the queue after it was found empty.
                ch.flushed.store(1);
                return SCTPX_OK;
            }
            msg = static_cast<uint8_t *>(p);
            len = static_cast<uint32_t>(size);
        }
        int32_t r = send_message(t, channel, msg, len);
        if (r == SCTPX_TIMEOUT) {
            ch.held = msg;
            ch.held_len = len;
            return r;
        }
        // Reached after success and after a hard error alike. The message that failed is dropped,
        // while those behind it stay queued.
        ZVK_Free(msg);
        if (r != SCTPX_OK) return r;
    }
}

// Run by the thread on each turn, so queued messages leave even if the user never sends again. The
// result is not needed: a channel that found no room is tried again next turn.
void flush_ready_channels(sctpx_transport *t) {
    if (!t->assoc_up.load()) return;
    for (uint8_t c = 0; c < SCTPX_CHANNELS; c++) {
        sctpx_channel &ch = t->channels[c];
        if (ch.flushed.load()) continue;
        ZVK_MutexLock(ch.send_mutex);
        // Tested again under the mutex, since sctpx_send may have flushed the channel after the
        // first look.
        if (!ch.flushed.load()) flush_channel(t, c);
        ZVK_MutexUnlock(ch.send_mutex);
    }
}

// A record after the handshake: everything goes through the DTLS read path, so that a
// retransmitted flight of the peer is answered with ours. Decrypted SCTP packets are handed to
// the library without the DTLS mutex, which its output takes.
bool receive_record(sctpx_transport *t, const uint8_t *rec, uint32_t len) {
    uint8_t packet[SCTPX_MAX_RECORD];
    bool decrypted = false;
    bool first = true;
    for (;;) {
        ZVK_MutexLock(t->dtls_mutex);
        // The datagram is written once; further turns only read what else it contained, until
        // SSL_read has no more. The result is true if at least one packet reached SCTP, which the
        // thread counts as a sign of life.
        if (first) {
            int w = BIO_write(t->rbio, rec, static_cast<int>(len));
            if (w != static_cast<int>(len)) {
                log_fail("dtls_decrypt", "BIO_write", 304, w);
                ZVK_MutexUnlock(t->dtls_mutex);
                return decrypted;
            }
            first = false;
        }
        ERR_clear_error();
        int n = SSL_read(t->ssl, packet, sizeof packet);
        // Asked before send_pending_output runs, because SSL_get_error has to follow its SSL call
        // with no other OpenSSL work in between.
        int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, n);
        send_pending_output(t);
        if (n <= 0) {
            // Drop whatever is left of this datagram.
            (void)BIO_reset(t->rbio);
            ZVK_MutexUnlock(t->dtls_mutex);
            // Wanting more input is the normal end of a datagram; other errors are logged but do
            // not end the transport.
            if (err != SSL_ERROR_WANT_READ) log_fail("dtls_decrypt", "SSL_read", 310, n);
            return decrypted;
        }
        ZVK_MutexUnlock(t->dtls_mutex);
        usrsctp_conninput(t, packet, static_cast<size_t>(n), 0);
        decrypted = true;
    }
}

// Takes the handshake one step further under the DTLS mutex, with a received record or with null
// just to move it along. 0 opens the way for SCTP, a negative result ends the transport, and a
// positive one means it is not finished yet.
int32_t run_handshake(sctpx_transport *t, const uint8_t *rec, uint32_t len) {
    ZVK_MutexLock(t->dtls_mutex);
    int32_t r = dtls_handshake(t->ssl, rec, len, t);
    ZVK_MutexUnlock(t->dtls_mutex);
    if (r == 0) {
        t->handshake_done.store(1);
    } else if (r < 0) {
        end_transport(t, r);
    }
    return r;
}

// Called on each turn once the handshake is done, and harmless to repeat. The listener tries a
// non-blocking accept until an association is there; the other side issues its connect once.
void open_association(sctpx_transport *t) {
    if (t->listener) {
        if (t->assoc_up.load()) return;
        sockaddr_conn from = conn_address(t);
        socklen_t from_len = sizeof from;
        struct socket *s =
            usrsctp_accept(t->sctp_socket, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (s == nullptr) return;
        // One association is all a transport carries, so the listening socket is replaced by the
        // accepted one. assoc_up is set last because senders use sctp_socket as soon as they see
        // it.
        usrsctp_close(t->sctp_socket);
        t->sctp_socket = s;
        t->assoc_up.store(1);
    } else if (!t->connect_issued) {
        sockaddr_conn to = conn_address(t);
        // In progress is the normal answer on a non-blocking socket; the association comes up
        // with its notification.
        (void)usrsctp_connect(t->sctp_socket, reinterpret_cast<sockaddr *>(&to), sizeof to);
        t->connect_issued = 1;
    }
}

enum class kind { ignored, stun, handshake, application };

// Tells datagrams apart by their first bytes. 00 01 is a STUN binding request; the others are DTLS
// records, where 20 is change cipher spec, 22 handshake and 23 application data, followed by the
// version: FE FD for DTLS 1.2 and FE FF for 1.0, which first handshake records often carry.
// Alerts, type 21, fall through to ignored.
kind classify(const uint8_t *d, uint32_t n) {
    if (n < 3) return kind::ignored;
    if (d[0] == 0x00 && d[1] == 0x01) return kind::stun;
    if ((d[0] == 20 || d[0] == 22) && d[1] == 0xFE && (d[2] == 0xFD || d[2] == 0xFF))
        return kind::handshake;
    if (d[0] == 23 && d[1] == 0xFE && d[2] == 0xFD) return kind::application;
    return kind::ignored;
}

} // namespace

// Makes the DTLS settings that transports share, or returns null. The caller frees the result with
// dtls_context_destroy.
dtls_context *dtls_context_create(void) {
    SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_quiet_shutdown(ctx, 1);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // Makes both sides present a certificate. The listener would otherwise also finish handshakes
    // with a peer that sent none, leaving no fingerprint to compare.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       dtls_verify_callback);
    SSL_CTX_set_cipher_list(ctx, kCipherList);
    auto *c = static_cast<dtls_context *>(ZVK_Alloc(1, sizeof(dtls_context)));
    c->mutex = ZVK_MutexCreate();
    c->ctx = ctx;
    return c;
}

// Accepts null. OpenSSL counts references, so transports that already have their SSL object keep
// the inner context alive; the mutex goes at once, so no sctpx_create may be running on this
// context.
void dtls_context_destroy(dtls_context *ctx) {
    if (ctx == nullptr) return;
    SSL_CTX_free(ctx->ctx);
    ZVK_MutexDestroy(&ctx->mutex);
    ZVK_Free(ctx);
}

// Builds a transport and starts its thread. On success it owns the UDP socket and sctpx_destroy
// closes it; on failure the socket stays with the caller, out is not written and everything else
// is released.
int32_t sctpx_create(sctpx_role role, int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                     const char *local_pwd, const char *peer_fingerprint,
                     const dtls_material *material, dtls_context *ctx, sctpx_transport **out) {
    if (out == nullptr || ctx == nullptr || material == nullptr) return SCTPX_ERR_BAD_ARG;
    void *mem = ZVK_Alloc(1, sizeof(sctpx_transport));
    auto *t = new (mem) sctpx_transport();
    t->socket = sock;
    if (peer) t->peer = *peer;
    if (path) t->path = *path;
    // The client role listens: it is the DTLS server and accepts the association, while the host
    // connects. The two ends must have opposite roles, or both would wait or both would start.
    t->listener = role == SCTPX_ROLE_CLIENT ? 1 : 0;
    snprintf(t->local_pwd, sizeof t->local_pwd, "%s", local_pwd ? local_pwd : "");
    snprintf(t->peer_fingerprint, sizeof t->peer_fingerprint, "%s",
             peer_fingerprint ? peer_fingerprint : "");
    for (sctpx_channel &ch : t->channels) {
        ch.recv_queue = ZVK_QueueCreate(SCTPX_QUEUE_LENGTH, sizeof(void *));
        ch.send_queue = ZVK_QueueCreate(SCTPX_QUEUE_LENGTH, sizeof(void *));
        ch.send_mutex = ZVK_MutexCreate();
    }
    t->dtls_mutex = ZVK_MutexCreate();

    // The context is shared, so creating an SSL object from it is done by one thread at a time.
    ZVK_MutexLock(ctx->mutex);
    t->ssl = SSL_new(ctx->ctx);
    ZVK_MutexUnlock(ctx->mutex);
    if (t->ssl == nullptr) {
        log_fail("dtls_init", "SSL_new", 175, 0);
        release_record(t, false);
        return SCTPX_ERR_DTLS_INIT;
    }
    // A certificate or key that DTLS refuses would only fail the handshake later, obscurely.
    if (SSL_use_certificate(t->ssl, material->cert) != 1) {
        log_fail("dtls_init", "SSL_use_certificate", 178, 0);
        release_record(t, false);
        return SCTPX_ERR_DTLS_INIT;
    }
    if (SSL_use_PrivateKey(t->ssl, material->key) != 1) {
        log_fail("dtls_init", "SSL_use_PrivateKey", 179, 0);
        release_record(t, false);
        return SCTPX_ERR_DTLS_INIT;
    }
    // Memory buffers stand in for a socket: the thread puts received datagrams into rbio and sends
    // what collects in wbio. SSL_set_bio gives both to the SSL object, which frees them.
    t->rbio = BIO_new(BIO_s_mem());
    t->wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(t->ssl, t->rbio, t->wbio);
    if (t->listener)
        SSL_set_accept_state(t->ssl);
    else
        SSL_set_connect_state(t->ssl);
    // A memory buffer cannot tell the path MTU, so the query is turned off and a fixed value set.
    SSL_set_options(t->ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(t->ssl, SCTPX_MTU);

    if (!library_acquire()) {
        release_record(t, false);
        return SCTPX_ERR_LIBRARY;
    }
    int32_t r = socket_init(t);
    if (r != 0) {
        release_record(t, true);
        return r;
    }
    // Started last, because the thread uses everything set up above.
    t->thread = ZVK_ThreadCreate(sctpx_thread, t);
    *out = t;
    return SCTPX_OK;
}

// Sends header and body as one message without waiting; the timeout argument is not used. SCTPX_OK
// means the message was queued or given to SCTP, and SCTPX_TIMEOUT that nothing was taken, so the
// caller may send it again.
int32_t sctpx_send(void *transport, uint8_t channel, const uint8_t *header, uint32_t header_len,
                   const uint8_t *body, uint32_t body_len, int32_t) {
    auto *t = static_cast<sctpx_transport *>(transport);
    if (t == nullptr) return SCTPX_ERR_BAD_ARG;
    if (int32_t end = t->end_code.load()) return end;
    if (channel >= SCTPX_CHANNELS) return SCTPX_ERR_CHANNEL;
    // Only the low byte of the length counts, so a header has at most 255 bytes.
    uint32_t h = header ? header_len & 0xFF : 0;
    uint32_t len = h + body_len;
    // A header alone is a message (control messages without payload); a missing body with a
    // length, or nothing at all, sends nothing.
    if ((body == nullptr && body_len != 0) || len == 0) return SCTPX_OK;
    auto *msg = static_cast<uint8_t *>(ZVK_Alloc(len, 1));
    if (h) memcpy(msg, header, h);
    if (body_len) memcpy(msg + h, body, body_len);

    sctpx_channel &ch = t->channels[channel];
    int32_t r;
    ZVK_MutexLock(ch.send_mutex);
    // Tested under the channel's mutex, so a message cannot slip into the queue after a flush has
    // declared it empty.
    if (!t->assoc_up.load()) {
        // A full queue is no room, like a full send buffer.
        if (ZVK_QueuePushPointer(ch.send_queue, msg, len)) {
            r = SCTPX_OK;
        } else {
            ZVK_Free(msg);
            r = SCTPX_TIMEOUT;
        }
    } else {
        // Older queued messages go first to keep the order. If they do not all fit, the new one is
        // refused rather than sent ahead of them.
        r = ch.flushed.load() ? SCTPX_OK : flush_channel(t, channel);
        if (r == SCTPX_OK) r = send_message(t, channel, msg, len);
        // The library has copied what it accepted, so the buffer is freed after success and
        // failure alike.
        ZVK_Free(msg);
    }
    ZVK_MutexUnlock(ch.send_mutex);
    return r;
}

// Takes one whole message from the channel's queue, waiting up to timeout_ms; a negative timeout
// counts as 0. Once the transport has ended, its end code is returned even if messages are still
// queued.
int32_t sctpx_recv(void *transport, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                   int32_t timeout_ms) {
    auto *t = static_cast<sctpx_transport *>(transport);
    if (t == nullptr || len == nullptr) return SCTPX_ERR_BAD_ARG;
    if (int32_t end = t->end_code.load()) return end;
    if (channel >= SCTPX_CHANNELS) return SCTPX_ERR_CHANNEL;
    void *p;
    uint64_t n;
    if (!ZVK_QueuePopPointer(t->channels[channel].recv_queue, timeout_ms > 0 ? timeout_ms : 0, &p,
                             &n)) {
        // The transport may have ended during the wait, and its end code says more than a timeout.
        if (int32_t end = t->end_code.load()) return end;
        return SCTPX_TIMEOUT;
    }
    // The message has already left the queue and is discarded, so calling again with a larger
    // buffer gets the next one.
    if (n > size) {
        free(p);
        return SCTPX_ERR_TOO_SMALL;
    }
    memcpy(dst, p, n);
    *len = static_cast<uint32_t>(n);
    free(p);
    return SCTPX_OK;
}

// Accepts null. No other thread may still be inside sctpx_send or sctpx_recv, since the record
// they use is freed here.
void sctpx_destroy(void *transport) {
    auto *t = static_cast<sctpx_transport *>(transport);
    if (t == nullptr) return;
    // Overwrites an earlier end code and stops the thread's loop, which looks at it between polls
    // of at most 30 ms. The thread has to be joined before anything it uses is released.
    t->end_code.store(SCTPX_END_DESTROYED);
    ZVK_ThreadDestroy(&t->thread);
    // Read now, because release_record frees the transport.
    int sock = t->socket;
    release_record(t, true);
    if (sock != -1) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
    }
}

// Feeds in a record, if there is one, and sends the answers. Returns 0 once the handshake is
// finished and the peer's fingerprint matches, SCTPX_IN_PROGRESS while it is under way, and an
// error otherwise. Called with the DTLS mutex held.
int32_t dtls_handshake(SSL *ssl, const uint8_t *record, uint32_t len, sctpx_transport *t) {
    BIO *rbio = SSL_get_rbio(ssl);
    BIO *wbio = SSL_get_wbio(ssl);
    if (record != nullptr &&
        BIO_write(rbio, record, static_cast<int>(len)) != static_cast<int>(len))
        return SCTPX_ERR_BIO_WRITE;
    ERR_clear_error();
    // The return value is not used: whether there is output to send and SSL_is_init_finished
    // decide what happens next.
    SSL_do_handshake(ssl);
    for (;;) {
        size_t pending = BIO_ctrl_pending(wbio);
        if (pending == 0) break;
        auto *out = static_cast<uint8_t *>(ZVK_Alloc(pending, 1));
        int n = BIO_read(wbio, out, static_cast<int>(pending));
        if (n != static_cast<int>(pending)) {
            ZVK_Free(out);
            return SCTPX_ERR_BIO_READ;
        }
        network_write(t, out, static_cast<uint32_t>(n));
        ZVK_Free(out);
        // After each flight is sent the handshake is stepped again, until a step leaves nothing to
        // send.
        ERR_clear_error();
        SSL_do_handshake(ssl);
    }
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl)) return SCTPX_IN_PROGRESS;
    // This call adds a reference, which X509_free gives back once the fingerprint text has been
    // made.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return SCTPX_ERR_FINGERPRINT;
    char text[128];
    bool ok = creds_cert_fingerprint(cert, text, sizeof text);
    X509_free(cert);
    // An exact text comparison: the expected fingerprint has to be in the same format and letter
    // case as creds_cert_fingerprint writes.
    if (!ok || strcmp(text, t->peer_fingerprint) != 0) return SCTPX_ERR_FINGERPRINT;
    return 0;
}

intptr_t sctpx_thread(void *opaque) {
    auto *t = static_cast<sctpx_transport *>(opaque);
    // Starts with the thread, so a handshake that never finishes is ended by the silence limit as
    // well.
    uint64_t last_data = ZVK_GetTime();
    uint8_t dgram[SCTPX_MAX_RECORD];
    while (t->end_code.load() == 0) {
        pollfd p{t->socket, POLLIN, 0};
        // Wakes at least every 30 ms, so the handshake, the association and queued messages move
        // on even when no datagram arrives.
        int ready = poll(&p, 1, 30);
        if (ready < 0) {
            zvk_sleep_ms(1);
        } else if (ready > 0) {
            int32_t n = path_recvmsg(t->socket, dgram, sizeof dgram);
            if (n <= 0) {
                log_fail("sctpx_thread", "network_recvmsg", 240, n);
            } else {
                auto len = static_cast<uint32_t>(n);
                switch (classify(dgram, len)) {
                case kind::stun:
                    // The peer may go on checking the path after the hand-over, so its requests
                    // are still answered here. They do not count as data and do not put off the
                    // silence limit.
                    if (stun_check_integrity(dgram, len, t->local_pwd))
                        stun_send_response(t->socket, dgram, len, &t->peer, &t->path, t->local_pwd);
                    break;
                case kind::handshake:
                    // After the handshake such a record can be a repeated flight of the peer,
                    // which the read path answers.
                    if (t->handshake_done.load()) {
                        if (receive_record(t, dgram, len)) last_data = ZVK_GetTime();
                    } else if (run_handshake(t, dgram, len) < 0) {
                        return 0;
                    }
                    break;
                case kind::application:
                    // Nothing reaches SCTP before the peer has been verified.
                    if (t->handshake_done.load() && receive_record(t, dgram, len))
                        last_data = ZVK_GetTime();
                    break;
                case kind::ignored:
                    break;
                }
            }
        }
        if (!t->handshake_done.load()) {
            // Sends pending and retransmitted flights.
            if (run_handshake(t, nullptr, 0) < 0) return 0;
        }
        if (t->handshake_done.load()) {
            open_association(t);
            flush_ready_channels(t);
        }
        float silent = ZVK_TimeDiff(last_data, ZVK_GetTime());
        if (silent >= 60000.0f) {
            // The limit is tested on each turn, so silence normally ends at about 60 seconds. A
            // value of 120 seconds or more shows up only if the thread itself was held up that
            // long.
            end_transport(t, silent >= 120000.0f ? SCTPX_END_LATE_SILENT : SCTPX_END_SILENT);
            return 0;
        }
    }
    return 0;
}

// Takes the global lock, so it can wait while library_release is shutting the library down.
uint32_t sctpx_live_users(void) {
    ZVK_GlobalLock(&g_lock_cell);
    uint32_t n = sctpx_users;
    ZVK_GlobalUnlock(&g_lock_cell);
    return n;
}

// Can be true with no live users, when the library did not finish in time.
bool sctpx_library_running(void) {
    ZVK_GlobalLock(&g_lock_cell);
    bool r = g_library_running;
    ZVK_GlobalUnlock(&g_lock_cell);
    return r;
}

// Counts calls of usrsctp_init over the life of the process, including one whose later settings
// failed.
uint32_t sctpx_library_inits(void) {
    ZVK_GlobalLock(&g_lock_cell);
    uint32_t n = g_library_inits;
    ZVK_GlobalUnlock(&g_lock_cell);
    return n;
}
