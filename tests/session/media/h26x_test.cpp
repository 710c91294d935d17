// The NAL unit search and the parameter-set finder, on small hex fixtures and on real frames.
#include <gtest/gtest.h>

#include "fixtures/codec/h26x_vectors.h"
#include "session/media/h26x.h"
#include "tests/session/media/sdk_log_lines.h"

namespace {

// One record serves as filter going in and as result coming out, so a row holds both states of it.
struct FindCase {
    const char *name;
    const char *data;
    nal_info filter; // codec, type, class, -, -, size in
    int32_t result;
    nal_info expect;             // codec, type, -, offset, start_len, size out
    // Zero stands for the number of bytes in data, so a row cannot ask for a length of 0 this way.
    int32_t length_override = 0; // used when non-zero
};

// Zero in codec, type or class matches anything. A size of 0 asks for the unit to be measured; the
// -1 of the first row comes back as -1.
constexpr nal_info F(uint8_t codec, uint8_t type, uint8_t cls, int32_t size) {
    return {codec, type, cls, 0, 0, size};
}
// The class stays 0 here because the loop compares that field with the filter, not with this
// record.
constexpr nal_info R(uint8_t codec, uint8_t type, uint64_t offset, uint8_t start_len,
                     int32_t size) {
    return {codec, type, 0, offset, start_len, size};
}
// Filler that no search result resembles. In a failing row it marks the expectation only: the loop
// compares with a copy taken before the call, not with this value.
constexpr nal_info kUnchanged = {0xEE, 0xEE, 0xEE, 0xEEEE, 0xEE, -0xEE};

TEST(H26xFindNal, Table) {
    // Three units of 8 bytes each: an SPS at 0, a PPS at 8 and an IDR slice at 16. A filter for
    // slices therefore has to pass over two units and report offset 16.
    const char *key = "00 00 00 01 67 64 00 1f 00 00 00 01 68 ee 3c 80 00 00 00 01 65 88 84 00";
    const FindCase cases[] = {
        {"sps at 0, no measure", "00 00 00 01 67 64 00 1f", F(0, 0, 0, -1), 0, R(1, 7, 0, 4, -1)},
        {"key frame, first slice", key, F(1, 0, 2, 0), 0, R(1, 5, 16, 4, 8)},
        {"key frame, any unit measured", key, F(0, 0, 0, 0), 0, R(1, 7, 0, 4, 8)},
        {"key frame, pps", key, F(0, 8, 0, 0), 0, R(1, 8, 8, 4, 8)},
        {"size ends at the next 4-byte code's first zero", "00 00 01 67 aa bb 00 00 00 01 68 cc",
         F(0, 0, 0, 0), 0, R(1, 7, 0, 3, 6)},
        {"size ends at the next 3-byte code", "00 00 01 67 aa bb 00 00 01 68 cc dd", F(0, 0, 0, 0),
         0, R(1, 7, 0, 3, 6)},
        {"sei and aud only, any", "00 00 00 01 06 05 ff 80 00 00 00 01 09 10", F(0, 0, 0, 0),
         -23000, kUnchanged},
        {"sei and aud only, slices", "00 00 00 01 06 05 ff 80 00 00 00 01 09 10", F(0, 0, 2, 0),
         -23000, kUnchanged},
        {"sei and aud only, h264 sps", "00 00 00 01 06 05 ff 80 00 00 00 01 09 10", F(1, 7, 0, 0),
         -23000, kUnchanged},
        {"sei and aud only, hevc", "00 00 00 01 06 05 ff 80 00 00 00 01 09 10", F(2, 0, 0, 0),
         -23000, kUnchanged},
        {"0x28 with b1 <= 7 is hevc idr_n_lp", "00 00 00 01 28 01 af 00", F(0, 0, 0, 0), 0,
         R(2, 20, 0, 4, 8)},
        {"0x28 as h264 pps when codec 1", "00 00 00 01 28 01 af 00", F(1, 0, 0, 0), 0,
         R(1, 8, 0, 4, 8)},
        {"0x28 with b1 above 7 is h264 pps", "00 00 00 01 28 08 af 00", F(0, 0, 0, 0), 0,
         R(1, 8, 0, 4, 8)},
        {"hevc filter skips h264 units", "00 00 00 01 67 64 00 00 00 01 40 01 0c", F(2, 0, 0, 0), 0,
         R(2, 32, 6, 4, 7)},
        {"three bytes", "00 00 01", F(0, 0, 0, 0), -23000, kUnchanged},
        {"four bytes hold a 3-byte code and its header", "00 00 01 65", F(0, 0, 0, 0), 0,
         R(1, 5, 0, 3, 4)},
        {"runs of zeros before a code", "00 00 00 00 00 01 67 aa", F(0, 0, 0, 0), 0,
         R(1, 7, 2, 4, 6)},
        {"zeros only", "00 00 00 00 00 00 00 00", F(0, 0, 0, 0), -23000, kUnchanged},
        {"a code in the last 3 bytes is not one", "00 00 00 01 67 aa 00 00 01", F(0, 0, 0, 0), 0,
         R(1, 7, 0, 4, 9)},
        {"3-byte code at length-4, header last", "ff ff 00 00 01 65", F(0, 0, 0, 0), 0,
         R(1, 5, 2, 3, 4)},
        {"4-byte code at length-4, header past the end", "aa bb 00 00 00 01", F(0, 0, 0, 0), -23000,
         kUnchanged},
        {"hevc second byte past the end", "ff ff 00 00 01 40", F(0, 0, 0, 0), -23000, kUnchanged},
        {"hevc second byte present", "ff 00 00 01 40 01", F(0, 0, 0, 0), 0, R(2, 32, 1, 3, 5)},
        {"forbidden bit keeps hevc out", "00 00 00 01 c0 01 00", F(2, 0, 0, 0), -23000, kUnchanged},
        {"layer id above 0 keeps hevc out", "00 00 00 01 26 08 00", F(2, 0, 0, 0), -23000,
         kUnchanged},
        {"negative length", "00 00 00 01 67 64 00 1f", F(0, 0, 0, 0), -23000, kUnchanged, -1},
        {"length shorter than the data", "00 00 00 01 67 64 00 00 00 01 68 ee", F(0, 0, 0, 0), 0,
         R(1, 7, 0, 4, 6), 6},
    };
    for (const FindCase &c : cases) {
        std::vector<uint8_t> data = h26x::hex(c.data);
        // A failing row starts from the filler and takes only the filter fields from the row, so a
        // stray write to offset or start_len would show.
        nal_info info = c.result == 0 ? c.filter : kUnchanged;
        if (c.result != 0) {
            info.codec = c.filter.codec;
            info.nal_type = c.filter.nal_type;
            info.nal_class = c.filter.nal_class;
            info.size = c.filter.size;
        }
        // Taken after the filter fields are filled in, since those are part of what a failed
        // search must leave alone.
        nal_info before = info;
        int32_t length =
            c.length_override != 0 ? c.length_override : static_cast<int32_t>(data.size());
        EXPECT_EQ(h26x_find_nal(data.data(), length, &info), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0)
                << c.name << ": record left as it was";
            // Nothing was found, so there are no result fields to compare.
            continue;
        }
        EXPECT_EQ(info.codec, c.expect.codec) << c.name;
        EXPECT_EQ(info.nal_type, c.expect.nal_type) << c.name;
        EXPECT_EQ(info.nal_class, c.filter.nal_class) << c.name << ": never written";
        EXPECT_EQ(info.offset, c.expect.offset) << c.name;
        EXPECT_EQ(info.start_len, c.expect.start_len) << c.name;
        EXPECT_EQ(info.size, c.expect.size) << c.name;
    }
}

