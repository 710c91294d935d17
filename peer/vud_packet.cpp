/*
 * Seals outgoing packets into AES-GCM records and opens incoming ones, telling STUN datagrams
 * apart on the same socket. Both directions build a 12-byte nonce from the 4-byte salt and the
 * record's 8-byte counter, whose top byte marks the sending side. A sender draws its number from
 * one atomic counter shared by the contexts, then seals under the lock of the context it names.
 * Opening runs cheap checks first (size, role, replay window), then decrypts with context 1, and
 * records the counter only once the tag has verified.
 */
#include "peer/vud_packet.h"

#include <string.h>

#include "base/system.h"
#include "base/text.h"
#include "base/thread.h"

namespace {

constexpr uint64_t kRoleMask = 0xFF00000000000000ull;
// Used as a mask over bits 48 to 55, so the count stays clear of the role byte above them.
constexpr uint64_t kCounterLimit = 0x00FF000000000000ull; // reached 2^48

// True when counter (the peer's, role byte removed) was not opened before and is not older
// than the window. Only the receiving thread calls it.
bool replay_fresh(const vud_crypto *c, uint64_t counter) {
    // Zero is refused because replay_top uses it to mean that nothing has been opened yet.
    if (counter == 0) return false;
    if (counter > c->replay_top) return true;
    // With replay_top 100, counter 98 has age 2 and is looked up in bit 2 of word 0.
    uint64_t age = c->replay_top - counter;
    if (age >= VUD_REPLAY_WINDOW) return false;
    return (c->replay_bits[age / 64] & (1ull << (age % 64))) == 0;
}

// Marks counter as opened, sliding the window when it is the newest.
void replay_mark(vud_crypto *c, uint64_t counter) {
    if (counter > c->replay_top) {
        uint64_t shift = counter - c->replay_top;
        if (shift >= VUD_REPLAY_WINDOW) {
            memset(c->replay_bits, 0, sizeof c->replay_bits);
        } else {
            // Bit i holds age i: move every bit up by shift.
            constexpr int kWords = VUD_REPLAY_WINDOW / 64;
            int words = static_cast<int>(shift / 64), bits = static_cast<int>(shift % 64);
            // Goes from the highest word down so that each source word is read before it is
            // overwritten. A shift of 70 gives words 1 and bits 6: the old age 0 bit lands in word
            // 1, bit 6, which is age 70.
            for (int i = kWords - 1; i >= 0; i--) {
                uint64_t v = i - words >= 0 ? c->replay_bits[i - words] << bits : 0;
                // The test on bits also avoids a shift by 64, which is undefined in C++.
                if (bits && i - words - 1 >= 0) v |= c->replay_bits[i - words - 1] >> (64 - bits);
                c->replay_bits[i] = v;
            }
        }
        c->replay_top = counter;
    }
    uint64_t age = c->replay_top - counter;
    c->replay_bits[age / 64] |= 1ull << (age % 64);
}

} // namespace

int32_t vud_crypto_init(vud_crypto *crypto, const char *fingerprint, vud_role role) {
    memset(crypto, 0, sizeof *crypto);
    if (strlen(fingerprint) != 64) return VUD_ERR_FINGERPRINT;
    uint8_t material[32];
    ZVK_HexToBytes(fingerprint, material, sizeof material);
    for (auto &ctx : crypto->ctx) {
        ctx = ZVK_AESGCMCreate(material);
        if (ctx == nullptr) {
            // The memset above left the contexts not yet created null, so the cleanup can run over
            // the whole array.
            vud_crypto_free(crypto);
            return VUD_ERR_CONTEXT;
        }
    }
    for (auto &lock : crypto->lock)
        lock = ZVK_MutexCreate();
    memcpy(crypto->salt, material + 16, 4);
    crypto->role = role;
    return 0;
}

void vud_crypto_free(vud_crypto *crypto) {
    for (auto &ctx : crypto->ctx)
        ZVK_AESGCMDestroy(&ctx);
    for (auto &lock : crypto->lock)
        ZVK_MutexDestroy(&lock);
}

