/*
 * Runs the host side of a guest connection from its arrival to its goodbye. host_on_nat_connection
 * gives the connection a slot and a thread, which reads control messages, hands them to
 * host_msg_step and cleans up in host_msg_finish once the guest has an end code or the session
 * stops. A guest counts for the session only after its settings message has put it on s->guests;
 * that list, its counts and the combined flags change under the three guest mutexes. Calls from
 * other threads find guests through the list and end one just by setting its end code, which
 * leaves the teardown to the guest's own thread.
 */
#include "session/host/host_guest.h"

#include <stdlib.h>
#include <string.h>

#include "base/hashmap.h"
#include "base/memory.h"
#include "base/rwlock.h"
#include "base/time.h"
#include "peer/nat.h"
#include "peer/sdk_log.h"
#include "session/control.h"
#include "session/host/host_admission.h"
#include "session/host/host_desktop_input.h"
#include "session/host/host_input.h"
#include "session/host/host_msg_step.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

constexpr float kJoinDeadlineMs = 60000.0f;
constexpr uint32_t kFunctionNameSize = 128; // a command name of at most 127 characters

// Allocated by host_on_nat_connection and freed by the new thread as soon as it has copied both
// pointers into its state.
struct msg_thread_arg {
    host_session *session;
    host_guest *guest;
};

// The caller holds at least one guest mutex, which keeps the list still. f must not remove the
// node it is given, because node->next is read after f returns.
template <class F> void each_guest(host_session *s, F f) {
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next)
        f(static_cast<host_guest *>(node->value));
}

// What a guest that has sent no usable settings decodes with.
VobrinClientConfig client_defaults(void) {
    VobrinClientConfig c{};
    for (VobrinClientVideoConfig &v : c.video)
        v.decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.mediaContainer = VOBRIN_CONTAINER_RAW;
    c.protocol = VOBRIN_PROTO_VUD;
    return c;
}

// The recomputations, under the three guest mutexes.
void recompute_flags(host_session *s, uint32_t stream) {
    // A flag survives only if every listed guest set it: flags 7 and 5 give 5. The first guest
    // seeds the value, since starting the AND from 0 would always give 0; an empty list leaves 0.
    // The fMP4 mark works the other way round, as one such guest is enough to set it.
    int32_t flags = 0;
    bool first = true;
    bool fmp4 = false;
    each_guest(s, [&](host_guest *g) {
        flags = first ? g->streams[stream].flags : flags & g->streams[stream].flags;
        first = false;
        fmp4 = fmp4 || g->client_config.mediaContainer == VOBRIN_CONTAINER_FMP4;
    });
    s->streams[stream].flags_and.store(flags);
    s->any_fmp4.store(fmp4);
}

// Counts listed guests only, so a guest has to be on the list, or off it, before this runs.
// guests_changed is raised on both streams even when a count comes out the same.
void recount(host_session *s) {
    for (uint32_t i = 0; i < 2; i++) {
        int32_t n = 0;
        each_guest(s, [&](host_guest *g) { n += g->streams[i].enabled != 0; });
        s->streams[i].enabled_count.store(n);
        s->streams[i].guests_changed.store(1);
    }
}

// A stream that is not encoding is left alone, so no request is stored for it.
void ask_key_frame(host_session *s, uint32_t stream) {
    if (s->streams[stream].encoding.load()) s->streams[stream].reinit.store(1);
}

void send(host_guest *g, const control_out &m) {
    control_write(g->conn, &m); // a failed send to a guest ends nothing here
}

// The guest's record as the message thread reports it: the permissions change under the guest
// mutexes, and the video threads write its metrics under the first alone, so all three are
// taken.
VobrinGuest guest_record(host_session *s, host_guest *g) {
    host_guests_guard lock(s);
    return g->guest;
}

