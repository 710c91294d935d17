/*
 * Tests the WebSocket layer at three levels: frame and key functions on memory alone, client
 * sessions against Python servers, and the accepting side against a client in the same process.
 * Client sessions connect first and then upgrade, and only after that do frames flow. The scripted
 * server plays fixed bytes, which lets the tests provoke refusals, timeouts and broken frames that
 * a regular server would not send. Failures are compared by exact negative code, and Client::read
 * turns such a code into text so that one string comparison covers both payloads and errors.
 */
#include "web/websocket.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "web/web_fixture.h"

namespace {

// Milliseconds. Rows that expect a timeout pass a much shorter wait of their own, so this one is
// only spent when something is wrong.
constexpr int32_t kWait = 5000;
// Default read limit, below the 20000-byte frame that must be refused. Tests that expect larger
// payloads pass their own size, up to the 1 MiB that Client::buf holds.
constexpr uint32_t kBuffer = 16383;

// Takes comma-separated JSON steps and makes them the single list that the server gets as its
// script.
std::string Script(const std::string &steps) {
    return "[" + steps + "]";
}
// Hex carries NUL bytes and line ends unharmed through the JSON text and the command line.
std::string Send(const std::string &bytes) {
    return "[\"send\", \"" + WebHex(bytes) + "\"]";
}

// Reverses WebHex, two digits to a byte. A last digit without a partner is dropped, so "48690"
// gives "Hi".
std::string Unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// An unmasked server frame.
std::string Frame(uint8_t first, const std::string &payload) {
    // The caller passes the whole first byte, the final flag together with the opcode: 0x82 is a
    // final binary frame, 0x01 a non-final text frame. The length takes its shortest form; 20000
    // becomes 126, 0x4e, 0x20.
    std::string f(1, static_cast<char>(first));
    if (payload.size() <= 125) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() <= 65535) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 255);
    } else {
        f += static_cast<char>(127);
        // Most significant byte first. The cast to 64 bits keeps shifts of up to 56 defined where
        // size_t is narrower.
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 255);
    }
    return f + payload;
}

// A client context that trusts the test root. A constructor cannot use ASSERT, so a failed setup
// leaves ctx null and the tests check for that.
struct TlsCtx {
    net_tls_ctx *ctx = nullptr;
    TlsCtx() {
        if (!TestCa::get().ok() || net_tls_ctx_create(&ctx) != 0) return;
        std::string root = TestCa::get().pem("root");
        if (net_tls_add_ca(ctx, root.data(), root.size()) < 1) {
            net_tls_ctx_destroy(ctx);
            ctx = nullptr;
        }
    }
    ~TlsCtx() { net_tls_ctx_destroy(ctx); }
};

// Owns the connection and a receive buffer. A test that destroys n early must set it to null, or
// the destructor would destroy it a second time.
struct Client {
    net *n = net_new();
    std::vector<char> buf = std::vector<char>(1 << 20);
    // Opcodes have four bits, so 0xff shows that no read has stored one yet.
    uint8_t opcode = 0xff;
    ~Client() { net_destroy(n); }
    // Reads one frame; returns its payload, or "(code)" on failure.
    std::string read(uint32_t size = kBuffer, int32_t timeout = kWait) {
        // A negative result is an error code, and any other is the payload length. An empty frame
        // therefore reads as "", which differs from a failure such as "(-50019)".
        int32_t r = ws_read(n, buf.data(), size, &opcode, timeout);
        if (r < 0) return "(" + std::to_string(r) + ")";
        return std::string(buf.data(), static_cast<size_t>(r));
    }
    int32_t send_text(const std::string &text) {
        return ws_write(n, text.data(), static_cast<uint32_t>(text.size()), WS_TEXT);
    }
};

// ---- framing without I/O ----

