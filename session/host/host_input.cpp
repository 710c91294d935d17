/*
 * Turns guests' input messages into the application's form and carries them to it through the
 * session's queue. A guest's message thread decodes with host_input_message, queues with
 * host_queue_input and records presses with host_held_note; when the guest goes, host_release_held
 * queues a release for whatever is still down. The application takes the entries out with
 * VobrinHostPollInput, each with a copy of the guest's record from when it was queued.
 */
#include "session/host/host_input.h"

#include <string.h>

#include <atomic>

#include "base/queue.h"
#include "base/rwlock.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

constexpr int32_t kPollStepMs = 100;

// Whether it is a press or a release plays no part, so a release finds the entry its press made.
bool same(const host_held &h, const host_held &o) {
    return h.type == o.type && h.id == o.id && h.code == o.code;
}

// The held entry a message presses or releases; false when it neither presses nor releases.
bool held_of(const VobrinMessage *m, host_held *out, bool *pressed) {
    // Keys and mouse buttons get id 0, as a guest has one set of each. Gamepad buttons keep their
    // gamepad's id: button 1 on gamepads 0 and 1 makes two entries.
    switch (m->type) {
    case VOBRIN_MSG_KEYBOARD:
        *out = {m->type, 0, m->u.keyboard.code};
        *pressed = m->u.keyboard.pressed != 0;
        return true;
    case VOBRIN_MSG_MOUSE_BUTTON:
        *out = {m->type, 0, m->u.mouseButton.button};
        *pressed = m->u.mouseButton.pressed != 0;
        return true;
    case VOBRIN_MSG_GAMEPAD_BUTTON:
        *out = {m->type, m->u.gamepadButton.id, m->u.gamepadButton.button};
        *pressed = m->u.gamepadButton.pressed != 0;
        return true;
    default:
        return false;
    }
}

void forget(host_held_set *held, uint32_t at) {
    // The last entry fills the gap, so the order is not kept: A, B, C without A becomes C, B. The
    // set must not be empty.
    held->items[at] = held->items[--held->count];
}

} // namespace

bool host_input_type(uint8_t type) {
    return type <= CONTROL_GAMEPAD_UNPLUG || type == CONTROL_GAMEPAD_STATE ||
           type == CONTROL_NO_FIELDS || type == CONTROL_MOUSE_MOTION_STREAM;
}

bool host_input_message(const control_in *in, uint32_t len, VobrinMessage *out) {
    // Zeroed as a whole, so that fields a message does not carry reach the application as 0.
    VobrinMessage m;
    memset(&m, 0, sizeof m);
    const control_header &h = in->header;
    switch (h.type) {
    case CONTROL_KEY:
        m.type = VOBRIN_MSG_KEYBOARD;
        m.u.keyboard.code = h.a;
        m.u.keyboard.mod = h.b;
        m.u.keyboard.pressed = h.c != 0;
        break;
    case CONTROL_MOUSE_BUTTON:
        m.type = VOBRIN_MSG_MOUSE_BUTTON;
        m.u.mouseButton.button = h.a;
        m.u.mouseButton.pressed = h.b != 0;
        break;
    case CONTROL_MOUSE_WHEEL:
        m.type = VOBRIN_MSG_MOUSE_WHEEL;
        // The header's fields are unsigned; the cast brings back the sign, so 0xFFFFFFFF is a step
        // of -1.
        m.u.mouseWheel.x = static_cast<int32_t>(h.a);
        m.u.mouseWheel.y = static_cast<int32_t>(h.b);
        break;
    case CONTROL_MOUSE_MOTION:
        m.type = VOBRIN_MSG_MOUSE_MOTION;
        m.u.mouseMotion.relative = h.a != 0;
        m.u.mouseMotion.x = static_cast<int32_t>(h.b);
        m.u.mouseMotion.y = static_cast<int32_t>(h.c);
        break;
    case CONTROL_MOUSE_MOTION_STREAM:
        m.type = VOBRIN_MSG_MOUSE_MOTION;
        m.u.mouseMotion.relative = in->relative;
        m.u.mouseMotion.stream = in->stream;
        // A relative motion is a signed step; a position is unsigned.
        if (in->relative) {
            // 0xFFFF is -1 as a step, but 65535 as a position.
            m.u.mouseMotion.x = static_cast<int16_t>(in->x);
            m.u.mouseMotion.y = static_cast<int16_t>(in->y);
        } else {
            m.u.mouseMotion.x = in->x;
            m.u.mouseMotion.y = in->y;
        }
        break;
    case CONTROL_GAMEPAD_BUTTON:
        m.type = VOBRIN_MSG_GAMEPAD_BUTTON;
        m.u.gamepadButton.id = h.a;
        m.u.gamepadButton.pressed = h.b != 0;
        m.u.gamepadButton.button = h.c;
        break;
    case CONTROL_GAMEPAD_AXIS:
        m.type = VOBRIN_MSG_GAMEPAD_AXIS;
        m.u.gamepadAxis.id = h.a;
        // Only the low 16 bits count, read as signed: 0x8000 becomes -32768.
        m.u.gamepadAxis.value = static_cast<int16_t>(h.b & 0xFFFF);
        m.u.gamepadAxis.axis = h.c;
        break;
    case CONTROL_GAMEPAD_UNPLUG:
        m.type = VOBRIN_MSG_GAMEPAD_UNPLUG;
        // The id comes in field c here, not in a as with the other gamepad messages.
        m.u.gamepadUnplug.id = h.c;
        break;
    case CONTROL_GAMEPAD_STATE:
        m.type = VOBRIN_MSG_GAMEPAD_STATE;
        // A state of any other length reports nothing, not even its gamepad.
        if (len == CONTROL_GAMEPAD_STATE_SIZE) {
            VobrinGamepadStateMessage &g = m.u.gamepadState;
            g.id = h.a;
            g.buttons = in->gamepad.buttons;
            g.thumbLX = in->gamepad.left_x;
            g.thumbLY = in->gamepad.left_y;
            g.thumbRX = in->gamepad.right_x;
            g.thumbRY = in->gamepad.right_y;
            g.leftTrigger = in->gamepad.left_trigger;
            g.rightTrigger = in->gamepad.right_trigger;
        }
        break;
    case CONTROL_NO_FIELDS:
        m.type = VOBRIN_MSG_NONE;
        break;
    default:
        return false;
    }
    *out = m;
    return true;
}