// Takes the guest into the session. A null in stands for a settings message that did not decode:
// the guest then falls back to the default client settings and is not joined by it.
void handle_join(host_session *s, host_guest *g, const control_in *in) {
    VobrinClientConfig config = client_defaults();
    control_settings settings{};
    bool taken = in != nullptr && control_settings_from_json(in->text, in->text_len, &settings);
    if (taken) {
        config.video[0].resolutionX = settings.resolution_x;
        config.video[0].resolutionY = settings.resolution_y;
        // Only the containers the packagers know.
        int32_t container = settings.media_container;
        config.mediaContainer =
            container >= VOBRIN_CONTAINER_RAW && container <= VOBRIN_CONTAINER_FMP4
                ? container
                : VOBRIN_CONTAINER_RAW;
    }
    // Copied under the mutexes and handed to the callback after they are released, so the
    // application's code never runs with them held.
    VobrinGuest record;
    int32_t joined;
    {
        // The settings are reset even by a message that is not taken.
        host_guests_guard guests(s);
        g->client_config = config;
        if (!taken) return;
        // Tested here, under the mutexes, so that joins at once never pass the cap.
        if (s->joined_count.load() >= s->config_latest.maxGuests) {
            host_guest_end(g, VOBRIN_HOST_FULL);
            return;
        }
        // A further settings message must not list the guest twice, as host_msg_finish removes one
        // node and takes one off the count. The answers below the block are sent again all the
        // same.
        if (!g->joined) {
            g->streams[0].enabled = 1;
            g->streams[0].flags = settings.flags;
            g->joined = 1;
            // Listed before the recomputations, which walk the list and would otherwise miss this
            // guest's flags, container and enabled stream.
            ZVK_ListAppend(s->guests, g);
            recompute_flags(s, 0);
            // Stream 1 may be on already, because host_msg_step takes a stream message before the
            // join as well.
            for (uint32_t i = 0; i < 2; i++)
                if (g->streams[i].enabled) ask_key_frame(s, i);
            // The count is raised only further down, so 0 here means this guest is the first. An
            // empty session starts afresh with it: the cursor state is cleared and the latest
            // configuration comes into force, which therefore stays fixed while anyone is joined.
            if (s->joined_count.load() == 0) {
                s->cursor_state = host_cursor_state{};
                s->owner_present.store(0);
                s->config = s->config_latest;
                if (s->mode == VOBRIN_HOST_DESKTOP && g->guest.owner) {
                    s->owner_present.store(1);
                    s->audio_option.store(s->config.option2 != 0);
                }
            }
            recount(s);
            s->joined_count.fetch_add(1);
        }
        send(g, control_host_mode(uint32_t(s->mode)));
        host_send_guest_list(s);
        g->guest.state = VOBRIN_GUEST_CONNECTED;
        record = g->guest;
        joined = s->joined_count.load();
    }
    // Only the decoder wait ends here: a pause is the guest's to lift.
    g->ffmpeg_wait.store(0);
    // The guard's scope has ended; record and joined are the values taken inside it.
    s->callbacks.on_guest_state(&record, joined, 0, s->instance);
}

// Header field a is the stream, b the guest's new flags, and a c other than 0 asks for a key frame
// in any case.
void handle_stream_flags(host_session *s, host_guest *g, const control_in *in) {
    uint32_t stream = in->header.a;
    if (stream > 1) return;
    bool changed;
    {
        host_guests_guard guests(s);
        g->streams[stream].flags = static_cast<int32_t>(in->header.b);
        // Only a change of the combined value matters to the encoder. With guests at 3 and 1 the
        // AND is 1; when the first drops to 1 it is still 1, and no key frame is asked for on that
        // account.
        int32_t before = s->streams[stream].flags_and.load();
        recompute_flags(s, stream);
        changed = s->streams[stream].flags_and.load() != before;
    }
    // Has to come before ffmpeg_wait is cleared: host_guest_video_paused reads that flag, and a
    // guest whose decoder has just become ready needs a key frame to start from, even when no flag
    // changed.
    if (changed || host_guest_video_paused(g) || in->header.c != 0) ask_key_frame(s, stream);
    g->ffmpeg_wait.store(0);
}

