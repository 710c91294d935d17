#pragma once
// The submitted-PCM kind of audio source: up to 384,000 bytes of 48 kHz interleaved stereo,
// other rates converted with libsamplerate, handed out in fixed-size blocks.
#include <stdint.h>

#include "base/thread.h"
#include "session/media/audio_source.h"

enum : uint32_t {
    AUDIO_BUFFER_SIZE = 384000,    // 2 s of 16-bit or 1 s of float stereo at 48 kHz
    AUDIO_BUFFER_DROP = 192000,    // what a full buffer discards from its oldest end
    AUDIO_RESAMPLE_FRAMES = 48000, // stereo frames in each of the converter's two areas
    AUDIO_BUFFER_RATE = 48000,
};
enum : int32_t { AUDIO_BUFFER_EMPTY = 6000 }; // fewer frames held than asked for

struct audio_resampler {
    void *state;  // SRC_STATE, NULL when the converter could not be made
    float *input; // input not yet consumed
    float *output;
    uint32_t input_frames;
};

struct audio_pcm_buffer {
    audio_resampler *resampler;
    uint8_t *data;
    uint64_t used;
    uint32_t format; // VobrinPCMFormat of the held samples
    uint32_t rate;   // of the latest submission
    ZVK_Mutex *mutex;
};

// The operations of the submitted-PCM row of audio_source_table.
int32_t audio_buffer_clear(audio_source *source, uint8_t arg);
void resample(audio_source *source, uint32_t format, uint32_t rate, const void *pcm,
              uint32_t frames);
int32_t audio_buffer_read(void *ctx, uint32_t *format, void *destination, uint32_t frames);
void audio_buffer_destroy(audio_source *source, uint8_t arg);

// The source's ctx as the audio thread reads it: without the source's mutex, seeing a buffer
// only once it is whole.
void *audio_source_ctx(audio_source *source);

// Whether libsamplerate converts rate to 48 kHz (0 is no rate).
bool audio_rate_convertible(uint32_t rate);

// Internal: the converter type the buffer asks libsamplerate for (a test makes it fail).
extern int32_t audio_resampler_converter;
