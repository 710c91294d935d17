/*
 * Exercises the net_* HTTP connection calls over real loopback sockets and checks exact return
 * codes as well as data. Most tests build a list of JSON steps for a scripted server, connect a
 * Conn to it, and compare what the client parsed, or the hex of the heads that the server reports.
 * The script decides when the peer sends, stays silent or closes, which is how timeouts and cut
 * connections are produced on demand. Other tests run the same calls through a proxy, over TLS
 * with a test root certificate, or against a listener in the same process.
 */
#include "web/http_conn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "web/web_fixture.h"

namespace {

// Limit for steps that should finish by themselves. Tests that expect the timeout code -50019 pass
// a much shorter one, so that they don't spend this long waiting.
constexpr int32_t kWait = 5000;

std::string Script(const std::string &steps) {
    return "[" + steps + "]";
}
// The bytes travel as hex, so CR, LF and quotes need no escaping inside the JSON step.
std::string Send(const std::string &bytes) {
    return "[\"send\", \"" + WebHex(bytes) + "\"]";
}

// Owns one net for the length of a test. A test that destroys it earlier must set n to null, or
// the destructor would destroy it a second time.
struct Conn {
    net *n = net_new();
    ~Conn() { net_destroy(n); }
    int32_t connect_to(uint16_t port, int32_t scheme = 1, net_tls_ctx *ctx = nullptr) {
        return net_connect(ctx, n, scheme, "localhost", port, true, nullptr, 0, kWait);
    }
    // Reads straight from the stream, past the head and body readers, and so shows which bytes
    // they left unread. A failed read gives a text that no expected value equals, which makes the
    // comparison fail visibly.
    std::string raw(uint64_t count) {
        std::string out(count, '\0');
        return n->read(n->stream, out.data(), count, kWait) == 0 ? out : std::string("(failed)");
    }
};

// A client context that accepts the test root. If any step of the setup fails, ctx stays or
// becomes null, so a test must check it before connecting.
struct TlsCtx {
    net_tls_ctx *ctx = nullptr;
    TlsCtx() {
        if (net_tls_ctx_create(&ctx) != 0) return;
        std::string root = TestCa::get().pem("root");
        // The call returns a count, so zero certificates added is a failure just as a negative
        // code is.
        if (net_tls_add_ca(ctx, root.data(), root.size()) < 1) {
            net_tls_ctx_destroy(ctx);
            ctx = nullptr;
        }
    }
    ~TlsCtx() { net_tls_ctx_destroy(ctx); }
};

TEST(HttpConn, WritesHeadsWithTheConnectionsLines) {
    WsScriptServer server;
    ASSERT_TRUE(server.start(Script(R"(["head"], ["head"])")));
    Conn c;
    ASSERT_EQ(c.connect_to(server.port), 0);
    // Written before any header line is set, so the first head must hold the request line and Host
    // alone; the second must also carry both lines set in between, in the order of the calls.
    ASSERT_EQ(net_write_header(c.n, "GET", "/p?q", false), 0);
    net_set_header_str(c.n, "X-Text", "v");
    net_set_header_int(c.n, "X-Number", -7);
    ASSERT_EQ(net_write_header(c.n, "POST", "/", false), 0);
    net_clear_header(c.n);
    EXPECT_EQ(c.n->header_lines, nullptr);
    // The server reports from another process, so its lines are collected only after it has said
    // it is done; earlier, the second head might still be absent.
    server.process.wait_line("DONE", 20000);
    std::vector<std::string> heads;
    for (const std::string &line : server.process.lines())
        if (line.rfind("HEAD ", 0) == 0) heads.push_back(line.substr(5));
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], WebHex("GET /p?q HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(heads[1],
              WebHex("POST / HTTP/1.1\r\nHost: localhost\r\nX-Text: v\r\nX-Number: -7\r\n\r\n"));
}

