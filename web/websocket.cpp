/*
 * Speaks the WebSocket protocol over a net connection, as client or server. ws_connect or
 * ws_accept performs the HTTP upgrade first and sets n->mask, which decides whether later frames
 * are masked. ws_write and ws_close then build a whole frame in the connection's reusable frame
 * buffer and send it with one stream write. ws_read takes a frame in steps: two fixed bytes, the
 * optional length and key bytes they announce, then the payload.
 */
#include "web/websocket.h"

#include <openssl/rand.h>
#include <string.h>

#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"

namespace {

// Fixed by RFC 6455; both ends must append exactly this text to the key or the accept values
// differ.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint64_t kMaxHeader = 14; // 2 + 8 + 4
// The largest int32_t, since ws_read returns the payload length in that type.
constexpr uint64_t kMaxPayload = 0x7fffffff;

// Grows the buffer when it is too small and never shrinks it. The old contents are dropped, not
// copied, so it must run before a frame is built.
void ensure_frame_buffer(net *n, uint64_t size) {
    if (n->frame_buffer != nullptr && n->frame_buffer_size >= size) return;
    ZVK_Free(n->frame_buffer);
    n->frame_buffer = static_cast<uint8_t *>(ZVK_Alloc(size, 1));
    n->frame_buffer_size = size;
}

// The frame buffer must already hold the payload plus its header, so callers run
// ensure_frame_buffer first.
int32_t send_frame(net *n, const void *payload, uint64_t length, uint8_t opcode) {
    ws_frame frame = {};
    frame.fin = true;
    frame.opcode = opcode;
    frame.mask = n->mask != 0;
    frame.length = length;
    uint64_t out_length = 0;
    ws_serialize(&frame, payload, n->frame_buffer, &out_length);
    return net_stream_write(n, n->frame_buffer, out_length);
}

// True when origin ends with allowed at a host boundary: the whole value, or after '/' or '.'.
bool origin_matches(const char *origin, const char *allowed) {
    size_t o = strlen(origin);
    size_t a = strlen(allowed);
    if (a == 0 || a > o || strcmp(origin + o - a, allowed) != 0) return false;
    if (a == o) return true;
    char before = origin[o - a - 1];
    return before == '/' || before == '.';
}

} // namespace

uint32_t ws_rand() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
        ZVK_LogFatal("ws_rand", "'RAND_bytes' failed");
    return value;
}

char *ws_create_key() {
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) {
        uint32_t r = ws_rand();
        memcpy(bytes + 4 * i, &r, 4);
    }
    // 16 bytes become 24 base64 characters, plus the terminator.
    char *key = static_cast<char *>(ZVK_Alloc(25, 1));
    ZVK_BytesToBase64(bytes, sizeof bytes, key, 25);
    return key;
}

char *ws_create_accept_key(const char *key) {
    size_t len = strlen(key);
    // sizeof kGuid counts its terminator, so the second copy also ends the text: a 24-character
    // key gives 24 + 37 = 61 bytes.
    char *text = static_cast<char *>(ZVK_Alloc(len + sizeof kGuid, 1));
    memcpy(text, key, len);
    memcpy(text + len, kGuid, sizeof kGuid);
    uint8_t digest[20];
    tls_sha1(digest, text);
    ZVK_Free(text);
    // The 20-byte digest becomes 28 base64 characters, plus the terminator.
    char *accept = static_cast<char *>(ZVK_Alloc(29, 1));
    ZVK_BytesToBase64(digest, sizeof digest, accept, 29);
    return accept;
}

bool ws_validate_key(const char *key, const char *received_accept) {
    if (key == nullptr || received_accept == nullptr) return false;
    char *expected = ws_create_accept_key(key);
    bool ok = strcmp(expected, received_accept) == 0;
    ZVK_Free(expected);
    return ok;
}