TEST(H26xFindNal, ReusedRecordKeepsItsCodecAndTypeAsFilters) {
    // A P slice, then an IDR slice.
    std::vector<uint8_t> frame = h26x::hex("00 00 00 01 41 9a 02 00 00 00 01 65 88 84");
    // Codec and type are open and only the class is set, so either slice of the frame could match.
    nal_info info{0, 0, H26X_CLASS_SLICE, 0, 0, 0};
    // The P slice takes the first 7 bytes. Starting behind it leaves only the IDR slice in view,
    // and the search writes its codec and type into info.
    ASSERT_EQ(h26x_find_nal(frame.data() + 7, 7, &info), 0);
    EXPECT_EQ(info.nal_type, 5);
    // The same record over the whole frame: the P slice at 0 would match a fresh record, but the
    // type 5 left by the first search skips it.
    ASSERT_EQ(h26x_find_nal(frame.data(), static_cast<int32_t>(frame.size()), &info), 0);
    EXPECT_EQ(info.nal_type, 5) << "only type-5 units match now";
    EXPECT_EQ(info.offset, 7u);
    // Its codec became 1: an HEVC unit no longer matches.
    std::vector<uint8_t> hevc = h26x::hex("00 00 00 01 26 01 af 00");
    // A fresh record finds the unit (0x26 >> 1 is type 19), which shows that the failure below
    // comes from what info still holds and not from the bytes.
    nal_info any{0, 0, 0, 0, 0, 0};
    ASSERT_EQ(h26x_find_nal(hevc.data(), static_cast<int32_t>(hevc.size()), &any), 0);
    EXPECT_EQ(any.codec, H26X_CODEC_HEVC);
    // Only the type is opened again. The codec found earlier and the slice class stay in force.
    info.nal_type = 0;
    EXPECT_EQ(h26x_find_nal(hevc.data(), static_cast<int32_t>(hevc.size()), &info), -23000);
}

