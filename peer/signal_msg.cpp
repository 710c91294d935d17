/*
 * Translates between the signalling structs and the JSON texts exchanged with the service.
 * Outgoing texts start in signal_msg_begin, which builds a common envelope, get their own members
 * and end in finish, which turns the tree into a text the caller owns. Incoming texts enter at
 * signal_event_dispatch, which parses them, picks a handler by the "action" member and frees the
 * tree once the handler returns. Most handlers fill a struct on the stack, check it member by
 * member and only then call the client's callback, so a malformed message never reaches it. The
 * two directions meet in the offer handler, which queues a refusal itself when the data version is
 * too new.
 */
#include "peer/signal_msg.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/memory.h"
#include "peer/sdk_log.h"
#include "peer/signal.h"

namespace {

// Process-wide: guest ids are unique across instances and roles. The incremented value is the id.
std::atomic<uint32_t> g_guest_id{0};

// A secret of exactly this many letters and digits is sent as an access link id instead of a
// secret.
constexpr size_t kAccessLinkLength = 27;

// The item becomes part of the object's tree, which is why finish destroys only the root and no
// builder frees a member on its own.
void set(ZVK_JSONValue *object, const char *key, ZVK_JSONValue *item) {
    ZVK_JSONObjectSet(object, key, item);
}

// A null text is written as an empty string, so the key is present in the message either way.
void set_string(ZVK_JSONValue *object, const char *key, const char *text) {
    set(object, key, ZVK_JSONCreateString(text ? text : ""));
}

// User ids are unsigned 32-bit: printed as such, not as a saturated or negative int.
ZVK_JSONValue *create_u32(uint32_t value) {
    // The int member is clamped while the double keeps the exact value: 3,000,000,000 gives
    // INT32_MAX in the one and 3000000000.0 in the other.
    ZVK_JSONValue *item = ZVK_JSONCreateInt(value > INT32_MAX ? INT32_MAX : int32_t(value));
    item->valuedouble = double(value);
    return item;
}

// Reads the double rather than the int member, since ids above INT32_MAX fit only there. This is
// the counterpart of create_u32.
bool get_u32(const ZVK_JSONValue *item, uint32_t *out) {
    // Only the low byte of the type is compared, so flag bits above it do not hide a number.
    if (item == nullptr || (item->type & 0xff) != ZVK_JSON_NUMBER) return false;
    double d = item->valuedouble;
    // Accepts whole numbers from 0 to 4,294,967,295; the range test must come before the cast,
    // because converting a double outside the range of uint32_t is undefined. A value such as 3.5
    // or -1 falls through to the library's own getter, which decides the result.
    if (d >= 0 && d <= 4294967295.0 && d == floor(d)) {
        *out = uint32_t(d);
        return true;
    }
    return ZVK_JSONGetUInt(item, out);
}

ZVK_JSONValue *get(const ZVK_JSONValue *object, const char *key) {
    return ZVK_JSONObjectGet(object, key);
}

bool get_string(const ZVK_JSONValue *object, const char *key, char *buffer, size_t size) {
    return ZVK_JSONGetString(get(object, key), buffer, size);
}

bool get_bool(const ZVK_JSONValue *object, const char *key, uint8_t *out) {
    return ZVK_JSONGetBool(get(object, key), out);
}

bool get_int(const ZVK_JSONValue *object, const char *key, int32_t *out) {
    return ZVK_JSONGetInt(get(object, key), out);
}

// Tells the two kinds of secret apart by shape alone: 27 ASCII letters or digits make a link,
// while 26 characters, or 27 with a dash among them, do not.
bool is_access_link(const char *secret) {
    if (strlen(secret) != kAccessLinkLength) return false;
    for (size_t i = 0; i < kAccessLinkLength; ++i) {
        char c = secret[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// Writes the three members that signal_parse_creds reads back, so the key names in both must stay
// the same.
void add_creds(ZVK_JSONValue *data, const ice_creds *creds) {
    ZVK_JSONValue *c = ZVK_JSONCreateObject();
    set_string(c, "ice_ufrag", creds->ice_ufrag);
    set_string(c, "ice_pwd", creds->ice_pwd);
    set_string(c, "fingerprint", creds->fingerprint);
    set(data, "creds", c);
}

// Consumes the tree: root and every pointer into it, such as payload and data, are invalid
// afterwards. The returned text belongs to the caller, who passes it to signal_send or frees it
// with ZVK_Free.
char *finish(ZVK_JSONValue *root) {
    char *text = ZVK_JSONSerialize(root);
    ZVK_JSONDestroy(&root);
    return text;
}

// Maps the reason of a "close" message to a status code. -6106 has the same value as
// SIGNAL_ERR_INVALID_MSG.
constexpr struct {
    const char *reason;
    int32_t code;
} kCloseReasons[] = {
    {"HOST_NOT_FOUND", 99},      {"USER_UNCONFIRMED", 100},       {"NO_PERMISSION", 112},
    {"INVALID_MSG", -6106},      {"ACCESSLINK_INVALID", 200},     {"ACCESSLINK_INACTIVE", 201},
    {"ACCESSLINK_EXPIRED", 202}, {"ACCESSLINK_NOT_STARTED", 203}, {"ACCESSLINK_TEAM_INVALID", 204},
};

// The match is exact and case-sensitive; a reason that is not in the table gives -6105, the value
// of SIGNAL_ERR_CLOSED.
int32_t close_code(const char *reason) {
    for (const auto &row : kCloseReasons)
        if (strcmp(row.reason, reason) == 0) return row.code;
    return -6105;
}

// The automatic refusal of an offer in a newer data version: ver_data 1, every version 0.
void refuse_offer(signal_client *client, const char *from, const char *attempt_id) {
    // Zeroing leaves approved at 0, so signal_msg_answer writes "approved": false and omits the
    // credentials.
    signal_answer refusal = {};
    snprintf(refusal.peer, sizeof refusal.peer, "%s", from);
    snprintf(refusal.attempt_id, sizeof refusal.attempt_id, "%s", attempt_id);
    char *text = signal_msg_answer(&refusal, 1);
    // The queue owns the text only when signal_send succeeds; with a full queue it is still ours
    // and must be freed, and the refusal is dropped.
    if (!signal_send(client, text)) ZVK_Free(text);
}

// Checks run in a deliberate order: sender and attempt id come before the version, because a
// refusal needs both to address its answer. The callback runs only after every required member has
// been read.
int32_t handle_offer(signal_client *client, const ZVK_JSONValue *message) {
    signal_offer offer = {};
    const ZVK_JSONValue *payload = nullptr;
    const ZVK_JSONValue *data = nullptr;
    if (!signal_parse_payload(message, offer.from, &payload, &data)) return SIGNAL_ERR_MESSAGE;
    // Taken before the members are checked: a refused offer still uses up its id.
    offer.guest.id = g_guest_id.fetch_add(1) + 1;
    offer.guest.state = 1; // waiting
    if (!get_string(payload, "attempt_id", offer.attempt_id, sizeof offer.attempt_id))
        return SIGNAL_ERR_MESSAGE;
    if (!get_bool(payload, "is_owner", &offer.guest.owner)) return SIGNAL_ERR_MESSAGE;
    if (!get_bool(payload, "skip_approval", &offer.skip_approval)) return SIGNAL_ERR_MESSAGE;
    const ZVK_JSONValue *perms = get(payload, "permissions");
    if (!get_bool(perms, "gamepad", &offer.guest.perms.gamepad) ||
        !get_bool(perms, "keyboard", &offer.guest.perms.keyboard) ||
        !get_bool(perms, "mouse", &offer.guest.perms.mouse))
        return SIGNAL_ERR_MESSAGE;
    const ZVK_JSONValue *user = get(payload, "user");
    if (!get_string(user, "name", offer.guest.name, sizeof offer.guest.name))
        return SIGNAL_ERR_MESSAGE;
    // The result is ignored on purpose: an offer without an external id is still valid.
    get_string(user, "external_id", offer.guest.externalID, sizeof offer.guest.externalID);
    if (!get_u32(get(user, "id"), &offer.guest.userID)) return SIGNAL_ERR_MESSAGE;
    // Read ahead of the versions, credentials and mode, so that a newer offer is refused for its
    // version even if those members are laid out differently.
    if (!get_int(data, "ver_data", &offer.versions.ver_data)) return SIGNAL_ERR_MESSAGE;
    // Versions up to 1 go on; 2 or more is answered with a refusal, and on_offer is not called.
    if (offer.versions.ver_data >= 2) {
        refuse_offer(client, offer.from, offer.attempt_id);
        return SIGNAL_ERR_VERSION;
    }
    if (!signal_parse_versions(data, &offer.versions) || !signal_parse_creds(data, &offer.creds) ||
        !get_int(data, "mode", &offer.mode))
        return SIGNAL_ERR_MESSAGE;
    // The offer lives on this stack frame, so a callback that needs it later must copy it.
    if (client->callbacks.on_offer) client->callbacks.on_offer(&offer, client->user);
    return 0;
}

// Unlike an offer, an answer in a newer data version gets no reply; it is only reported as
// SIGNAL_ERR_VERSION.
int32_t handle_answer(signal_client *client, const ZVK_JSONValue *message) {
    signal_answer answer = {};
    const ZVK_JSONValue *payload = nullptr;
    const ZVK_JSONValue *data = nullptr;
    if (!signal_parse_payload(message, answer.peer, &payload, &data) ||
        !get_string(payload, "attempt_id", answer.attempt_id, sizeof answer.attempt_id) ||
        !get_bool(payload, "approved", &answer.approved) ||
        !get_int(data, "ver_data", &answer.versions.ver_data))
        return SIGNAL_ERR_MESSAGE;
    if (answer.versions.ver_data >= 2) return SIGNAL_ERR_VERSION;
    if (!signal_parse_versions(data, &answer.versions)) return SIGNAL_ERR_MESSAGE;
    // Credentials are required only with an approval, matching signal_msg_answer, which leaves
    // them out of a refusal.
    if (answer.approved && !signal_parse_creds(data, &answer.creds)) return SIGNAL_ERR_MESSAGE;
    if (client->callbacks.on_answer) client->callbacks.on_answer(&answer, client->user);
    return 0;
}

int32_t handle_candex(signal_client *client, const ZVK_JSONValue *message) {
    signal_candex candex = {};
    const ZVK_JSONValue *payload = nullptr;
    const ZVK_JSONValue *data = nullptr;
    int32_t ver_data = 0;
    if (!signal_parse_payload(message, candex.peer, &payload, &data) ||
        !get_string(payload, "attempt_id", candex.attempt_id, sizeof candex.attempt_id) ||
        !get_int(data, "ver_data", &ver_data))
        return SIGNAL_ERR_MESSAGE;
    // Tested before the address members are read, so a newer message yields the version error
    // rather than a message error.
    if (ver_data >= 2) return SIGNAL_ERR_VERSION;
    if (!get_string(data, "ip", candex.ip, sizeof candex.ip) ||
        !get_int(data, "port", &candex.port) || !get_bool(data, "lan", &candex.lan) ||
        !get_bool(data, "from_stun", &candex.from_stun) || !get_bool(data, "sync", &candex.sync))
        return SIGNAL_ERR_MESSAGE;
    if (client->callbacks.on_candex) client->callbacks.on_candex(&candex, client->user);
    return 0;
}

int32_t handle_cancel(signal_client *client, const ZVK_JSONValue *message) {
    signal_cancel cancel = {};
    const ZVK_JSONValue *payload = nullptr;
    // Passing no data pointer makes the "data" member optional here, so a cancel needs only the
    // sender and the attempt id.
    if (!signal_parse_payload(message, cancel.from, &payload, nullptr) ||
        !get_string(payload, "attempt_id", cancel.attempt_id, sizeof cancel.attempt_id))
        return SIGNAL_ERR_MESSAGE;
    if (client->callbacks.on_offer_cancel) client->callbacks.on_offer_cancel(&cancel, client->user);
    return 0;
}

// Returns 0 for any well-formed close, even with an unknown reason; the reason's code travels
// separately through the out parameter.
int32_t handle_close(const ZVK_JSONValue *message, int32_t *code) {
    const ZVK_JSONValue *payload = nullptr;
    char reason[64] = {};
    if (!signal_parse_payload(message, nullptr, &payload, nullptr) ||
        !get_string(payload, "reason", reason, sizeof reason))
        return SIGNAL_ERR_MESSAGE;
    *code = close_code(reason);
    return 0;
}

// Hands over the payload itself rather than a struct. It points into the parsed message, which the
// dispatcher destroys after this returns, so the callback must not keep it. A message with a bad
// envelope is dropped silently.
void handle_sdk(signal_client *client, const ZVK_JSONValue *message) {
    const ZVK_JSONValue *payload = nullptr;
    if (client->callbacks.on_sdk == nullptr) return;
    if (!signal_parse_payload(message, nullptr, &payload, nullptr)) return;
    client->callbacks.on_sdk(payload, client->user);
}

} // namespace

// Builds {"version": 1, "action", "payload"} with optional "to" and "data" members. Payload and
// data are attached to the root before they are returned, so the caller may fill them but must
// destroy only the root. Without with_data, the data pointer is set to null.
ZVK_JSONValue *signal_msg_begin(const char *action, const char *to, bool with_data,
                                int32_t ver_data, ZVK_JSONValue **payload, ZVK_JSONValue **data) {
    ZVK_JSONValue *root = ZVK_JSONCreateObject();
    set(root, "version", ZVK_JSONCreateInt(1));
    set_string(root, "action", action);
    ZVK_JSONValue *p = ZVK_JSONCreateObject();
    set(root, "payload", p);
    if (to != nullptr) set_string(p, "to", to);
    ZVK_JSONValue *d = nullptr;
    if (with_data) {
        d = ZVK_JSONCreateObject();
        set(d, "ver_data", ZVK_JSONCreateInt(ver_data));
        set(p, "data", d);
    }
    if (payload) *payload = p;
    if (data) *data = d;
    return root;
}

// Leaves out ver_data, which is not part of the "versions" object: signal_msg_begin puts it
// directly into "data".
void signal_msg_versions(ZVK_JSONValue *object, const signal_versions *v) {
    ZVK_JSONValue *versions = ZVK_JSONCreateObject();
    set(versions, "p2p", ZVK_JSONCreateInt(v->p2p));
    set(versions, "vud", ZVK_JSONCreateInt(v->vud));
    set(versions, "init", ZVK_JSONCreateInt(v->init));
    set(versions, "video", ZVK_JSONCreateInt(v->video));
    set(versions, "audio", ZVK_JSONCreateInt(v->audio));
    set(versions, "control", ZVK_JSONCreateInt(v->control));
    set(object, "versions", versions);
}

char *signal_msg_offer(const signal_offer_req *offer, int32_t ver_data) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *data = nullptr;
    ZVK_JSONValue *root = signal_msg_begin("offer", offer->to, true, ver_data, &payload, &data);
    signal_msg_versions(data, &offer->versions);
    add_creds(data, &offer->creds);
    set(data, "mode", ZVK_JSONCreateInt(offer->mode));
    set_string(payload, "attempt_id", offer->attempt_id);
    // Both keys are always sent and one of them is empty: a 27-character alphanumeric secret goes
    // into access_link_id, any other into secret.
    bool link = is_access_link(offer->secret);
    set_string(payload, "secret", link ? "" : offer->secret);
    set_string(payload, "access_link_id", link ? offer->secret : "");
    return finish(root);
}

char *signal_msg_answer(const signal_answer *answer, int32_t ver_data) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *data = nullptr;
    ZVK_JSONValue *root = signal_msg_begin("answer", answer->peer, true, ver_data, &payload, &data);
    signal_msg_versions(data, &answer->versions);
    // The receiving side demands credentials when approved is set, so this condition and the one
    // in handle_answer must change together.
    if (answer->approved) add_creds(data, &answer->creds);
    set_string(payload, "attempt_id", answer->attempt_id);
    set(payload, "approved", ZVK_JSONCreateBool(answer->approved != 0));
    return finish(root);
}

char *signal_msg_candex(const signal_candex *candex, int32_t ver_data) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *data = nullptr;
    ZVK_JSONValue *root = signal_msg_begin("candex", candex->peer, true, ver_data, &payload, &data);
    set_string(data, "ip", candex->ip);
    set(data, "port", ZVK_JSONCreateInt(candex->port));
    set(data, "lan", ZVK_JSONCreateBool(candex->lan != 0));
    set(data, "from_stun", ZVK_JSONCreateBool(candex->from_stun != 0));
    set(data, "sync", ZVK_JSONCreateBool(candex->sync != 0));
    set_string(payload, "attempt_id", candex->attempt_id);
    return finish(root);
}

