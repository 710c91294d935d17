/*
 * Builds, sends, receives and parses the control messages of both roles. The builder functions
 * fill a control_out by value, control_write sends it under the connection's write mutex, and on
 * the other side control_read fills a caller's buffer that control_decode then interprets. The
 * decoder finds a message's payload rules through a table built from the catalogue, so builders,
 * catalogue and decoder must agree on offsets and kinds. The JSON functions at the end produce and
 * parse the texts that the stream-settings and guest-list messages carry. The message structs
 * borrow their text and image pointers, while the JSON functions hand out allocated results that
 * the caller frees.
 */
#include "session/control.h"

#include <string.h>

#include "base/json.h"
#include "base/memory.h"
#include "base/system.h"
#include "base/thread.h"

namespace {

// A type used both ways has one row per direction, because its payload kind is looked up by the
// pair. A new type needs a row here before control_decode accepts it. Two rows with the same pair
// would leave only the later one in the index.
constexpr control_row kCatalogue[] = {
    {CONTROL_KEY, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "key"},
    {CONTROL_MOUSE_BUTTON, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "mouse button"},
    {CONTROL_MOUSE_WHEEL, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "mouse wheel"},
    {CONTROL_MOUSE_MOTION, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "mouse motion"},
    {CONTROL_GAMEPAD_BUTTON, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "gamepad button"},
    {CONTROL_GAMEPAD_AXIS, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "gamepad axis"},
    {CONTROL_GAMEPAD_UNPLUG, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "gamepad unplug"},
    {CONTROL_GOODBYE, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "goodbye"},
    {CONTROL_STREAM_SETTINGS, CONTROL_TO_HOST, CONTROL_KIND_SETTINGS, "stream settings"},
    {CONTROL_STREAM_FLAGS, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "stream flags"},
    {CONTROL_USER_DATA, CONTROL_TO_HOST, CONTROL_KIND_TEXT, "user data"},
    {CONTROL_FFMPEG_REQUEST, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "FFmpeg request"},
    {CONTROL_LATENCY, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "decode latency"},
    {CONTROL_PAUSE, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "pause"},
    {CONTROL_GAMEPAD_STATE, CONTROL_TO_HOST, CONTROL_KIND_GAMEPAD_STATE, "gamepad state"},
    {CONTROL_NO_FIELDS, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "no fields"},
    {CONTROL_MOUSE_MOTION_STREAM, CONTROL_TO_HOST, CONTROL_KIND_MOTION, "mouse motion, stream n"},
    {CONTROL_STREAM, CONTROL_TO_HOST, CONTROL_KIND_WORDS, "enable stream"},
    {CONTROL_CURSOR, CONTROL_TO_CLIENT, CONTROL_KIND_CURSOR, "cursor"},
    {CONTROL_GOODBYE, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "goodbye"},
    {CONTROL_VIDEO_BLOCKED, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "video blocked"},
    {CONTROL_USER_DATA, CONTROL_TO_CLIENT, CONTROL_KIND_TEXT, "user data"},
    {CONTROL_RUMBLE, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "rumble"},
    {CONTROL_LATENCY, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "encode latency"},
    {CONTROL_GUEST_LIST, CONTROL_TO_CLIENT, CONTROL_KIND_TEXT, "guest list"},
    {CONTROL_STREAM, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "stream status"},
    {CONTROL_HOST_MODE, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "host mode"},
    {CONTROL_ENCODER_GENERATION, CONTROL_TO_CLIENT, CONTROL_KIND_WORDS, "encoder generation"},
};

// Direction and type to row, made once from the catalogue.
struct control_index {
    // First index is control_dir, second the type byte; null marks a pair that has no row.
    const control_row *rows[2][256];
    // Value-initialising rows sets the whole table to null first, so pairs the loop does not reach
    // stay null.
    constexpr control_index() : rows{} {
        for (const control_row &r : kCatalogue)
            rows[r.dir][r.type] = &r;
    }
};
// Built at compile time, so lookups need no start-up step and no lock. The pointers stay valid
// because the catalogue has static storage.
constexpr control_index kIndex;

// Writes exactly 13 bytes: the words at offsets 0, 4 and 8, then the type at 12, the same places
// control_decode reads them from.
void put_header(uint8_t *p, uint8_t type, uint32_t a, uint32_t b, uint32_t c) {
    zvk_store_be32(p, a);
    zvk_store_be32(p + 4, b);
    zvk_store_be32(p + 8, c);
    p[12] = type;
}

// Borrows the text rather than copying it, so the caller's string must stay alive until
// control_write returns. The NUL is counted and sent: "hi" gives A = 3 and a 3-byte body.
control_out with_text(uint8_t type, uint32_t b, const char *text) {
    // strlen needs a valid pointer, so null is replaced before the length is taken.
    if (text == nullptr) text = "";
    uint64_t len = strlen(text) + 1;
    // A longer text wraps A, but the writer refuses it before anything is sent.
    control_out m = control_words(type, static_cast<uint32_t>(len), b, 0);
    m.body = reinterpret_cast<const uint8_t *>(text);
    // Keeps the full 64-bit length, not the narrowed A, since this is the value control_write
    // checks.
    m.body_len = len;
    return m;
}

// The new value becomes part of the object, so destroying the root is enough to release it.
ZVK_JSONValue *int_member(ZVK_JSONValue *object, const char *key, int32_t value) {
    ZVK_JSONObjectSet(object, key, ZVK_JSONCreateInt(value));
    return object;
}

// An application-given character array, read within its size.
ZVK_JSONValue *bounded_string(const char *chars, size_t size) {
    char text[256];
    // At most 255 characters are kept, leaving room for the NUL. A full 32-byte array without a
    // NUL yields 32 characters and the terminator lands at text[32]; a 300-byte one is cut at 255.
    size_t len = strnlen(chars, size < sizeof text ? size : sizeof text - 1);
    memcpy(text, chars, len);
    text[len] = '\0';
    return ZVK_JSONCreateString(text);
}

// Fills the guest field by field and stops at the first member that is missing or of the wrong
// type, so after false the guest may be partly written. control_guests_from_json then discards the
// whole list.
bool read_guest(const ZVK_JSONValue *e, VobrinGuest *g) {
    int32_t version;
    uint8_t owner;
    if (!ZVK_JSONGetInt(ZVK_JSONObjectGet(e, "_version"), &version) ||
        !ZVK_JSONGetUInt(ZVK_JSONObjectGet(e, "id"), &g->id) ||
        !ZVK_JSONGetUInt(ZVK_JSONObjectGet(e, "userID"), &g->userID) ||
        !ZVK_JSONGetString(ZVK_JSONObjectGet(e, "name"), g->name, sizeof g->name) ||
        !ZVK_JSONGetString(ZVK_JSONObjectGet(e, "externalID"), g->externalID,
                           sizeof g->externalID) ||
        !ZVK_JSONGetBool(ZVK_JSONObjectGet(e, "owner"), &owner))
        return false;
    g->owner = owner;
    const ZVK_JSONValue *perms = ZVK_JSONObjectGet(e, "perms");
    if (!ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "gamepad"), &g->perms.gamepad) ||
        !ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "keyboard"), &g->perms.keyboard) ||
        !ZVK_JSONGetBool(ZVK_JSONObjectGet(perms, "mouse"), &g->perms.mouse))
        return false;
    const ZVK_JSONValue *metrics = ZVK_JSONObjectGet(e, "metrics");
    if (metrics == nullptr) return false;
    // Version 1 carries a single metrics object instead of an array, and it goes into the first
    // slot.
    if (version == 1) return metrics_from_json(metrics, &g->metrics[0]);
    // With a version other than 1 or 2 the guest is accepted without its metrics being read,
    // although the member must still be present.
    if (version != CONTROL_GUEST_LIST_VERSION) return true;
    // Only the low byte of type is compared, so higher bits do not affect the test.
    if ((metrics->type & 0xFF) != ZVK_JSON_ARRAY) return false;
    int32_t n = ZVK_JSONGetLength(metrics);
    // Entries beyond the second are ignored, which keeps the writes within the two slots used
    // here.
    for (int32_t i = 0; i < n && i < 2; i++)
        if (!metrics_from_json(ZVK_JSONArrayGet(metrics, i), &g->metrics[i])) return false;
    return true;
}

} // namespace

