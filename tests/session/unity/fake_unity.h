#pragma once
// Unity played for the plug-in: a registry that answers only the graphics interface's GUID (or
// nothing at all), and a graphics interface with a settable renderer that records registrations.
// Device events are fired through the callback the plug-in registered.
#include <mutex>
#include <vector>

#include "Unity/IUnityGraphics.h"
#include "include/vobrin.h"

class FakeUnity {
  public:
    explicit FakeUnity(int renderer = kUnityGfxRendererOpenGLCore, bool has_graphics = true) {
        self() = this;
        renderer_ = renderer;
        has_graphics_ = has_graphics;
        registry.GetInterface = [](UnityInterfaceGUID) -> IUnityInterface * { return nullptr; };
        registry.RegisterInterface = [](UnityInterfaceGUID, IUnityInterface *) {};
        registry.GetInterfaceSplit = [](uint64_t high, uint64_t low) -> IUnityInterface * {
            FakeUnity *u = self();
            if (!u->has_graphics_ || high != 0x7CBA0A9CA4DDB544ull || low != 0x8C5AD4926EB17B11ull)
                return nullptr;
            return reinterpret_cast<IUnityInterface *>(&u->graphics);
        };
        registry.RegisterInterfaceSplit = [](uint64_t, uint64_t, IUnityInterface *) {};
        graphics.GetRenderer = [] { return self()->renderer_; };
        graphics.RegisterDeviceEventCallback = [](IUnityGraphicsDeviceEventCallback cb) {
            std::lock_guard<std::mutex> lock(self()->mutex_);
            self()->registered.push_back(cb);
            self()->callback = cb;
        };
        graphics.UnregisterDeviceEventCallback = [](IUnityGraphicsDeviceEventCallback cb) {
            std::lock_guard<std::mutex> lock(self()->mutex_);
            self()->unregistered.push_back(cb);
            if (self()->callback == cb) self()->callback = nullptr;
        };
        graphics.ReserveEventIDRange = [](int) { return 0; };
    }
    // Unity unloads its plug-ins before its interfaces go.
    ~FakeUnity() {
        UnityPluginUnload();
        if (self() == this) self() = nullptr;
    }
    FakeUnity(const FakeUnity &) = delete;
    FakeUnity &operator=(const FakeUnity &) = delete;

    void set_renderer(int renderer) { renderer_ = renderer; }
    // A device event, as Unity fires it; false when nothing is registered.
    bool fire(int event_type) {
        IUnityGraphicsDeviceEventCallback cb = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cb = callback;
        }
        if (cb == nullptr) return false;
        cb(event_type);
        return true;
    }

    IUnityInterfaces registry{};
    IUnityGraphics graphics{};
    IUnityGraphicsDeviceEventCallback callback = nullptr;
    std::vector<IUnityGraphicsDeviceEventCallback> registered, unregistered;

  private:
    // The tables hold plain function pointers: the one fake in use is reached through here.
    static FakeUnity *&self() {
        static FakeUnity *current = nullptr;
        return current;
    }
    std::mutex mutex_;
    int renderer_ = kUnityGfxRendererOpenGLCore;
    bool has_graphics_ = true;
};
