// The H.264 encoder on the compression-session stand-in: its output structure, what ffprobe and
// libavcodec make of it, the property and failure tables, bitrate, and teardown under load.
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Metal/mtl_texture.h"
#include "fixtures/child_process.h"
#include "fixtures/gl_context.h"
#include "fixtures/metal_texture.h"
#include "fixtures/picture.h"
#include "fixtures/codec/h26x_vectors.h"
#include "session/media/decoder_fixture.h"
#include "session/media/encoder_fixture.h"
#include "session/media/sdk_log_lines.h"
#include "session/media/vt_encoder.h"

namespace {

using enctest::encode;
using enctest::first_call;
using enctest::wait_output;

// Whether one of the lines at level holds text.
bool has_line(const std::vector<SdkLogLine> &lines, uint32_t level, const std::string &text) {
    // The text may stand anywhere in the line, but the level must match exactly. An empty list
    // gives false.
    for (const SdkLogLine &l : lines)
        if (l.level == level && l.text.find(text) != std::string::npos) return true;
    return false;
}

encoder_params params(float mbit, int32_t fps = 60, uint8_t sw = 0) {
    encoder_params p{};
    p.fps = fps;
    p.bitrate = mbit;
    p.sw_encode = sw;
    p.current_bitrate = 2.0f;
    return p;
}

// ---- Metal sources ----
struct MetalSource {
    // pixels holds 4 bytes per pixel in the order B, G, R, A without row padding. The cast to
    // size_t comes first so that the product is not formed in 32 bits. frame and dev only borrow
    // the texture and the device, which the destructor releases.
    MetalSource(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 4) {
        device = MTLCreateSystemDefaultDevice();
        texture = metal_bgra_texture(device, w, h);
        frame.type = SOURCE_DEVICE_METAL;
        frame.metal = texture;
        dev = {SOURCE_DEVICE_METAL, device};
    }
    ~MetalSource() {
        objc_release(texture);
        objc_release(device);
    }
    // The texture has its own storage, so a change to pixels reaches the encoder only through this
    // copy. The drawing methods below each end with it, which keeps pixels usable as the reference
    // picture for luma_psnr.
    void upload() { metal_upload(texture, pixels.data(), width, height); }
    void pattern(uint32_t n) {
        picture_pattern(pixels.data(), width, height, width * 4, n);
        upload();
    }
    void noise(uint32_t n) {
        picture_noise(pixels.data(), width, height, width * 4, n);
        upload();
    }
    void fill(uint8_t b, uint8_t g, uint8_t r) {
        picture_fill(pixels.data(), width, height, width * 4, b, g, r);
        upload();
    }
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    id device = nullptr, texture = nullptr;
    source_frame frame{};
    source_device dev{};
};

// Takes every output still to come, so that the next call submits its own frame: a frame that
// was late left the one submitted after it in flight. returned counts the outputs taken so far.
void drain(void *ctx, size_t *returned) {
    // With 3 frames submitted and 2 outputs taken, the loop runs once. Waiting first makes the
    // call find a finished output, and such a call hands that out without submitting, so it can be
    // given a null frame. If the call fails, drain gives up and returned stays behind the
    // submitted count.
    while (vobrin_vt_submitted_count() > *returned) {
        wait_output(ctx);
        const uint8_t *data;
        uint32_t size;
        if (vte_encode(ctx, nullptr, &data, &size) != 0) return;
        ++*returned;
    }
}

// The H.264 units of an access unit: type, offset of the payload, size with the start code.
struct Unit {
    int type;
    size_t offset, size;
};
std::vector<Unit> units(const std::vector<uint8_t> &au) {
    std::vector<Unit> out;
    // The offset moves past the start code to the unit's header byte, so offset + 1 is the first
    // byte after the header. The size is taken over unchanged and still includes the start code.
    for (const h26x::Unit &u : h26x::split(au.data(), au.size()))
        out.push_back({h26x::h264_type(u), u.offset + u.start_len, u.size});
    return out;
}

// ---- an independent decoder: libavcodec's h264 ----
struct Decoder {
    Decoder() {
        ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        // Must be set before avcodec_open2. With frame threads libavcodec holds pictures back, and
        // decode could not get one straight after sending its packet.
        ctx->thread_count = 1;
        avcodec_open2(ctx, nullptr, nullptr);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    // True with a picture in frame.
    bool decode(const std::vector<uint8_t> &au) {
        // av_new_packet allocates the zeroed padding libavcodec requires behind the data, since
        // its bit readers may run past the end. That is why the access unit is copied and not
        // pointed to.
        av_new_packet(packet, int(au.size()));
        memcpy(packet->data, au.data(), au.size());
        // One packet in, one picture out: this works because the stream has no reordered frames.
        // The picture in frame stays valid until the next call receives into it.
        bool ok = avcodec_send_packet(ctx, packet) >= 0 && avcodec_receive_frame(ctx, frame) >= 0;
        av_packet_unref(packet);
        return ok;
    }
    // The position and size count samples of the chosen plane, so for 4:2:0 chroma they are half
    // the luma values. Rows are found through linesize, which can be larger than the picture
    // width. An empty area would divide zero by zero.
    double plane_mean(int plane, int x0, int y0, int w, int h, int step = 1) const {
        double sum = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                sum += frame->data[plane][y * frame->linesize[plane] + x * step];
        return sum / (double(w) * h);
    }
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPacket *packet;
};

// BT.709 luma in limited range. The weights add up to 1, so white gives 16 + 219 = 235, black
// gives 16, and grey 128 gives 16 + 109.93, rounded to 126. These are the values the colour table
// of the round trip test expects.
uint8_t luma_of(const uint8_t *bgra) {
    return uint8_t(
        lround(16 + (0.2126 * bgra[2] + 0.7152 * bgra[1] + 0.0722 * bgra[0]) * 219 / 255));
}

// Compares the decoded luma with what src.pixels holds now, so the caller must first redraw the
// frame it expects. The decoded picture must be at least as large as the source.
double luma_psnr(const MetalSource &src, const AVFrame *f) {
    double se = 0;
    for (uint32_t y = 0; y < src.height; ++y)
        for (uint32_t x = 0; x < src.width; ++x) {
            double d = double(luma_of(&src.pixels[(y * src.width + x) * 4])) -
                       f->data[0][y * f->linesize[0] + x];
            se += d * d;
        }
    double mse = se / (double(src.width) * src.height);
    // Identical pictures would divide by zero and get 99 instead. The 35 dB asked for below
    // corresponds to a mean squared error of about 20.6, since 65025 / 20.6 is about 3160.
    return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

class VTEncoder : public testing::Test {
  protected:
    // An encoder for src, through its first call (no output yet).
    void start(MetalSource &src, float mbit, int32_t fps = 60, bool noise = false) {
        // A failed ASSERT here returns only from start, not from the test. Callers therefore wrap
        // the call in ASSERT_NO_FATAL_FAILURE. Frame 0 is used up here, and their own loops begin
        // at 1.
        encoder_params p = params(mbit, fps);
        ASSERT_EQ(vte_init(&ctx, &src.dev, src.width, src.height, 5, &p), 0);
        if (noise)
            src.noise(0);
        else
            src.pattern(0);
        ASSERT_EQ(first_call(ctx, &src.frame), VTE_NO_OUTPUT_YET);
    }
    void TearDown() override {
        // Runs after a failed assertion too. A test may already have destroyed its encoder, in
        // which case ctx is null here.
        vte_destroy(&ctx);
        // This setting belongs to no encoder, so a value left by the hardware presence test would
        // carry over into the next test.
        vobrin_vt_set_hardware_encode(-1);
        EXPECT_EQ(vobrin_vt_live_compression_sessions(), 0);
    }
    void *ctx = nullptr;
};

// ms counts sleeps of at least 1 ms, so the real wait can be longer. done is called once more
// after it has been true, so it must have no side effects and must stay true.
template <typename F> bool wait_for(F done, int ms = 20000) {
    for (int i = 0; i < ms && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// ---- output structure ----

TEST_F(VTEncoder, FirstCallTenThenSpsPpsIdrThenSingleSlicesAndOneKeyFrameIn600) {
    MetalSource src(640, 360);
    encoder_params p = params(4);
    ASSERT_EQ(vte_init(&ctx, &src.dev, 640, 360, 5, &p), 0);
    src.pattern(0);
    // This call submits frame 0 and returns nothing, so the loop runs one output behind its input:
    // the call with frame 1 normally returns frame 0, the key frame.
    EXPECT_EQ(first_call(ctx, &src.frame), VTE_NO_OUTPUT_YET);
    int keys = 0;
    for (uint32_t n = 1; n <= 600; ++n) {
        // A scene cut half way: every pixel changes.
        if (n < 300)
            src.pattern(n);
        else
            src.noise(n);
        std::vector<uint8_t> au = encode(ctx, &src.frame);
        ASSERT_FALSE(au.empty()) << n;
        // Four bytes of start code and one header byte, which also keeps the memcmp below within
        // the buffer.
        ASSERT_GE(au.size(), 5u);
        EXPECT_EQ(0, memcmp(au.data(), "\0\0\0\1", 4));
        std::vector<Unit> u = units(au);
        // The parameter sets, types 7 and 8, come once in front of the IDR slice, type 5. Each
        // later access unit is a single non-IDR slice, type 1.
        if (n == 1) {
            ASSERT_EQ(u.size(), 3u);
            EXPECT_EQ(u[0].type, 7);
            EXPECT_EQ(au[u[0].offset + 1], 100); // profile_idc: High
            EXPECT_EQ(au[u[0].offset + 3], 51);  // level_idc
            EXPECT_EQ(u[1].type, 8);
            EXPECT_EQ(u[2].type, 5);
        } else {
            ASSERT_EQ(u.size(), 1u) << n;
            EXPECT_EQ(u[0].type, 1) << n;
        }
        for (const Unit &x : u)
            keys += x.type == 5;
    }
    // The change to noise at frame 300 must not bring a second IDR picture.
    EXPECT_EQ(keys, 1);
    // The host's way to a key frame: a new encoder.
    vte_destroy(&ctx);
    ASSERT_EQ(vte_init(&ctx, &src.dev, 640, 360, 5, &p), 0);
    EXPECT_EQ(first_call(ctx, &src.frame), VTE_NO_OUTPUT_YET);
    std::vector<Unit> u = units(encode(ctx, &src.frame));
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].type, 7);
    EXPECT_EQ(u[1].type, 8);
    EXPECT_EQ(u[2].type, 5);
}

// ---- ffprobe on the stream ----

std::string probe(const std::vector<uint8_t> &stream) {
    // mkstemp overwrites the six X with the name it picked, so this has to be a writable array and
    // not a string literal.
    char path[] = "/tmp/vte_probe_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    ssize_t written = write(fd, stream.data(), stream.size());
    close(fd);
    std::string out;
    // After a short write ffprobe is not run. The result is then empty, as it is when ffprobe does
    // not start, and each search in the caller fails.
    if (written == ssize_t(stream.size())) {
        ChildProcess ffprobe;
        if (ffprobe.start({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                           "-show_entries",
                           "stream=codec_name,profile,level,width,height,pix_fmt,color_range,"
                           "color_space,color_primaries,color_transfer,has_b_frames",
                           "-of", "default=nw=1", path})) {
            ffprobe.wait_exit(60000);
            for (const std::string &l : ffprobe.lines())
                out += l + "\n";
        }
    }
    unlink(path);
    return out;
}

TEST_F(VTEncoder, FfprobeSeesHighLevel51Bt709LimitedWithoutBFrames) {
    struct Case {
        // coded_w and coded_h are the sizes ffprobe should report. 4:2:0 video needs even
        // dimensions, so 1365x767 comes out as 1366x768 while the even sizes stay as they are.
        uint32_t w, h, coded_w, coded_h;
    } cases[] = {{1280, 720, 1280, 720},
                 {1920, 1080, 1920, 1080},
                 {1366, 768, 1366, 768},
                 {1365, 767, 1366, 768}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        MetalSource src(c.w, c.h);
        ASSERT_NO_FATAL_FAILURE(start(src, 10));
        std::vector<uint8_t> stream;
        for (uint32_t n = 1; n <= 8; ++n) {
            src.pattern(n);
            std::vector<uint8_t> au = encode(ctx, &src.frame);
            ASSERT_FALSE(au.empty());
            stream.insert(stream.end(), au.begin(), au.end());
        }
        // ctx is shared by all cases, so this encoder has to go before the next start overwrites
        // the pointer.
        vte_destroy(&ctx);
        std::string info = probe(stream);
        // The newline added to each text ties the match to the end of a line, so level=51 would
        // not be satisfied by level=510.
        for (std::string want : {"codec_name=h264", "profile=High", "level=51", "pix_fmt=yuv420p",
                                 "color_range=tv", "color_space=bt709", "color_primaries=bt709",
                                 "color_transfer=bt709", "has_b_frames=0"})
            EXPECT_NE(info.find(want + "\n"), std::string::npos) << want << "\n" << info;
        EXPECT_NE(info.find("width=" + std::to_string(c.coded_w) + "\n"), std::string::npos)
            << info;
        EXPECT_NE(info.find("height=" + std::to_string(c.coded_h) + "\n"), std::string::npos)
            << info;
    }
}

// ---- round trip ----

TEST_F(VTEncoder, DecodesAt35dBAndKeepsWhiteBlackAndGrey) {
    MetalSource src(1280, 720);
    encoder_params p = params(10);
    ASSERT_EQ(vte_init(&ctx, &src.dev, 1280, 720, 5, &p), 0);
    Decoder dec;
    src.pattern(0);
    ASSERT_EQ(first_call(ctx, &src.frame), VTE_NO_OUTPUT_YET);
    double worst = 99;
    for (uint32_t n = 1; n <= 30; ++n) {
        src.pattern(n);
        std::vector<uint8_t> au = encode(ctx, &src.frame);
        ASSERT_TRUE(dec.decode(au)) << n;
        // The output of a call is the frame submitted before it, or one earlier when late.
        double best = 0;
        // For n = 5 the candidates are frames 4, 3 and 2; for n = 1 only frame 0 exists. The best
        // match counts as the frame's quality, and worst keeps the lowest of these over the run.
        for (uint32_t back = 1; back <= 3 && back <= n; ++back) {
            // Redraws the source as the reference. The next round draws its own frame before
            // encoding, so the old picture left here is not submitted.
            src.pattern(n - back);
            best = std::max(best, luma_psnr(src, dec.frame));
        }
        worst = std::min(worst, best);
    }
    EXPECT_GE(worst, 35.0);

    struct Colour {
        uint8_t b, g, r;
        double y, u, v;
    } colours[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {128, 128, 128, 126, 128, 128}};
    for (const Colour &c : colours) {
        src.fill(c.b, c.g, c.r);
        // The first output after a fill still shows an earlier picture. The third shows the fill
        // from the second call, or from the first when one frame is late, and dec.frame keeps that
        // last picture.
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> au = encode(ctx, &src.frame);
            ASSERT_TRUE(dec.decode(au));
        }
        // Leaves out a border of 16 luma samples: 16 + 1248 + 16 = 1280 and 16 + 688 + 16 = 720.
        // The chroma areas are the same region at half size.
        EXPECT_NEAR(dec.plane_mean(0, 16, 16, 1248, 688), c.y, 1.5);
        EXPECT_NEAR(dec.plane_mean(1, 8, 8, 624, 344), c.u, 1.5);
        EXPECT_NEAR(dec.plane_mean(2, 8, 8, 624, 344), c.v, 1.5);
    }
}

// The client's own decoder takes the stream as it comes: the same pictures as libavcodec's.
TEST_F(VTEncoder, RoundTripThroughTheSoftwareDecoder) {
    MetalSource src(1280, 720);
    ASSERT_NO_FATAL_FAILURE(start(src, 10));
    h26x::Stream stream;
    for (uint32_t n = 1; n <= 20; ++n) {
        src.pattern(n);
        stream.frames.push_back(encode(ctx, &src.frame));
        ASSERT_FALSE(stream.frames.back().empty());
    }
    std::vector<h26x::Picture> reference = h26x::reference_decode(stream);
    // Has to hold before the loop below indexes reference with the stream's frame numbers.
    ASSERT_EQ(reference.size(), stream.frames.size());
    dectest::Decoder dec;
    dectest::Slot slot;
    ASSERT_EQ(dec.init(stream.frames[0]), 0);
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        uint32_t used = 0;
        ASSERT_EQ(dec.decode(stream.frames[i], slot.frame(), &used), 0) << i;
        // frame_mismatch returns a description of the difference, and an empty string means the
        // pictures agree.
        EXPECT_EQ(h26x::frame_mismatch(slot.bytes.get(), reference[i]), "") << i;
    }
}

// The GL path: the top of the texture is the top of the picture, and the thread's own context is
// current again after each call while the source's private one is free for its own thread.
TEST_F(VTEncoder, GLSourceKeepsTopOnTopAndLeavesTheCallersContextCurrent) {
    GLContext app;
    ASSERT_TRUE(app.ok());
    GLContext *source = nullptr;
    CGLContextObj source_cgl = nullptr;
    std::thread([&] {
        source = new GLContext(app.cgl());
        source_cgl = source->cgl();
        // A CGL context can be current on only one thread at a time, so it is released here to let
        // another thread take it up.
        CGLSetCurrentContext(nullptr); // made on its own thread, current nowhere
    }).join();
    ASSERT_TRUE(source_cgl != nullptr);
    const uint32_t w = 640, h = 360;
    std::vector<uint8_t> pixels(w * h * 4);
    // The first 90 of the 360 rows in memory are white and the other 270 black, so a vertical flip
    // would show in both means below.
    picture_fill(pixels.data(), w, h / 4, w * 4, 255, 255, 255);                 // white top
    picture_fill(pixels.data() + w * 4 * (h / 4), w, h - h / 4, w * 4, 0, 0, 0); // black rest
    GLuint texture = gl_make_texture(w, h, pixels.data());
    // Completes the upload before the texture is used through another context.
    glFinish();
    source_device dev{SOURCE_DEVICE_OPENGL, source_cgl};
    source_frame frame{};
    frame.type = SOURCE_DEVICE_OPENGL;
    frame.gl.target = GL_TEXTURE_2D;
    frame.gl.name = texture;
    encoder_params p = params(8);
    ASSERT_EQ(vte_init(&ctx, &dev, w, h, 5, &p), 0);
    EXPECT_EQ(CGLGetCurrentContext(), app.cgl());
    // Making a context current fails while another thread has it current, so success on a new
    // thread shows that the encoder let go of it. The probe releases it again, which leaves it
    // free for the encoder's next call.
    auto free_elsewhere = [&] {
        CGLError e = kCGLBadState;
        std::thread([&] {
            e = CGLSetCurrentContext(source_cgl);
            CGLSetCurrentContext(nullptr);
        }).join();
        return e;
    };
    EXPECT_EQ(free_elsewhere(), kCGLNoError);
    const uint8_t *data;
    uint32_t size;
    ASSERT_EQ(first_call(ctx, &frame), VTE_NO_OUTPUT_YET);
    EXPECT_EQ(CGLGetCurrentContext(), app.cgl());
    Decoder dec;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(dec.decode(encode(ctx, &frame)));
    EXPECT_EQ(CGLGetCurrentContext(), app.cgl());
    EXPECT_EQ(free_elsewhere(), kCGLNoError);
    // Covers rows 4 to 81, which stay 8 rows clear of the edge at row 90. The black area below
    // starts at row 98 and ends 4 rows above the bottom, so blur at the edges does not shift the
    // means.
    EXPECT_NEAR(dec.plane_mean(0, 0, 4, w, h / 4 - 12), 235, 2);
    EXPECT_NEAR(dec.plane_mean(0, 0, h / 4 + 8, w, h - h / 4 - 12), 16, 2);

    // A texture larger than the session is refused and logged.
    size_t returned = 3;
    drain(ctx, &returned);
    std::vector<uint8_t> big((w + 16) * h * 4, 0);
    GLuint large = gl_make_texture(w + 16, h, big.data());
    source_frame large_frame = frame;
    large_frame.gl.name = large;
    {
        SdkLogLines log;
        EXPECT_EQ(vte_encode(ctx, &large_frame, &data, &size), VTE_ERR_ENCODE);
        EXPECT_TRUE(has_line(log.take(), SDK_LOG_ERROR, "* vte_encode["));
    }
    vte_destroy(&ctx);
    EXPECT_EQ(CGLGetCurrentContext(), app.cgl());
    EXPECT_EQ(free_elsewhere(), kCGLNoError);
    glDeleteTextures(1, &texture);
    glDeleteTextures(1, &large);
    // Deleted only after vte_destroy, because the encoder was given this context as its device.
    std::thread([&] { delete source; }).join();
}

// ---- the tables ----

TEST_F(VTEncoder, SetsTheEightPropertiesInOrderAndTheLimitsOnUpdate) {
    MetalSource src(320, 240);
    encoder_params p = params(2.5f, 30);
    ASSERT_EQ(vte_init(&ctx, &src.dev, 320, 240, 5, &p), 0);
    p.current_bitrate = 2.0f;
    // Adds the ninth entry, the data rate limits. The first eight are set by vte_init.
    vte_update_bitrate(ctx, &p);
    struct Want {
        const char *key;
        double value; // numbers; booleans as 1/0; -1 for the profile
    } want[] = {{"kVTCompressionPropertyKey_MaxFrameDelayCount", 0},
                {"kVTCompressionPropertyKey_RealTime", 1},
                {"kVTCompressionPropertyKey_AllowFrameReordering", 0},
                {"kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration", 0},
                {"kVTCompressionPropertyKey_AverageBitRate", 2500000},
                {"kVTCompressionPropertyKey_MaxKeyFrameInterval", 0},
                {"kVTCompressionPropertyKey_ExpectedFrameRate", 30},
                {"kVTCompressionPropertyKey_ProfileLevel", -1},
                {"kVTCompressionPropertyKey_DataRateLimits", -2}};
    // Stops the test before the loop can ask for an entry that is not there.
    ASSERT_EQ(vobrin_vt_property_count(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_STREQ(vobrin_vt_property_key(i), want[i].key);
        CFTypeRef v = vobrin_vt_property_value(i);
        if (want[i].value == -1) {
            EXPECT_TRUE(CFEqual(v, kVTProfileLevel_H264_High_5_1));
        } else if (want[i].value == -2) {
            auto a = static_cast<CFArrayRef>(v);
            ASSERT_EQ(CFArrayGetCount(a), 2);
            double bytes = 0, seconds = 0;
            auto n0 = static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, 0));
            auto n1 = static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, 1));
            EXPECT_EQ(CFNumberGetType(n0), kCFNumberFloat64Type);
            CFNumberGetValue(n0, kCFNumberFloat64Type, &bytes);
            CFNumberGetValue(n1, kCFNumberFloat64Type, &seconds);
            // The limit is a number of bytes over a number of seconds: 2.0 Mbit/s is 2000000 bits,
            // or 250000 bytes, in 1 second.
            EXPECT_EQ(bytes, 250000.0);
            EXPECT_EQ(seconds, 1.0);
        } else if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
            EXPECT_EQ(CFBooleanGetValue(static_cast<CFBooleanRef>(v)), want[i].value != 0);
        } else {
            // No row expects -7, so a conversion that fails and leaves n untouched cannot pass for
            // one of the zeros.
            int32_t n = -7;
            EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(v)), kCFNumberSInt32Type);
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n);
            EXPECT_EQ(n, int32_t(want[i].value));
        }
    }
}

