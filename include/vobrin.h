/*
 * Declares the records, codes and calls through which an application runs the client or the host
 * side of a streaming session. VobrinInit hands out an instance, and the client and host calls
 * take it as their first argument. Video, audio, events and guest input are fetched by polling
 * with a timeout rather than pushed. Event records have a fixed size, so images and texts travel
 * beside them: the event carries a key, VobrinGetBuffer turns it into a pointer, and VobrinFree
 * releases that. Tagged records pair a type with a union, and just the member the type selects may
 * be read.
 */
#ifndef VOBRIN_H
#define VOBRIN_H
// The library's public C interface. Every record here is a binary format shared with the
// application: sizes, offsets and padding are fixed (checked at the end of this file), all
// fields are in host byte order and every padding byte is an explicit member.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Keeps a function visible to the application even when the library is built with hidden
// visibility as the default. Together with extern "C" it gives each entry point a plain symbol
// name that other languages can look up.
#define VOBRIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// --- Handles and configuration ---

typedef struct VobrinInstance VobrinInstance;

// Three 32-bit integers, 12 bytes with no padding. The two ports have the same type, so exchanging
// them would still compile and keep the size; the offset checks below are what notice it.
typedef struct VobrinConfig {
    int32_t upnp;
    int32_t clientPort; // 0 or less: derived from the host name
    int32_t hostPort;   // 0 or less: derived from the host name
} VobrinConfig;

// Three integers and four single bytes make 16 bytes, so two of these sit back to back in
// VobrinClientConfig, at offsets 0 and 16.
typedef struct VobrinClientVideoConfig {
    int32_t decoderIndex; // VobrinDecoderIndex
    int32_t resolutionX;
    int32_t resolutionY;
    // From here on the fields are single bytes. The explicit pad brings the four of them to a
    // multiple of 4, so the compiler adds nothing of its own.
    uint8_t decoderOption;
    uint8_t h265;
    uint8_t ffmpeg;
    uint8_t pad;
} VobrinClientVideoConfig;

// The layout adds up as 2 x 16 for video, 4 + 4 for container and protocol, 32 for the secret and
// 1 + 3 for the last flag and its padding: 76 bytes.
typedef struct VobrinClientConfig {
    VobrinClientVideoConfig video[2];
    int32_t mediaContainer; // VobrinContainer
    int32_t protocol;       // VobrinProtocol
    // An array inside the record, not a pointer: 32 bytes are carried along whenever the record is
    // copied, and a terminated string has room for 31 characters.
    char secret[32];
    uint8_t pngCursor;
    uint8_t pad[3];
} VobrinClientConfig;

// --- Guests and status ---

typedef struct VobrinPermissions {
    // One byte per kind of input, 0 or 1. A guest record starts with these four bytes, which puts
    // its metrics at offset 4.
    uint8_t gamepad;
    uint8_t keyboard;
    uint8_t mouse;
    uint8_t pad;
} VobrinPermissions;

// Four counters followed by four floats, 32 bytes in all. Two of these in a guest record take
// offsets 4 to 67, and state follows at 68.
typedef struct VobrinGuestMetrics {
    uint32_t packetsSent;
    uint32_t fastRTs;
    uint32_t slowRTs;
    uint32_t queuedFrames;
    float encodeLatency;  // ms
    float decodeLatency;  // ms
    float networkLatency; // ms
    float bitrate;        // Mbit/s
} VobrinGuestMetrics;

// Describes one guest in 180 bytes: 4 + 64 + 12 + 32 + 64 + 4. It is embedded whole in
// VobrinClientStatus and VobrinHostEvent, so a change in its size moves every field that comes
// after it there.
typedef struct VobrinGuest {
    VobrinPermissions perms;
    VobrinGuestMetrics metrics[2];
    // Holds a single state bit at a time, while the stateMask argument of VobrinHostGetGuests may
    // combine several.
    uint32_t state; // VobrinGuestState
    uint32_t id;
    uint32_t userID;
    // Terminated within its 32 bytes, so a name has at most 31 bytes of text; a longer one has to
    // be cut before it is stored.
    char name[32];
    char externalID[64];
    uint8_t owner;
    uint8_t pad[3];
} VobrinGuest;

// The name starts at 12 and runs to 28, where the two flags follow; pad fills the record up to 32
// bytes.
typedef struct VobrinDecoderStatus {
    int32_t index; // VobrinDecoderIndex
    uint32_t width;
    uint32_t height;
    char name[16];
    uint8_t h265;
    uint8_t color444;
    uint8_t pad[2];
} VobrinDecoderStatus;

// The guest record takes the first 180 bytes, the two decoder records end at 244, and the mode,
// flag and padding bring the total to 252.
typedef struct VobrinClientStatus {
    VobrinGuest self;
    VobrinDecoderStatus decoder[2];
    uint32_t hostMode; // VobrinHostMode
    uint8_t networkFailure;
    uint8_t pad[3];
} VobrinClientStatus;

// Sixteen bytes of integers, a 64-byte id and four single bytes make 84, so the second entry in
// VobrinHostConfig begins at 84 and option1 at 168.
typedef struct VobrinHostVideoConfig {
    int32_t resolutionX;
    int32_t resolutionY;
    int32_t fps;            // 0: 60
    int32_t encoderBitrate; // Mbit/s
    // As long as the id field of VobrinOutput, so that an id copied from there fits whole,
    // terminator included.
    char output[64];        // VobrinOutput id; "none" is the main display
    uint8_t option;
    uint8_t pad[3];
} VobrinHostVideoConfig;

// A 1060-byte record with all its texts inline, so it holds no pointers and can be copied as plain
// bytes. The texts start at 184, 440, 952 and 1024; resizing one shifts everything after it.
typedef struct VobrinHostConfig {
    VobrinHostVideoConfig video[2];
    int32_t option1;
    int32_t option2;
    int32_t option3;
    int32_t maxGuests;
    char name[256];
    char desc[512];
    char gameID[72];
    char secret[32];
    int32_t publicGame;
} VobrinHostConfig;

// Begins with the complete host configuration, so the fields that describe the running state start
// at 1060.
typedef struct VobrinHostStatus {
    VobrinHostConfig config;
    uint32_t numGuests;
    uint8_t running;
    uint8_t invalidSession;
    uint8_t pad[2];
} VobrinHostStatus;

