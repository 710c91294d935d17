/*
 * Makes and tears down the PCM source: it starts on the empty row, and teardown runs whichever row
 * it holds by then.
 */
#include "session/media/audio_source.h"

#include "base/memory.h"
#include "session/media/audio_buffer.h"

// The empty kind has no operations: the audio thread waits while the source is empty.
const audio_source_ops audio_source_table[AUDIO_SOURCE_KINDS] = {
    {},
    {audio_buffer_clear, resample, audio_buffer_read, audio_buffer_destroy, nullptr, nullptr},
};

audio_source *audio_source_create(void) {
    auto *source = static_cast<audio_source *>(ZVK_Alloc(1, sizeof(audio_source)));
    source->kind = AUDIO_SOURCE_EMPTY;
    source->ops = audio_source_table[AUDIO_SOURCE_EMPTY];
    source->mutex = ZVK_MutexCreate();
    return source;
}

void audio_source_destroy(audio_source **psource) {
    if (psource == nullptr || *psource == nullptr) return;
    audio_source *source = *psource;
    // Waits for a change of kind under way, so the destroy called matches the kind's state.
    ZVK_MutexLock(source->mutex);
    if (source->ops.destroy != nullptr) source->ops.destroy(source, source->arg);
    // Released before the mutex itself is destroyed; no other thread may still use the source.
    ZVK_MutexUnlock(source->mutex);
    ZVK_MutexDestroy(&source->mutex);
    ZVK_Free(source);
    *psource = nullptr;
}