// Field a pauses or resumes the video, b the audio. The exchange lets only a real step from paused
// to running ask for key frames, so a repeated resume costs nothing.
void handle_pause(host_session *s, host_guest *g, const control_in *in) {
    if (in->header.a != 0) {
        g->video_paused.store(1);
    } else if (g->video_paused.exchange(0) != 0) {
        // Resumed: a key frame on each stream it receives.
        bool enabled[2];
        {
            // One mutex is enough to read, because the writers hold all three. The flags are
            // copied out so that the lock is not kept over the requests.
            zvk_mutex_guard lock(s->guest_mutex_3);
            enabled[0] = g->streams[0].enabled != 0;
            enabled[1] = g->streams[1].enabled != 0;
        }
        for (uint32_t i = 0; i < 2; i++)
            if (enabled[i]) ask_key_frame(s, i);
    }
    g->audio_paused.store(in->header.b != 0);
}

void handle_user_data(host_session *s, host_guest *g, const control_in *in) {
    // The decoder took it only when its A bytes fit and end with their NUL.
    char *payload = static_cast<char *>(ZVK_MemDup(in->text, in->text_len));
    // The record is a copy, so the callback runs without the guest mutexes.
    VobrinGuest record = guest_record(s, g);
    s->callbacks.on_guest_user_data(&record, in->header.b, payload, s->instance);
}

using thread_state = host_msg_state;

// The guest's permissions as they are now (they change under the guest mutexes).
VobrinPermissions guest_perms(host_session *s, host_guest *g) {
    // Reading under one of the three mutexes shuts out VobrinHostSetPermissions, which holds them
    // all while it writes; the three permissions thus come from the same call.
    zvk_mutex_guard lock(s->guest_mutex_3);
    return g->guest.perms;
}

// Input takes one of two ways: in desktop mode it is posted to the system at once, otherwise it is
// queued for the application to fetch with VobrinHostPollInput. A view-only host drops it.
void handle_input(thread_state *t, const control_in *in, uint32_t len) {
    host_session *s = t->session;
    if (s->mode == VOBRIN_HOST_VIEW_ONLY) return;
    if (t->desktop != nullptr) {
        host_desktop_input(t->desktop, guest_perms(s, t->guest), in);
        return;
    }
    VobrinMessage message;
    if (!host_input_message(in, len, &message)) return;
    VobrinGuest record = guest_record(s, t->guest);
    host_queue_input(s, &record, &message);
    // Remembers what is down, so that host_msg_finish can queue the matching releases when the
    // guest goes.
    host_held_note(&t->held, &message);
}

} // namespace

// desktop stays null outside desktop mode. handle_input, the thread's loop and host_msg_finish go
// by that pointer rather than by the mode.
host_msg_state *host_msg_state_create(host_session *s, host_guest *g) {
    auto *t = static_cast<host_msg_state *>(ZVK_Alloc(1, sizeof(host_msg_state)));
    t->session = s;
    t->guest = g;
    if (s->mode == VOBRIN_HOST_DESKTOP)
        t->desktop = static_cast<input_state *>(ZVK_Alloc(1, sizeof(input_state)));
    return t;
}

// Handles one message on the guest's own thread. Too short a message, or one of unknown type, is
// dropped without ending the guest.
void host_msg_step(thread_state *t, const uint8_t *msg, uint32_t len) {
    host_session *s = t->session;
    host_guest *g = t->guest;
    if (len < CONTROL_HEADER_SIZE) return;
    // The type is read from the raw bytes because a settings message must reach handle_join even
    // when it does not decode. As a signed byte, 0x80 to 0xFF turn negative and fail the range
    // test.
    int8_t type = static_cast<int8_t>(msg[12]);
    if (type < 0 || type > 30) return;
    control_in in;
    bool decoded = control_decode(CONTROL_TO_HOST, msg, len, &in);
    if (type == CONTROL_STREAM_SETTINGS) {
        handle_join(s, g, decoded ? &in : nullptr);
        return;
    }
    if (!decoded) return; // no such message, or one whose payload does not fit
    switch (in.header.type) {
    case CONTROL_GOODBYE:
        host_guest_end(g, VOBRIN_ERR_GUEST_GOODBYE);
        break;
    case CONTROL_STREAM_FLAGS:
        handle_stream_flags(s, g, &in);
        break;
    case CONTROL_USER_DATA:
        handle_user_data(s, g, &in);
        break;
    case CONTROL_FFMPEG_REQUEST:
        g->ffmpeg_wait.store(1);
        break;
    case CONTROL_LATENCY:
        // Field c picks the stream and so must be 0 or 1 before it indexes metrics. The latency
        // comes in thousandths: 16500 is stored as 16.5.
        if (in.header.c <= 1) {
            host_guests_guard guests(s);
            g->guest.metrics[in.header.c].decodeLatency = float(in.header.a) / 1000.0f;
        }
        break;
    case CONTROL_PAUSE:
        handle_pause(s, g, &in);
        break;
    case CONTROL_STREAM:
        // Before the join only the guest's own flag changes, as recount sees listed guests alone;
        // the join then counts it.
        if (in.header.a <= 1) {
            host_guests_guard guests(s);
            g->streams[in.header.a].enabled = in.header.b != 0;
            recount(s);
        }
        break;
    default:
        if (host_input_type(in.header.type)) handle_input(t, &in, len);
        break;
    }
}

