/*
 * Checks the STUN code in three stages: in memory against the RFC 5769 sample messages, then over
 * UDP sockets on loopback, then against a real STUN server on loopback. The in-memory tests sign,
 * verify and decode byte vectors directly. The socket tests send through stun_send_request and
 * stun_send_response, receive the datagram on a second socket and compare it byte by byte at fixed
 * offsets. Where nothing should be sent, a marker datagram follows, and its arriving first is the
 * proof. Log output is captured by a hook that lives as long as one LogLines object.
 */
#include "peer/stun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixtures/stun_server.h"
#include "peer/sdk_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 2.1: sample request, short-term credentials. USERNAME "evtj:h6vY" padded with
// blanks, SOFTWARE "STUN test client".
const Bytes kRfcRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};

// RFC 5769 2.2: sample IPv4 response, mapped address 192.0.2.1 port 32853, SOFTWARE
// "test vector".
const Bytes kRfcResponse4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 2.3: sample IPv6 response, mapped address 2001:db8:1234:5678:11:2233:4455:6677
// port 32853.
const Bytes kRfcResponse6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

constexpr const char *kRfcPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Builds the value from single bytes in network order, so it works at odd offsets and on any host:
// 0x00, 0x58 gives 88.
uint16_t be16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Two lowercase digits per byte, the same form in which stun_send_request writes a transaction id,
// so the results can be compared as text. As strings, mismatches also print readably.
std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char pair[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(pair, sizeof pair, "%02x", p[i]);
        out += pair;
    }
    return out;
}

TEST(StunRfc5769, VectorSizes) {
    // Typed from the RFC's text: the length fields must agree with the byte counts.
    EXPECT_EQ(kRfcRequest.size(), 108u);
    EXPECT_EQ(kRfcResponse4.size(), 80u);
    EXPECT_EQ(kRfcResponse6.size(), 92u);
    // The header's length field at offset 2 leaves out the 20-byte header itself: the request
    // holds 0x0058 = 88, and 88 + 20 = 108.
    for (const Bytes *v : {&kRfcRequest, &kRfcResponse4, &kRfcResponse6})
        EXPECT_EQ(be16(v->data() + 2) + 20u, v->size());
}

// Accepts each vector only with its exact password and unchanged bytes. The flips show that the
// CRC in the last attribute is checked along with the HMAC, since changing the final byte alone is
// enough for a refusal.
TEST(StunRfc5769, IntegrityOfTheVectors) {
    for (const Bytes *v : {&kRfcRequest, &kRfcResponse4, &kRfcResponse6}) {
        EXPECT_TRUE(stun_check_integrity(v->data(), uint32_t(v->size()), kRfcPassword));
        // This password differs from kRfcPassword only in the case of its last letter.
        EXPECT_FALSE(
            stun_check_integrity(v->data(), uint32_t(v->size()), "VOkJxbRl1RmTxUk/WvJxBT"));
        EXPECT_FALSE(stun_check_integrity(v->data(), uint32_t(v->size()), ""));
        // One flipped bit in the type, the transaction id, an attribute, the HMAC or the CRC (the
        // length field is the checker's own to set).
        for (size_t at : {size_t(1), size_t(9), size_t(30), v->size() - 30, v->size() - 1}) {
            // A fresh copy for each flip keeps exactly one bit wrong at a time; flips that piled
            // up would hide which one was caught.
            Bytes bad = *v;
            bad[at] ^= 0x01;
            EXPECT_FALSE(stun_check_integrity(bad.data(), uint32_t(bad.size()), kRfcPassword))
                << "flip at " << at;
        }
    }
}

TEST(StunRfc5769, AddIntegrityReproducesTheVectors) {
    for (const Bytes *v : {&kRfcRequest, &kRfcResponse4, &kRfcResponse6}) {
        // The last 32 bytes are what the function must append: 24 for MESSAGE-INTEGRITY (4 header,
        // 20 HMAC) and 8 for FINGERPRINT. For the request that leaves a body of 108 - 32 = 76
        // bytes.
        uint16_t body = uint16_t(v->size() - 32);
        Bytes msg(v->begin(), v->begin() + body);
        // The caller provides the room for the 32 appended bytes. Filling it with 0xEE makes any
        // byte the function fails to write show up in the comparison below.
        msg.resize(v->size() + 8, 0xEE);
        msg[2] = msg[3] = 0; // the length field is the function's to set
        EXPECT_EQ(stun_add_integrity(msg.data(), kRfcPassword, body), v->size());
        msg.resize(v->size());
        // Comparing the whole message also covers the length field, which was zeroed above and
        // must come back as the vector's own value.
        EXPECT_EQ(hex(msg.data(), msg.size()), hex(v->data(), v->size()));
    }
}

