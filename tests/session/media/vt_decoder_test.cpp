// The decoder table and the platform decoder kinds, on streams made at test time and on pictures
// made directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <set>

#include "VideoToolbox/VideoToolbox.h"
#include "base/zvk.h"
#include "fixtures/log_capture.h"
#include "os/os_version.h"
#include "session/media/ffmpeg_decoder.h"
#include "session/media/vt_decoder.h"
#include "tests/session/media/decoder_fixture.h"
#include "tests/session/media/sdk_log_lines.h"

namespace {

using dectest::Decoder;
using dectest::Slot;
using dectest::small;

// Restores the process-wide answers a test changed.
struct SeamReset {
    // The destructor runs even when an ASSERT leaves the test early. Each test that uses this
    // declares it before its decoders, and locals are destroyed in reverse order, so the decoders
    // are gone before the answers are put back. Without the reset, a changed answer would carry
    // into the next test in the same process.
    ~SeamReset() {
        vobrin_os_set_10_13(-1);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, -1);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_HEVC, -1);
        vobrin_vt_fail_next_decode(0, 0);
        vobrin_vt_record_samples(0);
    }
};

// The one error line a failure left, of the form "<prefix>[line] = <code>".
void expect_one_failure(SdkLogLines &log, const char *prefix, int code) {
    // Taking the lines empties the record, so a second call sees just what was logged in between.
    // The ASSERT sits in a void helper: on a wrong count it leaves this helper, not the test that
    // called it, and keeps lines[0] from being read when there is none.
    auto lines = log.take_errors();
    ASSERT_EQ(lines.size(), 1u) << prefix;
    EXPECT_TRUE(is_failure_line(lines[0], prefix, code)) << lines[0];
}

// The stream's frames from index first on decode to the reference pictures.
void expect_exact_from(Decoder &d, const h26x::Stream &stream,
                       const std::vector<h26x::Picture> &ref, size_t first, Slot &slot) {
    // Frames go in stream order because later pictures are predicted from earlier ones. The caller
    // must already have decoded the frames before first, or pass 0 to start at the key frame. An
    // empty string from frame_mismatch means the slot equals the reference picture.
    for (size_t i = first; i < stream.frames.size(); i++) {
        uint32_t size = 0;
        ASSERT_EQ(d.decode(stream.frames[i], slot.frame(), &size), 0) << i;
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "") << i;
    }
}

TEST(DecoderTable, RowsNamesAndTheFfmpegRowWithoutItsLibraries) {
    EXPECT_STREQ(decoder_names[VOBRIN_DECODER_SOFTWARE], "Software");
    EXPECT_STREQ(decoder_names[VOBRIN_DECODER_HARDWARE], "Hardware");
    EXPECT_STREQ(decoder_names[VOBRIN_DECODER_FFMPEG], "FFMPEG");
    EXPECT_EQ(decoder_table[0].init, vt_init_software);
    EXPECT_EQ(decoder_table[1].init, vt_init_hardware);
    // The software and hardware rows share decode and destroy and differ in init and query, so
    // whatever tells the two kinds apart while decoding has to be settled by init.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(decoder_table[i].decode, vt_decode_frame);
        EXPECT_EQ(decoder_table[i].destroy, vt_destroy);
        EXPECT_EQ(decoder_table[i].is_ffmpeg, 0);
    }
    EXPECT_EQ(decoder_table[0].query, vt_query_software);
    EXPECT_EQ(decoder_table[1].query, vt_query_hardware);
    const decoder_kind &ff = decoder_table[VOBRIN_DECODER_FFMPEG];
    EXPECT_EQ(ff.init, ffmpeg_init);
    EXPECT_EQ(ff.decode, ffmpeg_decode_frame);
    EXPECT_EQ(ff.destroy, ffmpeg_destroy);
    EXPECT_EQ(ff.query, ffmpeg_query);
    EXPECT_EQ(ff.is_ffmpeg, 1);
    // With the empty base no /deps/ffmpeg/<version> exists here: init fails with no context, and
    // destroy takes NULL.
    const auto &key = h26x::encode(small()).frames[0];
    dectest::Body body(key);
    nal_info first = dectest::first_unit(body.data, body.length);
    // The context pointer starts out non-null on purpose: the nullptr check after the failed init
    // then proves that init cleared it, not that it was left alone. The two destroy calls below
    // cover a pointer to a null context and a null pointer.
    void *ctx = &first;
    EXPECT_EQ(ff.init(&ctx, body.data, body.length, &first, 0), VOBRIN_ERR_FFMPEG_LIBRARY);
    EXPECT_EQ(ctx, nullptr);
    ff.destroy(&ctx);
    ff.destroy(nullptr);
    decoder_caps h264, hevc;
    // Filling both structures with 0xFF means a field that query forgets to write shows up as
    // non-zero. The four sizes are joined with OR below, so one comparison with 0 covers them
    // together.
    memset(&h264, 0xFF, sizeof h264);
    memset(&hevc, 0xFF, sizeof hevc);
    ff.query(&h264, &hevc);
    EXPECT_EQ(h264.supported, 1);
    EXPECT_EQ(hevc.supported, 1);
    EXPECT_EQ(h264.max_width | h264.max_height | hevc.max_width | hevc.max_height, 0u);
}

struct VectorCase {
    const char *name;
    h26x::Settings settings;
    uint32_t format;
};

std::vector<VectorCase> vector_cases() {
    // One Settings object is changed step by step and pushed by value, so a case inherits whatever
    // the case before it set. The 1366x768 H.264 case, for example, keeps the 3 frames chosen for
    // 1080p. A new case placed in the middle changes the ones after it.
    std::vector<VectorCase> cases;
    h26x::Settings s;
    s.frames = 5;
    cases.push_back({"h264 720p high", s, VOBRIN_FORMAT_NV12});
    s.width = 1920;
    s.height = 1080;
    s.frames = 3;
    cases.push_back({"h264 1080p high", s, VOBRIN_FORMAT_NV12});
    // 1366 is not a multiple of 16, so H.264 codes 86 macroblocks, 1376 pixels, per row and crops
    // the rest. The case checks that the reported width is the cropped one.
    s.width = 1366;
    s.height = 768;
    cases.push_back({"h264 1366x768", s, VOBRIN_FORMAT_NV12});
    h26x::Settings full;
    full.frames = 3;
    full.full_range = true;
    cases.push_back({"h264 full range", full, VOBRIN_FORMAT_NV12});
    h26x::Settings c422;
    c422.frames = 3;
    c422.chroma = h26x::Chroma::C422;
    cases.push_back({"h264 high 4:2:2", c422, VOBRIN_FORMAT_NV16});
    c422.width = 1366;
    c422.height = 768;
    cases.push_back({"h264 high 4:2:2 1366x768 (padded rows)", c422, VOBRIN_FORMAT_NV16});
    h26x::Settings hevc;
    hevc.codec = h26x::Codec::HEVC;
    hevc.preset = "ultrafast";
    hevc.frames = 4;
    cases.push_back({"hevc main 720p", hevc, VOBRIN_FORMAT_NV12});
    hevc.width = 1366;
    hevc.height = 768;
    hevc.frames = 2;
    cases.push_back({"hevc main 1366x768", hevc, VOBRIN_FORMAT_NV12});
    return cases;
}