// --- Media ---

// Header of a decoded frame; the planes follow at offset 24 in the same block.
typedef struct VobrinFrame {
    // Decides how the bytes after the header divide into planes, so read it before working out any
    // plane address.
    uint32_t format; // VobrinColorFormat
    // Leaves out the header itself: a frame whose size is 3110400 occupies 24 + 3110400 = 3110424
    // bytes.
    uint32_t size;   // bytes of plane data
    uint32_t width;
    uint32_t height;
    // Step from row to row by this, not by width. The two differ when rows carry padding, and
    // using width would then slant the picture.
    uint32_t fullWidth; // row stride of the first plane in bytes
    uint32_t fullHeight;
} VobrinFrame;

// Position, image and mode share one 24-byte record, and the update flags tell which parts are
// news. The image itself is not in here: the client gets it by key, the host passes it as a
// separate argument.
typedef struct VobrinCursor {
    uint32_t size; // bytes of the image that goes with the record
    int32_t positionX;
    int32_t positionY;
    uint16_t width;
    uint16_t height;
    uint16_t hotX;
    uint16_t hotY;
    uint8_t modeUpdate;
    // A value of 1 announces an image, but one with size 0 has no buffer behind it, so check both
    // before relying on a pointer.
    uint8_t imageUpdate;
    uint8_t hidden;
    // Either 0 or 1, matching the two video entries in the configurations.
    uint8_t stream;
} VobrinCursor;

// --- Input messages ---

typedef struct VobrinKeyboardMessage {
    // Names a key by its position rather than by the character it types, so the same code can mean
    // different letters under different keyboard layouts.
    uint32_t code; // USB HID usage
    uint32_t mod;
    // The three bytes of padding after this flag round the message up to 12, a multiple of the
    // 4-byte alignment its integers need.
    uint8_t pressed;
    uint8_t pad[3];
} VobrinKeyboardMessage;

typedef struct VobrinMouseButtonMessage {
    uint32_t button;
    uint8_t pressed;
    uint8_t pad[3];
} VobrinMouseButtonMessage;

typedef struct VobrinMouseWheelMessage {
    int32_t x;
    int32_t y;
} VobrinMouseWheelMessage;

// Two coordinates and four single bytes, 12 in all. The flags at 12 and 13 of the enclosing
// message belong to x and y, so copy them together with the coordinates.
typedef struct VobrinMouseMotionMessage {
    int32_t x;
    int32_t y;
    uint8_t relative;
    uint8_t scaleRelative;
    uint8_t stream;
    uint8_t pad;
} VobrinMouseMotionMessage;

typedef struct VobrinGamepadButtonMessage {
    uint32_t id;
    uint32_t button;
    uint8_t pressed;
    uint8_t pad[3];
} VobrinGamepadButtonMessage;

typedef struct VobrinGamepadAxisMessage {
    uint32_t id;
    uint32_t axis;
    // Signed 16-bit, so from -32768 to 32767. The range is not symmetric: negating -32768 does not
    // fit back into the field.
    int16_t value;
    uint8_t pad[2];
} VobrinGamepadAxisMessage;

// Just 4 of the union's 16 bytes are used by this message; the other 12 carry no meaning when it
// is selected.
typedef struct VobrinGamepadUnplugMessage {
    uint32_t id;
} VobrinGamepadUnplugMessage;

// Carries a whole controller in one message, where the button and axis messages carry one change
// each. At 4 + 2 + 8 + 2 = 16 bytes it is the largest member and so sets the size of the union.
typedef struct VobrinGamepadStateMessage {
    uint32_t id;
    uint16_t buttons;
    int16_t thumbLX;
    int16_t thumbLY;
    int16_t thumbRX;
    int16_t thumbRY;
    uint8_t leftTrigger;
    uint8_t rightTrigger;
} VobrinGamepadStateMessage;

// Always 20 bytes, whichever message it holds: 4 for the type and 16 for the largest member. Set
// type and the matching member together, since nothing else in the record tells which one is
// valid.
typedef struct VobrinMessage {
    uint32_t type; // VobrinMessageType; selects the member of u
    union {
        VobrinKeyboardMessage keyboard;
        VobrinMouseButtonMessage mouseButton;
        VobrinMouseWheelMessage mouseWheel;
        VobrinMouseMotionMessage mouseMotion;
        VobrinGamepadButtonMessage gamepadButton;
        VobrinGamepadAxisMessage gamepadAxis;
        VobrinGamepadUnplugMessage gamepadUnplug;
        VobrinGamepadStateMessage gamepadState;
    } u;
} VobrinMessage;

// --- Events ---

typedef struct VobrinCursorEvent {
    VobrinCursor cursor;
    // Pass it to VobrinGetBuffer and release the result with VobrinFree. Taking the buffer matters
    // even when the image is not wanted, as otherwise nobody frees it.
    uint32_t key; // buffer key of the image when cursor.imageUpdate is 1
} VobrinCursorEvent;

// The motor strengths are single bytes, 0 to 255, and gamepadID says which of the player's
// controllers is meant.
typedef struct VobrinRumbleEvent {
    uint32_t gamepadID;
    uint8_t motorBig;
    uint8_t motorSmall;
    uint8_t pad[2];
} VobrinRumbleEvent;

typedef struct VobrinUserDataEvent {
    uint32_t id;  // the sender's message id
    // The text behind this key is terminated, so strlen gives its length; no length travels in the
    // event. Release it with VobrinFree.
    uint32_t key; // buffer key of the text
} VobrinUserDataEvent;

typedef struct VobrinStreamStatusEvent {
    int32_t status; // the host's code
    uint32_t stream;
} VobrinStreamStatusEvent;

// Type first, then the union at offset 4. Members start at that same offset, so reading the wrong
// one yields another event's numbers instead of an error.
typedef struct VobrinClientEvent {
    uint32_t type; // VobrinClientEventType; selects the member of u
    union {
        VobrinCursorEvent cursor;
        VobrinRumbleEvent rumble;
        VobrinUserDataEvent userData;
        VobrinStreamStatusEvent streamStatus;
    } u;
} VobrinClientEvent;