TEST_F(VTEncoder, SoftwareEncodeAgainstHardwarePresence) {
    // Only one combination fails: software encoding not allowed and no hardware encoder present.
    struct Case {
        uint8_t sw;
        int hardware;
        int32_t result;
    } cases[] = {{0, 0, VTE_ERR_INIT}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}};
    MetalSource src(320, 240);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sw " << int(c.sw) << " hw " << c.hardware);
        vobrin_vt_set_hardware_encode(c.hardware);
        SdkLogLines log;
        encoder_params p = params(2, 60, c.sw);
        EXPECT_EQ(vte_init(&ctx, &src.dev, 320, 240, 5, &p), c.result);
        // ctx must be null exactly when vte_init failed. The vte_destroy at the end of each case
        // therefore also runs on a null ctx.
        EXPECT_EQ(ctx == nullptr, c.result != 0);
        EXPECT_EQ(has_line(log.take(), SDK_LOG_ERROR, "* vte_init/VTCompressionsSessionCreate["),
                  c.result != 0);
        vte_destroy(&ctx);
    }
}

TEST_F(VTEncoder, BadSizesAndSourcesFailAndAreLogged) {
    MetalSource src(320, 240);
    encoder_params p = params(2);
    for (auto size : {std::pair<uint32_t, uint32_t>{0, 240}, {320, 0}}) {
        SdkLogLines log;
        EXPECT_EQ(vte_init(&ctx, &src.dev, size.first, size.second, 5, &p), VTE_ERR_INIT);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(has_line(log.take(), SDK_LOG_ERROR, "vte_init/VTCompressionsSessionCreate"));
    }
    // Half the source's width and height, so src.frame does not fit this session.
    ASSERT_EQ(vte_init(&ctx, &src.dev, 160, 120, 5, &p), 0);
    const uint8_t *data;
    uint32_t size;
    {
        SdkLogLines log; // larger than the session
        EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
        EXPECT_TRUE(has_line(log.take(), SDK_LOG_ERROR,
                             "vte_encode/CVMetalTextureCacheCreateTextureFromImage"));
    }
    {
        SdkLogLines log; // the other kind of device
        source_frame gl{};
        gl.type = SOURCE_DEVICE_OPENGL;
        gl.gl.target = GL_TEXTURE_2D;
        gl.gl.name = 1;
        EXPECT_EQ(vte_encode(ctx, &gl, &data, &size), VTE_ERR_ENCODE);
        EXPECT_TRUE(has_line(log.take(), SDK_LOG_ERROR, "* vte_encode["));
    }
    EXPECT_EQ(vobrin_vt_submitted_count(), 0u); // nothing reached the session
    MetalSource fits(160, 120);
    // The refused calls left the encoder as new: the first frame it accepts is still answered like
    // a first call.
    EXPECT_EQ(vte_encode(ctx, &fits.frame, &data, &size), VTE_NO_OUTPUT_YET);
}

