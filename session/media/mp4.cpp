/*
 * Wraps H.264 frames and Opus packets as fragmented MP4 bodies, built in place in a buffer that
 * belongs to the state. The box functions write through one shared cursor, and nested begin and
 * end calls form the box tree. Both entry points leave a gap of fixed size for the fragment
 * header, copy the sample behind it and then write the header into the gap. The header sizes are
 * therefore part of the layout, and a field added to a fragment needs its constant changed too.
 * Sequence numbers and decode times carry over from call to call.
 */
#include "session/media/mp4.h"

#include <string.h>

#include <initializer_list>

#include "base/memory.h"
#include "base/system.h"
#include "base/time.h"
#include "include/vobrin.h"
#include "peer/sdk_log.h"
#include "session/media/h26x.h"

namespace {

// The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry, 0x40000000,
// is 1.0 in 2.30.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// Sample flags: this value says that the sample depends on no other, the next one that it does and
// is not a sync sample.
constexpr uint32_t kSyncSample = 0x02000000;
constexpr uint32_t kOtherSample = 0x01010000;

// Big-endian box writer; a box's size is filled in when it is closed.
struct box_writer {
    uint8_t *p;
    uint64_t pos = 0;
    // Start positions of the boxes still open. The deepest nesting here is 8, from moov down to
    // avcC or dOps.
    uint64_t open[12] = {};
    int depth = 0;