// Every frame of each vector decodes to the planes an independent decode gives, and the platform
// sees the first slice alone with a 4-byte length in place of its start code.
TEST(VtDecoder, DecodesVectorsExactlyAsLibavcodec) {
    SeamReset reset;
    Slot slot;
    for (const VectorCase &c : vector_cases()) {
        SCOPED_TRACE(c.name);
        const h26x::Stream &stream = h26x::encode(c.settings);
        ASSERT_EQ(stream.frames.size(), static_cast<size_t>(c.settings.frames));
        std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
        ASSERT_EQ(ref.size(), stream.frames.size());
        bool hevc = c.settings.codec == h26x::Codec::HEVC;
        // The byte after the start code is the unit header and the next one is the profile of an
        // H.264 sequence parameter set, hence start_len + 1. HEVC lays its parameter sets out
        // differently, so the check is left out there.
        if (!hevc) {
            // High (100) or High 4:2:2 (122), as the vector promises.
            for (const auto &u : h26x::split(stream.frames[0].data(), stream.frames[0].size()))
                if (h26x::h264_type(u) == 7)
                    EXPECT_EQ(stream.frames[0][u.offset + u.start_len + 1],
                              c.format == VOBRIN_FORMAT_NV16 ? 122 : 100);
        }
        for (uint32_t index : {VOBRIN_DECODER_SOFTWARE, VOBRIN_DECODER_HARDWARE}) {
            Decoder d(index);
            ASSERT_EQ(d.init(stream.frames[0]), 0);
            EXPECT_EQ(d.codec, hevc ? H26X_CODEC_HEVC : H26X_CODEC_H264);
            vobrin_vt_record_samples(1);
            for (size_t i = 0; i < stream.frames.size(); i++) {
                SCOPED_TRACE(i);
                const auto &frame = stream.frames[i];
                if (hevc) {
                    // Slices of the types the search knows, and nothing else but parameter sets
                    // and SEI.
                    for (const auto &u : h26x::split(frame.data(), frame.size())) {
                        // By the HEVC unit types, 1 is a trailing picture slice, 19 to 21 are IDR
                        // and CRA slices, 32 to 34 parameter sets, and 39 and 40 SEI. A slice of
                        // another type, such as 0, would be passed over by the slice test further
                        // down, and the sample comparison would silently not run for it.
                        int t = h26x::hevc_type(u);
                        EXPECT_TRUE(t == 1 || (t >= 19 && t <= 21) || (t >= 32 && t <= 34) ||
                                    t == 39 || t == 40)
                            << "unit type " << t;
                    }
                }
                uint32_t size = 0;
                // The slot is reused for the whole vector, so it is refilled with its pattern
                // before each decode. Otherwise a decode that wrote nothing could pass on the
                // previous picture's bytes.
                slot.fill();
                ASSERT_EQ(d.decode(frame, slot.frame(), &size), 0);
                const VobrinFrame &h = slot.header();
                EXPECT_EQ(h.format, c.format);
                // The reported size counts the 24-byte header, while the header's own size field
                // counts the planes alone. A 1366x768 NV16 picture has 2 x 1366 x 768 = 2,098,176
                // plane bytes and reports 2,098,200.
                EXPECT_EQ(size, 24 + h.size);
                EXPECT_EQ(h.width, static_cast<uint32_t>(c.settings.width));
                EXPECT_EQ(h.height, static_cast<uint32_t>(c.settings.height));
                EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "");
                if (c.format == VOBRIN_FORMAT_NV12) {
                    // NV12 keeps the platform's row stride, so fullWidth may exceed width: a
                    // 1366-pixel row needs a stride of at least 1408, the next multiple of 64. The
                    // chroma plane has half the rows, rounded up, at the same stride. With a
                    // stride of 1920 and 1080 rows that is 1920 x 1080 + 1920 x 540 = 3,110,400
                    // bytes.
                    EXPECT_EQ(h.fullWidth % 64, 0u);
                    EXPECT_EQ(h.size,
                              h.fullWidth * h.fullHeight + h.fullWidth * ((h.height + 1) / 2));
                } else {
                    // NV16 is repacked row by row and carries no padding, so fullWidth equals
                    // width even for 1366, where the platform's rows are padded.
                    EXPECT_EQ(h.fullWidth, h.width);
                    EXPECT_EQ(h.size, 2 * h.width * h.height);
                }
                // The sample: the first slice's payload behind its big-endian length.
                for (const auto &u : h26x::split(frame.data(), frame.size())) {
                    int t = hevc ? h26x::hevc_type(u) : h26x::h264_type(u);
                    bool slice = hevc ? (t == 1 || (t >= 19 && t <= 21)) : (t == 1 || t == 5);
                    if (!slice) continue;
                    // The first call, with no buffer, returns the length that sizes the vector,
                    // and the second call fills it. No decode may run between the two, or the
                    // length would belong to another sample.
                    std::vector<uint8_t> sample(vobrin_vt_last_sample(nullptr, 0));
                    vobrin_vt_last_sample(sample.data(), sample.size());
                    // The unit size includes its start code of 3 or 4 bytes. The payload leaves it
                    // out, and the sample is always 4 bytes longer than the payload whichever
                    // start code the stream used.
                    size_t payload = u.size - u.start_len;
                    ASSERT_EQ(sample.size(), payload + 4);
                    EXPECT_EQ(zvk_load_be32(sample.data()), payload);
                    EXPECT_EQ(
                        memcmp(sample.data() + 4, frame.data() + u.offset + u.start_len, payload),
                        0);
                    // The search ends at the first slice because that is the one the platform
                    // receives; comparing a later slice with the same sample would fail.
                    break;
                }
            }
            vobrin_vt_record_samples(0);
        }
    }
}

// Checks that init hands the sequence and picture parameter sets over in stream order and without
// their start codes. A start code left in front would make the platform read zeros as the unit
// header.
TEST(VtDecoder, ParameterSetsReachTheFormatAsPayloads) {
    SeamReset reset;
    const auto &key = h26x::encode(small()).frames[0];
    Decoder d;
    ASSERT_EQ(d.init(key), 0);
    // The count and the sets are read through free functions that report the last format
    // description, not through the decoder. They are therefore read straight after init, before
    // another decoder could replace them.
    ASSERT_EQ(vobrin_cm_last_parameter_set_count(), 2u);
    std::vector<h26x::Unit> sets;
    for (const auto &u : h26x::split(key.data(), key.size()))
        if (h26x::h264_type(u) == 7 || h26x::h264_type(u) == 8) sets.push_back(u);
    ASSERT_EQ(sets.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        std::vector<uint8_t> got(vobrin_cm_last_parameter_set(i, nullptr, 0));
        vobrin_cm_last_parameter_set(i, got.data(), got.size());
        EXPECT_EQ(got, std::vector<uint8_t>(
                           key.begin() + static_cast<long>(sets[i].offset + sets[i].start_len),
                           key.begin() + static_cast<long>(sets[i].offset + sets[i].size)));
    }
}

