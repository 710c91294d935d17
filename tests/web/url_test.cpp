/*
 * Checks how URLs are split, first through a table of inputs and then through the net_url record.
 * Each row is parsed into outputs that hold junk beforehand, so the test sees that success fills
 * them and that failure clears them. Strings from http_parse_url are freed by the caller, while
 * those in a net_url are released by net_free_url.
 */
#include "web/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// One input and its expected result. When rc is nonzero, the loop checks for cleared outputs and
// does not read the rest of the row.
struct UrlCase {
    const char *url;
    int32_t rc;
    uint32_t scheme;
    const char *host;
    // With no port in the URL, the scheme picks it: 443 for 2 and 4, 80 for 1 and 3.
    uint16_t port;
    const char *path;
};

// The port must be the whole field and lie in 1..65535; a scheme is only what stands before
// "://", so host names beginning with "ws" or "http" stay host names.
const UrlCase kCases[] = {
    {"wss://h:8443/a?b=c", 0, 4, "h", 8443, "/a?b=c"},
    {"h:3128", 0, 1, "h", 3128, "/"},
    {"wss://h", 0, 4, "h", 443, "/"},
    {"https://h/", 0, 2, "h", 443, "/"},
    {"http://h", 0, 1, "h", 80, "/"},
    {"ws://h/x/y#frag", 0, 3, "h", 80, "/x/y#frag"},
    {"HTTP://h:8080/x", 0, 1, "h", 8080, "/x"},
    {"WsS://H:1", 0, 4, "H", 1, "/"},
    {"news", 0, 1, "news", 80, "/"},
    {"news.example:81/p", 0, 1, "news.example", 81, "/p"},
    {"wsproxy:3128", 0, 1, "wsproxy", 3128, "/"},
    {"http-proxy.corp:8080", 0, 1, "http-proxy.corp", 8080, "/"},
    {"httpproxy", 0, 1, "httpproxy", 80, "/"},
    {"h:65535", 0, 1, "h", 65535, "/"},
    {"h:00080", 0, 1, "h", 80, "/"},
    {"http://h//double", 0, 1, "h", 80, "//double"},
    {"ftp://h/x", -52002, 0, nullptr, 0, nullptr},
    {"wsx://h", -52002, 0, nullptr, 0, nullptr},
    {"http://", -52003, 0, nullptr, 0, nullptr},
    {"http:///x", -52003, 0, nullptr, 0, nullptr},
    {"", -52003, 0, nullptr, 0, nullptr},
    {"///", -52003, 0, nullptr, 0, nullptr},
    {":80", -52003, 0, nullptr, 0, nullptr},
    {"h:70000", -52005, 0, nullptr, 0, nullptr},
    {"h:65536", -52005, 0, nullptr, 0, nullptr},
    {"h:0", -52005, 0, nullptr, 0, nullptr},
    {"h:-1", -52005, 0, nullptr, 0, nullptr},
    {"h:", -52005, 0, nullptr, 0, nullptr},
    {"h:80x", -52005, 0, nullptr, 0, nullptr},
    {"h:8 0", -52005, 0, nullptr, 0, nullptr},
    {"h:99999999999999999999", -52005, 0, nullptr, 0, nullptr},
    {"http://h:1:2/", -52005, 0, nullptr, 0, nullptr},
    {"http://u:p@proxy:3128", -52005, 0, nullptr, 0, nullptr},
    {"[::1]:3128", -52005, 0, nullptr, 0, nullptr},
};

TEST(Url, ParseTable) {
    for (const UrlCase &c : kCases) {
        SCOPED_TRACE(c.url);
        // No row expects 99 or address 1, so an output the parser leaves untouched fails a check.
        uint32_t scheme = 99;
        char *host = reinterpret_cast<char *>(1);
        uint16_t port = 99;
        char *path = reinterpret_cast<char *>(1);
        ASSERT_EQ(http_parse_url(c.url, &scheme, &host, &port, &path), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(host, nullptr);
            EXPECT_EQ(path, nullptr);
            EXPECT_EQ(scheme, 0u);
            EXPECT_EQ(port, 0);
            continue;
        }
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
        free(host);
        free(path);
    }
}

TEST(Url, NetUrlRecord) {
    net_url u;
    ASSERT_EQ(net_parse_url("wss://signal.example:8443/a?b=c", &u), 0);
    EXPECT_EQ(u.scheme, 4u);
    EXPECT_STREQ(u.host, "signal.example");
    EXPECT_EQ(u.port, 8443);
    EXPECT_STREQ(u.path, "/a?b=c");
    // Freeing also nulls the pointers, so no stale address is left in the record.
    net_free_url(&u);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.path, nullptr);

    // A failure leaves a cleared record that is safe to release.
    ASSERT_EQ(net_parse_url("proxy:0", &u), -52005);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.port, 0);
    net_free_url(&u);
    net_free_url(nullptr);
}

} // namespace
