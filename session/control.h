#pragma once
// Control messages: the one format both roles speak on channel 0 of a connection. A message is
// a 13-byte header of three big-endian words (A, B, C) and a type byte, then the type's payload:
// a text with its NUL (A is its length with the NUL), the 15 bytes of a gamepad state or the
// cursor's fields and image (both after three zero bytes, from offset 16). One catalogue row per
// type and direction names its payload kind; the decoder goes through it, so a type without a
// row is ignored. What a receiver does with a message stays with the receiver.
#include <stdint.h>

#include <span>

#include "include/vobrin.h"
#include "peer/conn.h"

enum : uint32_t {
    CONTROL_HEADER_SIZE = 13,
    CONTROL_PAYLOAD_OFFSET = 16, // of the gamepad state and the cursor, after three zero bytes
    CONTROL_GAMEPAD_STATE_SIZE = 28,
    CONTROL_CURSOR_HEAD_SIZE = 34,
    CONTROL_BUFFER_SIZE = 1048576, // the reader's buffer: no message may be longer
    CONTROL_SETTINGS_MAX = 5120,   // the longest stream-settings text the host takes
    CONTROL_SETTINGS_VERSION = 1,
    CONTROL_GUEST_LIST_VERSION = 2,
    CONTROL_REFRESH_RATE = 60,
};

enum : int32_t {
    CONTROL_CHANNEL = 0,
    CONTROL_READ_TIMEOUT_MS = 100,
};

// Cursor flags.
enum : uint16_t {
    CONTROL_CURSOR_NEW_IMAGE = 0x0002,
    CONTROL_CURSOR_HIDDEN = 0x0100,
    CONTROL_CURSOR_MODE_A = 0x0200,
    CONTROL_CURSOR_MODE_B = 0x0400,
};

enum control_type : uint8_t {
    // Client to host.
    CONTROL_KEY = 0,              // A key code, B modifier bits, C pressed
    CONTROL_MOUSE_BUTTON = 1,     // A button, B pressed
    CONTROL_MOUSE_WHEEL = 2,      // A x, B y
    CONTROL_MOUSE_MOTION = 3,     // stream 0: A relative, B x, C y
    CONTROL_GAMEPAD_BUTTON = 4,   // A id, B pressed, C button
    CONTROL_GAMEPAD_AXIS = 5,     // A id, B value (16-bit, sign-extended), C axis
    CONTROL_GAMEPAD_UNPLUG = 6,   // C id
    CONTROL_STREAM_SETTINGS = 11, // JSON text
    CONTROL_STREAM_FLAGS = 13,    // A stream, B decoder flags, C 1 when the decoder was re-chosen
    CONTROL_FFMPEG_REQUEST = 19,  // A 1
    CONTROL_PAUSE = 22,           // A video paused, B audio paused
    CONTROL_GAMEPAD_STATE = 23,   // A id; 15 payload bytes
    CONTROL_NO_FIELDS = 24,
    CONTROL_MOUSE_MOTION_STREAM = 26, // A relative + 2 x stream, B x | y << 16
    // Host to client.
    CONTROL_CURSOR = 9,              // C stream; cursor fields and image
    CONTROL_VIDEO_BLOCKED = 16,      // A 1 blocked, 0 unblocked
    CONTROL_RUMBLE = 20,             // A id, B large motor, C small motor
    CONTROL_GUEST_LIST = 25,         // B the receiving guest's id; JSON text
    CONTROL_HOST_MODE = 28,          // A VobrinHostMode
    CONTROL_ENCODER_GENERATION = 29, // A stream, B generation
    // Both ways, with a meaning of each direction's own.
    CONTROL_GOODBYE = 10,   // A the host's end code (0 from the client)
    CONTROL_USER_DATA = 17, // B message id; text
    CONTROL_LATENCY = 21,   // to the host: A decode us, C stream; to the client: B encode us
    CONTROL_STREAM = 27,    // to the host: enable (A stream, B on); to the client: status (A, C)
};

enum control_dir : uint8_t {
    CONTROL_TO_HOST = 0,
    CONTROL_TO_CLIENT = 1,
};

enum control_kind : uint8_t {
    CONTROL_KIND_WORDS,         // the three words are all
    CONTROL_KIND_MOTION,        // type 26's packed words
    CONTROL_KIND_TEXT,          // a text ending with its NUL within A bytes
    CONTROL_KIND_SETTINGS,      // JSON within A (at most 5,120) bytes; the NUL is not needed
    CONTROL_KIND_GAMEPAD_STATE, // the 28-byte state
    CONTROL_KIND_CURSOR,        // the 34-byte head, then image size bytes
};

struct control_row {
    uint8_t type;
    control_dir dir;
    control_kind kind;
    const char *name;
};

// Every type of both directions.
std::span<const control_row> control_catalogue(void);
// The row of a type received in a direction, or NULL (ignore the message).
const control_row *control_lookup(control_dir dir, uint8_t type);

struct control_header {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint8_t type;
};

struct control_gamepad {
    uint16_t buttons;
    int16_t left_x;
    int16_t left_y;
    int16_t right_x;
    int16_t right_y;
    uint8_t left_trigger;
    uint8_t right_trigger;
};