std::span<const control_row> control_catalogue(void) {
    return kCatalogue;
}

// The direction is checked before it is used as an index because the table has two rows. The type
// needs no check: a uint8_t cannot exceed the 256 columns.
const control_row *control_lookup(control_dir dir, uint8_t type) {
    return dir <= CONTROL_TO_CLIENT ? kIndex.rows[dir][type] : nullptr;
}

// Base of the other builders. Zeroing the whole struct leaves the body null with length 0, and
// also supplies the three zero bytes at offsets 13 to 15 that the gamepad state and cursor
// messages rely on.
control_out control_words(uint8_t type, uint32_t a, uint32_t b, uint32_t c) {
    control_out m{};
    put_header(m.head, type, a, b, c);
    m.head_len = CONTROL_HEADER_SIZE;
    return m;
}

control_out control_key(uint32_t code, uint32_t mod, bool pressed) {
    return control_words(CONTROL_KEY, code, mod, pressed);
}

control_out control_mouse_button(uint32_t button, bool pressed) {
    return control_words(CONTROL_MOUSE_BUTTON, button, pressed, 0);
}

// Negative amounts travel as two's complement: -1 is sent as 0xFFFFFFFF, and a cast back to
// int32_t restores it.
control_out control_mouse_wheel(int32_t x, int32_t y) {
    return control_words(CONTROL_MOUSE_WHEEL, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                         0);
}

