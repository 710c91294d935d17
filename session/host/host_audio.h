#pragma once
// The host's audio loop: blocks of the session's audio source encoded as Opus and sent to every
// eligible guest on channel 2, behind the audio header or as fragmented MP4.
#include <stdint.h>

struct host_session;

enum : uint32_t {
    HOST_AUDIO_HEADER_SIZE = 15,
    HOST_AUDIO_BUFFER_SIZE = 1048576, // the PCM block and the encoder's output
};
enum : int32_t {
    HOST_AUDIO_ENCODER_INIT = -10000,
    HOST_AUDIO_ENCODE = -10002,
};

// The thread's body (its argument is the session); returns 0 once the session stops.
intptr_t host_audio_thread(void *session);

// The header in front of a packet: 0, the frame size, 48000, 1, the PCM format, 2 channels.
void host_audio_header(uint8_t out[HOST_AUDIO_HEADER_SIZE], uint32_t frame_size, uint8_t format);

// The centre-cancel divisor t ms after the source's last activity (below 50 ms).
double host_audio_centre_divisor(double t);
// L and R of each 16-bit stereo frame become (L - R) / divisor.
void host_audio_centre_cancel(int16_t *pcm, uint32_t frames, double divisor);
