// The host's frame submit on Mesa (llvmpipe) at 720p and 1080p: VobrinHostGLSubmitFrame on a
// running host when it copies (the video thread has taken the last frame) and when it only
// counts a drop (a copy still waits), beside a bare upside-down blit of the same texture into a
// kept texture in the same context, ended by glFinish as the copy is. Medians of per-call times;
// the three are interleaved in batches so that the machine's noise falls on all of them.
//
// Any --benchmark_* argument (scripts/bench's smoke mode) runs a few calls only.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "bench/machine.h"
#include "bench/timing.h"
#include "fixtures/gl_context.h"
#include "fixtures/picture.h"
#include "include/vobrin.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

// The reference: one blit between kept framebuffers, then glFinish.
struct BareBlit {
    GLuint target = 0, fbo[2] = {0, 0};
    uint32_t w, h;
    BareBlit(GLuint texture, uint32_t width, uint32_t height) : w(width), h(height) {
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(w), GLsizei(h), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(2, fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    ~BareBlit() {
        glDeleteFramebuffers(2, fbo);
        glDeleteTextures(1, &target);
    }
    void frame() const {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[0]);
        glBlitFramebuffer(0, 0, GLint(w), GLint(h), 0, GLint(h), GLint(w), 0, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        glFinish();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
};

// What the video thread does between frames: take the copy, then be done with it.
void take(frame_source *src) {
    frame_info info{};
    zvk_mutex_guard lock(src->frame_mutex);
    src->ops.wait_frame(src->ctx, 0, nullptr, &info);
    src->ops.wait_frame(src->ctx, 0, nullptr, &info);
}

} // namespace

int main(int argc, char **argv) {
    const bool smoke = bench_smoke(argc, argv);
    const int calls = smoke ? 4 : 600, batch = smoke ? 2 : 20;
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    GLContext gl;
    if (!gl.ok()) {
        fprintf(stderr, "gl_source_bench: no OpenGL context\n");
        return 1;
    }
    VobrinConfig config{};
    config.upnp = 0;
    VobrinInstance *inst = nullptr;
    if (VobrinInit(VobrinVersion(), &config, R"({"ssInsecure":true})", &inst) != 0 ||
        VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, "bench") != 0) {
        fprintf(stderr, "gl_source_bench: no host\n");
        return 1;
    }
    frame_source *src = inst->host->streams[0].source;
    printf("Frame submit on %s (%s), %d calls each, medians per call (targets: copying submit "
           "<= 1.3 x bare blit, drop <= 0.05 x copying submit)\n",
           reinterpret_cast<const char *>(glGetString(GL_RENDERER)), bench_machine().c_str(),
           calls);
    printf("%-6s %14s %14s %8s %12s %8s\n", "size", "bare blit ms", "submit ms", "ratio", "drop ms",
           "ratio");
    const struct {
        const char *name;
        uint32_t w, h;
    } rows[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};
    for (const auto &row : rows) {
        std::vector<uint8_t> picture(size_t(row.w) * row.h * 4);
        picture_pattern(picture.data(), row.w, row.h, row.w * 4, 0);
        GLuint texture = gl_make_app_texture(row.w, row.h, picture.data());
        BareBlit bare(texture, row.w, row.h);
        // The first calls make the objects (and the source at this size); not measured.
        bare.frame();
        VobrinHostGLSubmitFrame(inst, 0, texture);
        take(src);
        VobrinHostGLSubmitFrame(inst, 0, texture);
        take(src);
        std::vector<double> bare_ms, copy_ms, drop_ms;
        for (int done = 0; done < calls; done += batch) {
            for (int i = 0; i < batch; i++) {
                double t0 = now_ms();
                bare.frame();
                bare_ms.push_back(now_ms() - t0);
            }
            for (int i = 0; i < batch; i++) {
                double t0 = now_ms();
                VobrinHostGLSubmitFrame(inst, 0, texture);
                copy_ms.push_back(now_ms() - t0);
                // A copy waits now: the next submits only count drops.
                t0 = now_ms();
                VobrinHostGLSubmitFrame(inst, 0, texture);
                drop_ms.push_back(now_ms() - t0);
                take(src);
            }
        }
        const double b = median(bare_ms), c = median(copy_ms), d = median(drop_ms);
        printf("%-6s %14.3f %14.3f %8.2f %12.5f %8.4f\n", row.name, b, c, b > 0 ? c / b : 0, d,
               c > 0 ? d / c : 0);
        glDeleteTextures(1, &texture);
    }
    printf("dropped counted: %u\n", src->dropped.load());
    VobrinDestroy(inst);
    return 0;
}
