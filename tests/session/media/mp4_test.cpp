// Fragmented MP4 bodies: every box's size and type, the fragments' fields and times, the
// failures; then files made of real H.264 and Opus through ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <math.h>
#include <opus/opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/memory.h"
#include "base/system.h"
#include "fixtures/codec/h26x_vectors.h"
#include "fixtures/fake_clock.h"
#include "session/media/mp4.h"
#include "tests/session/media/fmp4_tools.h"
#include "tests/session/media/sdk_log_lines.h"
#include "tests/session/sine.h"

namespace {

using namespace fmp4tools;

constexpr uint64_t kMs = FakeClock::kTicksPerMs;
// Far from zero, so a first decode time of 0 shows that times count from the key frame and not
// from the clock's origin.
constexpr uint64_t kStart = 5000 * kMs;

// A key frame: a 13-byte SPS, a 4-byte PPS, an SEI and two slices; and a frame of one slice.
const std::vector<uint8_t> kKey = h26x::hex("00 00 00 01 67 64 00 1f ac d9 40 50 05 bb 01 10 04"
                                            "00 00 00 01 68 eb e3 cb"
                                            "00 00 00 01 06 05 01 80"
                                            "00 00 00 01 65 88 84 00 ff"
                                            "00 00 01 65 00 a1");
// One slice behind a 4-byte start code. Its length field is also 4 bytes, so the sample stays 8
// bytes long.
const std::vector<uint8_t> kOther = h26x::hex("00 00 00 01 41 9a 00 11");

// Frees the states as conn_destroy does.
struct States {
    // Both start null. The first write through a pointer's address leaves a state there, which
    // later writes reuse.
    mp4_state *video = nullptr, *audio = nullptr;
    ~States() {
        for (mp4_state *s : {video, audio})
            if (s != nullptr) {
                // The buffer goes first, as it can only be reached through the state.
                ZVK_Free(s->buffer);
                ZVK_Free(s);
            }
    }
};

// The boxes of a byte range as "depth type size" lines, descending into containers.
void walk(const uint8_t *p, uint64_t size, int depth, std::vector<std::string> &out) {
    uint64_t at = 0;
    // A box header is 8 bytes, a big-endian size and a type, so fewer bytes than that cannot be
    // read as a box.
    while (at + 8 <= size) {
        uint32_t len = zvk_load_be32(p + at);
        std::string type(reinterpret_cast<const char *>(p + at + 4), 4);
        // The type's first byte is not ASCII. The readable name is also the one used in the table
        // below and in the expected lists.
        if (type == "\xA9too") type = "(c)too";
        out.push_back(std::to_string(depth) + " " + type + " " + std::to_string(len));
        // A size of 0 would never advance the loop, and one past the end would read outside the
        // range. The box's own line is already in the list, so a mismatch shows which box it was.
        if (len < 8 || at + len > size) {
            out.push_back("bad size");
            return;
        }
        // Where a container's children start after its header and own fields.
        int skip = -1;
        // Plain containers hold children right behind the header. dref and stsd have version,
        // flags and an entry count first, meta has version and flags, and the two sample entries
        // have their fixed fields. A type not named here is a leaf.
        for (auto [name, n] : std::initializer_list<std::pair<const char *, int>>{{"moov", 0},
                                                                                  {"trak", 0},
                                                                                  {"mdia", 0},
                                                                                  {"minf", 0},
                                                                                  {"dinf", 0},
                                                                                  {"stbl", 0},
                                                                                  {"mvex", 0},
                                                                                  {"moof", 0},
                                                                                  {"traf", 0},
                                                                                  {"udta", 0},
                                                                                  {"ilst", 0},
                                                                                  {"(c)too", 0},
                                                                                  {"dref", 8},
                                                                                  {"stsd", 8},
                                                                                  {"meta", 4},
                                                                                  {"avc1", 78},
                                                                                  {"Opus", 28}})
            if (type == name) skip = n;
        // An avc1 of 142 bytes has its children from 8 + 78 = 86 on, which leaves 56 bytes: an
        // avcC of 36 and a btrt of 20.
        if (skip >= 0 && type != "mdat") walk(p + at + 8 + skip, len - 8 - skip, depth + 1, out);
        // Ends the list for this range, so mdat has to be the last box; bytes behind it would not
        // be listed.
        if (type == "mdat") return; // the payload is no box
        at += len;
    }
    // One to seven bytes left over get a line of their own, which makes the comparison with the
    // expected list fail.
    if (at != size) out.push_back("trailing " + std::to_string(size - at));
}

std::vector<std::string> boxes(const uint8_t *p, uint64_t size) {
    std::vector<std::string> out;
    walk(p, size, 0, out);
    return out;
}

// s and p are the lengths of the SPS and PPS without start codes. They lie in avcC, so every box
// around it grows by both. For 13 and 4, avcC is 36 and moov is 633; with the 36 bytes of ftyp the
// segment is 669 bytes, the offset the tests use for the fragment.
std::vector<std::string> video_init_boxes(int s, int p) {
    auto n = [](int v) { return std::to_string(v); };
    return {"0 ftyp 36",
            "0 moov " + n(616 + s + p),
            "1 mvhd 108",
            "1 trak " + n(460 + s + p),
            "2 tkhd 92",
            "2 mdia " + n(360 + s + p),
            "3 mdhd 32",
            "3 hdlr 39",
            "3 minf " + n(281 + s + p),
            "4 vmhd 20",
            "4 dinf 36",
            "5 dref 28",
            "6 url  12",
            "4 stbl " + n(217 + s + p),
            "5 stsd " + n(141 + s + p),
            "6 avc1 " + n(125 + s + p),
            "7 avcC " + n(19 + s + p),
            "7 btrt 20",
            "5 stts 16",
            "5 stsc 16",
            "5 stco 16",
            "5 stsz 20",
            "1 mvex 40",
            "2 trex 32"};
}

// Nothing here depends on the packet, so the segment is always 32 + 646 = 678 bytes. The order
// counts too: stsz comes before stco, the reverse of the video list.
const std::vector<std::string> kAudioInitBoxes = {
    "0 ftyp 32", "0 moov 646", "1 mvhd 108", "1 trak 392",  "2 tkhd 92", "2 mdia 292",
    "3 mdhd 32", "3 hdlr 45",  "3 minf 207", "4 smhd 16",   "4 dinf 36", "5 dref 28",
    "6 url  12", "4 stbl 147", "5 stsd 71",  "6 Opus 55",   "7 dOps 19", "5 stts 16",
    "5 stsc 16", "5 stsz 20",  "5 stco 16",  "1 mvex 40",   "2 trex 32", "1 udta 98",
    "2 meta 90", "3 hdlr 33",  "3 ilst 45",  "4 (c)too 37", "5 data 29"};

// The sample starts behind the 120 bytes of moof and the 8-byte mdat header, hence the data offset
// of 128.
std::vector<std::string> video_fragment_boxes(uint32_t sample) {
    return {"0 moof 120",
            "1 mfhd 16",
            "1 traf 96",
            "2 tfhd 32",
            "2 tfdt 20",
            "2 trun 36",
            "0 mdat " + std::to_string(8 + sample)};
}
// Eight bytes shorter than video's traf needs explaining by its parts: tfhd has one optional field
// fewer and trun has no per-sample fields, so moof is 100 and the packet starts at 108.
std::vector<std::string> audio_fragment_boxes(uint32_t packet) {
    return {"0 moof 100",
            "1 mfhd 16",
            "1 traf 76",
            "2 tfhd 28",
            "2 tfdt 20",
            "2 trun 20",
            "0 mdat " + std::to_string(8 + packet)};
}

// Fields of a video fragment at p.
struct VideoFragment {
    uint32_t sequence, data_offset, sample_size, sample_flags;
    uint64_t decode_time;
};
// p must point at moof, not at a segment in front of it. mfhd starts at 8, tfhd at 32, tfdt at 64
// and trun at 84, and each value is read at its place inside those boxes: the 64-bit time, for
// example, at 64 + 12 = 76.
VideoFragment video_fragment_at(const uint8_t *p) {
    return {zvk_load_be32(p + 20), zvk_load_be32(p + 100), zvk_load_be32(p + 108),
            zvk_load_be32(p + 112), zvk_load_be64(p + 76)};
}

TEST(Mp4Video, KeyFrameCarriesTheInitialisationSegmentAndOnlyItsSlices) {
    States st;
    int32_t n = mp4_write_video(&st.video, kKey.data(), int32_t(kKey.size()), 1280, 720, kStart);
    // Read again after the second write below, so the test relies on the buffer keeping its
    // address and on each write starting at its beginning.
    const uint8_t *b = st.video->buffer;
    // The sample: the two slices behind their lengths, without the SPS, PPS and SEI.
    const std::vector<uint8_t> sample =
        h26x::hex("00 00 00 05 65 88 84 00 ff 00 00 00 03 65 00 a1");
    // Both slices get a 4-byte length whatever their start code was, so the 6-byte unit with the
    // short code becomes 7 bytes. The sample is 9 + 7 = 16 bytes and the whole body 813.
    ASSERT_EQ(n, 669 + 128 + int32_t(sample.size()));
    std::vector<std::string> want = video_init_boxes(13, 4);
    for (const std::string &l : video_fragment_boxes(uint32_t(sample.size())))
        want.push_back(l);
    EXPECT_EQ(boxes(b, uint64_t(n)), want);
    EXPECT_EQ(memcmp(b + 669 + 128, sample.data(), sample.size()), 0);

    VideoFragment f = video_fragment_at(b + 669);
    EXPECT_EQ(f.sequence, 0u);
    EXPECT_EQ(f.data_offset, 128u);
    EXPECT_EQ(f.sample_size, sample.size());
    // Marks a sample that depends on no other. The following frame's 0x01010000 says the opposite
    // and sets the non-sync bit.
    EXPECT_EQ(f.sample_flags, 0x02000000u);
    EXPECT_EQ(f.decode_time, 0u);
    // Data offset, then duration, size, flags and composition offset for the sample: five fields
    // of 4 bytes that, with the 16 bytes before them, give trun its 36.
    EXPECT_EQ(zvk_load_be32(b + 669 + 92), 0x000F01u); // trun flags
    // Sample description index and the default duration, size and flags: four fields that bring
    // tfhd to 32 bytes. Audio leaves out the index and has 28.
    EXPECT_EQ(zvk_load_be32(b + 669 + 40), 0x00003Au); // tfhd flags

    // The track's size in 16.16 and in the sample entry; avcC from the SPS and PPS.
    const uint8_t *tkhd = b + 36 + 8 + 108 + 8;
    // Width and height are the last 8 bytes of the 92-byte tkhd, in fixed point with 16 fraction
    // bits.
    EXPECT_EQ(zvk_load_be32(tkhd + 84), 1280u << 16);
    EXPECT_EQ(zvk_load_be32(tkhd + 88), 720u << 16);
    // Counted back from the end of the segment: mvex, the four tables behind stsd, then avc1
    // itself with the 17 parameter-set bytes in it.
    const uint8_t *avc1 = b + 669 - 40 - 16 - 16 - 16 - 20 - (125 + 17);
    ASSERT_EQ(memcmp(avc1 + 4, "avc1", 4), 0);
    EXPECT_EQ(zvk_load_be16(avc1 + 32), 1280);
    EXPECT_EQ(zvk_load_be16(avc1 + 34), 720);
    // The compressor name is stored as a length byte followed by its characters.
    EXPECT_EQ(avc1[50], 19);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(avc1 + 51), 19), "videojs-contrib-hls");
    // The bytes 64 00 1f after the version repeat the SPS's profile, compatibility and level. The
    // low two bits of ff stand for 4-byte lengths, as used in the sample. 00 0d and 00 04 are the
    // lengths of the SPS and PPS.
    const std::vector<uint8_t> avcc = h26x::hex(
        "01 64 00 1f ff e1 00 0d 67 64 00 1f ac d9 40 50 05 bb 01 10 04 01 00 04 68 eb e3 cb");
    EXPECT_EQ(memcmp(avc1 + 86 + 8, avcc.data(), avcc.size()), 0);

    // A following frame: no initialisation segment, not a sync sample, the next sequence.
    n = mp4_write_video(&st.video, kOther.data(), int32_t(kOther.size()), 1280, 720,
                        kStart + 16 * kMs);
    ASSERT_EQ(n, 128 + 8);
    EXPECT_EQ(boxes(b, uint64_t(n)), video_fragment_boxes(8));
    f = video_fragment_at(b);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.sample_flags, 0x01010000u);
    // Times run at 90 per millisecond: 16 * 90 is 1440.
    EXPECT_EQ(f.decode_time, 1440u);
}

