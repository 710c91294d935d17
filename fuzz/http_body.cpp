// HTTP messages from servers: a head, then a body of either framing under a maximum, again and
// again on one connection, as a client that keeps it open reads them.
#include "base/memory.h"
#include "fuzz/mem_stream.h"

namespace {

constexpr uint64_t kMaxima[] = {0, 1, 16, 4096, 65536, 1048576, UINT64_MAX};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint64_t maximum = kMaxima[in.byte() % (sizeof kMaxima / sizeof kMaxima[0])];
    mem_stream s;
    mem_stream_init(&s, &in);
    net *n = mem_stream_net(&s);
    for (int i = 0; i < 16; i++) {
        int32_t rc = net_read_header(n, 0);
        if (rc == TCP_ERR_TIMEOUT) continue;
        if (rc != 0) break;
        char *body = nullptr;
        uint32_t length = 0;
        rc = net_read_body(n, &body, &length, 0, maximum);
        if (rc == 0) {
            FUZZ_CHECK(body != nullptr && length <= maximum && body[length] == '\0');
            ZVK_Free(body);
        } else {
            FUZZ_CHECK(body == nullptr && length == 0);
            if (rc != TCP_ERR_TIMEOUT) break;
        }
    }
    net_destroy(n);
    return 0;
}