// A body whose only slice sits behind a 3-byte start code at offset 10.
std::vector<uint8_t> idr_at_offset_10(const std::vector<uint8_t> &key, h26x::Unit *idr) {
    // Should the key frame hold several IDR slices, the last one is kept. The chosen unit is also
    // returned through idr, so that the caller can build another body from the same payload.
    for (const auto &u : h26x::split(key.data(), key.size()))
        if (h26x::h264_type(u) == 5) *idr = u;
    // An access-unit delimiter whose last byte is not zero, so the code stays a 3-byte one.
    std::vector<uint8_t> body = h26x::hex("00 00 00 01 09 10 ff ff ff 80 00 00 01");
    // The delimiter unit fills bytes 0 to 9 and the start code bytes 10 to 12, so the payload
    // begins at 13. Byte 9 is 0x80; a zero there would turn the code into a 4-byte one at offset 9
    // and the 3-byte case would go untested.
    body.insert(body.end(), key.begin() + static_cast<long>(idr->offset + idr->start_len),
                key.begin() + static_cast<long>(idr->offset + idr->size));
    return body;
}

TEST(VtDecoder, StartCodeLayouts) {
    SeamReset reset;
    const h26x::Stream &stream = h26x::encode(small());
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    const auto &key = stream.frames[0];
    Slot slot;
    SdkLogLines log;
    Decoder d;
    ASSERT_EQ(d.init(key), 0);
    // Drops the lines that init logged, so the later checks count just what the decodes log.
    log.take();
    vobrin_vt_record_samples(1);

    // An IDR behind a 3-byte code at offset 10: bytes 9 to 12 become its length.
    h26x::Unit idr{};
    std::vector<uint8_t> body = idr_at_offset_10(key, &idr);
    dectest::Body moved(body);
    nal_info hint{H26X_CODEC_H264, 0, 0, 0, 0, -1};
    uint32_t size = 0;
    // The call goes through the table row instead of d.decode because the test must keep hold of
    // the buffer: the decode writes the length into it in place, and the next lines read it there.
    ASSERT_EQ(d.kind.decode(d.ctx, moved.data, moved.length, slot.frame(), &size, &hint), 0);
    // The length field takes bytes 9 to 12, the delimiter's last byte and the 3-byte code, and
    // counts what follows. The payload runs from 13 to the end, hence length - 13. Overwriting
    // byte 9 does no harm because the delimiter is not passed to the platform.
    EXPECT_EQ(zvk_load_be32(moved.data + 9), static_cast<uint32_t>(moved.length - 13));
    std::vector<uint8_t> sample(vobrin_vt_last_sample(nullptr, 0));
    vobrin_vt_last_sample(sample.data(), sample.size());
    EXPECT_EQ(sample, std::vector<uint8_t>(moved.data + 9, moved.data + moved.length));
    EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[0]), "");
    EXPECT_TRUE(log.take_errors().empty());

    // A 3-byte code at offset 0 before the only slice: refused, logged once.
    std::vector<uint8_t> opening = h26x::hex("00 00 01");
    opening.insert(opening.end(), key.begin() + static_cast<long>(idr.offset + idr.start_len),
                   key.begin() + static_cast<long>(idr.offset + idr.size));
    slot.fill();
    // A 4-byte length needs one byte in front of a 3-byte start code, and at offset 0 there is
    // none. The slice is found but cannot be rewritten in place, which gives -16 and leaves the
    // slot as it was.
    EXPECT_EQ(d.decode(opening, slot.frame(), &size), VOBRIN_ERR_NO_USABLE_NAL);
    expect_one_failure(log, "* vt_decode_frame", -16);
    EXPECT_TRUE(slot.untouched());

    // A body without a slice.
    EXPECT_EQ(d.decode(h26x::hex("00 00 00 01 09 10 00 00 00 01 06 05 01 80"), slot.frame(), &size),
              -23000);
    // The body held a delimiter (type 9) and an SEI unit (type 6). Finding no slice at all has its
    // own code, -23000, distinct from the -16 for a slice that was found but could not be used.
    expect_one_failure(log, "* vt_decode_frame", -23000);

    // The decoder is still usable: the stream's own frames follow exactly.
    expect_exact_from(d, stream, ref, 1, slot);
}

// With four slices per picture, decode still returns 0 while the platform gets the first slice
// alone. The test pins this down by the sample's length and makes no claim about the pixels, which
// cannot match a full decode.
TEST(VtDecoder, OnlyTheFirstOfFourSlicesReachesThePlatform) {
    SeamReset reset;
    h26x::Settings s;
    s.slices = 4;
    s.frames = 2;
    const h26x::Stream &stream = h26x::encode(s);
    Slot slot;
    Decoder d;
    ASSERT_EQ(d.init(stream.frames[0]), 0);
    vobrin_vt_record_samples(1);
    for (const auto &frame : stream.frames) {
        std::vector<h26x::Unit> slices;
        for (const auto &u : h26x::split(frame.data(), frame.size()))
            if (h26x::h264_type(u) == 1 || h26x::h264_type(u) == 5) slices.push_back(u);
        ASSERT_EQ(slices.size(), 4u);
        uint32_t size = 0;
        EXPECT_EQ(d.decode(frame, slot.frame(), &size), 0);
        // The expected length is the first slice without its start code plus the 4-byte length. A
        // sample that also held the other three slices would be longer.
        EXPECT_EQ(vobrin_vt_last_sample(nullptr, 0), slices[0].size - slices[0].start_len + 4);
    }
}

TEST(VtDecoder, PicturesItCannotCopyGiveMinus18WithTheFormatLogged) {
    SeamReset reset;
    struct Case {
        const char *name;
        h26x::Settings settings;
        const char *line;
    };
    h26x::Settings c444;
    c444.width = 640;
    c444.height = 360;
    c444.frames = 1;
    c444.chroma = h26x::Chroma::C444;
    // The 10-bit depth makes the platform output 'x420', whose samples take two bytes, and 4:4:4
    // gives '444v', with full-size chroma. Neither fits the 8-bit NV12 and NV16 layouts the copy
    // produces.
    h26x::Settings main10 = small(h26x::Codec::HEVC);
    main10.frames = 1;
    main10.bit_depth = 10;
    const Case cases[] = {
        {"h264 4:4:4", c444, "Unsupported pixel format: '444v'"},
        {"hevc main10", main10, "Unsupported pixel format: 'x420'"},
    };
    Slot slot;
    for (const Case &c : cases) {
        SdkLogLines log;
        Decoder d;
        // Init succeeds even for these streams: the pixel format is judged when a picture arrives,
        // so the refusal comes from the decode. The lines init logs are taken away next, which
        // leaves exactly one line to check.
        ASSERT_EQ(d.init(h26x::encode(c.settings).frames[0]), 0) << c.name;
        log.take();
        uint32_t size = 0;
        EXPECT_EQ(d.decode(h26x::encode(c.settings).frames[0], slot.frame(), &size),
                  VOBRIN_ERR_PIXEL_FORMAT)
            << c.name;
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, SDK_LOG_ERROR);
        EXPECT_EQ(lines[0].text, c.line);
    }
}