TEST(WebSocketFraming, HeaderSizes) {
    // The lengths sit on both sides of the points where the header grows: 125 to 126 and 65535 to
    // 65536. The marker is the low seven bits of the second byte.
    const struct {
        uint64_t length;
        uint64_t header;
        uint8_t marker;
    } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
    std::vector<uint8_t> payload(65536, 0x5a);
    // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of key.
    std::vector<uint8_t> out(65536 + 14);
    for (const auto &c : cases) {
        for (bool mask : {false, true}) {
            SCOPED_TRACE(std::to_string(c.length) + (mask ? " masked" : ""));
            ws_frame f = {};
            f.fin = true;
            f.opcode = WS_BINARY;
            f.mask = mask;
            f.length = c.length;
            uint64_t n = 0;
            ws_serialize(&f, payload.data(), out.data(), &n);
            // For a masked payload of 126 bytes the header is 4 + 4 = 8, the frame is 134 bytes
            // and extra is 6.
            uint64_t header = c.header + (mask ? 4 : 0);
            EXPECT_EQ(n, header + c.length);
            EXPECT_EQ(out[0], 0x82);
            EXPECT_EQ(out[1], (mask ? 0x80 : 0) | c.marker);

            // Parsing takes two steps because a reader of a stream must see the first two bytes to
            // learn how many header bytes follow. The second call fills in the length and the key,
            // so it has to come before either is used.
            ws_frame back = ws_parse_header0(out.data());
            EXPECT_EQ(back.extra, header - 2);
            ws_parse_header1(&back, out.data() + 2);
            EXPECT_TRUE(back.fin);
            EXPECT_EQ(back.opcode, WS_BINARY);
            EXPECT_EQ(back.mask, mask);
            EXPECT_EQ(back.length, c.length);
            std::vector<uint8_t> plain(out.begin() + static_cast<long>(header),
                                       out.begin() + static_cast<long>(n));
            // Masking is an XOR with the key, so the same call undoes it, here in place.
            if (mask) ws_mask(plain.data(), plain.data(), plain.size(), back.key);
            EXPECT_EQ(plain, std::vector<uint8_t>(payload.begin(),
                                                  payload.begin() + static_cast<long>(c.length)));
        }
    }
}

TEST(WebSocketFraming, FlagsAndBigEndianLengths) {
    // 0x7a is 0111 1010 in binary: final flag clear, three reserved bits set, opcode 0x0a. 0xff
    // sets the mask bit and marker 127, so 8 length and 4 key bytes follow. The length has 1 in
    // its upper half and 2 in its lower, which exposes a wrong byte order.
    const uint8_t bytes[] = {0x7a, 0xff, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4};
    ws_frame f = ws_parse_header0(bytes);
    EXPECT_FALSE(f.fin);
    EXPECT_TRUE(f.rsv1 && f.rsv2 && f.rsv3);
    EXPECT_EQ(f.opcode, 0x0a);
    EXPECT_TRUE(f.mask);
    EXPECT_EQ(f.extra, 12);
    ws_parse_header1(&f, bytes + 2);
    EXPECT_EQ(f.length, 0x0000000100000002ull);
    EXPECT_EQ(memcmp(f.key, "\x01\x02\x03\x04", 4), 0);
}

TEST(WebSocketFraming, MaskingKeysAreDrawnPerFrame) {
    const std::string payload = "the same payload";
    ws_frame a = {true, false, false, false, WS_TEXT, true, payload.size(), {}, 0};
    // The copy is made before serializing, so any difference between the outputs comes from
    // ws_serialize itself.
    ws_frame b = a;
    uint8_t out_a[64], out_b[64];
    uint64_t na = 0, nb = 0;
    ws_serialize(&a, payload.data(), out_a, &na);
    ws_serialize(&b, payload.data(), out_b, &nb);
    ASSERT_EQ(na, nb);
    // Equal keys twice in a row would be a 1 in 2^32 chance.
    EXPECT_NE(memcmp(out_a + 2, out_b + 2, 4), 0);
    // The payload is 16 bytes, so each frame is 2 header bytes, the key at offset 2 and the data
    // at offset 6. Decoding with the key found in the frame shows that it is the one used for
    // masking.
    ws_mask(out_a + 6, out_a + 6, payload.size(), out_a + 2);
    ws_mask(out_b + 6, out_b + 6, payload.size(), out_b + 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out_a + 6), payload.size()), payload);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out_b + 6), payload.size()), payload);
}