TEST(Mp4Video, DecodeTimesStepWithTheFramesUpToOneSixtiethOfASecond) {
    States st;
    struct Step {
        // Time since the previous step, not since the start.
        uint64_t ms;
        bool key;
        uint64_t decode_time;
    };
    // 33 ms would be 2970 but adds only 1500, a sixtieth of a second at 90 kHz, and 0 ms still
    // adds 90. A key frame sets the time back to 0. The last row, the first frame behind a key
    // frame, gets its full 20 ms as 1800.
    const Step steps[] = {
        {0, true, 0},      {16, false, 1440},  {33, false, 2940}, {0, false, 3030}, // at least 1 ms
        {10, false, 3930}, {100, false, 5430}, {5, true, 0},      {20, false, 1800},
    };
    uint64_t now = kStart;
    uint32_t sequence = 0;
    for (const Step &s : steps) {
        now += s.ms * kMs;
        const std::vector<uint8_t> &frame = s.key ? kKey : kOther;
        int32_t n = mp4_write_video(&st.video, frame.data(), int32_t(frame.size()), 64, 64, now);
        ASSERT_GT(n, 0);
        // kKey's parameter sets have fixed lengths, so its segment is always 669 bytes; other
        // frames start with the fragment.
        VideoFragment f = video_fragment_at(st.video->buffer + (s.key ? 669 : 0));
        EXPECT_EQ(f.decode_time, s.decode_time) << s.ms;
        EXPECT_EQ(f.sequence, sequence++); // never restarts
    }
}

