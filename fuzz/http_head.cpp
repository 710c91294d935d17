// HTTP heads from servers and proxies: read off the stream byte by byte, parsed, looked up.
#include <string>

#include "fuzz/mem_stream.h"
#include "web/http.h"

namespace {

constexpr const char *kNames[] = {"Content-Length",
                                  "Transfer-Encoding",
                                  "Connection",
                                  "Upgrade",
                                  "Sec-WebSocket-Accept",
                                  "Location",
                                  ""};

void look_up(http_header *head) {
    if (head == nullptr) return;
    int32_t status = 0;
    (void)http_get_status_code(head, &status);
    for (const char *name : kNames) {
        int32_t number = 0;
        const char *text = nullptr;
        if (http_get_header(head, name, &number, &text) == 0) FUZZ_CHECK(text != nullptr);
        (void)http_get_header(head, name, nullptr, &text);
        (void)http_get_header(head, name, &number, nullptr);
    }
    for (uint32_t i = 0; i < head->count; i++)
        FUZZ_CHECK(head->pairs[i].name != nullptr && head->pairs[i].value != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole input as one text, parsed in place.
    std::string text(reinterpret_cast<const char *>(data), size);
    http_header *head = http_parse_header(text.data());
    look_up(head);
    http_header_destroy(head);

    // The same bytes as a stream: heads one after another, until the stream ends.
    fuzz_input in{data, size};
    mem_stream s;
    mem_stream_init(&s, &in);
    net *n = mem_stream_net(&s);
    for (int i = 0; i < 64; i++) {
        int32_t rc = net_read_header(n, 0);
        if (rc == 0) {
            look_up(n->head);
            int32_t status = 0;
            (void)net_get_status_code(n, &status);
            (void)net_header_contains(n, "Connection", "upgrade");
        } else if (rc != TCP_ERR_TIMEOUT) {
            break;
        }
    }
    net_destroy(n);
    return 0;
}