// The bare server reply that the vector's XOR-MAPPED-ADDRESS would make.
Bytes bare_reply(const Bytes &vector, size_t attr_at, size_t attr_len) {
    // Keeps the vector's header, and with it the cookie and transaction id needed to undo the XOR,
    // then places one attribute right behind it.
    Bytes out(20 + attr_len);
    memcpy(out.data(), vector.data(), 20);
    memcpy(out.data() + 20, vector.data() + attr_at, attr_len);
    // The copied length still counts the vector's other attributes, so it is replaced by this
    // attribute's length alone. One byte is enough for the 12 and 24 used here.
    out[2] = 0;
    out[3] = uint8_t(attr_len);
    return out;
}

// An IPv4 address held in a sockaddr_in6 prints in its mapped form, such as ::ffff:192.0.2.1.
std::string address_text(const sockaddr_in6 &a) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return text;
}

TEST(StunServerReply, DecodesTheRfcMappedAddresses) {
    sockaddr_in6 mapped;
    // The attribute starts at 36 because 20 header bytes and a 16-byte SOFTWARE attribute (4
    // header, 11 text, 1 padding) come first. It is 12 bytes long for IPv4: 4 header and 8 value.
    Bytes v4 = bare_reply(kRfcResponse4, 36, 12);
    ASSERT_EQ(v4.size(), 32u);
    ASSERT_EQ(stun_read_server_reply(v4.data(), uint32_t(v4.size()), &mapped), 0);
    EXPECT_EQ(mapped.sin6_family, AF_INET6);
    EXPECT_EQ(address_text(mapped), "::ffff:192.0.2.1");
    // The port is sent XORed with the top half of the cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853.
    EXPECT_EQ(ntohs(mapped.sin6_port), 32853);

    // SOFTWARE has the same size in this vector, so the offset is again 36; a 16-byte address
    // makes the attribute 4 + 20 = 24 bytes.
    Bytes v6 = bare_reply(kRfcResponse6, 36, 24);
    ASSERT_EQ(v6.size(), 44u);
    ASSERT_EQ(stun_read_server_reply(v6.data(), uint32_t(v6.size()), &mapped), 0);
    EXPECT_EQ(address_text(mapped), "2001:db8:1234:5678:11:2233:4455:6677");
    EXPECT_EQ(ntohs(mapped.sin6_port), 32853);
}

// Separates the two refusals. Input shorter than a header, or with type 0x0111 or 0x0102, is
// STUN_ERR_NOT_STUN. A message with an accepted type but the wrong length, family or first
// attribute is STUN_ERR_BAD_REPLY.
TEST(StunServerReply, RefusesOtherShapes) {
    Bytes v4 = bare_reply(kRfcResponse4, 36, 12);
    Bytes v6 = bare_reply(kRfcResponse6, 36, 24);
    // Takes the message by value, so each case changes its own copy and the base replies stay
    // intact.
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    // Four zero bytes follow a complete reply whose length field still says 12, so the datagram
    // size alone makes it the wrong shape.
    Bytes v4_padded = v4;
    v4_padded.resize(36, 0);
    // Offsets used by the cases: 0 and 1 hold the message type, 21 is the low byte of the
    // attribute type, and 25 is the address family (20 header, 4 attribute header, 1 reserved
    // byte).
    struct Case {
        const char *name;
        Bytes msg;
        int32_t want;
    } cases[] = {
        {"10 bytes", Bytes(v4.begin(), v4.begin() + 10), STUN_ERR_NOT_STUN},
        {"19 bytes", Bytes(v4.begin(), v4.begin() + 19), STUN_ERR_NOT_STUN},
        {"type 0x0111", with(v4, 1, 0x11), STUN_ERR_NOT_STUN},
        {"type 0x0102", with(v4, 1, 0x02), STUN_ERR_NOT_STUN},
        {"request type", with(v4, 0, 0x00), STUN_ERR_BAD_REPLY},
        {"header alone", Bytes(v4.begin(), v4.begin() + 20), STUN_ERR_BAD_REPLY},
        {"36 bytes", v4_padded, STUN_ERR_BAD_REPLY},
        {"32 bytes family 2", with(v4, 25, 2), STUN_ERR_BAD_REPLY},
        {"44 bytes family 1", with(v6, 25, 1), STUN_ERR_BAD_REPLY},
        {"MAPPED-ADDRESS first", with(v4, 21, 0x01), STUN_ERR_BAD_REPLY},
        {"RFC response with SOFTWARE", kRfcResponse4, STUN_ERR_BAD_REPLY},
        {"RFC request", kRfcRequest, STUN_ERR_BAD_REPLY},
    };
    for (const auto &c : cases) {
        sockaddr_in6 mapped;
        memset(&mapped, 0xAB, sizeof mapped);
        EXPECT_EQ(stun_read_server_reply(c.msg.data(), uint32_t(c.msg.size()), &mapped), c.want)
            << c.name;
    }
}

