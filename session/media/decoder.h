#pragma once
// The decoder kinds the client video thread chooses from: a row of operations per kind, copied
// into the decoder object, and the capability record their queries fill.
#include <stdint.h>

#include "include/vobrin.h"
#include "session/media/h26x.h"

// One frame-queue slot: a decoded picture's header and planes never exceed it.
enum : uint32_t { DECODER_FRAME_SLOT_SIZE = 33177600 };

struct decoder_caps {
    uint8_t supported;
    uint32_t max_width; // every kind reports 0 for both maxima
    uint32_t max_height;
};

// init: stores the new context in *ctx at once and sets it back to NULL on failure. body is the
// Annex-B frame after the video header; first describes its first unit; option is the stream's
// decoderOption byte. 0, or a negative status.
typedef int32_t (*decoder_init_fn)(void **ctx, const uint8_t *body, int32_t length,
                                   const nal_info *first, uint8_t option);
// decode: writes the picture into frame (a free slot, or NULL when none is free) and its bytes
// used into *size. The body may be written in place. hint carries the decoder's codec.
typedef int32_t (*decoder_decode_fn)(void *ctx, uint8_t *body, int32_t length, VobrinFrame *frame,
                                     uint32_t *size, const nal_info *hint);
// destroy: releases everything and clears *ctx; a NULL address or context does nothing.
typedef void (*decoder_destroy_fn)(void **ctx);
// query: clears both records, then sets what the kind supports.
typedef void (*decoder_query_fn)(decoder_caps *h264, decoder_caps *hevc);

struct decoder_kind {
    decoder_init_fn init;
    decoder_decode_fn decode;
    decoder_destroy_fn destroy;
    decoder_query_fn query;
    uint8_t is_ffmpeg;
};

// Indexed by VobrinDecoderIndex.
enum : uint32_t { DECODER_KINDS = 3 };
extern const decoder_kind decoder_table[DECODER_KINDS];
extern const char *const decoder_names[DECODER_KINDS];