// Level 6.2's largest picture still decodes (and is too large for a slot); one row of
// macroblocks more does not decode, so a peer's parameter sets cannot make us allocate more.
TEST(VtDecoder, PicturesAboveLevel62LumaSamplesDoNotDecode) {
    SeamReset reset;
    struct Case {
        int width, height;
        int32_t result;
    };
    // Level 6.2 allows 139,264 macroblocks. 8192x4352 is 512 x 272 = 139,264, exactly the limit,
    // and 8192x4368 is 512 x 273 = 139,776. The first decodes, but its NV12 planes need at least
    // 53,477,376 bytes, more than the 33,177,600 a slot holds, so the two cases fail with
    // different codes.
    const Case cases[] = {{8192, 4352, VOBRIN_ERR_FRAME_TOO_LARGE},
                          {8192, 4368, VOBRIN_ERR_DECODE}};
    Slot slot;
    for (const Case &c : cases) {
        h26x::Settings s;
        s.width = c.width;
        s.height = c.height;
        s.frames = 1;
        s.preset = "ultrafast";
        const h26x::Stream &stream = h26x::encode(s);
        ASSERT_EQ(stream.frames.size(), 1u);
        Decoder d;
        ASSERT_EQ(d.init(stream.frames[0]), 0) << c.height;
        uint32_t size = 0;
        EXPECT_EQ(d.decode(stream.frames[0], slot.frame(), &size), c.result) << c.height;
    }
}

TEST(VtDecoder, NoFreeSlotGives1000AndLaterFramesStayExact) {
    SeamReset reset;
    const h26x::Stream &stream = h26x::encode(small());
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    Slot slot;
    SdkLogLines log;
    Decoder d;
    ASSERT_EQ(d.init(stream.frames[0]), 0);
    log.take();
    for (size_t i = 0; i < stream.frames.size(); i++) {
        // The odd starting value shows whether decode wrote to size. With no slot it must stay as
        // it was, since there is no picture to report.
        uint32_t size = 0x12345678;
        // Frames 2 and 3 are decoded without a slot, not skipped. The platform must still see
        // them, because frames after them may be predicted from them and are compared exactly with
        // the reference.
        if (i == 2 || i == 3) {
            EXPECT_EQ(d.decode(stream.frames[i], nullptr, &size), VOBRIN_DECODE_NO_SLOT);
            EXPECT_EQ(size, 0x12345678u) << "nothing reported";
            continue;
        }
        ASSERT_EQ(d.decode(stream.frames[i], slot.frame(), &size), 0);
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "") << i;
    }
    EXPECT_TRUE(log.take_errors().empty()) << "a missing slot is not logged";
}

// --- the output callback with pictures made here ---

CFMutableDictionaryRef attributes(std::initializer_list<std::pair<CFStringRef, int32_t>> values) {
    CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto &[key, value] : values) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
        CFDictionarySetValue(attrs, key, n);
        // The dictionary was made with the type callbacks, so it retained the number when it was
        // set. This drops the local reference alone; leaving it out would leak a number per
        // attribute.
        CFRelease(n);
    }
    // The caller owns the returned dictionary. The tests pass it straight to picture, which
    // releases it.
    return attrs;
}

CVPixelBufferRef picture(size_t w, size_t h, OSType format, CFDictionaryRef attrs = nullptr) {
    CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, w, h, format, attrs, &pb), kCVReturnSuccess);
    // Takes over the caller's reference to attrs, whether or not the creation succeeded, so a
    // dictionary passed here must not be used afterwards. The returned buffer belongs to the
    // caller, who must release it.
    if (attrs != nullptr) CFRelease(attrs);
    return pb;
}

uint8_t byte_at(size_t plane, size_t row, size_t i) {
    // The sum wraps at 256: byte_at(1, 539, 17) is 101 + 3773 + 221 = 4095, stored as 255.
    // Neighbouring rows differ by 7 and neighbouring columns by 13, so a copy that is off by one
    // row, one byte or one plane does not match.
    return static_cast<uint8_t>(plane * 101 + row * 7 + i * 13);
}

// Fills every byte of every row (padding included) with a pattern of plane, row and column.
void paint(CVPixelBufferRef pb) {
    // A packed format such as '2vuy' reports 0 planes and is handled as a single plane numbered 0,
    // read through the functions without a plane index.
    size_t planes = CVPixelBufferGetPlaneCount(pb);
    for (size_t p = 0; p < (planes == 0 ? 1 : planes); p++) {
        auto *base =
            static_cast<uint8_t *>(planes == 0 ? CVPixelBufferGetBaseAddress(pb)
                                               : CVPixelBufferGetBaseAddressOfPlane(pb, p));
        size_t row = planes == 0 ? CVPixelBufferGetBytesPerRow(pb)
                                 : CVPixelBufferGetBytesPerRowOfPlane(pb, p);
        // For packed pictures the rows come from the data size, which takes in the extended rows
        // above and below the visible ones. The 1280x720 case with 8 rows on each side needs them
        // painted, as its copy spans 736 rows. Planar pictures take the height of each plane
        // instead.
        size_t rows = CVPixelBufferGetDataSize(pb) / row;
        if (planes > 0) rows = CVPixelBufferGetHeightOfPlane(pb, p);
        for (size_t r = 0; r < rows; r++)
            for (size_t i = 0; i < row; i++)
                base[r * row + i] = byte_at(p, r, i);
    }
}

// A decoder context in the middle of a decode: a slot and a size to report into.
struct Target {
    Slot slot;
    uint32_t size = 0;
    vt_decoder ctx{};
    // The context points into this same object, at its slot and its size. A Target must therefore
    // stay where it was built: a copy would still report into the original.
    Target() {
        ctx.out_frame = slot.frame();
        ctx.out_size = &size;
    }
};

int32_t call_back(vt_decoder &ctx, OSStatus status, CVPixelBufferRef pb) {
    // Calls the output callback as the platform would. The context travels in the second argument,
    // the per-frame reference, and the callback returns nothing, so its outcome is read from the
    // context afterwards.
    vt_callback(nullptr, &ctx, status, 0, pb, kCMTimeInvalid, kCMTimeInvalid);
    return ctx.result;
}

