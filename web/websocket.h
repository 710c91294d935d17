#pragma once
// WebSocket (RFC 6455, version 13) over a web connection: the opening handshakes, one frame per
// write, one frame per read, and the close frame. Fragments are not reassembled and control
// frames are not answered: that stays with the caller.
#include <stdint.h>

#include "web/http_conn.h"

constexpr int32_t WS_E_STATUS = -54000; // the handshake reply's status is not 101
constexpr int32_t WS_E_ACCEPT = -54001; // Sec-WebSocket-Accept does not match the key sent
constexpr int32_t WS_E_ORIGIN = -54002; // the request's origin is not allowed

constexpr uint8_t WS_CONTINUATION = 0;
constexpr uint8_t WS_TEXT = 1;
constexpr uint8_t WS_BINARY = 2;
constexpr uint8_t WS_CLOSE = 8;
constexpr uint8_t WS_PING = 9;
constexpr uint8_t WS_PONG = 10;

struct ws_frame {
    bool fin;
    bool rsv1;
    bool rsv2;
    bool rsv3;
    uint8_t opcode;
    bool mask;
    uint64_t length;
    uint8_t key[4];
    uint8_t extra; // header bytes after the first two: 0, 2 or 8, plus 4 with a mask
};

// Client handshake on a connected net; *status receives the reply's HTTP status.
int32_t ws_connect(net *n, const char *path, const char *origin, int32_t timeout_ms,
                   int32_t *status);
// Server handshake on an accepted net.
int32_t ws_accept(net *n, const char **allowed_origins, int32_t count, bool require_https,
                  int32_t timeout_ms);
int32_t ws_write(net *n, const void *payload, uint32_t length, int32_t opcode);
// One frame: returns its payload length (no terminator is added) or a negative code.
int32_t ws_read(net *n, void *buffer, uint32_t buffer_size, uint8_t *opcode, int32_t timeout_ms);
void ws_close(net *n, uint16_t status);

uint32_t ws_rand();
char *ws_create_key();                       // 24 characters; free it
char *ws_create_accept_key(const char *key); // 28 characters; free it
bool ws_validate_key(const char *key, const char *received_accept);

ws_frame ws_parse_header0(const uint8_t bytes[2]);
void ws_parse_header1(ws_frame *frame, const uint8_t *bytes);
void ws_mask(uint8_t *out, const uint8_t *in, uint64_t length, const uint8_t key[4]);
// out must hold the header (at most 14 bytes) and the payload.
void ws_serialize(ws_frame *frame, const void *payload, uint8_t *out, uint64_t *out_length);
