#pragma once
// Where the host's audio thread takes its PCM: a kind and its row of operations, copied from
// audio_source_table, replaced under the source's mutex when the kind changes.
#include <stdint.h>

#include "base/thread.h"

enum : int32_t {
    AUDIO_SOURCE_EMPTY = 0,
    AUDIO_SOURCE_SUBMITTED = 1, // PCM given by the application
    AUDIO_SOURCE_KINDS = 2,
};

struct audio_source;

// One row of audio_source_table; an empty slot means the kind lacks the operation.
struct audio_source_ops {
    int32_t (*init)(audio_source *source, uint8_t arg);
    void (*submit)(audio_source *source, uint32_t format, uint32_t rate, const void *pcm,
                   uint32_t frames);
    int32_t (*read)(void *ctx, uint32_t *format, void *destination, uint32_t frames);
    void (*destroy)(audio_source *source, uint8_t arg);
    bool (*active)(void *ctx);
    void (*notify)(void *ctx);
};

struct audio_source {
    void *ctx; // the kind's state, NULL until it has any
    audio_source_ops ops;
    int32_t kind;
    uint8_t arg;      // stored by the audio thread, passed to init and destroy
    ZVK_Mutex *mutex; // kind and the replacement of the operations
};

// By kind: 0 empty, 1 submitted PCM.
extern const audio_source_ops audio_source_table[AUDIO_SOURCE_KINDS];

// A source of the empty kind.
audio_source *audio_source_create(void);
// Under the source's mutex calls the kind's destroy when it has one, then frees the source;
// accepts NULL and a NULL pointer.
void audio_source_destroy(audio_source **source);
