/*
 * Builds, sends and checks the STUN messages on the peer sockets, and wraps sendmsg and recvmsg
 * with one shared error encoding. An outgoing message gets its header, then its attributes, then
 * the integrity and fingerprint pair if it is signed, and leaves through stun_send and
 * path_sendmsg. A received signature is checked by rebuilding that pair with the routine that
 * signs, so both directions follow the same rules. Nothing is kept between calls, but the
 * time-to-live is a setting of the socket itself and is put back to the default after each send.
 */
#include "peer/stun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "base/crypto.h"
#include "base/system.h"
#include "base/text.h"
#include "base/time.h"
#include "peer/sdk_log.h"

namespace {

constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrIntegrity = 0x0008;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrXorMapped = 0x0020;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint16_t kAttrControlled = 0x8029;
constexpr uint16_t kAttrC057 = 0xC057;
constexpr uint32_t kPriority = 0x6E001EFF;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kUsernameArea = 232;
constexpr int kDefaultTtl = 128;
constexpr uint32_t kMinSigned = 52;   // header, an attribute, integrity and fingerprint
constexpr uint32_t kMaxChecked = 256; // longest message whose integrity is checked

// Appends one attribute header and value, zero-padded to a multiple of 4; returns the new length.
uint16_t put_attr(uint8_t *msg, uint16_t len, uint16_t type, const void *value, uint16_t size) {
    zvk_store_be16(msg + len, type);
    // The attribute records the unpadded size while the message grows by the padded one: a 13-byte
    // value is recorded as 13, takes 16 bytes and moves len on by 20.
    zvk_store_be16(msg + len + 2, size);
    memcpy(msg + len + 4, value, size);
    uint16_t padded = static_cast<uint16_t>((size + 3) & ~3);
    memset(msg + len + 4 + size, 0, padded - size);
    return static_cast<uint16_t>(len + 4 + padded);
}

void set_ttl(int sock, int ttl) {
    // A socket that refuses the change still sends, with its own time-to-live.
    (void)setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

// A STUN send that fails is logged; unreachable destinations are routine while candidates are
// tried.
void stun_send(int sock, const uint8_t *msg, size_t len, const sockaddr_in6 *dest,
               const path_info *path) {
    int32_t sent = path_sendmsg(sock, msg, static_cast<uint32_t>(len), dest, path);
    if (sent > 0) return;
    // Undoes path_sendmsg's encoding to get errno back: -800101 gives 101. A send of 0 bytes
    // arrives as -800000, gives 0 here and is logged.
    int err = -800000 - sent;
    if (err == ENETUNREACH || err == EHOSTDOWN || err == EHOSTUNREACH) return;
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "stun_send", __LINE__, sent);
}

bool is_v4_mapped(const in6_addr &addr) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(addr.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void write_header(uint8_t *msg, uint16_t type, const uint8_t *txid) {
    zvk_store_be16(msg, type);
    // Zero is already right for the bare request, as the field counts only what follows the
    // header; signed messages get their value from stun_add_integrity.
    zvk_store_be16(msg + 2, 0);
    zvk_store_be32(msg + 4, STUN_MAGIC_COOKIE);
    memcpy(msg + 8, txid, STUN_TXID_SIZE);
}

} // namespace

// For len = 32 the header's length field is 36 while the HMAC runs (56 - 20, up to the end of the
// integrity attribute), then 44 for the CRC (64 - 20, with the fingerprint), and 64 is returned.
// The HMAC covers the len bytes before its attribute and the CRC covers the HMAC too, so the order
// is fixed, and an attribute appended later would be covered by neither.
uint16_t stun_add_integrity(uint8_t *msg, const char *pwd, uint16_t len) {
    if (pwd == nullptr) pwd = "";
    zvk_store_be16(msg + len, kAttrIntegrity);
    zvk_store_be16(msg + len + 2, 20);
    // The length field counts up to the attribute being computed, as RFC 5389 asks.
    zvk_store_be16(msg + 2, static_cast<uint16_t>(len + 4));
    ZVK_Digest(ZVK_DIGEST_SHA1, msg, len, pwd, strlen(pwd), msg + len + 4, 20);
    zvk_store_be16(msg + len + 24, kAttrFingerprint);
    zvk_store_be16(msg + len + 26, 4);
    zvk_store_be16(msg + 2, static_cast<uint16_t>(len + 12));
    zvk_store_be32(msg + len + 28, ZVK_CRC32(msg, len + 24u) ^ kFingerprintXor);
    return static_cast<uint16_t>(len + 32);
}

void stun_send_request(int sock, const char *address, uint16_t port, const path_info *path, int ttl,
                       const ice_creds *local, const ice_creds *remote, const char *remote_pwd,
                       char *txid_hex) {
    // Always random, so that a reply can be told from a guess: an id made of the user
    // fragments would be readable in every check's USERNAME.
    uint8_t txid[STUN_TXID_SIZE];
    ZVK_RandomBytes(txid, sizeof txid);
    if (txid_hex != nullptr) ZVK_BytesToHex(txid, sizeof txid, txid_hex, STUN_TXID_HEX_SIZE);

    uint8_t msg[STUN_HEADER_SIZE + 4 + kUsernameArea + 8 + 12 + 8 + 32];
    write_header(msg, STUN_BINDING_REQUEST, txid);
    uint16_t len = STUN_HEADER_SIZE;
    if (local != nullptr && remote != nullptr && remote_pwd != nullptr) {
        size_t remote_len = strnlen(remote->ice_ufrag, sizeof remote->ice_ufrag);
        size_t local_len = strnlen(local->ice_ufrag, sizeof local->ice_ufrag);
        // One of the 232 bytes goes to the colon, so the two fragments may add up to 231. Longer
        // ones send nothing, though txid_hex has been written by then.
        if (remote_len + local_len > kUsernameArea - 1) {
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "stun_send_request", __LINE__, -5);
            return;
        }
        char username[kUsernameArea + 1];
        // The receiver's fragment comes first, and the message is signed below with the receiver's
        // password, the one it can check the signature with.
        int name_len = snprintf(username, sizeof username, "%.*s:%.*s", (int)remote_len,
                                remote->ice_ufrag, (int)local_len, local->ice_ufrag);
        len = put_attr(msg, len, kAttrUsername, username, static_cast<uint16_t>(name_len));
        uint8_t value[8];
        zvk_store_be32(value, 50);
        len = put_attr(msg, len, kAttrC057, value, 4);
        ZVK_RandomBytes(value, sizeof value);
        len = put_attr(msg, len, kAttrControlled, value, 8);
        zvk_store_be32(value, kPriority);
        len = put_attr(msg, len, kAttrPriority, value, 4);
        len = stun_add_integrity(msg, remote_pwd, len);
    }

