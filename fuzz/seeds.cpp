// Writes a starting corpus for every fuzz target into <dir>/<target>/, made with the library's
// own builders and senders so that each seed is what a peer or server really sends.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/image.h"
#include "base/json.h"
#include "base/memory.h"
#include "fuzz/peer_fixture.h"
#include "peer/signal_msg.h"
#include "peer/stun.h"
#include "peer/vud_packet.h"
#include "session/media/h26x.h"
#include "session/control.h"
#include "web/http.h"
#include "web/websocket.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

// libx265 keeps a few allocations of every encoder it opens.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    // LeakSanitizer leaves out leaks whose stack passes through a module that matches this
    // pattern. Without it, the encoders that encode() opens would make the program end with a
    // failure although the corpus was written.
    return "leak:libx265.so\n";
}
// Otherwise LeakSanitizer prints a table of the suppressions it matched when the program exits.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options() {
    return "print_suppressions=0";
}

namespace {

using bytes = std::vector<uint8_t>;

// The corpus root. main sets it before the first seed function runs, because put() builds its
// paths from it.
std::string g_dir;
// Raised by put() after a file is written in full, so the total main prints counts finished
// writes.
int g_count = 0;

// Writes b to <g_dir>/<target>/seed-<name>. A name used twice for one target overwrites the
// earlier file and is still counted twice, so names must differ within a target.
void put(const char *target, const std::string &name, const bytes &b) {
    std::string dir = g_dir + "/" + target;
    // The result is ignored because the directory usually exists from an earlier seed; if it
    // really cannot be made, the fopen below fails and reports it. mkdir makes one level, so g_dir
    // itself must exist by now.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/seed-" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // A short write ends the whole program, so a cut-off seed does not pass for a good one. An
    // empty b is fine: fwrite returns 0, which equals its size.
    if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size()) {
        fprintf(stderr, "seeds: cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(f);
    g_count++;
}

// The terminating zero is left out, and the text ends at its first zero byte, so binary data must
// be built as bytes instead.
bytes text_bytes(const char *text) {
    return bytes(text, text + strlen(text));
}

// Takes a by value, so the caller's vector stays as it was and calls can be nested, with a braced
// list of option bytes as the first part.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void url_seeds() {
    const char *urls[] = {"ws://127.0.0.1:8080/signal", "wss://signal.example.com/v1?x=1",
                          "http://[::1]:80/",           "https://host",
                          "http://proxy.local:3128",    "wss://a:65535/p#f"};
    // The files are named by position, seed-0 to seed-5, so a URL added in the middle renames the
    // seeds after it.
    int i = 0;
    for (const char *u : urls)
        put("url", std::to_string(i++), text_bytes(u));
}

// Heads from the head builders, with the lines a server sends.
std::vector<std::string> heads() {
    std::vector<std::string> out;
    // nullptr starts a new block of header lines. Each call returns the block to go on with, so
    // lines has to be reassigned every time and is freed once, after the head has been built from
    // it.
    char *lines = http_set_header(nullptr, "Host", 1, "127.0.0.1");
    lines = http_set_header(lines, "Upgrade", 1, "websocket");
    lines = http_set_header(lines, "Connection", 1, "Upgrade");
    char *request = http_request("GET", "127.0.0.1", "/signal", lines);
    // The text is copied into the vector here, which is why the builder's buffer can be freed on
    // the next line.
    out.emplace_back(request);
    ZVK_Free(request);
    ZVK_Free(lines);
    lines = http_set_header(nullptr, "Upgrade", 1, "websocket");
    lines = http_set_header(lines, "Connection", 1, "Upgrade");
    lines = http_set_header(lines, "Sec-WebSocket-Accept", 1, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    char *response = http_response("101", "Switching Protocols", lines);
    out.emplace_back(response);
    ZVK_Free(response);
    ZVK_Free(lines);
    char *proxy = http_connect("127.0.0.1", 443, nullptr);
    out.emplace_back(proxy);
    ZVK_Free(proxy);
    char *refused = http_response("403", "Forbidden", nullptr);
    out.emplace_back(refused);
    ZVK_Free(refused);
    return out;
}

void http_seeds() {
    int i = 0;
    for (const std::string &h : heads()) {
        // The leading bytes say how the target cuts the text. 0 leaves it whole. In the second
        // seed 3 is the number of sizes, and each size is stored less one: 0, 6 and 63 stand for
        // 1, 7 and 64. Both seeds share the number i, which goes up with the second.
        put("http_head", std::to_string(i) + "-whole", cat({0}, text_bytes(h.c_str())));
        // Cut into pieces of 1, 7 and 64 bytes.
        put("http_head", std::to_string(i++) + "-pieces",
            cat({3, 0, 6, 63}, text_bytes(h.c_str())));
    }
    const char *body = "{\"session_id\":\"abc\",\"ok\":true}";
    int32_t length = static_cast<int32_t>(strlen(body));
    // The third argument tells how the value is passed: 0 with a pointer to an int32_t, as here,
    // and 1 with a string.
    char *lines = http_set_header(nullptr, "Content-Length", 0, &length);
    lines = http_set_header(lines, "Content-Type", 1, "application/json");
    char *sized = http_response("200", "OK", lines);
    ZVK_Free(lines);
    lines = http_set_header(nullptr, "Transfer-Encoding", 1, "chunked");
    char *chunked = http_response("200", "OK", lines);
    ZVK_Free(lines);
    std::string sized_msg = std::string(sized) + body;
    // Chunk sizes are hexadecimal: 5 covers the five bytes {"a": and 1A covers the 26 x's. The
    // chunk of size 0 and the empty line after it end the body. Changing a chunk's text means
    // changing its size too.
    std::string chunked_msg =
        std::string(chunked) + "5\r\n{\"a\":\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n";
    // Both heads have been copied into the std::strings above, so nothing refers to these buffers
    // any more.
    ZVK_Free(sized);
    ZVK_Free(chunked);
    // The maximum's index (1 MiB), then the stream: one message, then both on one connection.
    put("http_body", "sized", cat({5, 0}, text_bytes(sized_msg.c_str())));
    put("http_body", "chunked", cat({5, 0}, text_bytes(chunked_msg.c_str())));
    // The chunked message goes first, so the sized one is read properly only if the reader stops
    // exactly after the empty line that ends the last chunk.
    put("http_body", "both-pieces",
        cat({5, 2, 9, 200}, text_bytes((chunked_msg + sized_msg).c_str())));
}

// Serializes one WebSocket frame. fin is false for a fragment that a later WS_CONTINUATION frame
// goes on from.
bytes frame(uint8_t opcode, bool mask, const bytes &payload, bool fin = true) {
    ws_frame f{};
    f.fin = fin;
    f.opcode = opcode;
    f.mask = mask;
    f.length = payload.size();
    // 14 bytes is the longest WebSocket frame header: 2 fixed bytes, 8 of extended length and 4 of
    // masking key. The buffer therefore fits whatever form the length takes.
    bytes out(payload.size() + 14);
    uint64_t len = 0;
    ws_serialize(&f, payload.data(), out.data(), &len);
    // Cuts the buffer to what was written. A masked payload of 300 bytes needs a 16-bit length, so
    // its header takes 2 + 2 + 4 = 8 bytes and the frame is 308 long, not 314.
    out.resize(len);
    return out;
}

void ws_seeds() {
    bytes text = text_bytes("{\"action\":\"close\",\"payload\":{\"reason\":\"1001\"}}");
    // Four frames back to back, so that the reader has to find each boundary. The 300-byte payload
    // is past the 125 bytes that fit the short length form. The close payload {3, 233} is a
    // big-endian status code: 3 * 256 + 233 = 1001.
    bytes all = cat(cat(frame(WS_TEXT, false, text), frame(WS_PING, false, {})),
                    cat(frame(WS_BINARY, true, bytes(300, 7)), frame(WS_CLOSE, false, {3, 233})));
    put("ws", "frames", cat({0x80, 0}, all));
    put("ws", "frames-small-buffer", cat({100, 0}, all));
    // 70000 is above 65535, so this frame needs the 64-bit length form, which the frames above do
    // not reach.
    put("ws", "long", cat({0x81, 0}, frame(WS_BINARY, false, bytes(70000, 1))));
    // One text message in two frames: the first has fin off, and the continuation with fin on
    // completes it. The joined payload is the JSON text twice over.
    put("ws", "fragments",
        cat({0x80, 1, 3},
            cat(frame(WS_TEXT, true, text, false), frame(WS_CONTINUATION, true, text))));
}

void image_seeds() {
    const uint32_t sizes[][2] = {{1, 1}, {3, 2}, {32, 32}, {600, 600}};
    // Indexed by the method value in the loop below, so the order here has to follow the ZVK_IMAGE
    // constants.
    const char *names[] = {"", "png", "jpeg", "bmp"};
    for (const auto &s : sizes) {
        uint32_t w = s[0], h = s[1];
        std::vector<uint8_t> rgba(uint64_t(w) * h * 4);
        // The division shifts the pattern by one every 4096 bytes, so it does not simply repeat
        // every 256: byte 0 is 0, while byte 4096 is 1. The cast keeps the low eight bits.
        for (size_t i = 0; i < rgba.size(); i++)
            rgba[i] = static_cast<uint8_t>(i * 37 + i / 4096);
        for (uint32_t method = ZVK_IMAGE_PNG; method <= ZVK_IMAGE_BMP; method++) {
            uint64_t size = 0;
            uint8_t *file = ZVK_CompressImage(method, rgba.data(), w, h, &size);
            // A method that yields no file for this size is passed over, so the number of image
            // seeds can differ between builds.
            if (file == nullptr) continue;
            put("image",
                std::string(names[method]) + "-" + std::to_string(w) + "x" + std::to_string(h),
                bytes(file, file + size));
            ZVK_Free(file);
        }
    }
}

// One step of the session targets: an op byte, the message's 16-bit length and the message.
bytes step(uint8_t op, const bytes &msg) {
    // The length is big-endian: a message of 300 bytes gets 1, 44. Bits above the sixteenth are
    // dropped, so msg must not be longer than 65535 bytes.
    bytes b = {op, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    return cat(b, msg);
}

// Joins the two parts of a message as one run of bytes. The head is stored with its own length;
// the body is a pointer that is null for messages without one, and it must still be valid when
// this is called.
bytes control_bytes(const control_out &m) {
    bytes b(m.head, m.head + m.head_len);
    if (m.body != nullptr) b.insert(b.end(), m.body, m.body + m.body_len);
    return b;
}

// Builds each message once in rows and uses it three ways: alone behind its direction byte for the
// control target, alone as a step for the client or host session target, and chained with the
// others of its direction into one long session.
void control_seeds() {
    control_gamepad pad{0x1234, -300, 200, 1, -1, 10, 250};
    control_settings settings{1, 1920, 1080, 3, 1280, 720, 1};
    char *settings_json = control_settings_json(&settings);
    // Zeroed first, so that one guest has a name and no external id and the other the reverse. The
    // JSON thus covers both fields filled and empty.
    VobrinGuest guests[2] = {};
    guests[0].id = 7;
    snprintf(guests[0].name, sizeof guests[0].name, "first");
    guests[1].id = 9;
    snprintf(guests[1].externalID, sizeof guests[1].externalID, "ext");
    char *guest_json = control_guest_list_json(guests, 2);
    // The first field is the image's size in bytes and has to match the array below, 16 here.
    control_cursor cursor{16, 4, 1, -5, 10, 1, 2, CONTROL_CURSOR_NEW_IMAGE};
    // The first four bytes of the PNG signature and then zeros: enough for a message with a body,
    // but not an image that can be decoded. The client's long inputs get a real one further down.
    uint8_t image[16] = {0x89, 'P', 'N', 'G'};
    struct {
        const char *name;
        control_dir dir;
        control_out m;
    } rows[] = {
        {"key", CONTROL_TO_HOST, control_key(4, 1, true)},
        {"mouse-button", CONTROL_TO_HOST, control_mouse_button(1, true)},
        {"mouse-wheel", CONTROL_TO_HOST, control_mouse_wheel(-1, 2)},
        {"mouse-motion", CONTROL_TO_HOST, control_mouse_motion(true, -3, 4)},
        {"mouse-motion-stream", CONTROL_TO_HOST, control_mouse_motion_stream(false, 1, 5, 6)},
        {"gamepad-button", CONTROL_TO_HOST, control_gamepad_button(1, true, 3)},
        {"gamepad-axis", CONTROL_TO_HOST, control_gamepad_axis(1, -200, 2)},
        {"gamepad-unplug", CONTROL_TO_HOST, control_gamepad_unplug(1)},
        {"gamepad-state", CONTROL_TO_HOST, control_gamepad_state(2, &pad)},
        {"no-fields", CONTROL_TO_HOST, control_no_fields()},
        {"stream-settings", CONTROL_TO_HOST, control_stream_settings(settings_json)},
        {"stream-flags", CONTROL_TO_HOST, control_stream_flags(0, 3, true)},
        {"ffmpeg-request", CONTROL_TO_HOST, control_ffmpeg_request()},
        {"decode-latency", CONTROL_TO_HOST, control_decode_latency(5000, 1)},
        {"pause", CONTROL_TO_HOST, control_pause(true, false)},
        {"enable-stream", CONTROL_TO_HOST, control_enable_stream(1, true)},
        {"goodbye-to-host", CONTROL_TO_HOST, control_goodbye(0)},
        {"user-data-to-host", CONTROL_TO_HOST, control_user_data(3, "hello")},
        {"cursor", CONTROL_TO_CLIENT, control_cursor_message(0, &cursor, image)},
        {"video-blocked", CONTROL_TO_CLIENT, control_video_blocked(true)},
        {"rumble", CONTROL_TO_CLIENT, control_rumble(1, 200, 100)},
        {"encode-latency", CONTROL_TO_CLIENT, control_encode_latency(3000, 0)},
        {"guest-list", CONTROL_TO_CLIENT, control_guest_list(7, guest_json)},
        {"stream-status", CONTROL_TO_CLIENT, control_stream_status(1, -5)},
        {"host-mode", CONTROL_TO_CLIENT, control_host_mode(1)},
        {"encoder-generation", CONTROL_TO_CLIENT, control_encoder_generation(0, 4)},
        {"goodbye-to-client", CONTROL_TO_CLIENT, control_goodbye(-3)},
        {"user-data-to-client", CONTROL_TO_CLIENT, control_user_data(4, "")},
    };
    // The direction goes first because the same bytes are read differently by the host and by the
    // client.
    for (const auto &r : rows)
        put("control", r.name, cat({static_cast<uint8_t>(r.dir)}, control_bytes(r.m)));

    // The session steps' inputs: the same messages one after another, each after an op byte
    // and its 16-bit length. The client's cursor carries a real PNG of the size it declares.
    std::vector<uint8_t> rgba(16 * 16 * 4, 0x7F);
    uint64_t png_size = 0;
    uint8_t *png = ZVK_CompressImage(ZVK_IMAGE_PNG, rgba.data(), 16, 16, &png_size);
    // Filled in after the compression, since its first field is the size that the call returned.
    control_cursor png_cursor{static_cast<uint32_t>(png_size), 16, 16, 3, 4, 1, 1,
                              CONTROL_CURSOR_NEW_IMAGE};
    bytes png_message = control_bytes(control_cursor_message(0, &png_cursor, png));
    // After two leading bytes come three big-endian 32-bit values: 00 00 05 00 is 1280, 00 00 02
    // D0 is 720, and 3F 80 00 00 is the float 1.0. Unlike the output of step(), this has no 16-bit
    // message length.
    bytes view = {0x80, 0, 0, 0, 0x05, 0, 0, 0, 0x02, 0xD0, 0x3F, 0x80, 0, 0}; // 1280x720, 1.0
    // Host inputs begin with the stream settings under op 0. The long chain repeats them under op
    // 1, so the messages that follow come after both.
    bytes to_client, join = step(0, control_bytes(control_stream_settings(settings_json)));
    bytes to_host = cat(join, step(1, control_bytes(control_stream_settings(settings_json))));
    // The goodbye to the host is left out of to_host and added after the loop, so that no other
    // message follows it. The goodbye to the client stays in its chain, in row order.
    for (const auto &r : rows) {
        bytes m = control_bytes(r.m);
        if (r.dir == CONTROL_TO_CLIENT) {
            to_client = cat(to_client, step(0, m));
            put("control_client", r.name, cat({0}, step(0, m)));
        } else if (strncmp(r.name, "goodbye", 7) != 0) {
            to_host = cat(to_host, step(2, m));
            // Bit 0 of the input's first byte is the mode, so mode | 6 gives 6 for game and 7 for
            // desktop.
            for (uint8_t mode = 0; mode < 2; mode++)
                put("control_host", std::string(r.name) + (mode ? "-desktop" : "-game"),
                    cat({static_cast<uint8_t>(mode | 6), 0x0F, 0x0E}, cat(join, step(0, m))));
        }
    }
    // The cursor with the real PNG is put in front, ahead of the row whose image cannot be
    // decoded.
    to_client = cat(step(0, png_message), to_client);
    for (uint8_t flags = 0; flags < 2; flags++)
        put("control_client", "all-png-cursor-" + std::to_string(flags),
            cat(cat({flags}, view), to_client));
    bytes goodbye = step(1, control_bytes(control_goodbye(0)));
    for (uint8_t mode = 0; mode < 2; mode++) {
        put("control_host", std::string("all-") + (mode ? "desktop" : "game"),
            cat({static_cast<uint8_t>(mode | 6), 0x0F, 0x0E}, cat(to_host, goodbye)));
        // The same chain under different option bytes and without the goodbye, so this input ends
        // with the session still open.
        put("control_host", std::string("full-") + (mode ? "desktop" : "game"),
            cat({static_cast<uint8_t>(mode | 2), 0x01, 0x0F}, to_host));
    }
    // Released last, because the messages in rows were made from the JSON texts and png_message
    // from the PNG, and control_bytes() reads them up to the lines above.
    ZVK_Free(png);
    ZVK_Free(settings_json);
    ZVK_Free(guest_json);
}

// A message as we send it, turned into what the service relays: "<action>_relay", the sender
// in "from" where we wrote "to", and the members the service adds to an offer.
std::string relayed(char *text, bool offer) {
    // Takes over text, which is freed as soon as it is parsed, so callers can pass a builder's
    // result straight in. The returned string is independent of the JSON tree.
    ZVK_JSONValue *root = ZVK_JSONParse(text);
    ZVK_Free(text);
    char action[32] = {};
    // The old value is copied out before the member is set anew: an action "x" becomes "x_relay".
    ZVK_JSONGetString(ZVK_JSONObjectGet(root, "action"), action, sizeof action);
    ZVK_JSONObjectSet(root, "action",
                      ZVK_JSONCreateString((std::string(action) + "_relay").c_str()));
    ZVK_JSONValue *payload = ZVK_JSONObjectGet(root, "payload");
    char to[64] = {};
    // The address has to be read before "to" is deleted on the next line; it then comes back as
    // "from".
    ZVK_JSONGetString(ZVK_JSONObjectGet(payload, "to"), to, sizeof to);
    ZVK_JSONObjectDelete(payload, "to");
    ZVK_JSONObjectSet(payload, "from", ZVK_JSONCreateString(to));
    if (offer) {
        ZVK_JSONObjectSet(payload, "is_owner", ZVK_JSONCreateBool(false));
        ZVK_JSONObjectSet(payload, "skip_approval", ZVK_JSONCreateBool(true));
        // The three permissions are not all alike, so a reader that ignores them or gives them one
        // common value yields a different result. Once set, perms belongs to payload, as user does
        // below, and goes with root.
        ZVK_JSONValue *perms = ZVK_JSONCreateObject();
        ZVK_JSONObjectSet(perms, "gamepad", ZVK_JSONCreateBool(true));
        ZVK_JSONObjectSet(perms, "keyboard", ZVK_JSONCreateBool(false));
        ZVK_JSONObjectSet(perms, "mouse", ZVK_JSONCreateBool(true));
        ZVK_JSONObjectSet(payload, "permissions", perms);
        ZVK_JSONValue *user = ZVK_JSONCreateObject();
        ZVK_JSONObjectSet(user, "name", ZVK_JSONCreateString("guest"));
        ZVK_JSONObjectSet(user, "external_id", ZVK_JSONCreateString("ext-1"));
        ZVK_JSONObjectSet(user, "id", ZVK_JSONCreateUInt(42));
        ZVK_JSONObjectSet(payload, "user", user);
    }
    char *out = ZVK_JSONSerialize(root);
    std::string s(out);
    ZVK_Free(out);
    ZVK_JSONDestroy(&root);
    return s;
}

// The first three texts come from the library's builders and pass through relayed(). The others
// are written out by hand in the form they arrive in, so they skip it.
void signal_seeds() {
    signal_versions versions{1, 1, 1, 1, 1, 1, 1};
    signal_offer_req offer{};
    snprintf(offer.to, sizeof offer.to, "peer-1");
    snprintf(offer.attempt_id, sizeof offer.attempt_id, "attempt-1");
    offer.versions = versions;
    offer.creds = fuzz_creds('A');
    offer.mode = VOBRIN_PROTO_VUD;
    signal_answer answer{};
    snprintf(answer.peer, sizeof answer.peer, "peer-2");
    snprintf(answer.attempt_id, sizeof answer.attempt_id, "attempt-1");
    answer.approved = 1;
    answer.versions = versions;
    answer.creds = fuzz_creds('B');
    signal_candex candex{};
    snprintf(candex.peer, sizeof candex.peer, "peer-1");
    snprintf(candex.attempt_id, sizeof candex.attempt_id, "attempt-1");
    snprintf(candex.ip, sizeof candex.ip, "192.168.1.20");
    candex.port = 5000;
    candex.lan = 1;
    std::string texts[] = {
        relayed(signal_msg_offer(&offer, 1), true),
        relayed(signal_msg_answer(&answer, 1), false),
        relayed(signal_msg_candex(&candex, 1), false),
        "{\"action\":\"offer_cancel_relay\",\"version\":1,\"payload\":{\"from\":\"peer-1\","
        "\"attempt_id\":\"attempt-1\"}}",
        "{\"action\":\"close\",\"version\":1,\"payload\":{\"reason\":\"4001\"}}",
        "{\"action\":\"sdk\",\"version\":1,\"payload\":{\"type\":\"host_info\",\"n\":3}}",
        "{\"action\":\"sdk\",\"version\":1,\"payload\":{\"function\":\"VobrinHostKickGuest\","
        "\"guestID\":1}}",
        "{\"action\":\"sdk\",\"version\":1,\"payload\":{\"function\":"
        "\"VobrinHostSetPermissions\",\"guestID\":2,\"perms\":{\"gamepad\":true,"
        "\"keyboard\":false,\"mouse\":true}}}",
    };
    // Runs parallel to texts. A new message needs an entry at the same place in both arrays and a
    // higher bound in the loop below.
    const char *names[] = {"offer", "answer", "candex",   "cancel",
                           "close", "sdk",    "sdk-kick", "sdk-permissions"};
    // The role byte here is 1 for the host and 0 for the client, the reverse of the stun and
    // vud_open inputs.
    for (int i = 0; i < 8; i++)
        for (uint8_t role = 0; role < 2; role++)
            put("signal", std::string(names[i]) + (role ? "-host" : "-client"),
                cat({role}, text_bytes(texts[i].c_str())));
    // This message is stored just as the builder made it, without relayed(), and under role byte 0
    // alone.
    char *update = signal_msg_conn_update(1, "name", "desc", "game", "secret", 1, 4, nullptr, 0);
    put("signal", "conn-update", cat({0}, text_bytes(update)));
    ZVK_Free(update);
}

// What a sender put on the wire: sent from one loopback socket to another and read back.
struct capture {
    fuzz_udp from;
    fuzz_udp to;
    // Returns the newest queued datagram, or nothing if none is waiting, and leaves the queue
    // empty for the next send. The read does not block, so it has to follow the send. Datagrams
    // over 4096 bytes are cut to the size of the drain's buffer.
    bytes last() {
        bytes out;
        fuzz_udp_drain(to, [&](const uint8_t *m, size_t n) { out.assign(m, m + n); });
        return out;
    }
};

void stun_seeds(capture &cap) {
    ice_creds a = fuzz_creds('A'), b = fuzz_creds('B');
    for (uint8_t role = 0; role < 2; role++) { // 0 host (local B), 1 client (local A)
        // local is the side the target plays and remote its peer. For role 1 the target is A, so
        // the checks it gets come from B.
        const ice_creds &local = role ? a : b;
        const ice_creds &remote = role ? b : a;
        // The peer's check of us, signed with our password.
        stun_send_request(cap.from.fd, "127.0.0.1", ntohs(cap.to.v4.sin6_port), nullptr, 128,
                          &remote, &local, local.ice_pwd, nullptr);
        bytes check = cap.last();
        // The peer's response to our check, signed with its password.
        bytes ours = check;
        // A STUN header has its 12-byte transaction id at offset 8, after type, length and magic
        // cookie. The response is built from the request it is given, so putting in the id of the
        // check in flight makes the response match that check.
        memcpy(ours.data() + 8, kFuzzTxidCheck, 12);
        stun_send_response(cap.from.fd, ours.data(), static_cast<uint32_t>(ours.size()), &cap.to.v4,
                           nullptr, remote.ice_pwd);
        bytes response = cap.last();
        // The server's bare replies to our queries: the mapped address alone.
        auto bare_reply = [&](const uint8_t *txid, const sockaddr_in6 &to, uint8_t attrs) {
            // ours serves as the request once more, now under the id of the query this reply
            // should answer.
            memcpy(ours.data() + 8, txid, 12);
            stun_send_response(cap.from.fd, ours.data(), static_cast<uint32_t>(ours.size()), &to,
                               nullptr, "");
            bytes reply = cap.last();
            // Drops what follows the first attribute and then corrects the header's length, which
            // does not count the header itself. The field is two bytes, big-endian; 12 and 24 both
            // fit the low one at index 3.
            reply.resize(STUN_HEADER_SIZE + attrs);
            reply[3] = attrs;
            return reply;
        };
        // The destination decides the address family of the reply. A mapped address takes 4 bytes
        // of attribute header plus 8 for IPv4, 12 in total, or plus 20 for IPv6, 24 in total.
        bytes server = bare_reply(kFuzzTxidServer, cap.to.v4, 12);
        bytes probe = bare_reply(kFuzzTxidProbe, cap.to.v6, 24);
        // Without credentials or a password, this is a request that carries no proof of who sent
        // it.
        stun_send_request(cap.from.fd, "127.0.0.1", ntohs(cap.to.v4.sin6_port), nullptr, 128,
                          nullptr, nullptr, nullptr, nullptr);
        bytes bare = cap.last();
        bytes in = {role};
        fuzz_put_datagram(&in, 0, server.data(), server.size());
        fuzz_put_datagram(&in, 1, probe.data(), probe.size());
        fuzz_put_datagram(&in, 2 | 4, check.data(), check.size());
        fuzz_put_datagram(&in, 8, response.data(), response.size());
        fuzz_put_datagram(&in, 2, bare.data(), bare.size());
        put("stun", role ? "client" : "host", in);
        for (uint8_t sctp = 0; sctp < 2; sctp++) {
            // Bit 0 is the role and bit 1 the protocol, as << binds tighter than |: a client with
            // sctp gives 1 | 2 = 3.
            bytes one = {static_cast<uint8_t>(role | sctp << 1)};
            fuzz_put_datagram(&one, 3, check.data(), check.size());
            fuzz_put_datagram(&one, 0, response.data(), response.size());
            put("stun", std::string(role ? "client" : "host") + "-check-" + (sctp ? "sctp" : "vud"),
                one);
        }
    }
}

// Makes the plaintext of a packet: a 7-byte header of the constant 1, the kind, the channel and a
// big-endian sequence number, then the payload.
bytes inner(uint8_t kind, uint8_t channel, uint32_t seq, const bytes &payload) {
    bytes p = {1,
               kind,
               channel,
               static_cast<uint8_t>(seq >> 24),
               static_cast<uint8_t>(seq >> 16),
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq)};
    return cat(p, payload);
}

// Big-endian, as the packet fields need: 2000 becomes 0, 0, 7, 208.
bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

void vud_seeds(capture &cap) {
    // A message starts with its own length, here 5 for "hello".
    bytes message = cat(be32(5), text_bytes("hello"));
    bytes points = cat(cat(be32(1), be32(0)), cat(be32(0), be32(0)));
    bytes data = inner(VUD_DATA, 0, 0, message);
    bytes ack = inner(VUD_ACK, 0, 0, points);
    bytes gap = inner(VUD_ACK_GAP, 1, 3, points);
    bytes keepalive = inner(VUD_KEEPALIVE, 0, 0, points);
    // The declared length of 2000 is more than the 1189 bytes that follow it, so the message runs
    // on into the next packet, which has the same channel and sequence number 1.
    bytes big = inner(VUD_DATA, 2, 0, cat(be32(2000), bytes(1189, 9)));
    bytes next = inner(VUD_DATA, 2, 1, bytes(815, 8));
    for (uint8_t role = 0; role < 2; role++) {
        // Sealed by the peer (the target seals them), replayed once.
        bytes in = {role};
        for (const bytes *p : {&data, &ack, &gap, &keepalive, &big, &next})
            fuzz_put_datagram(&in, 1 | 4, p->data(), p->size());
        // A connectivity check on the path, as raw bytes.
        ice_creds local = fuzz_creds(role ? 'A' : 'B'), remote = fuzz_creds(role ? 'B' : 'A');
        stun_send_request(cap.from.fd, "127.0.0.1", ntohs(cap.to.v4.sin6_port), nullptr, 128,
                          &remote, &local, local.ice_pwd, nullptr);
        bytes check = cap.last();
        fuzz_put_datagram(&in, 0, check.data(), check.size());
        // A record of the peer's as it came off the wire, and our own reflected.
        vud_crypto peer;
        // The peer takes the role opposite to the target's: for role 1 the target is the client,
        // so the peer seals as host. Both sides are keyed from the same fingerprint.
        vud_crypto_init(&peer, kFuzzFingerprint, role ? VUD_ROLE_HOST : VUD_ROLE_CLIENT);
        vud_write_packet(&peer, cap.from.fd, data.data(), static_cast<uint32_t>(data.size()),
                         &cap.to.v4, nullptr, 2);
        // vud_write_packet() sends the record instead of handing it back, so the sealed bytes are
        // picked up from the receiving socket.
        bytes record = cap.last();
        vud_crypto_free(&peer);
        fuzz_put_datagram(&in, 0, record.data(), record.size());
        fuzz_put_datagram(&in, 3, ack.data(), ack.size());
        // A counter far ahead.
        bytes jump = cat({0, 0, 0, 0, 0, 0, 4, 0}, data);
        // The first eight bytes are the counter, big-endian: 4, 0 at the end makes 1024. The
        // plaintext to seal follows it.
        fuzz_put_datagram(&in, 2, jump.data(), jump.size());
        put("vud_open", role ? "client" : "host", in);
    }
}

// A few access units from libx264 or libx265 (parameter sets repeated before every key frame), as
// the host's encoder hands them over; none when the encoder is missing.
std::vector<bytes> encode(const char *name, int frames) {
    std::vector<bytes> out;
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return out;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 60};
    // A key frame every second frame: of three frames, the first and the third are key frames.
    ctx->gop_size = 2;
    // Without B-frames, packets come out in the order the frames went in, so the index in a seed's
    // name is also the frame's.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // libx265 logs by itself, apart from av_log, so it has to be silenced here. repeat-headers
    // puts the parameter sets before each key frame, and keyint agrees with gop_size.
    if (strcmp(name, "libx265") == 0)
        av_opt_set(ctx->priv_data, "x265-params", "log-level=none:repeat-headers=1:keyint=2", 0);
    // Options must be set before this call to take effect. If opening fails, the caller gets an
    // empty list, just as for an encoder that is not there.
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame *frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    // Allocates the planes from the format and size set just above, so those have to come first.
    av_frame_get_buffer(frame, 0);
    AVPacket *pkt = av_packet_alloc();
    // Runs once more than there are frames: the last round sends nullptr, which tells the encoder
    // to hand over whatever it still holds.
    for (int i = 0; i <= frames; i++) {
        if (i < frames) {
            // The encoder may still refer to the buffer of the last frame sent, so it must be made
            // writable before it is painted over.
            av_frame_make_writable(frame);
            // Plane 0 is 64x48 and the two chroma planes are 32x24, as YUV420P halves both
            // directions. Each row has one value: frame 1, plane 1, row 2 gets 40 + 6 + 70 = 116.
            // Rows are linesize apart, which can be more than their width.
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? 24 : 48); y++)
                    memset(frame->data[p] + y * frame->linesize[p],
                           (i * 40 + y * 3 + p * 70) & 0xFF, p ? 32 : 64);
            frame->pts = i;
        }
        avcodec_send_frame(ctx, i < frames ? frame : nullptr);
        // Ends when the encoder wants another frame or has been drained. The packet's bytes are
        // copied before the unref gives them up.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Access units from both encoders, and HEVC parameter sets made by hand (with 3- and 4-byte start
// codes), each under several filters: codec, class, type, measure.
void h26x_seeds() {
    const bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
    // The type of an HEVC NAL unit is bits 1 to 6 of its first byte: 0x40 gives 32 (VPS), 0x42
    // gives 33 (SPS), 0x44 gives 34 (PPS), 0x26 gives 19 (an IDR slice) and 0x02 gives 1 (a
    // trailing slice).
    const bytes hevc_vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03};
    const bytes hevc_sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00};
    const bytes hevc_pps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
    const bytes hevc_idr = {0x26, 0x01, 0xAF, 0x06, 0xB8, 0x63, 0xEF, 0x3A, 0x7F};
    const bytes hevc_trail = {0x02, 0x01, 0xD0, 0x0C, 0x3F, 0x2A};
    bytes hevc = cat(cat(cat(sc4, hevc_vps), cat(sc4, hevc_sps)),
                     cat(cat(cat(sc4, hevc_pps), cat(sc3, hevc_idr)), cat(sc3, hevc_trail)));
    put("h26x", "hevc-made-any", cat({0, 0, 0, 1}, hevc));
    put("h26x", "hevc-made-parameter-sets", cat({2, 1, 0, 1}, hevc));
    // Type 19 is that of the unit starting with 0x26, so this filter has exactly one unit to find
    // in the stream.
    put("h26x", "hevc-made-idr", cat({2, 2, 19, 0}, hevc));
    struct {
        const char *encoder;
        uint8_t codec;
        uint8_t sps_type;
    } encoders[] = {{"libx264", H26X_CODEC_H264, 7}, {"libx265", H26X_CODEC_HEVC, 33}};
    for (const auto &e : encoders) {
        // Empty if the encoder is missing; the three filter seeds per unit are then not written.
        std::vector<bytes> units = encode(e.encoder, 3);
        for (size_t i = 0; i < units.size(); i++) {
            std::string name = std::string(e.encoder) + "-" + std::to_string(i);
            put("h26x", name + "-any", cat({0, 0, 0, 1}, units[i]));
            put("h26x", name + "-slices", cat({e.codec, 2, 0, 1}, units[i]));
            put("h26x", name + "-sps", cat({e.codec, 1, e.sps_type, 0}, units[i]));
        }
        // The units as video messages (generation 1, the rest of the header 0) into the video
        // step: every decode answer in turn, a generation drop, a time-out and a new kind.
        bool hevc_units = e.codec == H26X_CODEC_HEVC;
        for (uint8_t kind = 0; kind < 3; kind++) {
            // The first byte packs the options: bit 1 marks HEVC and kind sits from bit 2 up, so
            // HEVC with kind 2 gives 0x80 | 2 | 8 = 0x8A.
            bytes in = {static_cast<uint8_t>(0x80 | (hevc_units ? 2 : 0) | kind << 2), 0,
                        static_cast<uint8_t>(hevc_units ? 0xFF : 0)};
            for (size_t i = 0; i < units.size(); i++) {
                // Ten header bytes come before the access unit, the first being the generation.
                // The op byte i % 6 below moves to the next decode answer with each unit.
                bytes message = cat({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, units[i]);
                in = cat(in, step(static_cast<uint8_t>(i % 6), message));
            }
            in = cat(in, {0x08 | 0x10 | 1, 0, 0, 0, 9});
            in = cat(in, {0x20 | 0x10 | 1, 1});
            // Starts over with generation 9, the number the drop step above ends in. units[0] is
            // used because the first frame is a key frame, which can be decoded without earlier
            // ones.
            if (!units.empty())
                in = cat(in, step(0x80, cat({9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, units[0])));
            // Written even when there are no units; the input then holds the options, the drop and
            // the time-out.
            put("h26x", std::string("video-") + e.encoder + "-kind-" + std::to_string(kind), in);
        }
    }
    // The hand-made stream needs no encoder, so this video seed is there in any build. Its ten
    // header bytes are all 0, generation included.
    bytes made = {0x80 | 2 | 4, 0x01, 0x02};
    put("h26x", "video-hevc-made", cat(made, step(0, cat(bytes(10, 0), hevc))));
}

// Operations on a transport: a write acknowledged with and without GAP, then a whole message
// in two fragments with the clock moving, and a keep-alive.
void vud_channel_seeds() {
    bytes write = {3, 0, 0x00, 0x64};     // 100 bytes on channel 0
    bytes ack = {0x09, 0, 0, 0, 0, 0, 0}; // ACK of the last fragment, points as sent
    bytes gap = {0x0D, 0, 0, 0, 0, 0, 0}; // the same with GAP
    // The op's length field covers the message's own length prefix too: 0x04A9 is 1193, which is 4
    // + 1189.
    bytes first = cat({0x20, 1, 0, 0x04, 0xA9}, cat(be32(1500), bytes(1189, 'a')));
    bytes second = cat({0x40, 1, 0, 0x01, 0x4D}, bytes(315, 'b'));
    bytes keepalive = {0xC2, 0, 0, 0, 0, 0};
    // Tries the four values of the two lowest flag bits. Each acknowledgement comes straight after
    // a write, so there is something in flight for it to confirm.
    for (uint8_t flags = 0; flags < 4; flags++)
        put("vud_channels", "ops-" + std::to_string(flags),
            cat(cat(cat({flags}, write), cat(ack, write)),
                cat(cat(gap, first), cat(second, keepalive))));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    // put() makes one directory level below this one, so the root has to be there first.
    mkdir(g_dir.c_str(), 0755);
    capture cap;
    // Opened before the first seed is written, so a machine without loopback sockets gets an error
    // and not half a corpus.
    if (!fuzz_udp_open(&cap.from) || !fuzz_udp_open(&cap.to)) {
        fprintf(stderr, "seeds: no loopback sockets\n");
        return 1;
    }
    url_seeds();
    http_seeds();
    ws_seeds();
    image_seeds();
    control_seeds();
    signal_seeds();
    // stun_seeds() and vud_seeds() share the one pair of sockets. That works because each send is
    // read back with last() before the next one.
    stun_seeds(cap);
    vud_seeds(cap);
    h26x_seeds();
    vud_channel_seeds();
    printf("seeds: %d inputs in %s\n", g_count, g_dir.c_str());
    return 0;
}