control_out control_mouse_motion(bool relative, int32_t x, int32_t y) {
    return control_words(CONTROL_MOUSE_MOTION, relative, static_cast<uint32_t>(x),
                         static_cast<uint32_t>(y));
}

// Packs the fields that control_decode unpacks for CONTROL_KIND_MOTION. Relative motion on stream
// 3 with x = 10 and y = 2 gives A = 1 | 3 << 1 = 7 and B = 0x0002000A. Only the low three bits of
// stream survive, so 9 would be sent as 1.
control_out control_mouse_motion_stream(bool relative, uint8_t stream, uint16_t x, uint16_t y) {
    uint32_t a = (relative ? 1u : 0u) | (static_cast<uint32_t>(stream & 7) << 1);
    return control_words(CONTROL_MOUSE_MOTION_STREAM, a, x | static_cast<uint32_t>(y) << 16, 0);
}

control_out control_gamepad_button(uint32_t id, bool pressed, uint32_t button) {
    return control_words(CONTROL_GAMEPAD_BUTTON, id, pressed, button);
}

// The value is widened with its sign, so -2 fills B as 0xFFFFFFFE rather than 0x0000FFFE.
control_out control_gamepad_axis(uint32_t id, int16_t value, uint32_t axis) {
    return control_words(CONTROL_GAMEPAD_AXIS, id,
                         static_cast<uint32_t>(static_cast<int32_t>(value)), axis);
}

// The id goes in C here, unlike the other gamepad messages, which put it in A.
control_out control_gamepad_unplug(uint32_t id) {
    return control_words(CONTROL_GAMEPAD_UNPLUG, 0, 0, id);
}

// The payload sits entirely in head, so no body is attached and the state struct may be released
// once this returns.
control_out control_gamepad_state(uint32_t id, const control_gamepad *s) {
    control_out m = control_words(CONTROL_GAMEPAD_STATE, id, 0, 0);
    uint8_t *p = m.head;
    // Five 16-bit fields and two trigger bytes take 12 bytes from offset 16, ending at the 28 that
    // control_decode requires exactly.
    zvk_store_be16(p + 16, s->buttons);
    zvk_store_be16(p + 18, static_cast<uint16_t>(s->left_x));
    zvk_store_be16(p + 20, static_cast<uint16_t>(s->left_y));
    zvk_store_be16(p + 22, static_cast<uint16_t>(s->right_x));
    zvk_store_be16(p + 24, static_cast<uint16_t>(s->right_y));
    p[26] = s->left_trigger;
    p[27] = s->right_trigger;
    m.head_len = CONTROL_GAMEPAD_STATE_SIZE;
    return m;
}