    sockaddr_in6 dest{};
    dest.sin6_family = AF_INET6;
    dest.sin6_port = ZVK_HostToBE16(port);
    char text[64 + 8];
    if (address == nullptr) address = "";
    if (strchr(address, ':') != nullptr)
        snprintf(text, sizeof text, "%s", address);
    else
        snprintf(text, sizeof text, "::ffff:%s", address);
    int converted = inet_pton(AF_INET6, text, &dest.sin6_addr);
    if (converted != 1) {
        // A zeroed destination would reach this host; a name is never looked up.
        sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "stun_send_request", "inet_pton", __LINE__,
                converted);
        return;
    }
    // The limit belongs to the socket and not to this message, so without the reset after the send
    // later datagrams would leave with it too.
    set_ttl(sock, ttl);
    stun_send(sock, msg, len, &dest, path);
    set_ttl(sock, kDefaultTtl);
}

void stun_send_response(int sock, const uint8_t *msg, uint32_t len, const sockaddr_in6 *sender,
                        const path_info *path, const char *pwd) {
    if (len < kMinSigned) return;
    uint8_t out[STUN_HEADER_SIZE + 24 + 32];
    write_header(out, STUN_BINDING_SUCCESS, msg + 8);
    uint8_t value[20];
    value[0] = 0;
    // The port is XORed with the top half of the cookie, 0x2112: port 5000 (0x1388) is sent as
    // 0x329A.
    zvk_store_be16(value + 2, ZVK_BEToHost16(sender->sin6_port) ^ (STUN_MAGIC_COOKIE >> 16));
    // The address mask is the cookie followed by the request's transaction id. IPv4 needs only the
    // cookie part, so a first address byte of 0xC0 is sent as 0xE1; IPv6 uses all 16 bytes.
    // stun_read_server_reply builds the same mask to undo it.
    uint8_t mask[16];
    zvk_store_be32(mask, STUN_MAGIC_COOKIE);
    memcpy(mask + 4, msg + 8, STUN_TXID_SIZE);
    uint16_t size;
    if (is_v4_mapped(sender->sin6_addr)) {
        value[1] = 1;
        for (int i = 0; i < 4; i++)
            value[4 + i] = sender->sin6_addr.s6_addr[12 + i] ^ mask[i];
        size = 8;
    } else {
        value[1] = 2;
        for (int i = 0; i < 16; i++)
            value[4 + i] = sender->sin6_addr.s6_addr[i] ^ mask[i];
        size = 20;
    }
    uint16_t out_len = put_attr(out, STUN_HEADER_SIZE, kAttrXorMapped, value, size);
    out_len = stun_add_integrity(out, pwd, out_len);
    set_ttl(sock, kDefaultTtl);
    stun_send(sock, out, out_len, sender, path);
    set_ttl(sock, kDefaultTtl);
}

