#pragma once
// Splitting a URL into scheme, host, port and path. No I/O.
#include <stdint.h>

constexpr int32_t URL_E_BAD_SCHEME = -52002; // a scheme other than http, https, ws, wss
constexpr int32_t URL_E_NO_HOST = -52003;    // nothing where the host should be
constexpr int32_t URL_E_BAD_PORT = -52005;   // a port that is not a number from 1 to 65535

constexpr uint32_t URL_HTTP = 1;
constexpr uint32_t URL_HTTPS = 2;
constexpr uint32_t URL_WS = 3;
constexpr uint32_t URL_WSS = 4;

struct net_url {
    uint32_t scheme;
    char *host;
    uint16_t port;
    char *path; // always begins with '/'
};

// On success *host and *path are new texts for the caller to free; on failure nothing is
// allocated.
int32_t http_parse_url(const char *url, uint32_t *scheme, char **host, uint16_t *port, char **path);
int32_t net_parse_url(const char *url, net_url *out);
// Releases host and path, not the record.
void net_free_url(net_url *url);