// Each step runs only while rc is 0, so the first failure is the one returned and the key is freed
// on every path. *status keeps the server's answer even when it is not 101, so a caller can see a
// refusal such as 403.
int32_t ws_connect(net *n, const char *path, const char *origin, int32_t timeout_ms,
                   int32_t *status) {
    *status = 0;
    char *key = ws_create_key();
    net_set_header_str(n, "Upgrade", "websocket");
    net_set_header_str(n, "Connection", "Upgrade");
    net_set_header_str(n, "Sec-WebSocket-Key", key);
    net_set_header_str(n, "Sec-WebSocket-Version", "13");
    if (origin != nullptr) net_set_header_str(n, "Origin", origin);

    int32_t rc = net_write_header(n, "GET", path, false);
    if (rc == 0) rc = net_read_header(n, timeout_ms);
    if (rc == 0) rc = http_get_status_code(n->head, status);
    if (rc == 0 && *status != 101) rc = WS_E_STATUS;
    const char *accept = nullptr;
    if (rc == 0) rc = http_get_header(n->head, "Sec-WebSocket-Accept", nullptr, &accept);
    if (rc == 0 && !ws_validate_key(key, accept)) rc = WS_E_ACCEPT;
    // RFC 6455 requires client frames to be masked and server frames not to be; ws_accept sets 0
    // for that reason.
    if (rc == 0) n->mask = 1;
    ZVK_Free(key);
    return rc;
}

// The origin is checked before the key is looked at, and an empty list admits nobody. A refusal
// returns without writing a response, so the caller decides how to end the connection.
int32_t ws_accept(net *n, const char **allowed_origins, int32_t count, bool require_https,
                  int32_t timeout_ms) {
    int32_t rc = net_read_header(n, timeout_ms);
    if (rc != 0) return rc;
    net_set_header_str(n, "Upgrade", "websocket");
    net_set_header_str(n, "Connection", "Upgrade");
    const char *origin = nullptr;
    rc = http_get_header(n->head, "Origin", nullptr, &origin);
    if (rc != 0) return rc;
    if (require_https && strncmp(origin, "https://", 8) != 0) return WS_E_ORIGIN;
    if (count < 1 || allowed_origins == nullptr) return WS_E_ORIGIN;
    for (int32_t i = 0; i < count; ++i) {
        if (allowed_origins[i] == nullptr || !origin_matches(origin, allowed_origins[i])) continue;
        const char *key = nullptr;
        rc = http_get_header(n->head, "Sec-WebSocket-Key", nullptr, &key);
        if (rc != 0) return rc;
        char *accept = ws_create_accept_key(key);
        net_set_header_str(n, "Sec-WebSocket-Accept", accept);
        ZVK_Free(accept);
        // The status code and reason take the places that ws_connect uses for method and path.
        rc = net_write_header(n, "101", "Switching Protocols", true);
        n->mask = 0;
        return rc;
    }
    return WS_E_ORIGIN;
}

int32_t ws_write(net *n, const void *payload, uint32_t length, int32_t opcode) {
    // Widened to 64 bits first, so adding the header size to a length near the 32-bit limit cannot
    // wrap.
    ensure_frame_buffer(n, static_cast<uint64_t>(length) + kMaxHeader);
    return send_frame(n, payload, length, static_cast<uint8_t>(opcode));
}

// Reads one frame per call and returns its payload length, 0 for an empty one. Control frames come
// back like data, told apart by *opcode. Each stream read gets the full time-out, so a call may
// last longer than timeout_ms.
int32_t ws_read(net *n, void *buffer, uint32_t buffer_size, uint8_t *opcode, int32_t timeout_ms) {
    uint8_t head[2];
    int32_t rc = net_stream_read(n, head, 2, timeout_ms);
    if (rc != 0) return rc;
    ws_frame frame = ws_parse_header0(head);
    *opcode = frame.opcode;
    if (frame.extra != 0) {
        // The most a header can add: 8 length bytes and a 4-byte key.
        uint8_t extra[12];
        rc = net_stream_read(n, extra, frame.extra, timeout_ms);
        if (rc != 0) return rc;
        ws_parse_header1(&frame, extra);
    }
    // The payload stays unread: the caller has to end the connection.
    if (frame.length > kMaxPayload) return NET_E_TOO_LARGE;
    if (frame.length > buffer_size) return NET_E_BUFFER_TOO_SMALL;
    if (frame.length != 0) {
        rc = net_stream_read(n, buffer, frame.length, timeout_ms);
        if (rc != 0) return rc;
        if (frame.mask) {
            uint8_t *bytes = static_cast<uint8_t *>(buffer);
            ws_mask(bytes, bytes, frame.length, frame.key);
        }
    }
    return static_cast<int32_t>(frame.length);
}