// Padded by the reserved word to 8 bytes, the same as VobrinUserDataEvent, which shares the union
// with it.
typedef struct VobrinGuestStateEvent {
    int32_t status; // end or failure code, 0 when none; the new state is guest.state
    uint32_t reserved;
} VobrinGuestStateEvent;

// Unlike a client event it carries a full guest record between type and union, so the union starts
// at 4 + 180 = 184 and the record ends at 192.
typedef struct VobrinHostEvent {
    uint32_t type; // VobrinHostEventType; selects the member of u
    VobrinGuest guest;
    union {
        VobrinGuestStateEvent guestState;
        VobrinUserDataEvent userData;
    } u;
} VobrinHostEvent;

// --- Library queries ---

typedef struct VobrinOutput {
    // The four edges are signed, since a display left of or above the main one can have negative
    // coordinates.
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    uint32_t reserved[2];
    char name[256];
    char adapterName[256];
    // The text to copy into VobrinHostVideoConfig.output to select this display; name is 256 bytes
    // long and would not fit there.
    char id[64];
    char adapterID[64];
} VobrinOutput;

typedef struct VobrinDecoder {
    // Unsigned here but signed in VobrinDecoderStatus and VobrinClientVideoConfig; the named
    // values 0 to 2 read the same either way.
    uint32_t index; // VobrinDecoderIndex
    uint32_t reserved[2];
    char name[16];
    uint8_t h265;
    uint8_t pad[3];
} VobrinDecoder;

// --- Callbacks (the opaque pointer is passed back unchanged) ---

typedef void (*VobrinLogCallback)(uint32_t level, const char *text, void *opaque);
// Receives the header and the plane data as two pointers. The function that polls for a frame
// takes this callback and the opaque value as arguments, so each call may use different ones.
typedef void (*VobrinFrameCallback)(const VobrinFrame *frame, const void *planes, void *opaque);
// pcm: 48 kHz stereo interleaved; frames: sample pairs.
typedef void (*VobrinAudioCallback)(const int16_t *pcm, uint32_t frames, void *opaque);
// false: skip drawing.
typedef bool (*VobrinPreRenderCallback)(void *opaque);
// What UnityGetRenderEventFunction hands to Unity.
typedef void (*VobrinRenderEventFunc)(int eventID);

// --- Enumerations ---

typedef enum VobrinStatus {
    // Zero is the plain success value. Codes above it are waits, progress and end reasons; codes
    // below it are errors.
    VOBRIN_OK = 0,
    VOBRIN_CONNECTING = 20,
    // Positive, so a test for negative results alone does not notice it. A polling loop has to
    // compare with this value to tell an empty wait from VOBRIN_OK.
    VOBRIN_TIMEOUT = 2000, // nothing arrived in time, or a send window is full
    VOBRIN_AUDIO_TIMEOUT = 6000,

    // Inside the media threads only; never returned by an export.
    VOBRIN_DECODE_NO_SLOT = 1000,
    VOBRIN_DECODE_MORE_DATA = 1001,
    VOBRIN_DECODE_REMAKE = 1003,
    VOBRIN_ENCODE_NO_OUTPUT = 10,

    // End codes of guests and attempts.
    VOBRIN_HOST_STOPPING = 4,
    // End codes share small numbers with VobrinGuestState: 8 is VOBRIN_NOT_APPROVED as a status
    // but VOBRIN_GUEST_DISCONNECTED as a state. Never compare a status with a state constant.
    VOBRIN_GUEST_KICKED = 5,
    VOBRIN_NO_ANSWER = 6,
    VOBRIN_NOT_APPROVED = 8,
    VOBRIN_OFFER_CANCELLED = 9,
    VOBRIN_HOST_FULL = 11,

    // The signalling service closed the connection with a reason.
    VOBRIN_CLOSED_HOST_NOT_FOUND = 99,
    VOBRIN_CLOSED_USER_UNCONFIRMED = 100,
    VOBRIN_CLOSED_NO_PERMISSION = 112,
    VOBRIN_CLOSED_ACCESSLINK_INVALID = 200,
    VOBRIN_CLOSED_ACCESSLINK_INACTIVE = 201,
    VOBRIN_CLOSED_ACCESSLINK_EXPIRED = 202,
    VOBRIN_CLOSED_ACCESSLINK_NOT_STARTED = 203,
    VOBRIN_CLOSED_ACCESSLINK_TEAM_INVALID = 204,

    // Single codes from here to -23 stand outside the families below, so match them by exact value
    // and not by range.
    VOBRIN_ERR_NOT_RUNNING = -3, // client not connected, host not running
    VOBRIN_ERR_BUSY = -4,
    VOBRIN_ERR_UNSUPPORTED = -5,
    VOBRIN_ERR_RENDER_SKIPPED = -6,

    VOBRIN_ERR_DECODER_INIT = -10,
    VOBRIN_ERR_DECODE = -14,
    VOBRIN_ERR_NO_USABLE_NAL = -16,
    VOBRIN_ERR_PIXEL_FORMAT = -18,
    VOBRIN_ERR_FRAME_TOO_LARGE = -19,
    VOBRIN_ERR_DECODER_KIND = -21,
    VOBRIN_ERR_FFMPEG_LIBRARY = -22,
    VOBRIN_ERR_FFMPEG_SYMBOL = -23,

    VOBRIN_ERR_SIGNAL_POLL = -3001,
    VOBRIN_ERR_SIGNAL_READ = -3002,
    VOBRIN_ERR_SIGNAL_SEND = -3003,
    VOBRIN_ERR_SIGNAL_PING = -3005,
    VOBRIN_ERR_SIGNAL_NO_PONG = -3006,
    VOBRIN_ERR_SIGNAL_PONG = -3007,
    VOBRIN_ERR_SIGNAL_SESSION_REFUSED = -3008,
    VOBRIN_ERR_SIGNAL_GOING_AWAY = -3009,

    VOBRIN_ERR_NAT_NO_PATH = -6023,
    VOBRIN_ERR_NAT_NO_REFLEXIVE = -6024,
    VOBRIN_ERR_NAT_UNAUTHENTICATED = -6025,
    VOBRIN_ERR_NAT_NO_CANDIDATE = -6033,
    VOBRIN_ERR_NAT_NO_PORT = -6112,
    // Named for signalling, yet -6101 falls in the connect family, [-6999, -6000], not in the
    // signal family, [-3999, -3000]. Sorting by range and sorting by name give different answers
    // here.
    VOBRIN_ERR_SIGNAL_CONNECT = -6101,
    VOBRIN_ERR_SIGNAL_CLOSED = -6105,
    VOBRIN_ERR_SIGNAL_INVALID_MSG = -6106,

    // One step beyond the connect family, whose lowest code is -6999. A test with just the upper
    // bound, code <= -6000, would wrongly take this one in.
    VOBRIN_ERR_NO_GL_CONTEXT = -7000,
    VOBRIN_ERR_SIGNAL_MALFORMED = -8000,
    VOBRIN_ERR_OPUS_INIT = -10000,
    VOBRIN_ERR_OPUS_DECODE = -10001,
    VOBRIN_ERR_OPUS_ENCODE = -10002,
    VOBRIN_ERR_MESSAGE_TOO_LARGE = -12011,
    VOBRIN_ERR_TRANSPORT_CLOSED = -12017,
    // Lies in the host family, [-13999, -13000], although its name resembles that of the source
    // family, which starts at -14000.
    VOBRIN_ERR_SOURCE_TOO_LARGE = -13009,
    VOBRIN_ERR_NO_GUEST = -13011,
    VOBRIN_ERR_GUEST_GOODBYE = -13014,
    VOBRIN_ERR_GUEST_NO_JOIN = -13015,
    VOBRIN_ERR_NO_NAL = -23000,
    VOBRIN_ERR_NOT_STUN = -34001,
    VOBRIN_ERR_VERSION = -36000,
    VOBRIN_ERR_PEER_VERSION = -36001,
    VOBRIN_ERR_UNITY_RENDERER = -38000,

    // Families: a code of a family lies in [base - 999, base].
    VOBRIN_ERR_SIGNAL_BASE = -3000,
    // To sort a code, test both ends: -6023 is no greater than -6000 and no less than -6999, so it
    // belongs here. -12011 passes the first test but fails the second.
    VOBRIN_ERR_CONNECT_BASE = -6000,
    VOBRIN_ERR_TRANSPORT_BASE = -12000,
    VOBRIN_ERR_HOST_BASE = -13000,
    VOBRIN_ERR_SOURCE_BASE = -14000,
    VOBRIN_ERR_ENCODER_BASE = -15000,
    VOBRIN_ERR_CRYPTO_BASE = -28000,
    VOBRIN_ERR_SCTP_BASE = -32000,
    VOBRIN_ERR_DTLS_BASE = -33000,

    // Minus the SSL error or errno.
    VOBRIN_ERR_SSL_BASE = -600000,
    // An errno of 60 becomes -800060. Test this base before the SSL one, because -800060 is also
    // below -600000 and would be taken for an SSL error.
    VOBRIN_ERR_SOCKET_BASE = -800000
} VobrinStatus;