TEST(VtCallback, CopiesNv12WithItsRowStride) {
    Target t;
    Slot &slot = t.slot;
    uint32_t &size = t.size;
    vt_decoder &ctx = t.ctx;
    for (OSType format : {OSType{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                          OSType{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}}) {
        // The 2048-byte alignment forces padding: each 1920-byte row is followed by 128 more
        // bytes. Without it the stride could equal the width, and a copy that ignored the stride
        // would pass.
        CVPixelBufferRef pb = picture(1920, 1080, format,
                                      attributes({{kCVPixelBufferBytesPerRowAlignmentKey, 2048}}));
        paint(pb);
        slot.fill();
        ASSERT_EQ(call_back(ctx, noErr, pb), 0);
        const VobrinFrame &h = slot.header();
        EXPECT_EQ(h.format, static_cast<uint32_t>(VOBRIN_FORMAT_NV12));
        EXPECT_EQ(h.size, 2048u * 1080 + 2048u * 540);
        EXPECT_EQ(size, 24 + h.size);
        EXPECT_EQ(h.width, 1920u);
        EXPECT_EQ(h.height, 1080u);
        EXPECT_EQ(h.fullWidth, 2048u);
        EXPECT_EQ(h.fullHeight, 1080u);
        const uint8_t *planes = slot.bytes.get() + 24;
        // Padding is part of the copy, because the reader finds rows by fullWidth. The last luma
        // row starts at 2048 x 1079 and the chroma plane at 2048 x 1080, which is why the offsets
        // below use 2048 and not 1920.
        EXPECT_EQ(planes[2047], byte_at(0, 0, 2047)) << "padding copied";
        EXPECT_EQ(planes[2048 * 1079 + 5], byte_at(0, 1079, 5));
        EXPECT_EQ(planes[2048 * 1080 + 2048 * 539 + 17], byte_at(1, 539, 17));
        // The pattern byte left by fill must still stand directly behind the planes; any other
        // value would mean the copy ran past the size it reported.
        EXPECT_EQ(slot.bytes[24 + h.size], 0xA5) << "nothing past the planes";
        // Locks and unlocks have to balance on the buffer, or the platform could not reuse its
        // memory.
        EXPECT_EQ(vobrin_cv_lock_count(pb), 0) << "unlocked again";
        CVPixelBufferRelease(pb);
    }
}

TEST(VtCallback, Repacks2vuyAsNv16RowByRow) {
    struct Case {
        size_t w, h, left, right, top, bottom;
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, 0, 0}, // rows without padding
        {1366, 768, 0, 0, 0, 0},  // 2732-byte rows padded to 2752
        {1280, 720, 16, 16, 8, 8},
    };
    Target t;
    Slot &slot = t.slot;
    uint32_t &size = t.size;
    vt_decoder &ctx = t.ctx;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        CVPixelBufferRef pb = picture(
            c.w, c.h, kCVPixelFormatType_422YpCbCr8,
            attributes({{kCVPixelBufferExtendedPixelsLeftKey, static_cast<int32_t>(c.left)},
                        {kCVPixelBufferExtendedPixelsRightKey, static_cast<int32_t>(c.right)},
                        {kCVPixelBufferExtendedPixelsTopKey, static_cast<int32_t>(c.top)},
                        {kCVPixelBufferExtendedPixelsBottomKey, static_cast<int32_t>(c.bottom)}}));
        paint(pb);
        slot.fill();
        ASSERT_EQ(call_back(ctx, noErr, pb), 0);
        // Extended pixels count as part of the copied area. For the 1280x720 case fw is 16 + 1280
        // + 16 = 1312 and fh is 8 + 720 + 8 = 736, so n is 965,632 and the reported size 24 + 2n =
        // 1,931,288, while width and height stay 1280 and 720.
        size_t fw = c.left + c.w + c.right, fh = c.top + c.h + c.bottom, n = fw * fh;
        const VobrinFrame &h = slot.header();
        EXPECT_EQ(h.format, static_cast<uint32_t>(VOBRIN_FORMAT_NV16));
        EXPECT_EQ(h.size, 2 * n);
        EXPECT_EQ(size, 24 + 2 * n);
        EXPECT_EQ(h.width, c.w);
        EXPECT_EQ(h.height, c.h);
        EXPECT_EQ(h.fullWidth, fw);
        EXPECT_EQ(h.fullHeight, fh);
        if (c.w == 1920) EXPECT_EQ(size, 24u + 4147200u);
        const uint8_t *y = slot.bytes.get() + 24, *uv = y + n;
        bool exact = true;
        // A '2vuy' row holds Cb, Y, Cr, Y, so pixel i has its luma at byte 2i + 1 and a chroma
        // byte at 2i: pixel 3 reads bytes 7 and 6. The source row number r goes into the expected
        // value, so a copy that ran through the row padding instead of skipping it would drift
        // from the second row on.
        for (size_t r = 0; r < fh && exact; r++)
            for (size_t i = 0; i < fw && exact; i++)
                exact = y[r * fw + i] == byte_at(0, r, 2 * i + 1) &&
                        uv[r * fw + i] == byte_at(0, r, 2 * i);
        EXPECT_TRUE(exact) << "Y from the odd bytes, CbCr from the even bytes of each row";
        CVPixelBufferRelease(pb);
    }
}

TEST(VtCallback, RefusalsAndTheirLogLines) {
    Target t;
    Slot &slot = t.slot;
    uint32_t &size = t.size;
    vt_decoder &ctx = t.ctx;
    SdkLogLines log;

    // BGRA has no matching output layout. The refusal names the format by its four characters, and
    // the lock count shows that the buffer is not left locked on this path.
    CVPixelBufferRef bgra = picture(64, 64, kCVPixelFormatType_32BGRA);
    EXPECT_EQ(call_back(ctx, noErr, bgra), VOBRIN_ERR_PIXEL_FORMAT);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, SDK_LOG_ERROR);
    EXPECT_EQ(lines[0].text, "Unsupported pixel format: 'BGRA'");
    EXPECT_EQ(vobrin_cv_lock_count(bgra), 0);

    // A success status without a picture counts as a format failure, -18. It is logged with the
    // routine's own line, since there is no four-character code to print.
    EXPECT_EQ(call_back(ctx, noErr, nullptr), VOBRIN_ERR_PIXEL_FORMAT);
    expect_one_failure(log, "* vt_callback", -18);

    // The picture is null here as well, yet the result is -14 and not -18, so the status is judged
    // before the picture.
    EXPECT_EQ(call_back(ctx, kVTVideoDecoderBadDataErr, nullptr), VOBRIN_ERR_DECODE);
    expect_one_failure(log, "* vt_callback", -14);
    EXPECT_TRUE(slot.untouched());

    // No slot: 1000, and the picture is not even locked.
    CVPixelBufferRef nv12 = picture(64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    paint(nv12);
    ctx.out_frame = nullptr;
    // A known value in size shows that nothing is reported when there is no slot. The empty log
    // afterwards shows that a missing slot is not treated as an error.
    size = 7;
    EXPECT_EQ(call_back(ctx, noErr, nv12), VOBRIN_DECODE_NO_SLOT);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(static_cast<uint8_t *>(CVPixelBufferGetBaseAddressOfPlane(nv12, 0))[3],
              byte_at(0, 0, 3));
    EXPECT_TRUE(log.take().empty());
    CVPixelBufferRelease(nv12);
    CVPixelBufferRelease(bgra);
}