TEST(Mp4Video, AFrameWithoutAStartCodeFailsWithTheSearchsCode) {
    SdkLogLines log;
    States st;
    const std::vector<uint8_t> bare = h26x::hex("65 88 84 00 ff 00 00");
    EXPECT_EQ(mp4_write_video(&st.video, bare.data(), int32_t(bare.size()), 64, 64, kStart),
              -23000);
    // The whole list is compared, so the search itself must log nothing, and the number in
    // brackets has to match too.
    EXPECT_EQ(log.take_errors(), std::vector<std::string>{"* mp4_write_video[477] = -23000"});
    // An SPS without a PPS cannot make the sample description.
    const std::vector<uint8_t> no_pps =
        h26x::hex("00 00 00 01 67 64 00 1f ac 00 00 00 01 65 88 84");
    EXPECT_EQ(mp4_write_video(&st.video, no_pps.data(), int32_t(no_pps.size()), 64, 64, kStart),
              -23000);
    std::vector<std::string> lines = log.take_errors();
    // Other lines may come first, so only the last three are fixed. They run from the innermost
    // function out to the caller, each passing on the same code.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 3, lines.end()),
        (std::vector<std::string>{"* mp4_stsd[198] = -23000", "* mp4_init_segment[278] = -23000",
                                  "* mp4_write_video[483] = -23000"}));
}