// Packs loose values into a struct for signal_msg_candex. The strings must not be null, and one
// too long for its field is cut to fit, always with a terminator.
char *signal_msg_local_candex(int32_t ver_data, const char *peer_id, const char *attempt_id,
                              const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                              uint8_t sync) {
    signal_candex c = {};
    snprintf(c.peer, sizeof c.peer, "%s", peer_id);
    snprintf(c.attempt_id, sizeof c.attempt_id, "%s", attempt_id);
    snprintf(c.ip, sizeof c.ip, "%s", address);
    c.port = port;
    c.lan = lan;
    c.from_stun = from_stun;
    c.sync = sync;
    return signal_msg_candex(&c, ver_data);
}

// Describes the host and its current guests to the service, with neither a recipient nor a "data"
// member. A null text is sent as an empty string, and guests may be null when count is 0, since
// the loop then never reads it.
char *signal_msg_conn_update(uint32_t host_mode, const char *name, const char *description,
                             const char *game_id, const char *secret, uint8_t public_flag,
                             int32_t max_players, const VobrinGuest *guests, uint32_t count) {
    ZVK_JSONValue *payload = nullptr;
    ZVK_JSONValue *root = signal_msg_begin("conn_update", nullptr, false, 0, &payload, nullptr);
    // Only mode 1 is "desktop"; every other value, 0 included, is sent as "game".
    set_string(payload, "mode", host_mode == 1 ? "desktop" : "game");
    set_string(payload, "name", name);
    set_string(payload, "desc", description);
    set_string(payload, "game_id", game_id);
    set_string(payload, "secret", secret);
    set(payload, "max_players", ZVK_JSONCreateInt(max_players));
    set(payload, "players", ZVK_JSONCreateInt(int32_t(count)));
    set(payload, "public", ZVK_JSONCreateBool(public_flag != 0));
    // With no guests the array is still sent, empty, next to "players": 0.
    ZVK_JSONValue *list = ZVK_JSONCreateArray();
    for (uint32_t i = 0; i < count; ++i) {
        const VobrinGuest &g = guests[i];
        ZVK_JSONValue *entry = ZVK_JSONCreateObject();
        set(entry, "guest_id", ZVK_JSONCreateUInt(g.id));
        set(entry, "user_id", create_u32(g.userID));
        set(entry, "gamepad", ZVK_JSONCreateBool(g.perms.gamepad != 0));
        set(entry, "keyboard", ZVK_JSONCreateBool(g.perms.keyboard != 0));
        set(entry, "mouse", ZVK_JSONCreateBool(g.perms.mouse != 0));
        ZVK_JSONArrayAppend(list, entry);
    }
    set(payload, "guests", list);
    return finish(root);
}

