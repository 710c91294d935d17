// Annex-B streams from the host: the unit search with filters from the input, walking unit by
// unit from each unit's end as the callers do, and the parameter-set search. Inputs whose first
// byte has bit 7 set go instead as video messages into the client video thread's step, up to
// the decoder call: the decoders are stand-ins that check what they are handed and answer as
// the input says.
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/session_fixture.h"
#include "session/client/client.h"
#include "session/client/client_steps.h"
#include "session/media/decoder.h"
#include "session/media/h26x.h"

namespace {

// What the stand-in decoders answer, chosen by the input.
struct decoder_script {
    uint8_t init_fails;  // bit k: kind k's init fails
    uint8_t hevc;        // bit k: kind k takes HEVC
    uint8_t decode;      // the next decode's answer
    uint16_t width = 64; // of a decoded picture
    uint16_t height = 48;
} g_script;
int g_contexts = 0; // decoder contexts alive

void check_body(const uint8_t *body, int32_t length) {
    FUZZ_CHECK(length >= 0);
    if (length == 0) return;
    volatile uint8_t first = body[0], last = body[length - 1];
    (void)first;
    (void)last;
}

template <int K>
int32_t fake_init(void **ctx, const uint8_t *body, int32_t length, const nal_info *first, uint8_t) {
    check_body(body, length);
    FUZZ_CHECK(first->offset + first->start_len <= uint64_t(length));
    if (g_script.init_fails & (1 << K)) {
        *ctx = nullptr;
        return VOBRIN_ERR_DECODER_INIT;
    }
    *ctx = malloc(16);
    g_contexts++;
    return 0;
}

int32_t fake_decode(void *ctx, uint8_t *body, int32_t length, VobrinFrame *frame, uint32_t *size,
                    const nal_info *hint) {
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(hint->codec == H26X_CODEC_H264 || hint->codec == H26X_CODEC_HEVC);
    check_body(body, length);
    if (length > 0) body[0] ^= 1; // the body may be written in place
    switch (g_script.decode & 7) {
    case 0:
        if (frame != nullptr) {
            frame->format = g_script.decode & 0x80 ? VOBRIN_FORMAT_I444 : VOBRIN_FORMAT_I420;
            frame->width = frame->fullWidth = g_script.width;
            frame->height = frame->fullHeight = g_script.height;
            frame->size = 0;
            *size = sizeof *frame;
        }
        return 0;
    case 1:
        return VOBRIN_DECODE_MORE_DATA;
    case 2:
        return VOBRIN_DECODE_NO_SLOT;
    case 3:
        return VOBRIN_DECODE_REMAKE;
    case 4:
        return VOBRIN_ERR_DECODE;
    default:
        *size = 0;
        return 0;
    }
}

void fake_destroy(void **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    free(*ctx);
    *ctx = nullptr;
    g_contexts--;
}

template <int K> void fake_query(decoder_caps *h264, decoder_caps *hevc) {
    *h264 = decoder_caps{1, 0, 0};
    *hevc = decoder_caps{uint8_t((g_script.hevc >> K) & 1), 0, 0};
}

const decoder_kind kFakeKinds[DECODER_KINDS] = {
    {fake_init<0>, fake_decode, fake_destroy, fake_query<0>, 0},
    {fake_init<1>, fake_decode, fake_destroy, fake_query<1>, 0},
    {fake_init<2>, fake_decode, fake_destroy, fake_query<2>, 1},
};

// Input: a byte (bit 7 set; bit 0 the stream, bit 1 h265, bits 2-3 the decoder kind), the
// script's init and HEVC bytes, then steps: an op byte (bits 0-2 the decode answer, bit 3 a new
// expected generation follows, bit 4 a read that timed out or failed instead of a message, bit 5
// a new pending decoder kind follows, bit 7 the I444 format) and a message (a 16-bit length and
// its bytes: the video header, then the access unit).
void video_steps(fuzz_input in) {
    client_decoder_kinds = kFakeKinds;
    uint8_t setup = in.byte();
    g_script = decoder_script{};
    g_script.init_fails = in.byte();
    g_script.hevc = in.byte();
    client_session *s = fuzz_client_session();
    uint8_t stream = setup & 1;
    client_stream &st = s->streams[stream];
    st.end_code.store(0);
    st.encoder_generation.store(0);
    VobrinClientVideoConfig &c = s->config.video[stream];
    c.h265 = (setup >> 1) & 1;
    c.decoderIndex = (setup >> 2) & 3; // 3 is no kind: the stream ends at once
    c.ffmpeg = 0;
    s->pending_config.video[stream] = c;
    client_video_state *v = client_video_begin(s, stream);
    for (int steps = 0; !in.empty() && steps < 32 && st.end_code.load() == 0; steps++) {
        uint8_t op = in.byte();
        g_script.decode = op & 0x87;
        if (op & 8) st.encoder_generation.store(in.u32());
        if (op & 0x20) s->pending_config.video[stream].decoderIndex = in.byte() % 3;
        if (op & 0x10) {
            client_video_step(v, op & 1 ? VOBRIN_TIMEOUT : -1, nullptr, 0);
            continue;
        }
        std::span<const uint8_t> bytes = in.take(in.u16());
        // Exactly the message's size, so that a read past it is caught.
        auto *msg = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) memcpy(msg, bytes.data(), bytes.size());
        client_video_step(v, 0, msg, uint32_t(bytes.size()));
        free(msg);
    }
    client_video_end(v);
    FUZZ_CHECK(g_contexts == 0);
    fuzz_client_drain();
}

void check_unit(const nal_info &u, uint64_t room) {
    FUZZ_CHECK(u.start_len == 3 || u.start_len == 4);
    FUZZ_CHECK(u.offset + u.start_len <= room);
    if (u.size >= 0) FUZZ_CHECK(u.size >= u.start_len && u.offset + uint64_t(u.size) <= room);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    if (size > 0 && (data[0] & 0x80)) {
        video_steps(in);
        return 0;
    }
    uint8_t codec = in.byte() % 3;
    uint8_t nal_class = in.byte() % 3;
    uint8_t nal_type = in.byte();
    bool measure = in.byte() & 1;
    std::span<const uint8_t> rest = in.rest();
    if (rest.size() > INT32_MAX) return 0;
    // Exactly the stream's size, so that a read past it is caught.
    auto *stream = static_cast<uint8_t *>(malloc(rest.size() ? rest.size() : 1));
    if (!rest.empty()) memcpy(stream, rest.data(), rest.size());
    int32_t length = static_cast<int32_t>(rest.size());

    uint64_t pos = 0;
    for (int units = 0; pos < uint64_t(length) && units < 4096; units++) {
        nal_info u{};
        u.codec = codec;
        u.nal_class = nal_class;
        u.nal_type = nal_type % 64;
        u.size = measure ? 0 : -1;
        uint64_t room = uint64_t(length) - pos;
        if (h26x_find_nal(stream + pos, static_cast<int32_t>(room), &u) != 0) break;
        check_unit(u, room);
        pos += u.offset + (u.size > 0 ? uint64_t(u.size) : u.start_len);
    }

    nal_info vps{}, sps{}, pps{};
    vps.size = sps.size = pps.size = 0;
    if (h26x_extradata(stream, length, &vps, &sps, &pps) == 0) {
        check_unit(sps, uint64_t(length));
        check_unit(pps, uint64_t(length));
    }
    free(stream);
    return 0;
}