TEST(WebSocketHandshakeKeys, AcceptValueAndKeys) {
    // This pair is the sample handshake of RFC 6455, so the expected value does not depend on our
    // own code. The returned string is the caller's to free.
    char *accept = ws_create_accept_key("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    free(accept);
    EXPECT_TRUE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // The comparison is exact: base64 is case-sensitive, and a trailing space is not trimmed.
    EXPECT_FALSE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", "S3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_FALSE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo= "));
    char *k1 = ws_create_key();
    char *k2 = ws_create_key();
    // A key is 16 bytes in base64, which gives 22 characters and two of padding.
    EXPECT_EQ(strlen(k1), 24u);
    EXPECT_EQ(std::string(k1 + 22), "==");
    EXPECT_STRNE(k1, k2);
    free(k1);
    free(k2);
}

// ---- against python3-websockets ----

class WebSocketServer : public ::testing::TestWithParam<int> {
  protected:
    // 0 plain, 1 TLS, 2 plain through tinyproxy, 3 TLS through tinyproxy.
    bool tls() const { return GetParam() & 1; }
    bool proxied() const { return GetParam() & 2; }

    // A failed ASSERT here keeps the test body from running, so the bodies can rely on an upgraded
    // connection.
    void SetUp() override {
        ASSERT_TRUE(server.start(tls()));
        if (proxied()) {
            ASSERT_TRUE(proxy.start());
        }
        if (tls()) {
            ASSERT_NE(ctx.ctx, nullptr);
        }
        // Scheme 4 goes with a TLS context and 3 with none. The host stays "localhost" through the
        // proxy too, since that is the name of the server's certificate.
        ASSERT_EQ(net_connect(tls() ? ctx.ctx : nullptr, c.n, tls() ? 4 : 3, "localhost",
                              server.port, true, proxied() ? "127.0.0.1" : nullptr,
                              proxied() ? proxy.port : 0, kWait),
                  0);
        int32_t status = 0;
        ASSERT_EQ(ws_connect(c.n, "/chat?x=1", "https://app.test", kWait, &status), 0);
        EXPECT_EQ(status, 101);
        // A completed client handshake switches masking on; an accepted connection keeps 0.
        EXPECT_EQ(c.n->mask, 1);
    }

    // Members are destroyed in reverse order, so the client's connection closes before its TLS
    // context, the proxy and the server go away.
    WsServer server;
    Tinyproxy proxy;
    TlsCtx ctx;
    Client c;
};

TEST_P(WebSocketServer, SessionEchoPingFragmentsAndClose) {
    ASSERT_EQ(c.send_text("path"), 0);
    EXPECT_EQ(c.read(), "path:/chat?x=1");
    ASSERT_EQ(c.send_text("host"), 0);
    EXPECT_EQ(c.read(), "host:localhost"); // no port on the Host line
    ASSERT_EQ(c.send_text("hello"), 0);
    EXPECT_EQ(c.read(), "hello");
    EXPECT_EQ(c.opcode, WS_TEXT);

    // The server refuses unmasked client frames, so this also proves the masking.
    std::string big(100000, 'b');
    // A different last byte exposes a payload that was cut short or shifted, which equal bytes
    // could hide.
    big[99999] = 'z';
    ASSERT_EQ(ws_write(c.n, big.data(), static_cast<uint32_t>(big.size()), WS_BINARY), 0);
    EXPECT_EQ(c.read(1 << 20), big);
    EXPECT_EQ(c.opcode, WS_BINARY);
    // 70000 bytes need the 8-byte length form and 200 the 2-byte form, this time in frames the
    // server builds.
    ASSERT_EQ(c.send_text("big 70000"), 0);
    EXPECT_EQ(c.read(1 << 20), std::string(70000, 'x'));
    ASSERT_EQ(c.send_text("big 200"), 0);
    EXPECT_EQ(c.read(), std::string(200, 'x'));

    // A ping is handed to the caller and not answered inside the read, so the test sends the pong
    // itself with the same four bytes.
    ASSERT_EQ(c.send_text("ping"), 0);
    std::string ping = c.read();
    EXPECT_EQ(c.opcode, WS_PING);
    EXPECT_EQ(ping, "abcd");
    ASSERT_EQ(ws_write(c.n, ping.data(), 4, WS_PONG), 0);
    EXPECT_EQ(c.read(), "pong-ok");

    // Fragments are not joined: each read returns one frame. Only the first carries the message
    // type, and the later ones are continuations.
    ASSERT_EQ(c.send_text("frag"), 0);
    EXPECT_EQ(c.read(), "ab");
    EXPECT_EQ(c.opcode, WS_TEXT);
    EXPECT_EQ(c.read(), "cd");
    EXPECT_EQ(c.opcode, WS_CONTINUATION);
    EXPECT_EQ(c.read(), "ef");
    EXPECT_EQ(c.opcode, WS_CONTINUATION);
    // This server ends a fragmented message with an empty final continuation.
    EXPECT_EQ(c.read(), "");
    EXPECT_EQ(c.opcode, WS_CONTINUATION);

    // This sends the close frame only, so the peer's answer must be read like any other frame. Its
    // payload is the status in big-endian order: 0x03e8 is 1000.
    ws_close(c.n, 1000);
    EXPECT_EQ(c.read(), std::string("\x03\xe8", 2)); // the server's answer
    EXPECT_EQ(c.opcode, WS_CLOSE);
    // The layer does not wait for the end of the stream: the caller ends the connection.
    net_destroy(c.n);
    c.n = nullptr;
    EXPECT_FALSE(server.process.wait_line("CLOSED 1000", 20000).empty());
}

// When the server closes first, its close frame also reaches the caller as an ordinary read.
TEST_P(WebSocketServer, ServerClose) {
    ASSERT_EQ(c.send_text("close"), 0);
    EXPECT_EQ(c.read(), std::string("\x03\xe8", 2));
    EXPECT_EQ(c.opcode, WS_CLOSE);
}

// Names the instances in place of bare numbers. The order must follow the parameter's bits: bit 0
// is TLS and bit 1 the proxy, so 3 is "TlsViaProxy".
std::string TransportName(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"Tcp", "Tls", "TcpViaProxy", "TlsViaProxy"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketServer, ::testing::Values(0, 1, 2, 3), TransportName);

// ---- against the scripted server ----

struct Scripted {
    WsScriptServer server;
    Client c;
    TlsCtx ctx;
    // Only connects. The upgrade is a separate call so that a test can choose the origin and
    // timeout and expect it to fail.
    bool start(const std::string &steps, bool tls = false) {
        if (!server.start(Script(steps), tls)) return false;
        return net_connect(tls ? ctx.ctx : nullptr, c.n, tls ? 4 : 3, "localhost", server.port,
                           true, nullptr, 0, kWait) == 0;
    }
    int32_t upgrade(int32_t *status, const char *origin = nullptr, int32_t timeout = kWait) {
        return ws_connect(c.n, "/p", origin, timeout, status);
    }
};

TEST(WebSocketScripted, HandshakeRequestBytes) {
    Scripted s;
    ASSERT_TRUE(s.start(R"(["upgrade", "good"], ["hold"])"));
    int32_t status = 0;
    ASSERT_EQ(s.upgrade(&status, "https://o.test"), 0);
    std::string head = Unhex(s.server.report("HEAD "));
    size_t key_at = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(key_at, std::string::npos);
    // The key is random, so it is cut from the request, after the 19 characters of the header name
    // and separator, and put into the expected text. All other bytes, including the order of the
    // headers, are compared literally.
    std::string key = head.substr(key_at + 19, 24);
    EXPECT_EQ(head, "GET /p HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\nOrigin: https://o.test\r\n\r\n");
}

TEST(WebSocketScripted, HandshakeFailures) {
    const struct {
        const char *name;
        std::string steps;
        int32_t rc;
        // The HTTP status is reported even when the handshake fails. It is 0 when no status could
        // be read, which overwrites the -1 set before the call.
        int32_t status;
    } cases[] = {
        {"200", R"(["head"], )" + Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), -54000,
         200},
        {"403", R"(["head"], )" + Send("HTTP/1.1 403 Forbidden\r\n\r\n"), -54000, 403},
        {"wrong accept", R"(["upgrade", "bad"])", -54001, 101},
        {"no accept", R"(["upgrade", "none"])", -52004, 101},
        {"no status", R"(["head"], )" + Send("HTTP/1.1\r\n\r\n"), -52000, 0},
        {"no reply", R"(["head"], ["hold"])", -50019, 0},
        {"closed", R"(["head"])", -50016, 0},
    };
    for (const auto &hc : cases) {
        SCOPED_TRACE(hc.name);
        Scripted s;
        ASSERT_TRUE(s.start(hc.steps));
        int32_t status = -1;
        // The short wait lets the "no reply" row, whose server holds the connection open, run into
        // its timeout quickly. In "closed" the script simply ends, which gives a different code.
        EXPECT_EQ(s.upgrade(&status, nullptr, 500), hc.rc);
        EXPECT_EQ(status, hc.status);
        EXPECT_EQ(s.c.n->mask, 0);
    }
}

