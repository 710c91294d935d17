#pragma once
// The host's video road for one stream: the encoder's parameters from the stream's
// configuration, the 10-byte header in front of every frame, and a frame packaged and written
// for one guest in the container it chose.
#include <stdint.h>

#include <span>

#include "session/host/host_guest.h"
#include "session/host/host_session.h"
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

// Packages frame for the guest (container 1 MPEG-TS, every other raw) and writes it after header
// on the stream's video channel with time-out 0, counting it in the connection's statistics.
// Returns the write's result, a negative packaging failure, or HOST_VIDEO_OVERSIZE. The caller
// holds guest_mutex_1; now is in ticks.
int32_t host_video_send(host_guest *guest, uint8_t stream, const uint8_t header[HOST_VIDEO_HEADER],
                        std::span<const uint8_t> frame, uint64_t now);
