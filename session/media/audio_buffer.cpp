#include "session/media/audio_buffer.h"

#include <samplerate.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "base/memory.h"
#include "include/vobrin.h"
#include "peer/sdk_log.h"

int32_t audio_resampler_converter = SRC_SINC_MEDIUM_QUALITY;

namespace {

uint32_t frame_bytes(uint32_t format) {
    return format == VOBRIN_PCM_S16 ? 4 : 8;
}

std::atomic_ref<void *> ctx_of(audio_source *source) {
    return std::atomic_ref<void *>(source->ctx);
}

audio_pcm_buffer *buffer_create(void) {
    auto *buffer = static_cast<audio_pcm_buffer *>(ZVK_Alloc(1, sizeof(audio_pcm_buffer)));
    auto *r = static_cast<audio_resampler *>(ZVK_Alloc(1, sizeof(audio_resampler)));
    int error = 0;
    r->state = src_new(audio_resampler_converter, 2, &error);
    // Without a converter only 48 kHz audio can be kept; say so once, not for every block.
    if (r->state == nullptr)
        sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "resample", "src_new", 88, error);
    auto *areas = static_cast<float *>(ZVK_Alloc(4 * AUDIO_RESAMPLE_FRAMES, sizeof(float)));
    r->input = areas;
    r->output = areas + 2 * AUDIO_RESAMPLE_FRAMES;
    buffer->resampler = r;
    buffer->data = static_cast<uint8_t *>(ZVK_Alloc(1, AUDIO_BUFFER_SIZE));
    buffer->mutex = ZVK_MutexCreate();
    return buffer;
}

// Appends a block of whole frames. A block that fits is kept. An ordinary block that does not
// is dropped with the oldest half, so that the next block finds room. A part of a large
// submission (more than half the buffer, or more than the converter takes in one go) instead
// keeps its newest audio and drops just enough of the oldest for it.
void append(audio_pcm_buffer *b, const uint8_t *block, uint64_t length, bool large) {
    if (length <= AUDIO_BUFFER_SIZE - b->used) {
        memcpy(b->data + b->used, block, length);
        b->used += length;
        return;
    }
    if (length <= AUDIO_BUFFER_DROP && !large) {
        // used + length > 384,000 with length <= 192,000: more than 192,000 are held.
        memmove(b->data, b->data + AUDIO_BUFFER_DROP, b->used - AUDIO_BUFFER_DROP);
        b->used -= AUDIO_BUFFER_DROP;
        return;
    }
    if (length >= AUDIO_BUFFER_SIZE) {
        memcpy(b->data, block + (length - AUDIO_BUFFER_SIZE), AUDIO_BUFFER_SIZE);
        b->used = AUDIO_BUFFER_SIZE;
        return;
    }
    uint64_t drop = b->used + length - AUDIO_BUFFER_SIZE; // less than used: length < 384,000
    memmove(b->data, b->data + drop, b->used - drop);
    b->used -= drop;
    memcpy(b->data + b->used, block, length);
    b->used += length;
}

// Converts frames stereo frames in chunks that fit the input area, appending every chunk's
// output. False after a converter error (logged), with the rest of the submission dropped.
bool convert(audio_pcm_buffer *b, uint32_t format, const void *pcm, uint32_t frames) {
    audio_resampler *r = b->resampler;
    bool large = frames > AUDIO_RESAMPLE_FRAMES - r->input_frames;
    uint32_t done = 0;
    while (done < frames) {
        uint32_t n = std::min(frames - done, AUDIO_RESAMPLE_FRAMES - r->input_frames);
        float *at = r->input + 2 * r->input_frames;
        if (format == VOBRIN_PCM_S16)
            src_short_to_float_array(static_cast<const short *>(pcm) + 2 * uint64_t(done), at,
                                     int(2 * n));
        else
            memcpy(at, static_cast<const float *>(pcm) + 2 * uint64_t(done),
                   2 * uint64_t(n) * sizeof(float));
        done += n;
        SRC_DATA d{};
        d.data_in = r->input;
        d.data_out = r->output;
        d.input_frames = long(r->input_frames + n);
        d.output_frames = AUDIO_RESAMPLE_FRAMES;
        d.end_of_input = 0;
        d.src_ratio = double(AUDIO_BUFFER_RATE) / double(b->rate);
        int error = src_process(static_cast<SRC_STATE *>(r->state), &d);
        if (error != 0) {
            sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "resample", "src_process", 91, error);
            sdk_log(SDK_LOG_INFO, "%s", src_strerror(error));
            return false;
        }
        r->input_frames = uint32_t(d.input_frames - d.input_frames_used);
        memmove(r->input, r->input + 2 * d.input_frames_used,
                2 * uint64_t(r->input_frames) * sizeof(float));
        append(b, reinterpret_cast<const uint8_t *>(r->output), 8 * uint64_t(d.output_frames_gen),
               large);
        // A full input area that the converter took nothing from cannot drain any further.
        if (n == 0 && d.input_frames_used == 0 && d.output_frames_gen == 0) return true;
    }
    return true;
}

} // namespace

