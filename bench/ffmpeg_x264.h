#pragma once
// The ffmpeg program's own libx264 at the settings of our encoder stand-in, fed BGRA frames
// through a pipe with null output: the yardstick of the encoding benchmarks.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "VideoToolbox/VTCompressionSession.h"
#include "bench/timing.h"

struct ffmpeg_x264_run {
    double fps;    // frames over the time from the first byte written to the program's exit
    double cpu_ms; // the program's CPU time (user and system), per frame
};

// frame(n) gives picture n (width x height x 4 bytes). Both figures are 0 when it failed.
inline ffmpeg_x264_run ffmpeg_x264(const std::function<const uint8_t *(size_t)> &frame,
                                   uint32_t width, uint32_t height, int count, float mbit,
                                   int fps) {
    char size[32], rate[32], kbit[32];
    snprintf(size, sizeof size, "%ux%u", width, height);
    snprintf(rate, sizeof rate, "%d", fps);
    snprintf(kbit, sizeof kbit, "%dk", int(mbit * 1000));
    std::string params = "keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0:"
                         "sliced-threads=0:threads=1:bframes=0:8x8dct=1:aud=0";
    int pipefd[2];
    if (pipe(pipefd) != 0) return {0, 0};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[0], 0);
        close(pipefd[0]);
        close(pipefd[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "bgra",
               "-s", size, "-r", rate, "-i", "pipe:0", "-an", "-c:v", "libx264", "-preset",
               vobrin_vt_x264_preset(), "-tune", "zerolatency", "-profile:v", "high", "-level",
               "5.1", "-threads", "1", "-b:v", kbit, "-maxrate", kbit, "-bufsize", kbit, "-pix_fmt",
               "nv12", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
               "-color_trc", "bt709", "-x264-params", params.c_str(), "-f", "null", "-",
               (char *)nullptr);
        _exit(127);
    }
    close(pipefd[0]);
    signal(SIGPIPE, SIG_IGN);
    size_t bytes = size_t(width) * height * 4;
    double t0 = now_ms();
    bool ok = true;
    for (int n = 0; ok && n < count; ++n) {
        const uint8_t *p = frame(size_t(n));
        for (size_t off = 0; off < bytes;) {
            ssize_t w = write(pipefd[1], p + off, bytes - off);
            if (w <= 0) {
                ok = false;
                break;
            }
            off += size_t(w);
        }
    }
    close(pipefd[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double ms = now_ms() - t0;
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {0, 0};
    double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return {count / (ms / 1000.0), cpu / count};
}
