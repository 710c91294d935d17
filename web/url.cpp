/*
 * Splits a URL by scanning it from left to right: an optional scheme, then the host part up to the
 * first slash, then the path. The outputs are cleared first and the two texts are allocated only
 * after each check has passed, so an error leaves nothing to free. net_parse_url fills a record
 * through the same parser, and net_free_url releases its texts.
 */
#include "web/url.h"

#include <string.h>

#include "base/memory.h"

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the scheme when the text begins with one followed by "://", else 0. A text such as
// "wsproxy:3128" or "http-proxy.corp:8080" has no scheme: it is a host and a port.
size_t scheme_length(const char *url) {
    // Also turns away an empty text, whose first character is the terminator.
    if (!is_alpha(url[0])) return 0;
    size_t n = 1;
    while (is_alpha(url[n]) || is_digit(url[n]) || url[n] == '+' || url[n] == '-' || url[n] == '.')
        ++n;
    return strncmp(url + n, "://", 3) == 0 ? n : 0;
}

// Comparing lengths first keeps "ws" from matching "wss"; letter case is ignored.
uint32_t scheme_kind(const char *text, size_t len) {
    static constexpr struct {
        const char *name;
        uint32_t kind;
    } kinds[] = {{"http", URL_HTTP}, {"https", URL_HTTPS}, {"ws", URL_WS}, {"wss", URL_WSS}};
    for (const auto &k : kinds)
        if (strlen(k.name) == len && strncasecmp(text, k.name, len) == 0) return k.kind;
    return 0;
}

// The whole field must be decimal digits naming a port from 1 to 65535.
bool parse_port(const char *text, size_t len, uint16_t *out) {
    // Five digits at most keep the sum far below the 32-bit limit; leading zeros are accepted, so
    // "00080" is 80.
    if (len == 0 || len > 5) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value < 1 || value > 65535) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int32_t http_parse_url(const char *url, uint32_t *scheme, char **host, uint16_t *port,
                       char **path) {
    *host = nullptr;
    *path = nullptr;
    *scheme = 0;
    *port = 0;
    if (url == nullptr) return URL_E_NO_HOST;

    uint32_t kind = URL_HTTP;
    const char *rest = url;
    size_t slen = scheme_length(url);
    if (slen != 0) {
        kind = scheme_kind(url, slen);
        if (kind == 0) return URL_E_BAD_SCHEME;
        rest = url + slen + 3;
    }

    size_t part_len = strcspn(rest, "/");
    if (part_len == 0) return URL_E_NO_HOST;
    // For "example.com:8080/x" part_len is 16 and host_len 11, which leaves 16 - 11 - 1 = 4 digits
    // for the port. A colon with nothing after it is a bad port.
    const char *colon = static_cast<const char *>(memchr(rest, ':', part_len));
    size_t host_len = colon ? static_cast<size_t>(colon - rest) : part_len;
    if (host_len == 0) return URL_E_NO_HOST;

    uint16_t port_value = (kind == URL_HTTPS || kind == URL_WSS) ? 443 : 80;
    if (colon != nullptr && !parse_port(colon + 1, part_len - host_len - 1, &port_value))
        return URL_E_BAD_PORT;

    // The host copy takes one character more than the host, which is the colon, slash or
    // terminator after it, and that place becomes the copy's own terminator.
    const char *after = rest + part_len; // "" or the '/' that ended the host part
    *host = static_cast<char *>(ZVK_MemDup(rest, host_len + 1));
    (*host)[host_len] = '\0';
    *path = ZVK_Strdup(*after ? after : "/");
    *scheme = kind;
    *port = port_value;
    return 0;
}

int32_t net_parse_url(const char *url, net_url *out) {
    *out = net_url{};
    return http_parse_url(url, &out->scheme, &out->host, &out->port, &out->path);
}

void net_free_url(net_url *url) {
    if (url == nullptr) return;
    ZVK_Free(url->host);
    ZVK_Free(url->path);
    // Cleared so that a second call on the same record finds nulls.
    url->host = nullptr;
    url->path = nullptr;
}