// Pins both ends of the accepted size range: 256 passes and 257 fails, 52 passes and 51 fails.
TEST(StunIntegrity, LengthBounds) {
    Bytes msg(kRfcRequest);
    // Bytes after FINGERPRINT are ignored up to the 256-byte limit.
    msg.resize(256, 0);
    EXPECT_TRUE(stun_check_integrity(msg.data(), 256, kRfcPassword));
    msg.resize(257, 0);
    EXPECT_FALSE(stun_check_integrity(msg.data(), 257, kRfcPassword));
    // A signed message needs at least 52 bytes (an attribute, integrity and fingerprint).
    Bytes small(56, 0);
    memcpy(small.data(), kRfcRequest.data(), 20);
    // Only the low type byte is set, so the attribute is 0x0024 with length 0. The body is then 20
    // + 4 = 24 bytes, and signing adds 32 to reach 56.
    small[21] = 0x24; // an empty PRIORITY-typed attribute
    ASSERT_EQ(stun_add_integrity(small.data(), "pw", 24), 56);
    EXPECT_TRUE(stun_check_integrity(small.data(), 56, "pw"));
    // A bare header is the smallest body that can be signed: 20 + 32 = 52.
    Bytes tiny(kRfcRequest.begin(), kRfcRequest.begin() + 20);
    tiny.resize(52);
    ASSERT_EQ(stun_add_integrity(tiny.data(), "pw", 20), 52);
    EXPECT_TRUE(stun_check_integrity(tiny.data(), 52, "pw"));
    EXPECT_FALSE(stun_check_integrity(tiny.data(), 51, "pw"));
}

// ---- Over real sockets on loopback ----

struct Socket {
    // Owned by this object and closed in the destructor; -1 means the socket is not usable. Refer
    // to a Socket by pointer or reference, since a copy would close the same descriptor again.
    int fd = -1;
    uint16_t port = 0;
    explicit Socket(int family, const char *bind_to = nullptr, uint16_t bind_port = 0) {
        fd = socket(family, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET) {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(bind_port);
            inet_pton(AF_INET, bind_to != nullptr ? bind_to : "127.0.0.1", &a4->sin_addr);
            len = sizeof *a4;
        } else {
            int off = 0;
            // Turning V6ONLY off lets the IPv6 socket also exchange IPv4 datagrams, with peers
            // shown as ::ffff:a.b.c.d. It has to be done before bind.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(bind_port);
            inet_pton(AF_INET6, bind_to != nullptr ? bind_to : "::", &a6->sin6_addr);
            len = sizeof *a6;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // Reads the address back because the port is not known until the kernel has chosen it.
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    }
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    // One datagram within a generous bound, with its source and (when asked for) its TTL.
    Bytes receive(sockaddr_storage *from = nullptr, int *ttl = nullptr) {
        // An empty result stands for a timeout or a receive error, so callers assert on the size
        // before they index into the bytes.
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) return {};
        uint8_t buf[2048];
        iovec iov{buf, sizeof buf};
        // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
        alignas(cmsghdr) uint8_t control[256];
        sockaddr_storage src{};
        msghdr h{};
        h.msg_name = &src;
        h.msg_namelen = sizeof src;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &h, 0);
        if (n < 0) return {};
        // The kernel attaches a TTL only after IP_RECVTTL has been enabled on the socket. Without
        // it *ttl keeps its old value, which is why callers preset it to -1.
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
            if (ttl != nullptr && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(ttl, CMSG_DATA(c), sizeof(int));
        if (from != nullptr) *from = src;
        return Bytes(buf, buf + n);
    }
};

sockaddr_in6 mapped_sender(const char *v6_text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, v6_text, &a.sin6_addr);
    return a;
}