// Walks a frame unit by unit, as the host does, and compares with an independent split.
void walk_matches_split(const std::vector<uint8_t> &frame, h26x::Codec codec) {
    std::vector<h26x::Unit> expected;
    for (const auto &u : h26x::split(frame.data(), frame.size())) {
        int t = codec == h26x::Codec::HEVC ? h26x::hevc_type(u) : h26x::h264_type(u);
        // The split returns units of other types too, such as SEI. Only the types the search
        // reports may stay in the list, or the walk would fall out of step with it: slices and
        // parameter sets, which are 1, 5, 7 and 8 in H.264 and 1, 19 to 21 and 32 to 34 in HEVC.
        bool known = codec == h26x::Codec::HEVC
                         ? (t == 1 || (t >= 19 && t <= 21) || (t >= 32 && t <= 34))
                         : (t == 1 || t == 5 || t == 7 || t == 8);
        if (known) expected.push_back(u);
    }
    // With an empty list the walk could end at once and pass without comparing anything.
    ASSERT_FALSE(expected.empty());
    // Where the next search starts in the frame. The offsets it returns count from here, so base
    // is added before comparing.
    uint64_t base = 0;
    size_t i = 0;
    uint8_t want = codec == h26x::Codec::HEVC ? H26X_CODEC_HEVC : H26X_CODEC_H264;
    for (;;) {
        // A new record for each search, because the type just found would filter the next one. The
        // size of 0 asks for the measurement that the step below needs.
        nal_info n{want, 0, 0, 0, 0, 0};
        int32_t r =
            h26x_find_nal(frame.data() + base, static_cast<int32_t>(frame.size() - base), &n);
        // The search has no separate end signal: running out of units is a failure like others.
        // The count after the loop catches a walk that stopped too soon.
        if (r != 0) break;
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(base + n.offset, expected[i].offset);
        EXPECT_EQ(n.start_len, expected[i].start_len);
        int t = codec == h26x::Codec::HEVC ? h26x::hevc_type(expected[i])
                                           : h26x::h264_type(expected[i]);
        EXPECT_EQ(n.nal_type, t);
        // Measured up to the next start code of any unit, skipped ones (SEI) included.
        EXPECT_EQ(static_cast<size_t>(n.size), expected[i].size);
        // Steps over any skipped units and the unit itself. With an 8-byte SEI at base and a slice
        // of 20 bytes behind it, offset is 8, size is 20 and base moves by 28.
        base += n.offset + static_cast<uint64_t>(n.size);
        i++;
    }
    EXPECT_EQ(i, expected.size());
}