    void u8(uint8_t v) { p[pos++] = v; }
    void u16(uint16_t v) {
        zvk_store_be16(p + pos, v);
        pos += 2;
    }
    void u32(uint32_t v) {
        zvk_store_be32(p + pos, v);
        pos += 4;
    }
    void u64(uint64_t v) {
        zvk_store_be64(p + pos, v);
        pos += 8;
    }
    void bytes(const void *src, uint64_t n) {
        memcpy(p + pos, src, n);
        pos += n;
    }
    void zeros(uint64_t n) {
        memset(p + pos, 0, n);
        pos += n;
    }
    void fourcc(const char *type) { bytes(type, 4); }
    void begin(const char *type) {
        open[depth++] = pos;
        u32(0);
        fourcc(type);
    }
    void full(const char *type, uint8_t version, uint32_t flags) {
        begin(type);
        u32(uint32_t(version) << 24 | flags);
    }
    // The size counts from the box's first byte, so it includes the 8 bytes of size and type.
    // Boxes close in the reverse order of opening; a forgotten end makes the next outer one close
    // the wrong box.
    void end() {
        uint64_t at = open[--depth];
        zvk_store_be32(p + at, uint32_t(pos - at));
    }
    void matrix() {
        for (uint32_t v : kMatrix)
            u32(v);
    }
};

void ftyp(box_writer &w, uint32_t minor, const char *const *brands, int count) {
    w.begin("ftyp");
    w.fourcc("isom");
    w.u32(minor);
    for (int i = 0; i < count; i++)
        w.fourcc(brands[i]);
    w.end();
}

void mvhd(box_writer &w, uint32_t timescale) {
    w.full("mvhd", 0, 0);
    w.zeros(8); // creation, modification
    w.u32(timescale);
    w.u32(0); // duration
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    w.u32(2); // next_track_ID
    w.end();
}

void tkhd(box_writer &w, uint16_t alternate_group, uint16_t volume, uint32_t width,
          uint32_t height) {
    w.full("tkhd", 0, 3); // enabled, in movie
    w.zeros(8);
    w.u32(1); // track_ID
    w.zeros(4);
    w.u32(0); // duration
    w.zeros(8);
    w.u16(0); // layer
    w.u16(alternate_group);
    w.u16(volume);
    w.zeros(2);
    w.matrix();
    // Track sizes are 16.16 fixed point: 1920 becomes 0x07800000.
    w.u32(width << 16);
    w.u32(height << 16);
    w.end();
}

void mdhd(box_writer &w, uint32_t creation, uint32_t modification, uint32_t timescale) {
    w.full("mdhd", 0, 0);
    w.u32(creation);
    w.u32(modification);
    w.u32(timescale);
    w.u32(0);
    w.u16(0x55C4); // "und"
    w.u16(0);
    w.end();
}

void hdlr(box_writer &w, const char *handler, const char *reserved, const char *name) {
    w.full("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(handler);
    if (reserved != nullptr) {
        w.fourcc(reserved);
        w.zeros(8);
    } else {
        w.zeros(12);
    }
    w.bytes(name, strlen(name) + 1);
    w.end();
}

void dinf(box_writer &w) {
    w.begin("dinf");
    w.full("dref", 0, 0);
    w.u32(1);
    w.full("url ", 0, 1); // self-contained
    w.end();
    w.end();
    w.end();
}

// The sample tables stay empty because each fragment describes its own sample. Only stsz has a
// field ahead of its count.
void empty_table(box_writer &w, const char *type) {
    w.full(type, 0, 0);
    if (strcmp(type, "stsz") == 0) w.u32(0); // sample_size
    w.u32(0);
    w.end();
}

void trex(box_writer &w) {
    w.begin("mvex");
    w.full("trex", 0, 0);
    w.u32(1);
    w.u32(1);
    w.zeros(12);
    w.end();
    w.end();
}

// The empty sample tables in the given order, the end of the track and the movie extends.
void track_end(box_writer &w, std::initializer_list<const char *> tables) {
    for (const char *t : tables)
        empty_table(w, t);
    // These four close boxes that the caller opened, so stsd must already be ended and moov must
    // still be open, as trex goes directly into it.
    w.end(); // stbl
    w.end(); // minf
    w.end(); // mdia
    w.end(); // trak
    trex(w);
}

void video_init(box_writer &w, const uint8_t *sps, uint16_t sps_len, const uint8_t *pps,
                uint16_t pps_len, uint32_t width, uint32_t height) {
    static const char *const brands[] = {"isom", "iso2", "avc1", "iso6", "mp41"};
    ftyp(w, 1, brands, 5);
    w.begin("moov");
    mvhd(w, 90000);
    w.begin("trak");
    tkhd(w, 0, 0, width, height);
    w.begin("mdia");
    mdhd(w, 2, 3, 90000);
    hdlr(w, "vide", nullptr, "vobrin");
    w.begin("minf");
    w.full("vmhd", 0, 1);
    w.zeros(8);
    w.end();
    dinf(w);
    w.begin("stbl");
    w.full("stsd", 0, 0);
    w.u32(1);
    w.begin("avc1");
    w.zeros(6);
    w.u16(1); // data_reference_index
    w.zeros(16);
    w.u16(uint16_t(width));
    w.u16(uint16_t(height));
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1); // frame_count
    static const char compressor[] = "videojs-contrib-hls";
    w.u8(sizeof compressor - 1);
    w.bytes(compressor, sizeof compressor - 1);
    w.zeros(31 - (sizeof compressor - 1));
    w.u16(0x0018);
    w.u16(0xFFFF);
    w.begin("avcC");
    w.u8(1);
    w.bytes(sps + 1, 3); // profile, compatibility, level
    // Six reserved one bits and the value 3, the length size minus one. It must agree with the
    // 4-byte lengths that mp4_write_video puts in front of the slices.
    w.u8(0xFF);          // 4-byte lengths
    w.u8(0xE1);          // one SPS
    w.u16(sps_len);
    w.bytes(sps, sps_len);
    w.u8(1);
    w.u16(pps_len);
    w.bytes(pps, pps_len);
    w.end();
    w.begin("btrt");
    w.u32(1875072);
    w.u32(3000000);
    w.u32(3000000);
    w.end();
    w.end(); // avc1
    w.end(); // stsd
    track_end(w, {"stts", "stsc", "stco", "stsz"});
    w.end(); // moov
}

// The boxes written here must add up to exactly MP4_AUDIO_INIT_SIZE bytes, because mp4_write_audio
// checks the room with that constant before anything is written.
void audio_init(box_writer &w) {
    static const char *const brands[] = {"isom", "iso2", "iso6", "mp41"};
    ftyp(w, 512, brands, 4);
    w.begin("moov");
    mvhd(w, 1000);
    w.begin("trak");
    tkhd(w, 1, 0x0100, 0, 0);
    w.begin("mdia");
    mdhd(w, 0, 0, 48000);
    hdlr(w, "soun", nullptr, "SoundHandler");
    w.begin("minf");
    w.full("smhd", 0, 0);
    w.zeros(4);
    w.end();
    dinf(w);
    w.begin("stbl");
    w.full("stsd", 0, 0);
    w.u32(1);
    w.begin("Opus");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(2);  // channelcount
    w.u16(16); // samplesize
    w.u16(0);
    w.u16(0);
    w.u32(0xBB800000); // 48000 as 16.16
    w.begin("dOps");
    w.u8(0);
    w.u8(2);
    w.u16(0); // PreSkip
    w.u32(48000);
    w.u16(0);
    w.u8(0);
    w.end();
    w.end(); // Opus
    w.end(); // stsd
    track_end(w, {"stts", "stsc", "stsz", "stco"});
    w.begin("udta");
    w.full("meta", 0, 0);
    hdlr(w, "mdir", "appl", "");
    w.begin("ilst");
    w.begin("\xA9too");
    w.begin("data");
    w.u32(1); // UTF-8
    w.u32(0);
    w.bytes("Lavf58.27.103", 13);
    w.end();
    w.end();
    w.end(); // ilst
    w.end(); // meta
    w.end(); // udta
    w.end(); // moov
}

void video_fragment(box_writer &w, uint32_t sequence, uint64_t decode_time, uint32_t sample_len,
                    uint32_t flags) {
    w.begin("moof");
    w.full("mfhd", 0, 0);
    w.u32(sequence);
    w.end();
    w.begin("traf");
    // The flags 0x3A announce the description index and defaults for duration, size and flags. The
    // defaults can be zero because trun, with 0xF01, gives these values for the sample itself.
    w.full("tfhd", 0, 0x00003A);
    w.u32(1); // track_ID
    w.u32(1); // sample_description_index
    w.zeros(12);
    w.end();
    w.full("tfdt", 1, 0);
    w.u64(decode_time);
    w.end();
    w.full("trun", 0, 0x000F01);
    w.u32(1);
    // Without a base offset in tfhd this counts from the start of moof: 120 bytes of moof and 8 of
    // mdat header make 128.
    w.u32(MP4_VIDEO_FRAGMENT_SIZE); // data_offset
    w.u32(0);                       // sample_duration
    w.u32(sample_len);
    w.u32(flags);
    w.u32(0);
    w.end();
    w.end(); // traf
    w.end(); // moof
    // The mdat header is written by hand because its payload does not pass through the writer, so
    // end could not work out the size.
    w.u32(8 + sample_len);
    w.fourcc("mdat");
}

void audio_fragment(box_writer &w, uint32_t sequence, uint64_t decode_time, uint32_t frame_size,
                    uint32_t packet_len) {
    w.begin("moof");
    w.full("mfhd", 0, 0);
    w.u32(sequence);
    w.end();
    w.begin("traf");
    // Duration, size and flags stand here as defaults, so trun needs only the count and the data
    // offset. The moof takes 100 bytes and the mdat header 8, together 108.
    w.full("tfhd", 0, 0x000038);
    w.u32(1);
    w.u32(frame_size);
    w.u32(packet_len);
    w.u32(kSyncSample);
    w.end();
    w.full("tfdt", 1, 0);
    w.u64(decode_time);
    w.end();
    w.full("trun", 0, 0x000001);
    w.u32(1);
    w.u32(MP4_AUDIO_FRAGMENT_SIZE);
    w.end();
    w.end(); // traf
    w.end(); // moof
    w.u32(8 + packet_len);
    w.fourcc("mdat");
}

template <class State> State *state_of(mp4_state **slot, uint32_t buffer_size) {
    if (*slot == nullptr) {
        auto *s = static_cast<State *>(ZVK_Alloc(1, sizeof(State)));
        s->base.buffer = static_cast<uint8_t *>(ZVK_Alloc(1, buffer_size));
        *slot = &s->base;
    }
    // This cast relies on base being the first member of State, and on a slot being used with the
    // same State type in each call.
    return reinterpret_cast<State *>(*slot);
}

int32_t fail(const char *function, int line, int32_t code) {
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", function, line, code);
    return code;
}

} // namespace