// Collects the peer layer's log lines.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The hook receives this object as its opaque pointer, so it must be removed before the object
    // goes away; the destructor does that.
    LogLines() { sdk_log_set_hook(hook, this); }
    ~LogLines() { sdk_log_set_hook(nullptr, nullptr); }
    // Static, because the hook is a plain function pointer; the instance comes back through
    // opaque. Formatting happens before the lock is taken, so the mutex covers only the shared
    // vector.
    static void hook(uint32_t, const char *format, va_list args, void *opaque) {
        char line[16384];
        vsnprintf(line, sizeof line, format, args);
        auto *self = static_cast<LogLines *>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
    std::vector<std::string> take() {
        // The result is move-constructed while the lock is still held, and the collected lines
        // leave the object with it.
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
};

// snprintf cuts text that is too long for a field and always terminates it, so the strings passed
// in need to live only for the call.
ice_creds make_creds(const char *ufrag, const char *pwd) {
    ice_creds c{};
    snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "%s", ufrag);
    snprintf(c.ice_pwd, sizeof c.ice_pwd, "%s", pwd);
    return c;
}

// googletest builds a new fixture for each test, so every test starts with fresh sockets, new
// ports and empty receive queues.
class StunSockets : public testing::Test {
  protected:
    Socket sender_{AF_INET6};            // dual-stack, as the NAT sockets are
    Socket peer4_{AF_INET, "127.0.0.1"}; // an IPv4 peer
    Socket peer6_{AF_INET6, "::1"};      // an IPv6 peer
    void SetUp() override {
        // Checked here and not in a constructor because a fatal failure in SetUp keeps the test
        // body from running with a bad descriptor.
        ASSERT_GE(sender_.fd, 0);
        ASSERT_GE(peer4_.fd, 0);
        ASSERT_GE(peer6_.fd, 0) << "no ::1 on loopback";
    }
};

// Walks the whole check by offset: header 0, USERNAME 20, 0xC057 44, 0x8029 52, 0x0024 64,
// MESSAGE-INTEGRITY 72, FINGERPRINT 96, end 104. Adding or resizing an attribute shifts every
// later offset in this test.
TEST_F(StunSockets, ConnectivityCheckShapeAndIntegrity) {
    ice_creds local, remote;
    ASSERT_EQ(creds_create(&local, 1, nullptr), 0);
    ASSERT_EQ(creds_create(&remote, 1, nullptr), 0);
    char txid[STUN_TXID_HEX_SIZE];
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, &local, &remote,
                      remote.ice_pwd, txid);
    Bytes m = peer4_.receive();
    ASSERT_EQ(m.size(), 104u);
    EXPECT_EQ(be16(&m[0]), STUN_BINDING_REQUEST);
    // The length field again leaves out the header: 104 - 20 = 84.
    EXPECT_EQ(be16(&m[2]), 84);
    EXPECT_EQ(be32(&m[4]), STUN_MAGIC_COOKIE);
    EXPECT_EQ(hex(&m[8], 12), txid);
    // USERNAME: remote then local fragment, 17 characters and three zero bytes.
    EXPECT_EQ(be16(&m[20]), 0x0006);
    // The attribute length counts the 8 + 1 + 8 = 17 characters but not the padding that brings
    // the next attribute to a multiple of 4.
    EXPECT_EQ(be16(&m[22]), 17);
    EXPECT_EQ(std::string(m.begin() + 24, m.begin() + 41),
              std::string(remote.ice_ufrag) + ":" + local.ice_ufrag);
    EXPECT_EQ(m[41] | m[42] | m[43], 0);
    EXPECT_EQ(be16(&m[44]), 0xC057);
    EXPECT_EQ(be16(&m[46]), 4);
    EXPECT_EQ(be32(&m[48]), 50u);
    EXPECT_EQ(be16(&m[52]), 0x8029);
    EXPECT_EQ(be16(&m[54]), 8);
    EXPECT_EQ(be16(&m[64]), 0x0024);
    EXPECT_EQ(be16(&m[66]), 4);
    EXPECT_EQ(be32(&m[68]), 0x6E001EFFu);
    EXPECT_EQ(be16(&m[72]), 0x0008);
    EXPECT_EQ(be16(&m[96]), 0x8028);
    // A check is signed with the receiver's password, so the receiver can verify it with its own;
    // the sender's password must not fit.
    EXPECT_TRUE(stun_check_integrity(m.data(), uint32_t(m.size()), remote.ice_pwd));
    EXPECT_FALSE(stun_check_integrity(m.data(), uint32_t(m.size()), local.ice_pwd));

    // A second check carries a new transaction id and tie breaker.
    char txid2[STUN_TXID_HEX_SIZE];
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, &local, &remote,
                      remote.ice_pwd, txid2);
    Bytes m2 = peer4_.receive();
    ASSERT_EQ(m2.size(), 104u);
    EXPECT_STRNE(txid, txid2);
    // Bytes 56 to 63 are the value of the 0x8029 attribute, just past its 4-byte header at 52.
    EXPECT_NE(hex(&m[56], 8), hex(&m2[56], 8));
}

