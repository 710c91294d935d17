#pragma once
// A web connection whose stream is the fuzz input: reads take exactly what they ask for, as the
// TCP and TLS streams do, except where the input cut its bytes into pieces: a read that would
// cross a piece's end takes the piece's remainder and times out, as a stream whose data has not
// all come yet does. Writes are dropped.
#include "fuzz/fuzz_input.h"
#include "web/http_conn.h"
#include "web/tcp.h"

struct mem_stream {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint16_t pieces[8]; // piece sizes, used in turn; none: one piece
    uint32_t piece_count;
    uint32_t next_piece;
    size_t piece_end;
};

// The input's first byte gives the number of piece sizes (low 3 bits), each a byte (+1) that
// follows; the rest is the stream.
void mem_stream_init(mem_stream *s, fuzz_input *in);
// A net (net_destroy it) that reads from s.
net *mem_stream_net(mem_stream *s);