TEST(Mp4Audio, FirstPacketCarriesTheInitialisationSegmentOnce) {
    // 20 ms and 5 ms at 48 kHz. Only the durations and times may differ between them.
    for (uint32_t frame_size : {960u, 240u}) {
        SCOPED_TRACE(frame_size);
        States st;
        std::vector<uint8_t> packet(77, 0x5A);
        int32_t n = mp4_write_audio(&st.audio, packet.data(), 77, frame_size);
        ASSERT_EQ(n, 678 + 108 + 77);
        const uint8_t *b = st.audio->buffer;
        std::vector<std::string> want = kAudioInitBoxes;
        for (const std::string &l : audio_fragment_boxes(77))
            want.push_back(l);
        EXPECT_EQ(boxes(b, uint64_t(n)), want);
        // dOps: 2 channels, PreSkip 0, 48 kHz, gain 0, family 0; the encoder tag.
        const std::vector<uint8_t> dops = h26x::hex("00 02 0000 0000bb80 0000 00");
        // Finds the type field, so the payload starts 4 bytes further on; the box size lies in
        // front of it.
        const uint8_t *found = static_cast<const uint8_t *>(memmem(b, 678, "dOps", 4));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(memcmp(found + 4, dops.data(), dops.size()), 0);
        // The tag's text is the end of udta, which closes moov, so it is the last 13 bytes of the
        // segment.
        EXPECT_EQ(memcmp(b + 678 - 13, "Lavf58.27.103", 13), 0);

        const uint8_t *moof = b + 678;
        EXPECT_EQ(zvk_load_be32(moof + 20), 0u);                   // sequence
        EXPECT_EQ(zvk_load_be32(moof + 40), 0x000038u);            // tfhd flags
        EXPECT_EQ(zvk_load_be32(moof + 48), frame_size);           // default duration
        EXPECT_EQ(zvk_load_be32(moof + 52), 77u);                  // default size
        EXPECT_EQ(zvk_load_be32(moof + 56), 0x02000000u);          // default flags
        // The first time is one packet length and not 0: for 960 the fragments carry 960, then
        // 1920.
        EXPECT_EQ(zvk_load_be64(moof + 72), uint64_t(frame_size)); // tfdt
        EXPECT_EQ(zvk_load_be32(moof + 96), 108u);                 // data_offset
        EXPECT_EQ(memcmp(moof + 108, packet.data(), 77), 0);

        // The same state again: no segment in front, so the fragment starts at b, and the sequence
        // goes on to 1.
        n = mp4_write_audio(&st.audio, packet.data(), 40, frame_size);
        ASSERT_EQ(n, 108 + 40);
        EXPECT_EQ(boxes(b, uint64_t(n)), audio_fragment_boxes(40));
        EXPECT_EQ(zvk_load_be32(b + 20), 1u);
        EXPECT_EQ(zvk_load_be64(b + 72), 2 * uint64_t(frame_size));
    }
}

