#include "session/host/host_video.h"

#include <string.h>

#include "peer/vud.h"
#include "session/media/video_body.h"

void host_encoder_params_fill(encoder_params *params, const VobrinHostVideoConfig *config,
                              const host_settings_block *settings) {
    const int32_t *v = settings->values;
    params->fps = config->fps > 0 ? config->fps : 60;
    params->tuning6 = v[6];
    params->tuning7 = v[7];
    params->bitrate = config->encoderBitrate > 0 ? static_cast<float>(config->encoderBitrate) : 10;
    params->floor = static_cast<float>(v[8]);
    params->tuning3 = v[3];
    params->tuning5 = static_cast<float>(v[5]) / 10.0f;
    params->tuning4 = v[4];
    params->tuning9 = v[9];
    params->tuning10 = v[10];
    params->sw_encode = settings->sw_encode;
}

void host_video_header(uint8_t out[HOST_VIDEO_HEADER], uint32_t generation, uint16_t width,
                       uint16_t height) {
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(generation >> (8 * i));
    out[4] = static_cast<uint8_t>(width);
    out[5] = static_cast<uint8_t>(width >> 8);
    out[6] = static_cast<uint8_t>(height);
    out[7] = static_cast<uint8_t>(height >> 8);
    out[8] = 1;
    out[9] = 1;
}

int32_t host_video_send(host_guest *guest, uint8_t stream, const uint8_t header[HOST_VIDEO_HEADER],
                        std::span<const uint8_t> frame, uint64_t now) {
    stream_conn *conn = guest->conn;
    std::span<const uint8_t> body;
    // Fragmented MP4 is not packaged yet: such a guest gets raw frames.
    if (guest->client_config.mediaContainer == VOBRIN_CONTAINER_MPEGTS) {
        ts_state *ts = &conn->ts[stream & 1];
        int32_t n = video_ts_body(ts, frame, now);
        if (n < 0) return n;
        body = {ts->ts_buffer, static_cast<size_t>(n)};
    } else {
        body = video_raw_body(frame);
    }
    // VUD answers a message longer than its ring with a full window, for ever: that is no
    // congestion and must not make the guest dormant.
    if (conn->protocol == VOBRIN_PROTO_VUD && HOST_VIDEO_HEADER + body.size() > VUD_MAX_MESSAGE)
        return HOST_VIDEO_OVERSIZE;
    stream_stat &stat = conn->stream_stats[stream & 1];
    stat.bits += static_cast<uint32_t>(8 * body.size());
    stat.frames += 1;
    return conn->write(conn->transport, host_video_channel(stream), header, HOST_VIDEO_HEADER,
                       body.data(), static_cast<uint32_t>(body.size()), 0);
}