TEST(HttpConn, WritesResponseHeads) {
    WsScriptServer server;
    ASSERT_TRUE(server.start(Script(R"(["head"])")));
    Conn c;
    ASSERT_EQ(c.connect_to(server.port), 0);
    net_set_header_int(c.n, "A", 1);
    // With the last argument true the two texts become the status code and the reason, and no Host
    // line is added even though the connection has a host name.
    ASSERT_EQ(net_write_header(c.n, "404", "Not Found", true), 0);
    EXPECT_EQ(server.report("HEAD "), WebHex("HTTP/1.1 404 Not Found\r\nA: 1\r\n\r\n"));
}

struct BodyCase {
    const char *name;
    std::string reply; // what the server sends after the client connects
    uint64_t maximum;
    int32_t rc;
    std::string body; // expected body on success
    std::string left; // bytes that must still be unread afterwards
};

TEST(HttpConn, ReadsHeadsAndBodies) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // Several cases sit on either side of a limit. Chunks of 5 and 3 bytes pass with a maximum of
    // 8 and fail with 7. A size line of 60 zeros, one digit and CRLF is 63 bytes long and is
    // accepted; 62 zeros and a digit fill 63 bytes before the line end and give -53001. The
    // largest 64-bit chunk size is refused even when the maximum is UINT64_MAX.
    const BodyCase cases[] = {
        {"chunks", chunked + "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", 100, 0, "helloabc", ""},
        {"chunks at the maximum", chunked + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 8, 0, "helloabc",
         ""},
        {"chunks over the maximum", chunked + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 7, -53002, "",
         ""},
        {"huge chunk size", chunked + "ffffffffffffffff\r\n", UINT64_MAX, -53002, "", ""},
        {"size line without its end", chunked + std::string(62, '0') + "5\r\n", 100, -53001, "",
         ""},
        {"size line of 63 bytes", chunked + std::string(60, '0') + "5\r\nhello\r\n0\r\n\r\n", 100,
         0, "hello", ""},
        {"chunk cut short", chunked + "5\r\nhel", 100, -50016, "", ""},
        {"length", sized + "5\r\n\r\nhelloMORE", 100, 0, "hello", "MORE"},
        {"length zero", sized + "0\r\n\r\n", 100, -53000, "", ""},
        {"length over the maximum", sized + "10\r\n\r\n0123456789", 9, -53002, "", "0123456789"},
        {"length without digits", sized + "abc\r\n\r\n", 100, -52001, "", ""},
        {"negative length", sized + "-1\r\n\r\n", 1000, -53002, "", ""},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", 100, -52004, "", ""},
        {"body cut short", sized + "10\r\n\r\nabcd", 100, -50016, "", ""},
    };
    for (const BodyCase &bc : cases) {
        SCOPED_TRACE(bc.name);
        WsScriptServer server;
        ASSERT_TRUE(server.start(Script(Send(bc.reply))));
        Conn c;
        ASSERT_EQ(c.connect_to(server.port), 0);
        ASSERT_EQ(net_read_header(c.n, kWait), 0);
        int32_t status = 0;
        EXPECT_EQ(net_get_status_code(c.n, &status), 0);
        EXPECT_EQ(status, 200);
        // Both outputs start with values that can't be right, so the failing cases prove that the
        // call itself resets them to null and zero.
        char *body = reinterpret_cast<char *>(1);
        uint32_t length = 99;
        EXPECT_EQ(net_read_body(c.n, &body, &length, kWait, bc.maximum), bc.rc);
        if (bc.rc == 0) {
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(std::string(body, length), bc.body);
            // The terminator lies one past the reported length, so callers may use the body as a C
            // string.
            EXPECT_EQ(body[length], '\0');
        } else {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(length, 0u);
        }
        // The body belongs to the caller. After a failure it is null, which free() accepts.
        free(body);
        // The reader must not take more than the body: after "hello" with a length of 5, "MORE" is
        // still in the stream. A length over the maximum is refused before any of the body is
        // read, so all ten digits remain.
        if (!bc.left.empty()) {
            EXPECT_EQ(c.raw(bc.left.size()), bc.left);
        }
    }
}