void host_held_note(host_held_set *held, const VobrinMessage *m) {
    if (m->type == VOBRIN_MSG_GAMEPAD_UNPLUG) {
        // Runs downwards because forget moves the last entry into place i; that entry has been
        // looked at already, whereas an upward walk would skip it.
        for (uint32_t i = held->count; i-- > 0;)
            if (held->items[i].type == VOBRIN_MSG_GAMEPAD_BUTTON &&
                held->items[i].id == m->u.gamepadUnplug.id)
                forget(held, i);
        return;
    }
    host_held h;
    bool pressed;
    if (!held_of(m, &h, &pressed)) return;
    // A key that repeats while held finds its entry and adds no second one, so one release clears
    // it. A release of something not held changes nothing.
    for (uint32_t i = 0; i < held->count; i++) {
        if (!same(held->items[i], h)) continue;
        if (!pressed) forget(held, i);
        return;
    }
    if (pressed && held->count < HOST_HELD_MAX) held->items[held->count++] = h;
}

void host_queue_input(host_session *s, const VobrinGuest *guest, const VobrinMessage *message) {
    void *slot = ZVK_QueueReserve(s->input_queue);
    if (slot == nullptr) return; // the guest is not told
    host_input input;
    memset(&input, 0, sizeof input);
    input.guest = *guest;
    input.message = *message;
    memcpy(slot, &input, sizeof input);
    // The commit hands the entry to the consumer, so the slot has to be filled before it.
    ZVK_QueueCommit(s->input_queue, sizeof input);
}

void host_release_held(host_session *s, host_held_set *held, const VobrinGuest *guest) {
    for (uint32_t i = 0; i < held->count; i++) {
        const host_held &h = held->items[i];
        // pressed stays 0 from the memset, which is what makes each of these a release.
        VobrinMessage m;
        memset(&m, 0, sizeof m);
        m.type = h.type;
        if (h.type == VOBRIN_MSG_KEYBOARD) {
            m.u.keyboard.code = h.code;
        } else if (h.type == VOBRIN_MSG_MOUSE_BUTTON) {
            m.u.mouseButton.button = h.code;
        } else {
            // What remains is a gamepad button, as held_of lets no other type into the set.
            m.u.gamepadButton.id = h.id;
            m.u.gamepadButton.button = h.code;
        }
        host_queue_input(s, guest, &m);
    }
    held->count = 0;
}

// A negative time-out waits until input comes or the host stops; 0 looks once without waiting.
VOBRIN_EXPORT bool VobrinHostPollInput(VobrinInstance *inst, int32_t timeout_ms, VobrinGuest *guest,
                                       VobrinMessage *message) {
    if (inst == nullptr || message == nullptr) return false;
    // Held for the whole wait, so the session stays valid in the loop. Whoever needs the lock for
    // writing waits until the loop has seen host_stopping.
    ZVK_RWLockRead(inst->host_lock);
    host_session *s = inst->host;
    bool got = false;
    int32_t left = timeout_ms;
    // In steps, so that a stop waits at most one of them, and one consumer at a time.
    while (s != nullptr && inst->host_stopping.load() == 0) {
        // A time-out of 250 is waited as 100, 100 and 50.
        int32_t step = left < 0 || left > kPollStepMs ? kPollStepMs : left;
        {
            // Let go after each step, which gives another polling thread its turn.
            zvk_mutex_guard consumer(s->input_consumer);
            void *slot = nullptr;
            if (ZVK_QueuePeek(s->input_queue, step, &slot, nullptr)) {
                const auto *input = static_cast<const host_input *>(slot);
                *message = input->message;
                if (guest != nullptr) *guest = input->guest;
                // Only after both copies are made, since the slot may be filled anew once
                // released.
                ZVK_QueueRelease(s->input_queue);
                got = true;
                break;
            }
        }
        if (left >= 0) {
            left -= step;
            if (left <= 0) break;
        }
    }
    ZVK_RWLockUnlock(inst->host_lock);
    return got;
}
