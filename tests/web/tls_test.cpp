#include "web/tls.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "fixtures/test_ca.h"
#include "fixtures/tls_server.h"

namespace {

const TestCa &Ca() {
    return TestCa::get();
}

int StoreCount(tls_ctx *c) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(c->ctx)));
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Sha256Hex(const std::string &data) {
    unsigned char md[32];
    unsigned int size = 32;
    EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr);
    return Hex(std::string(reinterpret_cast<char *>(md), 32));
}

// A client context that trusts the test root, and one connection made with it.
class TlsTest : public testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_DFL); // a write that raises SIGPIPE must end the test program
        ASSERT_TRUE(Ca().ok());
        ASSERT_EQ(tls_ctx_create(&ctx_), 0);
        ASSERT_EQ(tls_add_ca_pem(ctx_, Ca().pem("root").data(), Ca().pem("root").size()), 1);
    }
    void TearDown() override {
        Close();
        tls_ctx_destroy(ctx_);
    }
    void Close() {
        tls_destroy(tls_);
        tls_ = nullptr;
        tcp_destroy(tcp_);
        tcp_ = nullptr;
    }
    int32_t Connect(uint16_t port, const char *host, bool check, int32_t timeout_ms = 10000,
                    tls_ctx *ctx = nullptr) {
        Close();
        int32_t r = tcp_connect(&tcp_, "127.0.0.1", port, 5000);
        if (r != 0) return r;
        r = tls_connect(&tls_, ctx ? ctx : ctx_, tcp_, host, check, timeout_ms);
        if (r != 0) {
            EXPECT_EQ(tls_, nullptr);
        }
        return r;
    }
    tls_ctx *ctx_ = nullptr;
    tcp *tcp_ = nullptr;
    tls *tls_ = nullptr;
};

TEST_F(TlsTest, ContextHasTheCipherListOptionsAndAnEmptyStore) {
    tls_ctx *c = nullptr;
    ASSERT_EQ(tls_ctx_create(&c), 0);
    std::string names;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(c->ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(list, i);
        std::string name = SSL_CIPHER_get_name(cipher);
        if (name.rfind("TLS_", 0) == 0) continue; // TLS 1.3 keeps its own default suites
        names += (names.empty() ? "" : ":") + name;
    }
    EXPECT_EQ(names,
              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
              "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:"
              "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
              "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-SHA:"
              "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256");
    uint64_t options = SSL_CTX_get_options(c->ctx);
    EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
    EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
    EXPECT_EQ(StoreCount(c), 0);
    tls_ctx_destroy(c);
    tls_ctx_destroy(nullptr);
}

TEST_F(TlsTest, NothingIsTrustedWithoutRoots) {
    OpensslServer server;
    ASSERT_TRUE(server.start(Ca().server_args("localhost")));
    tls_ctx *empty = nullptr;
    ASSERT_EQ(tls_ctx_create(&empty), 0);
    EXPECT_EQ(Connect(server.port(), "localhost", true, 10000, empty), TLS_ERR_HANDSHAKE);
    Close();
    tls_ctx_destroy(empty);
}