TEST_F(VTEncoder, OutputSizesAtTheBufferLimit) {
    MetalSource src(160, 120);
    ASSERT_NO_FATAL_FAILURE(start(src, 2));
    const uint8_t *data;
    uint32_t size;
    ASSERT_FALSE(encode(ctx, &src.frame).empty()); // the key frame
    // The key frame just taken. The drain leaves nothing in flight, so the size set in each case
    // applies to the frame its own call submits, and that call also gets the output.
    size_t returned = 1;
    drain(ctx, &returned);
    struct Case {
        // The buffer limit is 2 * 1024 * 1024 = 2097152 bytes and must not be reached: one byte
        // less still passes. An empty output fails as well, but without the log line about the
        // length.
        int64_t bytes;
        int32_t result;
        bool logged;
    } cases[] = {{0, VTE_ERR_ENCODE, false}, {2097151, 0, false}, {2097152, VTE_ERR_ENCODE, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        SdkLogLines log;
        vobrin_vt_synthetic_next_output(c.bytes);
        EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(size, uint32_t(c.bytes));
            EXPECT_EQ(0, memcmp(data, "\0\0\0\1\x41", 5));
        }
        EXPECT_EQ(has_line(log.take(), SDK_LOG_INFO, "Maximum frame length exceeded: 2097152"),
                  c.logged);
        // The refused sizes count too. Their frames were submitted, and drain would otherwise wait
        // for outputs that can no longer come.
        ++returned; // taken, or lost
        // A real frame comes out again afterwards.
        std::vector<uint8_t> next = encode(ctx, &src.frame);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(units(next)[0].type, 1);
        ++returned;
        drain(ctx, &returned);
    }
}

