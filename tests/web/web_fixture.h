#pragma once
// Servers the web tests start on 127.0.0.1, each on a free port, stopped with the object:
// the python3-websockets server, the scripted HTTP / WebSocket server and tinyproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/test_ca.h"

// The Debian python that has python3-websockets.
inline const char *WebPython() {
    return "/usr/bin/python3";
}

inline uint16_t WebPortAfter(const std::string &line, const std::string &prefix) {
    size_t at = line.find(prefix);
    return at == std::string::npos ? 0
                                   : static_cast<uint16_t>(atoi(line.c_str() + at + prefix.size()));
}

// Starts a Python server that prints "PORT <n>" once listening (TLS with the test CA's localhost
// leaf); its port, or 0.
inline uint16_t WebStartServer(ChildProcess *process, std::vector<std::string> argv, bool tls) {
    if (tls) {
        const TestCa &ca = TestCa::get();
        if (!ca.ok()) return 0;
        argv.insert(argv.end(), {"--cert", ca.cert("localhost"), "--key", ca.key("localhost")});
    }
    if (!process->start(argv)) return 0;
    return WebPortAfter(process->wait_line("PORT ", 20000), "PORT ");
}

// ws_server.py (its header lists what it answers); TLS with the test CA's localhost leaf.
class WsServer {
  public:
    bool start(bool tls) {
        port = WebStartServer(&process, {WebPython(), FixtureDir() + "/ws_server.py"}, tls);
        return port != 0;
    }
    ChildProcess process;
    uint16_t port = 0;
};

// script_server.py (its header lists the steps): a JSON list of steps per connection.
class WsScriptServer {
  public:
    bool start(const std::string &script, bool tls = false, int count = 1) {
        port = WebStartServer(&process,
                              {WebPython(), FixtureDir() + "/script_server.py", "--script", script,
                               "--count", std::to_string(count)},
                              tls);
        return port != 0;
    }
    // The hex text of the first line that begins with prefix ("HEAD ", "RECV ").
    std::string report(const std::string &prefix, int timeout_ms = 20000) {
        std::string line = process.wait_line(prefix, timeout_ms);
        size_t at = line.find(prefix);
        return at == std::string::npos ? std::string() : line.substr(at + prefix.size());
    }
    ChildProcess process;
    uint16_t port = 0;
};

inline std::string WebHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline bool WebListening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline uint16_t WebFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// tinyproxy in the foreground with a generated configuration; extra holds further lines
// ("ConnectPort 443", "BasicAuth u p").
class Tinyproxy {
  public:
    bool start(const std::string &extra = "") {
        char dir[] = "/tmp/vobrin-tinyproxy-XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        dir_ = dir;
        // The port is chosen here and may be taken in between: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = WebFreePort();
            std::string conf = dir_ + "/tinyproxy.conf";
            FILE *f = fopen(conf.c_str(), "w");
            if (f == nullptr) return false;
            fprintf(f, "Port %u\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n",
                    port);
            if (getuid() == 0) fprintf(f, "User nobody\nGroup nogroup\n");
            fprintf(f, "%s\n", extra.c_str());
            fclose(f);
            process.stop();
            if (!process.start({"/usr/bin/tinyproxy", "-d", "-c", conf})) return false;
            for (int i = 0; i < 500; ++i) {
                if (WebListening(port)) return true;
                if (process.wait_exit(10) != -1) break;
            }
        }
        return false;
    }
    ~Tinyproxy() {
        process.stop();
        if (!dir_.empty()) {
            unlink((dir_ + "/tinyproxy.conf").c_str());
            rmdir(dir_.c_str());
        }
    }
    ChildProcess process;
    uint16_t port = 0;

  private:
    std::string dir_;
};
