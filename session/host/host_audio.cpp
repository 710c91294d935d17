// The application's audio into the host session's audio source, and from there as Opus to the
// guests.
#include "session/host/host_audio.h"

#include <opus/opus.h>
#include <string.h>

#include <atomic>

#include "base/hashmap.h"
#include "base/memory.h"
#include "base/rwlock.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "base/time.h"
#include "peer/conn.h"
#include "peer/sdk_log.h"
#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "session/media/audio_buffer.h"
#include "session/media/audio_source.h"
#include "session/media/mp4.h"

// The first accepted block replaces whatever source was in use; later blocks go straight to
// submit. Zero frames with a valid format and rate return VOBRIN_OK and change nothing, even with
// a null pcm. The host read lock keeps the session and its source in place during the call.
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
        // The old source must be destroyed through its own ops, before the row is overwritten, and
        // with the arg that host_audio_thread stored when initialising it.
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

namespace {

// Only the first failed cycle of any host in the process is logged.
std::atomic<uint8_t> audio_failure_logged{0};

constexpr int32_t kNoAudio = AUDIO_BUFFER_EMPTY;
constexpr int32_t kAgain = 10;

// Sleeps ms in steps of at most 100 ms; false once the session stops.
bool nap(host_session *s, uint32_t ms) {
    // Sleeping 250 ms takes steps of 100, 100 and 50, so even the 5 second waits below notice a
    // stop within about one step.
    while (s->stop.load() == 0) {
        uint32_t step = ms < 100 ? ms : 100;
        zvk_sleep_ms(step);
        ms -= step;
        if (ms == 0) return s->stop.load() == 0;
    }
    return false;
}

int32_t source_kind(audio_source *source) {
    // Locked because VobrinHostSubmitAudio changes the kind from the application's thread.
    zvk_mutex_guard lock(source->mutex);
    return source->kind;
}

bool eligible(const host_session *s, const host_guest *g) {
    // The media gate counts only outside the game and view-only modes: there it admits everyone,
    // owners alone, or nobody.
    int32_t gate = s->media_gate.load();
    return s->mode == VOBRIN_HOST_GAME || s->mode == VOBRIN_HOST_VIEW_ONLY ||
           gate == HOST_MEDIA_EVERYONE || (gate == HOST_MEDIA_OWNERS && g->guest.owner != 0);
}

// One packet to every eligible guest; a full send window drops it for that guest only.
void deliver(host_session *s, const uint8_t *packet, int32_t length, uint32_t frame_size,
             uint8_t format) {
    uint8_t header[HOST_AUDIO_HEADER_SIZE];
    host_audio_header(header, frame_size, format);
    zvk_mutex_guard lock(s->guest_mutex_2);
    for (ZVK_ListNode *n = ZVK_ListFirst(s->guests); n != nullptr; n = n->next) {
        auto *g = static_cast<host_guest *>(n->value);
        if (g->end_code.load() != 0 || g->audio_paused.load() != 0 || !eligible(s, g)) continue;
        stream_conn *conn = g->conn;
        int32_t r;
        if (g->client_config.mediaContainer == VOBRIN_CONTAINER_FMP4) {
            // The muxer state belongs to the connection, and its output goes out without the audio
            // header. A positive r is the fragment's length until the write replaces it with a
            // status; a negative one ends this guest below.
            r = mp4_write_audio(&conn->mp4_audio, packet, length, frame_size);
            if (r < 0)
                sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "proto_audio_write", 223, r);
            else
                r = conn->write(conn->transport, 2, nullptr, 0, conn->mp4_audio->buffer,
                                uint32_t(r), 0);
        } else {
            r = conn->write(conn->transport, 2, header, HOST_AUDIO_HEADER_SIZE, packet,
                            uint32_t(length), 0);
        }
        // A failed guest is ended on its own and the loop goes on to the others.
        if (r != 0 && r != CONN_TIMEOUT) host_guest_end(g, r);
    }
}

