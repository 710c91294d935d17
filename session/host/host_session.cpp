#include "session/host/host_session.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "base/memory.h"
#include "base/rwlock.h"
#include "base/system.h"
#include "base/time.h"
#include "peer/nat.h"
#include "peer/sdk_log.h"
#include "peer/signal.h"
#include "session/control.h"
#include "session/host/host_admission.h"
#include "session/host/host_audio.h"
#include "session/host/host_video_thread.h"
#include "session/instance.h"

void (*host_start_seam)(VobrinInstance *instance) = nullptr;

namespace {

constexpr uint32_t kIdleStepMs = 100;
constexpr size_t kShortestSecret = 8; // a shorter one would leave the session open

// A text the application gives is read within its field: up to its first NUL, at most one
// short of the field, and the rest of the field is cleared.
template <size_t N> void keep_within(char (&text)[N]) {
    size_t length = strnlen(text, N - 1);
    memset(text + length, 0, N - length);
}

VobrinHostConfig given_config(const VobrinHostConfig *config) {
    VobrinHostConfig c = config != nullptr ? *config : host_config_defaults();
    for (VobrinHostVideoConfig &v : c.video)
        keep_within(v.output);
    keep_within(c.name);
    keep_within(c.desc);
    keep_within(c.gameID);
    keep_within(c.secret);
    return c;
}

bool secret_refused(const VobrinHostConfig &c) {
    size_t length = strlen(c.secret);
    return length > 0 && length < kShortestSecret;
}

// The form kept in the status and announced: an empty name becomes the host name. (Secrets
// too short to keep are refused before they get here.)
VobrinHostConfig normalised(const VobrinHostConfig &given) {
    VobrinHostConfig c = given;
    if (c.name[0] == 0) snprintf(c.name, sizeof c.name, "%s", ZVK_Hostname());
    return c;
}

host_session *session_create(VobrinInstance *inst, int32_t mode, const VobrinHostConfig &given) {
    auto *s = new (ZVK_Alloc(1, sizeof(host_session))) host_session();
    s->mode = mode;
    s->config_latest = given;
    s->config = given;
    memcpy(s->settings_latest.values, host_settings, sizeof host_settings);
    s->settings_latest.frame_flip = inst->frame_flip;
    s->settings_latest.sw_encode = inst->sw_encode;
    s->settings = s->settings_latest;
    s->callbacks = host_session_callbacks_row;
    s->instance = inst;
    s->guests = ZVK_ListCreate();
    s->cursor_png = static_cast<uint8_t *>(ZVK_Alloc(1, HOST_CURSOR_PNG_SIZE));
    uint32_t kind = mode == VOBRIN_HOST_DESKTOP ? FRAME_SOURCE_CAPTURE : FRAME_SOURCE_NONE;
    for (host_stream &stream : s->streams)
        stream.source = frame_source_create(kind, inst->frame_flip);
    s->audio_source = audio_source_create();
    s->input_queue = ZVK_QueueCreate(HOST_INPUT_SLOTS, HOST_INPUT_SLOT_SIZE);
    s->input_consumer = ZVK_MutexCreate();
    s->media_gate.store(HOST_MEDIA_OWNERS);
    s->guest_mutex_1 = ZVK_MutexCreate();
    s->guest_mutex_2 = ZVK_MutexCreate();
    s->guest_mutex_3 = ZVK_MutexCreate();
    return s;
}

// The session's threads, in their order: teardown joins them in the same order.
void session_start_threads(host_session *s) {
    if (s->mode == VOBRIN_HOST_DESKTOP) s->idle_thread = ZVK_ThreadCreate(host_idle_thread, s);
    if (s->mode == VOBRIN_HOST_DESKTOP || s->mode == VOBRIN_HOST_VIEW_ONLY)
        sdk_log(SDK_LOG_INFO, "Virtual gamepad failed to initialize, no gamepad support");
    s->audio_thread = ZVK_ThreadCreate(host_audio_thread, s);
    for (uint8_t i = 0; i < 2; i++) {
        auto *arg = static_cast<host_video_arg *>(ZVK_Alloc(1, sizeof(host_video_arg)));
        arg->stream = i;
        arg->session = s;
        s->streams[i].thread = ZVK_ThreadCreate(host_video_thread, arg);
    }
}

} // namespace