// Checks the envelope shared by all incoming messages: version must be 1 and a payload must exist.
// A null from or data means the caller does not need that member, and its absence is then no
// error. The pointers handed out belong to the message and die with it; on failure some may
// already be set, so use them only after true.
bool signal_parse_payload(const ZVK_JSONValue *message, char *from, const ZVK_JSONValue **payload,
                          const ZVK_JSONValue **data) {
    int32_t version = 0;
    if (!get_int(message, "version", &version) || version != 1) return false;
    const ZVK_JSONValue *p = get(message, "payload");
    if (p == nullptr) return false;
    *payload = p;
    // The size is fixed here, so every from buffer passed in must hold at least 32 bytes.
    if (from != nullptr && !get_string(p, "from", from, 32)) return false;
    if (data != nullptr) {
        *data = get(p, "data");
        if (*data == nullptr) return false;
    }
    return true;
}

// Stops at the first member that fails, leaving the earlier ones written, so the struct is usable
// only after true. The ver_data field is not touched; the handlers read it beforehand.
bool signal_parse_versions(const ZVK_JSONValue *data, signal_versions *v) {
    const ZVK_JSONValue *versions = get(data, "versions");
    return get_int(versions, "p2p", &v->p2p) && get_int(versions, "vud", &v->vud) &&
           get_int(versions, "init", &v->init) && get_int(versions, "video", &v->video) &&
           get_int(versions, "audio", &v->audio) && get_int(versions, "control", &v->control);
}

