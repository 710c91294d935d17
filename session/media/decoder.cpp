#include "session/media/decoder.h"

#include <string.h>

#include "session/media/vt_decoder.h"

namespace {

// The FFmpeg kind's row acts as that kind does where its libraries cannot be loaded, until the
// kind itself is built: init fails with -22 and no context, and the query reports both codecs
// (the kind would take them once loaded) without maxima.
int32_t ffmpeg_init(void **ctx, const uint8_t *, int32_t, const nal_info *, uint8_t) {
    if (ctx != nullptr) *ctx = nullptr;
    return VOBRIN_ERR_FFMPEG_LIBRARY;
}

int32_t ffmpeg_decode_frame(void *, uint8_t *, int32_t, VobrinFrame *, uint32_t *,
                            const nal_info *) {
    return VOBRIN_ERR_DECODE;
}

void ffmpeg_destroy(void **ctx) {
    if (ctx != nullptr) *ctx = nullptr;
}

void ffmpeg_query(decoder_caps *h264, decoder_caps *hevc) {
    memset(h264, 0, sizeof *h264);
    memset(hevc, 0, sizeof *hevc);
    h264->supported = 1;
    hevc->supported = 1;
}

} // namespace

const decoder_kind decoder_table[DECODER_KINDS] = {
    {vt_init_software, vt_decode_frame, vt_destroy, vt_query_software, 0},
    {vt_init_hardware, vt_decode_frame, vt_destroy, vt_query_hardware, 0},
    {ffmpeg_init, ffmpeg_decode_frame, ffmpeg_destroy, ffmpeg_query, 1},
};

const char *const decoder_names[DECODER_KINDS] = {"Software", "Hardware", "FFMPEG"};