host_lock_read::host_lock_read(VobrinInstance *instance) : lock(instance->host_lock) {
    ZVK_RWLockRead(lock);
}

host_lock_read::~host_lock_read() {
    ZVK_RWLockUnlock(lock);
}

VobrinHostConfig host_config_defaults(void) {
    VobrinHostConfig c{};
    for (VobrinHostVideoConfig &v : c.video) {
        v.encoderBitrate = 10;
        snprintf(v.output, sizeof v.output, "none");
    }
    c.option1 = 1;
    c.option2 = 1;
    c.option3 = 0;
    c.maxGuests = 20;
    return c;
}

VOBRIN_EXPORT int32_t VobrinHostStart(VobrinInstance *inst, int32_t mode,
                                      const VobrinHostConfig *config, const char *session_id) {
    if (inst == nullptr) return -5;
    if (mode == VOBRIN_HOST_DESKTOP && !inst->host_macos) return -5;
    if (session_id == nullptr) return -5;
    VobrinHostConfig given = given_config(config);
    if (secret_refused(given)) return -5;

    // Held to the end, so that a stop waits until the signalling client and the NAT object run
    // and then stops them. No callback takes it.
    zvk_mutex_guard start(inst->host_start_mutex);
    // The previous run's threads end before anything of the new run exists: no late callback
    // of theirs puts a guest into the new session or an event into the emptied queue.
    nat_join_stopped(inst->host_nat);
    signal_join_stopped(inst->host_signal);

    ZVK_RWLockWrite(inst->host_lock);
    if (inst->host != nullptr) {
        ZVK_RWLockUnlock(inst->host_lock);
        return -4;
    }
    host_drain_events(inst);
    VobrinHostConfig announced = normalised(given);
    {
        zvk_mutex_guard status(inst->status_mutex);
        inst->host_status.config = announced;
    }
    host_session *s = session_create(inst, mode, given);
    session_start_threads(s);
    inst->host_mode = mode;
    {
        zvk_mutex_guard status(inst->status_mutex);
        inst->host_status.running = 1;
        inst->host_status.invalidSession = 0;
    }
    inst->host = s;
    ZVK_RWLockUnlock(inst->host_lock);

    if (host_start_seam != nullptr) host_start_seam(inst);
    signal_start(inst->host_signal, session_id, &host_signal_callbacks, inst);
    nat_start(inst->host_nat, &host_nat_callbacks, inst);
    return 0;
}

void host_stop(VobrinInstance *inst) {
    // Told before the host lock is asked for, so that a waiting input poll lets go of it.
    inst->host_stopping.fetch_add(1);
    zvk_mutex_guard start(inst->host_start_mutex);
    ZVK_RWLockWrite(inst->host_lock);
    if (inst->host != nullptr) {
        // Their threads' callbacks take the host lock: they are joined by the next start or
        // by VobrinDestroy, never here.
        signal_stop(inst->host_signal);
        nat_stop(inst->host_nat);
        {
            zvk_mutex_guard status(inst->status_mutex);
            inst->host_status.running = 0;
            inst->host_status.invalidSession = 1;
        }
        inst->host_mode = 0;
        host_session_destroy(&inst->host);
    }
    ZVK_RWLockUnlock(inst->host_lock);
    inst->host_stopping.fetch_sub(1);
}

VOBRIN_EXPORT void VobrinHostStop(VobrinInstance *inst) {
    if (inst != nullptr) host_stop(inst);
}