// Undoes the join and closes the connection, in a fixed order: off the list first, so that no
// other thread finds the guest, then the held input, the callback, the goodbye and last the
// connection.
void host_msg_finish(thread_state *t) {
    host_session *s = t->session;
    host_guest *g = t->guest;
    int32_t joined;
    {
        host_guests_guard guests(s);
        // A guest that never joined is not on the list, and then neither the count nor the flags
        // are touched.
        for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
            if (node->value != g) continue;
            ZVK_ListRemove(s->guests, node);
            s->joined_count.fetch_sub(1);
            recount(s);
            for (uint32_t i = 0; i < 2; i++) {
                // A leaving guest can widen the AND: with flags 1 and 3 it was 1, and once the
                // first is gone it is 3. The stream then needs a key frame, but only if somebody
                // is left to receive it.
                int32_t before = s->streams[i].flags_and.load();
                recompute_flags(s, i);
                if (s->streams[i].flags_and.load() != before && s->joined_count.load() > 0)
                    ask_key_frame(s, i);
            }
            break;
        }
        host_send_guest_list(s);
        joined = s->joined_count.load();
    }
    // A guest ended without a code of its own is ended by the stopping host.
    host_guest_end(g, HOST_END_STOPPING);
    // Settled by now, since host_guest_end lets no later code replace the first.
    int32_t code = g->end_code.load();
    // Nothing it pressed stays down for the application or on the desktop.
    host_release_held(s, &t->held, &g->guest);
    if (t->desktop != nullptr) {
        host_desktop_input_release_all(t->desktop);
        ZVK_Free(t->desktop);
        t->desktop = nullptr;
    }
    // Written without the mutexes: the guest is off the list, which is where other threads look
    // for it.
    g->guest.state = VOBRIN_GUEST_DISCONNECTED;
    s->callbacks.on_guest_state(&g->guest, joined, code, s->instance);
    // A guest that said goodbye itself gets none back. The others learn their code, which has to
    // be sent while the connection still exists.
    if (code != VOBRIN_ERR_GUEST_GOODBYE) {
        if (code < 0)
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "host_msg_thread_cleanup", __LINE__, code);
        send(g, control_goodbye(code));
    }
    // For VUD this waits for what was sent to be acknowledged.
    conn_destroy(g->conn);
    g->conn = nullptr;
}

// The exchange succeeds only from 0, so of several threads ending a guest at once the first one's
// code stands. A code of 0 is refused, as it means the guest is live.
bool host_guest_end(host_guest *g, int32_t code) {
    int32_t none = 0;
    return code != 0 && g->end_code.compare_exchange_strong(none, code);
}

uint32_t host_session_copy_guests(host_session *s, VobrinGuest **out) {
    // Reads the atomic count without a lock. It still includes guests that have an end code but
    // are not yet off the list, which the array below leaves out, so the two counts can differ for
    // a moment.
    if (out == nullptr) return uint32_t(s->joined_count.load());
    *out = nullptr;
    uint32_t count = 0;
    host_guests_guard guests(s);
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
        auto *g = static_cast<host_guest *>(node->value);
        if (g->end_code.load() != 0) continue;
        *out = static_cast<VobrinGuest *>(ZVK_Realloc(*out, count + 1, sizeof(VobrinGuest)));
        (*out)[count++] = g->guest;
    }
    return count;
}

