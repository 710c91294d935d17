// The FFmpeg decoder kind: loading from its directory, against scripted libraries built from the
// 5.1 headers, and decoding the test vectors with Debian's libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <random>
#include <set>

#include "fixtures/log_capture.h"
#include "session/media/ffmpeg_decoder.h"
#include "tests/session/media/decoder_fixture.h"
#include "tests/session/media/fake_libav/fake_libav.h"
#include "tests/session/media/ffmpeg_dir.h"
#include "tests/session/media/sdk_log_lines.h"

namespace {

using dectest::Body;
using dectest::Slot;

// Short keys are enough here: init reads just the first unit's codec, and with the scripted
// libraries the picture comes from the script, not from these bytes.
const std::vector<uint8_t> kH264Key = h26x::hex("00 00 00 01 67 64 00 1f ac 00 00 00 01 68 ee");
const std::vector<uint8_t> kHevcKey = h26x::hex("00 00 00 01 40 01 0c 01 00 00 00 01 42 01 01");

// The kind as the client drives it.
struct Ffmpeg : dectest::Decoder {
    Ffmpeg() : dectest::Decoder(VOBRIN_DECODER_FFMPEG) {}
    // The cast holds only for a ctx made by this kind's init, so call it after a successful init.
    // Tests use it to read the AVFrame that the last decode left behind.
    ffmpeg_decoder *context() const { return static_cast<ffmpeg_decoder *>(ctx); }
};

// --- loading ---

TEST(FfmpegLoad, TableOverABaseDirectory) {
    // Each case describes what the library directory holds and what init must then answer. A null
    // link target means that file is left out, and a null symbol_line means that no symbol name is
    // looked for in the log.
    struct Case {
        const char *name;
        bool library_dir;
        const char *avutil, *avcodec; // link targets, or NULL for no file
        int32_t result;
        const char *symbol_line; // a base-library line that names the missing symbol
    };
    // These strings must outlive the table, because the cases keep their c_str() pointers.
    std::string avutil = fftest::debian_library(FFMPEG_AVUTIL);
    std::string avcodec = fftest::debian_library(FFMPEG_AVCODEC);
    // A missing file and a missing symbol give different errors. The scripted libavcodec is also
    // linked under libavutil's name: it opens as a library but has no av_frame_alloc, so the
    // failure moves from the file to the symbol.
    const Case cases[] = {
        {"no directory", false, nullptr, nullptr, VOBRIN_ERR_FFMPEG_LIBRARY, nullptr},
        {"an empty directory", true, nullptr, nullptr, VOBRIN_ERR_FFMPEG_LIBRARY, nullptr},
        {"libavutil alone", true, avutil.c_str(), nullptr, VOBRIN_ERR_FFMPEG_LIBRARY, nullptr},
        {"a libavcodec without avcodec_send_packet", true, avutil.c_str(),
         VOBRIN_FAKE_AVCODEC_NO_SEND, VOBRIN_ERR_FFMPEG_SYMBOL, "avcodec_send_packet"},
        {"a libavutil without the frame calls", true, VOBRIN_FAKE_AVCODEC_NO_SEND, avcodec.c_str(),
         VOBRIN_ERR_FFMPEG_SYMBOL, "av_frame_alloc"},
        {"links to Debian's libraries", true, avutil.c_str(), avcodec.c_str(), 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the links of one case from satisfying the next.
        fftest::Dir dir(c.library_dir);
        if (c.avutil != nullptr) dir.link(FFMPEG_AVUTIL, c.avutil);
        if (c.avcodec != nullptr) dir.link(FFMPEG_AVCODEC, c.avcodec);
        // Both codecs run through the same directory, so a load result that depended on the codec
        // would show up here.
        for (const auto *key : {&kH264Key, &kHevcKey}) {
            // Both captures are declared before the decoder, so they are in place when init loads
            // the libraries and are still there when the decoder is destroyed.
            SdkLogLines sdk;
            LogCapture base;
            Ffmpeg d;
            EXPECT_EQ(d.init(*key), c.result);
            // The context exists exactly when init returned 0; a failed init must leave it null.
            EXPECT_EQ(d.ctx == nullptr, c.result != 0);
            EXPECT_TRUE(sdk.take().empty()) << "the kind writes no line of its own";
            if (c.result != 0) EXPECT_GT(base.count(), 0u) << "the loader says why";
            if (c.symbol_line != nullptr) EXPECT_TRUE(base.contains(c.symbol_line));
        }
    }
}

// A file the test may change: a copy of a fake library.
std::string copy_of(const std::string &from, const std::string &to) {
    // The paths go into single quotes for the shell, so they must not contain one. A failed copy
    // is recorded but the path is still returned; the caller's chmod then fails on the absent file
    // and ends the test.
    std::string cmd = "cp '" + from + "' '" + to + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return to;
}

TEST(FfmpegLoad, OnlyFilesNobodyElseMayWriteAreLoaded) {
    // Giving a file or directory to another user takes root, so those cases are skipped in an
    // ordinary run and the rest still count.
    bool root = geteuid() == 0;
    struct Case {
        const char *name;
        bool needs_root;
        // What to change, in the library directory or in a file's copy (links followed).
        int dir_mode;      // 0: as made
        uid_t dir_owner;   // 0: as made
        int avcodec_mode;  // of libavcodec's copy
        uid_t avcodec_uid; // of libavcodec's copy
        int avutil_mode;   // of the file libavutil's link points to
        int blamed;        // 0 none (loads), 1 the directory, 2 libavutil, 3 libavcodec
    };
    // The modes differ from an accepted one by a single write bit: 0757 opens the directory to
    // others and 0775 to the group, while 0664 and 0646 do the same for the files. Read-only modes
    // such as 0555 and 0444 must still load.
    const Case cases[] = {
        {"all ours", false, 0, 0, 0644, 0, 0644, 0},
        {"read-only files", false, 0555, 0, 0444, 0, 0444, 0},
        {"directory others may write", false, 0757, 0, 0644, 0, 0644, 1},
        {"directory the group may write", false, 0775, 0, 0644, 0, 0644, 1},
        {"directory of another user", true, 0, 4242, 0644, 0, 0644, 1},
        {"libavutil's target the group may write", false, 0, 0, 0644, 0, 0664, 2},
        {"libavcodec others may write", false, 0, 0, 0646, 0, 0644, 3},
        {"libavcodec of another user", true, 0, 0, 0644, 4242, 0644, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            printf("skipped '%s': changing an owner needs root\n", c.name);
            continue;
        }
        fftest::Dir dir;
        // libavutil through a link to a copy outside the directory; libavcodec as a copy in it.
        std::string avutil = copy_of(VOBRIN_FAKE_AVUTIL, dir.base + "/avutil-copy.so");
        ASSERT_EQ(chmod(avutil.c_str(), static_cast<mode_t>(c.avutil_mode)), 0);
        dir.link(FFMPEG_AVUTIL, avutil);
        std::string avcodec = copy_of(VOBRIN_FAKE_AVCODEC, dir.path(FFMPEG_AVCODEC));
        ASSERT_EQ(chmod(avcodec.c_str(), static_cast<mode_t>(c.avcodec_mode)), 0);
        if (c.avcodec_uid != 0) ASSERT_EQ(chown(avcodec.c_str(), c.avcodec_uid, 0), 0);
        if (c.dir_owner != 0) ASSERT_EQ(chown(dir.dir.c_str(), c.dir_owner, 0), 0);
        // The directory's mode changes last: under 0555 an ordinary user could no longer create
        // the link and the copy made above.
        if (c.dir_mode != 0) ASSERT_EQ(chmod(dir.dir.c_str(), static_cast<mode_t>(c.dir_mode)), 0);

        LogCapture base;
        Ffmpeg d;
        int32_t result = d.init(kH264Key);
        // Indexed by Case::blamed, with entry 0 unused. For libavutil the expected name is the
        // link inside the directory, although the mode that was changed belongs to the copy it
        // points to, so the check has to follow the link but report the path it was asked to open.
        const std::string blamed[] = {"", dir.dir, dir.path(FFMPEG_AVUTIL), avcodec};
        if (c.blamed == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(base.count(), 0u);
        } else {
            EXPECT_EQ(result, VOBRIN_ERR_FFMPEG_LIBRARY);
            EXPECT_EQ(d.ctx, nullptr);
            auto lines = base.lines();
            // A refusal writes exactly one line. The assertion also stops the test before lines[0]
            // is read from an empty list.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("ffmpeg_init"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("'" + blamed[c.blamed] + "'"), std::string::npos) << lines[0];
        }
        // Code refused is never run: neither copy is left loaded.
        d.kind.destroy(&d.ctx);
        // RTLD_NOLOAD loads nothing: it gives a handle only if the file is already in the process.
        // A null answer therefore proves that the copy is not resident.
        EXPECT_EQ(dlopen(avutil.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(dlopen(avcodec.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        // Puts the owner's write permission back after a case such as 0555, without which an
        // ordinary user could not delete the directory's entries.
        chmod(dir.dir.c_str(), 0755);
    }
}

TEST(FfmpegLoad, BaseDirectoryTooLongIsRefused) {
    // The longest name that fits is one character shorter than the buffer, which leaves room for
    // the terminating zero. One more "a" must be refused.
    std::string longest(FFMPEG_BASE_DIR_SIZE - 1, 'a');
    EXPECT_TRUE(vobrin_ffmpeg_set_base_dir(longest.c_str()));
    EXPECT_FALSE(vobrin_ffmpeg_set_base_dir((longest + "a").c_str()));
    Ffmpeg d;
    // The accepted long name leads to no libraries, so init has to fail as it does for a missing
    // directory.
    EXPECT_EQ(d.init(kH264Key), VOBRIN_ERR_FFMPEG_LIBRARY);
    // The base directory is not tied to a decoder, so it is reset here to keep the long name from
    // reaching later tests.
    vobrin_ffmpeg_set_base_dir("");
}

// --- against the scripted libraries ---

// The scripted pair in a base directory, opened by the test as well so that its script and
// record outlive the kind's loads.
struct Scripted {
    // Declared first and so destroyed last: the directory is still there while the destructor
    // closes the libraries.
    fftest::Dir dir;
    void *avutil = nullptr, *avcodec = nullptr;
    // Taking the types from the header's declarations keeps these pointers in step with the fakes.
    // They point into the loaded libraries and are valid only until the destructor's dlclose.
    decltype(&fake_libav_set_script) set_script = nullptr;
    decltype(&fake_libav_get_record) get_record = nullptr;
    decltype(&fake_libav_reset) reset = nullptr;
    decltype(&fake_libav_plane) plane = nullptr;
    decltype(&fake_libav_frames) frames = nullptr;
    Scripted() {
        dir.link(FFMPEG_AVUTIL, VOBRIN_FAKE_AVUTIL);
        dir.link(FFMPEG_AVCODEC, VOBRIN_FAKE_AVCODEC);
        // The loader recognises a file that is already open and shares the one copy, so the kind's
        // later load uses the same static script, record and frame count that the test reads here.
        avutil = dlopen(dir.path(FFMPEG_AVUTIL).c_str(), RTLD_NOW | RTLD_LOCAL);
        avcodec = dlopen(dir.path(FFMPEG_AVCODEC).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(avutil, nullptr);
        EXPECT_NE(avcodec, nullptr);
        set_script =
            reinterpret_cast<decltype(set_script)>(dlsym(avcodec, "fake_libav_set_script"));
        get_record =
            reinterpret_cast<decltype(get_record)>(dlsym(avcodec, "fake_libav_get_record"));
        reset = reinterpret_cast<decltype(reset)>(dlsym(avcodec, "fake_libav_reset"));
        plane = reinterpret_cast<decltype(plane)>(dlsym(avcodec, "fake_libav_plane"));
        frames = reinterpret_cast<decltype(frames)>(dlsym(avutil, "fake_libav_frames"));
        // Starts from an empty script and record. This function belongs to libavcodec's fake;
        // libavutil's frame count is not cleared by it and falls only through av_frame_free, so a
        // leaked frame stays visible.
        reset();
    }
    ~Scripted() {
        // Has to run before dlclose, after which the function pointer may lead to unmapped code.
        reset();
        dlclose(avcodec);
        dlclose(avutil);
    }
    // Scripts a successful answer. The script starts out zeroed, so no failure from an earlier
    // script survives, and both send and receive answer 0. Line sizes and rows are given
    // separately from width and height so that a test can add padding or leave out a plane.
    void picture(int format, int width, int height, std::array<int, 3> linesize,
                 std::array<int, 3> rows) {
        fake_libav_script s{};
        s.format = format;
        s.width = width;
        s.height = height;
        for (int p = 0; p < 3; p++) {
            s.linesize[p] = linesize[p];
            s.rows[p] = rows[p];
        }
        set_script(&s);
    }
    // The reference leads to the library's live record, so a caller that keeps it sees the counts
    // change with later calls.
    const fake_libav_record &record() const { return *get_record(); }
};

TEST(FfmpegScripted, ContextSettingsCodecIdsAndThePacket) {
    Scripted f;
    // Each key is paired with the codec id that the kind must ask libavcodec for.
    for (const auto &[key, id] : {std::pair{&kH264Key, 27}, std::pair{&kHevcKey, 173}}) {
        Ffmpeg d;
        ASSERT_EQ(d.init(*key), 0);
        const fake_libav_record &r = f.record();
        EXPECT_EQ(r.codec_id, id);
        // A count of 0 lets libavcodec choose the number of threads. Slice threading together with
        // the low-delay flag matters because frame threading would hold pictures back, and the
        // client expects the picture of a body from the same call.
        EXPECT_EQ(r.thread_count, 0);
        EXPECT_EQ(r.thread_type, FF_THREAD_SLICE);
        EXPECT_NE(r.flags & AV_CODEC_FLAG_LOW_DELAY, 0);
        EXPECT_EQ(r.thread_safe_callbacks, 1);
        EXPECT_EQ(r.options_empty, 1);
        EXPECT_EQ(r.contexts, 1);
        // One AVFrame is allocated at init, before any decode.
        EXPECT_EQ(f.frames(), 1);

        // The whole body goes as one packet, in place, with nothing else set.
        f.picture(AV_PIX_FMT_YUV420P, 16, 16, {16, 8, 8}, {16, 8, 8});
        std::vector<uint8_t> bytes = h26x::hex("00 00 00 01 09 10 00 00 01 65 88 84 00 00 01 41");
        Body body(bytes);
        // The slot receives the frame header and planes; decode writes nothing to the test through
        // any other path than the slot and size.
        Slot slot;
        uint32_t size = 0;
        nal_info hint{d.codec, 0, 0, 0, 0, -1};
        // Calls the kind directly instead of through the fixture's decode, because the test needs
        // to know the address of the body to compare it with the packet's data pointer.
        EXPECT_EQ(d.kind.decode(d.ctx, body.data, body.length, slot.frame(), &size, &hint), 0);
        // The body contains several start codes, yet a single packet must arrive: the kind does
        // not split it into units.
        EXPECT_EQ(r.packets, 1);
        EXPECT_EQ(r.packet_data, body.data);
        EXPECT_EQ(r.packet_size, body.length);
        EXPECT_EQ(r.packet_rest_zero, 1);
        // A header of 24 bytes, 256 bytes of luma and two chroma planes of 64 bytes make 408.
        EXPECT_EQ(size, 24u + 16 * 16 + 2 * 8 * 8);

        d.kind.destroy(&d.ctx);
        EXPECT_EQ(d.ctx, nullptr);
        // The record can still be read after destroy because the fixture holds its own handle on
        // the library.
        EXPECT_EQ(r.closes, 1);
        EXPECT_EQ(r.contexts, 0);
        EXPECT_EQ(f.frames(), 0);
        // Clears the counts, so that the second codec is again expected to show one packet and one
        // close.
        f.reset();
    }
}

TEST(FfmpegScripted, InitFailuresGiveMinus10AndLeaveNothing) {
    Scripted f;
    struct Case {
        const char *name;
        fake_libav_script script;
    };
    // The three failures stop init at different points. When the open fails, a context already
    // exists and has to be released again, which the zero counts below check.
    fake_libav_script no_codec{}, no_context{}, open_fails{};
    no_codec.no_codec = 1;
    no_context.no_context = 1;
    open_fails.open_result = AVERROR(EINVAL);
    const Case cases[] = {
        {"no decoder", no_codec}, {"no context", no_context}, {"open fails", open_fails}};
    for (const Case &c : cases) {
        // Drops the record of the previous case before the new script is set, so the counts belong
        // to this init alone.
        f.reset();
        f.set_script(&c.script);
        Ffmpeg d;
        EXPECT_EQ(d.init(kH264Key), VOBRIN_ERR_DECODER_INIT) << c.name;
        EXPECT_EQ(d.ctx, nullptr) << c.name;
        EXPECT_EQ(f.record().contexts, 0) << c.name;
        EXPECT_EQ(f.frames(), 0) << c.name;
    }
}

TEST(FfmpegScripted, LibraryAnswersAndTheirResults) {
    Scripted f;
    struct Case {
        const char *name;
        int send, receive;
        bool slot;
        int32_t result;
    };
    // EAGAIN means different things on the two calls. From receive it is the normal wait for more
    // data; from send it is an error, as are end of stream and invalid data. With no slot the
    // picture is dropped and the result reads as more data.
    const Case cases[] = {
        {"picture", 0, 0, true, 0},
        {"no slot", 0, 0, false, VOBRIN_DECODE_MORE_DATA},
        {"send fails", AVERROR_INVALIDDATA, 0, true, VOBRIN_ERR_DECODE},
        {"send wants a receive first", AVERROR(EAGAIN), 0, true, VOBRIN_ERR_DECODE},
        {"no picture yet", 0, AVERROR(EAGAIN), true, VOBRIN_DECODE_MORE_DATA},
        {"receive fails", 0, AVERROR_INVALIDDATA, true, VOBRIN_ERR_DECODE},
        {"end of stream", 0, AVERROR_EOF, true, VOBRIN_ERR_DECODE},
    };
    // One decoder serves the whole table, so an error in one case must not change the answer of
    // the next: "no picture yet" still gives more data after two failed sends.
    Ffmpeg d;
    ASSERT_EQ(d.init(kH264Key), 0);
    Slot slot;
    SdkLogLines sdk;
    for (const Case &c : cases) {
        fake_libav_script s{};
        s.send_result = c.send;
        s.receive_result = c.receive;
        s.format = AV_PIX_FMT_YUV420P;
        s.width = s.height = 32;
        s.linesize[0] = s.rows[0] = 32;
        s.linesize[1] = s.linesize[2] = s.rows[1] = s.rows[2] = 16;
        f.set_script(&s);
        // Refills the slot with its known pattern, which untouched() needs in order to notice a
        // write.
        slot.fill();
        // No picture can report 7, since the header alone takes 24 bytes, so a surviving 7 shows
        // that size was not written.
        uint32_t size = 7;
        EXPECT_EQ(d.decode(kH264Key, c.slot ? slot.frame() : nullptr, &size), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(size, 7u) << c.name << ": nothing reported";
            EXPECT_TRUE(slot.untouched()) << c.name;
        }
    }
    EXPECT_TRUE(sdk.take().empty()) << "the kind writes no line of its own";
    // An empty body would put the decoder into draining for good: refused before the library.
    int packets = f.record().packets;
    uint32_t size = 0;
    EXPECT_EQ(d.decode({}, slot.frame(), &size), VOBRIN_ERR_DECODE);
    EXPECT_EQ(f.record().packets, packets);
}

// Copies of pictures of chosen layouts: header, size and every byte with the rows' padding.
TEST(FfmpegScripted, CopiesEachPlaneWithItsOwnLineSize) {
    Scripted f;
    // rows is what the scripted picture holds, chroma_rows what the kind must copy. They differ
    // when the height is odd.
    struct Case {
        const char *name;
        int format, width, height;
        std::array<int, 3> linesize, rows;
        uint32_t vformat, planes_size;
        int chroma_rows;
    };
    // Sizes follow the line sizes, not the width. 1080p 4:2:0 gives 1920 x 1080 + 2 x 960 x 540 =
    // 3110400. The padded case gives 1408 x 768 + (704 + 768) x 384 = 1646592, and its two chroma
    // line sizes differ so that using one of them for both planes would fail. At height 1081, half
    // rounds down to 540 rows.
    const Case cases[] = {
        {"1080p 4:2:0",
         AV_PIX_FMT_YUV420P,
         1920,
         1080,
         {1920, 960, 960},
         {1080, 540, 540},
         VOBRIN_FORMAT_I420,
         3110400,
         540},
        {"1080p 4:4:4",
         AV_PIX_FMT_YUV444P,
         1920,
         1080,
         {1920, 1920, 1920},
         {1080, 1080, 1080},
         VOBRIN_FORMAT_I444,
         6220800,
         1080},
        {"padded rows, chroma planes of two line sizes",
         AV_PIX_FMT_YUV420P,
         1366,
         768,
         {1408, 704, 768},
         {768, 384, 384},
         VOBRIN_FORMAT_I420,
         1408 * 768 + (704 + 768) * 384,
         384},
        {"odd height: 540 of 541 chroma rows",
         AV_PIX_FMT_YUV420P,
         1920,
         1081,
         {1920, 960, 960},
         {1081, 541, 541},
         VOBRIN_FORMAT_I420,
         1920 * 1081 + 2 * 960 * 540,
         540},
        {"full-range 4:2:0",
         AV_PIX_FMT_YUVJ420P,
         640,
         360,
         {640, 320, 320},
         {360, 180, 180},
         VOBRIN_FORMAT_I420,
         640 * 360 + 2 * 320 * 180,
         180},
        {"full-range 4:4:4",
         AV_PIX_FMT_YUVJ444P,
         640,
         360,
         {640, 640, 640},
         {360, 360, 360},
         VOBRIN_FORMAT_I444,
         3 * 640 * 360,
         360},
    };
    // The same decoder goes through all the layouts, so nothing kept from one picture's size or
    // format may leak into the next.
    Ffmpeg d;
    ASSERT_EQ(d.init(kH264Key), 0);
    Slot slot;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        f.picture(c.format, c.width, c.height, c.linesize, c.rows);
        slot.fill();
        uint32_t size = 0;
        ASSERT_EQ(d.decode(kH264Key, slot.frame(), &size), 0);
        const VobrinFrame &h = slot.header();
        EXPECT_EQ(h.format, c.vformat);
        EXPECT_EQ(h.size, c.planes_size);
        EXPECT_EQ(size, 24 + c.planes_size);
        EXPECT_EQ(h.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(h.height, static_cast<uint32_t>(c.height));
        // fullWidth is the luma line size including padding: 1408 for the picture that is 1366
        // wide. The height has no such padding.
        EXPECT_EQ(h.fullWidth, static_cast<uint32_t>(c.linesize[0]));
        EXPECT_EQ(h.fullHeight, static_cast<uint32_t>(c.height));
        // The planes follow the 24-byte header back to back, so each one starts where the last
        // ended.
        const uint8_t *at = slot.bytes.get() + 24;
        for (int p = 0; p < 3; p++) {
            // Padding bytes are compared too, because whole lines are copied. Luma uses the full
            // height, the chroma planes the expected number of rows.
            size_t bytes = static_cast<size_t>(c.linesize[p]) * (p == 0 ? c.height : c.chroma_rows);
            EXPECT_EQ(memcmp(at, f.plane(p), bytes), 0) << "plane " << p;
            at += bytes;
        }
        // 0xA5 is the fill pattern. Reading one byte past the planes stays inside the slot, since
        // the largest case here needs 6220824 bytes.
        EXPECT_EQ(*at, 0xA5) << "nothing past the planes";
    }
}

// The size is checked before the format, and a slot holds exactly 33,177,600 bytes.
TEST(FfmpegScripted, SlotLimitThenPixelFormat) {
    Scripted f;
    struct Case {
        const char *name;
        int format, height;
        std::array<int, 3> linesize, rows;
        int32_t result;
        uint32_t size;
    };
    // What remains for the planes after the header: 33177576 bytes.
    const int exact = 33177600 - 24;
    // A 4:2:0 picture one row high has 1 / 2 = 0 chroma rows, so luma alone fills the slot. In
    // 4:4:4 each chroma plane adds its 8 bytes, hence exact - 16. Every other format is measured
    // with half-height chroma: the 4:2:2 picture that fits reports 24 + 256 + 128 = 408, although
    // its chroma planes hold 16 rows.
    const Case cases[] = {
        {"4:2:0 filling the slot", AV_PIX_FMT_YUV420P, 1, {exact, 8, 8}, {1, 1, 1}, 0, 33177600},
        {"4:2:0 one byte over",
         AV_PIX_FMT_YUV420P,
         1,
         {exact + 1, 8, 8},
         {1, 1, 1},
         VOBRIN_ERR_FRAME_TOO_LARGE,
         33177601},
        {"4:4:4 filling the slot",
         AV_PIX_FMT_YUV444P,
         1,
         {exact - 16, 8, 8},
         {1, 1, 1},
         0,
         33177600},
        {"4:4:4 one byte over",
         AV_PIX_FMT_YUV444P,
         1,
         {exact - 16, 9, 8},
         {1, 1, 1},
         VOBRIN_ERR_FRAME_TOO_LARGE,
         33177601},
        {"4:2:2 too large",
         AV_PIX_FMT_YUV422P,
         2,
         {exact, 8, 8},
         {2, 2, 2},
         VOBRIN_ERR_FRAME_TOO_LARGE,
         24u + 2 * exact + 16},
        {"4:2:2 that fits",
         AV_PIX_FMT_YUV422P,
         16,
         {16, 8, 8},
         {16, 16, 16},
         VOBRIN_ERR_PIXEL_FORMAT,
         24 + 256 + 128},
        {"10-bit 4:2:0",
         AV_PIX_FMT_YUV420P10LE,
         16,
         {32, 16, 16},
         {16, 8, 8},
         VOBRIN_ERR_PIXEL_FORMAT,
         24 + 512 + 256},
        {"NV12",
         AV_PIX_FMT_NV12,
         16,
         {16, 16, 0},
         {16, 8, 0},
         VOBRIN_ERR_PIXEL_FORMAT,
         24 + 256 + 128},
    };
    Ffmpeg d;
    ASSERT_EQ(d.init(kH264Key), 0);
    Slot slot;
    SdkLogLines sdk;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The width stays at 8 throughout, which shows that the limit is worked out from the line
        // sizes and not from the width.
        f.picture(c.format, 8, c.height, c.linesize, c.rows);
        slot.fill();
        uint32_t size = 0;
        EXPECT_EQ(d.decode(kH264Key, slot.frame(), &size), c.result);
        // Unlike a failed send or receive, a refused picture still reports the size it would have
        // needed, and the slot stays as it was.
        EXPECT_EQ(size, c.size);
        if (c.result != 0) EXPECT_TRUE(slot.untouched());
        if (c.result == 0) {
            int last = c.format == AV_PIX_FMT_YUV444P ? 2 : 0; // 4:2:0 of one row has no chroma
            // The slot's final byte must be the last byte of the last copied plane, which proves
            // that the copy reaches the very end. For 4:4:4 that is plane 2, row 0, column 7: 2 x
            // 83 + 7 x 13 = 257, stored as 1.
            EXPECT_EQ(slot.bytes[DECODER_FRAME_SLOT_SIZE - 1],
                      fake_libav_byte(last, 0, c.linesize[last] - 1));
        }
    }
    EXPECT_TRUE(sdk.take().empty()) << "-18 and -19 are reported through the result alone";
}

// --- decoding with Debian's libraries ---

struct Real : fftest::Dir {
    // Tests declare this before their decoders, so the links exist when init loads the libraries
    // and the directory is removed only after the decoders are gone.
    Real() { link_debian(); }
};

TEST(FfmpegDecoder, Decodes1080pAsI420WithTheLineSizesOfTheFrame) {
    Real dir;
    h26x::Settings s;
    s.width = 1920;
    s.height = 1080;
    s.frames = 3;
    const h26x::Stream &stream = h26x::encode(s);
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    // One reference picture per frame is needed, as the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(ref.size(), 3u);
    Ffmpeg d;
    ASSERT_EQ(d.init(stream.frames[0]), 0);
    Slot slot;
    for (size_t i = 0; i < stream.frames.size(); i++) {
        SCOPED_TRACE(i);
        slot.fill();
        uint32_t size = 0;
        // Each frame must bring its own picture at once; a decoder that held one back would return
        // more data here.
        ASSERT_EQ(d.decode(stream.frames[i], slot.frame(), &size), 0);
        const AVFrame *frame = d.context()->frame;
        ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P);
        // These line sizes are what the fixed numbers below rest on: if libavcodec padded its
        // rows, fullWidth and the size would grow with them. Asserting them first points a failure
        // at the cause.
        ASSERT_EQ(frame->linesize[0], 1920);
        ASSERT_EQ(frame->linesize[1], 960);
        ASSERT_EQ(frame->linesize[2], 960);
        EXPECT_EQ(size, 24u + 3110400u);
        const VobrinFrame &h = slot.header();
        EXPECT_EQ(h.format, static_cast<uint32_t>(VOBRIN_FORMAT_I420));
        EXPECT_EQ(h.size, 3110400u);
        EXPECT_EQ(h.width, 1920u);
        EXPECT_EQ(h.height, 1080u);
        EXPECT_EQ(h.fullWidth, 1920u);
        EXPECT_EQ(h.fullHeight, 1080u);
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "");
    }
}

TEST(FfmpegDecoder, DecodesVectorsExactlyAsLibavcodec) {
    Real dir;
    // av_format is what libavcodec must produce and format what the slot's header must say. The
    // full-range formats differ from the plain ones only in the first.
    struct Case {
        const char *name;
        h26x::Settings settings;
        int av_format;
        uint32_t format;
    };
    std::vector<Case> cases;
    h26x::Settings s;
    s.frames = 4;
    cases.push_back({"h264 720p", s, AV_PIX_FMT_YUV420P, VOBRIN_FORMAT_I420});
    // The variants are copied from an earlier setting, so they keep what is not overwritten, such
    // as its codec and chroma.
    h26x::Settings odd = s;
    odd.width = 1366;
    odd.height = 768;
    odd.frames = 2;
    cases.push_back({"h264 1366x768", odd, AV_PIX_FMT_YUV420P, VOBRIN_FORMAT_I420});
    h26x::Settings sliced = s;
    sliced.slices = 4;
    cases.push_back(
        {"h264 720p, four slices, decoded whole", sliced, AV_PIX_FMT_YUV420P, VOBRIN_FORMAT_I420});
    h26x::Settings full = s;
    full.frames = 3;
    full.full_range = true;
    cases.push_back({"h264 full range", full, AV_PIX_FMT_YUVJ420P, VOBRIN_FORMAT_I420});
    h26x::Settings c444;
    c444.width = 1920;
    c444.height = 1080;
    c444.frames = 2;
    c444.chroma = h26x::Chroma::C444;
    cases.push_back({"h264 1080p 4:4:4", c444, AV_PIX_FMT_YUV444P, VOBRIN_FORMAT_I444});
    h26x::Settings full444 = c444;
    full444.width = 640;
    full444.height = 360;
    full444.full_range = true;
    cases.push_back({"h264 4:4:4 full range", full444, AV_PIX_FMT_YUVJ444P, VOBRIN_FORMAT_I444});
    h26x::Settings hevc = dectest::small(h26x::Codec::HEVC);
    hevc.width = 1280;
    hevc.height = 720;
    hevc.frames = 4;
    cases.push_back({"hevc 720p", hevc, AV_PIX_FMT_YUV420P, VOBRIN_FORMAT_I420});
    // The case above holds its own copy of the settings, so the same variable can be changed for
    // the next one.
    hevc.width = 1366;
    hevc.height = 768;
    hevc.frames = 2;
    cases.push_back({"hevc 1366x768", hevc, AV_PIX_FMT_YUV420P, VOBRIN_FORMAT_I420});
    Slot slot;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const h26x::Stream &stream = h26x::encode(c.settings);
        std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
        // Ensures one reference picture for each frame sent, so that equal indices mean the same
        // picture.
        ASSERT_EQ(ref.size(), stream.frames.size());
        // A new decoder for each stream, since the codec is fixed at init by the first frame.
        Ffmpeg d;
        ASSERT_EQ(d.init(stream.frames[0]), 0);
        for (size_t i = 0; i < stream.frames.size(); i++) {
            SCOPED_TRACE(i);
            slot.fill();
            uint32_t size = 0;
            ASSERT_EQ(d.decode(stream.frames[i], slot.frame(), &size), 0);
            EXPECT_EQ(d.context()->frame->format, c.av_format);
            const VobrinFrame &h = slot.header();
            EXPECT_EQ(h.format, c.format);
            EXPECT_EQ(size, 24 + h.size);
            // 3 x 1920 x 1080 = 6220800. It is checked for this width only, because the size
            // follows the line sizes and narrower pictures may have padded rows.
            if (c.format == VOBRIN_FORMAT_I444 && c.settings.width == 1920)
                EXPECT_EQ(h.size, 6220800u);
            EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "");
        }
    }
}

// What the platform kinds make of a single-slice stream, the FFmpeg kind makes too, pixel for
// pixel; full-range streams included.
TEST(FfmpegDecoder, PlanesEqualThePlatformKindsDecode) {
    Real dir;
    h26x::Settings h264 = dectest::small(), hevc = dectest::small(h26x::Codec::HEVC),
                   full = dectest::small();
    full.full_range = true;
    // Two slots, because both pictures must be in memory together for the comparison.
    Slot ours, theirs;
    for (const h26x::Settings &s : {h264, hevc, full}) {
        const h26x::Stream &stream = h26x::encode(s);
        for (uint32_t kind : {VOBRIN_DECODER_SOFTWARE, VOBRIN_DECODER_HARDWARE}) {
            SCOPED_TRACE(kind);
            Ffmpeg ff;
            dectest::Decoder vt(kind);
            ASSERT_EQ(ff.init(stream.frames[0]), 0);
            ASSERT_EQ(vt.init(stream.frames[0]), 0);
            for (size_t i = 0; i < stream.frames.size(); i++) {
                uint32_t size = 0;
                ASSERT_EQ(ff.decode(stream.frames[i], ours.frame(), &size), 0);
                ASSERT_EQ(vt.decode(stream.frames[i], theirs.frame(), &size), 0);
                // The two kinds lay out chroma differently, separate planes here and interleaved
                // there, so the raw slots cannot be compared byte for byte.
                EXPECT_EQ(ours.header().format, static_cast<uint32_t>(VOBRIN_FORMAT_I420));
                EXPECT_EQ(theirs.header().format, static_cast<uint32_t>(VOBRIN_FORMAT_NV12));
                // Both blocks are brought to the same three-plane form first, which also leaves
                // differences in line padding out of the comparison.
                h26x::Picture a = h26x::block_picture(ours.bytes.get()),
                              b = h26x::block_picture(theirs.bytes.get());
                // Two empty pictures would compare as equal, so an empty one fails here.
                ASSERT_GT(a.width, 0);
                EXPECT_EQ(a.width, b.width);
                EXPECT_EQ(a.height, b.height);
                for (int p = 0; p < 3; p++)
                    EXPECT_TRUE(a.plane[p] == b.plane[p]) << "frame " << i << " plane " << p;
            }
        }
    }
}

// Parameter sets alone bring no picture. HEVC's decoder takes them and waits (1001); H.264's
// answers "no frame" (AVERROR_INVALIDDATA), which is -14, and stays usable.
TEST(FfmpegDecoder, ParameterSetsAloneAndNoSlot) {
    Real dir;
    struct Case {
        h26x::Codec codec;
        int32_t sets_alone;
    };
    for (const Case &c : {Case{h26x::Codec::HEVC, VOBRIN_DECODE_MORE_DATA},
                          Case{h26x::Codec::H264, VOBRIN_ERR_DECODE}}) {
        bool hevc = c.codec == h26x::Codec::HEVC;
        SCOPED_TRACE(hevc ? "hevc" : "h264");
        const h26x::Stream &stream = h26x::encode(dectest::small(c.codec));
        std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
        const auto &key = stream.frames[0];
        std::vector<uint8_t> sets;
        for (const auto &u : h26x::split(key.data(), key.size())) {
            int t = hevc ? h26x::hevc_type(u) : h26x::h264_type(u);
            // Keeps the parameter sets alone: VPS, SPS and PPS are types 32 to 34 in HEVC, SPS and
            // PPS are 7 and 8 in H.264.
            if (hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8))
                sets.insert(sets.end(), key.begin() + static_cast<long>(u.offset),
                            key.begin() + static_cast<long>(u.offset + u.size));
        }
        // An empty body is refused with VOBRIN_ERR_DECODE, the very answer expected for H.264, so
        // without this check the test could pass for the wrong reason.
        ASSERT_FALSE(sets.empty());
        Ffmpeg d;
        ASSERT_EQ(d.init(key), 0);
        Slot slot;
        SdkLogLines sdk;
        uint32_t size = 7;
        EXPECT_EQ(d.decode(sets, slot.frame(), &size), c.sets_alone);
        EXPECT_EQ(size, 7u);
        EXPECT_TRUE(slot.untouched());
        for (size_t i = 0; i < stream.frames.size(); i++) {
            // These two frames are decoded without a slot. Their pictures are dropped, but the
            // decoder must still take them in, or later frames that predict from them would no
            // longer match the reference.
            if (i == 1 || i == 2) {
                size = 7;
                EXPECT_EQ(d.decode(stream.frames[i], nullptr, &size), VOBRIN_DECODE_MORE_DATA);
                EXPECT_EQ(size, 7u) << "nothing reported";
                continue;
            }
            ASSERT_EQ(d.decode(stream.frames[i], slot.frame(), &size), 0) << i;
            EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[i]), "") << i;
        }
        EXPECT_TRUE(sdk.take().empty());
    }
}