struct control_cursor {
    uint32_t image_size; // 0: no image attached
    uint16_t width;
    uint16_t height;
    int16_t x; // in the host's frame
    int16_t y;
    uint16_t hot_x;
    uint16_t hot_y;
    uint16_t flags; // CONTROL_CURSOR_*
};

// One message to write: the transport write's header part (the header, or the whole message
// when the type carries no body) and its body part (a text or JSON with its NUL, a cursor image).
struct control_out {
    uint8_t head[CONTROL_CURSOR_HEAD_SIZE];
    uint32_t head_len;
    const uint8_t *body; // not owned; must outlive the write
    uint64_t body_len;
};

// Header-only messages; the named builders below fill in the words of each type.
control_out control_words(uint8_t type, uint32_t a, uint32_t b, uint32_t c);

// Client to host.
control_out control_key(uint32_t code, uint32_t mod, bool pressed);
control_out control_mouse_button(uint32_t button, bool pressed);
control_out control_mouse_wheel(int32_t x, int32_t y);
control_out control_mouse_motion(bool relative, int32_t x, int32_t y);
control_out control_mouse_motion_stream(bool relative, uint8_t stream, uint16_t x, uint16_t y);
control_out control_gamepad_button(uint32_t id, bool pressed, uint32_t button);
control_out control_gamepad_axis(uint32_t id, int16_t value, uint32_t axis);
control_out control_gamepad_unplug(uint32_t id);
control_out control_gamepad_state(uint32_t id, const control_gamepad *state);
control_out control_no_fields(void);
control_out control_stream_settings(const char *json);
control_out control_stream_flags(uint32_t stream, uint32_t flags, bool rechosen);
control_out control_ffmpeg_request(void);
control_out control_decode_latency(uint32_t latency_us, uint32_t stream);
control_out control_pause(bool video, bool audio);
control_out control_enable_stream(uint32_t stream, bool on);
// Host to client.
control_out control_cursor_message(uint8_t stream, const control_cursor *cursor,
                                   const uint8_t *image);
control_out control_video_blocked(bool blocked);
control_out control_rumble(uint32_t id, uint8_t large, uint8_t small);
control_out control_encode_latency(uint32_t latency_us, uint32_t stream);
control_out control_guest_list(uint32_t guest_id, const char *json);
control_out control_stream_status(uint32_t stream, int32_t code);
control_out control_host_mode(uint32_t mode);
control_out control_encoder_generation(uint32_t stream, uint32_t generation);
// Both ways.
control_out control_goodbye(int32_t code);
control_out control_user_data(uint32_t id, const char *text); // NULL sends ""

// Writes one message on channel 0 under the connection's write mutex without waiting: 0, 2000
// when the send window is full (nothing sent), or the transport's end code. -5, with nothing
// sent, for a message longer than the reader's buffer or a body length without a body.
int32_t control_write(stream_conn *conn, const control_out *msg);

// Reads one message from channel 0 into buffer (CONTROL_BUFFER_SIZE bytes, kept by the caller)
// within 100 ms: 0 with its length, 2000 when none came, else the end code for the reader
// (-12011 for a message longer than the buffer).
int32_t control_read(stream_conn *conn, uint8_t *buffer, uint32_t *len);

// A received message, as the catalogue and the payload kind's rules read it. Pointers lead into
// the message.
struct control_in {
    control_header header;
    const control_row *row;
    // TEXT and SETTINGS: the A bytes after the header (for TEXT the last is its NUL).
    const char *text;
    uint32_t text_len;
    // MOTION.
    uint8_t relative;
    uint8_t stream;
    uint16_t x;
    uint16_t y;
    // GAMEPAD_STATE: all zero unless the message is exactly 28 bytes.
    control_gamepad gamepad;
    // CURSOR: image is NULL when the image size is 0.
    control_cursor cursor;
    const uint8_t *image;
};

// False when the message is to be ignored: shorter than the header, a type without a row in
// this direction, or a payload that does not fit its kind's rules (lengths are checked against
// the message length without wrapping; nothing outside the len bytes is read).
bool control_decode(control_dir dir, const uint8_t *msg, uint32_t len, control_in *out);

// Stream settings (message 11).
struct control_settings {
    int32_t version;
    int32_t max_width;
    int32_t max_height;
    int32_t flags; // bit 0 HEVC accepted, bit 1 FFmpeg obtained
    int32_t resolution_x;
    int32_t resolution_y;
    int32_t media_container;
};

// The compact JSON text (ZVK_Free it); version is always CONTROL_SETTINGS_VERSION.
char *control_settings_json(const control_settings *settings);
// As the host takes it: the len bytes parse (a NUL is not needed) as an object with the numbers
// "_version", "_max_w", "_max_h" and "_flags"; resolutionX, resolutionY and mediaContainer are
// 0 when absent or not numbers. False otherwise.
bool control_settings_from_json(const char *text, uint32_t len, control_settings *out);

// The guest list (message 25): the JSON array of the guests in their order (ZVK_Free it).
char *control_guest_list_json(const VobrinGuest *guests, uint32_t count);
// Reads a guest list text (terminated): true with the guests (ZVK_Free them; NULL when there
// are none) only when it is an array whose every element has every member with its type.
bool control_guests_from_json(const char *text, VobrinGuest **guests, uint32_t *count);
