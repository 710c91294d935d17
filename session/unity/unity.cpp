// The Unity plug-in's process-wide state. Every field of it, and the state's existence, is under
// one lock, which a render event holds while it submits: an unload cannot free what an event
// reads, and an instance's destruction, which clears the pair first, waits for a submit to it.
// Calls into Unity's graphics interface that may call back (registration) run without the lock.
#include "session/unity/unity.h"

#include "Unity/IUnityGraphics.h"
#include "base/memory.h"
#include "base/rwlock.h"
#include "peer/sdk_log.h"

namespace {

typedef void (*unity_render_fn)(VobrinInstance *host, uintptr_t texture);

struct unity_state {
    uint8_t armed;
    IUnityInterfaces *interfaces;
    IUnityGraphics *graphics;
    VobrinInstance *host;
    uintptr_t texture;
    unity_render_fn render_callback;
};

uint32_t g_unity_lock;
unity_state *g_unity; // under g_unity_lock

struct unity_guard {
    unity_guard() { ZVK_GlobalLock(&g_unity_lock); }
    ~unity_guard() { ZVK_GlobalUnlock(&g_unity_lock); }
    unity_guard(const unity_guard &) = delete;
    unity_guard &operator=(const unity_guard &) = delete;
};

void unity_render_submit(VobrinInstance *host, uintptr_t texture) {
    if (host != nullptr && texture != 0)
        (void)VobrinHostGLSubmitFrame(host, 0, static_cast<uint32_t>(texture));
}

// Under the lock.
void disarm(unity_state *s) {
    s->armed = 0;
    s->render_callback = nullptr;
}

// Under the lock.
void renderer_check(unity_state *s) {
    if (s->graphics == nullptr) return;
    const int renderer = s->graphics->GetRenderer();
    if (renderer == kUnityGfxRendererOpenGLES20 || renderer == kUnityGfxRendererOpenGLES30 ||
        renderer == kUnityGfxRendererOpenGLCore) {
        s->armed = 1;
        s->render_callback = unity_render_submit;
        return;
    }
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "OnGraphicsDeviceEvent",
            "kUnityGfxDeviceEventInitialize", 125, VOBRIN_ERR_UNITY_RENDERER);
}

void OnGraphicsDeviceEvent(int event_type) {
    unity_guard hold;
    if (g_unity == nullptr) return;
    if (event_type == kUnityGfxDeviceEventInitialize)
        renderer_check(g_unity);
    else if (event_type == kUnityGfxDeviceEventShutdown)
        disarm(g_unity);
}

// Takes the state out of reach of every other entry point, then lets it go.
void release_state() {
    unity_state *old = nullptr;
    {
        unity_guard hold;
        old = g_unity;
        g_unity = nullptr;
        if (old != nullptr) disarm(old);
    }
    if (old == nullptr) return;
    if (old->graphics != nullptr)
        old->graphics->UnregisterDeviceEventCallback(OnGraphicsDeviceEvent);
    ZVK_Free(old);
}

void unity_on_render_event(int /*event_id*/) {
    unity_guard hold;
    unity_state *s = g_unity;
    if (s == nullptr || s->armed == 0 || s->host == nullptr || s->texture == 0 ||
        s->render_callback == nullptr)
        return;
    s->render_callback(s->host, s->texture);
}

} // namespace

void unity_forget_instance(VobrinInstance *instance) {
    unity_guard hold;
    if (g_unity != nullptr && g_unity->host == instance) {
        g_unity->host = nullptr;
        g_unity->texture = 0;
    }
}

VOBRIN_EXPORT void UnityPluginLoad(IUnityInterfaces *interfaces) {
    release_state(); // a second load replaces the first
    auto *s = static_cast<unity_state *>(ZVK_Alloc(1, sizeof(unity_state)));
    s->interfaces = interfaces;
    // A registry without the graphics interface leaves the plug-in loaded and disarmed, with
    // nothing registered.
    if (interfaces != nullptr && interfaces->GetInterfaceSplit != nullptr)
        s->graphics = reinterpret_cast<IUnityGraphics *>(
            interfaces->GetInterfaceSplit(kUnityGraphicsGUIDHigh, kUnityGraphicsGUIDLow));
    if (s->graphics != nullptr) s->graphics->RegisterDeviceEventCallback(OnGraphicsDeviceEvent);
    unity_guard hold;
    g_unity = s;
    renderer_check(s);
}

VOBRIN_EXPORT void UnityPluginUnload(void) {
    release_state();
}

VOBRIN_EXPORT void UnitySubmitFrame(VobrinInstance *instance, void *texture) {
    unity_guard hold;
    if (g_unity == nullptr || g_unity->armed == 0) return;
    g_unity->host = instance;
    g_unity->texture = reinterpret_cast<uintptr_t>(texture);
}

VOBRIN_EXPORT VobrinRenderEventFunc UnityGetRenderEventFunction(void) {
    return unity_on_render_event;
}