control_out control_no_fields(void) {
    return control_words(CONTROL_NO_FIELDS, 0, 0, 0);
}

// The NUL counts towards the length, and control_decode refuses more than 5,120 bytes, so the JSON
// can have at most 5,119 characters. control_write itself allows far longer texts and will not
// catch this.
control_out control_stream_settings(const char *json) {
    return with_text(CONTROL_STREAM_SETTINGS, 0, json);
}

control_out control_stream_flags(uint32_t stream, uint32_t flags, bool rechosen) {
    return control_words(CONTROL_STREAM_FLAGS, stream, flags, rechosen);
}

control_out control_ffmpeg_request(void) {
    return control_words(CONTROL_FFMPEG_REQUEST, 1, 0, 0);
}

// Shares its type with control_encode_latency. The direction tells them apart, and each puts its
// time in a different word: A here, B there.
control_out control_decode_latency(uint32_t latency_us, uint32_t stream) {
    return control_words(CONTROL_LATENCY, latency_us, 0, stream);
}

control_out control_pause(bool video, bool audio) {
    return control_words(CONTROL_PAUSE, video, audio, 0);
}

// Same type as control_stream_status, which goes the other way and carries its code in C instead
// of a switch in B.
control_out control_enable_stream(uint32_t stream, bool on) {
    return control_words(CONTROL_STREAM, stream, on, 0);
}

// The fields go into head and the image is borrowed as the body, so the image must outlive the
// write. A null image is fine with image_size 0; with any other size control_write refuses the
// message.
control_out control_cursor_message(uint8_t stream, const control_cursor *c, const uint8_t *image) {
    control_out m = control_words(CONTROL_CURSOR, 0, 0, stream & 7u);
    uint8_t *p = m.head;
    // Four bytes of size and seven 16-bit fields follow offset 16, which makes 34 bytes, the full
    // capacity of head.
    zvk_store_be32(p + 16, c->image_size);
    zvk_store_be16(p + 20, c->width);
    zvk_store_be16(p + 22, c->height);
    zvk_store_be16(p + 24, static_cast<uint16_t>(c->x));
    zvk_store_be16(p + 26, static_cast<uint16_t>(c->y));
    zvk_store_be16(p + 28, c->hot_x);
    zvk_store_be16(p + 30, c->hot_y);
    zvk_store_be16(p + 32, c->flags);
    m.head_len = CONTROL_CURSOR_HEAD_SIZE;
    m.body = image;
    // The body length comes from the same field that was written into the head, so the receiver's
    // size check matches what is sent.
    m.body_len = c->image_size;
    return m;
}

control_out control_video_blocked(bool blocked) {
    return control_words(CONTROL_VIDEO_BLOCKED, blocked, 0, 0);
}

control_out control_rumble(uint32_t id, uint8_t large, uint8_t small) {
    return control_words(CONTROL_RUMBLE, id, large, small);
}

control_out control_encode_latency(uint32_t latency_us, uint32_t stream) {
    return control_words(CONTROL_LATENCY, 0, latency_us, stream);
}

control_out control_guest_list(uint32_t guest_id, const char *json) {
    return with_text(CONTROL_GUEST_LIST, guest_id, json);
}

control_out control_stream_status(uint32_t stream, int32_t code) {
    return control_words(CONTROL_STREAM, stream, 0, static_cast<uint32_t>(code));
}

control_out control_host_mode(uint32_t mode) {
    return control_words(CONTROL_HOST_MODE, mode, 0, 0);
}

control_out control_encoder_generation(uint32_t stream, uint32_t generation) {
    return control_words(CONTROL_ENCODER_GENERATION, stream, generation, 0);
}

// The signed code is carried bit for bit: -12011 becomes 0xFFFFD115, and a cast to int32_t gives
// it back.
control_out control_goodbye(int32_t code) {
    return control_words(CONTROL_GOODBYE, static_cast<uint32_t>(code), 0, 0);
}