// One cycle, from a joined guest and a source to the cycle's end; its status.
int32_t cycle(host_session *s, OpusEncoder **encoder, uint8_t *pcm, uint8_t *out) {
    audio_source *source = s->audio_source;
    // The encoder is handed back through the pointer even when a later step fails, and
    // host_audio_thread destroys it after every cycle.
    int error = 0;
    *encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (*encoder == nullptr || error != OPUS_OK) {
        sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "audio_encode_init", "opus_encoder_create", 27,
                error);
        return HOST_AUDIO_ENCODER_INIT;
    }
    // The setting is in kbit/s and Opus takes bit/s: 128 becomes 128000.
    error = opus_encoder_ctl(*encoder, OPUS_SET_BITRATE(s->settings.values[13] * 1000));
    if (error != OPUS_OK) {
        sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "audio_encode_init", "opus_encoder_ctl", 30,
                error);
        return HOST_AUDIO_ENCODER_INIT;
    }
    uint64_t last_active = ZVK_GetTime();
    // At 48000 Hz, 240 frames last 5 ms and 960 last 20 ms. One encoder serves all guests, so a
    // single fMP4 guest shortens the packets for everyone. The choice holds until the cycle ends.
    const uint32_t frame_size = s->any_fmp4.load() != 0 ? 240 : 960;
    int32_t status = 0;
    while (s->joined_count.load() > 0 && s->stop.load() == 0) {
        uint64_t now = ZVK_GetTime();
        void *ctx = audio_source_ctx(source);
        // While the source reports activity, last_active follows now and t below stays 0;
        // afterwards t grows with the silence.
        if (source->ops.active != nullptr && source->ops.active(ctx)) last_active = now;
        uint32_t format = VOBRIN_PCM_S16;
        status = source->ops.read != nullptr ? source->ops.read(ctx, &format, pcm, frame_size)
                                             : kNoAudio;
        if (status == kNoAudio) {
            // The status left behind is positive, so a cycle that ends while waiting for audio is
            // not treated as a failure by host_audio_thread.
            status = kAgain;
            nap(s, uint32_t(s->settings.values[12]));
            continue;
        }
        if (status == kAgain) continue;
        if (status != 0) {
            // Waiting before the return spaces out the attempts, since host_audio_thread soon
            // starts a new cycle with the same source.
            nap(s, 5000);
            return status;
        }
        int32_t centre; // the centre-cancel switch, as last configured
        {
            // Read anew for each block from the latest settings, so the switch takes effect in
            // mid-cycle, unlike the bitrate, which is set once per cycle.
            zvk_mutex_guard lock(s->guest_mutex_2);
            centre = s->settings_latest.values[11];
        }
        double t = ZVK_TimeDiff(last_active, now);
        // The limit of 50 ms also protects the divisor, whose formula divides by zero at exactly
        // 50.
        if (centre != 0 && format == VOBRIN_PCM_S16 && t < 50.0)
            host_audio_centre_cancel(reinterpret_cast<int16_t *>(pcm), frame_size,
                                     host_audio_centre_divisor(t));
        int32_t length = format == VOBRIN_PCM_S16
                             ? opus_encode(*encoder, reinterpret_cast<const opus_int16 *>(pcm),
                                           int(frame_size), out, HOST_AUDIO_BUFFER_SIZE)
                             : opus_encode_float(*encoder, reinterpret_cast<const float *>(pcm),
                                                 int(frame_size), out, HOST_AUDIO_BUFFER_SIZE);
        if (length <= 0) {
            sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "audio_encode",
                    format == VOBRIN_PCM_S16 ? "opus_encode" : "opus_encode_float", 61, length);
            nap(s, 5000);
            return HOST_AUDIO_ENCODE;
        }
        deliver(s, out, length, frame_size, uint8_t(format));
    }
    return status;
}

} // namespace

void host_audio_header(uint8_t out[HOST_AUDIO_HEADER_SIZE], uint32_t frame_size, uint8_t format) {
    const uint32_t words[3] = {0, frame_size, 48000};
    // Three 4-byte words fill bytes 0 to 11, and the single bytes 12 to 14 complete the 15.
    memcpy(out, words, sizeof words); // host order
    out[12] = 1;
    out[13] = format;
    out[14] = 2;
}

double host_audio_centre_divisor(double t) {
    // The two parts meet at 2 when t is 6.25. From there the divisor climbs, so the result fades:
    // at 28.125 it is 43.75 / 21.875 + 1 = 3.
    return t <= 6.25 ? 2.0 : 43.75 / (43.75 - (t - 6.25)) + 1.0;
}

void host_audio_centre_cancel(int16_t *pcm, uint32_t frames, double divisor) {
    for (uint32_t i = 0; i < frames; i++) {
        // Sound equal in both channels cancels to 0, while 1000 and 200 with divisor 2 give 400 on
        // both sides. The difference can reach 65535, hence 32 bits; a divisor of at least 2
        // brings it back into the 16-bit range.
        int32_t d = int32_t(pcm[2 * i]) - int32_t(pcm[2 * i + 1]);
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(double(d) / divisor);
    }
}

// Idles until there is both a joined guest and a source, then runs one cycle at a time: initialise
// the source, encode until the cycle ends, tear down. Encoder and buffers are made anew for each
// cycle, so a failure leaves nothing behind for the next.
intptr_t host_audio_thread(void *arg) {
    auto *s = static_cast<host_session *>(arg);
    audio_source *source = s->audio_source;
    while (s->stop.load() == 0) {
        if (s->joined_count.load() <= 0 || source_kind(source) == AUDIO_SOURCE_EMPTY) {
            nap(s, 100);
            continue;
        }
        uint8_t option = s->audio_option.load();
        // Kept in the source so that VobrinHostSubmitAudio can pass the same option to destroy
        // when it replaces this source.
        source->arg = option;
        if (source->ops.init != nullptr) {
            int32_t r = source->ops.init(source, option);
            // A positive result retries at once without logging; a negative one is logged if it is
            // the first and waits 100 ms.
            if (r != 0) {
                if (r < 0 && audio_failure_logged.exchange(1) == 0)
                    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "host_audio_thread", 1541, r);
                if (r < 0) nap(s, 100);
                continue;
            }
        }
        OpusEncoder *encoder = nullptr;
        auto *pcm = static_cast<uint8_t *>(ZVK_Alloc(1, HOST_AUDIO_BUFFER_SIZE));
        auto *out = static_cast<uint8_t *>(ZVK_Alloc(1, HOST_AUDIO_BUFFER_SIZE));
        int32_t status = cycle(s, &encoder, pcm, out);
        ZVK_Free(pcm);
        ZVK_Free(out);
        if (encoder != nullptr) opus_encoder_destroy(encoder);
        {
            // A submission may have replaced the ops during the cycle, so they are read under the
            // mutex and the row now in place is the one called.
            zvk_mutex_guard lock(source->mutex);
            if (source->ops.destroy != nullptr) source->ops.destroy(source, option);
        }
        if (status < 0) {
            if (audio_failure_logged.exchange(1) == 0)
                sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "host_audio_thread", 1541, status);
            nap(s, 100);
        }
    }
    return 0;
}
