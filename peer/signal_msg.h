#pragma once
// The JSON messages exchanged with the signalling service: the records relayed messages arrive
// in, the builders of the messages we send, and the dispatcher of received texts. Builders and
// parsers keep no state; the dispatcher runs on the signalling thread.
#include <stddef.h>
#include <stdint.h>

#include "base/json.h"
#include "include/vobrin.h"
#include "peer/credentials.h"

struct signal_client;

enum : int32_t {
    SIGNAL_ERR_MESSAGE = -8000,  // not JSON, an unknown action, or a required member missing
    SIGNAL_ERR_VERSION = -36001, // the peer speaks a newer data version
};

// ver_data, then the six versions that offers and answers carry as "versions".
struct signal_versions {
    int32_t ver_data;
    int32_t p2p;
    int32_t vud;
    int32_t init;
    int32_t video;
    int32_t audio;
    int32_t control;
};

// An offer to send. versions.ver_data is not sent: the builder's argument is.
struct signal_offer_req {
    char to[32];
    char attempt_id[56];
    char secret[32];
    signal_versions versions;
    ice_creds creds;
    int32_t mode; // VobrinProtocol
};

// A relayed offer, with the guest as the service describes it.
struct signal_offer {
    char from[32];
    char attempt_id[56];
    VobrinGuest guest;
    uint8_t skip_approval;
    signal_versions versions;
    ice_creds creds;
    int32_t mode;
};

// A relayed answer (peer is "from") or one to send (peer is "to").
struct signal_answer {
    char peer[32];
    char attempt_id[56];
    uint8_t approved;
    signal_versions versions;
    ice_creds creds; // only meaningful when approved
};

struct signal_candex {
    char peer[32];
    char attempt_id[56];
    char ip[65];
    int32_t port;
    uint8_t lan;
    uint8_t from_stun;
    uint8_t sync;
};

struct signal_cancel {
    char from[32];
    char attempt_id[56];
};

// Builders. signal_msg_begin returns the envelope root and hands out its payload and, when data
// is wanted, the "data" object (data may be NULL otherwise). The texts are freed with ZVK_Free.
ZVK_JSONValue *signal_msg_begin(const char *action, const char *to, bool with_data,
                                int32_t ver_data, ZVK_JSONValue **payload, ZVK_JSONValue **data);
void signal_msg_versions(ZVK_JSONValue *object, const signal_versions *versions);
char *signal_msg_offer(const signal_offer_req *offer, int32_t ver_data);
char *signal_msg_answer(const signal_answer *answer, int32_t ver_data);
char *signal_msg_candex(const signal_candex *candex, int32_t ver_data);
// "candex" for a candidate the NAT object found (its on_candidate arguments), to the peer.
char *signal_msg_local_candex(int32_t ver_data, const char *peer_id, const char *attempt_id,
                              const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                              uint8_t sync);
char *signal_msg_conn_update(uint32_t host_mode, const char *name, const char *description,
                             const char *game_id, const char *secret, uint8_t public_flag,
                             int32_t max_players, const VobrinGuest *guests, uint32_t count);

// Parsers: false at the first required member missing or of the wrong kind; what was written
// before stays. from (32 bytes) and data are only read when given.
bool signal_parse_payload(const ZVK_JSONValue *message, char *from, const ZVK_JSONValue **payload,
                          const ZVK_JSONValue **data);
bool signal_parse_versions(const ZVK_JSONValue *data, signal_versions *versions);
bool signal_parse_creds(const ZVK_JSONValue *data, ice_creds *creds);

// Handles one received text: calls the client's callbacks, queues the refusal of a newer
// offer on the client, logs a failure. Returns 0, SIGNAL_ERR_MESSAGE or SIGNAL_ERR_VERSION;
// *close_code receives the code of a "close" message's reason (0 otherwise).
int32_t signal_event_dispatch(signal_client *client, const char *text, int32_t *close_code);
