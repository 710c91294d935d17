// Video drawing on Mesa (llvmpipe): NV12, I420 and I444 at 1080p and 2160p through
// ZVK_RendererDrawQuad beside a bare reference that uploads the same planes into kept textures
// with glTexSubImage2D and draws one quad, and through the client's VobrinClientGLRenderFrame
// taking each frame from a client session's frame queue; each frame ended by glFinish. Medians
// of per-frame times; the three are interleaved in batches so that the machine's noise falls on
// all. Also counted: heap allocations during the frames and texture names changed
// (reallocations).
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
#include "fixtures/udp_relay.h"
#include "include/vobrin.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "session/client/client.h"
#include "session/instance.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts the heap allocations made on the drawing thread by code of this program, the library
// included (it is linked in statically); the sanitizers have their own allocator. Mesa allocates
// for the reference and the renderer alike, on this thread and its own: not counted.
static thread_local bool g_counting = false;
// The total only grows and is never reset, so a caller subtracts a reading taken before the
// measured stretch from one taken after it.
static std::atomic<long> g_allocations{0};
// The linker supplies these two symbols, and only their addresses mean anything: they bound the
// executable's own code. The __libc_ functions below are glibc's allocator under other names,
// which lets the replacements allocate without calling themselves.
extern "C" char __executable_start, etext;
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Counts a call when its return address lies in the executable's own code, so calls from shared
// libraries such as Mesa pass uncounted. The caller's address is passed in because it has to be
// read in the replaced function itself.
static inline void counted(const void *caller) {
    if (g_counting && caller >= &__executable_start && caller < &etext) g_allocations.fetch_add(1);
}
// Defining malloc in the executable replaces it for the shared libraries of the process too, which
// is why the address test is needed. free is left alone: the memory still comes from glibc's
// allocator.
extern "C" void *malloc(size_t n) {
    counted(__builtin_return_address(0));
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    counted(__builtin_return_address(0));
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    counted(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
// Goes straight to __libc_malloc: through malloc the allocation would be counted a second time,
// with an address inside this operator. A size of 0 becomes 1 because operator new must not return
// null, and running out of memory aborts instead of throwing.
void *operator new(size_t n) {
    counted(__builtin_return_address(0));
    void *p = __libc_malloc(n ? n : 1);
    if (p == nullptr) abort();
    return p;
}
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
#define COUNTS_ALLOCATIONS 1
// Switches counting for the calling thread alone, as the flag is thread-local.
static void count(bool on) {
    g_counting = on;
}
static long allocations() {
    return g_allocations.load();
}
#else
// With a sanitizer the counters are stubs that stay at 0; main tests this macro so that it prints
// n/a in place of a misleading zero.
#define COUNTS_ALLOCATIONS 0
static void count(bool) {}
static long allocations() {
    return 0;
}
#endif

namespace {

// Positions run from -1 to 1 and texture coordinates from 0 to 1, with y turned over: the top
// edge, p.y = 1, gives t.y = 0, which is the first row uploaded. The picture therefore stands
// upright.
const char kVertex[] = "#version 110\nattribute vec2 p;\nvarying vec2 t;\n"
                       "void main() { t = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);"
                       " gl_Position = vec4(p, 0.0, 1.0); }\n";
// Converts limited-range YUV to RGB. White luma, 235 / 255 = 0.9216, becomes (0.9216 - 0.0625) *
// 1.164 = 1.0. With nv at 1 both chroma values come from the two channels of b; otherwise U is
// read from b and V from c.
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
    // Entries from planes upwards stay 0. The destructor still passes all three names, since
    // glDeleteTextures ignores 0.
    GLuint program = 0, buffer = 0, textures[3] = {};
    GLenum formats[3] = {};
    uint32_t widths[3] = {}, heights[3] = {}, offsets[3] = {};
    int planes = 0;
    // Needs a current OpenGL context, as does the destructor. Everything that can be made once is
    // made here, so that frame() is left with uploads and one draw.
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
        // Takes effect only at linking, so it has to come before glLinkProgram; frame() relies on
        // p being attribute 0.
        glBindAttribLocation(program, 0, "p");
        glLinkProgram(program);
        // The shaders are still attached, so OpenGL only marks them here and frees them together
        // with the program.
        glDeleteShader(vs);
        glDeleteShader(fs);
        // Corners in triangle strip order: bottom left, bottom right, top left, top right.
        const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        // Bytes in the Y plane, from which the chroma offsets follow. For I420 at 1920x1080 it is
        // 2073600, so U starts there and V starts at 2073600 + 518400 = 2592000.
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
            // I444 keeps its chroma at full size, so each plane takes luma bytes and the third
            // starts at 2 * luma.
            planes = 3;
            set(0, GL_RED, w, h, 0);
            set(1, GL_RED, w, h, luma);
            set(2, GL_RED, w, h, 2 * luma);
        }
        // glUniform1i writes to the program in use, so this comes first. The sampler values are
        // texture unit numbers and must match the GL_TEXTURE0 + i order in frame().
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "a"), 0);
        glUniform1i(glGetUniformLocation(program, "b"), 1);
        glUniform1i(glGetUniformLocation(program, "c"), 2);
        glUniform1i(glGetUniformLocation(program, "nv"), format == ZVK_COLOR_NV12);
    }
    // Reserves the storage of plane i without data; frame() then only overwrites it. offset is in
    // bytes from the start of the image.
    void set(int i, GLenum f, uint32_t w, uint32_t h, uint32_t offset) {
        formats[i] = f;
        widths[i] = w;
        heights[i] = h;
        offsets[i] = offset;
        glGenTextures(1, &textures[i]);
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // The default minifying filter expects mipmaps, and with level 0 alone the texture would
        // be incomplete and would not sample properly.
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
    // Draws into whichever framebuffer is bound. The state is set anew each time because the other
    // two renderers draw in the same context between batches. image must hold every plane, tightly
    // packed.
    void frame(const uint8_t *image, uint32_t w, uint32_t h) {
        glViewport(0, 0, GLsizei(w), GLsizei(h));
        glUseProgram(program);
        // Rows have no padding, while OpenGL's default assumes that each starts on a multiple of 4
        // bytes.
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

// A client session without its threads over a VUD pair on loopback: the benchmark commits the
// frames into stream 0's queue itself, as the video thread would.
struct Client {
    // ok becomes true only once a session exists. An early return from the constructor still leads
    // to the destructor, which gives back what was made up to then.
    VobrinInstance *in = nullptr;
    vud_transport *host = nullptr;
    bool ok = false;
    Client() {
        VobrinConfig vc = {0, 0, 0};
        if (VobrinInit(0x50001, &vc, R"({"ssHost": "127.0.0.1", "ssPort": 9})", &in) != VOBRIN_OK)
            return;
        sockaddr_in6 ha, ca;
        int hs = udp_loopback_socket(&ha, false), cs = udp_loopback_socket(&ca, false);
        const char fp[] = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
        vud_transport *client = nullptr;
        if (hs < 0 || cs < 0 || vud_create(hs, &ca, nullptr, "h", fp, VUD_ROLE_HOST, &host) != 0 ||
            vud_create(cs, &ha, nullptr, "c", fp, VUD_ROLE_CLIENT, &client) != 0)
            return;
        // This is a global switch and has to be off before client_on_connected sets up the
        // session. With a video thread running, the benchmark would not be the only one filling
        // the queue.
        client_session_threads = false;
        ZVK_RWLockWrite(in->client_lock);
        // No connect call was made, so the instance is put into the connecting state by hand
        // before the connection is handed over.
        in->client_state = CLIENT_CONNECTING;
        ZVK_RWLockUnlock(in->client_lock);
        client_on_connected(nullptr, conn_create(VOBRIN_PROTO_VUD, client), in);
        ok = in->client != nullptr;
    }
    // The instance goes first, with its end of the pair; the host transport was never wrapped in a
    // connection and is destroyed directly.
    ~Client() {
        VobrinDestroy(in);
        vud_destroy(host);
    }
    // Valid only when ok is true, as it dereferences in->client.
    client_stream &stream() const { return in->client->streams[0]; }
    // Commits a frame of the picture; a slot filled once keeps its bytes, so only the first
    // frames copy.
    void commit(uint32_t format, uint32_t w, uint32_t h, const std::vector<uint8_t> &image,
                int filled) {
        // A slot holds a VobrinFrame header with the pixels directly behind it. If none can be
        // reserved, nothing is committed.
        auto *slot = static_cast<VobrinFrame *>(ZVK_QueueReserve(stream().frames));
        if (slot == nullptr) return;
        // filled is the number of commits already made for the current picture. main restarts it
        // at 0 for each row of the table, so a new size or format is written into the slots
        // afresh.
        if (filled < int(CLIENT_FRAME_SLOTS)) {
            *slot = {format, uint32_t(image.size()), w, h, w, h};
            memcpy(slot + 1, image.data(), image.size());
        }
        // The length covers header and pixels even when neither was rewritten this time.
        ZVK_QueueCommit(stream().frames, sizeof(VobrinFrame) + image.size());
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
    // The loop below advances by whole batches: 1000 frames make 20 batches of 50, a smoke run 2
    // of 2. A frame count that is no multiple of batch would be rounded up.
    const int frames = smoke ? 4 : 1000, batch = smoke ? 2 : 50;
    // Mesa's software rasteriser, as in the tests, so that figures compare across machines.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // The last argument, 0, keeps a value already in the environment. Both variables must be set
    // before the context is created, when Mesa chooses its driver.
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
    // One session serves all rows. Being declared after gl, it is destroyed before it, while the
    // context still exists.
    Client client;
    if (!client.ok) {
        fprintf(stderr, "render_bench: no client session\n");
        return 1;
    }
    printf("Video drawing on %s, %d frames each, medians per frame (targets: renderer <= 1.2 x "
           "reference, client call <= 1.1 x renderer)\n",
           reinterpret_cast<const char *>(glGetString(GL_RENDERER)), frames);
    printf("%-11s %10s %10s %10s %6s %6s %8s %8s %8s %8s\n", "picture", "ref ms", "rend ms",
           "client ms", "r/ref", "c/r", "allocs", "(rend)", "(client)", "realloc");
    for (const Row &row : rows) {
        // Three full planes for I444, otherwise one and a half: 6220800 or 3110400 bytes at 1080p.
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
        // Picture, row length and view are all the same size, so nothing is scaled and the work
        // matches that of the reference.
        d.row_length = d.width = d.view_width = row.w;
        d.rows = d.height = d.view_height = row.h;
        d.aspect = float(row.w) / float(row.h);
        const uint32_t fbo = target.framebuffer();
        // First frames make the objects; they are not measured.
        ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo);
        gfx_gl_finish();
        ref.frame(image.data(), row.w, row.h);
        // The client's renderer makes its objects at its first frame too.
        const uint32_t vobrin_format = row.format == ZVK_COLOR_NV12   ? VOBRIN_FORMAT_NV12
                                       : row.format == ZVK_COLOR_I420 ? VOBRIN_FORMAT_I420
                                                                      : VOBRIN_FORMAT_I444;
        VobrinClientSetDimensions(client.in, 0, int32_t(row.w), int32_t(row.h), 1.0f);
        int filled = 0;
        client.commit(vobrin_format, row.w, row.h, image, filled++);
        VobrinClientGLRenderFrame(client.in, 0, nullptr, nullptr, 0);
        gfx_gl_finish();
        // Read only after the first frames, which make these objects. The pointers are kept to the
        // end of the row, where the texture names are compared again.
        const gfx_gl *video = static_cast<const gfx_gl *>(r->video);
        const gfx_gl *client_video = static_cast<const gfx_gl *>(client.stream().renderer->video);
        if (client_video == nullptr) {
            fprintf(stderr, "render_bench: the client did not draw\n");
            return 1;
        }
        // The first three names are the renderer's, the last three the client's.
        uint32_t names[6];
        for (int i = 0; i < 3; i++) {
            names[i] = video->planes[i].texture;
            names[3 + i] = client_video->planes[i].texture;
        }
        std::vector<double> ref_ms, rend_ms, client_ms;
        // Room for every figure, so that the counted frames allocate nothing of the benchmark's.
        ref_ms.reserve(size_t(frames) + size_t(batch));
        rend_ms.reserve(size_t(frames) + size_t(batch));
        client_ms.reserve(size_t(frames) + size_t(batch));
        long ref_allocs = 0, rend_allocs = 0, client_allocs = 0;
        // Each pass runs one batch of the reference, one of the renderer and one of the client.
        // The counter is read outside the counted stretch and its difference added to the running
        // total.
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
            for (int i = 0; i < batch; i++) {
                // Every draw gets a newly committed frame. The commit stays outside both the clock
                // and the allocation count, which is why counting is switched per frame here and
                // not per batch.
                client.commit(vobrin_format, row.w, row.h, image, filled++);
                before = allocations();
                count(true);
                double t0 = now_ms();
                VobrinClientGLRenderFrame(client.in, 0, nullptr, nullptr, 0);
                gfx_gl_finish();
                client_ms.push_back(now_ms() - t0);
                count(false);
                client_allocs += allocations() - before;
            }
        }
        // Counts texture names that differ from those after the first frames, from 0 to 6 over
        // both renderers.
        int changed = 0;
        for (int i = 0; i < 3; i++) {
            changed += video->planes[i].texture != names[i];
            changed += client_video->planes[i].texture != names[3 + i];
        }
        const double a = median(ref_ms), b = median(rend_ms), c = median(client_ms);
        char ra[24] = "n/a", rb[24] = "n/a", rc[24] = "n/a";
        // The figures are totals over all measured frames of the row, not per frame.
        if (COUNTS_ALLOCATIONS) {
            snprintf(ra, sizeof ra, "%ld", ref_allocs);
            snprintf(rb, sizeof rb, "%ld", rend_allocs);
            snprintf(rc, sizeof rc, "%ld", client_allocs);
        }
        printf("%-11s %10.2f %10.2f %10.2f %6.2f %6.2f %8s %8s %8s %8d\n", row.name, a, b, c,
               a > 0 ? b / a : 0, b > 0 ? c / b : 0, ra, rb, rc, changed);
        // Only the renderer needs an explicit call; ref and target are released at the end of the
        // loop body, and the client carries on into the next row.
        ZVK_RendererDestroy(&r);
    }
    return 0;
}