// A null password selects the bare 20-byte form, even when credentials are passed as in the first
// call. The fragments are chosen so that their first six characters together fill the 12 bytes of
// a transaction id, which gives the last check something exact to rule out.
TEST_F(StunSockets, ServerQueriesAreBareWithRandomIds) {
    ice_creds local = make_creds("ABCDEFGH", "x"), remote = make_creds("IJKLMNOP", "y");
    char first[STUN_TXID_HEX_SIZE], second[STUN_TXID_HEX_SIZE];
    stun_send_request(sender_.fd, "::1", peer6_.port, nullptr, 128, &local, &remote, nullptr,
                      first);
    stun_send_request(sender_.fd, "::1", peer6_.port, nullptr, 128, nullptr, nullptr, nullptr,
                      second);
    // The declarators are evaluated left to right, so a is the first datagram sent and b the
    // second.
    Bytes a = peer6_.receive(), b = peer6_.receive();
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(be16(&a[0]), STUN_BINDING_REQUEST);
    EXPECT_EQ(be16(&a[2]), 0);
    EXPECT_EQ(hex(&a[8], 12), first);
    EXPECT_EQ(hex(&b[8], 12), second);
    EXPECT_STRNE(first, second);
    // Not derived from the user fragments, which every check shows in clear.
    EXPECT_NE(std::string(a.begin() + 8, a.end()), "ABCDEFIJKLMN");
}

TEST_F(StunSockets, ResponsesToIPv4AndIPv6Senders) {
    // Expected sizes are 20 + 12 + 24 + 8 = 64 for IPv4 and 20 + 24 + 24 + 8 = 76 for IPv6:
    // header, mapped address, integrity, fingerprint. The ::ffff: sender must be reported as
    // family 1, not as an IPv6 address.
    struct Case {
        Socket *peer;
        const char *sender_text;
        size_t size;
        uint8_t family;
    } cases[] = {
        {&peer4_, "::ffff:127.0.0.1", 64, 1},
        {&peer6_, "::1", 76, 2},
    };
    for (const auto &c : cases) {
        sockaddr_in6 sender = mapped_sender(c.sender_text, c.peer->port);
        stun_send_response(sender_.fd, kRfcRequest.data(), uint32_t(kRfcRequest.size()), &sender,
                           nullptr, "local-password");
        Bytes r = c.peer->receive();
        ASSERT_EQ(r.size(), c.size) << c.sender_text;
        EXPECT_EQ(be16(&r[0]), STUN_BINDING_SUCCESS);
        EXPECT_EQ(be16(&r[2]), c.size - 20);
        EXPECT_EQ(hex(&r[4], 16), hex(&kRfcRequest[4], 16)); // cookie and transaction id
        EXPECT_EQ(be16(&r[20]), 0x0020);
        EXPECT_EQ(be16(&r[22]), c.family == 1 ? 8 : 20);
        EXPECT_EQ(r[24], 0);
        EXPECT_EQ(r[25], c.family);
        // Decoded here by RFC 5389's rule: port XOR the cookie's top half, address XOR the
        // cookie and (IPv6) the transaction id.
        EXPECT_EQ(be16(&r[26]) ^ 0x2112, c.peer->port);
        uint8_t want[16];
        inet_pton(AF_INET6, c.sender_text, want);
        // In the mapped form the IPv4 address is the last 4 of the 16 bytes.
        const uint8_t *addr_want = c.family == 1 ? want + 12 : want;
        // Cookie (bytes 4 to 7) and transaction id (8 to 19) are adjacent in the request, so one
        // index supplies the whole 16-byte XOR key; IPv4 uses just the cookie part.
        for (size_t i = 0; i < (c.family == 1 ? 4u : 16u); i++)
            EXPECT_EQ(r[28 + i] ^ kRfcRequest[4 + i], addr_want[i]) << i;
        EXPECT_TRUE(stun_check_integrity(r.data(), uint32_t(r.size()), "local-password"));
        EXPECT_FALSE(stun_check_integrity(r.data(), uint32_t(r.size()), kRfcPassword));
    }
}

