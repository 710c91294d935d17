// The public header as a C++ application sees it: field types, alignment, callback and export
// signatures (checked at compile time) and the values of the enumerations and status codes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "include/vobrin.h"

namespace {

// --- Field types: signedness and float-ness are part of the format too ---

#define FIELD(rec, field, T)                                                                       \
    static_assert(std::is_same_v<decltype(rec::field), T>, #rec "." #field " type")

// Each FIELD line is a compile-time check, so a changed type stops the build instead of failing a
// run. decltype names the member without needing an object, and is_same_v wants the exact type, so
// int32_t and uint32_t differ although both take 4 bytes.
FIELD(VobrinConfig, upnp, int32_t);
FIELD(VobrinConfig, clientPort, int32_t);
FIELD(VobrinConfig, hostPort, int32_t);
FIELD(VobrinClientVideoConfig, decoderIndex, int32_t);
FIELD(VobrinClientVideoConfig, resolutionX, int32_t);
FIELD(VobrinClientVideoConfig, resolutionY, int32_t);
// The switches are uint8_t rather than bool, which fixes their width at one byte for C and C++
// callers alike.
FIELD(VobrinClientVideoConfig, decoderOption, uint8_t);
FIELD(VobrinClientVideoConfig, h265, uint8_t);
FIELD(VobrinClientVideoConfig, ffmpeg, uint8_t);
// The array length is part of the type, so a change from 2 entries to 3 fails here even if the
// element stays the same.
FIELD(VobrinClientConfig, video, VobrinClientVideoConfig[2]);
FIELD(VobrinClientConfig, mediaContainer, int32_t);
FIELD(VobrinClientConfig, protocol, int32_t);
// The characters are stored in the record itself, not behind a pointer, so copying the record
// copies the text too.
FIELD(VobrinClientConfig, secret, char[32]);
FIELD(VobrinClientConfig, pngCursor, uint8_t);
// This record holds single bytes only, which is why the alignment check further down expects 1 for
// it and 4 for the others.
FIELD(VobrinPermissions, gamepad, uint8_t);
FIELD(VobrinPermissions, keyboard, uint8_t);
FIELD(VobrinPermissions, mouse, uint8_t);
FIELD(VobrinGuestMetrics, packetsSent, uint32_t);
FIELD(VobrinGuestMetrics, fastRTs, uint32_t);
FIELD(VobrinGuestMetrics, slowRTs, uint32_t);
FIELD(VobrinGuestMetrics, queuedFrames, uint32_t);
// The four floats are as wide as the four counters above. Exchanging float and uint32_t would keep
// each size and offset, so only a type check can notice it.
FIELD(VobrinGuestMetrics, encodeLatency, float);
FIELD(VobrinGuestMetrics, decodeLatency, float);
FIELD(VobrinGuestMetrics, networkLatency, float);
FIELD(VobrinGuestMetrics, bitrate, float);
// Taken in the listed order, the 3 permission bytes are padded to 4 and two 32-byte metrics
// records follow. That puts state at 68 and id at 72, the offset read at the end of the last test.
FIELD(VobrinGuest, perms, VobrinPermissions);
FIELD(VobrinGuest, metrics, VobrinGuestMetrics[2]);
FIELD(VobrinGuest, state, uint32_t);
FIELD(VobrinGuest, id, uint32_t);
FIELD(VobrinGuest, userID, uint32_t);
FIELD(VobrinGuest, name, char[32]);
FIELD(VobrinGuest, externalID, char[64]);
// One byte after the 64-character externalID, at offset 176. Padding to a multiple of 4 then gives
// the 180 bytes per guest that the array check relies on.
FIELD(VobrinGuest, owner, uint8_t);
// Signed here, while the index in VobrinDecoder is unsigned, so code that carries one into the
// other has to convert between the two.
FIELD(VobrinDecoderStatus, index, int32_t);
FIELD(VobrinDecoderStatus, width, uint32_t);
FIELD(VobrinDecoderStatus, height, uint32_t);
FIELD(VobrinDecoderStatus, name, char[16]);
FIELD(VobrinDecoderStatus, h265, uint8_t);
FIELD(VobrinDecoderStatus, color444, uint8_t);
// The guest record is embedded by value, so growing VobrinGuest moves every field placed after it
// here as well.
FIELD(VobrinClientStatus, self, VobrinGuest);
FIELD(VobrinClientStatus, decoder, VobrinDecoderStatus[2]);
FIELD(VobrinClientStatus, hostMode, uint32_t);
FIELD(VobrinClientStatus, networkFailure, uint8_t);
FIELD(VobrinHostVideoConfig, resolutionX, int32_t);
FIELD(VobrinHostVideoConfig, resolutionY, int32_t);
FIELD(VobrinHostVideoConfig, fps, int32_t);
FIELD(VobrinHostVideoConfig, encoderBitrate, int32_t);
FIELD(VobrinHostVideoConfig, output, char[64]);
FIELD(VobrinHostVideoConfig, option, uint8_t);
FIELD(VobrinHostConfig, video, VobrinHostVideoConfig[2]);
FIELD(VobrinHostConfig, option1, int32_t);
FIELD(VobrinHostConfig, option2, int32_t);
FIELD(VobrinHostConfig, option3, int32_t);
FIELD(VobrinHostConfig, maxGuests, int32_t);
// The four texts take 256, 512, 72 and 32 bytes inside the record. Changing a length shifts the
// fields behind it and breaks applications built with the old size.
FIELD(VobrinHostConfig, name, char[256]);
FIELD(VobrinHostConfig, desc, char[512]);
FIELD(VobrinHostConfig, gameID, char[72]);
FIELD(VobrinHostConfig, secret, char[32]);
// A full int32_t, unlike the one-byte switches in other records. Narrowing it would change which
// bytes a caller has to set.
FIELD(VobrinHostConfig, publicGame, int32_t);
// Holds the whole host configuration by value, so a change to VobrinHostConfig changes this
// record's layout too.
FIELD(VobrinHostStatus, config, VobrinHostConfig);
FIELD(VobrinHostStatus, numGuests, uint32_t);
FIELD(VobrinHostStatus, running, uint8_t);
FIELD(VobrinHostStatus, invalidSession, uint8_t);
FIELD(VobrinFrame, format, uint32_t);
FIELD(VobrinFrame, size, uint32_t);
FIELD(VobrinFrame, width, uint32_t);
FIELD(VobrinFrame, height, uint32_t);
FIELD(VobrinFrame, fullWidth, uint32_t);
FIELD(VobrinFrame, fullHeight, uint32_t);
FIELD(VobrinCursor, size, uint32_t);
// Positions are signed because a cursor can lie left of or above the origin. An unsigned field
// would turn -1 into 4,294,967,295.
FIELD(VobrinCursor, positionX, int32_t);
FIELD(VobrinCursor, positionY, int32_t);
// Four 16-bit fields follow the three 32-bit ones and fill bytes 12 to 19 without a gap. The byte
// checks in the last test depend on this.
FIELD(VobrinCursor, width, uint16_t);
FIELD(VobrinCursor, height, uint16_t);
FIELD(VobrinCursor, hotX, uint16_t);
FIELD(VobrinCursor, hotY, uint16_t);
FIELD(VobrinCursor, modeUpdate, uint8_t);
FIELD(VobrinCursor, imageUpdate, uint8_t);
FIELD(VobrinCursor, hidden, uint8_t);
// The last of four single bytes, at offset 23, which ends the record at 24 bytes with no padding.
FIELD(VobrinCursor, stream, uint8_t);
// The type selects which of the payload records below applies. They share one union, so only the
// member matching the type should be read.
FIELD(VobrinMessage, type, uint32_t);
FIELD(VobrinKeyboardMessage, code, uint32_t);
FIELD(VobrinKeyboardMessage, mod, uint32_t);
FIELD(VobrinKeyboardMessage, pressed, uint8_t);
FIELD(VobrinMouseButtonMessage, button, uint32_t);
FIELD(VobrinMouseButtonMessage, pressed, uint8_t);
// Wheel steps and motion deltas are signed because they run in both directions.
FIELD(VobrinMouseWheelMessage, x, int32_t);
FIELD(VobrinMouseWheelMessage, y, int32_t);
FIELD(VobrinMouseMotionMessage, x, int32_t);
FIELD(VobrinMouseMotionMessage, y, int32_t);
FIELD(VobrinMouseMotionMessage, relative, uint8_t);
FIELD(VobrinMouseMotionMessage, scaleRelative, uint8_t);
FIELD(VobrinMouseMotionMessage, stream, uint8_t);
FIELD(VobrinGamepadButtonMessage, id, uint32_t);
FIELD(VobrinGamepadButtonMessage, button, uint32_t);
FIELD(VobrinGamepadButtonMessage, pressed, uint8_t);
FIELD(VobrinGamepadAxisMessage, id, uint32_t);
FIELD(VobrinGamepadAxisMessage, axis, uint32_t);
// A signed 16-bit axis runs from -32768 to 32767, the same range as the thumb fields of the
// gamepad state record.
FIELD(VobrinGamepadAxisMessage, value, int16_t);
FIELD(VobrinGamepadUnplugMessage, id, uint32_t);
// The fields add up to 4 + 2 + 4 times 2 + 2 = 16 bytes with no gap. With the 4-byte type in
// front, that makes the 20 bytes of a whole message.
FIELD(VobrinGamepadStateMessage, id, uint32_t);
FIELD(VobrinGamepadStateMessage, buttons, uint16_t);
FIELD(VobrinGamepadStateMessage, thumbLX, int16_t);
FIELD(VobrinGamepadStateMessage, thumbLY, int16_t);
FIELD(VobrinGamepadStateMessage, thumbRX, int16_t);
FIELD(VobrinGamepadStateMessage, thumbRY, int16_t);
FIELD(VobrinGamepadStateMessage, leftTrigger, uint8_t);
FIELD(VobrinGamepadStateMessage, rightTrigger, uint8_t);
FIELD(VobrinClientEvent, type, uint32_t);
// The cursor record takes 24 bytes and the key comes right after it, so enlarging VobrinCursor
// would move the key.
FIELD(VobrinCursorEvent, cursor, VobrinCursor);
FIELD(VobrinCursorEvent, key, uint32_t);
FIELD(VobrinRumbleEvent, gamepadID, uint32_t);
FIELD(VobrinRumbleEvent, motorBig, uint8_t);
FIELD(VobrinRumbleEvent, motorSmall, uint8_t);
FIELD(VobrinUserDataEvent, id, uint32_t);
FIELD(VobrinUserDataEvent, key, uint32_t);
// Signed because status codes can be negative. An unsigned field would make an error look like a
// large positive code.
FIELD(VobrinStreamStatusEvent, status, int32_t);
FIELD(VobrinStreamStatusEvent, stream, uint32_t);
FIELD(VobrinHostEvent, type, uint32_t);
// The guest follows the 4-byte type, so it fills bytes 4 to 183 and the per-type fields begin at
// 184.
FIELD(VobrinHostEvent, guest, VobrinGuest);
FIELD(VobrinGuestStateEvent, status, int32_t);
// The four edges are signed, since an output placed left of or above the main one has negative
// coordinates.
FIELD(VobrinOutput, left, int32_t);
FIELD(VobrinOutput, top, int32_t);
FIELD(VobrinOutput, right, int32_t);
FIELD(VobrinOutput, bottom, int32_t);
// The reserved words hold the place of 8 bytes. Removing them would move the names and IDs that
// follow.
FIELD(VobrinOutput, reserved, uint32_t[2]);
FIELD(VobrinOutput, name, char[256]);
FIELD(VobrinOutput, adapterName, char[256]);
FIELD(VobrinOutput, id, char[64]);
FIELD(VobrinOutput, adapterID, char[64]);
FIELD(VobrinDecoder, index, uint32_t);
FIELD(VobrinDecoder, reserved, uint32_t[2]);
FIELD(VobrinDecoder, name, char[16]);
FIELD(VobrinDecoder, h265, uint8_t);

#undef FIELD

// --- Records are plain data with natural alignment (4, or 1 for byte-only records) ---

template <typename T, size_t A> constexpr bool plain() {
    // Standard layout lets C and C++ agree on the offsets, and trivial copying makes memcpy of a
    // record valid. The alignment is compared exactly, so a stricter one fails as well as a looser
    // one.
    return std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T> && alignof(T) == A;
}
// An alignment of 4 also rules out pointers and 64-bit integers in these records on 64-bit
// platforms, where such a member would raise the alignment to 8 and could add padding.
static_assert(plain<VobrinConfig, 4>() && plain<VobrinClientVideoConfig, 4>() &&
              plain<VobrinClientConfig, 4>() && plain<VobrinPermissions, 1>() &&
              plain<VobrinGuestMetrics, 4>() && plain<VobrinGuest, 4>() &&
              plain<VobrinDecoderStatus, 4>() && plain<VobrinClientStatus, 4>() &&
              plain<VobrinHostVideoConfig, 4>() && plain<VobrinHostConfig, 4>() &&
              plain<VobrinHostStatus, 4>() && plain<VobrinFrame, 4>() && plain<VobrinCursor, 4>() &&
              plain<VobrinMessage, 4>() && plain<VobrinClientEvent, 4>() &&
              plain<VobrinHostEvent, 4>() && plain<VobrinOutput, 4>() && plain<VobrinDecoder, 4>());

// --- Callback types ---

static_assert(std::is_same_v<VobrinLogCallback, void (*)(uint32_t, const char *, void *)>);
// Function types are compared whole, so dropping the const from a pointer parameter counts as a
// different callback. Existing application callbacks would then no longer convert to it.
static_assert(
    std::is_same_v<VobrinFrameCallback, void (*)(const VobrinFrame *, const void *, void *)>);
static_assert(std::is_same_v<VobrinAudioCallback, void (*)(const int16_t *, uint32_t, void *)>);
// This callback returns a bool where the others return nothing, so one written as void can't be
// passed in its place.
static_assert(std::is_same_v<VobrinPreRenderCallback, bool (*)(void *)>);

// --- Exported functions: unmangled, with the argument and result types the interface gives ---

#define EXPORT(fn, ...) static_assert(std::is_same_v<decltype(&fn), __VA_ARGS__>, #fn " signature")

using Inst = VobrinInstance *;
using PreRender = VobrinPreRenderCallback;
// The macro is variadic because a function-pointer type contains commas, which would otherwise
// split it into several arguments. In C++17 noexcept is part of a function's type too, so adding
// it to an export would fail its check.
EXPORT(VobrinInit, int32_t (*)(int32_t, const VobrinConfig *, const char *, VobrinInstance **));
EXPORT(VobrinDestroy, void (*)(Inst));
EXPORT(VobrinGetConfig, void (*)(Inst, VobrinConfig *));
EXPORT(VobrinSetLogCallback, void (*)(VobrinLogCallback, void *));
EXPORT(VobrinVersion, uint32_t (*)());
EXPORT(VobrinGetBuffer, void *(*)(Inst, uint32_t));
EXPORT(VobrinFree, void (*)(void *));
// This call and the decoder one below return a signed int32_t, whereas the two guest queries
// return uint32_t. Callers must not treat those results alike.
EXPORT(VobrinGetOutputs, int32_t (*)(VobrinOutput *, int32_t));
EXPORT(VobrinGetDecoders, int32_t (*)(VobrinDecoder *, int32_t));
EXPORT(VobrinClientConnect,
       int32_t (*)(Inst, const VobrinClientConfig *, const char *, const char *));
EXPORT(VobrinClientDisconnect, void (*)(Inst));
EXPORT(VobrinClientGetStatus, int32_t (*)(Inst, VobrinClientStatus *));
// Takes a pointer to a pointer, so the function sets the caller's array pointer instead of filling
// an array that the caller supplies.
EXPORT(VobrinClientGetGuests, uint32_t (*)(Inst, VobrinGuest **));
EXPORT(VobrinClientSetConfig, int32_t (*)(Inst, const VobrinClientConfig *));
// The stream is passed as uint8_t here and in the other per-stream client calls, so a wider
// argument is cut to its low byte: 256 would arrive as 0.
EXPORT(VobrinClientSetDimensions, int32_t (*)(Inst, uint8_t, int32_t, int32_t, float));
EXPORT(VobrinClientSendMessage, int32_t (*)(Inst, const VobrinMessage *));
EXPORT(VobrinClientPause, int32_t (*)(Inst, uint8_t, uint8_t));
EXPORT(VobrinClientEnableStream, int32_t (*)(Inst, uint8_t, uint8_t));
// The first number is an int32_t here, but the host's counterpart takes two uint32_t values. The
// checks keep the signatures apart instead of treating them as interchangeable.
EXPORT(VobrinClientSendUserData, int32_t (*)(Inst, int32_t, const char *));
EXPORT(VobrinClientPollFrame, int32_t (*)(Inst, uint8_t, VobrinFrameCallback, int32_t, void *));
EXPORT(VobrinClientPollAudio, int32_t (*)(Inst, VobrinAudioCallback, int32_t, void *));
// Returns bool, not a status code, so the result must not be compared with VOBRIN_OK: that is 0,
// and 0 is false here.
EXPORT(VobrinClientPollEvents, bool (*)(Inst, int32_t, VobrinClientEvent *));
EXPORT(VobrinClientGLRenderFrame, int32_t (*)(Inst, uint8_t, PreRender, void *, int32_t));
// Graphics objects cross the interface as void *, so these checks name no Metal or Direct3D type.
// The compiler can't notice swapped arguments of that kind, so callers have to keep the order.
EXPORT(VobrinClientMetalRenderFrame,
       int32_t (*)(Inst, uint8_t, void *, void **, PreRender, void *, int32_t));
EXPORT(VobrinClientGLDestroy, void (*)(Inst, uint8_t));
EXPORT(VobrinClientD3D9RenderFrame, int32_t (*)(Inst, uint8_t, void *, PreRender, void *, int32_t));
EXPORT(VobrinClientD3D11RenderFrame,
       int32_t (*)(Inst, uint8_t, void *, void *, PreRender, void *, int32_t));
EXPORT(VobrinHostStart, int32_t (*)(Inst, int32_t, const VobrinHostConfig *, const char *));
EXPORT(VobrinHostStop, void (*)(Inst));
EXPORT(VobrinHostGetStatus, void (*)(Inst, VobrinHostStatus *));
EXPORT(VobrinHostSetConfig, int32_t (*)(Inst, const VobrinHostConfig *, const char *));
EXPORT(VobrinHostSetPermissions, int32_t (*)(Inst, uint32_t, const VobrinPermissions *));
// bool and uint8_t are both one byte on common platforms but distinct types, so replacing one with
// the other fails the check.
EXPORT(VobrinHostAllowGuest, int32_t (*)(Inst, uint32_t, bool));
EXPORT(VobrinHostKickGuest, int32_t (*)(Inst, uint32_t));
EXPORT(VobrinHostSendUserData, int32_t (*)(Inst, uint32_t, uint32_t, const char *));
EXPORT(VobrinHostGetGuests, uint32_t (*)(Inst, uint32_t, VobrinGuest **));
// Has two output records, the guest and its message, where the event poll below fills a single
// record that already contains the guest.
EXPORT(VobrinHostPollInput, bool (*)(Inst, int32_t, VobrinGuest *, VobrinMessage *));
EXPORT(VobrinHostPollEvents, bool (*)(Inst, int32_t, VobrinHostEvent *));
EXPORT(VobrinHostSubmitAudio, int32_t (*)(Inst, uint32_t, uint32_t, const void *, uint32_t));
EXPORT(VobrinHostSubmitCursor, int32_t (*)(Inst, uint32_t, const VobrinCursor *, const void *));
EXPORT(VobrinHostSubmitRumble, int32_t (*)(Inst, uint32_t, uint32_t, uint8_t, uint8_t));
EXPORT(VobrinHostGLSubmitFrame, int32_t (*)(Inst, uint32_t, uint32_t));
EXPORT(VobrinHostD3D9SubmitFrame, int32_t (*)(Inst, uint32_t, void *, void *));
EXPORT(VobrinHostD3D11SubmitFrame, int32_t (*)(Inst, uint32_t, void *, void *, void *));
// The interface type appears only behind a pointer, so a forward declaration of it is enough for
// this check.
EXPORT(UnityPluginLoad, void (*)(IUnityInterfaces *));
EXPORT(UnityPluginUnload, void (*)());
EXPORT(UnitySubmitFrame, void (*)(Inst, void *));
// Returns a function pointer, not a result code: the caller receives the function and runs it
// later.
EXPORT(UnityGetRenderEventFunction, VobrinRenderEventFunc (*)());

#undef EXPORT

// --- Values ---

struct Value {
    // Printed when a row fails, since the numbers alone wouldn't say which constant is wrong.
    const char *name;
    // long long holds each int32_t and uint32_t value unchanged, so negative codes and large
    // unsigned ones can share one table.
    long long actual;
    long long expected;
};
// The # operator turns the argument into text before it is expanded, so the name survives even if
// the constant is itself a macro. The cast brings enumerators of different types to one type for
// the table.
#define V(name, expected)                                                                          \
    { #name, static_cast < long long>(name), expected }

// The expected numbers are written out, because an application keeps the values it was compiled
// with. Renumbering an enumeration would compile everywhere and still break it. Several sequences
// have gaps, such as I444 at 7 and the host events 1, 2, 4, so inserting or sorting entries must
// not shift them. The guest states are powers of two and can be combined as bits.
TEST(VobrinHeader, EnumerationValues) {
    const Value values[] = {
        V(VOBRIN_GUEST_WAITING, 1),
        V(VOBRIN_GUEST_CONNECTING, 2),
        V(VOBRIN_GUEST_CONNECTED, 4),
        V(VOBRIN_GUEST_DISCONNECTED, 8),
        V(VOBRIN_GUEST_FAILED, 16),
        V(VOBRIN_HOST_DESKTOP, 1),
        V(VOBRIN_HOST_GAME, 2),
        V(VOBRIN_HOST_VIEW_ONLY, 8675309),
        V(VOBRIN_PROTO_VUD, 1),
        V(VOBRIN_PROTO_SCTP, 2),
        V(VOBRIN_PROTO_UDP, 3),
        V(VOBRIN_CONTAINER_RAW, 0),
        V(VOBRIN_CONTAINER_MPEGTS, 1),
        V(VOBRIN_CONTAINER_FMP4, 2),
        V(VOBRIN_DECODER_SOFTWARE, 0),
        V(VOBRIN_DECODER_HARDWARE, 1),
        V(VOBRIN_DECODER_FFMPEG, 2),
        V(VOBRIN_FORMAT_NV12, 1),
        V(VOBRIN_FORMAT_I420, 2),
        V(VOBRIN_FORMAT_NV16, 3),
        V(VOBRIN_FORMAT_I444, 7),
        V(VOBRIN_PCM_F32, 1),
        V(VOBRIN_PCM_S16, 2),
        V(VOBRIN_CLIENT_EVENT_CURSOR, 1),
        V(VOBRIN_CLIENT_EVENT_RUMBLE, 2),
        V(VOBRIN_CLIENT_EVENT_USER_DATA, 3),
        V(VOBRIN_CLIENT_EVENT_STREAM_BLOCKED, 4),
        V(VOBRIN_CLIENT_EVENT_STREAM_UNBLOCKED, 5),
        V(VOBRIN_CLIENT_EVENT_STREAM_STATUS, 6),
        V(VOBRIN_HOST_EVENT_GUEST_STATE, 1),
        V(VOBRIN_HOST_EVENT_USER_DATA, 2),
        V(VOBRIN_HOST_EVENT_INVALID_SESSION, 4),
        V(VOBRIN_MSG_KEYBOARD, 1),
        V(VOBRIN_MSG_MOUSE_BUTTON, 2),
        V(VOBRIN_MSG_MOUSE_WHEEL, 3),
        V(VOBRIN_MSG_MOUSE_MOTION, 4),
        V(VOBRIN_MSG_GAMEPAD_BUTTON, 5),
        V(VOBRIN_MSG_GAMEPAD_AXIS, 6),
        V(VOBRIN_MSG_GAMEPAD_UNPLUG, 7),
        V(VOBRIN_MSG_GAMEPAD_STATE, 8),
        V(VOBRIN_MSG_NONE, 9),
        V(VOBRIN_LOG_INFO, 100),
        V(VOBRIN_LOG_ERROR, 105),
    };
    // EXPECT_EQ carries on after a failure, so one run lists all the constants that differ.
    for (const Value &v : values)
        EXPECT_EQ(v.actual, v.expected) << v.name;
}

// Zero is success, the VOBRIN_ERR_ names are negative, and the remaining names are positive.
// Callers can tell an error by its sign, so a new code has to go on the right side of zero. Rows
// are compared only with their own expected number, so two names sharing one value would pass
// unnoticed.
TEST(VobrinHeader, StatusCodes) {
    const Value values[] = {
        V(VOBRIN_OK, 0),
        V(VOBRIN_CONNECTING, 20),
        V(VOBRIN_TIMEOUT, 2000),
        V(VOBRIN_AUDIO_TIMEOUT, 6000),
        V(VOBRIN_DECODE_NO_SLOT, 1000),
        V(VOBRIN_DECODE_MORE_DATA, 1001),
        V(VOBRIN_DECODE_REMAKE, 1003),
        V(VOBRIN_ENCODE_NO_OUTPUT, 10),
        V(VOBRIN_HOST_STOPPING, 4),
        V(VOBRIN_GUEST_KICKED, 5),
        V(VOBRIN_NO_ANSWER, 6),
        V(VOBRIN_NOT_APPROVED, 8),
        V(VOBRIN_OFFER_CANCELLED, 9),
        V(VOBRIN_HOST_FULL, 11),
        V(VOBRIN_CLOSED_HOST_NOT_FOUND, 99),
        V(VOBRIN_CLOSED_USER_UNCONFIRMED, 100),
        V(VOBRIN_CLOSED_NO_PERMISSION, 112),
        V(VOBRIN_CLOSED_ACCESSLINK_INVALID, 200),
        V(VOBRIN_CLOSED_ACCESSLINK_INACTIVE, 201),
        V(VOBRIN_CLOSED_ACCESSLINK_EXPIRED, 202),
        V(VOBRIN_CLOSED_ACCESSLINK_NOT_STARTED, 203),
        V(VOBRIN_CLOSED_ACCESSLINK_TEAM_INVALID, 204),
        V(VOBRIN_ERR_NOT_RUNNING, -3),
        V(VOBRIN_ERR_BUSY, -4),
        V(VOBRIN_ERR_UNSUPPORTED, -5),
        V(VOBRIN_ERR_RENDER_SKIPPED, -6),
        V(VOBRIN_ERR_DECODER_INIT, -10),
        V(VOBRIN_ERR_DECODE, -14),
        V(VOBRIN_ERR_NO_USABLE_NAL, -16),
        V(VOBRIN_ERR_PIXEL_FORMAT, -18),
        V(VOBRIN_ERR_FRAME_TOO_LARGE, -19),
        V(VOBRIN_ERR_DECODER_KIND, -21),
        V(VOBRIN_ERR_FFMPEG_LIBRARY, -22),
        V(VOBRIN_ERR_FFMPEG_SYMBOL, -23),
        V(VOBRIN_ERR_SIGNAL_POLL, -3001),
        V(VOBRIN_ERR_SIGNAL_READ, -3002),
        V(VOBRIN_ERR_SIGNAL_SEND, -3003),
        V(VOBRIN_ERR_SIGNAL_PING, -3005),
        V(VOBRIN_ERR_SIGNAL_NO_PONG, -3006),
        V(VOBRIN_ERR_SIGNAL_PONG, -3007),
        V(VOBRIN_ERR_SIGNAL_SESSION_REFUSED, -3008),
        V(VOBRIN_ERR_SIGNAL_GOING_AWAY, -3009),
        V(VOBRIN_ERR_NAT_NO_PATH, -6023),
        V(VOBRIN_ERR_NAT_NO_REFLEXIVE, -6024),
        V(VOBRIN_ERR_NAT_UNAUTHENTICATED, -6025),
        V(VOBRIN_ERR_NAT_NO_CANDIDATE, -6033),
        V(VOBRIN_ERR_NAT_NO_PORT, -6112),
        V(VOBRIN_ERR_SIGNAL_CONNECT, -6101),
        V(VOBRIN_ERR_SIGNAL_CLOSED, -6105),
        V(VOBRIN_ERR_SIGNAL_INVALID_MSG, -6106),
        V(VOBRIN_ERR_NO_GL_CONTEXT, -7000),
        V(VOBRIN_ERR_SIGNAL_MALFORMED, -8000),
        V(VOBRIN_ERR_OPUS_INIT, -10000),
        V(VOBRIN_ERR_OPUS_DECODE, -10001),
        V(VOBRIN_ERR_OPUS_ENCODE, -10002),
        V(VOBRIN_ERR_MESSAGE_TOO_LARGE, -12011),
        V(VOBRIN_ERR_TRANSPORT_CLOSED, -12017),
        V(VOBRIN_ERR_SOURCE_TOO_LARGE, -13009),
        V(VOBRIN_ERR_NO_GUEST, -13011),
        V(VOBRIN_ERR_GUEST_GOODBYE, -13014),
        V(VOBRIN_ERR_GUEST_NO_JOIN, -13015),
        V(VOBRIN_ERR_NO_NAL, -23000),
        V(VOBRIN_ERR_NOT_STUN, -34001),
        V(VOBRIN_ERR_VERSION, -36000),
        V(VOBRIN_ERR_PEER_VERSION, -36001),
        V(VOBRIN_ERR_UNITY_RENDERER, -38000),
        V(VOBRIN_ERR_SIGNAL_BASE, -3000),
        V(VOBRIN_ERR_CONNECT_BASE, -6000),
        V(VOBRIN_ERR_TRANSPORT_BASE, -12000),
        V(VOBRIN_ERR_HOST_BASE, -13000),
        V(VOBRIN_ERR_SOURCE_BASE, -14000),
        V(VOBRIN_ERR_ENCODER_BASE, -15000),
        V(VOBRIN_ERR_CRYPTO_BASE, -28000),
        V(VOBRIN_ERR_SCTP_BASE, -32000),
        V(VOBRIN_ERR_DTLS_BASE, -33000),
        V(VOBRIN_ERR_SSL_BASE, -600000),
        V(VOBRIN_ERR_SOCKET_BASE, -800000),
    };
    for (const Value &v : values)
        EXPECT_EQ(v.actual, v.expected) << v.name;
}

#undef V

// Status codes travel as int32 in records and results; an enumeration value must survive that
// round trip, negative codes included.
TEST(VobrinHeader, StatusCodesFitSignedRecordFields) {
    VobrinStreamStatusEvent ev{};
    // A base code leaves room for a detail value, which is subtracted so that the result stays
    // negative: -800000 - 111 gives -800111. That is far outside 16 bits but well within 32.
    ev.status = VOBRIN_ERR_SOCKET_BASE - 111;
    EXPECT_EQ(ev.status, -800111);
    VobrinHostEvent hev{};
    hev.u.guestState.status = VOBRIN_ERR_GUEST_GOODBYE;
    int32_t raw;
    // The offset is 4 bytes of type plus 180 of guest. Copying the bytes out avoids reading
    // through a cast pointer of another type, which the aliasing rules forbid.
    memcpy(&raw, reinterpret_cast<const unsigned char *>(&hev) + 184, sizeof raw);
    EXPECT_EQ(raw, -13014);
}

// Byte images of records as the application and the wire-facing code exchange them.
TEST(VobrinHeader, RecordsAreLittleEndianWithoutHiddenBytes) {
    VobrinMessage msg;
    // Filled with a non-zero pattern first, so a gap between the type and the payload would keep
    // 0xAB and fail the comparison.
    memset(&msg, 0xAB, sizeof msg);
    msg.type = VOBRIN_MSG_MOUSE_MOTION;
    // Clears the payload alone, because the five bytes behind the motion fields are never assigned
    // and have to compare as zero.
    memset(&msg.u, 0, sizeof msg.u);
    // -2 is stored as FE FF FF FF, and the next value, 0x01020304, as 04 03 02 01. Both show the
    // low byte first, and the first also shows two's complement.
    msg.u.mouseMotion.x = -2;
    msg.u.mouseMotion.y = 0x01020304;
    msg.u.mouseMotion.relative = 1;
    msg.u.mouseMotion.scaleRelative = 1;
    msg.u.mouseMotion.stream = 1;
    // Type, x and y take 12 bytes and the three switches bring it to 15. The last five are the
    // unused rest of the 16-byte payload.
    const unsigned char want[20] = {4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3,
                                    2, 1, 1, 1, 1,    0,    0,    0,    0, 0};
    EXPECT_EQ(memcmp(&msg, want, sizeof want), 0);

    VobrinCursor cur{};
    cur.size = 64;
    // The two digits of each value differ, so a swapped byte order can't pass: 0x0102 has to
    // appear as 02 and then 01 at offset 12.
    cur.width = 0x0102;
    cur.hotY = 0x0304;
    cur.stream = 1;
    const auto *b = reinterpret_cast<const unsigned char *>(&cur);
    EXPECT_EQ(b[0], 64);
    EXPECT_EQ(b[12], 0x02);
    EXPECT_EQ(b[13], 0x01);
    // hotY sits at 18, after three 4-byte and three 2-byte fields: 12 + 6.
    EXPECT_EQ(b[18], 0x04);
    EXPECT_EQ(b[19], 0x03);
    EXPECT_EQ(b[23], 1);

    // An array of guests as VobrinHostGetGuests hands it out: 180 bytes per record.
    VobrinGuest guests[2]{};
    // Only the second record is changed. A wrong stride would land on another field or on zeroed
    // bytes and not read 7.
    guests[1].id = 7;
    uint32_t id;
    // 180 skips the first guest and 72 reaches the id in the second, which is byte 252 of the
    // array. An application that steps through the array with its own record size depends on the
    // same stride.
    memcpy(&id, reinterpret_cast<const unsigned char *>(guests) + 180 + 72, sizeof id);
    EXPECT_EQ(id, 7u);
}

} // namespace