TEST(HttpConn, HeaderQueries) {
    WsScriptServer server;
    ASSERT_TRUE(server.start(Script(Send("HTTP/1.1 101 Switching\r\nConnection: keep-alive, "
                                         "UPGRADE\r\nContent-Length: 12\r\n\r\n"))));
    Conn c;
    int32_t status = 5;
    // Before a head has been read the queries fail, and the status is set to 0 rather than left at
    // its old 5.
    EXPECT_EQ(net_get_status_code(c.n, &status), -52000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(net_get_header(c.n, "Connection", nullptr, nullptr), -52004);
    EXPECT_FALSE(net_header_contains(c.n, "Connection", "upgrade"));
    ASSERT_EQ(c.connect_to(server.port), 0);
    ASSERT_EQ(net_read_header(c.n, kWait), 0);
    EXPECT_EQ(net_get_status_code(c.n, &status), 0);
    EXPECT_EQ(status, 101);
    // Both the header's name and the value looked for match without regard to case, and the value
    // is found as the second entry of a comma-separated list.
    EXPECT_TRUE(net_header_contains(c.n, "CONNECTION", "upgrade"));
    EXPECT_FALSE(net_header_contains(c.n, "Connection", "close"));
    EXPECT_FALSE(net_header_contains(c.n, "Upgrade", "websocket"));
    int32_t n = 0;
    EXPECT_EQ(net_get_header(c.n, "content-length", &n, nullptr), 0);
    EXPECT_EQ(n, 12);
    // The descriptor is returned and also stored through the pointer, which may be null; both ways
    // must agree.
    EXPECT_GE(net_get_socket(c.n, &n), 0);
    EXPECT_EQ(n, net_get_socket(c.n, nullptr));
}

TEST(HttpConn, HeadReaderLimitsAndWaits) {
    {
        SCOPED_TRACE("2 MiB without a blank line");
        WsScriptServer server;
        // Each line is 1023 letters and a newline, 1024 bytes, and 2048 of them make 2 MiB. The
        // hold step keeps the connection open, so the error comes from the size limit and not from
        // a close.
        ASSERT_TRUE(server.start(Script("[\"repeat\", \"" + WebHex(std::string(1023, 'a') + "\n") +
                                        "\", 2048], [\"hold\"]")));
        Conn c;
        ASSERT_EQ(c.connect_to(server.port), 0);
        EXPECT_EQ(net_read_header(c.n, kWait), -53003);
        // A head that was refused is not kept on the connection.
        EXPECT_EQ(c.n->head, nullptr);
    }
    {
        SCOPED_TRACE("a peer that stops sending");
        WsScriptServer server;
        ASSERT_TRUE(server.start(Script(Send("HTTP/1.1 200 OK\r\n") + ", [\"hold\"]")));
        Conn c;
        ASSERT_EQ(c.connect_to(server.port), 0);
        EXPECT_EQ(net_read_header(c.n, 300), -50019);
    }
    {
        SCOPED_TRACE("a peer that closes inside the head");
        WsScriptServer server;
        // Without a hold step the script ends after the send and the server closes, which turns
        // the timeout of the case above into -50016.
        ASSERT_TRUE(server.start(Script(Send("HTTP/1.1 200 OK\r\n"))));
        Conn c;
        ASSERT_EQ(c.connect_to(server.port), 0);
        EXPECT_EQ(net_read_header(c.n, kWait), -50016);
    }
}

TEST(HttpConn, ProxyTunnelScripted) {
    {
        SCOPED_TRACE("200 followed at once by the target's bytes");
        WsScriptServer proxy;
        // The reply and the target's first bytes go out in one send, so the client must stop
        // reading exactly at the blank line; bytes taken beyond it would be missing from the
        // tunnel.
        ASSERT_TRUE(proxy.start(Script(R"(["head"], )" +
                                       Send("HTTP/1.1 200 Connection established\r\n\r\nXYZ") +
                                       R"(, ["hold"])")));
        Conn c;
        // Only the proxy is resolved: the target's name goes to it as text.
        ASSERT_EQ(net_connect(nullptr, c.n, 1, "target.invalid", 9999, true, "127.0.0.1",
                              proxy.port, kWait),
                  0);
        EXPECT_EQ(proxy.report("HEAD "), WebHex("CONNECT target.invalid:9999 HTTP/1.1\r\n\r\n"));
        // The connection keeps the target's name and port, not those of the proxy.
        EXPECT_STREQ(c.n->host, "target.invalid");
        EXPECT_EQ(c.n->port, 9999);
        int32_t status = 0;
        EXPECT_EQ(net_get_status_code(c.n, &status), 0); // the proxy's reply stays
        EXPECT_EQ(status, 200);
        EXPECT_EQ(c.raw(3), "XYZ");
    }
    struct Refusal {
        const char *name;
        std::string steps;
        int32_t rc;
    };
    // Any refusal with a readable status gives the same code, a reply without one gives the
    // parser's own error, and silence or a close gives the code of the failed read.
    const Refusal refusals[] = {
        {"407", Send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), -53005},
        {"403", Send("HTTP/1.1 403 Forbidden\r\n\r\n"), -53005},
        {"no status", Send("nonsense\r\n\r\n"), -52000},
        {"stall", R"(["hold"])", -50019},
        {"closed", R"(["sleep", 1])", -50016},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        WsScriptServer proxy;
        ASSERT_TRUE(proxy.start(Script(R"(["head"], )" + r.steps)));
        Conn c;
        EXPECT_EQ(
            net_connect(nullptr, c.n, 1, "target.test", 80, true, "127.0.0.1", proxy.port, 500),
            r.rc);
    }
}