int32_t mp4_write_video(mp4_state **slot, const uint8_t *frame, int32_t length, uint32_t width,
                        uint32_t height, uint64_t now) {
    auto *s = state_of<mp4_video>(slot, MP4_VIDEO_BUFFER_SIZE);
    // The size of -1 skips the measuring, as only the type matters here. The search passes over
    // types other than slices and parameter sets, so a leading type 9 does not hide an SPS.
    nal_info first{H26X_CODEC_H264, 0, H26X_CLASS_ANY, 0, 0, -1};
    int32_t result = h26x_find_nal(frame, length, &first);
    if (result != 0) return fail("mp4_write_video", 477, result);

    box_writer w{s->base.buffer, 0, {}, 0};
    uint32_t flags = kOtherSample;
    if (first.nal_type == 7) {
        nal_info vps, sps, pps;
        result = h26x_extradata(frame, length, &vps, &sps, &pps);
        if (result != 0) {
            fail("mp4_stsd", 198, result);
            fail("mp4_init_segment", 278, result);
            return fail("mp4_write_video", 483, result);
        }
        uint32_t sps_len = uint32_t(sps.size) - sps.start_len;
        uint32_t pps_len = uint32_t(pps.size) - pps.start_len;
        // An SPS of fewer than 4 bytes has no profile and level to declare.
        if (sps_len < 4 || sps_len > 0xFFFF || pps_len > 0xFFFF)
            return fail("mp4_write_video", 483, VOBRIN_ERR_NO_USABLE_NAL);
        video_init(w, frame + sps.offset + sps.start_len, uint16_t(sps_len),
                   frame + pps.offset + pps.start_len, uint16_t(pps_len), width, height);
        // A zero last_time keeps the block below from adding time, so this fragment starts at
        // decode time 0. The sequence number runs on.
        s->last_time = 0;
        s->decode_time = 0;
        flags = kSyncSample;
    }
    if (s->last_time != 0) {
        // There are 90 ticks to the millisecond, so 10 ms add 900. The floor of 1 ms adds 90,
        // which keeps the decode time moving when two frames carry the same time and avoids a
        // division by zero.
        float dt = ZVK_TimeDiff(s->last_time, now);
        if (dt < 1.0f) dt = 1.0f;
        // Capped at one 60-fps frame.
        s->decode_time += dt > 20.0f ? 1500 : uint64_t(90000.0 / (1000.0 / double(dt)));
    }
    s->last_time = now;

    // The sample: every slice, each behind its 4-byte length.
    const uint64_t init_len = w.pos;
    // The slices are copied first, behind the gap, because the fragment header needs their total
    // length. Until then w stays at init_len.
    uint64_t at = init_len + MP4_VIDEO_FRAGMENT_SIZE;
    uint64_t from = 0;
    while (from < uint64_t(length)) {
        nal_info slice{H26X_CODEC_H264, 0, H26X_CLASS_SLICE, 0, 0, 0};
        if (h26x_find_nal(frame + from, int32_t(uint64_t(length) - from), &slice) != 0) break;
        uint64_t unit = uint64_t(slice.size) - slice.start_len;
        // Tested before each copy, with the 4 length bytes counted in. On failure the clock has
        // already moved, but the sequence number has not.
        if (at + 4 + unit > MP4_VIDEO_BUFFER_SIZE)
            return fail("mp4_write_video", 493, VOBRIN_ERR_FRAME_TOO_LARGE);
        zvk_store_be32(s->base.buffer + at, uint32_t(unit));
        memcpy(s->base.buffer + at + 4, frame + from + slice.offset + slice.start_len, unit);
        at += 4 + unit;
        // The offset is relative to from, not to the frame, so adding offset and size leads to the
        // end of this slice.
        from += slice.offset + uint64_t(slice.size);
    }
    uint64_t sample_len = at - init_len - MP4_VIDEO_FRAGMENT_SIZE;
    video_fragment(w, s->sequence, s->decode_time, uint32_t(sample_len), flags);
    s->sequence++;
    return int32_t(at);
}