// Takes ownership of conn: it goes to the guest's record or is destroyed here. The host lock is
// held to the end, so that the session cannot go while its slots are being used.
void host_on_nat_connection(VobrinGuest *guest, stream_conn *conn, void *user) {
    auto *inst = static_cast<VobrinInstance *>(user);
    host_lock_read lock(inst);
    host_session *s = inst->host;
    if (s == nullptr) {
        conn_destroy(conn);
        return;
    }
    // A slot goes from free to running to finished and back to free. The thread marks the finish
    // itself but cannot destroy its own handle, so finished ones are cleared here, before a slot
    // is looked for.
    for (uint32_t i = 0; i < HOST_MSG_SLOTS; i++) {
        if (s->msg_slot_state[i].load() != HOST_SLOT_FINISHED) continue;
        ZVK_ThreadDestroy(&s->msg_threads[i]);
        s->msg_slot_state[i].store(HOST_SLOT_FREE);
    }
    uint32_t slot = 0;
    while (slot < HOST_MSG_SLOTS && s->msg_slot_state[slot].load() != HOST_SLOT_FREE)
        slot++;
    if (slot == HOST_MSG_SLOTS) {
        sdk_log(SDK_LOG_ERROR, "Could not allocate new msg thread!");
        conn_destroy(conn);
        return;
    }
    // Built in place in the library's memory, hence the explicit destructor call and ZVK_Free at
    // the thread's end. The empty parentheses zero the fields, so end_code starts at 0, which
    // means live.
    auto *g = new (ZVK_Alloc(1, sizeof(host_guest))) host_guest();
    g->guest = *guest;
    g->slot = slot;
    g->conn = conn;
    // Set before the thread exists: a very short-lived thread could otherwise store its finished
    // mark first and have it overwritten, and the slot would never be freed.
    s->msg_slot_state[slot].store(HOST_SLOT_RUNNING);
    auto *arg = static_cast<msg_thread_arg *>(ZVK_Alloc(1, sizeof(msg_thread_arg)));
    arg->session = s;
    arg->guest = g;
    s->msg_threads[slot] = ZVK_ThreadCreate(host_msg_thread, arg);
}

// Owns the guest, its state and the read buffer from start to end. An end code set by another
// thread is noticed when the current read returns.
intptr_t host_msg_thread(void *opaque) {
    auto *arg = static_cast<msg_thread_arg *>(opaque);
    thread_state *t = host_msg_state_create(arg->session, arg->guest);
    ZVK_Free(arg);
    host_session *s = t->session;
    host_guest *g = t->guest;
    uint64_t start = ZVK_GetTime();
    auto *buffer = static_cast<uint8_t *>(ZVK_Alloc(1, CONTROL_BUFFER_SIZE));
    while (g->end_code.load() == 0 && !s->stop.load()) {
        uint32_t len = 0;
        int32_t r = control_read(g->conn, buffer, &len);
        if (r == CONN_TIMEOUT) {
            // Checked only when nothing came, so a guest that keeps talking is never cut off.
            if (!g->joined && ZVK_TimeDiff(start, ZVK_GetTime()) > kJoinDeadlineMs)
                host_guest_end(g, VOBRIN_ERR_GUEST_NO_JOIN);
        } else if (r != 0) {
            // The read's own error becomes the guest's end code, which ends the loop.
            host_guest_end(g, r);
        } else {
            host_msg_step(t, buffer, len);
        }
        // A revoked permission lets go of what it covered within one read time-out.
        if (t->desktop != nullptr) host_desktop_input_revoke(t->desktop, guest_perms(s, g));
    }
    host_msg_finish(t);
    // Kept aside because g is freed before the slot is marked.
    uint32_t slot = g->slot;
    g->~host_guest();
    ZVK_Free(g);
    ZVK_Free(buffer);
    ZVK_Free(t);
    // The last use of the session. Once this is stored, another connection may destroy the thread
    // and take the slot, so everything the thread owns must be gone already.
    s->msg_slot_state[slot].store(HOST_SLOT_FINISHED);
    return 0;
}