TEST(FfmpegDecoder, PicturesItDoesNotCopyGiveMinus18) {
    Real dir;
    h26x::Settings c422 = dectest::small();
    c422.chroma = h26x::Chroma::C422;
    c422.frames = 1;
    h26x::Settings main10 = dectest::small(h26x::Codec::HEVC);
    main10.bit_depth = 10;
    main10.frames = 1;
    Slot slot;
    SdkLogLines sdk;
    // libavcodec can decode both streams, 4:2:2 and 10-bit 4:2:0. The refusal comes from the kind
    // once it sees the picture's format, so init succeeds and decode is the call that fails.
    for (const h26x::Settings &s : {c422, main10}) {
        const auto &key = h26x::encode(s).frames[0];
        Ffmpeg d;
        ASSERT_EQ(d.init(key), 0);
        slot.fill();
        uint32_t size = 0;
        EXPECT_EQ(d.decode(key, slot.frame(), &size), VOBRIN_ERR_PIXEL_FORMAT);
        EXPECT_TRUE(slot.untouched());
    }
    EXPECT_TRUE(sdk.take().empty());
}

// 3 x 3840 x 2880 + 24 is 24 bytes more than a slot; one row less is copied.
TEST(FfmpegDecoder, The4kBy3kFrameSlotBoundary) {
    Real dir;
    struct Case {
        int height;
        int32_t result;
    };
    Slot slot;
    // Height 2880 needs 3 x 3840 x 2880 + 24 = 33177624 bytes against a slot of 33177600. A row
    // less saves 3 x 3840 = 11520 bytes and gives 33166104, which fits.
    for (const Case &c : {Case{2880, VOBRIN_ERR_FRAME_TOO_LARGE}, Case{2879, 0}}) {
        SCOPED_TRACE(c.height);
        h26x::Settings s;
        s.width = 3840;
        s.height = c.height;
        s.frames = 1;
        s.chroma = h26x::Chroma::C444;
        // Keeps the encoding of such a large frame quick; the test depends on its dimensions, not
        // on its quality.
        s.preset = "ultrafast";
        const h26x::Stream &stream = h26x::encode(s);
        ASSERT_EQ(stream.frames.size(), 1u);
        Ffmpeg d;
        ASSERT_EQ(d.init(stream.frames[0]), 0);
        slot.fill();
        uint32_t size = 0;
        ASSERT_EQ(d.decode(stream.frames[0], slot.frame(), &size), c.result);
        // The AVFrame still holds the picture after a refusal, so this is checked at both heights.
        // A padded line would shift the boundary.
        ASSERT_EQ(d.context()->frame->linesize[0], 3840);
        // The needed size is reported in both cases, copied or refused.
        EXPECT_EQ(size, 24u + 3u * 3840 * static_cast<uint32_t>(c.height));
        if (c.result == 0) {
            std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
            ASSERT_EQ(ref.size(), 1u);
            EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[0]), "");
        } else {
            EXPECT_TRUE(slot.untouched());
        }
    }
}

