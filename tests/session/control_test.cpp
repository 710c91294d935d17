// Control messages: the bytes each builder writes, the decoder's rules on exact-size messages
// (so that ASan catches any read outside one), the JSON payloads, and whole messages over real
// VUD and SCTP-over-DTLS pairs.
#include "session/control.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/system.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "../peer/sctpx_fixture.h"
#include "../peer/vud_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the two parts of a control_out into the one byte run a receiver sees. A message without a
// body has a null body pointer, so only the head counts then, whatever body_len says.
Bytes flatten(const control_out &m) {
    Bytes b(m.head, m.head + m.head_len);
    if (m.body != nullptr) b.insert(b.end(), m.body, m.body + m.body_len);
    return b;
}

// Builds the expected 13-byte header by hand instead of through the code under test: words A, B
// and C big-endian at offsets 0, 4 and 8, then the type as the last byte, at offset 12.
Bytes header(uint8_t type, uint32_t a, uint32_t b, uint32_t c) {
    Bytes h(13);
    zvk_store_be32(h.data(), a);
    zvk_store_be32(h.data() + 4, b);
    zvk_store_be32(h.data() + 8, c);
    h[12] = type;
    return h;
}

// The left operand is taken by value and grown, so header(...) + x + y chains without changing a
// caller's vector.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Appends by the string's length, not up to a NUL. Callers therefore write std::string("abc", 4)
// when the terminator belongs to the payload and std::string("abc", 3) when it does not.
Bytes operator+(Bytes a, const std::string &s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

// A message in a heap block of exactly its size, decoded; pointers in `in` lead into `block`.
struct Decoded {
    // Owns the bytes that `in` points into. Returning or moving a Decoded hands over the same heap
    // block, so those pointers stay valid for as long as the Decoded lives, and no longer.
    std::unique_ptr<uint8_t[]> block;
    control_in in{};
    bool ok = false;
};

Decoded decode(control_dir dir, const Bytes &msg) {
    Decoded d;
    // An empty message still gets a one-byte block, so the decoder is handed a real pointer with
    // length 0. The copy below is skipped then, because data() of an empty vector may be null.
    d.block.reset(new uint8_t[msg.size() ? msg.size() : 1]);
    if (!msg.empty()) memcpy(d.block.get(), msg.data(), msg.size());
    d.ok = control_decode(dir, d.block.get(), static_cast<uint32_t>(msg.size()), &d.in);
    return d;
}

// --- Bytes on the wire ---

TEST(ControlBytes, GoldenMessages) {
    // Each value shows its width, sign and byte order in the expected bytes: 0xA1B2 gives A1 B2,
    // -2 gives FF FE, 300 gives 01 2C and -32768 gives 80 00. Three zero bytes after the 13-byte
    // header bring the fields to offset 16, and 16 + 12 makes 28.
    const control_gamepad pad{0xA1B2, -2, 300, -32768, 32767, 7, 255};
    // The extra 0x0100 puts a bit in the high byte of the flags, so the expected 01 02 proves that
    // both bytes are written, high byte first. The layout is 13 header bytes, 3 zeros, a 4-byte
    // size and seven 2-byte fields, 34 in all, then the image.
    const control_cursor cursor{3, 32, 24, -5, 600, 4, 9, CONTROL_CURSOR_NEW_IMAGE | 0x0100};
    const uint8_t image[3] = {0xAA, 0xBB, 0xCC};
    // Motion with a stream packs two values into each word. For stream 1, relative, A is 1 | 1 <<
    // 1 = 3, and B holds y in its high half and x in its low half: 200 * 65536 + 100. Negative
    // words are two's complement, so -13015 becomes FFFFCD29.
    const struct {
        const char *what;
        control_out msg;
        Bytes expect;
    } cases[] = {
        {"user data abc", control_user_data(77, "abc"),
         header(17, 4, 77, 0) + std::string("abc", 4)},
        {"client goodbye", control_goodbye(0), Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}},
        {"host goodbye, signed code", control_goodbye(-13015), header(10, 0xFFFFCD29, 0, 0)},
        {"motion, stream 1, relative", control_mouse_motion_stream(true, 1, 100, 200),
         header(26, 3, 200 * 65536 + 100, 0)},
        {"motion, stream 0", control_mouse_motion(false, -1, 20), header(3, 0, 0xFFFFFFFF, 20)},
        {"axis -1", control_gamepad_axis(2, -1, 5), header(5, 2, 0xFFFFFFFF, 5)},
        {"gamepad state", control_gamepad_state(6, &pad),
         header(23, 6, 0, 0) +
             Bytes{0, 0, 0, 0xA1, 0xB2, 0xFF, 0xFE, 0x01, 0x2C, 0x80, 0x00, 0x7F, 0xFF, 7, 255}},
        {"cursor", control_cursor_message(9, &cursor, image),
         header(9, 0, 0, 1) + Bytes{0,    0,    0,    0, 0, 0, 3, 0,    32,   0,    24,   0xFF,
                                    0xFB, 0x02, 0x58, 0, 4, 0, 9, 0x01, 0x02, 0xAA, 0xBB, 0xCC}},
        {"empty text", control_user_data(1, nullptr), header(17, 1, 1, 0) + std::string("", 1)},
        {"stream flags, re-chosen", control_stream_flags(1, 3, true), header(13, 1, 3, 1)},
        {"encode latency in B", control_encode_latency(16667, 1), header(21, 0, 16667, 1)},
        {"decode latency in A", control_decode_latency(4200, 0), header(21, 4200, 0, 0)},
        {"stream status in C", control_stream_status(1, -15001), header(27, 1, 0, 0xFFFFC567)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flatten(c.msg), c.expect) << c.what;
    // A body only where the type has one; the 28 and 34 bytes go as one header part.
    EXPECT_EQ(control_gamepad_state(6, &pad).head_len, 28u);
    // The gamepad fields travel inside the head, so there is no body pointer to keep alive for
    // this type. The cursor's image, by contrast, is a body of its own.
    EXPECT_EQ(control_gamepad_state(6, &pad).body, nullptr);
    EXPECT_EQ(control_cursor_message(0, &cursor, image).head_len, 34u);
    EXPECT_EQ(control_cursor_message(0, &cursor, image).body_len, 3u);
}

TEST(ControlBytes, StreamSettingsText) {
    // The first field is 0, yet the text must say _version 1, and refreshRate 60 comes from no
    // field at all: the writer supplies both itself.
    control_settings s{0, 3840, 2160, 1, 1920, 1080, 2};
    char *text = control_settings_json(&s);
    EXPECT_STREQ(text, "{\"_version\":1,\"_max_w\":3840,\"_max_h\":2160,\"_flags\":1,"
                       "\"resolutionX\":1920,\"resolutionY\":1080,\"mediaContainer\":2,"
                       "\"refreshRate\":60}");
    // A counts the terminating NUL, hence strlen + 1 in both the header word and the payload. The
    // text is freed only after the message has been flattened and compared.
    control_out m = control_stream_settings(text);
    EXPECT_EQ(flatten(m), header(11, static_cast<uint32_t>(strlen(text) + 1), 0, 0) +
                              std::string(text, strlen(text) + 1));
    ZVK_Free(text);
}

// --- Every catalogue row: encode, then decode in its direction ---

const char kText[] = "hello";
// Holds just the four required numbers, so it also shows that the optional ones may be absent. The
// later checks for flags 3 and max_height 2 depend on these values.
const char kSettings[] = "{\"_version\":1,\"_max_w\":1,\"_max_h\":2,\"_flags\":3}";
const control_gamepad kPad{0x0F0F, -100, 100, -1, 1, 10, 20};
// The first field is the image size and must stay equal to the length of kImage, since the
// catalogue test compares that many image bytes.
const control_cursor kCursor{4, 16, 16, 300, -300, 1, 2, CONTROL_CURSOR_NEW_IMAGE};
const uint8_t kImage[4] = {1, 2, 3, 4};

// The direction is stored beside the message because the type alone does not identify a row:
// goodbye, user data and latency go both ways under the same type number.
struct Sample {
    control_dir dir;
    control_out msg;
};

// One message for each catalogue row. A new row needs a new sample here, or the catalogue test
// fails. Bodies come from namespace constants and literals, which outlive the returned vector, so
// body pointers into them stay good.
std::vector<Sample> samples() {
    return {
        {CONTROL_TO_HOST, control_key(0x04, 0x02, true)},
        {CONTROL_TO_HOST, control_mouse_button(3, true)},
        {CONTROL_TO_HOST, control_mouse_wheel(-3, 5)},
        {CONTROL_TO_HOST, control_mouse_motion(true, -7, 9)},
        {CONTROL_TO_HOST, control_gamepad_button(1, true, 12)},
        {CONTROL_TO_HOST, control_gamepad_axis(1, -32768, 2)},
        {CONTROL_TO_HOST, control_gamepad_unplug(3)},
        {CONTROL_TO_HOST, control_goodbye(0)},
        {CONTROL_TO_HOST, control_stream_settings(kSettings)},
        {CONTROL_TO_HOST, control_stream_flags(1, 2, false)},
        {CONTROL_TO_HOST, control_user_data(42, kText)},
        {CONTROL_TO_HOST, control_ffmpeg_request()},
        {CONTROL_TO_HOST, control_decode_latency(8000, 1)},
        {CONTROL_TO_HOST, control_pause(true, false)},
        {CONTROL_TO_HOST, control_gamepad_state(2, &kPad)},
        {CONTROL_TO_HOST, control_no_fields()},
        {CONTROL_TO_HOST, control_mouse_motion_stream(true, 5, 65535, 1)},
        {CONTROL_TO_HOST, control_enable_stream(1, true)},
        {CONTROL_TO_CLIENT, control_cursor_message(1, &kCursor, kImage)},
        {CONTROL_TO_CLIENT, control_goodbye(5)},
        {CONTROL_TO_CLIENT, control_video_blocked(true)},
        {CONTROL_TO_CLIENT, control_user_data(43, kText)},
        {CONTROL_TO_CLIENT, control_rumble(2, 255, 128)},
        {CONTROL_TO_CLIENT, control_encode_latency(12345, 0)},
        {CONTROL_TO_CLIENT, control_guest_list(7, "[]")},
        {CONTROL_TO_CLIENT, control_stream_status(1, -3)},
        {CONTROL_TO_CLIENT, control_host_mode(VOBRIN_HOST_GAME)},
        {CONTROL_TO_CLIENT, control_encoder_generation(1, 9)},
    };
}

// Finds a sample by direction and by the type byte at offset 12 of the encoded head. The result
// points into `all`, which must outlive it; null means that the row has no sample.
const Sample *sample_for(const std::vector<Sample> &all, control_dir dir, uint8_t type) {
    for (const Sample &s : all)
        if (s.dir == dir && s.msg.head[12] == type) return &s;
    return nullptr;
}

TEST(ControlCatalogue, EveryRowEncodesAndDecodes) {
    std::vector<Sample> all = samples();
    // Equal counts together with a sample found for each row below catch both a row without a
    // sample and a sample left over after its row was removed.
    EXPECT_EQ(all.size(), control_catalogue().size());
    for (const control_row &row : control_catalogue()) {
        SCOPED_TRACE(row.name);
        const Sample *s = sample_for(all, row.dir, row.type);
        ASSERT_NE(s, nullptr) << "no sample for type " << int(row.type);
        Bytes wire = flatten(s->msg);
        Decoded d = decode(row.dir, wire);
        ASSERT_TRUE(d.ok);
        // Compares addresses, not contents: the decoder has to point at the very entry of the
        // table that control_catalogue() hands out, not at a copy of it.
        EXPECT_EQ(d.in.row, &row);
        EXPECT_EQ(d.in.header.type, row.type);
        EXPECT_EQ(d.in.header.a, zvk_load_be32(wire.data()));
        EXPECT_EQ(d.in.header.b, zvk_load_be32(wire.data() + 4));
        EXPECT_EQ(d.in.header.c, zvk_load_be32(wire.data() + 8));
        // The header words were checked above for each row; what remains depends on how the kind
        // reads its payload. Expected values here repeat the arguments given in samples(), so the
        // two must change together.
        switch (row.kind) {
        case CONTROL_KIND_WORDS:
            EXPECT_EQ(wire.size(), 13u);
            break;
        case CONTROL_KIND_MOTION:
            EXPECT_EQ(d.in.relative, 1);
            EXPECT_EQ(d.in.stream, 5);
            // 65535 fills the whole 16-bit half of the word, so a decoder that read x as signed
            // would give -1 here.
            EXPECT_EQ(d.in.x, 65535);
            EXPECT_EQ(d.in.y, 1);
            break;
        case CONTROL_KIND_TEXT:
        case CONTROL_KIND_SETTINGS:
            // The length includes the NUL: "hello" makes a 19-byte message and a text_len of 6.
            EXPECT_EQ(d.in.text_len, wire.size() - 13);
            EXPECT_STREQ(d.in.text, reinterpret_cast<const char *>(s->msg.body));
            break;
        case CONTROL_KIND_GAMEPAD_STATE:
            // Plain records without padding inside: every field compared at once.
            EXPECT_EQ(memcmp(&d.in.gamepad, &kPad, sizeof kPad), 0);
            break;
        case CONTROL_KIND_CURSOR:
            // The comparison ends after the two bytes of flags, because padding that may follow
            // the last field has no defined content.
            EXPECT_EQ(memcmp(&d.in.cursor, &kCursor, offsetof(control_cursor, flags) + 2), 0);
            ASSERT_NE(d.in.image, nullptr);
            EXPECT_EQ(memcmp(d.in.image, kImage, 4), 0);
            break;
        }
    }
}

TEST(ControlCatalogue, TypesWithoutARowAreIgnored) {
    // Runs through both directions, since a type could be unknown in one and have a row in the
    // other.
    for (uint8_t type : {7, 8, 12, 14, 15, 18, 30, 31, 255})
        for (control_dir dir : {CONTROL_TO_HOST, CONTROL_TO_CLIENT})
            EXPECT_FALSE(decode(dir, header(type, 0, 0, 0)).ok) << int(type);
    // A type of one direction is not read in the other.
    for (uint8_t type : {0, 3, 11, 19, 22, 23, 24, 26})
        EXPECT_FALSE(decode(CONTROL_TO_CLIENT, header(type, 0, 0, 0)).ok) << int(type);
    // Types 10, 17 and 21 appear in neither list because each has a row in both directions.
    for (uint8_t type : {9, 16, 20, 25, 28, 29})
        EXPECT_FALSE(decode(CONTROL_TO_HOST, header(type, 0, 0, 0)).ok) << int(type);
}

// --- Hostile messages: each ignored, nothing outside it read ---

TEST(ControlHostile, ShortMessagesAreIgnored) {
    // Covers each length below the 13-byte header, including 0. The type is the last header byte,
    // so it is missing from all of these and must not be looked up.
    for (uint32_t n = 0; n <= 12; n++) {
        Bytes m = header(CONTROL_KEY, 0, 0, 0);
        m.resize(n);
        EXPECT_FALSE(decode(CONTROL_TO_HOST, m).ok) << n;
    }
}

TEST(ControlHostile, TextLengths) {
    // A text is taken when A is at least 1, 13 + A stays within the message and the byte at A - 1
    // is a NUL. The bound must not be computed in 32 bits: 0xFFFFFFF6 + 13 wraps to 3, which would
    // look as if it fitted.
    const struct {
        const char *what;
        uint32_t a;
        std::string payload;
        bool ok;
    } cases[] = {
        {"exact fit", 4, std::string("abc", 4), true},
        {"shorter text inside a longer message", 4, std::string("abc\0zz", 6), true},
        {"A of 0", 0, std::string("abc", 4), false},
        {"A one past the end", 5, std::string("abc", 4), false},
        {"A near 2^32", 0xFFFFFFFF, std::string("abc", 4), false},
        {"A that wraps 13 + A to 3", 0xFFFFFFF6, std::string("abc", 4), false},
        {"no NUL at A - 1", 3, std::string("abc", 3), false},
        {"no NUL at all", 4, std::string("abcd", 4), false},
        {"only the NUL", 1, std::string("", 1), true},
    };
    for (control_dir dir : {CONTROL_TO_HOST, CONTROL_TO_CLIENT}) {
        for (uint8_t type : {CONTROL_USER_DATA, CONTROL_GUEST_LIST}) {
            // Guest lists have a row only towards the client, so the other direction would refuse
            // even the good cases.
            if (dir == CONTROL_TO_HOST && type == CONTROL_GUEST_LIST) continue;
            for (const auto &c : cases) {
                Decoded d = decode(dir, header(type, c.a, 9, 0) + c.payload);
                EXPECT_EQ(d.ok, c.ok) << c.what << ", type " << int(type);
                // The length comes from A and not from the message size: "abc\0zz" carries 6
                // payload bytes but yields a text_len of 4.
                if (d.ok) EXPECT_EQ(d.in.text_len, c.a);
            }
        }
    }
}

TEST(ControlHostile, CursorLengths) {
    // Builds a cursor message whose declared size and actual image bytes can disagree. Only the 34
    // head bytes are taken from the builder, which is given no image; the image bytes are appended
    // by hand, and `cut` then drops bytes from the end.
    auto cursor = [](uint32_t size, uint32_t image_bytes, uint32_t cut = 0) {
        control_cursor c{size, 1, 1, 0, 0, 0, 0, CONTROL_CURSOR_NEW_IMAGE};
        Bytes image(image_bytes, 0x5A);
        control_out head = control_cursor_message(0, &c, nullptr);
        Bytes m(head.head, head.head + head.head_len);
        m.insert(m.end(), image.begin(), image.end());
        m.resize(m.size() - cut);
        return m;
    };
    EXPECT_TRUE(decode(CONTROL_TO_CLIENT, cursor(0, 0)).ok);
    // With a size of 0 the message is accepted and the image stays null even though the new-image
    // flag is set, so code that uses the image must test the pointer and not the flag.
    EXPECT_EQ(decode(CONTROL_TO_CLIENT, cursor(0, 0)).in.image, nullptr);
    EXPECT_TRUE(decode(CONTROL_TO_CLIENT, cursor(10, 10)).ok);
    EXPECT_TRUE(decode(CONTROL_TO_CLIENT, cursor(10, 12)).ok);   // more than the image is fine
    EXPECT_FALSE(decode(CONTROL_TO_CLIENT, cursor(0, 0, 1)).ok); // 33 bytes
    EXPECT_FALSE(decode(CONTROL_TO_CLIENT, cursor(11, 10)).ok);  // runs past the end
    // In 32 bits 34 + 0xFFFFFFFF gives 33, which is less than the 44 bytes present, so a wrapped
    // sum would pass the length check. The next case, 34 + 0xFFFFFFE0, gives 2.
    EXPECT_FALSE(decode(CONTROL_TO_CLIENT, cursor(0xFFFFFFFF, 10)).ok); // 34 + size wraps
    EXPECT_FALSE(decode(CONTROL_TO_CLIENT, cursor(0xFFFFFFE0, 10)).ok); // wraps to 2
}

TEST(ControlHostile, GamepadStateOnlyFromExactly28Bytes) {
    Bytes full = flatten(control_gamepad_state(1, &kPad));
    Bytes longer = full + std::string("x");
    Bytes shorter(full.begin(), full.end() - 1);
    // 29 and 27 bytes, one either side of the exact size. The header is still decoded, as A shows,
    // but no gamepad field may be filled from a message of the wrong length.
    for (const Bytes *m : {&longer, &shorter}) {
        Decoded d = decode(CONTROL_TO_HOST, *m);
        ASSERT_TRUE(d.ok); // still an input message, with every field zero
        EXPECT_EQ(d.in.header.a, 1u);
        EXPECT_EQ(d.in.gamepad.buttons, 0);
        EXPECT_EQ(d.in.gamepad.left_x, 0);
        EXPECT_EQ(d.in.gamepad.right_trigger, 0);
    }
    Decoded head_only = decode(CONTROL_TO_HOST, header(CONTROL_GAMEPAD_STATE, 1, 0, 0));
    EXPECT_TRUE(head_only.ok);
    EXPECT_EQ(head_only.in.gamepad.buttons, 0);
}

// Message 11 as the host takes it: within its A bytes, at most 5,120 of them.
TEST(ControlHostile, StreamSettingsLengths) {
    std::string json(kSettings);
    // Pads with spaces, which JSON allows after a value, and ends with one NUL, so that the text
    // is valid and exactly 5,120 bytes long.
    std::string padded = json + std::string(5120 - json.size() - 1, ' ') + std::string("", 1);
    ASSERT_EQ(padded.size(), 5120u);
    control_settings s{};

    // The limit is inclusive: A of 5120 with all its bytes present must decode and parse.
    Decoded max = decode(CONTROL_TO_HOST, header(11, 5120, 0, 0) + padded);
    ASSERT_TRUE(max.ok);
    EXPECT_TRUE(control_settings_from_json(max.in.text, max.in.text_len, &s));
    EXPECT_EQ(s.flags, 3);

    // All 5,121 bytes are really there, so only the cap can refuse this one. The next three fail
    // on the length itself: A of 0, A near 2^32, and A one byte beyond the message.
    EXPECT_FALSE(decode(CONTROL_TO_HOST, header(11, 5121, 0, 0) + padded + " ").ok);
    EXPECT_FALSE(decode(CONTROL_TO_HOST, header(11, 0, 0, 0) + json).ok);
    EXPECT_FALSE(decode(CONTROL_TO_HOST, header(11, 0xFFFFFFFF, 0, 0) + json).ok);
    EXPECT_FALSE(decode(CONTROL_TO_HOST, header(11, uint32_t(json.size() + 1), 0, 0) + json).ok);

    // No NUL inside A: parsed within the A bytes, never beyond (the block ends there).
    Decoded bare = decode(CONTROL_TO_HOST, header(11, uint32_t(json.size()), 0, 0) + json);
    ASSERT_TRUE(bare.ok);
    // Cleared so that the height checked below comes from this parse and not from the earlier one.
    s = {};
    EXPECT_TRUE(control_settings_from_json(bare.in.text, bare.in.text_len, &s));
    EXPECT_EQ(s.max_height, 2);
    // ...and a text whose JSON continues past A does not parse.
    Decoded cut = decode(CONTROL_TO_HOST, header(11, 10, 0, 0) + json);
    // Decoding succeeds because the 10 bytes exist and this type needs no NUL. They hold only
    // {"_version, so it is the JSON parser that refuses them.
    ASSERT_TRUE(cut.ok);
    EXPECT_FALSE(control_settings_from_json(cut.in.text, cut.in.text_len, &s));
}

// --- JSON payloads ---

TEST(ControlSettings, RequiredNumbersAndDefaults) {
    // The four underscored members must be present as numbers, or the text is refused. The
    // optional ones never cause a refusal: when missing, a string or null, they read as 0.
    const struct {
        const char *text;
        bool ok;
        int32_t resolution_x, media_container;
    } cases[] = {
        {"{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":0,\"resolutionX\":1280,"
         "\"resolutionY\":720,\"mediaContainer\":1,\"refreshRate\":60}",
         true, 1280, 1},
        {"{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":0}", true, 0, 0},
        {"{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":0,\"resolutionX\":\"1280\","
         "\"mediaContainer\":null}",
         true, 0, 0},
        {"{\"_max_w\":0,\"_max_h\":0,\"_flags\":0}", false, 0, 0},
        {"{\"_version\":1,\"_max_h\":0,\"_flags\":0}", false, 0, 0},
        {"{\"_version\":1,\"_max_w\":0,\"_flags\":0}", false, 0, 0},
        {"{\"_version\":1,\"_max_w\":0,\"_max_h\":0}", false, 0, 0},
        {"{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":\"1\"}", false, 0, 0},
        {"[1,2]", false, 0, 0},
        {"{\"_version\":1,", false, 0, 0},
    };
    for (const auto &c : cases) {
        // Starts from -1 everywhere, so an expected 0 proves that the reader stored the default
        // and did not leave the field alone.
        control_settings s{-1, -1, -1, -1, -1, -1, -1};
        EXPECT_EQ(control_settings_from_json(c.text, uint32_t(strlen(c.text)), &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.resolution_x, c.resolution_x) << c.text;
            EXPECT_EQ(s.media_container, c.media_container) << c.text;
        }
    }
}

// Derives a guest from its index so that neighbours differ and a mixed-up element shows. The
// permissions are the low three bits of i: guest 3 has the first two set and the third clear.
VobrinGuest guest(uint32_t i) {
    VobrinGuest g{};
    g.id = 1000 + i;
    g.userID = 5000000 + i;
    snprintf(g.name, sizeof g.name, "guest %u", i);
    snprintf(g.externalID, sizeof g.externalID, "ext-%u", i * 7);
    g.owner = i == 0;
    g.perms = {uint8_t(i & 1), uint8_t((i >> 1) & 1), uint8_t((i >> 2) & 1), 0};
    for (int s = 0; s < 2; s++) {
        VobrinGuestMetrics &m = g.metrics[s];
        m.packetsSent = i * 100 + s;
        m.fastRTs = i + s;
        m.slowRTs = i * 2 + s;
        m.queuedFrames = 77; // not sent
        // Values such as 0.1f * i and 10.0f / 3 have no short decimal form, so the round trip
        // works only if the JSON carries enough digits to restore the same float.
        m.encodeLatency = 1.5f + i;
        m.decodeLatency = 0.1f * i;
        m.networkLatency = 33.25f;
        m.bitrate = 10.0f / (i + 1 + s);
    }
    return g;
}

TEST(ControlGuestList, RoundTripOf0To64Guests) {
    for (uint32_t n : {0u, 1u, 64u}) {
        std::vector<VobrinGuest> list;
        for (uint32_t i = 0; i < n; i++)
            list.push_back(guest(i));
        // A name that fills its array without a NUL is read within the array.
        if (n > 1) memset(list[1].name, 'N', sizeof list[1].name);
        // The writer gets no lengths for the name arrays, so it has to stop at the end of the
        // array when there is no NUL. The returned text belongs to the caller and is released with
        // ZVK_Free.
        char *text = control_guest_list_json(list.data(), n);
        VobrinGuest *read = nullptr;
        // Starts at 99 so that the empty list passes only if the reader really stores a 0.
        uint32_t count = 99;
        ASSERT_TRUE(control_guests_from_json(text, &read, &count)) << text;
        ASSERT_EQ(count, n);
        for (uint32_t i = 0; i < n; i++) {
            VobrinGuest want = list[i];
            // The unterminated name comes back as 31 characters and a NUL: the reader keeps the
            // array terminated and gives up the last character.
            if (i == 1) memset(want.name, 'N', sizeof want.name - 1), want.name[31] = '\0';
            for (auto &m : want.metrics)
                m.queuedFrames = 0;
            // Compares whole records, so everything that was not sent, including the array bytes
            // after a name's NUL, must be zero in the result, and the floats must match bit for
            // bit.
            EXPECT_EQ(memcmp(&read[i], &want, sizeof want), 0) << "guest " << i;
        }
        ZVK_Free(read);
        ZVK_Free(text);
    }
}

TEST(ControlGuestList, MembersInOrder) {
    VobrinGuest g = guest(3);
    char *text = control_guest_list_json(&g, 1);
    std::string t(text);
    const char *order[] = {"\"_version\":2",
                           "\"id\":1003",
                           "\"userID\":5000003",
                           "\"name\":",
                           "\"externalID\":",
                           "\"owner\":false",
                           "\"perms\":{\"gamepad\":true,"
                           "\"keyboard\":true,\"mouse\":false}",
                           "\"metrics\":[{\"packetsSent\":300,"
                           "\"fastRTs\":3,\"slowRTs\":6,\"encodeLatency\":"};
    size_t at = 0;
    // Each search starts where the previous member was found, so a member written too early is not
    // found and the test stops there.
    for (const char *m : order) {
        size_t p = t.find(m, at);
        ASSERT_NE(p, std::string::npos) << m << " in " << t;
        at = p;
    }
    EXPECT_EQ(t.find("queuedFrames"), std::string::npos);
    ZVK_Free(text);
}

// A printf format that takes the version, the id and the metrics as raw JSON. The metrics are not
// quoted, so a test can put an object, an array or a plain string there.
const char kElement[] =
    R"({"_version":%d,"id":%d,"userID":2,"name":"n","externalID":"e","owner":true,)"
    R"("perms":{"gamepad":true,"keyboard":false,"mouse":true},"metrics":%s})";
// Mixes 4.5 with whole numbers in the latency and bitrate members, so the accepted cases also show
// that an integer is good enough for a float member.
const char kMetrics[] = R"({"packetsSent":1,"fastRTs":2,"slowRTs":3,"encodeLatency":4.5,)"
                        R"("decodeLatency":5,"networkLatency":6,"bitrate":7})";

std::string element(int version, int id, const std::string &metrics) {
    // Must have room for the frame plus two metrics objects. snprintf would cut a longer text, and
    // an accepted case would then fail as broken JSON.
    char buf[1024];
    snprintf(buf, sizeof buf, kElement, version, id, metrics.c_str());
    return buf;
}

TEST(ControlGuestList, MetricsByVersion) {
    std::string m(kMetrics);
    // The version is read per element. Version 1 takes one object into metrics[0]; version 2 takes
    // an array, fills as many of the two entries as it has, leaves the rest zero and does not look
    // beyond the second; version 3 only needs the member to exist.
    const struct {
        const char *what;
        std::string text;
        bool ok;
        uint32_t packets0, packets1;
    } cases[] = {
        {"version 1: one object", "[" + element(1, 1, m) + "]", true, 1, 0},
        {"version 1: an array is no object", "[" + element(1, 1, "[" + m + "]") + "]", false, 0, 0},
        {"version 2: two entries", "[" + element(2, 1, "[" + m + "," + m + "]") + "]", true, 1, 1},
        {"version 2: more than two", "[" + element(2, 1, "[" + m + "," + m + ",5]") + "]", true, 1,
         1},
        {"version 2: one entry", "[" + element(2, 1, "[" + m + "]") + "]", true, 1, 0},
        {"version 2: empty array", "[" + element(2, 1, "[]") + "]", true, 0, 0},
        {"version 2: an object is no array", "[" + element(2, 1, m) + "]", false, 0, 0},
        {"version 2: a bad entry", "[" + element(2, 1, "[" + m + ",{}]") + "]", false, 0, 0},
        {"version 3: present, not read", "[" + element(3, 1, "\"anything\"") + "]", true, 0, 0},
        {"two elements", "[" + element(2, 1, "[]") + "," + element(1, 2, m) + "]", true, 0, 0},
        {"empty list", "[]", true, 0, 0},
        {"not an array", element(2, 1, "[]"), false, 0, 0},
        {"not JSON", "[{", false, 0, 0},
        {"an element that is no object", "[" + element(2, 1, "[]") + ",3]", false, 0, 0},
    };
    for (const auto &c : cases) {
        VobrinGuest *g = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(control_guests_from_json(c.text.c_str(), &g, &count), c.ok) << c.what;
        if (c.ok && count > 0) {
            EXPECT_EQ(g[0].metrics[0].packetsSent, c.packets0) << c.what;
            EXPECT_EQ(g[0].metrics[1].packetsSent, c.packets1) << c.what;
            // The JSON has no state member, so the reader has to leave it zero.
            EXPECT_EQ(g[0].state, 0u);
        }
        // A refused list leaves the caller with nothing, even when an earlier element was good, as
        // in the case where a 3 follows a valid guest.
        if (!c.ok) {
            EXPECT_EQ(g, nullptr);
            EXPECT_EQ(count, 0u);
        }
        ZVK_Free(g);
    }
}

// Every member of every element is required with its type: one bad member in the second of
// three elements drops the whole list.
TEST(ControlGuestList, AMissingOrMistypedMemberDropsTheList) {
    const char *members[] = {"_version",   "id",    "userID", "name",
                             "externalID", "owner", "perms",  "metrics"};
    const char *perms[] = {"gamepad", "keyboard", "mouse"};
    const char *metric_keys[] = {"packetsSent",   "fastRTs",        "slowRTs", "encodeLatency",
                                 "decodeLatency", "networkLatency", "bitrate"};
    VobrinGuest three[3] = {guest(0), guest(1), guest(2)};
    char *text = control_guest_list_json(three, 3);
    // Parses the good text afresh for each change, alters the middle element, writes it out again
    // and reads the result. No change carries over to the next, and a count of 3 or 0 shows that
    // the list is taken whole or not at all.
    auto reads = [&](auto change) {
        ZVK_JSONValue *doc = ZVK_JSONParse(text);
        change(ZVK_JSONArrayGet(doc, 1));
        char *t = ZVK_JSONSerialize(doc);
        ZVK_JSONDestroy(&doc);
        VobrinGuest *g = nullptr;
        uint32_t count = 0;
        bool ok = control_guests_from_json(t, &g, &count);
        ZVK_Free(t);
        ZVK_Free(g);
        EXPECT_EQ(count, ok ? 3u : 0u);
        return ok;
    };
    // Proves that parsing and writing again does no harm by itself, so each failure below is due
    // to the change made.
    EXPECT_TRUE(reads([](ZVK_JSONValue *) {})) << "the unchanged list must read";
    for (const char *k : members) {
        EXPECT_FALSE(reads([&](ZVK_JSONValue *e) { ZVK_JSONObjectDelete(e, k); })) << k;
        EXPECT_FALSE(reads([&](ZVK_JSONValue *e) {
            // A string is the wrong type for every member but the two texts, which get a number.
            bool text_member = !strcmp(k, "name") || !strcmp(k, "externalID");
            ZVK_JSONObjectSet(e, k, text_member ? ZVK_JSONCreateInt(1) : ZVK_JSONCreateString("1"));
        })) << k;
    }
    for (const char *k : perms)
        EXPECT_FALSE(reads([&](ZVK_JSONValue *e) {
            ZVK_JSONObjectDelete(ZVK_JSONObjectGet(e, "perms"), k);
        })) << k;
    for (const char *k : metric_keys)
        EXPECT_FALSE(reads([&](ZVK_JSONValue *e) {
            // Deletes from the second metrics entry, so a reader that checked only the first one
            // would be caught.
            ZVK_JSONObjectDelete(ZVK_JSONArrayGet(ZVK_JSONObjectGet(e, "metrics"), 1), k);
        })) << k;
    ZVK_Free(text);
}

// --- Over real transports ---

enum class Proto { VUD, SCTP };

// Two connected ends behind the common stream_conn interface. Just one of the two pairs is set,
// depending on the protocol; tests use only host and client and so run unchanged on both.
struct Conns {
    std::unique_ptr<vudtest::Pair> vud;
    std::unique_ptr<sctpxtest::Pair> sctp;
    stream_conn *host = nullptr;
    stream_conn *client = nullptr;

    explicit Conns(Proto p) {
        if (p == Proto::VUD) {
            vud = std::make_unique<vudtest::Pair>();
            host = conn_create(VOBRIN_PROTO_VUD, vud->host);
            client = conn_create(VOBRIN_PROTO_VUD, vud->client);
            vud->host = vud->client = nullptr; // the connections own them now
        } else {
            sctp = std::make_unique<sctpxtest::Pair>();
            // The pair must be started and up before its ends are wrapped, since the tests write
            // as soon as the constructor returns.
            sctp->start();
            EXPECT_TRUE(sctp->wait_up());
            host = conn_create(VOBRIN_PROTO_SCTP, sctp->host);
            client = conn_create(VOBRIN_PROTO_SCTP, sctp->client);
            sctp->host = sctp->client = nullptr;
        }
    }
    // The body of a destructor runs before the members are destroyed, so both connections are gone
    // while the pair they came from still exists.
    ~Conns() {
        conn_destroy(host);
        conn_destroy(client);
    }
    stream_conn *sender(control_dir dir) { return dir == CONTROL_TO_HOST ? client : host; }
    stream_conn *receiver(control_dir dir) { return dir == CONTROL_TO_HOST ? host : client; }
};

// Writes, trying again while the window is full.
int32_t write_all(stream_conn *conn, const control_out &m) {
    int32_t r;
    // At least 10 s of retries in all. Only CONN_TIMEOUT is tried again; success and other errors
    // return at once. Each try offers the whole message, which is right only as long as a timeout
    // means that no part of it was sent.
    for (int i = 0; i < 10000; i++) {
        r = control_write(conn, &m);
        if (r != CONN_TIMEOUT) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
}

// The next message within about 10 s; the status of the last read.
int32_t read_one(stream_conn *conn, std::vector<uint8_t> *buffer, Bytes *out) {
    int32_t r = CONN_TIMEOUT;
    // Ends at the first status other than CONN_TIMEOUT, so an error reaches the test unchanged.
    // `out` is replaced only on success and otherwise keeps what it held.
    for (int i = 0; i < 100 && r == CONN_TIMEOUT; i++) {
        uint32_t len = 0;
        r = control_read(conn, buffer->data(), &len);
        if (r == 0) out->assign(buffer->begin(), buffer->begin() + len);
    }
    return r;
}

class ControlTransport : public testing::TestWithParam<Proto> {
  protected:
    // control_read is given no capacity, so the buffer has to be CONTROL_BUFFER_SIZE bytes long.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(CONTROL_BUFFER_SIZE);
};

TEST_P(ControlTransport, EveryHeaderOnlyTypeArrives) {
    Conns c(GetParam());
    for (const Sample &s : samples()) {
        // Selects by the missing body, not by a size of 13, so the 28-byte gamepad state is sent
        // here too.
        if (s.msg.body != nullptr) continue;
        SCOPED_TRACE(control_lookup(s.dir, s.msg.head[12])->name);
        ASSERT_EQ(write_all(c.sender(s.dir), s.msg), 0);
        Bytes got;
        ASSERT_EQ(read_one(c.receiver(s.dir), &buffer, &got), 0);
        EXPECT_EQ(got, flatten(s.msg));
        EXPECT_TRUE(decode(s.dir, got).ok);
    }
}

TEST_P(ControlTransport, TextAndLargeCursorArriveIntact) {
    Conns c(GetParam());
    std::string text(3000, 'u');
    control_out user = control_user_data(8, text.c_str());
    Bytes image(512 * 1024);
    // The shift changes the pattern every 512 bytes. Without it the bytes would repeat every 256,
    // and a swapped or repeated block could go unnoticed: byte 0 is 0, while byte 512 is 67072 +
    // 1, cut to 1.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    control_cursor head{uint32_t(image.size()), 64, 64, 10, 20, 1, 1, CONTROL_CURSOR_NEW_IMAGE};
    control_out cursor = control_cursor_message(1, &head, image.data());

    // Both messages are written before either is read, so the two directions are under way at
    // once.
    ASSERT_EQ(write_all(c.client, user), 0);
    ASSERT_EQ(write_all(c.host, cursor), 0);
    Bytes got;
    ASSERT_EQ(read_one(c.host, &buffer, &got), 0);
    EXPECT_EQ(got, flatten(user));
    // decode copies `got` into its own block, so `got` can be reused for the cursor below.
    Decoded d = decode(CONTROL_TO_HOST, got);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(std::string(d.in.text), text);

    ASSERT_EQ(read_one(c.client, &buffer, &got), 0);
    ASSERT_EQ(got.size(), 34 + image.size());
    // A plain comparison inside EXPECT_TRUE, so that a mismatch does not make the test print half
    // a megabyte of bytes.
    EXPECT_TRUE(got == flatten(cursor));
    d = decode(CONTROL_TO_CLIENT, got);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.in.cursor.image_size, image.size());
    EXPECT_EQ(memcmp(d.in.image, image.data(), image.size()), 0);
}

// The reader's buffer bounds what a sender may write: one byte more is refused before anything
// goes out; a message that fills the buffer exactly arrives.
TEST_P(ControlTransport, WriterRefusesWhatTheReaderCannotHold) {
    Conns c(GetParam());
    // 13 header bytes, the text and its NUL make exactly CONTROL_BUFFER_SIZE; `over` is one
    // character longer and so one byte too many.
    std::string fits(CONTROL_BUFFER_SIZE - 13 - 1, 'f');
    std::string over(CONTROL_BUFFER_SIZE - 13, 'o');
    control_out too_long = control_user_data(1, over.c_str());
    // Calls control_write directly, since a refusal is final and there is nothing to wait for.
    EXPECT_EQ(control_write(c.client, &too_long), VOBRIN_ERR_UNSUPPORTED);
    control_out probe{};
    probe = control_words(CONTROL_NO_FIELDS, 0, 0, 0);
    probe.body_len = 5; // a length without a body
    EXPECT_EQ(control_write(c.client, &probe), VOBRIN_ERR_UNSUPPORTED);

    ASSERT_EQ(write_all(c.client, control_user_data(2, fits.c_str())), 0);
    // A short message straight after the full one shows that the reader finds the next message
    // boundary correctly.
    ASSERT_EQ(write_all(c.client, control_pause(true, true)), 0);
    Bytes got;
    ASSERT_EQ(read_one(c.host, &buffer, &got), 0);
    EXPECT_EQ(got.size(), CONTROL_BUFFER_SIZE);
    // B holds the id given to control_user_data. Getting 2 in the first message read shows that
    // nothing of the refused message with id 1 reached the host.
    EXPECT_EQ(zvk_load_be32(got.data() + 4), 2u);
    ASSERT_EQ(read_one(c.host, &buffer, &got), 0);
    EXPECT_EQ(got, flatten(control_pause(true, true)));
}

TEST_P(ControlTransport, RawMessageOverTheBufferReadsAsTooLarge) {
    Conns c(GetParam());
    Bytes raw(CONTROL_BUFFER_SIZE + 1, 7);
    int32_t r;
    for (int i = 0; i < 10000; i++) {
        // Goes straight to the transport's write function, because control_write would refuse this
        // size. The whole message is passed as the body, with no head part.
        r = c.client->write(c.client->transport, CONTROL_CHANNEL, nullptr, 0, raw.data(),
                            uint32_t(raw.size()), 0);
        if (r != CONN_TIMEOUT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r, 0);
    Bytes got;
    // The reader reports a message one byte over its buffer as an error and does not hand over a
    // shortened one. read_one retries only on a timeout, so the status arrives here as it was.
    EXPECT_EQ(read_one(c.host, &buffer, &got), VOBRIN_ERR_MESSAGE_TOO_LARGE);
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlTransport, testing::Values(Proto::VUD, Proto::SCTP),
                         [](const testing::TestParamInfo<Proto> &i) {
                             // Gives the instances readable names in place of an index. GoogleTest
                             // allows only letters, digits and underscores here, and each name
                             // must be unique.
                             return i.param == Proto::VUD ? "VUD" : "SCTP";
                         });

} // namespace