TEST_F(VTEncoder, LateDroppedAndFailedOutputs) {
    MetalSource src(160, 120);
    ASSERT_NO_FATAL_FAILURE(start(src, 2, 30));
    const uint8_t *data;
    uint32_t size;
    ASSERT_FALSE(encode(ctx, &src.frame).empty());
    size_t returned = 1;
    drain(ctx, &returned);

    // Late: -15002, then the next call hands it out without submitting its own frame.
    vobrin_vt_delay_next_output(500);
    EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
    // Read after the failed call, so it already includes the late frame. An unchanged count later
    // proves that the next call submitted nothing.
    size_t submitted = vobrin_vt_submitted_count();
    ASSERT_TRUE(wait_for([&] {
        // The output arrives on another thread, so the sizes are read under the encoder's mutex. A
        // size above 0 in the slot at index means that the next call has an output to take.
        zvk_mutex_guard lock(static_cast<vt_encoder *>(ctx)->mutex);
        return static_cast<vt_encoder *>(ctx)->sizes[static_cast<vt_encoder *>(ctx)->index] > 0;
    }));
    EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), 0);
    EXPECT_EQ(vobrin_vt_submitted_count(), submitted);
    ++returned;

    {
        vobrin_vt_drop_next_output();
        EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
        ++returned; // lost
    }
    {
        SdkLogLines log;
        vobrin_vt_fail_next_output(kVTVideoEncoderMalfunctionErr);
        EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
        ++returned; // lost
        std::vector<std::string> errors = log.take_errors();
        // One failure must give exactly one error line, carrying the status -12912 passed in
        // above. The check also guards errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(is_failure_line(errors[0], "* vte_output/vte_output", -12912)) << errors[0];
    }
    ASSERT_FALSE(encode(ctx, &src.frame).empty());

    // Presentation times count the calls that did not fail before submitting, in 1/60 s,
    // whatever the frame rate (30 here).
    source_frame wrong{};
    // The encoder was made for Metal, so this frame is refused before it is submitted and must not
    // use up a presentation time.
    wrong.type = SOURCE_DEVICE_OPENGL;
    EXPECT_EQ(vte_encode(ctx, &wrong, &data, &size), VTE_ERR_ENCODE);
    ASSERT_FALSE(encode(ctx, &src.frame).empty());
    size_t n = vobrin_vt_submitted_count();
    ASSERT_GE(n, 6u);
    int64_t expected = 0;
    for (size_t i = 0; i < n; ++i) {
        CMTime t = vobrin_vt_submitted_time(i);
        EXPECT_EQ(t.timescale, 60);
        // Gaps are allowed but no repeats or steps back. A call that only hands out a late output
        // is counted without submitting, so times such as 0, 1, 2, 4 pass: after 2 at least 3 is
        // expected.
        EXPECT_GE(t.value, expected);
        expected = t.value + 1;
    }
    // The last call did submit, so its frame carries the count from just before the counter moved
    // on.
    EXPECT_EQ(vobrin_vt_submitted_time(n - 1).value, static_cast<vt_encoder *>(ctx)->counter - 1);
}