TEST(WebSocketScripted, FramesFromTheServer) {
    std::string over_buffer = Frame(0x82, std::string(20000, 'q'));
    // Only a header: the eight length bytes spell 0x80000000, and no payload follows, so the
    // refusal must come from the length alone. The explicit size 10 keeps the NUL bytes in the
    // string.
    std::string huge = std::string("\x82\x7f\x00\x00\x00\x00\x80\x00\x00\x00", 10);
    std::string masked_payload = "hi!";
    // 0x83 is the mask bit plus length 3, followed by the key 1, 2, 3, 4. The loop XORs byte i
    // with i + 1, the matching key byte, so 'h' (0x68) is sent as 0x69.
    std::string masked = std::string("\x81\x83\x01\x02\x03\x04", 6);
    for (size_t i = 0; i < 3; ++i)
        masked += static_cast<char>(masked_payload[i] ^ (i + 1));
    const struct {
        const char *name;
        std::string steps;
        std::string payload;
        uint8_t opcode;
    } cases[] = {
        {"ping", Send(Frame(0x89, "1234")), "1234", WS_PING},
        {"close 1000", Send(Frame(0x88, "\x03\xe8")), "\x03\xe8", WS_CLOSE},
        {"close without status", Send(Frame(0x88, "")), "", WS_CLOSE},
        {"masked by the server", Send(masked), "hi!", WS_TEXT},
        {"non-final fragment", Send(Frame(0x01, "part")), "part", WS_TEXT},
        {"over the buffer", Send(over_buffer), "(-53004)", WS_BINARY},
        {"2^31 bytes", Send(huge), "(-53002)", WS_BINARY},
        {"payload drips", Send("\x81\x04") + ", [\"drip\", \"" + WebHex("slow") + "\", 1000]",
         "(-50019)", WS_TEXT},
        {"peer closes", Send(std::string("\x81\x05he", 4)), "(-50016)", WS_TEXT},
    };
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.name);
        Scripted s;
        bool closes = std::string(fc.name) == "peer closes";
        // "peer closes" announces five bytes, sends two and ends. The other rows sleep afterwards
        // so that the end of the connection cannot arrive before the expected result.
        ASSERT_TRUE(s.start(R"(["upgrade", "good"], )" + fc.steps +
                            (closes ? "" : R"(, ["sleep", 3000])")));
        int32_t status = 0;
        ASSERT_EQ(s.upgrade(&status), 0);
        // The drip sends a byte a second: 300 ms waits expire between bytes.
        int32_t timeout = std::string(fc.name) == "payload drips" ? 300 : kWait;
        EXPECT_EQ(s.c.read(kBuffer, timeout), fc.payload);
        // The opcode is expected on failures as well, because it is known from the header before
        // the payload is refused or runs out.
        EXPECT_EQ(s.c.opcode, fc.opcode);
    }
}