// All three strings are required; as with the versions, a failure can leave the struct partly
// filled.
bool signal_parse_creds(const ZVK_JSONValue *data, ice_creds *creds) {
    const ZVK_JSONValue *c = get(data, "creds");
    return get_string(c, "ice_ufrag", creds->ice_ufrag, sizeof creds->ice_ufrag) &&
           get_string(c, "ice_pwd", creds->ice_pwd, sizeof creds->ice_pwd) &&
           get_string(c, "fingerprint", creds->fingerprint, sizeof creds->fingerprint);
}

// Returns 0 when the message was handled and an error code otherwise. The close code is separate
// and becomes non-zero only for a well-formed "close", so a caller must look at both. Callbacks
// run inside this call, on the calling thread.
int32_t signal_event_dispatch(signal_client *client, const char *text, int32_t *close_code_out) {
    *close_code_out = 0;
    ZVK_JSONValue *message = ZVK_JSONParse(text);
    char action[32] = {};
    // Starting from the error covers three cases without a branch of their own: text that does not
    // parse, a missing action and an unknown one.
    int32_t code = SIGNAL_ERR_MESSAGE;
    if (message != nullptr && get_string(message, "action", action, sizeof action)) {
        if (strcmp(action, "offer_relay") == 0)
            code = handle_offer(client, message);
        else if (strcmp(action, "offer_cancel_relay") == 0)
            code = handle_cancel(client, message);
        else if (strcmp(action, "answer_relay") == 0)
            code = handle_answer(client, message);
        else if (strcmp(action, "candex_relay") == 0)
            code = handle_candex(client, message);
        else if (strcmp(action, "close") == 0)
            code = handle_close(message, close_code_out);
        else if (strcmp(action, "sdk") == 0) {
            // The handler reports nothing back, so an "sdk" message counts as handled even when
            // its payload was unusable or no callback is set.
            handle_sdk(client, message);
            code = 0;
        }
    }
    // Must stay after the handlers, since their payload and data pointers lead into this tree.
    ZVK_JSONDestroy(&message);
    if (code != 0) sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "signal_event_dispatch", __LINE__, code);
    return code;
}