// --- bad input from a peer ---

bool allowed(int32_t r) {
    // The results decode may give for damaged data: a picture, more data, a decode error, a pixel
    // format it does not copy and a frame too large. The last two belong here because damaged
    // parameter sets can announce another format or size. Load and init errors do not, since init
    // has already succeeded.
    static const std::set<int32_t> kResults = {0, 1001, -14, -18, -19};
    return kResults.count(r) == 1;
}

// The mutation run of the platform kinds through this kind: every result is one of the kind's,
// nothing is logged, and a decoder made at the next good key frame (as the client makes one) is
// exact.
void fuzz_stream(h26x::Codec codec, uint32_t seed, int rounds) {
    const h26x::Stream &stream = h26x::encode(dectest::small(codec));
    std::vector<h26x::Picture> ref = h26x::reference_decode(stream);
    // The fixed seed makes a failure repeatable. The generator runs on through the rounds, so a
    // failing round needs the ones before it, and adding or removing a draw changes everything
    // that follows.
    std::mt19937 rng(seed);
    Slot slot;
    SdkLogLines sdk;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> key = dectest::mutate(stream.frames[0], rng);
        {
            // The inner scope destroys this decoder before the fresh one is made.
            Ffmpeg d;
            ASSERT_EQ(d.init(key), 0); // only the first unit's codec is read
            uint32_t size = 0;
            int32_t r = d.decode(key, slot.frame(), &size);
            ASSERT_TRUE(allowed(r)) << r;
            for (size_t i = 1; i < stream.frames.size(); i++) {
                // About half of the later frames are damaged. Intact ones in between make the
                // decoder continue from whatever state the damaged ones left.
                std::vector<uint8_t> frame =
                    rng() % 2 ? dectest::mutate(stream.frames[i], rng) : stream.frames[i];
                // About one call in eight has no slot, which mixes the path that drops pictures
                // into the damaged input.
                r = d.decode(frame, rng() % 8 == 0 ? nullptr : slot.frame(), &size);
                ASSERT_TRUE(allowed(r)) << r;
            }
            // The same decoder takes the good key frame without failing.
            r = d.decode(stream.frames[0], slot.frame(), &size);
            // The picture itself is not compared here, because the decoder may still carry state
            // from the damaged frames. Exact output is asked of the fresh decoder below.
            ASSERT_TRUE(r == 0 || r == VOBRIN_DECODE_MORE_DATA) << r;
        }
        Ffmpeg fresh;
        // Loading and decoding must work from scratch after every damaged round, so anything
        // harmful left in the process by the old decoder would show here.
        ASSERT_EQ(fresh.init(stream.frames[0]), 0);
        uint32_t size = 0;
        ASSERT_EQ(fresh.decode(stream.frames[0], slot.frame(), &size), 0);
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), ref[0]), "");
        EXPECT_TRUE(sdk.take().empty());
    }
}

TEST(FfmpegDecoderBadInput, MutatedH264FramesAreRefusedOrDecoded) {
    Real dir;
    // The directory has to be in place before this call, because the decoders inside load their
    // libraries from it. A failed ASSERT in the helper returns from the helper alone, so nothing
    // should follow the call that relies on its success.
    fuzz_stream(h26x::Codec::H264, 19, 120);
}

TEST(FfmpegDecoderBadInput, MutatedHevcFramesAreRefusedOrDecoded) {
    Real dir;
    // Its own seed and fewer rounds than H.264; the checks are the same.
    fuzz_stream(h26x::Codec::HEVC, 1919, 80);
}

} // namespace