TEST(WebSocketScripted, CloseFrameBytes) {
    Scripted s;
    // Eight bytes are the whole masked close frame: 2 of header, 4 of key and 2 of status.
    ASSERT_TRUE(s.start(R"(["upgrade", "good"], ["recv", 8])"));
    int32_t status = 0;
    ASSERT_EQ(s.upgrade(&status), 0);
    ws_close(s.c.n, 1000);
    std::string sent = Unhex(s.server.report("RECV "));
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(sent[0]), 0x88);
    EXPECT_EQ(static_cast<uint8_t>(sent[1]), 0x82);
    // The key is at 2 to 5 and the status at 6 and 7, so XOR with the first two key bytes must
    // give back 0x03e8, which is 1000.
    EXPECT_EQ(static_cast<uint8_t>(sent[6] ^ sent[2]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(sent[7] ^ sent[3]), 0xe8);
}

TEST(WebSocketScripted, TwoFramesInOneTlsRecord) {
    Scripted s;
    ASSERT_NE(s.ctx.ctx, nullptr);
    ASSERT_TRUE(s.start(R"(["upgrade", "good"], )" + Send(Frame(0x81, "one") + Frame(0x81, "two")) +
                            R"(, ["hold"])",
                        true));
    int32_t status = 0;
    ASSERT_EQ(s.upgrade(&status), 0);
    EXPECT_EQ(s.c.read(), "one");
    // The second frame is already decrypted: poll must not wait for the socket.
    EXPECT_EQ(net_poll(s.c.n, 0), 0);
    EXPECT_EQ(s.c.read(), "two");
    // With both frames consumed and the server holding, poll must time out. This shows that the
    // earlier 0 came from buffered data.
    EXPECT_EQ(net_poll(s.c.n, 200), -50019);
}