TEST(HttpConn, ProxyPortZeroOrEmptyHostMeansDirect) {
    // Each round leaves out one half of the proxy's address: first the port is 0, then the host is
    // empty while the port is a real one. Either alone must turn the proxy off, so the server sees
    // a GET as its first head and no CONNECT.
    for (const char *proxy_host : {"127.0.0.1", ""}) {
        SCOPED_TRACE(proxy_host);
        WsScriptServer server;
        ASSERT_TRUE(server.start(Script(R"(["head"])")));
        Conn c;
        ASSERT_EQ(net_connect(nullptr, c.n, 1, "localhost", server.port, true, proxy_host,
                              proxy_host[0] ? 0 : server.port, kWait),
                  0);
        ASSERT_EQ(net_write_header(c.n, "GET", "/", false), 0);
        EXPECT_EQ(server.report("HEAD "), WebHex("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    }
}

TEST(HttpConn, TinyproxyRefusals) {
    WsScriptServer target;
    ASSERT_TRUE(target.start(Script(R"(["hold"])")));
    struct Case {
        const char *config;
        int32_t status;
    } cases[] = {{"ConnectPort 443", 403}, {"BasicAuth user secret", 407}};
    for (const Case &pc : cases) {
        SCOPED_TRACE(pc.config);
        Tinyproxy proxy;
        ASSERT_TRUE(proxy.start(pc.config));
        Conn c;
        EXPECT_EQ(net_connect(nullptr, c.n, 3, "127.0.0.1", target.port, true, "127.0.0.1",
                              proxy.port, kWait),
                  -53005);
        int32_t status = 0;
        EXPECT_EQ(net_get_status_code(c.n, &status), 0);
        EXPECT_EQ(status, pc.status);
    }
}

TEST(HttpConn, TlsNeedsAContext) {
    WsScriptServer server;
    ASSERT_TRUE(server.start(Script(R"(["hold"])")));
    Conn c;
    EXPECT_EQ(c.connect_to(server.port, 4, nullptr), -51000);
    // The TCP connection was made before the refusal.
    EXPECT_NE(c.n->tcp_record, nullptr);
    // Closing the connection here ends the server's hold step, so the DONE line below shows that
    // the socket was really released. The null keeps the destructor from destroying it again.
    net_destroy(c.n);
    c.n = nullptr;
    EXPECT_FALSE(server.process.wait_line("DONE", 20000).empty());
}

TEST(HttpConn, TlsRequestAndPendingData) {
    ASSERT_TRUE(TestCa::get().ok());
    TlsCtx tls;
    ASSERT_NE(tls.ctx, nullptr);
    WsScriptServer server;
    // Head, body and trailing bytes in one TLS record.
    ASSERT_TRUE(server.start(Script(R"(["head"], )" +
                                    Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokAB") +
                                    R"(, ["hold"])"),
                             true));
    Conn c;
    ASSERT_EQ(c.connect_to(server.port, 2, tls.ctx), 0);
    ASSERT_NE(c.n->tls_record, nullptr);
    ASSERT_EQ(net_write_header(c.n, "GET", "/", false), 0);
    EXPECT_EQ(server.report("HEAD "), WebHex("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(net_read_header(c.n, kWait), 0);
    char *body = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(net_read_body(c.n, &body, &length, kWait, 100), 0);
    EXPECT_STREQ(body, "ok");
    free(body);
    // "AB" is already decrypted: the socket has nothing, the stream has.
    EXPECT_EQ(net_poll(c.n, 0), 0);
    EXPECT_EQ(c.raw(2), "AB");
    // With both bytes read nothing is buffered any more, and the peer holds the connection open
    // without sending, so the poll runs into its limit.
    EXPECT_EQ(net_poll(c.n, 200), -50019);
}

TEST(HttpConn, TlsToAnIpLiteral) {
    ASSERT_TRUE(TestCa::get().ok());
    TlsCtx tls;
    ASSERT_NE(tls.ctx, nullptr);
    WsScriptServer server;
    ASSERT_TRUE(server.start(Script(R"(["hold"])"), true));
    Conn c;
    // The leaf names 127.0.0.1 as an IP address; the host check is on.
    EXPECT_EQ(net_connect(tls.ctx, c.n, 4, "127.0.0.1", server.port, true, nullptr, 0, kWait), 0);
    EXPECT_NE(c.n->tls_record, nullptr);
}

TEST(HttpConn, ListenAndAccept) {
    Conn listener;
    // Port 0 lets the system pick a free port, which getsockname() then tells in network byte
    // order.
    ASSERT_EQ(net_listen(listener.n, "127.0.0.1", 0), 0);
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ASSERT_EQ(
        getsockname(net_get_socket(listener.n, nullptr), reinterpret_cast<sockaddr *>(&a), &len),
        0);
    uint16_t port = ntohs(a.sin_port);

    // The pointer starts as a value that can't be right, to show that a timed-out accept sets it
    // to null.
    net *accepted = reinterpret_cast<net *>(1);
    EXPECT_EQ(net_accept(nullptr, listener.n, &accepted, 1, 100), -50019);
    EXPECT_EQ(accepted, nullptr);

    Conn client;
    // This works on one thread because the system completes the TCP handshake for a listening
    // socket before accept is called.
    ASSERT_EQ(client.connect_to(port), 0);
    ASSERT_EQ(net_accept(nullptr, listener.n, &accepted, 1, kWait), 0);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->host, nullptr);
    ASSERT_EQ(net_write(client.n, "hi", 2), 0);
    // The third byte stays zero and ends the string for the comparison.
    char got[3] = {};
    ASSERT_EQ(accepted->read(accepted->stream, got, 2, kWait), 0);
    EXPECT_STREQ(got, "hi");
    net_destroy(accepted);

    // A secure scheme without a context releases the accepted socket again.
    Conn second;
    ASSERT_EQ(second.connect_to(port), 0);
    accepted = reinterpret_cast<net *>(1);
    EXPECT_EQ(net_accept(nullptr, listener.n, &accepted, 4, kWait), -51000);
    EXPECT_EQ(accepted, nullptr);
    // The close counts as something to read, so the poll succeeds and the read after it reports
    // the closed connection. A socket left open by the failed accept would make the poll time out
    // instead.
    EXPECT_EQ(net_poll(second.n, kWait), 0);
    char byte;
    EXPECT_EQ(second.n->read(second.n->stream, &byte, 1, kWait), -50016);
}

} // namespace
