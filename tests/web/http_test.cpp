#include "web/http.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string take(char *text) {
    std::string out = text ? text : "(null)";
    free(text);
    return out;
}

TEST(HttpHeads, BuildersPrintExactBytes) {
    EXPECT_EQ(take(http_request("GET", "h", "/a?b", nullptr)),
              "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(take(http_request("GET", "h", "/", "X: 1\r\n")),
              "GET / HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n");
    EXPECT_EQ(take(http_connect("h", 443, nullptr)), "CONNECT h:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(take(http_connect("example.test", 65535, "A: b\r\n")),
              "CONNECT example.test:65535 HTTP/1.1\r\nA: b\r\n\r\n");
    EXPECT_EQ(take(http_response("101", "Switching Protocols", nullptr)),
              "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    EXPECT_EQ(take(http_response("404", "Not Found", "A: b\r\n")),
              "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n");
}

TEST(HttpHeads, SetHeaderGrowsByExactlyTheLine) {
    char *lines = nullptr;
    lines = http_set_header(lines, "Upgrade", 1, "websocket");
    EXPECT_STREQ(lines, "Upgrade: websocket\r\n");
    int32_t min = INT_MIN;
    lines = http_set_header(lines, "N", 0, &min);
    EXPECT_STREQ(lines, "Upgrade: websocket\r\nN: -2147483648\r\n");
    int32_t zero = 0;
    lines = http_set_header(lines, "Z", 0, &zero);
    // Only kinds 0 and 1 exist: anything else leaves the lines as they are.
    lines = http_set_header(lines, "Bad", 2, "x");
    EXPECT_EQ(take(lines), "Upgrade: websocket\r\nN: -2147483648\r\nZ: 0\r\n");
}

TEST(HttpHeads, LowerInPlace) {
    char text[] = "Content-TYPE 9";
    EXPECT_EQ(http_lower(text), text);
    EXPECT_STREQ(text, "content-type 9");
}

struct Parsed {
    http_header *h;
    explicit Parsed(const char *text) {
        char *copy = strdup(text);
        h = http_parse_header(copy);
        free(copy); // the record owns copies of what it keeps
    }
    ~Parsed() { http_header_destroy(h); }
    const char *get(const char *name) {
        const char *v = nullptr;
        return http_get_header(h, name, nullptr, &v) == 0 ? v : nullptr;
    }
};

TEST(HttpHeads, ParsesSwitchingProtocolsReply) {
    Parsed p(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_NE(p.h->first_line, nullptr);
    EXPECT_STREQ(p.h->first_line, "HTTP/1.1 101 Switching Protocols");
    ASSERT_EQ(p.h->count, 2u);
    EXPECT_STREQ(p.h->pairs[0].name, "upgrade");
    EXPECT_STREQ(p.h->pairs[0].value, "websocket");
    EXPECT_STREQ(p.h->pairs[1].name, "connection");
    EXPECT_STREQ(p.h->pairs[1].value, "Upgrade");
    int32_t status = 0;
    EXPECT_EQ(http_get_status_code(p.h, &status), 0);
    EXPECT_EQ(status, 101);
}

TEST(HttpHeads, ParsingRulesForOddLines) {
    Parsed p("HTTP/1.1 200 OK\n"
             "Empty:\r\n"
             "no-separator-here\r\n"
             "Upgrade:websocket\r\r\n\n"
             "Name With: blank\r\n"
             "Trail: x  \r\n"
             "Dup: first\r\n"
             "DUP: second\r\n"
             "Content-Length: abc\r\n"
             "Length: 42\r\n\r\n");
    EXPECT_STREQ(p.get("empty"), "");
    EXPECT_EQ(p.get("no-separator-here"), nullptr);
    EXPECT_STREQ(p.get("upgrade"), "websocket");
    // A blank ends the name; every ':' and ' ' after it is skipped.
    EXPECT_STREQ(p.get("name"), "With: blank");
    EXPECT_STREQ(p.get("trail"), "x  ");
    EXPECT_STREQ(p.get("DUP"), "first");
    EXPECT_EQ(p.h->count, 8u);

    int32_t n = -1;
    EXPECT_EQ(http_get_header(p.h, "Content-Length", &n, nullptr), -52001);
    EXPECT_EQ(http_get_header(p.h, "LENGTH", &n, nullptr), 0);
    EXPECT_EQ(n, 42);
    // The text pointer wins over the number.
    const char *v = nullptr;
    n = -1;
    EXPECT_EQ(http_get_header(p.h, "length", &n, &v), 0);
    EXPECT_STREQ(v, "42");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(http_get_header(p.h, "length", nullptr, nullptr), -50001);
    EXPECT_EQ(http_get_header(p.h, "missing", &n, nullptr), -52004);
}

TEST(HttpHeads, HeadsWithoutLinesOrStatus) {
    Parsed ends("\r\n\r\n\n\r");
    EXPECT_EQ(ends.h->first_line, nullptr);
    EXPECT_EQ(ends.h->count, 0u);
    int32_t status = 7;
    EXPECT_EQ(http_get_status_code(ends.h, &status), -52000);
    EXPECT_EQ(http_get_header(ends.h, "x", &status, nullptr), -52004);

    Parsed one_token("HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http_get_status_code(one_token.h, &status), -52000);
    EXPECT_EQ(http_get_status_code(nullptr, &status), -52000);
    EXPECT_EQ(http_get_header(nullptr, "x", &status, nullptr), -52004);

    Parsed request("CONNECT h:1 HTTP/1.1\r\n\r\n");
    EXPECT_STREQ(request.h->first_line, "CONNECT h:1 HTTP/1.1");
    http_header_destroy(nullptr);
}

} // namespace