// A fixed port gives a result that can be worked out by hand: 5000 = 0x1388, and 0x1388 ^ 0x2112 =
// 0x329A.
TEST_F(StunSockets, PortFiveThousandXorsTo329A) {
    Socket on5000(AF_INET, "127.0.0.1", 5000);
    // Another process may hold the port, which says nothing about the code under test, so the test
    // is skipped and not failed.
    if (on5000.fd < 0) GTEST_SKIP() << "port 5000 on 127.0.0.1 is taken on this machine";
    sockaddr_in6 sender = mapped_sender("::ffff:127.0.0.1", 5000);
    stun_send_response(sender_.fd, kRfcRequest.data(), uint32_t(kRfcRequest.size()), &sender,
                       nullptr, "pw");
    Bytes r = on5000.receive();
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[26], 0x32);
    EXPECT_EQ(r[27], 0x9A);
}

// Pins the minimum request size for an answer: 51 bytes get none, 52 do. The 52-byte request is a
// cut-off message, yet it is answered, so verifying integrity is the caller's step before
// stun_send_response, as CheckAnsweredEndToEnd does.
TEST_F(StunSockets, ShortRequestGetsNoAnswer) {
    sockaddr_in6 sender = mapped_sender("::ffff:127.0.0.1", peer4_.port);
    stun_send_response(sender_.fd, kRfcRequest.data(), 51, &sender, nullptr, "pw");
    // A marker sent after it is the first thing the peer sees.
    Bytes marked = kRfcRequest;
    // Byte 19 is the last of the transaction id, which the answer echoes, so it tells which of the
    // two requests was answered.
    marked[19] ^= 0xFF;
    stun_send_response(sender_.fd, marked.data(), 52, &sender, nullptr, "pw");
    Bytes r = peer4_.receive();
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[19], marked[19]);
}

// The TTL argument applies to a single request. If it stayed on the shared socket, later datagrams
// would go out with a TTL of 4.
TEST_F(StunSockets, TimeToLiveIsSetAndRestored) {
    int on = 1;
    // Asks the kernel to hand over the TTL of each datagram, which receive() then picks out of the
    // control data.
    ASSERT_EQ(setsockopt(peer4_.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 4, nullptr, nullptr, nullptr,
                      nullptr);
    int ttl = -1;
    ASSERT_EQ(peer4_.receive(nullptr, &ttl).size(), 20u);
    EXPECT_EQ(ttl, 4);
    // The socket is back at 128 for everything sent after.
    sockaddr_in6 sender = mapped_sender("::ffff:127.0.0.1", peer4_.port);
    stun_send_response(sender_.fd, kRfcRequest.data(), uint32_t(kRfcRequest.size()), &sender,
                       nullptr, "pw");
    ttl = -1;
    ASSERT_EQ(peer4_.receive(nullptr, &ttl).size(), 64u);
    EXPECT_EQ(ttl, 128);
    // Reads the option itself as well, so the restored value is confirmed on the socket and not
    // only on one datagram.
    int socket_ttl = 0;
    socklen_t len = sizeof socket_ttl;
    ASSERT_EQ(getsockopt(sender_.fd, IPPROTO_IP, IP_TTL, &socket_ttl, &len), 0);
    EXPECT_EQ(socket_ttl, 128);
}

TEST_F(StunSockets, PathInformationPicksTheSourceAddress) {
    // Every 127/8 address is local: leave from 127.0.0.2 on the IPv4 path.
    path_info path{};
    // The family tells which address in path_info applies: ipv4.ipi_spec_dst here, ipv6.ipi6_addr
    // further down.
    path.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &path.ipv4.ipi_spec_dst);
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, &path, 128, nullptr, nullptr, nullptr,
                      nullptr);
    sockaddr_storage from{};
    ASSERT_EQ(peer4_.receive(&from).size(), 20u);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    // Only the address is overridden; the datagram still leaves from the port that sender_ is
    // bound to.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port), sender_.port);

    // Starts from zero again so that nothing of the IPv4 path carries over.
    path = path_info{};
    path.family = AF_INET6;
    path.ipv6.ipi6_addr = in6addr_loopback;
    stun_send_request(sender_.fd, "::1", peer6_.port, &path, 128, nullptr, nullptr, nullptr,
                      nullptr);
    ASSERT_EQ(peer6_.receive(&from).size(), 20u);
    EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, &in6addr_loopback, 16),
              0);
}