// Every row ends with the test root or leaves it out; a handshake shows whether it was loaded.
TEST_F(TlsTest, AddingRootsFromPemText) {
    OpensslServer server;
    ASSERT_TRUE(server.start(Ca().server_args("localhost")));
    const std::string a = Ca().pem("untrusted_root"), b = Ca().pem("inter1"), r = Ca().pem("root");
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::string damaged =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    struct Case {
        const char *name;
        std::string text;
        int32_t result;
    };
    const Case cases[] = {
        {"single blank lines", a + "\n" + b + "\n" + r, 3},
        {"CR LF blank lines", crlf(a + "\n" + b + "\n" + r), 3},
        {"no separator", a + b + r, 3},
        {"ending in a blank line", a + "\n" + b + "\n" + r + "\n", 3},
        {"titles above each",
         "First\n=====\n" + a + "\nSecond\n======\n" + b + "Third\n=====\n" + r, 3},
        {"comment first, several blank lines",
         "# roots\n# made for tests\n\n\n\n" + a + "\n\n\n" + r, 2},
        {"garbage piece skipped", a + "\nthis is no certificate\n\n" + r, 2},
        {"damaged certificate skipped", a + "\n" + damaged + "\n" + r, 2},
        {"key block skipped", a + "\n" + Ca().read("root.key") + "\n" + r, 2},
        {"unfinished last block", r + "\n-----BEGIN CERTIFICATE-----\nMIIB", 1},
        {"a begin line without end before a certificate", "-----BEGIN CERTIFICATE-----\n" + r, 1},
        {"only garbage", "no certificates here\n\n-----BEGIN CERTIFICATE-----\nx\n", TLS_ERR_CA},
        {"empty", "", TLS_ERR_CA},
        {"root missing", a + b, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_ctx *ctx = nullptr;
        ASSERT_EQ(tls_ctx_create(&ctx), 0);
        EXPECT_EQ(tls_add_ca_pem(ctx, c.text.data(), c.text.size()), c.result);
        EXPECT_EQ(StoreCount(ctx), c.result < 0 ? 0 : c.result);
        bool has_root =
            c.text.find(r) != std::string::npos || c.text.find(crlf(r)) != std::string::npos;
        EXPECT_EQ(Connect(server.port(), "localhost", true, 10000, ctx),
                  has_root ? 0 : TLS_ERR_HANDSHAKE);
        Close();
        tls_ctx_destroy(ctx);
    }
}

TEST_F(TlsTest, AddingRootsHonoursTheLength) {
    tls_ctx *ctx = nullptr;
    ASSERT_EQ(tls_ctx_create(&ctx), 0);
    std::string text = Ca().pem("root") + Ca().pem("inter1");
    // Only the first certificate lies within the length, and the text has no terminator.
    EXPECT_EQ(tls_add_ca_pem(ctx, text.data(), Ca().pem("root").size()), 1);
    EXPECT_EQ(tls_add_ca_pem(nullptr, text.data(), text.size()), TLS_ERR_CA);
    tls_ctx_destroy(ctx);
}

TEST_F(TlsTest, AddingTheSystemBundleLoadsEveryCertificate) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    if (!in) GTEST_SKIP() << "no system bundle on this machine";
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    int32_t begins = 0;
    for (size_t pos = 0; (pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos;
         ++pos)
        ++begins;
    tls_ctx *ctx = nullptr;
    ASSERT_EQ(tls_ctx_create(&ctx), 0);
    EXPECT_EQ(tls_add_ca_pem(ctx, text.data(), text.size() + 1), begins); // with its terminator
    tls_ctx_destroy(ctx);
}

TEST_F(TlsTest, LoadingRootsFromAFile) {
    OpensslServer server;
    ASSERT_TRUE(server.start(Ca().server_args("localhost")));
    tls_ctx *ctx = nullptr;
    ASSERT_EQ(tls_ctx_create(&ctx), 0);
    EXPECT_EQ(tls_load_ca_file(ctx, (Ca().dir() + "/missing.pem").c_str()), TLS_ERR_CA);
    EXPECT_EQ(tls_load_ca_file(ctx, Ca().cert("root").c_str()), 0);
    EXPECT_EQ(Connect(server.port(), "localhost", true, 10000, ctx), 0);
    Close();
    tls_ctx_destroy(ctx);
}

TEST_F(TlsTest, HandshakeAgainstOpensslServer) {
    struct Case {
        const char *name;
        const char *cert;
        std::vector<std::string> args;
        const char *host;
        bool check;
        int32_t result;
        const char *cipher; // negotiated suite, when it matters
    };
    const Case cases[] = {
        {"trusted chain", "localhost", {}, "localhost", true, 0, nullptr},
        {"TLS 1.3", "localhost", {"-tls1_3"}, "localhost", true, 0, nullptr},
        {"IP literal against an IP name", "localhost", {}, "127.0.0.1", true, 0, nullptr},
        {"IP literal without an IP name",
         "other",
         {},
         "127.0.0.1",
         true,
         TLS_ERR_HANDSHAKE,
         nullptr},
        {"other name", "other", {}, "localhost", true, TLS_ERR_HANDSHAKE, nullptr},
        {"other name, no host check", "other", {}, "localhost", false, 0, nullptr},
        {"full wildcard", "wildcard", {}, "www.example.test", true, 0, nullptr},
        {"wildcard covers one label",
         "wildcard",
         {},
         "a.www.example.test",
         true,
         TLS_ERR_HANDSHAKE,
         nullptr},
        {"partial wildcard", "partial", {}, "www.example.test", true, TLS_ERR_HANDSHAKE, nullptr},
        {"expired", "expired", {}, "localhost", true, TLS_ERR_HANDSHAKE, nullptr},
        {"untrusted root", "untrusted", {}, "localhost", true, TLS_ERR_HANDSHAKE, nullptr},
        {"untrusted root, no host check",
         "untrusted",
         {},
         "localhost",
         false,
         TLS_ERR_HANDSHAKE,
         nullptr},
        {"4 intermediates", "chain4", {}, "localhost", true, 0, nullptr},
        {"5 intermediates", "chain5", {}, "localhost", true, TLS_ERR_HANDSHAKE, nullptr},
        {"TLS 1.2 ECDSA",
         "localhost_ec",
         {"-no_tls1_3"},
         "localhost",
         true,
         0,
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 RSA",
         "localhost",
         {"-no_tls1_3"},
         "localhost",
         true,
         0,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.2 DHE",
         "localhost",
         {"-no_tls1_3", "-cipher", "DHE-RSA-AES128-GCM-SHA256"},
         "localhost",
         true,
         0,
         "DHE-RSA-AES128-GCM-SHA256"},
        {"RSA key exchange is not offered",
         "localhost",
         {"-no_tls1_3", "-cipher", "AES128-GCM-SHA256"},
         "localhost",
         true,
         TLS_ERR_HANDSHAKE,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = Ca().server_args(c.cert);
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-rev");
        OpensslServer server;
        ASSERT_TRUE(server.start(args));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Connect(server.port(), c.host, c.check, 20000), c.result);
        // A refused chain ends the handshake at once, not after a wait.
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start), 15.0);
        if (c.result == 0 && tls_) {
            if (c.cipher) {
                EXPECT_STREQ(SSL_get_cipher_name(tls_->ssl), c.cipher);
            }
            EXPECT_EQ(tls_write(tls_, "hello\n", 6), 0);
            char buf[7] = {};
            EXPECT_EQ(tls_read(tls_, buf, 6, 10000), 0);
            EXPECT_STREQ(buf, "olleh\n");
        }
        Close();
    }
}