// Serves both directions, since the catalogue has a text row for this type in each.
control_out control_user_data(uint32_t id, const char *text) {
    return with_text(CONTROL_USER_DATA, id, text);
}

// Both length checks run before the lock is taken, so a refused message never touches the
// connection.
int32_t control_write(stream_conn *conn, const control_out *msg) {
    if (conn == nullptr || msg == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    // The receiver could not read it: its control channel would end with -12011.
    if (msg->body_len > CONTROL_BUFFER_SIZE - msg->head_len) return VOBRIN_ERR_UNSUPPORTED;
    // A length without a body would be taken for a window probe and send nothing.
    if (msg->body == nullptr && msg->body_len > 0) return VOBRIN_ERR_UNSUPPORTED;
    // Held across the transport write so that threads sending on this connection take turns. The
    // narrowing of body_len below cannot lose bits, because the check above has already bounded it
    // by the buffer size.
    zvk_mutex_guard guard(conn->write_mutex);
    return conn->write(conn->transport, CONTROL_CHANNEL, msg->head, msg->head_len, msg->body,
                       static_cast<uint32_t>(msg->body_len), 0);
}

// Unlike control_write this does not test conn, so it must be valid, as must len. The length is
// cleared first, so a read that brings nothing does not leave an old value behind.
int32_t control_read(stream_conn *conn, uint8_t *buffer, uint32_t *len) {
    *len = 0;
    return conn->read(conn->transport, CONTROL_CHANNEL, buffer, CONTROL_BUFFER_SIZE, len,
                      CONTROL_READ_TIMEOUT_MS);
}

// Works on a local result and copies it out only at the end, so out is unchanged when this returns
// false. The text and image pointers refer to msg, so they must be used before the buffer takes
// another message.
bool control_decode(control_dir dir, const uint8_t *msg, uint32_t len, control_in *out) {
    if (msg == nullptr || len < CONTROL_HEADER_SIZE) return false;
    const control_row *row = control_lookup(dir, msg[12]);
    if (row == nullptr) return false;
    control_in in{};
    in.row = row;
    in.header.a = zvk_load_be32(msg);
    in.header.b = zvk_load_be32(msg + 4);
    in.header.c = zvk_load_be32(msg + 8);
    in.header.type = msg[12];
    // Cannot wrap, because messages shorter than the header were rejected above. The kinds below
    // compare A with this room before using it as a length.
    uint32_t room = len - CONTROL_HEADER_SIZE; // the bytes after the header
    uint32_t a = in.header.a;
    switch (row->kind) {
    case CONTROL_KIND_WORDS:
        break;
    case CONTROL_KIND_MOTION:
        in.relative = a & 1;
        in.stream = (a >> 1) & 7;
        in.x = static_cast<uint16_t>(in.header.b);
        in.y = static_cast<uint16_t>(in.header.b >> 16);
        break;
    case CONTROL_KIND_TEXT:
        // An A of 0 carries no text, not even its NUL.
        if (a == 0 || a > room || msg[CONTROL_HEADER_SIZE + a - 1] != 0) return false;
        // The checks above make this a terminated string. With len = 18 the room is 5, so A = 5
        // passes only if msg[17] is the NUL.
        in.text = reinterpret_cast<const char *>(msg + CONTROL_HEADER_SIZE);
        in.text_len = a;
        break;
    case CONTROL_KIND_SETTINGS:
        if (a == 0 || a > CONTROL_SETTINGS_MAX || a > room) return false;
        // Nothing has checked for a NUL here, so this text must be used together with text_len, as
        // control_settings_from_json does.
        in.text = reinterpret_cast<const char *>(msg + CONTROL_HEADER_SIZE);
        in.text_len = a;
        break;
    case CONTROL_KIND_GAMEPAD_STATE:
        // A different length is not an error: the call still returns true, with the id in header.a
        // and a gamepad that stays zeroed.
        if (len == CONTROL_GAMEPAD_STATE_SIZE) {
            in.gamepad.buttons = zvk_load_be16(msg + 16);
            in.gamepad.left_x = static_cast<int16_t>(zvk_load_be16(msg + 18));
            in.gamepad.left_y = static_cast<int16_t>(zvk_load_be16(msg + 20));
            in.gamepad.right_x = static_cast<int16_t>(zvk_load_be16(msg + 22));
            in.gamepad.right_y = static_cast<int16_t>(zvk_load_be16(msg + 24));
            in.gamepad.left_trigger = msg[26];
            in.gamepad.right_trigger = msg[27];
        }
        break;
    case CONTROL_KIND_CURSOR: {
        if (len < CONTROL_CURSOR_HEAD_SIZE) return false;
        control_cursor &c = in.cursor;
        c.image_size = zvk_load_be32(msg + 16);
        // The size is compared with the bytes left rather than added to the head size, which could
        // wrap for a huge value. With len = 100 an image of up to 66 bytes is accepted.
        if (c.image_size > len - CONTROL_CURSOR_HEAD_SIZE) return false;
        c.width = zvk_load_be16(msg + 20);
        c.height = zvk_load_be16(msg + 22);
        c.x = static_cast<int16_t>(zvk_load_be16(msg + 24));
        c.y = static_cast<int16_t>(zvk_load_be16(msg + 26));
        c.hot_x = zvk_load_be16(msg + 28);
        c.hot_y = zvk_load_be16(msg + 30);
        c.flags = zvk_load_be16(msg + 32);
        if (c.image_size != 0) in.image = msg + CONTROL_CURSOR_HEAD_SIZE;
        break;
    }
    }
    *out = in;
    return true;
}

// Only the root is destroyed at the end, as the members belong to it. The serialised text is
// separate and passes to the caller.
char *control_settings_json(const control_settings *s) {
    ZVK_JSONValue *o = ZVK_JSONCreateObject();
    int_member(o, "_version", CONTROL_SETTINGS_VERSION);
    int_member(o, "_max_w", s->max_width);
    int_member(o, "_max_h", s->max_height);
    int_member(o, "_flags", s->flags);
    int_member(o, "resolutionX", s->resolution_x);
    int_member(o, "resolutionY", s->resolution_y);
    int_member(o, "mediaContainer", s->media_container);
    // A fixed value with no field in control_settings; control_settings_from_json does not read it
    // back.
    int_member(o, "refreshRate", CONTROL_REFRESH_RATE);
    char *text = ZVK_JSONSerialize(o);
    ZVK_JSONDestroy(&o);
    return text;
}

bool control_settings_from_json(const char *text, uint32_t len, control_settings *out) {
    // This limit also protects the copy below: at the full 5,120 bytes the terminator takes the
    // last element of the 5,121-byte array.
    if (text == nullptr || len > CONTROL_SETTINGS_MAX) return false;
    // Terminated here, so that a text without its NUL is never read past its len bytes.
    char copy[CONTROL_SETTINGS_MAX + 1];
    memcpy(copy, text, len);
    copy[len] = '\0';
    ZVK_JSONValue *doc = ZVK_JSONParse(copy);
    control_settings s{};
    // The chain stops at the first required number that is missing, and out is then left
    // untouched.
    bool ok = ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "_version"), &s.version) &&
              ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "_max_w"), &s.max_width) &&
              ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "_max_h"), &s.max_height) &&
              ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "_flags"), &s.flags);
    if (ok) {
        // These results are ignored on purpose: the fields are optional and s started out zeroed.
        ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "resolutionX"), &s.resolution_x);
        ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "resolutionY"), &s.resolution_y);
        ZVK_JSONGetInt(ZVK_JSONObjectGet(doc, "mediaContainer"), &s.media_container);
        *out = s;
    }
    ZVK_JSONDestroy(&doc);
    return ok;
}

