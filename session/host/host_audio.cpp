// The application's audio into the host session's audio source.
#include "base/rwlock.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "session/media/audio_buffer.h"
#include "session/media/audio_source.h"

VOBRIN_EXPORT int32_t VobrinHostSubmitAudio(VobrinInstance *inst, uint32_t format,
                                            uint32_t sampleRate, const void *pcm, uint32_t frames) {
    if (inst == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    ZVK_RWLockRead(inst->host_lock);
    host_session *s = inst->host;
    int32_t result = VOBRIN_OK;
    if (s == nullptr) {
        result = VOBRIN_ERR_NOT_RUNNING;
    } else if ((format != VOBRIN_PCM_F32 && format != VOBRIN_PCM_S16) ||
               !audio_rate_convertible(sampleRate) || (pcm == nullptr && frames != 0)) {
        result = VOBRIN_ERR_UNSUPPORTED;
    } else if (frames != 0) {
        audio_source *source = s->audio_source;
        zvk_mutex_guard lock(source->mutex);
        if (source->kind != AUDIO_SOURCE_EMPTY && source->kind != AUDIO_SOURCE_SUBMITTED &&
            source->ops.destroy != nullptr)
            source->ops.destroy(source, source->arg);
        if (source->kind != AUDIO_SOURCE_SUBMITTED) {
            source->kind = AUDIO_SOURCE_SUBMITTED;
            source->ops = audio_source_table[AUDIO_SOURCE_SUBMITTED];
        }
        source->ops.submit(source, format, sampleRate, pcm, frames);
    }
    ZVK_RWLockUnlock(inst->host_lock);
    return result;
}
