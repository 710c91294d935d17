// Video drawing on Mesa (llvmpipe): NV12, I420 and I444 at 1080p and 2160p through
// ZVK_RendererDrawQuad beside a bare reference that uploads the same planes into kept textures
// with glTexSubImage2D and draws one quad, each frame ended by glFinish. Medians of per-frame
// times; the two are interleaved in batches so that the machine's noise falls on both. Also
// counted: heap allocations during the frames and texture names changed (reallocations).
//
// Any --benchmark_* argument (scripts/bench's smoke mode) runs a few frames only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "bench/timing.h"
#include "base/gfx/gfx_gl.h"
#include "base/gfx/render.h"
#include "fixtures/gl_context.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts the process's heap allocations (the sanitizers have their own allocator).
static std::atomic<bool> g_counting{false};
static std::atomic<long> g_allocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_realloc(p, n);
}
#define COUNTS_ALLOCATIONS 1
static void count(bool on) {
    g_counting.store(on);
}
static long allocations() {
    return g_allocations.load();
}
#else
#define COUNTS_ALLOCATIONS 0
static void count(bool) {}
static long allocations() {
    return 0;
}
#endif

namespace {

const char kVertex[] = "#version 110\nattribute vec2 p;\nvarying vec2 t;\n"
                       "void main() { t = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);"
                       " gl_Position = vec4(p, 0.0, 1.0); }\n";
const char kFragment[] =
    "#version 110\nuniform sampler2D a;\nuniform sampler2D b;\nuniform sampler2D c;\n"
    "uniform int nv;\nvarying vec2 t;\n"
    "void main() { float y = (texture2D(a, t).r - 0.0625) * 1.164;"
    " vec2 uv = nv == 1 ? texture2D(b, t).rg : vec2(texture2D(b, t).r, texture2D(c, t).r);"
    " uv -= 0.5;"
    " gl_FragColor = vec4(y + 1.793 * uv.y, y - 0.213 * uv.x - 0.533 * uv.y, y + 2.112 * uv.x, "
    "1.0); }\n";

// The bare reference: kept textures, one program, one quad.
struct Reference {
    GLuint program = 0, buffer = 0, textures[3] = {};
    GLenum formats[3] = {};
    uint32_t widths[3] = {}, heights[3] = {}, offsets[3] = {};
    int planes = 0;
    Reference(ZVK_ColorFormat format, uint32_t w, uint32_t h) {
        GLuint vs = glCreateShader(GL_VERTEX_SHADER), fs = glCreateShader(GL_FRAGMENT_SHADER);
        const char *v = kVertex, *f = kFragment;
        glShaderSource(vs, 1, &v, nullptr);
        glShaderSource(fs, 1, &f, nullptr);
        glCompileShader(vs);
        glCompileShader(fs);
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glBindAttribLocation(program, 0, "p");
        glLinkProgram(program);
        glDeleteShader(vs);
        glDeleteShader(fs);
        const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        const uint32_t luma = w * h;
        if (format == ZVK_COLOR_NV12) {
            planes = 2;
            set(0, GL_RED, w, h, 0);
            set(1, GL_RG, w / 2, h / 2, luma);
        } else if (format == ZVK_COLOR_I420) {
            planes = 3;
            set(0, GL_RED, w, h, 0);
            set(1, GL_RED, w / 2, h / 2, luma);
            set(2, GL_RED, w / 2, h / 2, luma + luma / 4);
        } else {
            planes = 3;
            set(0, GL_RED, w, h, 0);
            set(1, GL_RED, w, h, luma);
            set(2, GL_RED, w, h, 2 * luma);
        }
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "a"), 0);
        glUniform1i(glGetUniformLocation(program, "b"), 1);
        glUniform1i(glGetUniformLocation(program, "c"), 2);
        glUniform1i(glGetUniformLocation(program, "nv"), format == ZVK_COLOR_NV12);
    }
    void set(int i, GLenum f, uint32_t w, uint32_t h, uint32_t offset) {
        formats[i] = f;
        widths[i] = w;
        heights[i] = h;
        offsets[i] = offset;
        glGenTextures(1, &textures[i]);
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, f == GL_RG ? GL_RG8 : GL_R8, GLsizei(w), GLsizei(h), 0, f,
                     GL_UNSIGNED_BYTE, nullptr);
    }
    ~Reference() {
        glDeleteTextures(3, textures);
        glDeleteBuffers(1, &buffer);
        glDeleteProgram(program);
    }
    void frame(const uint8_t *image, uint32_t w, uint32_t h) {
        glViewport(0, 0, GLsizei(w), GLsizei(h));
        glUseProgram(program);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < planes; i++) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(widths[i]), GLsizei(heights[i]),
                            formats[i], GL_UNSIGNED_BYTE, image + offsets[i]);
        }
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glFinish();
    }
};