char *control_guest_list_json(const VobrinGuest *guests, uint32_t count) {
    ZVK_JSONValue *list = ZVK_JSONCreateArray();
    for (uint32_t i = 0; i < count; i++) {
        const VobrinGuest &g = guests[i];
        ZVK_JSONValue *e = ZVK_JSONCreateObject();
        int_member(e, "_version", CONTROL_GUEST_LIST_VERSION);
        ZVK_JSONObjectSet(e, "id", ZVK_JSONCreateUInt(g.id));
        ZVK_JSONObjectSet(e, "userID", ZVK_JSONCreateUInt(g.userID));
        // The name and external ID may fill their arrays without a NUL, so they go through
        // bounded_string instead of being passed on directly.
        ZVK_JSONObjectSet(e, "name", bounded_string(g.name, sizeof g.name));
        ZVK_JSONObjectSet(e, "externalID", bounded_string(g.externalID, sizeof g.externalID));
        ZVK_JSONObjectSet(e, "owner", ZVK_JSONCreateBool(g.owner != 0));
        ZVK_JSONValue *perms = ZVK_JSONCreateObject();
        ZVK_JSONObjectSet(perms, "gamepad", ZVK_JSONCreateBool(g.perms.gamepad != 0));
        ZVK_JSONObjectSet(perms, "keyboard", ZVK_JSONCreateBool(g.perms.keyboard != 0));
        ZVK_JSONObjectSet(perms, "mouse", ZVK_JSONCreateBool(g.perms.mouse != 0));
        ZVK_JSONObjectSet(e, "perms", perms);
        ZVK_JSONValue *metrics = ZVK_JSONCreateArray();
        // Writes one object per metrics slot, in order, giving the array form that read_guest
        // expects for version 2.
        for (const VobrinGuestMetrics &m : g.metrics) {
            ZVK_JSONValue *o = ZVK_JSONCreateObject();
            ZVK_JSONObjectSet(o, "packetsSent", ZVK_JSONCreateUInt(m.packetsSent));
            ZVK_JSONObjectSet(o, "fastRTs", ZVK_JSONCreateUInt(m.fastRTs));
            ZVK_JSONObjectSet(o, "slowRTs", ZVK_JSONCreateUInt(m.slowRTs));
            ZVK_JSONObjectSet(o, "encodeLatency", ZVK_JSONCreateFloat(m.encodeLatency));
            ZVK_JSONObjectSet(o, "decodeLatency", ZVK_JSONCreateFloat(m.decodeLatency));
            ZVK_JSONObjectSet(o, "networkLatency", ZVK_JSONCreateFloat(m.networkLatency));
            ZVK_JSONObjectSet(o, "bitrate", ZVK_JSONCreateFloat(m.bitrate));
            ZVK_JSONArrayAppend(metrics, o);
        }
        ZVK_JSONObjectSet(e, "metrics", metrics);
        ZVK_JSONArrayAppend(list, e);
    }
    char *text = ZVK_JSONSerialize(list);
    ZVK_JSONDestroy(&list);
    return text;
}