// Planes over memory of our own, of any geometry, summing to exactly the given total.
struct PlanarPicture {
    std::vector<uint8_t> memory;
    CVPixelBufferRef pb = nullptr;
    PlanarPicture(size_t y_row, size_t y_rows, size_t uv_row, size_t uv_rows)
        : memory(y_row * y_rows + uv_row * uv_rows) {
        for (size_t i = 0; i < memory.size(); i++)
            memory[i] = static_cast<uint8_t>(i * 31);
        // The chroma plane follows the luma plane with no gap, so the planes in a slot can be
        // compared with the whole of memory in one memcmp.
        void *planes[2] = {memory.data(), memory.data() + y_row * y_rows};
        // A chroma sample is a Cb and Cr pair of 2 bytes, so the width of that plane is half its
        // row in bytes: 4072 bytes are 2036 pairs.
        size_t widths[2] = {y_row, uv_row / 2}, heights[2] = {y_rows, uv_rows},
               rows[2] = {y_row, uv_row};
        // The buffer borrows the vector's bytes and gets no release callback, so the memory must
        // outlive it. The destructor keeps to that: its body releases the buffer before the vector
        // member is destroyed.
        EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(
                      nullptr, y_row, y_rows, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                      memory.data(), memory.size(), 2, planes, widths, heights, rows, nullptr,
                      nullptr, nullptr, &pb),
                  kCVReturnSuccess);
    }
    ~PlanarPicture() { CVPixelBufferRelease(pb); }
};

TEST(VtCallback, ASlotHoldsExactly33177600Bytes) {
    Target t;
    Slot &slot = t.slot;
    uint32_t &size = t.size;
    vt_decoder &ctx = t.ctx;
    SdkLogLines log;
    {
        // 24 + 4096 x 8099 + 4072 x 1 = 33,177,600: copied whole.
        PlanarPicture exact(4096, 8099, 4072, 1);
        // 4096 x 8099 is 33,173,504; adding 4,072 chroma bytes and the 24-byte header gives
        // exactly the limit. The limit itself is still accepted, and the header counts towards it.
        ASSERT_EQ(call_back(ctx, noErr, exact.pb), 0);
        EXPECT_EQ(size, 33177600u);
        EXPECT_EQ(memcmp(slot.bytes.get() + 24, exact.memory.data(), exact.memory.size()), 0);
    }
    {
        // One byte more: refused before anything is written, the size still reported, no log.
        PlanarPicture over(4096, 8099, 4074, 1);
        // The total here is 33,173,504 + 4,074 + 24, two bytes above the limit; the
        // 33,177,601-byte picture comes in the next block. The size is reported even though the
        // picture is refused, so the caller can see how much was needed.
        ASSERT_EQ(over.memory.size() + 24, 33177602u);
        slot.fill();
        EXPECT_EQ(call_back(ctx, noErr, over.pb), VOBRIN_ERR_FRAME_TOO_LARGE);
        EXPECT_EQ(size, 33177602u);
        EXPECT_TRUE(slot.untouched());
    }
    {
        // 24 + 4096 x 8099 + 4073 x 1 = 33,177,601.
        std::vector<uint8_t> memory(1);
        // Both planes point at a single byte although they claim 33 MB. This holds because the
        // size check uses the described geometry and refuses before a pixel is read; a callback
        // that copied first would read far outside the vector.
        void *planes[2] = {memory.data(), memory.data()};
        size_t widths[2] = {4096, 2036}, heights[2] = {8099, 1}, rows[2] = {4096, 4073};
        CVPixelBufferRef pb = nullptr;
        ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(
                      nullptr, 4096, 8099, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                      memory.data(), 1, 2, planes, widths, heights, rows, nullptr, nullptr, nullptr,
                      &pb),
                  kCVReturnSuccess);
        slot.fill();
        EXPECT_EQ(call_back(ctx, noErr, pb), VOBRIN_ERR_FRAME_TOO_LARGE);
        EXPECT_EQ(size, 33177601u);
        EXPECT_TRUE(slot.untouched());
        CVPixelBufferRelease(pb);
        // A '2vuy' picture too large for a slot.
        CVPixelBufferRef packed = picture(4096, 4051, kCVPixelFormatType_422YpCbCr8);
        // The packed path has the same limit on its repacked size: 2 x 4096 x 4051 + 24 =
        // 33,185,816 bytes, above 33,177,600.
        EXPECT_EQ(call_back(ctx, noErr, packed), VOBRIN_ERR_FRAME_TOO_LARGE);
        EXPECT_EQ(size, 24u + 2u * 4096 * 4051);
        EXPECT_TRUE(slot.untouched());
        CVPixelBufferRelease(packed);
    }
    EXPECT_TRUE(log.take().empty()) << "-19 is reported through the result alone";
}

// --- queries and init failures over the seams ---

TEST(VtQuery, TableOverTheOsVersionAndTheHardwareAnswers) {
    SeamReset reset;
    struct Case {
        int os_later, hw_h264, hw_hevc;
        uint8_t sw[2], hw[2];
        bool asks;
    };
    // In the sw and hw pairs the first value is H.264 and the second HEVC. Software depends on the
    // OS alone: H.264 is there in each row, HEVC from 10.13 on. Hardware repeats the platform's
    // answers on the later OS. On the earlier one it reports H.264 and no HEVC without asking, so
    // the last row expects {1, 0} although the hardware answer is 0.
    const Case cases[] = {
        {1, 1, 1, {1, 1}, {1, 1}, true},  {1, 0, 1, {1, 1}, {0, 1}, true},
        {1, 1, 0, {1, 1}, {1, 0}, true},  {1, 0, 0, {1, 1}, {0, 0}, true},
        {0, 1, 1, {1, 0}, {1, 0}, false}, {0, 0, 0, {1, 0}, {1, 0}, false},
    };
    for (const Case &c : cases) {
        vobrin_os_set_10_13(c.os_later);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, c.hw_h264);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_HEVC, c.hw_hevc);
        for (int kind = 0; kind < 2; kind++) {
            decoder_caps h264, hevc;
            memset(&h264, 0xFF, sizeof h264);
            memset(&hevc, 0xFF, sizeof hevc);
            // The query counter is never reset, so the test works with the difference. Hardware on
            // the later OS asks twice, once per codec; the other combinations must not ask at all.
            uint64_t queries = vobrin_vt_hardware_queries();
            decoder_table[kind].query(&h264, &hevc);
            const uint8_t *want = kind == 0 ? c.sw : c.hw;
            EXPECT_EQ(h264.supported, want[0]) << c.os_later << c.hw_h264 << c.hw_hevc << kind;
            EXPECT_EQ(hevc.supported, want[1]) << c.os_later << c.hw_h264 << c.hw_hevc << kind;
            EXPECT_EQ(h264.max_width | h264.max_height | hevc.max_width | hevc.max_height, 0u);
            EXPECT_EQ(vobrin_vt_hardware_queries() - queries, kind == 1 && c.asks ? 2u : 0u);
        }
    }
}

TEST(VtInit, LogsTheDecoderAndCodecOnSuccess) {
    SeamReset reset;
    struct Case {
        uint32_t kind;
        h26x::Codec codec;
        const char *decoder, *codec_name;
    };
    const Case cases[] = {
        {VOBRIN_DECODER_SOFTWARE, h26x::Codec::H264, "vt-software", "h264"},
        {VOBRIN_DECODER_HARDWARE, h26x::Codec::H264, "vt", "h264"},
        {VOBRIN_DECODER_HARDWARE, h26x::Codec::HEVC, "vt", "h265"},
    };
    for (const Case &c : cases) {
        SdkLogLines log;
        Decoder d(c.kind);
        ASSERT_EQ(d.init(h26x::encode(small(c.codec)).frames[0]), 0);
        EXPECT_NE(d.ctx, nullptr);
        // The two lines come in a fixed order, decoder first and codec second, at info level. The
        // software and hardware kinds share their decode routine, so this log is where the choice
        // becomes visible.
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, SDK_LOG_INFO);
        EXPECT_EQ(lines[0].text, std::string("decoder       = ") + c.decoder);
        EXPECT_EQ(lines[1].text, std::string("codec         = ") + c.codec_name);
    }
}