TEST_F(StunSockets, NamesAreNeverResolvedNorSentToAZeroAddress) {
    LogLines log;
    // Aimed at the sender's own port: a zeroed destination would loop back to it.
    stun_send_request(sender_.fd, "localhost", sender_.port, nullptr, 128, nullptr, nullptr,
                      nullptr, nullptr);
    stun_send_request(sender_.fd, "", sender_.port, nullptr, 128, nullptr, nullptr, nullptr,
                      nullptr);
    // Both refused sends came earlier, so if either had reached this socket it would be queued
    // ahead of this one byte.
    uint8_t marker = 0x42;
    sockaddr_in6 self = mapped_sender("::1", sender_.port);
    ASSERT_EQ(sendto(peer6_.fd, &marker, 1, 0, reinterpret_cast<sockaddr *>(&self), sizeof self),
              1);
    Bytes got = sender_.receive();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], marker);
    auto lines = log.take();
    // One line per refused call. The value 0 at the end is inet_pton's result for text that is not
    // a numeric address, which covers the host name and the empty string alike.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) {
        EXPECT_EQ(line.rfind("* stun_send_request/inet_pton[", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 5), "] = 0") << line;
    }
}

TEST_F(StunSockets, UsernameNeverOverrunsItsArea) {
    LogLines log;
    // 115 + 1 + 116 = 232 bytes: the largest USERNAME that fits.
    ice_creds local = make_creds(std::string(116, 'l').c_str(), "a");
    ice_creds remote = make_creds(std::string(115, 'r').c_str(), "b");
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, &local, &remote, "pw",
                      nullptr);
    Bytes m = peer4_.receive();
    // Header, USERNAME header and value, the three fixed attributes and the 32-byte tail add up to
    // 316. Since 232 is a multiple of 4, no padding is added.
    ASSERT_EQ(m.size(), 20u + 4 + 232 + 8 + 12 + 8 + 32);
    EXPECT_EQ(be16(&m[22]), 232);
    // Past the limit nothing is sent (the marker below arrives first) and the refusal is logged.
    local = make_creds(std::string(117, 'l').c_str(), "a");
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, &local, &remote, "pw",
                      nullptr);
    local = make_creds(std::string(255, 'l').c_str(), "a");
    remote = make_creds(std::string(255, 'r').c_str(), "b");
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, &local, &remote, "pw",
                      nullptr);
    // The marker: a bare 20-byte query, which cannot be mistaken for a check carrying a USERNAME.
    stun_send_request(sender_.fd, "127.0.0.1", peer4_.port, nullptr, 128, nullptr, nullptr, nullptr,
                      nullptr);
    EXPECT_EQ(peer4_.receive().size(), 20u);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines)
        EXPECT_EQ(line.rfind("* stun_send_request[", 0), 0u) << line;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), "] = -5");
}

TEST_F(StunSockets, SendFailuresAreLogged) {
    LogLines log;
    // Duplicating and then closing gives a descriptor number that is no longer open, while sender_
    // itself stays usable.
    int fd = dup(sender_.fd);
    close(fd); // a closed descriptor: EBADF
    stun_send_request(fd, "127.0.0.1", peer4_.port, nullptr, 128, nullptr, nullptr, nullptr,
                      nullptr);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("* stun_send[", 0), 0u) << lines[0];
    // The logged code folds errno into a fixed base, -800000 - errno, so the system error can be
    // read back from the log.
    EXPECT_EQ(lines[0].substr(lines[0].find("] = ")), "] = " + std::to_string(-800000 - EBADF));
}