// Bits, so that a mask selects several states.
typedef enum VobrinGuestState {
    // Each value is a separate power of two. The mask 2 | 4 = 6 asks VobrinHostGetGuests for
    // guests connecting or connected, and 31 for all five states.
    VOBRIN_GUEST_WAITING = 1,
    VOBRIN_GUEST_CONNECTING = 2,
    VOBRIN_GUEST_CONNECTED = 4,
    VOBRIN_GUEST_DISCONNECTED = 8,
    VOBRIN_GUEST_FAILED = 16
} VobrinGuestState;

// Plain alternatives, not bits, so compare them for equality. The last value needs more than 16
// bits, one reason to keep the mode in a 32-bit field.
typedef enum VobrinHostMode {
    VOBRIN_HOST_DESKTOP = 1,
    VOBRIN_HOST_GAME = 2,
    VOBRIN_HOST_VIEW_ONLY = 8675309 // guests approved at once, their input dropped
} VobrinHostMode;

// Selects the transport in VobrinClientConfig.protocol. Zero is not a named value, so a
// configuration that was merely cleared still needs this field set.
typedef enum VobrinProtocol {
    VOBRIN_PROTO_VUD = 1,
    VOBRIN_PROTO_SCTP = 2,
    VOBRIN_PROTO_UDP = 3
} VobrinProtocol;

// Raw is 0, so a cleared VobrinClientConfig selects it without further work.
typedef enum VobrinContainer {
    VOBRIN_CONTAINER_RAW = 0,
    VOBRIN_CONTAINER_MPEGTS = 1,
    VOBRIN_CONTAINER_FMP4 = 2
} VobrinContainer;

// Software decoding is 0 and thus what a zeroed video configuration asks for. New values must stay
// clear of these three, since applications store the numbers.
typedef enum VobrinDecoderIndex {
    VOBRIN_DECODER_SOFTWARE = 0,
    VOBRIN_DECODER_HARDWARE = 1,
    VOBRIN_DECODER_FFMPEG = 2
} VobrinDecoderIndex;

// The formats differ in how much colour they keep. With tightly packed rows, 1920 x 1080 takes
// 3110400 bytes as NV12 or I420, 4147200 as NV16 and 6220800 as I444. The numbering jumps from 3
// to 7, so do not use a format as an index into a compact table.
typedef enum VobrinColorFormat {
    VOBRIN_FORMAT_NV12 = 1,
    VOBRIN_FORMAT_I420 = 2,
    VOBRIN_FORMAT_NV16 = 3, // one Y plane, then one interleaved UV plane
    VOBRIN_FORMAT_I444 = 7
} VobrinColorFormat;

// Fixes the sample width for VobrinHostSubmitAudio: 4 bytes per sample for F32 and 2 for S16. A
// wrong value makes the buffer seem twice or half as long as it is.
typedef enum VobrinPCMFormat { VOBRIN_PCM_F32 = 1, VOBRIN_PCM_S16 = 2 } VobrinPCMFormat;

// A switch over these should ignore values it does not know. For cursor and user data events the
// handler also has to take the buffer that belongs to the key.
typedef enum VobrinClientEventType {
    VOBRIN_CLIENT_EVENT_CURSOR = 1,
    VOBRIN_CLIENT_EVENT_RUMBLE = 2,
    VOBRIN_CLIENT_EVENT_USER_DATA = 3,
    VOBRIN_CLIENT_EVENT_STREAM_BLOCKED = 4,
    VOBRIN_CLIENT_EVENT_STREAM_UNBLOCKED = 5,
    VOBRIN_CLIENT_EVENT_STREAM_STATUS = 6
} VobrinClientEventType;