TEST(Mp4Audio, APacketThatCannotFitItsBufferFails) {
    SdkLogLines log;
    States st;
    std::vector<uint8_t> packet(MP4_AUDIO_BUFFER_SIZE);
    // The largest first packet: the segment's 678 bytes and the 108 in front of the payload share
    // the buffer with it.
    const int32_t first_max = int32_t(MP4_AUDIO_BUFFER_SIZE - 678 - 108);
    EXPECT_LT(mp4_write_audio(&st.audio, packet.data(), first_max + 1, 960), 0);
    EXPECT_EQ(log.take_errors().size(), 1u);
    // Nothing was spent: the segment still comes with the first packet that fits.
    EXPECT_EQ(mp4_write_audio(&st.audio, packet.data(), first_max, 960),
              int32_t(MP4_AUDIO_BUFFER_SIZE));
    // Still the time of a first packet, so the failed call did not move the clock on.
    EXPECT_EQ(zvk_load_be64(st.audio->buffer + 678 + 72), 960u);
    // Later packets come without the segment and may be 678 bytes longer; one byte above that must
    // fail again.
    EXPECT_LT(mp4_write_audio(&st.audio, packet.data(), first_max + 678 + 1, 960), 0);
    EXPECT_EQ(mp4_write_audio(&st.audio, packet.data(), first_max + 678, 960),
              int32_t(MP4_AUDIO_BUFFER_SIZE));
}

// ---- real tools ----