// Counts, then fills, in two walks; the mutexes held by the caller keep the list the same in
// between, so records has exactly the room needed.
void host_send_guest_list(host_session *s) {
    uint32_t count = 0;
    each_guest(s, [&](host_guest *) { count++; });
    VobrinGuest *records =
        count > 0 ? static_cast<VobrinGuest *>(ZVK_Alloc(count, sizeof(VobrinGuest))) : nullptr;
    uint32_t i = 0;
    each_guest(s, [&](host_guest *g) { records[i++] = g->guest; });
    char *json = control_guest_list_json(records, count);
    // The list is the same for all, but each message carries its receiver's own id.
    each_guest(s, [&](host_guest *g) { send(g, control_guest_list(g->guest.id, json)); });
    ZVK_Free(json);
    ZVK_Free(records);
}

// Only marks the guest; its thread sends the goodbye and takes it off the list. A listed guest
// that is already ending still counts as found.
int32_t host_session_kick_guest(host_session *s, uint32_t guest_id) {
    bool found = false;
    host_guests_guard guests(s);
    each_guest(s, [&](host_guest *g) {
        if (g->guest.id != guest_id) return;
        found = true;
        host_guest_end(g, VOBRIN_GUEST_KICKED); // one that is ending already keeps its code
    });
    return found ? 0 : VOBRIN_ERR_NO_GUEST;
}

// A command with a missing or unusable name or guest id is ignored, as is an unknown name.
void signal_on_sdk(const ZVK_JSONValue *payload, void *user) {
    auto *inst = static_cast<VobrinInstance *>(user);
    char function[kFunctionNameSize] = {};
    const ZVK_JSONValue *name = ZVK_JSONObjectGet(payload, "function");
    if (!ZVK_JSONGetString(name, function, sizeof function)) return;
    uint32_t guest_id = 0;
    if (!ZVK_JSONGetUInt(ZVK_JSONObjectGet(payload, "guestID"), &guest_id)) return;
    if (strcmp(function, "VobrinHostKickGuest") == 0) {
        host_lock_read lock(inst);
        if (inst->host != nullptr) host_session_kick_guest(inst->host, guest_id);
    } else if (strcmp(function, "VobrinHostSetPermissions") == 0) {
        const ZVK_JSONValue *perms = ZVK_JSONObjectGet(payload, "perms");
        VobrinPermissions p{};
        // All three permissions must be present; otherwise none is changed.
        if (!ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "gamepad"), &p.gamepad) ||
            !ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "keyboard"), &p.keyboard) ||
            !ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "mouse"), &p.mouse))
            return;
        // Takes the host lock itself, so unlike the kick above this branch must not hold it.
        VobrinHostSetPermissions(inst, guest_id, &p);
    }
}