// Shares the numbers 1 and 2 with the client event types but with other meanings, so do not run
// both kinds of event through one switch.
typedef enum VobrinHostEventType {
    VOBRIN_HOST_EVENT_GUEST_STATE = 1,
    VOBRIN_HOST_EVENT_USER_DATA = 2,
    VOBRIN_HOST_EVENT_INVALID_SESSION = 4
} VobrinHostEventType;

// The first eight values follow the order of the union members in VobrinMessage. VOBRIN_MSG_NONE
// has no member of its own, so u must not be read for it.
typedef enum VobrinMessageType {
    VOBRIN_MSG_KEYBOARD = 1,
    VOBRIN_MSG_MOUSE_BUTTON = 2,
    VOBRIN_MSG_MOUSE_WHEEL = 3,
    VOBRIN_MSG_MOUSE_MOTION = 4,
    VOBRIN_MSG_GAMEPAD_BUTTON = 5,
    VOBRIN_MSG_GAMEPAD_AXIS = 6,
    VOBRIN_MSG_GAMEPAD_UNPLUG = 7,
    VOBRIN_MSG_GAMEPAD_STATE = 8,
    VOBRIN_MSG_NONE = 9
} VobrinMessageType;

// Two levels with a gap between them; a log callback gets the level as a plain uint32_t.
typedef enum VobrinLogLevel { VOBRIN_LOG_INFO = 100, VOBRIN_LOG_ERROR = 105 } VobrinLogLevel;

// --- Library ---

VOBRIN_EXPORT int32_t VobrinInit(int32_t version, const VobrinConfig *config, const char *json,
                                 VobrinInstance **out);
// Ends what VobrinInit began. The pointer is dead afterwards, so stop other threads that poll with
// it before making this call.
VOBRIN_EXPORT void VobrinDestroy(VobrinInstance *instance);
VOBRIN_EXPORT void VobrinGetConfig(VobrinInstance *instance, VobrinConfig *out);
// Takes no instance, so it can be called before VobrinInit, and the one setting serves the whole
// library.
VOBRIN_EXPORT void VobrinSetLogCallback(VobrinLogCallback callback, void *opaque);
VOBRIN_EXPORT uint32_t VobrinVersion(void);
// Turns the key of an event into a pointer the caller owns from then on. The result can be null,
// for instance for a cursor event that has no image.
VOBRIN_EXPORT void *VobrinGetBuffer(VobrinInstance *instance, uint32_t key);
// Releases what this interface hands over: buffers from VobrinGetBuffer and guest lists. Do not
// use the application's own free or delete on them.
VOBRIN_EXPORT void VobrinFree(void *ptr);
VOBRIN_EXPORT int32_t VobrinGetOutputs(VobrinOutput *outputs, int32_t count);
VOBRIN_EXPORT int32_t VobrinGetDecoders(VobrinDecoder *decoders, int32_t count);

// --- Client ---

VOBRIN_EXPORT int32_t VobrinClientConnect(VobrinInstance *instance,
                                          const VobrinClientConfig *config, const char *sessionID,
                                          const char *peerID);
VOBRIN_EXPORT void VobrinClientDisconnect(VobrinInstance *instance);
VOBRIN_EXPORT int32_t VobrinClientGetStatus(VobrinInstance *instance, VobrinClientStatus *status);
// Returns the number of guests and stores a newly allocated list through the second argument.
// Start the pointer at null and pass it to VobrinFree afterwards, whatever the count.
VOBRIN_EXPORT uint32_t VobrinClientGetGuests(VobrinInstance *instance, VobrinGuest **guests);
VOBRIN_EXPORT int32_t VobrinClientSetConfig(VobrinInstance *instance,
                                            const VobrinClientConfig *config);
VOBRIN_EXPORT int32_t VobrinClientSetDimensions(VobrinInstance *instance, uint8_t stream,
                                                int32_t width, int32_t height, float scale);
VOBRIN_EXPORT int32_t VobrinClientSendMessage(VobrinInstance *instance, const VobrinMessage *msg);
VOBRIN_EXPORT int32_t VobrinClientPause(VobrinInstance *instance, uint8_t pauseVideo,
                                        uint8_t pauseAudio);
VOBRIN_EXPORT int32_t VobrinClientEnableStream(VobrinInstance *instance, uint8_t stream,
                                               uint8_t enable);
VOBRIN_EXPORT int32_t VobrinClientSendUserData(VobrinInstance *instance, int32_t id,
                                               const char *text);
VOBRIN_EXPORT int32_t VobrinClientPollFrame(VobrinInstance *instance, uint8_t stream,
                                            VobrinFrameCallback callback, int32_t timeout,
                                            void *opaque);
VOBRIN_EXPORT int32_t VobrinClientPollAudio(VobrinInstance *instance, VobrinAudioCallback callback,
                                            int32_t timeout, void *opaque);
// True means that an event was written to the record; on false leave the record alone. With a
// timeout of 0 it can be called in a loop until it returns false, which empties the queue without
// waiting.
VOBRIN_EXPORT bool VobrinClientPollEvents(VobrinInstance *instance, int32_t timeout,
                                          VobrinClientEvent *event);
// preRender may answer false to skip the drawing, and VOBRIN_ERR_RENDER_SKIPPED is the code that
// sets such a call apart from a failed one.
VOBRIN_EXPORT int32_t VobrinClientGLRenderFrame(VobrinInstance *instance, uint8_t stream,
                                                VobrinPreRenderCallback preRender, void *opaque,
                                                int32_t timeout);
// texture: address of the destination texture object.
VOBRIN_EXPORT int32_t VobrinClientMetalRenderFrame(VobrinInstance *instance, uint8_t stream,
                                                   void *commandQueue, void **texture,
                                                   VobrinPreRenderCallback preRender, void *opaque,
                                                   int32_t timeout);
