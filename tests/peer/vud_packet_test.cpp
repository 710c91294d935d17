/*
 * Seals packets with vud_write_packet, carries them over real loopback UDP sockets and opens them
 * with vud_open, checking return codes, wire bytes and decoded fields. The sealed datagram is a
 * 13-byte header (counter at offset 3, length at 11), a 16-byte tag at 13 and the ciphertext from
 * 29. A crypto context keeps a send counter and a replay window, so the order of seals and opens
 * within a test decides what is accepted. One test bypasses vud_open and decrypts with AES-GCM
 * directly; the last ones cover STUN sharing the socket and the choice of source address.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/system.h"
#include "base/text.h"
#include "peer/credentials.h"
#include "peer/stun.h"
#include "peer/vud_packet.h"

namespace {

// 64 hex digits, so 32 bytes of key material. Both ends must be initialised from the same string
// to open each other's records.
const char kFingerprint[] = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

// A dual-stack UDP socket bound to [::1] or 127.0.0.1 (v4-mapped) on a free port.
struct UdpSocket {
    int fd = -1;
    sockaddr_in6 addr{};
    explicit UdpSocket(bool v4 = false) {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        // V6ONLY is switched off so that the socket can bind and reach v4-mapped addresses as well
        // as ::1.
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        addr.sin6_family = AF_INET6;
        inet_pton(AF_INET6, v4 ? "::ffff:127.0.0.1" : "::1", &addr.sin6_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The bind used port 0, so the kernel picked the port. Reading the address back puts the
        // real port into addr, which peers use as their destination.
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~UdpSocket() { close(fd); }
    // One datagram, or an empty vector when none arrives within timeout_ms.
    std::vector<uint8_t> receive(int timeout_ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        // A timeout gives 0 and an error -1; both end as an empty vector, so callers must check
        // for empty before indexing.
        if (poll(&p, 1, timeout_ms) != 1) return {};
        // Larger than the 3,000-byte maximum datagram, so an oversized one would show its excess
        // instead of being cut to the expected size.
        std::vector<uint8_t> buf(4000);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }
    void send_raw(const std::vector<uint8_t> &d, const sockaddr_in6 &to) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

// Two contexts on one fingerprint with opposite roles, each with its own socket. The roles must
// differ: a context refuses records sealed under its own role.
struct Pair {
    vud_crypto host{}, client{};
    UdpSocket hs, cs;
    Pair() {
        EXPECT_EQ(vud_crypto_init(&host, kFingerprint, VUD_ROLE_HOST), 0);
        EXPECT_EQ(vud_crypto_init(&client, kFingerprint, VUD_ROLE_CLIENT), 0);
    }
    ~Pair() {
        vud_crypto_free(&host);
        vud_crypto_free(&client);
    }
    // Returns vud_open's code unchanged. A successful open marks the counter in the client's
    // replay window, so the same datagram opens only once per Pair.
    int32_t open_at_client(const std::vector<uint8_t> &d, vud_packet *p, uint8_t *plain) {
        return vud_open(&client, cs.fd, d.data(), d.size(), plain, p, "pwd", &hs.addr, nullptr);
    }
};

// Builds the 7-byte plaintext header (a leading 1, kind, channel, big-endian sequence number)
// followed by the payload. The sequence number belongs to the caller and is separate from the
// record counter that sealing adds.
std::vector<uint8_t> data_packet(uint8_t channel, uint32_t seq, const std::string &payload) {
    std::vector<uint8_t> p(7 + payload.size());
    p[0] = 1;
    p[1] = VUD_DATA;
    p[2] = channel;
    uint32_t be = ZVK_HostToBE32(seq);
    memcpy(&p[3], &be, 4);
    memcpy(p.data() + 7, payload.data(), payload.size());
    return p;
}

TEST(VudPacket, SealsOpensAndFramesTheRecord) {
    Pair pair;
    auto plain = data_packet(2, 77, "hello, peer");
    // The return value is the datagram size, not the plaintext size: 7 + 11 = 18 bytes of
    // plaintext become 18 + 29 = 47.
    ASSERT_EQ(vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr,
                               nullptr, 4),
              static_cast<int32_t>(plain.size() + 29));
    auto d = pair.cs.receive();
    ASSERT_EQ(d.size(), plain.size() + 29);
    EXPECT_EQ(d[0], 0x17);
    EXPECT_EQ(d[1], 0xFE);
    EXPECT_EQ(d[2], 0xFD);
    // The first counter is 1, with the host's marker in its top byte.
    const uint8_t counter[8] = {0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(&d[3], counter, 8), 0);
    // The length field exceeds the real datagram size by 16: here it reads 18 + 45 = 63 for 47
    // bytes on the wire.
    EXPECT_EQ(d[11] << 8 | d[12], static_cast<int>(plain.size() + 45));

    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};
    ASSERT_EQ(pair.open_at_client(d, &p, out), 0);
    EXPECT_EQ(p.kind, VUD_DATA);
    EXPECT_EQ(p.channel, 2);
    EXPECT_EQ(p.seq, 77u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.payload), p.payload_len), "hello, peer");
}

TEST(VudPacket, SizeLimitsOfPlaintextAndDatagram) {
    Pair pair;
    std::vector<uint8_t> big(VUD_MAX_PLAINTEXT + 1, 0);
    EXPECT_EQ(
        vud_write_packet(&pair.host, pair.hs.fd, big.data(), big.size(), &pair.cs.addr, nullptr, 0),
        VUD_ERR_SIZE);
    EXPECT_EQ(pair.host.send_counter, 0u); // refused before the counter moves
    // Now exactly at the limit. With 29 bytes of overhead the datagram comes to 3,000, so the
    // largest plaintext is 2,971 bytes.
    big.pop_back();
    EXPECT_EQ(
        vud_write_packet(&pair.host, pair.hs.fd, big.data(), big.size(), &pair.cs.addr, nullptr, 0),
        3000);
    EXPECT_EQ(pair.cs.receive().size(), 3000u);

    // A 23-byte acknowledgement is a 52-byte datagram whose length field reads 68.
    std::vector<uint8_t> ack(23, 0);
    ack[0] = 1;
    ack[1] = VUD_ACK;
    vud_write_packet(&pair.host, pair.hs.fd, ack.data(), ack.size(), &pair.cs.addr, nullptr, 0);
    auto d = pair.cs.receive();
    ASSERT_EQ(d.size(), 52u);
    EXPECT_EQ(d[11] << 8 | d[12], 68);

    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};
    EXPECT_EQ(pair.open_at_client({0x17, 0xFE}, &p, out), VUD_ERR_SIZE);
    // 28 bytes is one short of header plus tag, so the size check must refuse it before there is
    // anything to decrypt.
    EXPECT_EQ(pair.open_at_client(std::vector<uint8_t>(28, 0x17), &p, out), VUD_ERR_SIZE);
}

TEST(VudPacket, CounterLimitRefusesEveryLaterSend) {
    Pair pair;
    // The field holds the last counter used, as a fresh context at 0 sends 1 first. From here one
    // send is left, with counter 2^48 - 1.
    pair.host.send_counter = (1ull << 48) - 2;
    auto plain = data_packet(0, 1, "x");
    EXPECT_GT(vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr,
                               nullptr, 0),
              0);
    // Tried twice to show that a refusal leaves the context exhausted: it neither wraps nor
    // recovers.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(),
                                   &pair.cs.addr, nullptr, 0),
                  VUD_ERR_COUNTER);
}

TEST(VudPacket, AlteredReflectedAndReplayedDatagramsAreDropped) {
    Pair pair;
    auto plain = data_packet(1, 5, "payload bytes");
    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};

    vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr, nullptr, 3);
    auto d = pair.cs.receive();
    // One flipped bit per region: byte 13 is the tag's first, byte 29 the ciphertext's first, then
    // the last byte, and bit 3 * 8 + 63 = 87 is the top bit of byte 10, turning counter 1 into
    // 129.
    for (size_t bit :
         {size_t{13 * 8 + 3}, size_t{29 * 8}, (d.size() - 1) * 8 + 7, size_t{3 * 8 + 63}}) {
        auto bad = d;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(pair.open_at_client(bad, &p, out), VUD_ERR_DECRYPT) << bit;
    }
    // The untouched datagram still opens after the forgeries, so a failed open must not mark its
    // counter as seen.
    ASSERT_EQ(pair.open_at_client(d, &p, out), 0);
    EXPECT_EQ(pair.open_at_client(d, &p, out), VUD_ERR_DECRYPT); // replay

    // What the host sealed, sent back to the host, is a reflection.
    vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr, nullptr, 3);
    auto mine = pair.cs.receive();
    EXPECT_EQ(vud_open(&pair.host, pair.hs.fd, mine.data(), mine.size(), out, &p, "pwd",
                       &pair.cs.addr, nullptr),
              VUD_ERR_DECRYPT);

    // Both directions count from 1 yet never share a nonce: the client's first record opens.
    vud_write_packet(&pair.client, pair.cs.fd, plain.data(), plain.size(), &pair.hs.addr, nullptr,
                     3);
    auto from_client = pair.hs.receive();
    // The counter fields differ although both count 1, because the host's carries 0x80 in its top
    // byte. Without that marker the shared key would meet the same nonce twice.
    EXPECT_NE(memcmp(&from_client[3], &d[3], 8), 0);
    EXPECT_EQ(vud_open(&pair.host, pair.hs.fd, from_client.data(), from_client.size(), out, &p,
                       "pwd", &pair.cs.addr, nullptr),
              0);
}

TEST(VudPacket, ReplayWindowAcceptsReorderingAndRefusesTheTooOld) {
    Pair pair;
    auto plain = data_packet(0, 0, "r");
    // sent[c - 1] carries counter c.
    std::vector<std::vector<uint8_t>> sent;
    // Seals everything up front so that counters can be opened in any order later. Each datagram
    // is read before the next is sent, which keeps the socket buffer from overflowing.
    for (int i = 0; i < 2800; i++) {
        vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr, nullptr,
                         2);
        auto d = pair.cs.receive();
        ASSERT_FALSE(d.empty());
        sent.push_back(d);
    }
    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};
    // Opens the stored record with this counter. Each success changes the client's window, so the
    // calls below depend on their order.
    auto open = [&](int counter) {
        return pair.open_at_client(sent[size_t(counter - 1)], &p, out);
    };
    auto fresh = [&](std::initializer_list<int> counters) {
        for (int c : counters)
            EXPECT_EQ(open(c), 0) << "counter " << c;
    };
    auto refused = [&](std::initializer_list<int> counters) {
        for (int c : counters)
            EXPECT_EQ(open(c), VUD_ERR_DECRYPT) << "counter " << c;
    };

    // Newest first, then older ones inside the window, in any order, each exactly once.
    fresh({1500, 1490, 1477, 1437, 600});
    refused({1500, 1490, 1477, 1437, 600});
    // The window ends 1,024 counters behind the newest.
    fresh({1500 - 1023});
    // With 1500 as the newest, 477 was the oldest still accepted; 476 is 1,024 behind and too old,
    // though never opened.
    refused({1500 - 1024, 1});

    // Slide by 100 (under the width, across word boundaries): the marks move with the window.
    fresh({1600});
    // The window now starts at 1600 - 1023 = 577, so 600 is still inside and is refused for its
    // mark, not its age.
    refused({1500, 1490, 1477, 1437, 600, 1600});
    fresh({1491, 1476, 1599}); // the neighbours of marked counters were never marked
    fresh({1600 - 1023});
    refused({1600 - 1024});

    // Slide by 130: 600 falls out, the marks inside stay.
    fresh({1730});
    // The window is now 707 to 1730. 600 and 706 are too old, while the others are inside and
    // refused because their marks survived the slide.
    refused({600, 1477, 1476, 1491, 1599, 1730 - 1024});
    fresh({1478, 1730 - 1023, 1729});
    refused({1478, 1730 - 1023});

    // A jump beyond the width clears the window: what it left behind is too old, what lies
    // inside it is fresh.
    fresh({2800});
    // The step from 1730 to 2800 is 1,070, more than the 1,024 width. The window becomes 1777 to
    // 2800, leaving 1730 and 1776 behind.
    refused({1730, 2800 - 1024});
    fresh({2800 - 1023, 2500, 2000});
    refused({2800, 2500});
}

// Whatever the callers do, no two records share a nonce and every one opens: eight threads seal
// on the one context of channel 1's writer at once, and every datagram is taken off the wire and
// opened with a context of its own.
TEST(VudPacket, EightThreadsSealingOnOneContextNeverShareANonce) {
    Pair pair;
    // Room for every datagram even while the reader lags (forced beyond rmem_max as root).
    int big = 64 << 20;
    // The forced variant needs a privilege; the fallback is silently capped at the system limit,
    // so the concurrent reader still has to keep the queue short.
    if (setsockopt(pair.cs.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(pair.cs.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::vector<uint8_t>> wire;
    std::thread reader([&] {
        while (wire.size() < size_t(kThreads * kEach)) {
            auto d = pair.cs.receive(5000);
            // Five seconds of silence end the reader, so a lost datagram shows up as a wrong count
            // below instead of a hang.
            if (d.empty()) return;
            wire.push_back(std::move(d));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; w++)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; i++) {
                auto plain =
                    data_packet(1, uint32_t(w * kEach + i), std::string(40, char('a' + w)));
                // Sequence number and letter both encode the writer: thread 3 at i = 42 sends 3042
                // filled with 'd'. The check after decryption uses this to detect mixed-up
                // plaintexts.
                EXPECT_GT(vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(),
                                           &pair.cs.addr, nullptr, 3),
                          0);
            }
        });
    for (auto &t : writers)
        t.join();
    // Only the reader touches wire until this join, which is why the vector needs no lock.
    reader.join();
    ASSERT_EQ(wire.size(), size_t(kThreads * kEach));

    uint8_t material[32];
    ZVK_HexToBytes(kFingerprint, material, sizeof material);
    // Decrypting directly keeps vud_open's replay window out of the test, so records that arrive
    // far out of order are not refused as too old.
    ZVK_AESGCM *oracle = ZVK_AESGCMCreate(material);
    ASSERT_NE(oracle, nullptr);
    std::set<std::vector<uint8_t>> counters;
    std::set<uint32_t> seqs;
    for (const auto &d : wire) {
        ASSERT_EQ(d.size(), 29u + 7 + 40);
        EXPECT_TRUE(counters.insert({d.begin() + 3, d.begin() + 11}).second) << "nonce repeated";
        uint8_t nonce[12], out[64];
        // The nonce is bytes 16 to 19 of the key material followed by the 8 counter bytes from the
        // wire. The first part is constant, so uniqueness rests on the counter alone.
        memcpy(nonce, material + 16, 4);
        memcpy(nonce + 4, &d[3], 8);
        ASSERT_TRUE(ZVK_AESGCMDecrypt(oracle, nonce, &d[29], uint32_t(d.size() - 29), &d[13], out));
        uint32_t seq;
        memcpy(&seq, out + 3, 4);
        seq = ZVK_BEToHost32(seq);
        EXPECT_TRUE(seqs.insert(seq).second);
        // The payload starts after the 7-byte header, and dividing by 1,000 recovers the writer:
        // 3042 / 1000 = 3, hence 'd'.
        EXPECT_EQ(out[7], 'a' + seq / kEach);
    }
    EXPECT_EQ(seqs.size(), size_t(kThreads * kEach));
    ZVK_AESGCMDestroy(&oracle);
}

TEST(VudPacket, ChannelAboveThreeAndShortPlaintext) {
    Pair pair;
    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};
    auto plain = data_packet(4, 1, "x");
    vud_write_packet(&pair.host, pair.hs.fd, plain.data(), plain.size(), &pair.cs.addr, nullptr, 0);
    // The channel byte lies inside the ciphertext, so this code can only come after decryption.
    // The writer sealed channel 4 without objecting.
    EXPECT_EQ(pair.open_at_client(pair.cs.receive(), &p, out), VUD_ERR_CHANNEL);

    // Shorter than the 7-byte header. The open still succeeds, so callers must look at kind and
    // not only at the return code.
    const uint8_t tiny[3] = {1, VUD_DATA, 0};
    vud_write_packet(&pair.host, pair.hs.fd, tiny, 3, &pair.cs.addr, nullptr, 0);
    ASSERT_EQ(pair.open_at_client(pair.cs.receive(), &p, out), 0);
    EXPECT_EQ(p.kind, 0); // authentic, a sign of life, nothing to act on
    EXPECT_EQ(p.payload_len, 0u);
}

TEST(VudPacket, FingerprintRules) {
    vud_crypto c{};
    std::string fp(kFingerprint);
    // The length must be exactly 64: both 63 and 65 characters are refused.
    EXPECT_EQ(vud_crypto_init(&c, fp.substr(0, 63).c_str(), VUD_ROLE_HOST), VUD_ERR_FINGERPRINT);
    EXPECT_EQ(vud_crypto_init(&c, (fp + "0").c_str(), VUD_ROLE_HOST), VUD_ERR_FINGERPRINT);

    // Characters that are not hex digits count as 0: "zz.." keys like "00..".
    std::string odd = fp;
    // The fingerprint begins with "00", so replacing those two digits by non-hex characters must
    // leave the key unchanged. The successful open between the two contexts proves it.
    odd[0] = 'z';
    odd[1] = '!';
    vud_crypto a{}, b{};
    ASSERT_EQ(vud_crypto_init(&a, odd.c_str(), VUD_ROLE_HOST), 0);
    ASSERT_EQ(vud_crypto_init(&b, fp.c_str(), VUD_ROLE_CLIENT), 0);
    UdpSocket s1, s2;
    auto plain = data_packet(0, 1, "k");
    vud_write_packet(&a, s1.fd, plain.data(), plain.size(), &s2.addr, nullptr, 0);
    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};
    auto d = s2.receive();
    EXPECT_EQ(vud_open(&b, s2.fd, d.data(), d.size(), out, &p, "pwd", &s1.addr, nullptr), 0);
    vud_crypto_free(&a);
    vud_crypto_free(&b);
}

TEST(VudPacket, StunOnTheSameSocketIsAnsweredOnlyWhenSigned) {
    Pair pair;
    ice_creds local{}, remote{};
    strcpy(local.ice_ufrag, "locaUFRG");
    strcpy(local.ice_pwd, "local-password-123456");
    strcpy(remote.ice_ufrag, "remoUFRG");
    strcpy(remote.ice_pwd, "remote-password-12345");
    uint8_t out[VUD_MAX_RECORD];
    vud_packet p{};

    // The cast gives both list entries one type. The loop body compares pwd by address, not by
    // content, to tell the matching password from the wrong one.
    for (const char *pwd : {static_cast<const char *>(remote.ice_pwd), "wrong-password"}) {
        // The host checks the client's transport; the client's local password is remote.ice_pwd.
        stun_send_request(pair.hs.fd, "::1", ntohs(pair.cs.addr.sin6_port), nullptr, 64, &local,
                          &remote, remote.ice_pwd, nullptr);
        auto req = pair.cs.receive();
        ASSERT_FALSE(req.empty());
        // VUD_STUN comes back for the wrong password too, so the return code does not tell whether
        // the request was accepted; only the presence of an answer does.
        EXPECT_EQ(vud_open(&pair.client, pair.cs.fd, req.data(), req.size(), out, &p, pwd,
                           &pair.hs.addr, nullptr),
                  VUD_STUN);
        // Expecting silence always costs the full wait, hence the shorter timeout for the wrong
        // password.
        auto answer = pair.hs.receive(pwd == remote.ice_pwd ? 2000 : 300);
        if (pwd == remote.ice_pwd) {
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer[0] << 8 | answer[1], STUN_BINDING_SUCCESS);
            EXPECT_TRUE(stun_check_integrity(answer.data(), answer.size(), remote.ice_pwd));
            // A response on the VUD socket is not answered again.
            EXPECT_EQ(vud_open(&pair.host, pair.hs.fd, answer.data(), answer.size(), out, &p,
                               local.ice_pwd, &pair.cs.addr, nullptr),
                      VUD_STUN);
            // If responses were answered too, two ends could keep replying to each other without
            // end.
            EXPECT_TRUE(pair.cs.receive(300).empty());
        } else {
            EXPECT_TRUE(answer.empty());
        }
    }
}

TEST(VudPacket, PathInformationChoosesTheSourceAddress) {
    // Sending with IPv4 packet information from a wildcard socket leaves from that address.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    UdpSocket peer(true);
    path_info path{};
    path.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &path.ipv4.ipi_spec_dst);
    const uint8_t msg[4] = {9, 9, 9, 9};
    ASSERT_EQ(path_sendmsg(fd, msg, 4, &peer.addr, &path), 4);
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    pollfd pf{peer.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    uint8_t buf[16];
    ASSERT_EQ(recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 4);
    char text[64];
    inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:127.0.0.2");
    close(fd);

    // A failed send reports -800000 - errno.
    int closed = socket(AF_INET6, SOCK_DGRAM, 0);
    close(closed);
    // EBADF is 9 on Linux, giving -800009. Nothing may open a descriptor between the close and
    // this call, since the kernel would reuse the number.
    EXPECT_EQ(path_sendmsg(closed, msg, 4, &peer.addr, nullptr), -800000 - EBADF);
}

} // namespace