TEST_F(StunSockets, CheckAnsweredEndToEnd) {
    // One side checks, the other verifies with its own password and answers; the first side
    // verifies the answer with the peer's password and learns its mapped address.
    ice_creds a, b;
    ASSERT_EQ(creds_create(&a, 1, nullptr), 0);
    ASSERT_EQ(creds_create(&b, 1, nullptr), 0);
    // Also a dual-stack socket, so the IPv4 check arrives with a sockaddr_in6 source, the type
    // stun_send_response takes. That is what makes the copy out of sockaddr_storage below valid.
    Socket other(AF_INET6);
    ASSERT_GE(other.fd, 0);
    char txid[STUN_TXID_HEX_SIZE];
    stun_send_request(sender_.fd, "127.0.0.1", other.port, nullptr, 128, &a, &b, b.ice_pwd, txid);
    sockaddr_storage from{};
    Bytes check = other.receive(&from);
    ASSERT_EQ(check.size(), 104u);
    ASSERT_TRUE(stun_check_integrity(check.data(), uint32_t(check.size()), b.ice_pwd));
    sockaddr_in6 source;
    memcpy(&source, &from, sizeof source);
    // The answer is signed with the same password as the check, the answering side's own, so one
    // password covers both directions of this exchange.
    stun_send_response(other.fd, check.data(), uint32_t(check.size()), &source, nullptr, b.ice_pwd);
    Bytes answer = sender_.receive();
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(hex(&answer[8], 12), txid);
    EXPECT_TRUE(stun_check_integrity(answer.data(), uint32_t(answer.size()), b.ice_pwd));
    EXPECT_FALSE(stun_check_integrity(answer.data(), uint32_t(answer.size()), a.ice_pwd));
    // No address translation happens on loopback, so the port the other side saw is the sender's
    // own.
    EXPECT_EQ(be16(&answer[26]) ^ 0x2112, sender_.port);
}

// ---- Against a real STUN server on loopback ----

class StunRealServer : public testing::Test {
  protected:
    // One server is started for the whole suite. A failure is stored in error_ and reported by
    // SetUp, so each test fails with the reason before it uses the server.
    static void SetUpTestSuite() {
        server_ = new StunServer;
        std::string error;
        // An empty error_ means success to SetUp, so a failure without a message gets a
        // placeholder text.
        if (!server_->start(&error)) error_ = error.empty() ? "unknown failure" : error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(error_.empty()) << "STUN server: " << error_; }
    static StunServer *server_;
    static std::string error_;
};
StunServer *StunRealServer::server_ = nullptr;
std::string StunRealServer::error_;

// Sends a bare query and accepts only a reply that carries its transaction id.
int32_t query(int fd, const char *address, uint16_t port, sockaddr_in6 *mapped, size_t *size) {
    // Results 1 to 3 are this helper's own: 1 for no datagram within 5 seconds, 2 for a receive
    // error or fewer than 20 bytes, 3 for a foreign transaction id. Anything else comes from
    // stun_read_server_reply, with 0 for success.
    char txid[STUN_TXID_HEX_SIZE];
    stun_send_request(fd, address, port, nullptr, 128, nullptr, nullptr, nullptr, txid);
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return 1;
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Also protects the next comparison, which reads bytes 8 to 19 of the buffer.
    if (n < 20) return 2;
    *size = size_t(n);
    if (hex(buf + 8, 12) != txid) return 3;
    return stun_read_server_reply(buf, uint32_t(n), mapped);
}

TEST_F(StunRealServer, IPv4QueryLearnsTheMappedAddress) {
    Socket sock(AF_INET6);
    sockaddr_in6 mapped{};
    size_t size = 0;
    ASSERT_EQ(query(sock.fd, StunServer::kIPv4, server_->port(), &mapped, &size), 0);
    // A header and one 12-byte mapped address, so the server adds no other attribute;
    // stun_read_server_reply refuses replies that carry more.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(address_text(mapped), "::ffff:127.0.0.1");
    EXPECT_EQ(ntohs(mapped.sin6_port), sock.port);
}

TEST_F(StunRealServer, IPv6QueryLearnsTheMappedAddress) {
    Socket sock(AF_INET6);
    sockaddr_in6 mapped{};
    size_t size = 0;
    ASSERT_EQ(query(sock.fd, StunServer::kIPv6, server_->port(), &mapped, &size), 0);
    // The IPv6 form: 20 + 24 bytes.
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(address_text(mapped), "::1");
    EXPECT_EQ(ntohs(mapped.sin6_port), sock.port);
}

// All rounds share one socket, so a reply left over from an earlier round would be read first and
// make query return 3.
TEST_F(StunRealServer, RepeatedQueriesEachGetTheirOwnReply) {
    Socket sock(AF_INET6);
    for (int i = 0; i < 5; i++) {
        sockaddr_in6 mapped{};
        size_t size = 0;
        ASSERT_EQ(query(sock.fd, StunServer::kIPv4, server_->port(), &mapped, &size), 0) << i;
        EXPECT_EQ(ntohs(mapped.sin6_port), sock.port);
    }
}

} // namespace
