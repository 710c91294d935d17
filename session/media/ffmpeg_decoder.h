#pragma once
// The "FFMPEG" decoder kind: libavutil and libavcodec loaded at run time from a directory of
// their own (never linked), fed the whole Annex-B body of each frame as one packet, copying
// planar 4:2:0 pictures as I420 and planar 4:4:4 pictures as I444 into the frame slot.
#include <stdint.h>

extern "C" {
// The 5.1 headers give the types and layouts only: nothing of FFmpeg is linked.
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "session/media/decoder.h"

// The libraries the kind loads, in load order, with the version directory they live in; the
// same texts name them when the application is asked to supply them.
struct ffmpeg_library {
    const char *name;
    const char *version;
    const char *file;
};
enum : uint32_t { FFMPEG_AVUTIL = 0, FFMPEG_AVCODEC = 1, FFMPEG_LIBRARIES = 2 };
inline constexpr ffmpeg_library ffmpeg_libraries[FFMPEG_LIBRARIES] = {
    {"ffmpeg", "5.1", "libavutil.so.57"},
    {"ffmpeg", "5.1", "libavcodec.so.59"},
};

// The process-wide base of the library directory <base>/deps/ffmpeg/<version>: at most 1023
// characters, empty unless a test sets it.
enum : uint32_t { FFMPEG_BASE_DIR_SIZE = 1024 };

struct ffmpeg_decoder {
    void *avutil;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    void *avcodec;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_close) avcodec_close;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    AVCodecContext *codec_context;
    AVFrame *frame; // receives the pictures
};

// init reads only the codec of the first unit: the first picture comes from the decode that
// follows. 0; -22 a library could not be loaded (or is not one to trust); -23 a symbol is
// missing; -10 the decoder could not be found, made or opened.
int32_t ffmpeg_init(void **ctx, const uint8_t *body, int32_t length, const nal_info *first,
                    uint8_t option);
// 0; 1001 no picture came out, or there was no slot for it; -14; -18; -19.
int32_t ffmpeg_decode_frame(void *ctx, uint8_t *body, int32_t length, VobrinFrame *frame,
                            uint32_t *size, const nal_info *hint);
void ffmpeg_destroy(void **ctx);
void ffmpeg_query(decoder_caps *h264, decoder_caps *hevc);

// Test seam: sets the base directory (false, and nothing changed, when it is too long). Nothing
// in the library calls it.
bool vobrin_ffmpeg_set_base_dir(const char *dir);
