// URLs from configuration and from the signalling service's redirects, as any text.
#include <string>

#include "base/memory.h"
#include "fuzz/fuzz_input.h"
#include "web/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The copy adds the terminating zero that raw input lacks; a zero byte inside the data ends
    // the text early for both parsers.
    std::string text(reinterpret_cast<const char *>(data), size);
    uint32_t scheme = 0;
    char *host = nullptr;
    char *path = nullptr;
    uint16_t port = 0;
    if (http_parse_url(text.c_str(), &scheme, &host, &port, &path) == 0) {
        FUZZ_CHECK(host != nullptr && path != nullptr && path[0] == '/');
        FUZZ_CHECK(scheme >= URL_HTTP && scheme <= URL_WSS && port != 0);
        ZVK_Free(host);
        ZVK_Free(path);
    } else {
        // A failed parse must hand back no strings, since nothing on this path frees them.
        FUZZ_CHECK(host == nullptr && path == nullptr);
    }
    net_url url{};
    if (net_parse_url(text.c_str(), &url) == 0) {
        FUZZ_CHECK(url.host != nullptr && url.path != nullptr && url.path[0] == '/');
        net_free_url(&url);
    }
    return 0;
}
