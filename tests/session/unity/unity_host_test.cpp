// The Unity plug-in in a running game-mode host: Unity's render thread, with its OpenGL context
// current, fires one render event, and stream 0 copies the game's texture. The host's signalling
// service is a closed loopback port (its connection attempts fail in the background).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "fixtures/picture.h"
#include "include/vobrin.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "session/media/gl_source.h"
#include "session/unity/fake_unity.h"

namespace {

// A loopback TCP port that nothing listens on.
uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

TEST(UnityHost, ARenderEventMakesStreamZeroCopyTheGamesTexture) {
    VobrinConfig config{};
    config.upnp = 0;
    const std::string json = R"({"ssHost":"127.0.0.1","ssPort":)" + std::to_string(closed_port()) +
                             R"(,"ssInsecure":true})";
    VobrinInstance *inst = nullptr;
    ASSERT_EQ(VobrinInit(VobrinVersion(), &config, json.c_str(), &inst), 0);
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, "session"), 0);

    FakeUnity unity(kUnityGfxRendererOpenGLCore);
    UnityPluginLoad(&unity.registry);

    GLAppThread render; // Unity's render thread, the game's context current on it
    ASSERT_TRUE(render.ok());
    const uint32_t w = 48, h = 20;
    std::vector<uint8_t> picture(size_t(w) * h * 4);
    picture_rows(picture.data(), w, h, w * 4);
    GLuint texture = 0;
    std::vector<uint8_t> app_rows;
    render.run([&] {
        texture = gl_make_app_texture(w, h, picture.data());
        app_rows = gl_read_texture(texture, w, h);
    });
    ASSERT_NE(texture, 0u);

    frame_source *src = inst->host->streams[0].source;
    EXPECT_EQ(src->kind, uint32_t(FRAME_SOURCE_NONE));
    UnitySubmitFrame(inst, reinterpret_cast<void *>(uintptr_t(texture)));
    VobrinRenderEventFunc event = UnityGetRenderEventFunction();
    render.run([&] { event(1); });

    EXPECT_EQ(src->kind, uint32_t(FRAME_SOURCE_GL));
    ASSERT_NE(src->ctx, nullptr);
    auto *gl = static_cast<gl_source *>(src->ctx);
    ASSERT_EQ(gl->width, w);
    ASSERT_EQ(gl->height, h);
    const std::vector<uint8_t> copy = gl_read_shared(
        static_cast<CGLContextObj>(gl_source_get_device(src->ctx)->device), gl->copy_texture, w, h);
    EXPECT_EQ(copy, picture);                          // the picture's top row first
    EXPECT_EQ(copy, gl_rows_reversed(app_rows, w, h)); // the game's texture upside down

    // Destroyed, the instance is no longer reached by the stored pair.
    VobrinDestroy(inst);
    render.run([&] { event(1); });
    render.run([&] { glDeleteTextures(1, &texture); });
}
