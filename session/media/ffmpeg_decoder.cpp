/*
 * Decodes H.264 and HEVC in software through libavcodec, called by function pointers looked up at
 * run time. Init checks and loads the two libraries, resolves the symbols and opens a codec
 * context; each decode call then sends one packet, asks for one picture and packs its planes
 * behind a VobrinFrame header in the caller's slot. Failures in init go through destroy, which
 * therefore has to cope with a half-built context. The base directory is shared by the whole
 * process, while everything else belongs to one context.
 */
#include "session/media/ffmpeg_decoder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/zvk.h"

// The values this kind hands to and reads from FFmpeg, pinned to the ABI it is built for.
static_assert(LIBAVCODEC_VERSION_MAJOR == 59 && LIBAVUTIL_VERSION_MAJOR == 57);
static_assert(AV_CODEC_ID_H264 == 27 && AV_CODEC_ID_HEVC == 173);
static_assert(AV_PIX_FMT_YUV420P == 0 && AV_PIX_FMT_YUV444P == 5 && AV_PIX_FMT_YUVJ420P == 12 &&
              AV_PIX_FMT_YUVJ444P == 14);
static_assert(FF_THREAD_SLICE == 2 && AV_CODEC_FLAG_LOW_DELAY == (1 << 19));

namespace {

// Read by ffmpeg_init without a lock, so it has to be set before another thread can start a
// decoder.
char ffmpeg_base_dir[FFMPEG_BASE_DIR_SIZE];

// Room for a joined path (the base library's path buffer).
constexpr size_t kPathSize = 1280;

// Code from a place others may write must not run in this process: the directory and the file
// (links followed) belong to root or this process's user, and nobody else may write them. A
// path that is not there is left to the loader, which fails and says so.
bool trusted(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return true;
    // Mode 0755 passes; 0775 is refused for its group write bit, whoever the owner is.
    if ((st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    ZVK_Log("ffmpeg_init", "'%s' is not owned by root or this user, or others may write it", path);
    return false;
}

bool load(void **handle, const char *dir, const char *file) {
    // A base of 1023 characters plus "deps", "ffmpeg", "5.1" and "libavcodec.so.59", with one
    // separator each, comes to 1056, so the longest path fits.
    char path[kPathSize];
    snprintf(path, sizeof path, "%s", ZVK_JoinPath(dir, file));
    if (!trusted(path)) return false;
    *handle = ZVK_SOLoad(path);
    return *handle != nullptr;
}

// Fn is deduced from the field that receives the pointer, and the fields take their types from
// FFmpeg's own declarations, so the cast cannot drift from the headers.
template <typename Fn> bool resolve(void *handle, const char *name, Fn *out) {
    *out = reinterpret_cast<Fn>(ZVK_SOGetSymbol(handle, name));
    return *out != nullptr;
}

bool copied_as_i444(int format) {
    return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P;
}

// Full-range pictures have their limited-range twins' layout and are copied the same way.
bool copied(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || copied_as_i444(format);
}

} // namespace

bool vobrin_ffmpeg_set_base_dir(const char *dir) {
    // A length of 1023 passes and 1024 does not, which leaves room for the terminator and keeps
    // the copy below from truncating.
    if (strlen(dir) >= FFMPEG_BASE_DIR_SIZE) return false;
    snprintf(ffmpeg_base_dir, sizeof ffmpeg_base_dir, "%s", dir);
    return true;
}

int32_t ffmpeg_init(void **out, const uint8_t *, int32_t, const nal_info *first, uint8_t) {
    // Destroy tells how far init came by which fields are null, so this memory has to start out
    // zeroed. The pointer is stored before the first step that can fail, and a failure leaves it
    // null again.
    auto *ctx = static_cast<ffmpeg_decoder *>(ZVK_Alloc(1, sizeof(ffmpeg_decoder)));
    *out = ctx;
    auto fail = [out](int32_t code) {
        ffmpeg_destroy(out);
        return code;
    };

    char dir[kPathSize];
    // Gives <base>/deps/ffmpeg/5.1. Entry 0 serves for both libraries because their name and
    // version are the same.
    snprintf(
        dir, sizeof dir, "%s",
        ZVK_JoinPath(ZVK_JoinPath(ZVK_JoinPath(ffmpeg_base_dir, "deps"), ffmpeg_libraries[0].name),
                     ffmpeg_libraries[0].version));
    if (!trusted(dir)) return fail(VOBRIN_ERR_FFMPEG_LIBRARY);

    // libavcodec depends on libavutil, so this one is loaded first and the dependency is met by
    // the copy from this directory.
    if (!load(&ctx->avutil, dir, ffmpeg_libraries[FFMPEG_AVUTIL].file))
        return fail(VOBRIN_ERR_FFMPEG_LIBRARY);
    if (!resolve(ctx->avutil, "av_frame_alloc", &ctx->av_frame_alloc) ||
        !resolve(ctx->avutil, "av_frame_free", &ctx->av_frame_free))
        return fail(VOBRIN_ERR_FFMPEG_SYMBOL);

    if (!load(&ctx->avcodec, dir, ffmpeg_libraries[FFMPEG_AVCODEC].file))
        return fail(VOBRIN_ERR_FFMPEG_LIBRARY);
    void *lib = ctx->avcodec;
    if (!resolve(lib, "avcodec_open2", &ctx->avcodec_open2) ||
        !resolve(lib, "avcodec_close", &ctx->avcodec_close) ||
        !resolve(lib, "avcodec_find_decoder", &ctx->avcodec_find_decoder) ||
        !resolve(lib, "avcodec_receive_frame", &ctx->avcodec_receive_frame) ||
        !resolve(lib, "avcodec_alloc_context3", &ctx->avcodec_alloc_context3) ||
        !resolve(lib, "avcodec_free_context", &ctx->avcodec_free_context) ||
        !resolve(lib, "avcodec_send_packet", &ctx->avcodec_send_packet))
        return fail(VOBRIN_ERR_FFMPEG_SYMBOL);

    // Any codec value other than HEVC is opened as H.264.
    const AVCodec *codec = ctx->avcodec_find_decoder(
        first->codec == H26X_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) return fail(VOBRIN_ERR_DECODER_INIT);
    AVCodecContext *cc = ctx->avcodec_alloc_context3(codec);
    if (cc == nullptr) return fail(VOBRIN_ERR_DECODER_INIT);
    // Stored at once, so that a failed open below still frees it.
    ctx->codec_context = cc;
    cc->thread_count = 0; // the library chooses
    // Slice threads share the work within one picture; frame threads would hold pictures back by
    // about one per thread.
    cc->thread_type = FF_THREAD_SLICE;
    cc->flags |= AV_CODEC_FLAG_LOW_DELAY;
#if FF_API_THREAD_SAFE_CALLBACKS
    // Still in this ABI, without effect on the default picture allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    cc->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    AVDictionary *options = nullptr;
    if (ctx->avcodec_open2(cc, codec, &options) < 0) return fail(VOBRIN_ERR_DECODER_INIT);
    // One frame serves all decode calls: receiving a picture drops the one it held before.
    ctx->frame = ctx->av_frame_alloc();
    if (ctx->frame == nullptr) return fail(VOBRIN_ERR_DECODER_INIT);
    return 0;
}

int32_t ffmpeg_decode_frame(void *context, uint8_t *body, int32_t length, VobrinFrame *out,
                            uint32_t *size, const nal_info *) {
    auto *ctx = static_cast<ffmpeg_decoder *>(context);
    // An empty packet would start draining, after which the decoder takes nothing more.
    if (body == nullptr || length <= 0) return VOBRIN_ERR_DECODE;
    // With no buffer reference in the zeroed packet, libavcodec copies the bytes when it is sent,
    // so body need not outlive the call.
    AVPacket packet;
    memset(&packet, 0, sizeof packet);
    packet.data = body;
    packet.size = length;
    if (ctx->avcodec_send_packet(ctx->codec_context, &packet) < 0) return VOBRIN_ERR_DECODE;
    int received = ctx->avcodec_receive_frame(ctx->codec_context, ctx->frame);
    // The packet was taken, but the decoder needs more input before it can give a picture.
    if (received == AVERROR(EAGAIN)) return VOBRIN_DECODE_MORE_DATA;
    if (received < 0) return VOBRIN_ERR_DECODE;
    // The packet is decoded even without a slot, because later pictures may refer to this one.
    if (out == nullptr) return VOBRIN_DECODE_MORE_DATA;

    const AVFrame *f = ctx->frame;
    // Checked before the casts below, which would turn a negative line size into a huge byte
    // count.
    if (f->width <= 0 || f->height <= 0 || f->linesize[0] < 0 || f->linesize[1] < 0 ||
        f->linesize[2] < 0)
        return VOBRIN_ERR_PIXEL_FORMAT;
    bool i444 = copied_as_i444(f->format);
    auto height = static_cast<uint64_t>(f->height);
    uint64_t chroma_rows = i444 ? height : height / 2;
    // For 1920x1080 in 4:2:0 with line sizes 1920, 960 and 960 this gives 2,073,600, 518,400 and
    // 518,400 bytes, 3,110,400 in all. Line sizes and heights stay below 2^31, so each product is
    // below 2^62 and the sum fits 64 bits.
    uint64_t bytes[3] = {static_cast<uint64_t>(f->linesize[0]) * height,
                         static_cast<uint64_t>(f->linesize[1]) * chroma_rows,
                         static_cast<uint64_t>(f->linesize[2]) * chroma_rows};
    uint64_t planes = bytes[0] + bytes[1] + bytes[2];
    uint64_t total = sizeof(VobrinFrame) + planes;
    *size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    // The size is reported before this test, so the caller learns it even when the picture is
    // refused.
    if (total > DECODER_FRAME_SLOT_SIZE) return VOBRIN_ERR_FRAME_TOO_LARGE;
    // Has to precede the copy: the row counts above describe planar 4:2:0 and 4:4:4 and no other
    // layout.
    if (!copied(f->format)) return VOBRIN_ERR_PIXEL_FORMAT;

    out->format = i444 ? VOBRIN_FORMAT_I444 : VOBRIN_FORMAT_I420;
    out->size = static_cast<uint32_t>(planes);
    out->width = static_cast<uint32_t>(f->width);
    out->height = static_cast<uint32_t>(f->height);
    // The luma line size, padding included, which may exceed width; readers step from row to row
    // by it.
    out->fullWidth = static_cast<uint32_t>(f->linesize[0]);
    out->fullHeight = static_cast<uint32_t>(f->height);
    // Whole rows with their padding: each chroma plane keeps its own line size.
    auto *to = reinterpret_cast<uint8_t *>(out + 1);
    // The planes lie back to back: in the 1920x1080 example the second starts at byte 2,073,600
    // and the third at 2,592,000.
    for (int p = 0; p < 3; p++) {
        memcpy(to, f->data[p], bytes[p]);
        to += bytes[p];
    }
    return 0;
}

void ffmpeg_destroy(void **context) {
    if (context == nullptr || *context == nullptr) return;
    auto *ctx = static_cast<ffmpeg_decoder *>(*context);
    // The context and the frame are freed by code inside the libraries, so both go before the
    // unloading, which runs in reverse load order.
    if (ctx->codec_context != nullptr) {
        if (ctx->avcodec_close != nullptr) ctx->avcodec_close(ctx->codec_context);
        if (ctx->avcodec_free_context != nullptr) ctx->avcodec_free_context(&ctx->codec_context);
    }
    if (ctx->frame != nullptr) ctx->av_frame_free(&ctx->frame);
    ZVK_SOUnload(&ctx->avcodec);
    ZVK_SOUnload(&ctx->avutil);
    ZVK_Free(ctx);
    *context = nullptr;
}

// Loads nothing: both codecs are reported as supported even where ffmpeg_init would fail for want
// of the libraries.
void ffmpeg_query(decoder_caps *h264, decoder_caps *hevc) {
    memset(h264, 0, sizeof *h264);
    memset(hevc, 0, sizeof *hevc);
    h264->supported = 1;
    hevc->supported = 1;
}