VOBRIN_EXPORT void VobrinClientGLDestroy(VobrinInstance *instance, uint8_t stream);
// Direct3D is not available on this platform: both return VOBRIN_ERR_UNSUPPORTED.
VOBRIN_EXPORT int32_t VobrinClientD3D9RenderFrame(VobrinInstance *instance, uint8_t stream,
                                                  void *device, VobrinPreRenderCallback preRender,
                                                  void *opaque, int32_t timeout);
VOBRIN_EXPORT int32_t VobrinClientD3D11RenderFrame(VobrinInstance *instance, uint8_t stream,
                                                   void *device, void *context,
                                                   VobrinPreRenderCallback preRender, void *opaque,
                                                   int32_t timeout);

// --- Host ---

VOBRIN_EXPORT int32_t VobrinHostStart(VobrinInstance *instance, int32_t mode,
                                      const VobrinHostConfig *config, const char *sessionID);
VOBRIN_EXPORT void VobrinHostStop(VobrinInstance *instance);
VOBRIN_EXPORT void VobrinHostGetStatus(VobrinInstance *instance, VobrinHostStatus *status);
VOBRIN_EXPORT int32_t VobrinHostSetConfig(VobrinInstance *instance, const VobrinHostConfig *config,
                                          const char *sessionID);
VOBRIN_EXPORT int32_t VobrinHostSetPermissions(VobrinInstance *instance, uint32_t guestID,
                                               const VobrinPermissions *perms);
VOBRIN_EXPORT int32_t VobrinHostAllowGuest(VobrinInstance *instance, uint32_t guestID,
                                           bool approve);
VOBRIN_EXPORT int32_t VobrinHostKickGuest(VobrinInstance *instance, uint32_t guestID);
VOBRIN_EXPORT int32_t VobrinHostSendUserData(VobrinInstance *instance, uint32_t guestID,
                                             uint32_t id, const char *text);
VOBRIN_EXPORT uint32_t VobrinHostGetGuests(VobrinInstance *instance, uint32_t stateMask,
                                           VobrinGuest **guests);
// Delivers one input message together with the record of the guest who sent it, so the application
// can tell apart players using the same gamepad id. As with events, false means there was nothing
// to take.
VOBRIN_EXPORT bool VobrinHostPollInput(VobrinInstance *instance, int32_t timeout,
                                       VobrinGuest *guest, VobrinMessage *msg);
VOBRIN_EXPORT bool VobrinHostPollEvents(VobrinInstance *instance, int32_t timeout,
                                        VobrinHostEvent *event);
VOBRIN_EXPORT int32_t VobrinHostSubmitAudio(VobrinInstance *instance, uint32_t format,
                                            uint32_t sampleRate, const void *pcm, uint32_t frames);
VOBRIN_EXPORT int32_t VobrinHostSubmitCursor(VobrinInstance *instance, uint32_t stream,
                                             const VobrinCursor *cursor, const void *image);
VOBRIN_EXPORT int32_t VobrinHostSubmitRumble(VobrinInstance *instance, uint32_t guestID,
                                             uint32_t gamepadID, uint8_t motorBig,
                                             uint8_t motorSmall);
VOBRIN_EXPORT int32_t VobrinHostGLSubmitFrame(VobrinInstance *instance, uint32_t stream,
                                              uint32_t texture);
// Direct3D is not available on this platform: both return VOBRIN_ERR_UNSUPPORTED.
VOBRIN_EXPORT int32_t VobrinHostD3D9SubmitFrame(VobrinInstance *instance, uint32_t stream,
                                                void *device, void *surface);
VOBRIN_EXPORT int32_t VobrinHostD3D11SubmitFrame(VobrinInstance *instance, uint32_t stream,
                                                 void *device, void *context, void *texture);

// --- Unity native plug-in entry points ---

struct IUnityInterfaces;

// Unity finds this and the unload function by their exact names when it loads or unloads a native
// plug-in, so neither may be renamed.
VOBRIN_EXPORT void UnityPluginLoad(struct IUnityInterfaces *interfaces);
VOBRIN_EXPORT void UnityPluginUnload(void);
// texture: the native texture handle of pointer size (an OpenGL texture name here).
VOBRIN_EXPORT void UnitySubmitFrame(VobrinInstance *instance, void *texture);
// A script passes the returned pointer to Unity's plug-in event call, and Unity then runs the
// function on its render thread, where the graphics context is available.
VOBRIN_EXPORT VobrinRenderEventFunc UnityGetRenderEventFunction(void);

#ifdef __cplusplus
}
#endif

// --- Layout checks ---

#if defined(__cplusplus)
#define VOBRIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
// C11 made this keyword part of the language, and 201112L is the version number that standard
// defines.
#define VOBRIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
// C99 has no static assertion: a negative array size stops the build instead.
#define VOBRIN_STATIC_ASSERT_CAT2(a, b) a##b
// The extra step lets the arguments expand before ## joins them. Joined directly, each name would
// end in the literal text VOBRIN_STATIC_ASSERT_ID, and every check would declare the same typedef.
#define VOBRIN_STATIC_ASSERT_CAT(a, b) VOBRIN_STATIC_ASSERT_CAT2(a, b)
#ifdef __COUNTER__
// Grows with each use, so names stay distinct even when two checks land on the same line number of
// different headers.
#define VOBRIN_STATIC_ASSERT_ID __COUNTER__
#else
#define VOBRIN_STATIC_ASSERT_ID __LINE__
#endif
// A true condition declares an array type of 1 char, which takes no storage; a false one asks for
// -1 elements, which no compiler may accept.
#define VOBRIN_STATIC_ASSERT(cond, msg)                                                            \
    typedef char VOBRIN_STATIC_ASSERT_CAT(vobrin_static_assert_,                                   \
                                          VOBRIN_STATIC_ASSERT_ID)[(cond) ? 1 : -1]
#endif