TEST_F(TlsTest, ServerNameIsSent) {
    // Only a client that sends SNI "localhost" gets the second certificate.
    std::vector<std::string> args = Ca().server_args("other");
    args.insert(args.end(), {"-servername", "localhost", "-cert2", Ca().cert("localhost"), "-key2",
                             Ca().key("localhost")});
    OpensslServer server;
    ASSERT_TRUE(server.start(args));
    EXPECT_EQ(Connect(server.port(), "localhost", true), 0);
    EXPECT_EQ(Connect(server.port(), "other.test", true), 0);
    EXPECT_EQ(Connect(server.port(), "other.test", false), 0);
    Close();
}

TEST_F(TlsTest, HostCheckWithoutAHostFails) {
    OpensslServer server;
    ASSERT_TRUE(server.start(Ca().server_args("localhost")));
    EXPECT_EQ(Connect(server.port(), nullptr, true), TLS_ERR_HANDSHAKE);
    EXPECT_EQ(Connect(server.port(), "", true), TLS_ERR_HANDSHAKE);
    EXPECT_EQ(Connect(server.port(), nullptr, false), 0);
}

TEST_F(TlsTest, ServerThatNeverAnswersTimesOut) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["no_handshake"], ["hold"]])"));
    EXPECT_EQ(Connect(s.port(), "localhost", true, 300), TCP_ERR_TIMEOUT);
}

TEST_F(TlsTest, PeerThatIsNotTls) {
    ScriptServer s;
    ASSERT_TRUE(s.start(
        R"([["no_handshake"], ["send", "485454502f312e3120343030204261640d0a0d0a"], ["hold"]])"));
    EXPECT_EQ(Connect(s.port(), "localhost", true), TLS_ERR_HANDSHAKE);
}

TEST_F(TlsTest, BadDescriptor) {
    tcp none{-1};
    EXPECT_EQ(tls_connect(&tls_, ctx_, &none, "localhost", true, 1000), TLS_ERR_FD);
    EXPECT_EQ(tls_, nullptr);
}

TEST_F(TlsTest, ReadOutcomes) {
    struct Case {
        const char *name;
        const char *script;
        int32_t timeout_ms;
        int32_t result; // of reading one byte after "hi"
    };
    const Case cases[] = {
        {"close_notify", R"([["send","6869"],["close_notify"],["sleep",3000]])", 5000,
         TLS_ERR_CLOSED},
        {"end without close_notify", R"([["send","6869"],["close"]])", 5000, TLS_ERR_READ},
        {"reset", R"([["send","6869"],["sleep",200],["reset"]])", 5000, TLS_ERR_READ},
        {"nothing more", R"([["send","6869"],["sleep",3000]])", 200, TCP_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer s;
        ASSERT_TRUE(s.start(c.script, "localhost"));
        ASSERT_EQ(Connect(s.port(), "localhost", true), 0);
        char buf[3] = {};
        EXPECT_EQ(tls_read(tls_, buf, 2, 5000), 0);
        EXPECT_STREQ(buf, "hi");
        EXPECT_EQ(tls_read(tls_, buf, 1, c.timeout_ms), c.result);
        Close();
    }
}

TEST_F(TlsTest, DecryptedBytesAreReadWithoutWaiting) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["send","30313233343536373839"],["hold"]])", "localhost"));
    ASSERT_EQ(Connect(s.port(), "localhost", true), 0);
    char buf[6] = {};
    ASSERT_EQ(tls_read(tls_, buf, 5, 5000), 0);
    EXPECT_STREQ(buf, "01234");
    // The rest of the record is buffered: a time-out of 0 must not matter.
    EXPECT_EQ(tls_read(tls_, buf, 5, 0), 0);
    EXPECT_STREQ(buf, "56789");
}