struct Row {
    const char *name;
    ZVK_ColorFormat format;
    uint32_t w, h;
};

} // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    for (int i = 1; i < argc; i++)
        smoke |= strncmp(argv[i], "--benchmark_", 12) == 0;
    const int frames = smoke ? 4 : 1000, batch = smoke ? 2 : 50;
    // Mesa's software rasteriser, as in the tests, so that figures compare across machines.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    GLContext gl;
    if (!gl.ok()) {
        fprintf(stderr, "render_bench: no OpenGL context\n");
        return 1;
    }
    const Row rows[] = {
        {"NV12 1080p", ZVK_COLOR_NV12, 1920, 1080}, {"I420 1080p", ZVK_COLOR_I420, 1920, 1080},
        {"I444 1080p", ZVK_COLOR_I444, 1920, 1080}, {"NV12 2160p", ZVK_COLOR_NV12, 3840, 2160},
        {"I420 2160p", ZVK_COLOR_I420, 3840, 2160}, {"I444 2160p", ZVK_COLOR_I444, 3840, 2160}};
    printf("Video drawing on %s, %d frames each, medians per frame (target: renderer <= 1.2 x "
           "reference)\n",
           reinterpret_cast<const char *>(glGetString(GL_RENDERER)), frames);
    printf("%-11s %13s %13s %7s %13s %13s %9s\n", "picture", "reference ms", "renderer ms", "ratio",
           "allocs (ref)", "allocs (rend)", "realloc");
    for (const Row &row : rows) {
        const size_t size = row.format == ZVK_COLOR_I444 ? size_t(row.w) * row.h * 3
                                                         : size_t(row.w) * row.h * 3 / 2;
        std::vector<uint8_t> image(size);
        for (size_t i = 0; i < size; i++)
            image[i] = uint8_t(i * 7 + (i >> 11));
        GLTarget target(row.w, row.h);
        target.bind();
        Reference ref(row.format, row.w, row.h);
        ZVK_Renderer *r = ZVK_RendererCreate();
        ZVK_RenderDesc d = {};
        d.format = row.format;
        d.filter = ZVK_FILTER_LINEAR;
        d.row_length = d.width = d.view_width = row.w;
        d.rows = d.height = d.view_height = row.h;
        d.aspect = float(row.w) / float(row.h);
        const uint32_t fbo = target.framebuffer();
        // First frames make the objects; they are not measured.
        ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo);
        gfx_gl_finish();
        ref.frame(image.data(), row.w, row.h);
        const gfx_gl *video = static_cast<const gfx_gl *>(r->video);
        uint32_t names[3];
        for (int i = 0; i < 3; i++)
            names[i] = video->planes[i].texture;
        std::vector<double> ref_ms, rend_ms;
        long ref_allocs = 0, rend_allocs = 0;
        for (int done = 0; done < frames; done += batch) {
            long before = allocations();
            count(true);
            for (int i = 0; i < batch; i++) {
                double t0 = now_ms();
                ref.frame(image.data(), row.w, row.h);
                ref_ms.push_back(now_ms() - t0);
            }
            count(false);
            ref_allocs += allocations() - before;
            before = allocations();
            count(true);
            for (int i = 0; i < batch; i++) {
                double t0 = now_ms();
                ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo);
                gfx_gl_finish();
                rend_ms.push_back(now_ms() - t0);
            }
            count(false);
            rend_allocs += allocations() - before;
        }
        int changed = 0;
        for (int i = 0; i < 3; i++)
            changed += video->planes[i].texture != names[i];
        const double a = median(ref_ms), b = median(rend_ms);
        char ra[24] = "n/a", rb[24] = "n/a";
        if (COUNTS_ALLOCATIONS) {
            snprintf(ra, sizeof ra, "%ld", ref_allocs);
            snprintf(rb, sizeof rb, "%ld", rend_allocs);
        }
        printf("%-11s %13.2f %13.2f %7.2f %13s %13s %9d\n", row.name, a, b, a > 0 ? b / a : 0, ra,
               rb, changed);
        ZVK_RendererDestroy(&r);
    }
    return 0;
}
