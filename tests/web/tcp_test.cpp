#include "web/tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/tls_server.h"

namespace {

int open_fds() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

int sock_opt(int fd, int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    return value;
}

// A send that misses MSG_NOSIGNAL must end the test program, so SIGPIPE keeps its default.
class TcpTest : public testing::Test {
  protected:
    void SetUp() override { signal(SIGPIPE, SIG_DFL); }
    void TearDown() override {
        tcp_destroy(client_);
        tcp_destroy(listener_);
    }
    // Our own listener on a free loopback port.
    uint16_t listen_any() {
        EXPECT_EQ(tcp_listen(&listener_, "127.0.0.1", 0), 0);
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        getsockname(listener_->fd, reinterpret_cast<sockaddr *>(&addr), &size);
        return ntohs(addr.sin_port);
    }
    tcp *client_ = nullptr;
    tcp *listener_ = nullptr;
};

TEST_F(TcpTest, ErrnoHelpersAreThisPlatformsNumbers) {
    EXPECT_EQ(tcp_would_block(), EAGAIN);
    EXPECT_EQ(tcp_in_progress(), EINPROGRESS);
    EXPECT_EQ(tcp_bad(), EBADF);
    errno = ECONNRESET;
    EXPECT_EQ(tcp_error(), ECONNRESET);
}

TEST_F(TcpTest, DnsQuery) {
    char out[16];
    EXPECT_EQ(dns_query("127.0.0.1", out, sizeof out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(dns_query("localhost", out, sizeof out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(dns_query("no-such-host.invalid", out, sizeof out), TCP_ERR_RESOLVE);
    char small[4];
    EXPECT_EQ(dns_query("127.0.0.1", small, sizeof small), TCP_ERR_NTOP);
}

TEST_F(TcpTest, ConnectAcceptAndSocketOptions) {
    uint16_t port = listen_any();
    ASSERT_EQ(tcp_connect(&client_, "127.0.0.1", port, 5000), 0);
    tcp *server = nullptr;
    ASSERT_EQ(tcp_accept(listener_, &server, 5000), 0);
    for (tcp *t : {client_, server}) {
        int fd = -2;
        EXPECT_EQ(tcp_get_socket(t, &fd), t->fd);
        EXPECT_EQ(fd, t->fd);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(sock_opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(sock_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(sock_opt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_GE(sock_opt(fd, SOL_SOCKET, SO_SNDBUF), 65536); // the kernel doubles it
    }
    EXPECT_EQ(tcp_write(client_, "hello", 5), 0);
    char buf[6] = {};
    EXPECT_EQ(tcp_read(server, buf, 5, 5000), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(tcp_get_socket(server, nullptr), server->fd);
    tcp_destroy(server);
}

TEST_F(TcpTest, ConnectRefusedLeavesNothing) {
    uint16_t port = listen_any();
    tcp_destroy(listener_);
    listener_ = nullptr;
    int before = open_fds();
    int32_t r = tcp_connect(&client_, "127.0.0.1", port, 5000);
    EXPECT_TRUE(r == TCP_ERR_CONNECT || r == TCP_ERR_CONNECT_WAIT) << r;
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(TcpTest, ConnectTimesOutWhenTheBacklogIsFull) {
    // A listener that never accepts and has a backlog of 0: once it is full, SYNs are dropped.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    socklen_t size = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
    uint16_t port = ntohs(addr.sin_port);

    std::vector<tcp *> fillers;
    int32_t r = 0;
    for (int i = 0; i < 16 && r == 0; ++i) {
        tcp *t = nullptr;
        r = tcp_connect(&t, "127.0.0.1", port, 500);
        if (t) fillers.push_back(t);
    }
    EXPECT_EQ(r, TCP_ERR_TIMEOUT);
    int before = open_fds();
    EXPECT_EQ(tcp_connect(&client_, "127.0.0.1", port, 300), TCP_ERR_TIMEOUT);
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(open_fds(), before);
    for (tcp *t : fillers)
        tcp_destroy(t);
    close(fd);
}

TEST_F(TcpTest, BadAddressTextIsRefused) {
    int before = open_fds();
    // Must not become the wildcard address, which a connect would reach as this machine.
    EXPECT_EQ(tcp_connect(&client_, "localhost", 80, 1000), TCP_ERR_SOCKET);
    EXPECT_EQ(tcp_connect(&client_, "127.0.0.256", 80, 1000), TCP_ERR_SOCKET);
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(TcpTest, ListenOnAPortInUseLeavesNothingOpen) {
    uint16_t port = listen_any();
    int before = open_fds();
    tcp *second = nullptr;
    EXPECT_EQ(tcp_listen(&second, "127.0.0.1", port), TCP_ERR_BIND);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(TcpTest, AcceptAndPollTimeOut) {
    listen_any();
    tcp *server = nullptr;
    EXPECT_EQ(tcp_accept(listener_, &server, 100), TCP_ERR_TIMEOUT);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(tcp_poll(listener_, 0, 100), TCP_ERR_TIMEOUT);
}

TEST_F(TcpTest, PollReportsReadableAndWritable) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["sleep", 300], ["send", "41"], ["hold"]])"));
    ASSERT_EQ(tcp_connect(&client_, "127.0.0.1", s.port(), 5000), 0);
    EXPECT_EQ(tcp_poll(client_, 1, 5000), 0);
    EXPECT_EQ(tcp_poll(client_, 0, 50), TCP_ERR_TIMEOUT);
    EXPECT_EQ(tcp_poll(client_, 0, 10000), 0);
    char c = 0;
    EXPECT_EQ(tcp_read(client_, &c, 1, 0), 0);
    EXPECT_EQ(c, 'A');
}

TEST_F(TcpTest, ReadOutcomes) {
    struct Case {
        const char *name;
        const char *script;
        uint64_t length;
        int32_t timeout_ms;
        int32_t result;
        const char *bytes;
    };
    const Case cases[] = {
        {"several sends make one read",
         R"([["send","6162"],["sleep",100],["send","636465"],["hold"]])", 5, 5000, 0, "abcde"},
        // The time-out bounds each wait: a byte every half time-out completes the read.
        {"drip within each wait", R"([["drip","3031323334",250],["hold"]])", 5, 500, 0, "01234"},
        {"peer closes early", R"([["send","31323334"],["close"]])", 10, 5000, TCP_ERR_CLOSED, ""},
        {"peer resets", R"([["sleep",100],["reset"]])", 10, 5000, TCP_ERR_RECV, ""},
        {"nothing arrives", R"([["sleep",3000]])", 1, 200, TCP_ERR_TIMEOUT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer s;
        ASSERT_TRUE(s.start(c.script));
        tcp *t = nullptr;
        ASSERT_EQ(tcp_connect(&t, "127.0.0.1", s.port(), 5000), 0);
        std::string buf(c.length, '\0');
        EXPECT_EQ(tcp_read(t, buf.data(), c.length, c.timeout_ms), c.result);
        if (c.result == 0) {
            EXPECT_EQ(buf, c.bytes);
        }
        tcp_destroy(t);
    }
}

TEST_F(TcpTest, ReadOfNothingReturnsAtOnce) {
    uint16_t port = listen_any();
    ASSERT_EQ(tcp_connect(&client_, "127.0.0.1", port, 5000), 0);
    EXPECT_EQ(tcp_read(client_, nullptr, 0, -1), 0);
}

TEST_F(TcpTest, WriteSendsExactBytes) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["recv_eof"]])"));
    ASSERT_EQ(tcp_connect(&client_, "127.0.0.1", s.port(), 5000), 0);
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(tcp_write(client_, data.data(), data.size()), 0);
    tcp_destroy(client_);
    client_ = nullptr;
    EXPECT_EQ(s.received(0, 10000), data);
}

TEST_F(TcpTest, WriteNeverWaitsForAFullBuffer) {
    ScriptServer s;
    ASSERT_TRUE(s.start(R"([["sleep", 10000]])")); // never reads
    ASSERT_EQ(tcp_connect(&client_, "127.0.0.1", s.port(), 5000), 0);
    std::string big(64 << 20, 'x');
    EXPECT_EQ(tcp_write(client_, big.data(), big.size()), TCP_ERR_SEND);
}

TEST_F(TcpTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    // The server ends the connection only after a first byte: a reset that raced the connect
    // would fail the connect instead of the writes.
    for (const char *end : {R"([["recv", 1], ["close"]])", R"([["recv", 1], ["reset"]])"}) {
        SCOPED_TRACE(end);
        ScriptServer s;
        ASSERT_TRUE(s.start(end));
        tcp *t = nullptr;
        ASSERT_EQ(tcp_connect(&t, "127.0.0.1", s.port(), 5000), 0);
        ASSERT_EQ(tcp_write(t, "x", 1), 0);
        ASSERT_TRUE(s.done(1, 10000));
        usleep(100000);
        int32_t r = 0;
        for (int i = 0; i < 100 && r == 0; ++i) {
            r = tcp_write(t, "data", 4);
            usleep(10000);
        }
        EXPECT_EQ(r, TCP_ERR_SEND);
        tcp_destroy(t);
    }
}

TEST_F(TcpTest, DestroyAcceptsNullAndEmptyRecords) {
    tcp_destroy(nullptr);
    tcp *t = static_cast<tcp *>(malloc(sizeof(tcp)));
    t->fd = -1;
    tcp_destroy(t); // only releases the record (the sanitizer checks it)
}

} // namespace
