/* libavcodec's decoding calls, over the 5.1 layouts, answering as scripted. Built twice: whole,
 * and without avcodec_send_packet (FAKE_NO_SEND_PACKET). Nothing here calls another exported
 * function, so the process's real libavcodec cannot stand in for one of them. */
#include <stdlib.h>
#include <string.h>

#include <libavcodec/avcodec.h>

#include "fake_libav.h"

/* Stands in for a decoder: a script set in advance picks each call's result, and a record keeps
   what the caller passed. Script, record and planes are static and unlocked, so every context
   shares them. A test sets the script before decoding and reads the record and planes afterwards. */
#define EXPORT __attribute__((visibility("default")))

static fake_libav_script script;
static fake_libav_record record;
/* Owned here: a frame gets bare pointers into these, valid until the next successful receive, a
   context's release or a reset. */
static uint8_t *planes[3];
static const AVCodec h264 = {.name = "fake_h264", .id = AV_CODEC_ID_H264};
static const AVCodec hevc = {.name = "fake_hevc", .id = AV_CODEC_ID_HEVC};

static void free_planes(void) {
    for (int p = 0; p < 3; p++) {
        free(planes[p]);
        planes[p] = NULL;
    }
}

EXPORT void fake_libav_set_script(const fake_libav_script *s) {
    script = *s;
}

/* Points at the live record, so later calls and a reset show through it. */
EXPORT const fake_libav_record *fake_libav_get_record(void) {
    return &record;
}

/* A zeroed script makes open, send and receive succeed, the last with a 0x0 frame. */
EXPORT void fake_libav_reset(void) {
    memset(&script, 0, sizeof script);
    memset(&record, 0, sizeof record);
    free_planes();
}

EXPORT const uint8_t *fake_libav_plane(int p) {
    return planes[p];
}

/* The id is recorded even when the lookup is scripted to fail; any id but HEVC gets the H.264
   entry. */
EXPORT const AVCodec *avcodec_find_decoder(enum AVCodecID id) {
    record.codec_id = (int)id;
    if (script.no_codec) return NULL;
    return id == AV_CODEC_ID_HEVC ? &hevc : &h264;
}

EXPORT AVCodecContext *avcodec_alloc_context3(const AVCodec *codec) {
    if (script.no_context) return NULL;
    AVCodecContext *ctx = calloc(1, sizeof(AVCodecContext));
    ctx->codec = codec;
    ctx->thread_count = 1; /* libavcodec's defaults, which the kind changes */
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    record.contexts++;
    return ctx;
}

/* Settings are captured at open, even one scripted to fail; changes made later don't show. A NULL
   options pointer counts as not empty. */
EXPORT int avcodec_open2(AVCodecContext *ctx, const AVCodec *codec, AVDictionary **options) {
    (void)codec;
    record.thread_count = ctx->thread_count;
    record.thread_type = ctx->thread_type;
    record.flags = ctx->flags;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    record.thread_safe_callbacks = ctx->thread_safe_callbacks;
#pragma GCC diagnostic pop
    record.options_empty = options != NULL && *options == NULL;
    return script.open_result;
}

/* Only counted: the context stays allocated until avcodec_free_context. */
EXPORT int avcodec_close(AVCodecContext *ctx) {
    (void)ctx;
    record.closes++;
    return 0;
}

EXPORT void avcodec_free_context(AVCodecContext **ctx) {
    if (ctx == NULL || *ctx == NULL) return;
    free(*ctx);
    *ctx = NULL;
    record.contexts--;
    free_planes();
}

#ifndef FAKE_NO_SEND_PACKET
EXPORT int avcodec_send_packet(AVCodecContext *ctx, const AVPacket *packet) {
    (void)ctx;
    record.packets++;
    record.packet_data = packet->data;
    record.packet_size = packet->size;
    /* Copied with memcpy so that padding is compared too. Any other non-zero field, such as a pts
       of AV_NOPTS_VALUE, clears packet_rest_zero. */
    AVPacket rest;
    memcpy(&rest, packet, sizeof rest);
    rest.data = NULL;
    rest.size = 0;
    static const unsigned char zero[sizeof(AVPacket)];
    record.packet_rest_zero = memcmp(&rest, zero, sizeof rest) == 0;
    return script.send_result;
}
#endif

EXPORT int avcodec_receive_frame(AVCodecContext *ctx, AVFrame *frame) {
    (void)ctx;
    /* A scripted failure leaves the frame and the previous planes as they were. */
    if (script.receive_result != 0) return script.receive_result;
    free_planes();
    for (int p = 0; p < 3; p++) {
        /* Rows are stored at full stride: with linesize 8, row 2, column 3 is byte 19. An empty
           plane still gets one byte, since malloc(0) may return NULL. */
        size_t size = (size_t)script.linesize[p] * (size_t)script.rows[p];
        planes[p] = malloc(size > 0 ? size : 1);
        for (int r = 0; r < script.rows[p]; r++)
            for (int c = 0; c < script.linesize[p]; c++)
                planes[p][(size_t)r * (size_t)script.linesize[p] + (size_t)c] =
                    fake_libav_byte(p, r, c);
        frame->data[p] = planes[p];
        frame->linesize[p] = script.linesize[p];
    }
    frame->format = script.format;
    frame->width = script.width;
    frame->height = script.height;
    return 0;
}