// #type puts the record's name into the message, so a failed check reads "VobrinConfig size" and
// points straight to the culprit.
#define VOBRIN_CHECK_SIZE(type, n) VOBRIN_STATIC_ASSERT(sizeof(type) == (n), #type " size")
#define VOBRIN_CHECK_OFFSET(type, field, n)                                                        \
    VOBRIN_STATIC_ASSERT(offsetof(type, field) == (n), #type "." #field " offset")

VOBRIN_CHECK_SIZE(VobrinConfig, 12);
// The size alone would not notice two fields of equal width trading places, so the offsets are
// checked one by one.
VOBRIN_CHECK_OFFSET(VobrinConfig, upnp, 0);
VOBRIN_CHECK_OFFSET(VobrinConfig, clientPort, 4);
VOBRIN_CHECK_OFFSET(VobrinConfig, hostPort, 8);

VOBRIN_CHECK_SIZE(VobrinClientVideoConfig, 16);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, decoderIndex, 0);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, resolutionX, 4);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, resolutionY, 8);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, decoderOption, 12);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, h265, 13);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, ffmpeg, 14);
VOBRIN_CHECK_OFFSET(VobrinClientVideoConfig, pad, 15);

VOBRIN_CHECK_SIZE(VobrinClientConfig, 76);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, video[0], 0);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, video[1], 16);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, mediaContainer, 32);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, protocol, 36);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, secret, 40);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, pngCursor, 72);
VOBRIN_CHECK_OFFSET(VobrinClientConfig, pad, 73);

VOBRIN_CHECK_SIZE(VobrinPermissions, 4);
VOBRIN_CHECK_OFFSET(VobrinPermissions, gamepad, 0);
VOBRIN_CHECK_OFFSET(VobrinPermissions, keyboard, 1);
VOBRIN_CHECK_OFFSET(VobrinPermissions, mouse, 2);
VOBRIN_CHECK_OFFSET(VobrinPermissions, pad, 3);

VOBRIN_CHECK_SIZE(VobrinGuestMetrics, 32);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, packetsSent, 0);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, fastRTs, 4);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, slowRTs, 8);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, queuedFrames, 12);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, encodeLatency, 16);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, decodeLatency, 20);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, networkLatency, 24);
VOBRIN_CHECK_OFFSET(VobrinGuestMetrics, bitrate, 28);

VOBRIN_CHECK_SIZE(VobrinGuest, 180);
VOBRIN_CHECK_OFFSET(VobrinGuest, perms, 0);
VOBRIN_CHECK_OFFSET(VobrinGuest, metrics[0], 4);
// 4 + 32 = 36: the second metrics block follows the first without a gap, and 36 + 32 = 68 is where
// state begins.
VOBRIN_CHECK_OFFSET(VobrinGuest, metrics[1], 36);
VOBRIN_CHECK_OFFSET(VobrinGuest, state, 68);
VOBRIN_CHECK_OFFSET(VobrinGuest, id, 72);
VOBRIN_CHECK_OFFSET(VobrinGuest, userID, 76);
VOBRIN_CHECK_OFFSET(VobrinGuest, name, 80);
VOBRIN_CHECK_OFFSET(VobrinGuest, externalID, 112);
VOBRIN_CHECK_OFFSET(VobrinGuest, owner, 176);
VOBRIN_CHECK_OFFSET(VobrinGuest, pad, 177);

VOBRIN_CHECK_SIZE(VobrinDecoderStatus, 32);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, index, 0);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, width, 4);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, height, 8);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, name, 12);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, h265, 28);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, color444, 29);
VOBRIN_CHECK_OFFSET(VobrinDecoderStatus, pad, 30);

VOBRIN_CHECK_SIZE(VobrinClientStatus, 252);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, self, 0);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, decoder[0], 180);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, decoder[1], 212);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, hostMode, 244);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, networkFailure, 248);
VOBRIN_CHECK_OFFSET(VobrinClientStatus, pad, 249);

VOBRIN_CHECK_SIZE(VobrinHostVideoConfig, 84);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, resolutionX, 0);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, resolutionY, 4);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, fps, 8);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, encoderBitrate, 12);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, output, 16);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, option, 80);
VOBRIN_CHECK_OFFSET(VobrinHostVideoConfig, pad, 81);

VOBRIN_CHECK_SIZE(VobrinHostConfig, 1060);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, video[0], 0);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, video[1], 84);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, option1, 168);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, option2, 172);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, option3, 176);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, maxGuests, 180);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, name, 184);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, desc, 440);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, gameID, 952);
// 952 + 72 = 1024. The length of gameID keeps the integer after the secret aligned: 1024 + 32 =
// 1056, a multiple of 4.
VOBRIN_CHECK_OFFSET(VobrinHostConfig, secret, 1024);
VOBRIN_CHECK_OFFSET(VobrinHostConfig, publicGame, 1056);

VOBRIN_CHECK_SIZE(VobrinHostStatus, 1068);
VOBRIN_CHECK_OFFSET(VobrinHostStatus, config, 0);
VOBRIN_CHECK_OFFSET(VobrinHostStatus, numGuests, 1060);
VOBRIN_CHECK_OFFSET(VobrinHostStatus, running, 1064);
VOBRIN_CHECK_OFFSET(VobrinHostStatus, invalidSession, 1065);
VOBRIN_CHECK_OFFSET(VobrinHostStatus, pad, 1066);

VOBRIN_CHECK_SIZE(VobrinFrame, 24);
VOBRIN_CHECK_OFFSET(VobrinFrame, format, 0);
VOBRIN_CHECK_OFFSET(VobrinFrame, size, 4);
VOBRIN_CHECK_OFFSET(VobrinFrame, width, 8);
VOBRIN_CHECK_OFFSET(VobrinFrame, height, 12);
VOBRIN_CHECK_OFFSET(VobrinFrame, fullWidth, 16);
VOBRIN_CHECK_OFFSET(VobrinFrame, fullHeight, 20);

VOBRIN_CHECK_SIZE(VobrinCursor, 24);
VOBRIN_CHECK_OFFSET(VobrinCursor, size, 0);
VOBRIN_CHECK_OFFSET(VobrinCursor, positionX, 4);
VOBRIN_CHECK_OFFSET(VobrinCursor, positionY, 8);
VOBRIN_CHECK_OFFSET(VobrinCursor, width, 12);
VOBRIN_CHECK_OFFSET(VobrinCursor, height, 14);
VOBRIN_CHECK_OFFSET(VobrinCursor, hotX, 16);
VOBRIN_CHECK_OFFSET(VobrinCursor, hotY, 18);
VOBRIN_CHECK_OFFSET(VobrinCursor, modeUpdate, 20);
VOBRIN_CHECK_OFFSET(VobrinCursor, imageUpdate, 21);
VOBRIN_CHECK_OFFSET(VobrinCursor, hidden, 22);
VOBRIN_CHECK_OFFSET(VobrinCursor, stream, 23);