int32_t mp4_write_audio(mp4_state **slot, const uint8_t *packet, int32_t length,
                        uint32_t frame_size) {
    // Must be read before state_of fills the slot, as afterwards a new state looks like an old
    // one.
    bool made = *slot == nullptr;
    auto *s = state_of<mp4_audio>(slot, MP4_AUDIO_BUFFER_SIZE);
    if (made) s->init_pending = 1;
    uint64_t init_len = s->init_pending ? uint64_t(MP4_AUDIO_INIT_SIZE) : 0;
    // A negative length is refused first because it would wrap the unsigned sum: -1 would pass as
    // a small total. A refused packet leaves init_pending, time and sequence alone, so the next
    // one still brings the initialisation segment.
    if (length < 0 || init_len + MP4_AUDIO_FRAGMENT_SIZE + uint64_t(length) > MP4_AUDIO_BUFFER_SIZE)
        return fail("mp4_write_audio", 387, VOBRIN_ERR_FRAME_TOO_LARGE);
    box_writer w{s->base.buffer, 0, {}, 0};
    if (s->init_pending) {
        s->init_pending = 0;
        audio_init(w);
    }
    // Added before the fragment is written, so the decode time of a packet includes its own
    // frame_size.
    s->decode_time += frame_size;
    // This position holds only until audio_fragment moves w.pos on by 108. After that, w.pos is
    // where the packet starts, and adding length gives the whole body.
    memcpy(s->base.buffer + w.pos + MP4_AUDIO_FRAGMENT_SIZE, packet, size_t(length));
    audio_fragment(w, s->sequence, s->decode_time, frame_size, uint32_t(length));
    s->sequence++;
    return int32_t(w.pos + uint64_t(length));
}