// Two late frames in flight at once: the output of the second comes while the first one's is
// still waiting to be taken, and neither is lost or handed out of order.
TEST_F(VTEncoder, TwoLateOutputsComeOutInTheirOrder) {
    MetalSource src(160, 120);
    ASSERT_NO_FATAL_FAILURE(start(src, 2, 30));
    auto *enc = static_cast<vt_encoder *>(ctx);
    const uint8_t *data;
    uint32_t size;
    ASSERT_FALSE(encode(ctx, &src.frame).empty());
    size_t returned = 1;
    drain(ctx, &returned);

    // The first is late past both calls' waits; the second follows it at once.
    vobrin_vt_synthetic_next_output(1000);
    vobrin_vt_delay_next_output(1000);
    EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
    vobrin_vt_synthetic_next_output(2000);
    EXPECT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_ERR_ENCODE);
    const size_t submitted = vobrin_vt_submitted_count();
    EXPECT_TRUE(wait_for(
        [&] {
            // Wait until both slots are filled, so that the order below is decided by the encoder
            // and not by which output happens to arrive first.
            zvk_mutex_guard lock(enc->mutex);
            return enc->sizes[0] > 0 && enc->sizes[1] > 0;
        },
        5000));
    ASSERT_EQ(vte_encode(ctx, &src.frame, &data, &size), 0);
    EXPECT_EQ(size, 1000u);
    ASSERT_EQ(vte_encode(ctx, &src.frame, &data, &size), 0);
    EXPECT_EQ(size, 2000u);
    // Both calls only took waiting outputs; the frames passed to them were not submitted.
    EXPECT_EQ(vobrin_vt_submitted_count(), submitted);
    returned += 2;
    drain(ctx, &returned);
    ASSERT_FALSE(encode(ctx, &src.frame).empty());
}