VOBRIN_CHECK_SIZE(VobrinMessage, 20);
VOBRIN_CHECK_OFFSET(VobrinMessage, type, 0);
VOBRIN_CHECK_OFFSET(VobrinMessage, u, 4);
// The null pointer is never followed: sizeof looks just at the type of its operand, and this is
// how to reach a union that has no name of its own.
VOBRIN_STATIC_ASSERT(sizeof(((VobrinMessage *)0)->u) == 16, "VobrinMessage.u size");
VOBRIN_CHECK_OFFSET(VobrinMessage, u.keyboard.code, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.keyboard.mod, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.keyboard.pressed, 12);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseButton.button, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseButton.pressed, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseWheel.x, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseWheel.y, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseMotion.x, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseMotion.y, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseMotion.relative, 12);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseMotion.scaleRelative, 13);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.mouseMotion.stream, 14);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadButton.id, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadButton.button, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadButton.pressed, 12);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadAxis.id, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadAxis.axis, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadAxis.value, 12);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadUnplug.id, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.id, 4);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.buttons, 8);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.thumbLX, 10);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.thumbLY, 12);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.thumbRX, 14);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.thumbRY, 16);
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.leftTrigger, 18);
// The last byte of the largest member: 19 + 1 = 20, which is exactly the size of the message.
VOBRIN_CHECK_OFFSET(VobrinMessage, u.gamepadState.rightTrigger, 19);
VOBRIN_CHECK_SIZE(VobrinKeyboardMessage, 12);
VOBRIN_CHECK_SIZE(VobrinMouseButtonMessage, 8);
VOBRIN_CHECK_SIZE(VobrinMouseWheelMessage, 8);
VOBRIN_CHECK_SIZE(VobrinMouseMotionMessage, 12);
VOBRIN_CHECK_SIZE(VobrinGamepadButtonMessage, 12);
VOBRIN_CHECK_SIZE(VobrinGamepadAxisMessage, 12);
VOBRIN_CHECK_SIZE(VobrinGamepadUnplugMessage, 4);
VOBRIN_CHECK_SIZE(VobrinGamepadStateMessage, 16);

VOBRIN_CHECK_SIZE(VobrinClientEvent, 32);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, type, 0);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u, 4);
VOBRIN_STATIC_ASSERT(sizeof(((VobrinClientEvent *)0)->u) == 28, "VobrinClientEvent.u size");
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.cursor.cursor, 4);
// 4 for the type plus 24 for the cursor record puts the key at 28, the last word of the event.
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.cursor.key, 28);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.rumble.gamepadID, 4);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.rumble.motorBig, 8);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.rumble.motorSmall, 9);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.userData.id, 4);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.userData.key, 8);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.streamStatus.status, 4);
VOBRIN_CHECK_OFFSET(VobrinClientEvent, u.streamStatus.stream, 8);
VOBRIN_CHECK_SIZE(VobrinCursorEvent, 28);
VOBRIN_CHECK_SIZE(VobrinRumbleEvent, 8);
VOBRIN_CHECK_SIZE(VobrinUserDataEvent, 8);
VOBRIN_CHECK_SIZE(VobrinStreamStatusEvent, 8);

VOBRIN_CHECK_SIZE(VobrinHostEvent, 192);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, type, 0);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, guest, 4);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, u, 184);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, u.guestState.status, 184);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, u.guestState.reserved, 188);
VOBRIN_CHECK_OFFSET(VobrinHostEvent, u.userData.id, 184);
// Offsets count from the start of the whole event: 184 for the union plus 4 for the id before the
// key.
VOBRIN_CHECK_OFFSET(VobrinHostEvent, u.userData.key, 188);
VOBRIN_CHECK_SIZE(VobrinGuestStateEvent, 8);

VOBRIN_CHECK_SIZE(VobrinOutput, 664);
VOBRIN_CHECK_OFFSET(VobrinOutput, left, 0);
VOBRIN_CHECK_OFFSET(VobrinOutput, top, 4);
VOBRIN_CHECK_OFFSET(VobrinOutput, right, 8);
VOBRIN_CHECK_OFFSET(VobrinOutput, bottom, 12);
VOBRIN_CHECK_OFFSET(VobrinOutput, reserved, 16);
VOBRIN_CHECK_OFFSET(VobrinOutput, name, 24);
VOBRIN_CHECK_OFFSET(VobrinOutput, adapterName, 280);
VOBRIN_CHECK_OFFSET(VobrinOutput, id, 536);
VOBRIN_CHECK_OFFSET(VobrinOutput, adapterID, 600);

VOBRIN_CHECK_SIZE(VobrinDecoder, 32);
VOBRIN_CHECK_OFFSET(VobrinDecoder, index, 0);
VOBRIN_CHECK_OFFSET(VobrinDecoder, reserved, 4);
VOBRIN_CHECK_OFFSET(VobrinDecoder, name, 12);
VOBRIN_CHECK_OFFSET(VobrinDecoder, h265, 28);
VOBRIN_CHECK_OFFSET(VobrinDecoder, pad, 29);

// Enumerations are 32-bit wherever they travel.
VOBRIN_CHECK_SIZE(VobrinStatus, 4);
// Some compiler options shrink an enumeration to the smallest type that holds its values, one byte
// in this case. The check stops such a build before it can disagree with the library.
VOBRIN_CHECK_SIZE(VobrinGuestState, 4);
VOBRIN_CHECK_SIZE(VobrinHostMode, 4);
VOBRIN_CHECK_SIZE(VobrinProtocol, 4);
VOBRIN_CHECK_SIZE(VobrinContainer, 4);
VOBRIN_CHECK_SIZE(VobrinDecoderIndex, 4);
VOBRIN_CHECK_SIZE(VobrinColorFormat, 4);
VOBRIN_CHECK_SIZE(VobrinPCMFormat, 4);
VOBRIN_CHECK_SIZE(VobrinClientEventType, 4);
VOBRIN_CHECK_SIZE(VobrinHostEventType, 4);
VOBRIN_CHECK_SIZE(VobrinMessageType, 4);
VOBRIN_CHECK_SIZE(VobrinLogLevel, 4);

#endif
