// The local demo behind scripts/run: a game-mode host and a client in this process meet through
// a signalling relay and a STUN server on free loopback ports and stream for SECONDS (10):
// frames rendered with OpenGL at 1280 x 720 and 60 fps, each carrying its counter in pixels, and
// a 440 Hz tone. Prints what the client received, then draws the newest frame with
// VobrinClientGLRenderFrame in a surfaceless EGL context of its own and writes it as a PNG;
// stops everything it started and exits 0, also when interrupted.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "fixtures/picture.h"
#include "fixtures/stream/stream_harness.h"

namespace {

std::atomic<bool> interrupted{false};

void on_signal(int) {
    interrupted = true;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    if (argc > 1) {
        char *end = nullptr;
        seconds = strtod(argv[1], &end);
        if (end == argv[1] || *end != 0 || !(seconds > 0)) {
            fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    StreamOptions options;
    options.interrupt = &interrupted;
    StreamHarness harness;
    std::string error;
    int status = 0;
    if (!harness.start(options, &error)) {
        fprintf(stderr, "run: %s\n", error.c_str());
        status = 1;
    } else {
        printf("relay ws://127.0.0.1:%u; host streaming %ux%u at %u fps with a %.0f Hz tone\n",
               harness.relay().port, options.width, options.height, options.fps, options.tone_hz);
        int64_t begin = stream_now_ns();
        if (!harness.connect(&error)) {
            if (!interrupted) {
                fprintf(stderr, "run: %s\n", error.c_str());
                status = 1;
            }
        } else {
            printf("client connected over VUD in %.0f ms; measuring for %g s\n",
                   double(stream_now_ns() - begin) / 1e6, seconds);
            StreamReport r = harness.measure(seconds);
            if (r.width == 0 && !interrupted) {
                fprintf(stderr, "run: no frame reached the client\n");
                for (const std::string &l : harness.log_lines("105 "))
                    fprintf(stderr, "  log: %s\n", l.c_str() + 4);
                status = 1;
            } else if (r.width != 0) {
                if (interrupted) printf("interrupted after %.1f s\n", r.seconds);
                printf("%s\n%s\n", r.video_line().c_str(), r.audio_line().c_str());
            }
            if (r.width != 0 && !interrupted) {
                // The render call takes the frames now that the measurement's polling stops.
                harness.stream_client()->sink().stop();
                StreamDrawn d = stream_gl_draw(harness.client(), r.width, r.height, 0, 10000);
                std::string path;
                if (d.result == VOBRIN_OK && d.counted)
                    path = render_out_write("stream-demo", "gl", d.rgba.data(), r.width, r.height);
                if (!path.empty()) {
                    printf("frame %u drawn with VobrinClientGLRenderFrame: %s\n", d.counter,
                           path.c_str());
                } else if (!interrupted) {
                    fprintf(stderr, "run: no frame drawn with VobrinClientGLRenderFrame (%d)\n",
                            d.result);
                    status = 1;
                }
            }
        }
    }
    harness.stop();
    if (status == 0) printf("run: done\n");
    return status;
}