// ---- the server side, against our own client ----

TEST(WebSocketAccept, OriginTable) {
    // An entry matches the host itself and names below it at a dot: "eu.app.test" passes,
    // "evilapp.test" does not. An origin without a scheme passes only while https is not required,
    // and a count of 0 admits none.
    const char *allowed[] = {"app.test"};
    const struct {
        const char *origin; // NULL: no Origin line
        bool require_https;
        int32_t count;
        int32_t rc;
    } cases[] = {
        {"https://app.test", true, 1, 0},
        {"https://eu.app.test", true, 1, 0},
        {"http://app.test", false, 1, 0},
        {"app.test", false, 1, 0},
        {"https://evilapp.test", true, 1, -54002},
        {"https://app.test.evil", true, 1, -54002},
        {"http://app.test", true, 1, -54002},
        {"https://app.test", true, 0, -54002},
        {nullptr, false, 1, -52004},
    };
    net *listener = net_new();
    // Port 0 lets the system choose a free port, which getsockname then reads back for the
    // clients.
    ASSERT_EQ(net_listen(listener, "127.0.0.1", 0), 0);
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ASSERT_EQ(
        getsockname(net_get_socket(listener, nullptr), reinterpret_cast<sockaddr *>(&a), &len), 0);
    for (const auto &oc : cases) {
        SCOPED_TRACE(oc.origin ? oc.origin : "(none)");
        // One thread plays both sides: the client's request waits in the socket until the
        // server reads it, and the server's reply until the client does.
        Client client;
        ASSERT_EQ(net_connect(nullptr, client.n, 3, "localhost", ntohs(a.sin_port), true, nullptr,
                              0, kWait),
                  0);
        // The request is built by hand because ws_connect would wait for a reply that this same
        // thread sends only later.
        char *key = ws_create_key();
        net_set_header_str(client.n, "Upgrade", "websocket");
        net_set_header_str(client.n, "Connection", "Upgrade");
        net_set_header_str(client.n, "Sec-WebSocket-Key", key);
        if (oc.origin) net_set_header_str(client.n, "Origin", oc.origin);
        ASSERT_EQ(net_write_header(client.n, "GET", "/", false), 0);

        net *server = nullptr;
        ASSERT_EQ(net_accept(nullptr, listener, &server, 3, kWait), 0);
        EXPECT_EQ(ws_accept(server, allowed, oc.count, oc.require_https, kWait), oc.rc);
        if (oc.rc == 0) {
            EXPECT_EQ(server->mask, 0);
            ASSERT_EQ(net_read_header(client.n, kWait), 0);
            int32_t status = 0;
            EXPECT_EQ(net_get_status_code(client.n, &status), 0);
            EXPECT_EQ(status, 101);
            const char *accept = nullptr;
            ASSERT_EQ(net_get_header(client.n, "Sec-WebSocket-Accept", nullptr, &accept), 0);
            EXPECT_TRUE(ws_validate_key(key, accept));
            EXPECT_TRUE(net_header_contains(client.n, "Upgrade", "websocket"));
            // Server frames are not masked.
            ASSERT_EQ(ws_write(server, "srv", 3, WS_TEXT), 0);
            // The two header bytes are read straight from the stream, since ws_read would remove
            // any masking unseen. A second byte of 3 is length 3 with the mask bit clear; a masked
            // frame would have 0x83.
            char raw[2];
            ASSERT_EQ(client.n->read(client.n->stream, raw, 2, kWait), 0);
            EXPECT_EQ(raw[1], 3);
        }
        free(key);
        net_destroy(server);
    }
    net_destroy(listener);
}