TEST(VtInit, FailuresGiveMinus10WithoutAContextAndNameTheRoutine) {
    SeamReset reset;
    const auto &h264_key = h26x::encode(small()).frames[0];
    const auto &hevc_key = h26x::encode(small(h26x::Codec::HEVC)).frames[0];
    struct Case {
        const char *name;
        uint32_t kind;
        const std::vector<uint8_t> *key;
        uint8_t first_codec; // 0: as found
        int os_later, hw;
        std::vector<std::string> lines; // prefixes of the error lines, in order
    };
    // A sequence parameter set (0x67, type 7) is followed directly by an IDR slice (0x65, type 5),
    // with no picture parameter set (type 8) in between. The extradata routine fails first and
    // vt_init then logs its own line, hence two expected prefixes.
    std::vector<uint8_t> no_pps = h26x::hex("00 00 00 01 67 64 00 1f 00 00 00 01 65 88 84 00");
    const Case cases[] = {
        {"no pps",
         VOBRIN_DECODER_SOFTWARE,
         &no_pps,
         0,
         -1,
         -1,
         {"* h26x_extradata[", "* vt_init["}},
        {"hevc sets for an h264 first unit",
         VOBRIN_DECODER_SOFTWARE,
         &hevc_key,
         H26X_CODEC_H264,
         -1,
         -1,
         {"* vt_init/CMVideoFormatDescriptionCreateFromH264ParameterSets["}},
        {"hevc before 10.13",
         VOBRIN_DECODER_SOFTWARE,
         &hevc_key,
         0,
         0,
         -1,
         {"* vt_init/CMVideoFormatDescriptionCreateFromHEVCParameterSets["}},
        {"hardware required, none there",
         VOBRIN_DECODER_HARDWARE,
         &h264_key,
         0,
         -1,
         0,
         {"* vt_init/VTDecompressionSessionCreate["}},
    };
    for (const Case &c : cases) {
        // Both answers are set again in each round, with -1 for the cases that don't depend on
        // them, so a case does not inherit the setting of the one before.
        vobrin_os_set_10_13(c.os_later);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, c.hw);
        SdkLogLines log;
        int64_t live = vobrin_vt_live_sessions();
        dectest::Body body(*c.key);
        nal_info first = dectest::first_unit(body.data, body.length);
        // Overrides the codec found in the first unit, so HEVC parameter sets reach the H.264
        // format call and the failure arises in the platform instead of in the parsing.
        if (c.first_codec != 0) first.codec = c.first_codec;
        void *ctx = nullptr;
        EXPECT_EQ(decoder_table[c.kind].init(&ctx, body.data, body.length, &first, 0),
                  VOBRIN_ERR_DECODER_INIT)
            << c.name;
        EXPECT_EQ(ctx, nullptr) << c.name;
        // The number of live sessions must be back where it was, whichever step failed. Together
        // with the null context this shows that a failed init leaves nothing for the caller to
        // destroy.
        EXPECT_EQ(vobrin_vt_live_sessions(), live) << c.name;
        auto lines = log.take();
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].level, SDK_LOG_ERROR);
            EXPECT_EQ(lines[i].text.rfind(c.lines[i], 0), 0u) << c.name << ": " << lines[i].text;
        }
        if (strcmp(c.name, "hevc before 10.13") == 0)
            EXPECT_TRUE(lines[0].text.ends_with("] = -1"));
        // -12906 is VideoToolbox's kVTCouldNotFindVideoDecoderErr. The log carries the platform's
        // code, while the caller gets the same -10 for the four cases; the line is what tells them
        // apart.
        if (strcmp(c.name, "hardware required, none there") == 0)
            EXPECT_TRUE(lines[0].text.ends_with("] = -12906"));
        if (strcmp(c.name, "no pps") == 0)
            EXPECT_TRUE(is_failure_line(lines[1].text, "* vt_init", -23000));
        vt_destroy(&ctx);
        vt_destroy(nullptr);
    }
}

TEST(VtDecodeFrame, PlatformFailuresGiveMinus14AndLeaveTheDecoderUsable) {
    SeamReset reset;
    const h26x::Stream &stream = h26x::encode(small());
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    Slot slot;
    Decoder d;
    ASSERT_EQ(d.init(stream.frames[0]), 0);
    SdkLogLines log;
    uint32_t size = 0;
    // With 0 as the second argument the decode call itself fails, so the line names
    // VTDecompressionSessionDecodeFrame and carries the platform's code, -12903. With 1, below,
    // the error arrives through the callback and is logged there as -14. The caller sees
    // VOBRIN_ERR_DECODE either way.
    vobrin_vt_fail_next_decode(kVTInvalidSessionErr, 0);
    EXPECT_EQ(d.decode(stream.frames[0], slot.frame(), &size), VOBRIN_ERR_DECODE);
    expect_one_failure(log, "* vt_decode_frame/VTDecompressionSessionDecodeFrame", -12903);
    vobrin_vt_fail_next_decode(kVTVideoDecoderMalfunctionErr, 1);
    EXPECT_EQ(d.decode(stream.frames[0], slot.frame(), &size), VOBRIN_ERR_DECODE);
    expect_one_failure(log, "* vt_callback", -14);
    // Decoding restarts at frame 0, the key frame, since neither failed attempt delivered it. The
    // same session must go on working without a new init.
    expect_exact_from(d, stream, ref, 0, slot);
}

// libavcodec's complaints about a damaged slice reach the base library's log, and stderr sees
// nothing.
TEST(VtDecodeFrame, LibavcodecLinesGoToTheBaseLogNotStderr) {
    SeamReset reset;
    const h26x::Stream &stream = h26x::encode(small());
    Decoder d;
    ASSERT_EQ(d.init(stream.frames[0]), 0);
    // The IDR slice keeps its header; the macroblocks after it are noise.
    std::vector<uint8_t> broken = stream.frames[0];
    h26x::Unit idr{};
    for (const auto &u : h26x::split(broken.data(), broken.size()))
        if (h26x::h264_type(u) == 5) idr = u;
    std::mt19937 rng(5);
    // The first 12 bytes, with the start code and the start of the slice header, stay intact so
    // that the slice is still recognised. The | 1 keeps each noise byte odd and so never zero,
    // which means the noise cannot form a start code and split the unit. The fixed seed gives the
    // same damage on each run.
    for (size_t i = idr.offset + 12; i < broken.size(); i++)
        broken[i] = static_cast<uint8_t>(rng() | 1);
    LogCapture capture;
    // Text still buffered from earlier must go to the real stderr before the descriptor is
    // switched, or it would land in the file and count as output of the decode.
    fflush(stderr);
    char path[] = "/tmp/vobrin_stderr_XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Keeps a second descriptor for the real stderr, which dup2 is about to replace. There is no
    // ASSERT between the switch and the restore, as an early return there would leave the process
    // writing to the temporary file.
    int saved = dup(2);
    dup2(file, 2);
    Slot slot;
    uint32_t size = 0;
    int32_t result = d.decode(broken, slot.frame(), &size);
    // Flushes while descriptor 2 still leads to the file; after the restore, buffered text would
    // escape the count.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    off_t written = lseek(file, 0, SEEK_END);
    close(file);
    unlink(path);
    // libavcodec may conceal the damage and deliver a picture or give up, so both results are
    // accepted. The test is about where the messages go.
    EXPECT_TRUE(result == 0 || result == VOBRIN_ERR_DECODE) << result;
    EXPECT_EQ(written, 0);
    bool found = false;
    for (const auto &line : capture.lines())
        found = found || line.rfind("libavcodec: ", 0) == 0;
    EXPECT_TRUE(found) << capture.count() << " lines";
}

