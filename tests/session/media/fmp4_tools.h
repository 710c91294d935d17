#pragma once
// Fragmented MP4 through the real tools, for the packaging's tests and the host's end-to-end
// ones: the checks that one encoder generation of video and a run of Opus fragments pass
// ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/session/media/media_files.h"

namespace fmp4tools {

using mediafiles::run;

inline std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// The framemd5 hashes of a file's frames (the hash column only). Every decoded frame is
// hashed: frames that arrived closer together than the guessed rate would otherwise be dropped.
inline std::vector<std::string> frame_hashes(const std::vector<std::string> &input_args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), input_args.begin(), input_args.end());
    for (const char *a : {"-fps_mode", "passthrough", "-f", "framemd5", "-"})
        argv.push_back(a);
    std::vector<std::string> out;
    for (const std::string &l : run(argv))
        if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(',') + 1));
    return out;
}

// One encoder generation of a video stream: its initialisation segment and fragments, the
// Annex-B access units they were made of, and each fragment's sample size and decode time.
struct VideoGeneration {
    std::vector<uint8_t> file, annexb;
    std::vector<uint32_t> samples;
    std::vector<uint64_t> times;
};

// ffprobe: H.264 High of the size, time base 1/90000, one packet per fragment of the sample's
// size at its decode time, the key flag on the first alone. ffmpeg decodes it frame for frame
// like its source.
inline void expect_video_passes_tools(const VideoGeneration &g, int width, int height) {
    mediafiles::TempDir dir;
    const std::string mp4 = dir.path + "/video.mp4", h264 = dir.path + "/video.h264";
    ASSERT_TRUE(mediafiles::write_file(mp4, g.file));
    ASSERT_TRUE(mediafiles::write_file(h264, g.annexb));

    std::string info = joined(
        run({"ffprobe", "-v", "error", "-show_entries",
             "stream=codec_name,profile,width,height,time_base", "-of", "default=nw=1", mp4}));
    for (const std::string &want :
         {std::string("codec_name=h264"), std::string("profile=High"),
          "width=" + std::to_string(width), "height=" + std::to_string(height),
          std::string("time_base=1/90000")})
        EXPECT_NE(info.find(want + "\n"), std::string::npos) << want << "\n" << info;

    std::vector<std::string> packets =
        run({"ffprobe", "-v", "error", "-use_tfdt", "1", "-select_streams", "v:0", "-show_entries",
             "packet=pts,size,flags", "-of", "csv=p=0", mp4});
    ASSERT_EQ(packets.size(), g.samples.size()) << joined(packets);
    ASSERT_FALSE(g.times.empty());
    EXPECT_EQ(g.times[0], 0u);
    for (size_t i = 0; i < packets.size(); i++) {
        std::string want = std::to_string(g.times[i]) + "," + std::to_string(g.samples[i]) + "," +
                           (i == 0 ? "K_" : "__");
        EXPECT_EQ(packets[i], want) << i;
    }

    std::vector<std::string> from_mp4 = frame_hashes({"-i", mp4});
    std::vector<std::string> from_source = frame_hashes({"-f", "h264", "-i", h264});
    EXPECT_EQ(from_mp4.size(), g.samples.size());
    EXPECT_EQ(from_mp4, from_source);
}

// ffprobe: Opus at 48 kHz in 2 channels with the encoder tag, count packets frame_size apart
// from frame_size on. ffmpeg decodes it without a word; the interleaved 48 kHz stereo it gives.
inline std::vector<int16_t> expect_opus_passes_tools(const std::vector<uint8_t> &file, size_t count,
                                                     int frame_size) {
    mediafiles::TempDir dir;
    const std::string mp4 = dir.path + "/audio.mp4", raw = dir.path + "/audio.raw";
    EXPECT_TRUE(mediafiles::write_file(mp4, file));
    std::string info = joined(run({"ffprobe", "-v", "error", "-show_entries",
                                   "stream=codec_name,sample_rate,channels:format_tags=encoder",
                                   "-of", "default=nw=1", mp4}));
    for (const char *want :
         {"codec_name=opus", "sample_rate=48000", "channels=2", "TAG:encoder=Lavf58.27.103"})
        EXPECT_NE(info.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << info;
    std::vector<std::string> packets =
        run({"ffprobe", "-v", "error", "-use_tfdt", "1", "-select_streams", "a:0", "-show_entries",
             "packet=pts", "-of", "csv=p=0", mp4});
    // (This ffprobe reports no packet durations for fragmented Opus, not even for files that
    // ffmpeg fragments itself; the byte checks read tfhd's default duration.)
    EXPECT_EQ(packets.size(), count) << joined(packets);
    for (size_t k = 0; k < packets.size() && k < count; k++)
        EXPECT_EQ(packets[k], std::to_string((k + 1) * size_t(frame_size))) << k;

    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", mp4, "-f", "s16le", "-ac", "2",
                   "-ar", "48000", raw}),
              std::vector<std::string>{});
    std::vector<uint8_t> bytes = mediafiles::read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

} // namespace fmp4tools