TEST_F(VTEncoder, DeviceTypeZeroEncodesThePoolsBuffers) {
    source_device none{0, nullptr};
    encoder_params p = params(2);
    ASSERT_EQ(vte_init(&ctx, &none, 320, 240, 5, &p), 0);
    auto *enc = static_cast<vt_encoder *>(ctx);
    // Without a source device there is no texture to import, so neither cache is created.
    EXPECT_EQ(enc->gl_cache, nullptr);
    EXPECT_EQ(enc->metal_cache, nullptr);
    // Type 0 and no texture: the session gets a pool buffer as it is.
    source_frame frame{};
    ASSERT_EQ(first_call(ctx, &frame), VTE_NO_OUTPUT_YET);
    Decoder dec;
    ASSERT_TRUE(dec.decode(encode(ctx, &frame)));
    EXPECT_NEAR(dec.plane_mean(0, 0, 0, 320, 240), 16, 1); // zero-filled: black
}

// ---- bitrate ----

TEST_F(VTEncoder, ANewLimitHoldsWithinTwoSeconds) {
    MetalSource src(1280, 720);
    // Noise is hard to compress, so the stream presses against the limit. An easy picture could
    // stay below it whether or not the limit worked.
    ASSERT_NO_FATAL_FAILURE(start(src, 4, 30, true));
    encoder_params p = params(4, 30);
    // One second of video at 30 fps under the old setting.
    for (uint32_t n = 1; n <= 30; ++n) {
        src.noise(n);
        ASSERT_FALSE(encode(ctx, &src.frame).empty());
    }
    p.current_bitrate = 1.0f;
    vte_update_bitrate(ctx, &p);
    size_t bytes = 0;
    // 60 frames at 30 fps are two seconds, hence the division by 2.0 below. The bounds of 1.3 and
    // 0.3 Mbit/s correspond to 325000 and 75000 bytes in total.
    for (uint32_t n = 31; n <= 90; ++n) {
        src.noise(n);
        std::vector<uint8_t> au = encode(ctx, &src.frame);
        ASSERT_FALSE(au.empty());
        bytes += au.size();
    }
    double mbit_per_s = double(bytes) * 8 / 2.0 / 1e6;
    EXPECT_LT(mbit_per_s, 1.3);
    // The lower bound catches an encoder that meets the limit by sending almost nothing.
    EXPECT_GT(mbit_per_s, 0.3);
}