int32_t vud_write_packet(vud_crypto *crypto, int sock, const uint8_t *plaintext, uint32_t len,
                         const sockaddr_in6 *peer, const path_info *path, int context) {
    if (len > VUD_MAX_PLAINTEXT) return VUD_ERR_SIZE;
    auto *counter_cell = reinterpret_cast<int64_t *>(&crypto->send_counter);
    // The number is used up even if sealing or sending then fails; a nonce is not reused, and the
    // receiver tolerates the hole.
    uint64_t counter = static_cast<uint64_t>(ZVK_AtomicAdd64(counter_cell, 1));
    if (counter & kCounterLimit) return VUD_ERR_COUNTER;
    counter |= static_cast<uint64_t>(crypto->role) << 56;

    uint8_t record[VUD_MAX_RECORD];
    uint8_t nonce[12];
    memcpy(nonce, crypto->salt, 4);
    zvk_store_be64(nonce + 4, counter);
    bool sealed;
    {
        // The guard's scope ends before the datagram is sent, so the lock covers only the cipher
        // work.
        zvk_mutex_guard hold(crypto->lock[context]);
        sealed = ZVK_AESGCMEncrypt(crypto->ctx[context], nonce, plaintext, len, record + 13,
                                   record + 29);
    }
    if (!sealed) return VUD_ERR_ENCRYPT;
    record[0] = 0x17;
    record[1] = 0xFE;
    record[2] = 0xFD;
    // The counter travels in clear because the receiver needs it to rebuild the nonce. The tag
    // follows at offset 13 and the ciphertext at 29, so 100 bytes of plaintext make a 129-byte
    // datagram.
    memcpy(record + 3, nonce + 4, 8);
    zvk_store_be16(record + 11, static_cast<uint16_t>(len + 45));
    return path_sendmsg(sock, record, len + VUD_RECORD_OVERHEAD, peer, path);
}

int32_t vud_open(vud_crypto *crypto, int sock, const uint8_t *dgram, uint32_t len, uint8_t *plain,
                 vud_packet *packet, const char *local_pwd, const sockaddr_in6 *peer,
                 const path_info *path) {
    if (len < 3) return VUD_ERR_SIZE;
    // Records start with 0x17, so a first byte of 0 or 1 cannot be one of them. Only type 0 with a
    // valid integrity check is answered, but both types return VUD_STUN.
    if (dgram[0] <= 1 && dgram[1] == 1) {
        if (dgram[0] == 0 && stun_check_integrity(dgram, len, local_pwd))
            stun_send_response(sock, dgram, len, peer, path, local_pwd);
        return VUD_STUN;
    }
    if (len < VUD_RECORD_OVERHEAD || len > VUD_MAX_RECORD) return VUD_ERR_SIZE;

    uint64_t counter = zvk_load_be64(dgram + 3);
    // Our own marker coming back is a reflection of what we sent.
    if ((counter & kRoleMask) >> 56 == crypto->role) return VUD_ERR_DECRYPT;
    uint64_t peer_counter = counter & ~kRoleMask;
    if (!replay_fresh(crypto, peer_counter)) return VUD_ERR_DECRYPT;

    uint8_t nonce[12];
    memcpy(nonce, crypto->salt, 4);
    memcpy(nonce + 4, dgram + 3, 8);
    uint32_t n = len - VUD_RECORD_OVERHEAD;
    bool opened;
    {
        zvk_mutex_guard hold(crypto->lock[1]);
        opened = ZVK_AESGCMDecrypt(crypto->ctx[1], nonce, dgram + 29, n, dgram + 13, plain);
    }
    if (!opened) return VUD_ERR_DECRYPT;
    // Marking must wait for the tag check: a forged record with a huge counter would otherwise
    // slide the window past the genuine ones.
    replay_mark(crypto, peer_counter);

    // An authentic plaintext too short for the inner header carries nothing to read.
    if (n < VUD_INNER_HEADER) {
        *packet = {0, 0, 0, plain + n, 0};
        return 0;
    }
    // Bounds the channel to 0 through 3 before callers see it; the counter is already marked, so
    // the same record is not accepted again.
    if (plain[2] > 3) return VUD_ERR_CHANNEL;
    *packet = {plain[1], plain[2], zvk_load_be32(plain + 3), plain + VUD_INNER_HEADER,
               n - VUD_INNER_HEADER};
    return 0;
}
