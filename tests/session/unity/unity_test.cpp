// The Unity plug-in against a fake Unity, with VobrinHostGLSubmitFrame replaced by a recorder
// (this program links the plug-in alone, not the session library).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "include/vobrin.h"
#include "session/media/sdk_log_lines.h"
#include "session/unity/unity.h"
#include "session/unity/fake_unity.h"

namespace {

struct Submit {
    VobrinInstance *host;
    uint32_t stream;
    uint32_t texture;
    bool operator==(const Submit &o) const {
        return host == o.host && stream == o.stream && texture == o.texture;
    }
};

std::mutex g_submits_mutex;
std::vector<Submit> g_submits;

std::vector<Submit> take_submits() {
    std::lock_guard<std::mutex> lock(g_submits_mutex);
    return std::move(g_submits);
}

VobrinInstance *fake_host(uintptr_t n) {
    return reinterpret_cast<VobrinInstance *>(n * 0x1000);
}

void *tex(uintptr_t name) {
    return reinterpret_cast<void *>(name);
}

void render_event(int id) {
    UnityGetRenderEventFunction()(id);
}

const std::string kRendererLine =
    "* OnGraphicsDeviceEvent/kUnityGfxDeviceEventInitialize[125] = -38000";

// Each test starts and ends without a plug-in state.
class Unity : public ::testing::Test {
  protected:
    void SetUp() override { take_submits(); }
    void TearDown() override {
        UnityPluginUnload();
        take_submits();
    }
};

} // namespace

// The recorder standing in for the session library's call.
extern "C" int32_t VobrinHostGLSubmitFrame(VobrinInstance *instance, uint32_t stream,
                                           uint32_t texture) {
    std::lock_guard<std::mutex> lock(g_submits_mutex);
    g_submits.push_back({instance, stream, texture});
    return -7000;
}

TEST_F(Unity, EveryRenderEventSubmitsTheStoredPairOnStreamZero) {
    FakeUnity unity(kUnityGfxRendererOpenGLCore);
    SdkLogLines log;
    UnityPluginLoad(&unity.registry);
    ASSERT_EQ(unity.registered.size(), 1u);
    EXPECT_TRUE(log.take_errors().empty());
    UnitySubmitFrame(fake_host(1), tex(5));
    for (int id : {0, 1, -1, 12345}) {
        render_event(id);
        EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 5}})) << "event " << id;
    }
    // A later pair replaces the first.
    UnitySubmitFrame(fake_host(2), tex(9));
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(2), 0, 9}}));
}

// Each of the OpenGL family arms; anything else, Metal included, logs the renderer line.
TEST_F(Unity, RenderersOfTheOpenGLFamilyAlone) {
    const struct {
        int renderer;
        bool armed;
    } cases[] = {{8, true},  {11, true}, {17, true}, {16, false},
                 {0, false}, {4, false}, {18, false}};
    for (const auto &c : cases) {
        FakeUnity unity(c.renderer);
        SdkLogLines log;
        UnityPluginLoad(&unity.registry);
        UnitySubmitFrame(fake_host(1), tex(5));
        render_event(0);
        EXPECT_EQ(take_submits().size(), c.armed ? 1u : 0u) << "renderer " << c.renderer;
        std::vector<SdkLogLine> lines = log.take();
        if (c.armed) {
            EXPECT_TRUE(lines.empty()) << "renderer " << c.renderer;
        } else {
            ASSERT_EQ(lines.size(), 1u) << "renderer " << c.renderer;
            EXPECT_EQ(lines[0].level, 105u);
            EXPECT_EQ(lines[0].text, kRendererLine);
        }
        UnityPluginUnload();
    }
}

TEST_F(Unity, UnderMetalNothingIsStoredUntilAnOpenGLDeviceInitializes) {
    FakeUnity unity(kUnityGfxRendererMetal);
    SdkLogLines log;
    UnityPluginLoad(&unity.registry);
    EXPECT_EQ(log.take_errors(), std::vector<std::string>{kRendererLine});
    UnitySubmitFrame(fake_host(1), tex(5)); // stores nothing while disarmed
    unity.set_renderer(kUnityGfxRendererOpenGLCore);
    ASSERT_TRUE(unity.fire(kUnityGfxDeviceEventInitialize));
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    UnitySubmitFrame(fake_host(1), tex(5));
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 5}}));
    EXPECT_TRUE(log.take_errors().empty());
    // A device initialize under a refused renderer logs again and leaves the plug-in armed.
    unity.set_renderer(kUnityGfxRendererMetal);
    ASSERT_TRUE(unity.fire(kUnityGfxDeviceEventInitialize));
    EXPECT_EQ(log.take_errors(), std::vector<std::string>{kRendererLine});
    render_event(0);
    EXPECT_EQ(take_submits().size(), 1u);
}

TEST_F(Unity, AShutdownStopsSubmissionsAndAnInitializeResumesThePair) {
    FakeUnity unity(kUnityGfxRendererOpenGLES30);
    UnityPluginLoad(&unity.registry);
    UnitySubmitFrame(fake_host(1), tex(5));
    ASSERT_TRUE(unity.fire(kUnityGfxDeviceEventShutdown));
    render_event(0);
    UnitySubmitFrame(fake_host(2), tex(6)); // disarmed: not stored
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    for (int other : {2, 3, -1})
        ASSERT_TRUE(unity.fire(other)); // ignored
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    ASSERT_TRUE(unity.fire(kUnityGfxDeviceEventInitialize));
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 5}}));
}