void ws_close(net *n, uint16_t status) {
    // Two header bytes, a 4-byte key and the 2-byte status need 8 at most.
    ensure_frame_buffer(n, 16);
    // The status goes out high byte first: 1000 is sent as 0x03, 0xE8.
    const uint8_t payload[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    (void)send_frame(n, payload, sizeof payload, WS_CLOSE);
}

// Decodes the two fixed bytes and works out how many more belong to the header. For 0x82, 0xFE the
// result is a final frame with opcode 2, masked, with length marker 126 and extra = 2 + 4 = 6.
ws_frame ws_parse_header0(const uint8_t bytes[2]) {
    ws_frame frame = {};
    frame.fin = (bytes[0] & 0x80) != 0;
    frame.rsv1 = (bytes[0] & 0x40) != 0;
    frame.rsv2 = (bytes[0] & 0x20) != 0;
    frame.rsv3 = (bytes[0] & 0x10) != 0;
    frame.opcode = bytes[0] & 0x0f;
    frame.mask = (bytes[1] & 0x80) != 0;
    frame.length = bytes[1] & 0x7f;
    frame.extra = frame.length == 126 ? 2 : frame.length == 127 ? 8 : 0;
    if (frame.mask) frame.extra += 4;
    return frame;
}

// Expects the frame from ws_parse_header0 and exactly frame->extra bytes. It replaces the marker
// 126 or 127 with the real length, high byte first, so 0x01, 0x00 gives 256; calling it twice on
// one frame could misread that length as a marker.
void ws_parse_header1(ws_frame *frame, const uint8_t *bytes) {
    uint32_t pos = 0;
    if (frame->length == 126 || frame->length == 127) {
        uint32_t count = frame->length == 126 ? 2 : 8;
        uint64_t length = 0;
        for (uint32_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[pos++];
        frame->length = length;
    }
    if (frame->mask) memcpy(frame->key, bytes + pos, 4);
}

// XOR undoes itself, so the same call masks and unmasks, and out may equal in. The key index
// starts at 0, so the input must begin at the start of the payload.
void ws_mask(uint8_t *out, const uint8_t *in, uint64_t length, const uint8_t key[4]) {
    for (uint64_t i = 0; i < length; ++i)
        out[i] = in[i] ^ key[i & 3];
}

// Needs room in out for the payload plus up to 14 bytes. A masked frame of 300 bytes gets 126,
// 0x01, 0x2C as its length, then the key at offset 4 and the payload at 8, so *out_length is 308.
void ws_serialize(ws_frame *frame, const void *payload, uint8_t *out, uint64_t *out_length) {
    out[0] = static_cast<uint8_t>((frame->fin ? 0x80 : 0) | (frame->rsv1 ? 0x40 : 0) |
                                  (frame->rsv2 ? 0x20 : 0) | (frame->rsv3 ? 0x10 : 0) |
                                  (frame->opcode & 0x0f));
    uint8_t mask_bit = frame->mask ? 0x80 : 0;
    uint64_t length = frame->length;
    uint64_t pos;
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(mask_bit | length);
        pos = 2;
    } else if (length <= 65535) {
        out[1] = mask_bit | 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        pos = 4;
    } else {
        out[1] = mask_bit | 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        pos = 10;
    }
    const uint8_t *in = static_cast<const uint8_t *>(payload);
    if (frame->mask) {
        // Each masked frame draws a fresh key, sent ahead of the payload so that the receiver can
        // unmask it.
        uint32_t r = ws_rand();
        memcpy(frame->key, &r, 4);
        memcpy(out + pos, frame->key, 4);
        pos += 4;
        if (length != 0) ws_mask(out + pos, in, length, frame->key);
    } else if (length != 0) {
        memcpy(out + pos, in, length);
    }
    *out_length = pos + length;
}