// Replaces the permissions of a live listed guest. Its message thread reads them anew for desktop
// input and after each read, where it also releases what is no longer allowed.
VOBRIN_EXPORT int32_t VobrinHostSetPermissions(VobrinInstance *inst, uint32_t guest_id,
                                               const VobrinPermissions *perms) {
    if (inst == nullptr || perms == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    host_lock_read lock(inst);
    host_session *s = inst->host;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    bool found = false;
    {
        host_guests_guard guests(s);
        each_guest(s, [&](host_guest *g) {
            if (g->guest.id != guest_id || g->end_code.load() != 0) return;
            g->guest.perms = *perms;
            found = true;
        });
    }
    if (!found) return VOBRIN_ERR_NO_GUEST;
    // Queued after the guest mutexes are released, and only when a guest was really changed.
    host_queue_conn_update(inst, s);
    return VOBRIN_OK;
}

VOBRIN_EXPORT int32_t VobrinHostKickGuest(VobrinInstance *inst, uint32_t guest_id) {
    if (inst == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    host_lock_read lock(inst);
    if (inst->host == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    return host_session_kick_guest(inst->host, guest_id);
}

VOBRIN_EXPORT int32_t VobrinHostSendUserData(VobrinInstance *inst, uint32_t guest_id, uint32_t id,
                                             const char *text) {
    if (inst == nullptr || text == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    // Longer than the guest's reader can take: refused, nothing sent.
    size_t length = strlen(text);
    // The 1 is the closing NUL, which must fit in the guest's buffer together with the header.
    if (length + 1 > CONTROL_BUFFER_SIZE - CONTROL_HEADER_SIZE) return VOBRIN_ERR_UNSUPPORTED;
    host_lock_read lock(inst);
    host_session *s = inst->host;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    // Held across the write, because host_msg_finish needs these mutexes to unlist a guest before
    // it destroys the connection; while the guest is on the list, conn is valid.
    host_guests_guard guests(s);
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
        auto *g = static_cast<host_guest *>(node->value);
        if (g->guest.id != guest_id || g->end_code.load() != 0) continue;
        control_out m = control_user_data(id, text);
        return control_write(g->conn, &m);
    }
    return VOBRIN_ERR_NO_GUEST;
}

// Gives the connected guests first, then the waiting ones, as the mask asks. Without out it only
// counts. When the count is 0, out is not set to a list, so callers go by the count.
VOBRIN_EXPORT uint32_t VobrinHostGetGuests(VobrinInstance *inst, uint32_t mask, VobrinGuest **out) {
    if (inst == nullptr) return 0;
    host_lock_read lock(inst);
    host_session *s = inst->host;
    if (s == nullptr) return 0;
    VobrinGuest *connected = nullptr;
    uint32_t connected_count = 0;
    if (mask & VOBRIN_GUEST_CONNECTED)
        connected_count = host_session_copy_guests(s, out ? &connected : nullptr);
    // The waiting and connecting guests are the NAT object's attempts; its mutex is never
    // taken under a guest mutex.
    VobrinGuest *waiting = nullptr;
    uint32_t waiting_count = 0;
    if (mask & VOBRIN_GUEST_WAITING) {
        nat_context *nat = inst->host_nat;
        // The connected guests were copied beforehand and their mutexes released, which keeps to
        // the lock order above.
        zvk_mutex_guard nat_lock(nat->mutex);
        ZVK_HashMapCursor cursor{};
        const char *key = nullptr;
        while (ZVK_HashMapNextKey(nat->attempts, &cursor, &key)) {
            auto *a = static_cast<nat_attempt *>(ZVK_HashMapGet(nat->attempts, key));
            if (a == nullptr) continue;
            if (out != nullptr) {
                waiting = static_cast<VobrinGuest *>(
                    ZVK_Realloc(waiting, waiting_count + 1, sizeof(VobrinGuest)));
                waiting[waiting_count] = a->guest;
            }
            waiting_count++;
        }
    }
    uint32_t count = connected_count + waiting_count;
    if (out != nullptr && count > 0) {
        // Freed by the application with VobrinFree.
        auto *list = static_cast<VobrinGuest *>(malloc(count * sizeof(VobrinGuest)));
        if (list != nullptr) {
            if (connected_count > 0) memcpy(list, connected, connected_count * sizeof *list);
            if (waiting_count > 0)
                memcpy(list + connected_count, waiting, waiting_count * sizeof *list);
            *out = list;
        } else {
            // No memory for the list: the caller is told of no guests, and the two working copies
            // are still freed below.
            count = 0;
        }
    }
    ZVK_Free(connected);
    ZVK_Free(waiting);
    return count;
}

VOBRIN_EXPORT int32_t VobrinHostSubmitRumble(VobrinInstance *inst, uint32_t guest_id,
                                             uint32_t gamepad_id, uint8_t motor_big,
                                             uint8_t motor_small) {
    if (inst == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    host_lock_read lock(inst);
    host_session *s = inst->host;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    control_out m = control_rumble(gamepad_id, motor_big, motor_small);
    // One mutex will do, as no record is changed: it already keeps the guest listed and so its
    // connection alive.
    zvk_mutex_guard guests(s->guest_mutex_3);
    each_guest(s, [&](host_guest *g) {
        if (g->guest.id != guest_id || g->end_code.load() != 0) return;
        int32_t r = control_write(g->conn, &m);
        // A time-out loses this one rumble and no more, while any other failure ends the guest.
        // The call returns OK even if no guest has the id.
        if (r != VOBRIN_OK && r != VOBRIN_TIMEOUT) host_guest_end(g, r);
    });
    return VOBRIN_OK;
}
