#pragma once
// Files for the media tools that check our output: a temporary directory, whole files written
// and read, and ffprobe or ffmpeg run as a child with its output lines.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fixtures/child_process.h"

namespace mediafiles {

struct TempDir {
    std::string path;
    TempDir() {
        char p[] = "/tmp/vobrin_media_XXXXXX";
        if (mkdtemp(p)) path = p;
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
};

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool to its end (it must exit 0); its output lines.
inline std::vector<std::string> run(const std::vector<std::string> &argv) {
    ChildProcess child;
    if (!child.start(argv)) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return {};
    }
    int status = child.wait_exit(120000);
    EXPECT_EQ(status, 0) << argv[0];
    return child.lines();
}

// ffprobe's programs, streams and packets of a transport stream as "key=value" of its flat form.
inline std::map<std::string, std::string> probe_ts(const std::string &path) {
    std::map<std::string, std::string> probe;
    for (const std::string &l :
         run({"ffprobe", "-v", "error", "-show_programs", "-show_streams", "-show_packets",
              "-show_entries",
              "program=program_id,pmt_pid,pcr_pid:stream=index,id,codec_name,width,height:"
              "packet=pts,stream_index",
              "-of", "flat", path})) {
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string v = l.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        probe[l.substr(0, eq)] = v;
    }
    return probe;
}

// The lines of ffmpeg's debug log that report a continuity-counter gap.
inline std::vector<std::string> continuity_errors(const std::string &path) {
    std::vector<std::string> out;
    std::vector<std::string> debug =
        run({"ffmpeg", "-nostdin", "-v", "debug", "-i", path, "-f", "null", "-"});
    EXPECT_FALSE(debug.empty());
    for (const std::string &l : debug)
        if (l.find("Continuity check failed") != std::string::npos) out.push_back(l);
    return out;
}

// The H.264 elementary stream ffmpeg copies out of a transport stream.
inline std::vector<uint8_t> copy_h264(const std::string &ts_path, const std::string &out_path) {
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ts_path, "-c", "copy", "-f", "h264",
         out_path});
    return read_file(out_path);
}

} // namespace mediafiles