TEST_F(Unity, ASecondLoadReplacesTheStateAndForgetsThePair) {
    FakeUnity unity;
    UnityPluginLoad(&unity.registry);
    UnitySubmitFrame(fake_host(1), tex(5));
    UnityPluginLoad(&unity.registry);
    EXPECT_EQ(unity.registered.size(), 2u);
    ASSERT_EQ(unity.unregistered.size(), 1u);
    EXPECT_EQ(unity.unregistered[0], unity.registered[0]);
    EXPECT_NE(unity.callback, nullptr); // registered again after the unregistration
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    UnitySubmitFrame(fake_host(1), tex(7));
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 7}}));
}

TEST_F(Unity, UnloadUnregistersAndEndsEverything) {
    FakeUnity unity;
    UnityPluginLoad(&unity.registry);
    UnitySubmitFrame(fake_host(1), tex(5));
    UnityPluginUnload();
    ASSERT_EQ(unity.unregistered.size(), 1u);
    EXPECT_EQ(unity.unregistered[0], unity.registered[0]);
    EXPECT_EQ(unity.callback, nullptr);
    render_event(0);
    UnitySubmitFrame(fake_host(1), tex(5));
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    UnityPluginUnload(); // a second unload does nothing
    EXPECT_EQ(unity.unregistered.size(), 1u);
}

TEST_F(Unity, NothingIsSubmittedBeforeASubmitOrForAZeroTextureOrHost) {
    FakeUnity unity;
    render_event(0);                        // no plug-in state at all
    UnitySubmitFrame(fake_host(1), tex(5)); // no state: not stored
    UnityPluginLoad(&unity.registry);
    render_event(0);
    UnitySubmitFrame(fake_host(1), tex(0));
    render_event(0);
    UnitySubmitFrame(nullptr, tex(5));
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
}

// The plug-in would call through a missing graphics interface; it stays loaded and disarmed,
// with nothing registered, until an unload.
TEST_F(Unity, ARegistryWithoutTheGraphicsInterfaceLeavesItDisarmed) {
    for (bool null_registry : {false, true}) {
        FakeUnity unity(kUnityGfxRendererOpenGLCore, false);
        SdkLogLines log;
        UnityPluginLoad(null_registry ? nullptr : &unity.registry);
        EXPECT_TRUE(unity.registered.empty());
        UnitySubmitFrame(fake_host(1), tex(5));
        render_event(0);
        EXPECT_TRUE(take_submits().empty());
        UnityPluginUnload();
        EXPECT_TRUE(unity.unregistered.empty());
        EXPECT_TRUE(log.take().empty());
    }
}

// An instance's destruction clears a pair that names it, and only such a pair.
TEST_F(Unity, ForgettingAnInstanceClearsOnlyItsPair) {
    FakeUnity unity;
    unity_forget_instance(fake_host(1)); // without a state: nothing
    UnityPluginLoad(&unity.registry);
    UnitySubmitFrame(fake_host(1), tex(5));
    unity_forget_instance(fake_host(2));
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 5}}));
    unity_forget_instance(fake_host(1));
    render_event(0);
    EXPECT_TRUE(take_submits().empty());
    UnitySubmitFrame(fake_host(1), tex(6)); // a new pair is stored again
    render_event(0);
    EXPECT_EQ(take_submits(), (std::vector<Submit>{{fake_host(1), 0, 6}}));
}

// Unity's render thread fires events while the script thread alternates two pairs: every submit
// carries one whole pair.
TEST_F(Unity, RenderEventsNeverMixTwoPairs) {
    FakeUnity unity;
    UnityPluginLoad(&unity.registry);
    const Submit a{fake_host(1), 0, 11}, b{fake_host(2), 0, 22};
    UnitySubmitFrame(a.host, tex(a.texture));
    std::atomic<bool> done{false};
    std::thread script([&] {
        for (int i = 0; i < 20000; i++) {
            const Submit &p = (i % 2 == 0) ? b : a;
            UnitySubmitFrame(p.host, tex(p.texture));
        }
        done = true;
    });
    std::thread render([&] {
        VobrinRenderEventFunc fn = UnityGetRenderEventFunction();
        for (int i = 0; i < 20000 || !done; i++)
            fn(i);
    });
    script.join();
    render.join();
    std::vector<Submit> seen = take_submits();
    EXPECT_GE(seen.size(), 20000u);
    size_t as = 0, bs = 0;
    for (const Submit &s : seen) {
        ASSERT_TRUE(s == a || s == b) << s.host << " " << s.texture;
        (s == a ? as : bs)++;
    }
    EXPECT_EQ(as + bs, seen.size());
}

// An application (or Unity) finds the four entry points by name in the shared library.
TEST(UnityExports, TheFourNamesAreInTheSharedLibrary) {
    void *lib = dlopen(VOBRIN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"UnityPluginLoad", "UnityPluginUnload", "UnitySubmitFrame",
                             "UnityGetRenderEventFunction"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    auto get =
        reinterpret_cast<VobrinRenderEventFunc (*)()>(dlsym(lib, "UnityGetRenderEventFunction"));
    ASSERT_NE(get, nullptr);
    EXPECT_NE(get(), nullptr);
    // Left loaded: what its initialisers allocated stays reachable for the leak check.
}