TEST(H26xFindNal, WalksEveryUnitOfRealFrames) {
    h26x::Settings h264;
    h264.width = 320;
    h264.height = 240;
    h264.frames = 3;
    h26x::Settings sliced = h264;
    // Several slices give a frame a run of units of one type, so the walk must tell neighbours
    // apart by position.
    sliced.slices = 4;
    h26x::Settings hevc = h264;
    hevc.codec = h26x::Codec::HEVC;
    hevc.preset = "ultrafast";
    for (const auto *s : {&h264, &sliced, &hevc}) {
        const h26x::Stream &stream = h26x::encode(*s);
        for (const auto &frame : stream.frames)
            walk_matches_split(frame, s->codec);
    }
}

TEST(H26xExtradata, FindsTheParameterSetsOfKeyFrames) {
    h26x::Settings h264;
    h264.width = 320;
    h264.height = 240;
    h264.frames = 1;
    h26x::Settings hevc = h264;
    hevc.codec = h26x::Codec::HEVC;
    hevc.preset = "ultrafast";
    // Lives across both successes and the failures, so that each group's lines can be taken
    // separately.
    SdkLogLines log;
    {
        const auto &frame = h26x::encode(h264).frames[0];
        nal_info vps, sps, pps;
        ASSERT_EQ(
            h26x_extradata(frame.data(), static_cast<int32_t>(frame.size()), &vps, &sps, &pps), 0);
        // H.264 has no VPS; its record must come back cleared, though nothing was put into it
        // here.
        EXPECT_EQ(vps.offset, 0u);
        EXPECT_EQ(vps.size, 0);
        EXPECT_EQ(vps.start_len, 0);
        EXPECT_EQ(sps.codec, H26X_CODEC_H264);
        EXPECT_EQ(sps.nal_type, 7);
        // Offset points at the start code, so the header byte lies start_len further on. Its low
        // five bits are the type: 0x67 & 0x1F is 7.
        EXPECT_EQ(frame[sps.offset + sps.start_len] & 0x1F, 7);
        EXPECT_EQ(pps.nal_type, 8);
        EXPECT_EQ(pps.codec, H26X_CODEC_H264);
        // The size counts the start code as well, so offset plus size lands on the first byte of
        // the next unit's start code.
        EXPECT_EQ(sps.offset + static_cast<uint64_t>(sps.size), pps.offset)
            << "the SPS runs up to the PPS";
    }
    {
        const auto &frame = h26x::encode(hevc).frames[0];
        nal_info vps, sps, pps;
        ASSERT_EQ(
            h26x_extradata(frame.data(), static_cast<int32_t>(frame.size()), &vps, &sps, &pps), 0);
        EXPECT_EQ(vps.nal_type, 32);
        EXPECT_EQ(sps.nal_type, 33);
        EXPECT_EQ(pps.nal_type, 34);
        EXPECT_EQ(pps.codec, H26X_CODEC_HEVC);
        // More than a bare 4-byte start code.
        EXPECT_GT(vps.size, 4);
    }
    EXPECT_TRUE(log.take().empty()) << "success is not logged";

    struct Case {
        const char *name;
        const char *data;
    };
    // Each input lacks at least one required set. A slice after the sets does not make up for it,
    // and HEVC needs its PPS as well.
    const Case failures[] = {
        {"sps without pps", "00 00 00 01 67 64 00 1f 00 00 00 01 65 88 84"},
        {"no sps", "00 00 00 01 68 ee 3c 80 00 00 00 01 65 88 84"},
        {"hevc vps and sps only", "00 00 00 01 40 01 0c 00 00 00 01 42 01 01"},
        {"nothing", "00 00"},
    };
    for (const Case &c : failures) {
        std::vector<uint8_t> data = h26x::hex(c.data);
        nal_info vps, sps, pps;
        EXPECT_EQ(h26x_extradata(data.data(), static_cast<int32_t>(data.size()), &vps, &sps, &pps),
                  -23000)
            << c.name;
        // Taking the lines empties the log, so the single line expected belongs to this case
        // alone.
        auto lines = log.take_errors();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_TRUE(is_failure_line(lines[0], "* h26x_extradata", -23000)) << lines[0];
    }
}

// The tests on real frames get them from h26x::encode; this one names the cause when no encoder
// can be had.
TEST(H26x, EncoderIsAlwaysAvailable) {
    EXPECT_TRUE(encoder_available());
}

} // namespace