// ---- several encoders, teardown ----

TEST(VTEncoderThreads, TwoEncodersAtOnce) {
    // Each thread has its own source, encoder and result flag. Failures are only recorded in ok
    // and checked after the joins, and the first one ends the loop but still reaches vte_destroy.
    auto run = [](uint32_t w, uint32_t h, bool *ok) {
        MetalSource src(w, h);
        encoder_params p = params(3);
        void *ctx = nullptr;
        *ok = vte_init(&ctx, &src.dev, w, h, 5, &p) == 0;
        src.pattern(0);
        *ok = *ok && first_call(ctx, &src.frame) == VTE_NO_OUTPUT_YET;
        for (uint32_t n = 1; *ok && n <= 30; ++n) {
            src.pattern(n);
            // In the first output the IDR slice follows the two parameter sets, so the last unit
            // is the one to check. Later outputs have just one slice.
            std::vector<Unit> u = units(encode(ctx, &src.frame));
            *ok = !u.empty() && u.back().type == (n == 1 ? 5 : 1);
        }
        vte_destroy(&ctx);
    };
    bool a = false, b = false;
    std::thread ta(run, 320, 240, &a), tb(run, 480, 270, &b);
    ta.join();
    tb.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // Counts the sessions of both threads, so it means something only after both are joined.
    EXPECT_EQ(vobrin_vt_live_compression_sessions(), 0);
}

TEST(VTEncoderThreads, DestroyWithAFrameInFlight) {
    MetalSource src(160, 96);
    src.pattern(1);
    encoder_params p = params(1);
    // Repeated because the point the worker has reached when vte_destroy runs differs from round
    // to round.
    for (int i = 0; i < 100; ++i) {
        void *ctx = nullptr;
        ASSERT_EQ(vte_init(&ctx, &src.dev, 160, 96, 5, &p), 0);
        const uint8_t *data;
        uint32_t size;
        ASSERT_EQ(vte_encode(ctx, &src.frame, &data, &size), VTE_NO_OUTPUT_YET);
        vte_destroy(&ctx); // the worker still has the frame, or is calling back
        ASSERT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(vobrin_vt_live_compression_sessions(), 0);
    // src is still in scope here, so its texture is the one left. A texture or command queue kept
    // by any of the 100 encoders would raise these counts.
    EXPECT_EQ(objc_live_objects(objc_getClass("MTLCommandQueue")), 0);
    EXPECT_EQ(objc_live_objects(objc_getClass("MTLTexture")), 1); // the source's own
}

} // namespace