// One file per encoder generation: each key frame starts a new initialisation segment and
// restarts the decode time.
TEST(Mp4Tools, RealH264FragmentsPassFfprobeAndDecodeLikeTheirSource) {
    h26x::Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frames = 15;
    // Key frames at 0, 5 and 10 of the 15 frames, which is where the three generations checked
    // below come from.
    settings.keyint = 5;
    const h26x::Stream &stream = h26x::encode(settings);
    std::vector<VideoGeneration> generations;
    States st;
    uint64_t now = kStart;
    for (size_t i = 0; i < stream.frames.size(); i++) {
        const std::vector<uint8_t> &au = stream.frames[i];
        int32_t n = mp4_write_video(&st.video, au.data(), int32_t(au.size()), 320, 240, now);
        ASSERT_GT(n, 0) << i;
        // Only an initialisation segment begins with ftyp; a bare fragment has moof there.
        bool init = memcmp(st.video->buffer + 4, "ftyp", 4) == 0;
        ASSERT_EQ(init, bool(stream.key[i])) << i;
        if (init) generations.emplace_back();
        // The first frame must have opened a generation, or back() would be called on an empty
        // vector.
        ASSERT_FALSE(generations.empty());
        VideoGeneration &g = generations.back();
        g.annexb.insert(g.annexb.end(), au.begin(), au.end());
        g.file.insert(g.file.end(), st.video->buffer, st.video->buffer + n);
        const uint8_t *b = st.video->buffer;
        // The encoder's parameter sets have no length known in advance, so the segment is measured
        // instead of taken as 669: the size of ftyp, then that of moov, read right behind it.
        uint32_t moof = init ? zvk_load_be32(b) + zvk_load_be32(b + zvk_load_be32(b)) : 0;
        VideoFragment f = video_fragment_at(b + moof);
        g.samples.push_back(f.sample_size);
        g.times.push_back(f.decode_time);
        // Just under a sixtieth of a second, so decode times follow the clock without being held
        // back.
        now += 16 * kMs;
    }
    ASSERT_EQ(generations.size(), 3u);
    for (size_t k = 0; k < generations.size(); k++) {
        SCOPED_TRACE("generation " + std::to_string(k));
        expect_video_passes_tools(generations[k], 320, 240);
    }
}

TEST(Mp4Tools, RealOpusFragmentsPassFfprobeAndDecode) {
    for (int frame_size : {960, 240}) {
        SCOPED_TRACE(frame_size);
        int error = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
        ASSERT_EQ(error, OPUS_OK);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
        States st;
        std::vector<uint8_t> file;
        std::vector<int16_t> pcm(2 * size_t(frame_size));
        std::vector<uint8_t> packet(4000);
        const int count = 50;
        for (int k = 0; k < count; k++) {
            for (int i = 0; i < frame_size; i++) {
                // The sample index runs on across packets, so the tones do not jump at packet
                // borders.
                double t = double(k * frame_size + i) / 48000;
                pcm[2 * i] = int16_t(8000 * sin(2 * M_PI * 1000 * t));
                pcm[2 * i + 1] = int16_t(8000 * sin(2 * M_PI * 1500 * t));
            }
            int len = opus_encode(enc, pcm.data(), frame_size, packet.data(), int(packet.size()));
            ASSERT_GT(len, 0);
            int32_t n = mp4_write_audio(&st.audio, packet.data(), len, uint32_t(frame_size));
            ASSERT_GT(n, 0);
            file.insert(file.end(), st.audio->buffer, st.audio->buffer + n);
        }
        opus_encoder_destroy(enc);
        std::vector<int16_t> decoded = expect_opus_passes_tools(file, count, frame_size);
        // It decodes to the two tones.
        size_t got = decoded.size() / 2;
        // Half the input is enough here; it keeps the tone check from running on almost no
        // samples.
        ASSERT_GT(got, size_t(count * frame_size) / 2);
        for (int ch = 0; ch < 2; ch++) {
            double hz = ch == 0 ? 1000 : 1500, other = ch == 0 ? 1500 : 1000;
            // Each channel's own tone must be 100 times stronger than the other's, which swapped
            // or mixed channels would fail.
            EXPECT_GT(sinetest::tone_power(decoded, ch, hz, got / 2),
                      100 * sinetest::tone_power(decoded, ch, other, got / 2))
                << ch;
        }
    }
}

} // namespace
