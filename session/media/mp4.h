#pragma once
// Fragmented MP4 for guests that ask for it: an initialisation segment, then one movie fragment
// per video frame or Opus packet, each body written into its state's buffer.
#include <stdint.h>

#include "peer/conn.h"

enum : uint32_t {
    MP4_VIDEO_BUFFER_SIZE = 4194304,
    MP4_AUDIO_BUFFER_SIZE = 1048576,
    MP4_VIDEO_FRAGMENT_SIZE = 128, // moof and the mdat header in front of a frame
    MP4_AUDIO_FRAGMENT_SIZE = 108, // ... of an Opus packet
    MP4_AUDIO_INIT_SIZE = 678,
};

// Made at the first body for a connection (video: for a connection and stream), freed by
// conn_destroy through the mp4_state in front.
struct mp4_video {
    mp4_state base;
    uint32_t sequence;    // the next fragment's
    uint64_t decode_time; // 90 kHz
    uint64_t last_time;   // ticks of the previous frame, 0 after an initialisation segment
};
struct mp4_audio {
    mp4_state base;
    uint32_t sequence;
    uint64_t decode_time; // 48 kHz
    uint8_t init_pending;
};

// The video body of an Annex-B H.264 access unit at time now (ticks): the initialisation segment
// in front of a frame that starts with an SPS, the fragment, and the frame's slices as the
// sample. Returns the body's length in (*state)->buffer, or a negative code.
int32_t mp4_write_video(mp4_state **state, const uint8_t *frame, int32_t length, uint32_t width,
                        uint32_t height, uint64_t now);

// The audio body of one Opus packet of frame_size samples per channel: the initialisation
// segment before the connection's first packet, then the fragment and the packet.
int32_t mp4_write_audio(mp4_state **state, const uint8_t *packet, int32_t length,
                        uint32_t frame_size);