TEST_F(TlsTest, ReadWaitsForTheRestOfARecordWithoutSpinning) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["send_split","30313233343536373839",1500],["hold"]])", "localhost"));
    ASSERT_EQ(Connect(s.port(), "localhost", true), 0);
    double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    char buf[11] = {};
    EXPECT_EQ(tls_read(tls_, buf, 10, 10000), 0);
    EXPECT_STREQ(buf, "0123456789");
    double wall = Seconds(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ThreadCpuSeconds() - cpu, wall / 2); // a busy loop would use the whole wait
}

TEST_F(TlsTest, WriteWaitsForAPeerThatReadsSlowly) {
    const size_t size = 24 << 20; // well beyond both sides' socket buffers
    std::string script = R"([["sleep",1500],["recv_sha",)" + std::to_string(size) + "]]";
    ScriptServer s;
    ASSERT_TRUE(s.start(script, "localhost"));
    ASSERT_EQ(Connect(s.port(), "localhost", true, 20000), 0);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31) >> 3);
    EXPECT_EQ(tls_write(tls_, data.data(), data.size()), 0);
    std::string line = s.process().wait_line("RECV_SHA", 60000);
    EXPECT_EQ(line, "RECV_SHA " + std::to_string(size) + " " + Sha256Hex(data));
}

TEST_F(TlsTest, WriteToAPeerThatStopsReadingEndsAfterTheWait) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["sleep",20000]])", "localhost"));
    ASSERT_EQ(Connect(s.port(), "localhost", true, 500), 0);
    std::string data(64 << 20, 'x');
    double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tls_write(tls_, data.data(), data.size()), TLS_ERR_WRITE);
    double wall = Seconds(std::chrono::steady_clock::now() - start);
    EXPECT_GE(wall, 0.45);
    EXPECT_LT(ThreadCpuSeconds() - cpu, 0.45); // waited in poll, did not spin
}

TEST_F(TlsTest, WriteAfterThePeerWentAwayDoesNotRaiseSigpipe) {
    // The server ends the connection only after a first byte, so its end cannot race the
    // handshake.
    for (const char *end : {R"([["recv", 1], ["close"]])", R"([["recv", 1], ["reset"]])"}) {
        SCOPED_TRACE(end);
        ScriptServer s;
        ASSERT_TRUE(s.start(end, "localhost"));
        ASSERT_EQ(Connect(s.port(), "localhost", true), 0);
        ASSERT_EQ(tls_write(tls_, "x", 1), 0);
        ASSERT_TRUE(s.done(1, 10000));
        usleep(100000);
        int32_t r = 0;
        for (int i = 0; i < 100 && r == 0; ++i) {
            r = tls_write(tls_, "data", 4);
            usleep(10000);
        }
        EXPECT_EQ(r, TLS_ERR_WRITE);
        Close();
    }
}

// Leaves the connection so that the next send on it fails with EPIPE.
void BreakPipe(ScriptServer &s, tls *t) {
    ASSERT_TRUE(s.done(1, 10000));
    usleep(100000);
    ASSERT_EQ(tls_write(t, "data", 4), 0); // the closed peer answers with a reset
    usleep(200000);
    // Drop what is still unread (session tickets), then take the reset's pending error, so that
    // the next send meets EPIPE.
    char buf[4096];
    int fd = tcp_get_socket(t->stream, nullptr);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    ASSERT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST_F(TlsTest, BrokenPipeSetUpRaisesSigpipeForAPlainSend) {
    // Shows that the set-up below really reaches EPIPE: a send without the flag kills.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScriptServer s;
            if (!s.start(R"([["close"]])", "localhost")) exit(2);
            if (Connect(s.port(), "localhost", true) != 0) exit(3);
            BreakPipe(s, tls_);
            send(tcp_get_socket(tcp_, nullptr), "x", 1, 0);
            exit(0);
        },
        testing::KilledBySignal(SIGPIPE), "");
}

