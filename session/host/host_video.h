#pragma once
// The host's video road for one stream: the encoder's parameters from the stream's
// configuration, the 10-byte header in front of every frame, and a frame packaged and written
// for one guest in the container it chose.
#include <stdint.h>

#include <span>

#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/media/frame_source.h"
#include "session/media/vt_encoder.h"

enum : uint32_t {
    HOST_VIDEO_HEADER = 10,
};

enum : int32_t {
    // The packaged frame is longer than one message of the guest's transport: nothing was
    // written, and the guest's window says nothing about it.
    HOST_VIDEO_OVERSIZE = 1,
};

// Fills fps, the tuning values, bitrate, floor and sw_encode from the stream's configuration
// and the settings block; flag0, flag1 and current_bitrate are left alone. An fps of 0 or below
// paces at 60, an encoderBitrate of 0 or below is 10 Mbit/s.
void host_encoder_params_fill(encoder_params *params, const VobrinHostVideoConfig *config,
                              const host_settings_block *settings);

// The header in the host's byte order (little-endian): generation, width, height, then 1, 1.
void host_video_header(uint8_t out[HOST_VIDEO_HEADER], uint32_t generation, uint16_t width,
                       uint16_t height);

// The channel that carries a stream's frames.
inline uint8_t host_video_channel(uint8_t stream) {
    return stream == 0 ? 1 : 3;
}

// Packages frame for the guest (1 MPEG-TS, 2 fragmented MP4, any other raw) and writes it after
// header on the stream's video channel with time-out 0, counting it in the connection's statistics.
// Returns the write's result, a negative packaging failure (logged), or HOST_VIDEO_OVERSIZE.
// The caller holds guest_mutex_1; now is in ticks.
int32_t host_video_send(host_guest *guest, uint8_t stream, const uint8_t header[HOST_VIDEO_HEADER],
                        std::span<const uint8_t> frame, uint64_t now);

// One encoded frame on its way to the guests.
struct host_video_frame {
    uint8_t stream;
    uint32_t generation;
    uint16_t width, height;
    std::span<const uint8_t> data;
    bool encoder_new;       // the first delivery of a new encoder: message 29 goes first
    uint32_t frame_index;   // message 21 on every 30th
    uint32_t largest_frame; // what a dormant guest's window is asked to hold
    double smoothed_encode; // ms
};

// What the statistics line adds up over the served guests.
struct host_video_sums {
    float bitrate;
    uint32_t fast_rts, slow_rts;
};

// Delivers the frame to every live, unpaused guest of the list: message 29 after a new encoder,
// a probe for a dormant guest, messages 16 as guests become blocked or eligible, the frame in
// each guest's container, the guest's metrics for the stream, message 21, and the dormant,
// came-back and end states from the write's result. Raises the stream's reinit (while encoding)
// where the next frame must be a key frame. The caller holds guest_mutex_1.
host_video_sums host_video_deliver(host_session *session, const host_video_frame *frame,
                                   uint64_t now);

// Pacing, under the source's frame_mutex; times in ticks, fps as in encoder_params. A new
// frame is accepted once 0.7 of the frame interval has passed since the last accepted one (the
// whole interval after a drop), or at once when the source asked for it; else it is dropped.
bool host_video_pace_new(frame_source *source, uint64_t frame_time, int32_t fps);
// Without a new frame but with a cursor update, the current frame is repeated once a frame
// interval and the frame wait have both passed since the last frame.
bool host_video_pace_repeat(frame_source *source, uint64_t now, int32_t fps, int32_t frame_wait_ms);

// The statistics window of a stream's video thread.
struct host_video_window {
    uint64_t start;
    uint32_t frames;
    double sum_ms, max_ms;
    uint32_t dropped_base;
};

// What one encoded frame adds to the statistics line.
struct host_video_stats {
    double encode_ms;
    uint32_t dropped; // the source's counter
    host_video_sums sums;
    float current_bitrate;
    uint32_t cuts; // the guests' cuts when the target moved in this frame, else 0
};

// Adds the frame to the window; every 100 frames logs the stream's line and restarts the
// window. True when it logged.
bool host_video_window_add(host_video_window *window, uint8_t stream, const host_video_stats *stats,
                           uint64_t now);