VOBRIN_EXPORT int32_t VobrinHostSetConfig(VobrinInstance *inst, const VobrinHostConfig *config,
                                          const char *session_id) {
    if (inst == nullptr) return -5;
    VobrinHostConfig given = given_config(config);
    if (secret_refused(given)) return -5;
    // A new session id must not land between a start's unlock and its signalling start, which
    // would overwrite it.
    if (session_id != nullptr) ZVK_MutexLock(inst->host_start_mutex);
    int32_t result = 0;
    {
        host_lock_read lock(inst);
        VobrinHostConfig announced = normalised(given);
        bool changed;
        {
            zvk_mutex_guard status(inst->status_mutex);
            changed = memcmp(&announced, &inst->host_status.config, sizeof announced) != 0;
            inst->host_status.config = announced;
        }
        host_session *s = inst->host;
        if (s == nullptr) {
            result = -3;
        } else {
            {
                host_guests_guard guests(s);
                s->config_latest = given;
            }
            // A new id reconnects, and the reconnection announces the host.
            bool reconnects =
                session_id != nullptr && signal_set_session(inst->host_signal, session_id);
            if (!reconnects && changed) host_queue_conn_update(inst, s);
        }
    }
    if (session_id != nullptr) ZVK_MutexUnlock(inst->host_start_mutex);
    return result;
}

VOBRIN_EXPORT void VobrinHostGetStatus(VobrinInstance *inst, VobrinHostStatus *out) {
    if (inst == nullptr || out == nullptr) return;
    host_lock_read lock(inst);
    zvk_mutex_guard status(inst->status_mutex);
    *out = inst->host_status;
}

void host_stream_fail(host_session *s, uint8_t stream, int32_t code) {
    if (stream > 1) return;
    host_guests_guard guests(s);
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
        auto *g = static_cast<host_guest *>(node->value);
        g->streams[stream].enabled = 0;
        if (stream == 0) {
            host_guest_end(g, code); // a guest ending already keeps its own code
        } else {
            control_out status = control_stream_status(stream, code);
            control_write(g->conn, &status); // the guest stays connected whatever the result
        }
    }
    s->streams[stream].enabled_count.store(0);
}

void host_session_destroy(host_session **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    host_session *s = *ps;
    s->stop.store(1);
    host_stream_fail(s, 0, HOST_END_STOPPING);
    // Message threads first: each ends its guest, which lowers the counts the media threads
    // and the idle thread wait on.
    for (uint32_t i = 0; i < HOST_MSG_SLOTS; i++) {
        int32_t state = s->msg_slot_state[i].load();
        if (state == HOST_SLOT_RUNNING || state == HOST_SLOT_FINISHED) {
            ZVK_ThreadDestroy(&s->msg_threads[i]);
            s->msg_slot_state[i].store(HOST_SLOT_FREE);
        }
    }
    ZVK_ThreadDestroy(&s->audio_thread);
    ZVK_ThreadDestroy(&s->streams[0].thread);
    ZVK_ThreadDestroy(&s->streams[1].thread);
    ZVK_ThreadDestroy(&s->idle_thread);
    ZVK_MutexDestroy(&s->guest_mutex_1);
    ZVK_MutexDestroy(&s->guest_mutex_2);
    ZVK_MutexDestroy(&s->guest_mutex_3);
    ZVK_QueueDestroy(&s->input_queue);
    ZVK_MutexDestroy(&s->input_consumer);
    audio_source_destroy(&s->audio_source);
    frame_source_destroy(&s->streams[0].source);
    frame_source_destroy(&s->streams[1].source);
    // The guests themselves were freed by their message threads.
    ZVK_ListDestroy(&s->guests, nullptr);
    ZVK_Free(s->cursor_png);
    s->~host_session();
    ZVK_Free(s);
    *ps = nullptr;
}

intptr_t host_idle_thread(void *arg) {
    auto *s = static_cast<host_session *>(arg);
    while (!s->stop.load()) {
        int32_t option3;
        {
            // The configuration is refreshed under the guest mutexes when a first guest joins.
            zvk_mutex_guard guests(s->guest_mutex_1);
            option3 = s->config.option3;
        }
        if (s->joined_count.load() == 0 || option3 == 0) {
            zvk_sleep_ms(kIdleStepMs);
            continue;
        }
        while (s->joined_count.load() > 0)
            zvk_sleep_ms(kIdleStepMs);
    }
    return 0;
}