void *audio_source_ctx(audio_source *source) {
    return ctx_of(source).load(std::memory_order_acquire);
}

bool audio_rate_convertible(uint32_t rate) {
    return rate != 0 && src_is_valid_ratio(double(AUDIO_BUFFER_RATE) / double(rate));
}

int32_t audio_buffer_clear(audio_source *source, uint8_t) {
    auto *b = static_cast<audio_pcm_buffer *>(audio_source_ctx(source));
    if (b == nullptr) return 0;
    zvk_mutex_guard lock(b->mutex);
    b->used = 0;
    return 0;
}

void resample(audio_source *source, uint32_t format, uint32_t rate, const void *pcm,
              uint32_t frames) {
    auto *b = static_cast<audio_pcm_buffer *>(source->ctx);
    if (b == nullptr) {
        b = buffer_create();
        // Published whole: the audio thread reads ctx without the source's mutex.
        ctx_of(source).store(b, std::memory_order_release);
    }
    zvk_mutex_guard lock(b->mutex);
    uint32_t held = rate == AUDIO_BUFFER_RATE ? format : uint32_t(VOBRIN_PCM_F32);
    if (rate != b->rate) {
        if (b->resampler->state != nullptr)
            src_reset(static_cast<SRC_STATE *>(b->resampler->state));
        b->resampler->input_frames = 0;
        b->rate = rate;
        b->used = 0;
    } else if (held != b->format) {
        b->used = 0; // mixed formats would play as noise
    }
    b->format = held;
    if (frames == 0) return;
    if (rate == AUDIO_BUFFER_RATE) {
        uint64_t length = uint64_t(frames) * frame_bytes(format);
        append(b, static_cast<const uint8_t *>(pcm), length, length > AUDIO_BUFFER_DROP);
        return;
    }
    if (b->resampler->state == nullptr) return; // dropped; logged when the converter failed
    convert(b, format, pcm, frames);
}

int32_t audio_buffer_read(void *ctx, uint32_t *format, void *destination, uint32_t frames) {
    auto *b = static_cast<audio_pcm_buffer *>(ctx);
    if (b == nullptr) return AUDIO_BUFFER_EMPTY;
    zvk_mutex_guard lock(b->mutex);
    *format = b->format;
    uint64_t length = uint64_t(frames) * frame_bytes(b->format);
    if (b->used < length) return AUDIO_BUFFER_EMPTY;
    memcpy(destination, b->data, length);
    memmove(b->data, b->data + length, b->used - length);
    b->used -= length;
    return 0;
}

void audio_buffer_destroy(audio_source *source, uint8_t) {
    auto *b = static_cast<audio_pcm_buffer *>(source->ctx);
    if (b == nullptr) return;
    ctx_of(source).store(nullptr, std::memory_order_release);
    if (b->resampler->state != nullptr) src_delete(static_cast<SRC_STATE *>(b->resampler->state));
    ZVK_Free(b->resampler->input);
    ZVK_Free(b->resampler);
    ZVK_Free(b->data);
    ZVK_MutexDestroy(&b->mutex);
    ZVK_Free(b);
}