bool stun_check_integrity(const uint8_t *msg, uint32_t len, const char *pwd) {
    // 52 bytes are the least that hold a header and the 32-byte pair; the upper limit keeps the
    // prefix and the rebuilt pair inside copy.
    if (len < kMinSigned || len > kMaxChecked) return false;
    static constexpr uint8_t kIntegrity[4] = {0x00, 0x08, 0x00, 0x14};
    static constexpr uint8_t kFingerprint[4] = {0x80, 0x28, 0x00, 0x04};
    uint8_t copy[kMaxChecked + 32];
    // Position by position: the pair may follow attributes this side does not parse.
    for (uint32_t m = STUN_HEADER_SIZE; m + 32 <= len; m++) {
        // The patterns are the type and length of the two attributes, the second 24 bytes after
        // the first, past its 4-byte header and 20-byte HMAC. Bytes inside some value that happen
        // to look like this fail the comparison below, and the search goes on.
        if (memcmp(msg + m, kIntegrity, 4) != 0 || memcmp(msg + m + 24, kFingerprint, 4) != 0)
            continue;
        // stun_add_integrity writes the header's length field as well as the pair, so it works on
        // a copy and leaves the received message as it came.
        memcpy(copy, msg, m);
        stun_add_integrity(copy, pwd, static_cast<uint16_t>(m));
        if (memcmp(copy + m + 4, msg + m + 4, 20) == 0 &&
            memcmp(copy + m + 28, msg + m + 28, 4) == 0)
            return true;
    }
    return false;
}

int32_t stun_read_server_reply(const uint8_t *msg, uint32_t len, sockaddr_in6 *mapped) {
    if (len < STUN_HEADER_SIZE) return STUN_ERR_NOT_STUN;
    uint16_t type = zvk_load_be16(msg);
    if (type != STUN_BINDING_REQUEST && type != STUN_BINDING_SUCCESS) return STUN_ERR_NOT_STUN;
    // The mapped address must be the only attribute: 20 + 12 = 32 bytes for IPv4, 20 + 24 = 44 for
    // IPv6. A binding request is STUN but no server reply, hence the different code.
    if (type != STUN_BINDING_SUCCESS || (len != 32 && len != 44)) return STUN_ERR_BAD_REPLY;
    uint8_t family = len == 32 ? 1 : 2;
    // Byte 25 is the family, after the attribute's type, length and one reserved byte, and it must
    // agree with the family the length implies. mapped is not touched before this test has passed.
    if (zvk_load_be16(msg + 20) != kAttrXorMapped || msg[25] != family) return STUN_ERR_BAD_REPLY;

    *mapped = sockaddr_in6{};
    mapped->sin6_family = AF_INET6;
    mapped->sin6_port = ZVK_HostToBE16(zvk_load_be16(msg + 26) ^ (STUN_MAGIC_COOKIE >> 16));
    uint8_t mask[16];
    zvk_store_be32(mask, STUN_MAGIC_COOKIE);
    memcpy(mask + 4, msg + 8, STUN_TXID_SIZE);
    uint8_t *addr = mapped->sin6_addr.s6_addr;
    if (family == 1) {
        addr[10] = 0xFF;
        addr[11] = 0xFF;
        for (int i = 0; i < 4; i++)
            addr[12 + i] = msg[28 + i] ^ mask[i];
    } else {
        for (int i = 0; i < 16; i++)
            addr[i] = msg[28 + i] ^ mask[i];
    }
    return 0;
}

int32_t path_sendmsg(int sock, const uint8_t *data, uint32_t len, const sockaddr_in6 *dest,
                     const path_info *path) {
    iovec iov{const_cast<uint8_t *>(data), len};
    msghdr header{};
    if (dest != nullptr) {
        header.msg_name = const_cast<sockaddr_in6 *>(dest);
        header.msg_namelen = sizeof *dest;
    }
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    // Sized for the IPv6 record, the larger of the two, so it fits either. msg_controllen takes
    // the padded CMSG_SPACE, cmsg_len the unpadded CMSG_LEN.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (path != nullptr && path->family != 0) {
        header.msg_control = control;
        cmsghdr *cmsg = reinterpret_cast<cmsghdr *>(control);
        if (path->family == AF_INET6) {
            header.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsg->cmsg_level = IPPROTO_IPV6;
            cmsg->cmsg_type = IPV6_PKTINFO;
            cmsg->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            memcpy(CMSG_DATA(cmsg), &path->ipv6, sizeof(in6_pktinfo));
        } else {
            header.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsg->cmsg_level = IPPROTO_IP;
            cmsg->cmsg_type = IP_PKTINFO;
            cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            memcpy(CMSG_DATA(cmsg), &path->ipv4, sizeof(in_pktinfo));
        }
    }
    ssize_t sent = sendmsg(sock, &header, MSG_NOSIGNAL);
    if (sent > 0) return static_cast<int32_t>(sent);
    if (sent == 0) return -800000;
    return -800000 - errno;
}

int32_t path_recvmsg(int sock, uint8_t *buffer, uint32_t size) {
    iovec iov{buffer, size};
    alignas(cmsghdr) uint8_t control[44];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = recvmsg(sock, &m, MSG_DONTWAIT);
    if (got > 0) return static_cast<int32_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PATH_WOULD_BLOCK;
    // errno is read before the sleep, which may overwrite it.
    int32_t code = got == 0 ? -800000 : -800000 - errno;
    zvk_sleep_ms(1);
    return code;
}
