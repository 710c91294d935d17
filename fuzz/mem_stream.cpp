/*
 * Backs a net with the fuzz input, so that the HTTP reader runs without a socket. mem_stream_init
 * comes first: it takes the piece sizes off the input and points the stream at the remaining
 * bytes, which are not copied and must outlive it. mem_stream_net then gives a new net the two
 * callbacks and a pointer to that mem_stream, whose position carries over from read to read.
 */
#include "fuzz/mem_stream.h"

namespace {

int32_t mem_read(void *stream, void *buffer, uint64_t length, int32_t) {
    auto *s = static_cast<mem_stream *>(stream);
    auto *out = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        if (s->pos == s->size) return TCP_ERR_CLOSED;
        // With pieces of 4, a read of 6 copies 4 bytes, moves piece_end to 8 and times out; those
        // 4 bytes stay consumed.
        if (s->pos == s->piece_end) {
            // The next piece arrives only with the next read.
            uint32_t size = s->piece_count ? s->pieces[s->next_piece++ % s->piece_count] : 0;
            s->piece_end = size ? s->pos + size : s->size;
            if (s->piece_end > s->size) s->piece_end = s->size;
            return TCP_ERR_TIMEOUT;
        }
        size_t n = s->piece_end - s->pos;
        if (n > length) n = length;
        memcpy(out, s->data + s->pos, n);
        s->pos += n;
        out += n;
        length -= n;
    }
    return 0;
}

int32_t mem_write(void *, const void *, uint64_t) {
    return 0;
}

} // namespace

void mem_stream_init(mem_stream *s, fuzz_input *in) {
    *s = mem_stream{};
    s->piece_count = in->byte() & 7;
    // Adding one keeps sizes within 1 to 256, so a piece is never empty.
    for (uint32_t i = 0; i < s->piece_count; i++)
        s->pieces[i] = static_cast<uint16_t>(in->byte() + 1);
    std::span<const uint8_t> rest = in->rest();
    s->data = rest.data();
    s->size = rest.size();
    s->piece_end = s->piece_count ? s->pieces[s->next_piece++] : s->size;
    if (s->piece_end > s->size) s->piece_end = s->size;
}

net *mem_stream_net(mem_stream *s) {
    net *n = net_new();
    n->stream = s;
    n->read = mem_read;
    n->write = mem_write;
    return n;
}
