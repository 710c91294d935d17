// The host's media end to end: a game-mode host whose application submits a moving picture and
// a sine streams both through the relay to a raw guest and a fragmented-MP4 guest. The Opus
// decodes to the sine; the fragmented MP4 passes ffprobe and ffmpeg and holds what the raw guest
// received; ffmpeg joins its video and audio into one Matroska file.
#include <gtest/gtest.h>
#include <math.h>
#include <opus/opus.h>
#include <string.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "fixtures/test_guest.h"
#include "session/host/host_audio.h"
#include "session/media/fmp4_tools.h"
#include "session/media/media_files.h"
#include "sine.h"

namespace {

using testguest::HostOptions;
using testguest::Message;
using testguest::TestGuest;
using testguest::TestHost;
using testguest::VideoFrame;

constexpr uint32_t kWidth = 320, kHeight = 180;
constexpr uint32_t kAudioInit = 678, kAudioBoxes = 108, kVideoBoxes = 128;

bool is_init(const std::vector<uint8_t> &body) {
    return body.size() > 8 && memcmp(body.data() + 4, "ftyp", 4) == 0;
}

// Where the fragment of a video body starts: after the initialisation segment (ftyp and moov)
// when it has one.
size_t moof_of(const std::vector<uint8_t> &body) {
    if (!is_init(body)) return 0;
    uint32_t ftyp = zvk_load_be32(body.data());
    return ftyp + zvk_load_be32(body.data() + ftyp);
}

// Waits until neither guest receives anything more for a while.
void settle(const TestGuest &a, const TestGuest &b) {
    size_t before = SIZE_MAX;
    for (int i = 0; i < 100; i++) {
        size_t n = a.count(1) + a.count(2) + b.count(1) + b.count(2);
        if (n == before) return;
        before = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// The raw guest's audio decoded with libopus (48 kHz stereo), packet after packet.
std::vector<int16_t> decode_raw(const std::vector<Message> &audio, uint32_t frame_size) {
    std::vector<int16_t> out;
    int error = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<int16_t> frame(2 * frame_size);
    for (const Message &m : audio) {
        const int32_t len = int32_t(m.bytes.size() - HOST_AUDIO_HEADER_SIZE);
        int n = opus_decode(dec, m.bytes.data() + HOST_AUDIO_HEADER_SIZE, len, frame.data(),
                            int(frame_size), 0);
        EXPECT_EQ(n, int(frame_size));
        if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(dec);
    return out;
}

TEST(HostMedia, TextureAndSineToARawAndAFragmentedMp4Guest) {
    HostOptions options;
    options.submit = false;
    TestHost host(options);
    ASSERT_TRUE(host.ok());
    TestGuest raw(host.instance(), {.id = 1, .name = "raw"});
    TestGuest mp4(host.instance(), {.id = 2, .name = "mp4", .seed = 2});
    ASSERT_TRUE(raw.join(VOBRIN_CONTAINER_RAW));
    ASSERT_TRUE(mp4.join(VOBRIN_CONTAINER_FMP4));
    // Both have joined before the first frame and the first audio: the audio cycle begins with
    // a fragmented-MP4 guest (5 ms frames for everyone), and both guests see every packet.
    const uint32_t frame_size = 240;
    host.start_submits();
    {
        sinetest::SineFeeder feed(host.instance(), VOBRIN_PCM_S16, 48000, 480);
        ASSERT_TRUE(mp4.wait_video(0, 60));
        ASSERT_TRUE(mp4.wait([&] { return mp4.count(2) >= 400 && raw.count(2) >= 400; }));
        host.stop_submits();
    }
    settle(raw, mp4);

    // ---- audio ----
    const std::vector<Message> raw_audio = raw.messages(2), mp4_audio = mp4.messages(2);
    ASSERT_GE(mp4_audio.size(), 400u);
    ASSERT_EQ(raw_audio.size(), mp4_audio.size());
    uint8_t header[HOST_AUDIO_HEADER_SIZE];
    host_audio_header(header, frame_size, VOBRIN_PCM_S16);
    std::vector<uint8_t> audio_file;
    for (size_t k = 0; k < mp4_audio.size(); k++) {
        SCOPED_TRACE("audio packet " + std::to_string(k));
        const std::vector<uint8_t> &r = raw_audio[k].bytes, &m = mp4_audio[k].bytes;
        ASSERT_GT(r.size(), size_t(HOST_AUDIO_HEADER_SIZE));
        ASSERT_EQ(memcmp(r.data(), header, HOST_AUDIO_HEADER_SIZE), 0);
        // The initialisation segment with the first fragment only; then one packet per fragment,
        // the very packet the raw guest got, 240 samples long at 240 x its number + 240.
        const size_t at = k == 0 ? kAudioInit : 0;
        ASSERT_EQ(k == 0, is_init(m));
        ASSERT_EQ(m.size(), at + kAudioBoxes + r.size() - HOST_AUDIO_HEADER_SIZE);
        const uint8_t *moof = m.data() + at;
        ASSERT_EQ(memcmp(moof + 4, "moof", 4), 0);
        EXPECT_EQ(zvk_load_be32(moof + 20), uint32_t(k));                    // sequence
        EXPECT_EQ(zvk_load_be32(moof + 48), frame_size);                     // default duration
        EXPECT_EQ(zvk_load_be64(moof + 72), uint64_t(frame_size) * (k + 1)); // decode time
        EXPECT_EQ(memcmp(moof + kAudioBoxes, r.data() + HOST_AUDIO_HEADER_SIZE,
                         r.size() - HOST_AUDIO_HEADER_SIZE),
                  0);
        audio_file.insert(audio_file.end(), m.begin(), m.end());
    }

    // libopus on the raw guest's packets: after the start-up (the cycle's first 50 ms of centre
    // cancel, the codec's delay) every 20 ms holds each channel's tone at the submitted level.
    std::vector<int16_t> pcm = decode_raw(raw_audio, frame_size);
    ASSERT_EQ(pcm.size(), 2 * raw_audio.size() * frame_size);
    for (size_t w = 48000 * 3 / 10; w + 960 <= pcm.size() / 2; w += 960)
        for (int ch = 0; ch < 2; ch++) {
            sinetest::Fit f = sinetest::fit(&pcm[2 * w], ch, ch == 0 ? 1000 : 1500);
            EXPECT_NEAR(20 * log10(f.amplitude / sinetest::kLevel), 0, 1) << w << " " << ch;
            EXPECT_GE(f.snr_db, 20) << w << " " << ch;
        }
    // ffmpeg on the fragmented MP4: the same two tones.
    std::vector<int16_t> from_mp4 =
        fmp4tools::expect_opus_passes_tools(audio_file, mp4_audio.size(), int(frame_size));
    ASSERT_GT(from_mp4.size(), pcm.size() / 2);
    const size_t half = from_mp4.size() / 4;
    EXPECT_GT(sinetest::tone_power(from_mp4, 0, 1000, half),
              100 * sinetest::tone_power(from_mp4, 0, 1500, half));
    EXPECT_GT(sinetest::tone_power(from_mp4, 1, 1500, half),
              100 * sinetest::tone_power(from_mp4, 1, 1000, half));

    // ---- video ----
    // One file per initialisation segment (each encoder generation begins with one), beside the
    // raw guest's access units of the same generation.
    const std::vector<VideoFrame> raw_video = raw.video(0), mp4_video = mp4.video(0);
    ASSERT_GE(mp4_video.size(), 60u);
    ASSERT_EQ(raw_video.size(), mp4_video.size());
    ASSERT_TRUE(is_init(mp4_video[0].body));
    std::vector<fmp4tools::VideoGeneration> files;
    for (size_t i = 0; i < mp4_video.size(); i++) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        const VideoFrame &m = mp4_video[i], &r = raw_video[i];
        ASSERT_EQ(m.generation, r.generation);
        EXPECT_EQ(m.width, kWidth);
        EXPECT_EQ(m.height, kHeight);
        const bool init = is_init(m.body);
        if (i > 0) ASSERT_EQ(init, m.generation != mp4_video[i - 1].generation);
        if (init) files.emplace_back();
        fmp4tools::VideoGeneration &g = files.back();
        const size_t moof = moof_of(m.body);
        ASSERT_GE(m.body.size(), moof + kVideoBoxes);
        const uint8_t *f = m.body.data() + moof;
        ASSERT_EQ(memcmp(f + 4, "moof", 4), 0);
        const uint32_t sample = zvk_load_be32(f + 108);
        ASSERT_EQ(m.body.size(), moof + kVideoBoxes + sample);
        g.file.insert(g.file.end(), m.body.begin(), m.body.end());
        g.annexb.insert(g.annexb.end(), r.body.begin(), r.body.end());
        g.samples.push_back(sample);
        g.times.push_back(zvk_load_be64(f + 76));
    }
    for (size_t k = 0; k < files.size(); k++) {
        SCOPED_TRACE("video file " + std::to_string(k));
        fmp4tools::expect_video_passes_tools(files[k], int(kWidth), int(kHeight));
    }

    // ---- both in one file ----
    mediafiles::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string v = dir.path + "/video.mp4", a = dir.path + "/audio.mp4",
                      mkv = dir.path + "/both.mkv";
    ASSERT_TRUE(mediafiles::write_file(v, files[0].file));
    ASSERT_TRUE(mediafiles::write_file(a, audio_file));
    mediafiles::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", v, "-i", a, "-map", "0:v",
                     "-map", "1:a", "-c", "copy", mkv});
    std::vector<std::string> streams =
        mediafiles::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                         "-of", "csv=p=0", mkv});
    EXPECT_EQ(streams, (std::vector<std::string>{"h264,video", "opus,audio"}));
    std::vector<std::string> packets = mediafiles::run(
        {"ffprobe", "-v", "error", "-show_entries", "packet=codec_type", "-of", "csv=p=0", mkv});
    std::multiset<std::string> kinds(packets.begin(), packets.end());
    EXPECT_EQ(kinds.count("video"), files[0].samples.size());
    EXPECT_EQ(kinds.count("audio"), mp4_audio.size());
}

} // namespace