TEST(WebSocketAccept, MissingKey) {
    const char *allowed[] = {"app.test"};
    net *listener = net_new();
    ASSERT_EQ(net_listen(listener, "127.0.0.1", 0), 0);
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ASSERT_EQ(
        getsockname(net_get_socket(listener, nullptr), reinterpret_cast<sockaddr *>(&a), &len), 0);
    Client client;
    ASSERT_EQ(
        net_connect(nullptr, client.n, 3, "localhost", ntohs(a.sin_port), true, nullptr, 0, kWait),
        0);
    // The origin is an allowed one, so the refusal comes from the absent key. The code is the same
    // as for an absent Origin line.
    net_set_header_str(client.n, "Origin", "https://app.test");
    ASSERT_EQ(net_write_header(client.n, "GET", "/", false), 0);
    net *server = nullptr;
    ASSERT_EQ(net_accept(nullptr, listener, &server, 3, kWait), 0);
    EXPECT_EQ(ws_accept(server, allowed, 1, true, kWait), -52004);
    net_destroy(server);
    net_destroy(listener);
}

} // namespace

namespace {

// A peer that went away: writes fail with a code, and the process survives (SIGPIPE left at
// its default, so a raised signal would end the test).
TEST(WebSocketScripted, WritesToAVanishedPeerFailWithoutSigpipe) {
    // This applies to the whole process and stays in force after the test.
    signal(SIGPIPE, SIG_DFL);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        Scripted s;
        ASSERT_TRUE(s.start(R"(["upgrade", "good"])", tls));
        int32_t status = 0;
        ASSERT_EQ(s.upgrade(&status), 0);
        ASSERT_FALSE(s.server.process.wait_line("DONE", 20000).empty());
        std::string payload(4000, 'p');
        int32_t rc = 0;
        // The first writes can still succeed, because the system accepts data until it learns that
        // the peer is gone. Up to 200 tries, 5 ms apart, give that news about a second to arrive.
        for (int i = 0; i < 200 && rc == 0; ++i) {
            rc = ws_write(s.c.n, payload.data(), static_cast<uint32_t>(payload.size()), WS_TEXT);
            usleep(5000);
        }
        // Over TLS the broken connection may show up as either of two codes, while plain TCP has
        // one.
        if (tls)
            EXPECT_TRUE(rc == -51004 || rc == -51006) << rc;
        else
            EXPECT_EQ(rc, -50014);
        // Writing again after the failure must not raise the signal either. ws_close gives no
        // result to check here, so surviving the call is the test.
        ws_close(s.c.n, 1000);
        EXPECT_NE(net_write(s.c.n, "x", 1), 0);
    }
}

} // namespace