// --- bad input from a peer ---

bool allowed(int32_t r) {
    // The complete list of results accepted for damaged input: success, no slot (1000), init
    // failure (-10), decode failure (-14), no usable unit (-16), pixel format (-18), too large for
    // a slot (-19) and no slice (-23000). A new error code has to be added here, or the
    // damaged-input tests will fail on it.
    static const std::set<int32_t> kResults = {0, 1000, -10, -14, -16, -18, -19, -23000};
    return kResults.count(r) == 1;
}

// The lines a failure leaves: one line of the decode's forms for each decode failure.
void check_logged(int32_t result, const std::vector<std::string> &lines, bool init) {
    // These three results must leave no error line. The other results need at least one, and the
    // last line is the one that identifies the failure.
    if (result == 0 || result == VOBRIN_DECODE_NO_SLOT || result == VOBRIN_ERR_FRAME_TOO_LARGE) {
        EXPECT_TRUE(lines.empty()) << result << ": " << (lines.empty() ? "" : lines[0]);
        return;
    }
    ASSERT_FALSE(lines.empty()) << result;
    const std::string &last = lines.back();
    // Init may log more than one line, because a helper can report before vt_init does, so just
    // the last line is checked. A failed decode, in contrast, must leave exactly one.
    if (init) {
        EXPECT_TRUE(last.rfind("* vt_init", 0) == 0) << last;
        return;
    }
    EXPECT_EQ(lines.size(), 1u) << last;
    if (result == VOBRIN_ERR_PIXEL_FORMAT)
        EXPECT_TRUE(last.rfind("Unsupported pixel format: '", 0) == 0 ||
                    is_failure_line(last, "* vt_callback", -18))
            << last;
    else if (result == VOBRIN_ERR_DECODE)
        EXPECT_TRUE(is_failure_line(last, "* vt_callback", -14) ||
                    last.rfind("* vt_decode_frame/", 0) == 0)
            << last;
    else
        EXPECT_TRUE(is_failure_line(last, "* vt_decode_frame", result)) << last;
}

void fuzz_stream(h26x::Codec codec, uint32_t seed, int rounds) {
    const h26x::Stream &stream = h26x::encode(small(codec));
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    // One generator feeds both the damage and the choices in the loop, so a seed fixes the whole
    // run. Adding or removing a draw changes each input after it.
    std::mt19937 rng(seed);
    Slot slot;
    SdkLogLines log;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        // A damaged key frame through init and decode.
        std::vector<uint8_t> key = dectest::mutate(stream.frames[0], rng);
        Decoder d;
        log.take();
        int32_t r = d.init(key);
        ASSERT_TRUE(allowed(r)) << r;
        check_logged(r, log.take_errors(), true);
        // A refused init must leave no context, and the same object can then be initialised from
        // the good key frame. That way the round goes on to the later frames in either case.
        if (r != 0) {
            EXPECT_EQ(d.ctx, nullptr);
            ASSERT_EQ(d.init(stream.frames[0]), 0);
        } else {
            uint32_t size = 0;
            r = d.decode(key, slot.frame(), &size);
            ASSERT_TRUE(allowed(r)) << r;
            check_logged(r, log.take_errors(), false);
        }
        log.take();
        // Damaged later frames on a decoder made from the good key frame.
        for (size_t i = 1; i < stream.frames.size(); i++) {
            // About half of the frames stay undamaged, so good frames are also decoded on top of
            // damaged references. One call in eight passes no slot, which mixes result 1000 into
            // the sequence.
            std::vector<uint8_t> frame =
                rng() % 2 ? dectest::mutate(stream.frames[i], rng) : stream.frames[i];
            uint32_t size = 0;
            r = d.decode(frame, rng() % 8 == 0 ? nullptr : slot.frame(), &size);
            ASSERT_TRUE(allowed(r)) << r;
            check_logged(r, log.take_errors(), false);
        }
        // Still usable: the next good key frame is exact.
        uint32_t size = 0;
        // A key frame does not refer to earlier pictures, so it must come out exact whatever the
        // damaged frames left behind. A mismatch here means that damage survived in the decoder
        // itself.
        ASSERT_EQ(d.decode(stream.frames[0], slot.frame(), &size), 0);
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[0]), "");
        log.take();
    }
}

TEST(VtDecoderBadInput, MutatedH264FramesAreRefusedOrDecodedAndTheNextKeyFrameIsExact) {
    SeamReset reset;
    fuzz_stream(h26x::Codec::H264, 19, 120);
}

TEST(VtDecoderBadInput, MutatedHevcFramesAreRefusedOrDecodedAndTheNextKeyFrameIsExact) {
    SeamReset reset;
    fuzz_stream(h26x::Codec::HEVC, 1919, 80);
}

// --- lifetimes and threads ---

TEST(VtDecoder, ThousandInitDecodeDestroyCyclesLeaveNothing) {
    SeamReset reset;
    h26x::Settings s = small();
    s.width = 64;
    s.height = 64;
    s.frames = 1;
    const auto &key = h26x::encode(s).frames[0];
    Slot slot;
    // The count is taken before the loop and compared after it, so sessions that exist for other
    // reasons don't disturb the check.
    int64_t live = vobrin_vt_live_sessions();
    for (int i = 0; i < 1000; i++) {
        // Even rounds use the software kind and odd rounds the hardware kind, while each third
        // round has no slot. As 2 and 3 share no factor, both kinds run with and without a slot
        // within six rounds: round 0 is software without one, round 3 hardware without one. The
        // decoder is destroyed at the end of each round.
        Decoder d(static_cast<uint32_t>(i % 2));
        ASSERT_EQ(d.init(key), 0);
        uint32_t size = 0;
        ASSERT_EQ(d.decode(key, i % 3 == 0 ? nullptr : slot.frame(), &size), i % 3 == 0 ? 1000 : 0);
    }
    EXPECT_EQ(vobrin_vt_live_sessions(), live);
    // LeakSanitizer checks the rest at exit.
}

} // namespace