TEST_F(TlsTest, DestroyAfterThePeerWentAwayDoesNotRaiseSigpipe) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["close"]])", "localhost"));
    ASSERT_EQ(Connect(s.port(), "localhost", true), 0);
    BreakPipe(s, tls_);
    tls_destroy(tls_); // sends close_notify into the broken connection
    tls_ = nullptr;
}

class TlsServerTest : public TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        ASSERT_EQ(tls_ctx_create(&server_ctx_), 0);
        std::string cert = Ca().pem("localhost"), key = Ca().read("localhost.key");
        ASSERT_EQ(tls_set_cert_and_key(server_ctx_, cert.data(), static_cast<int32_t>(cert.size()),
                                       key.data(), static_cast<int32_t>(key.size())),
                  0);
        ASSERT_EQ(tcp_listen(&listener_, "127.0.0.1", 0), 0);
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        getsockname(listener_->fd, reinterpret_cast<sockaddr *>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    void TearDown() override {
        tls_destroy(server_);
        tcp_destroy(accepted_);
        tcp_destroy(listener_);
        tls_ctx_destroy(server_ctx_);
        TlsTest::TearDown();
    }
    tls_ctx *server_ctx_ = nullptr;
    tcp *listener_ = nullptr;
    tcp *accepted_ = nullptr;
    tls *server_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(TlsServerTest, AcceptsOpensslClient) {
    ChildProcess client;
    ASSERT_TRUE(
        client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                      "-CAfile", Ca().cert("root"), "-verify_return_error", "-verify_hostname",
                      "localhost", "-servername", "localhost"}));
    ASSERT_EQ(tcp_accept(listener_, &accepted_, 10000), 0);
    ASSERT_EQ(tls_accept(&server_, server_ctx_, accepted_, 10000), 0);
    ASSERT_TRUE(client.write_stdin("ping\n"));
    char buf[6] = {};
    EXPECT_EQ(tls_read(server_, buf, 5, 10000), 0);
    EXPECT_STREQ(buf, "ping\n");
    EXPECT_EQ(tls_write(server_, "pong\n", 5), 0);
    EXPECT_NE(client.wait_line("pong", 10000), "");
    EXPECT_NE(client.wait_line("Verify return code: 0 (ok)", 1000), "");
}

TEST_F(TlsServerTest, AcceptOutcomes) {
    // A client that sends nothing, and one that sends no TLS.
    ASSERT_EQ(tcp_connect(&tcp_, "127.0.0.1", port_, 5000), 0);
    ASSERT_EQ(tcp_accept(listener_, &accepted_, 5000), 0);
    EXPECT_EQ(tls_accept(&server_, server_ctx_, accepted_, 200), TCP_ERR_TIMEOUT);
    EXPECT_EQ(server_, nullptr);
    ASSERT_EQ(tcp_write(tcp_, "GET / HTTP/1.1\r\n\r\n", 18), 0);
    EXPECT_EQ(tls_accept(&server_, server_ctx_, accepted_, 5000), TLS_ERR_HANDSHAKE);
    EXPECT_EQ(server_, nullptr);
}

TEST_F(TlsServerTest, CertificateAndKeyOutcomes) {
    const std::string cert = Ca().pem("localhost"), key = Ca().read("localhost.key");
    const std::string other_key = Ca().read("other.key"), ec_cert = Ca().pem("localhost_ec"),
                      ec_key = Ca().read("localhost_ec.key");
    struct Case {
        const char *name;
        const std::string &cert;
        const std::string &key;
        int32_t result;
    };
    const std::string garbage = "not a pem";
    const Case cases[] = {
        {"matching RSA pair", cert, key, 0},
        {"garbage certificate", garbage, key, TLS_ERR_CERT},
        {"garbage key", cert, garbage, TLS_ERR_KEY},
        {"key of another certificate", cert, other_key, TLS_ERR_KEY},
        {"EC key", ec_cert, ec_key, TLS_ERR_KEY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_ctx *ctx = nullptr;
        ASSERT_EQ(tls_ctx_create(&ctx), 0);
        EXPECT_EQ(tls_set_cert_and_key(ctx, c.cert.data(), static_cast<int32_t>(c.cert.size()),
                                       c.key.data(), static_cast<int32_t>(c.key.size())),
                  c.result);
        tls_ctx_destroy(ctx);
    }
}

TEST(TlsSha1, KnownDigests) {
    uint8_t out[20];
    tls_sha1(out, "abc");
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(out), 20)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    tls_sha1(out, "");
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(out), 20)),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

} // namespace