// The outputs are cleared before anything can fail and set only after every guest has been read,
// so false leaves a null list and a zero count.
bool control_guests_from_json(const char *text, VobrinGuest **guests, uint32_t *count) {
    *guests = nullptr;
    *count = 0;
    if (text == nullptr) return false;
    ZVK_JSONValue *doc = ZVK_JSONParse(text);
    if (doc == nullptr || (doc->type & 0xFF) != ZVK_JSON_ARRAY) {
        ZVK_JSONDestroy(&doc);
        return false;
    }
    int32_t n = ZVK_JSONGetLength(doc);
    VobrinGuest *list = nullptr;
    // An empty array allocates nothing and still succeeds, with a null list and a count of 0.
    if (n > 0) list = static_cast<VobrinGuest *>(ZVK_Alloc(static_cast<uint64_t>(n), sizeof *list));
    // One incomplete element drops the whole list.
    for (int32_t i = 0; i < n; i++) {
        // On failure both the partly filled list and the document are released here, as neither
        // reaches the caller.
        if (!read_guest(ZVK_JSONArrayGet(doc, i), &list[i])) {
            ZVK_Free(list);
            ZVK_JSONDestroy(&doc);
            return false;
        }
    }
    // The document can go before the list is handed over; from here on the caller owns the list.
    ZVK_JSONDestroy(&doc);
    *guests = list;
    *count = static_cast<uint32_t>(n);
    return true;
}
