#pragma once
// Unity's native plug-in interfaces as the plug-in sees them: the interface registry Unity hands
// to UnityPluginLoad and the graphics interface taken from it. Unity calls through these tables
// by slot, so the slots stand in the order of Unity's published plug-in interface; a wrong order
// would compile and pass here and fail only inside Unity.
#include <stdint.h>

struct IUnityInterface;

struct UnityInterfaceGUID {
    uint64_t high;
    uint64_t low;
};

// The registry, in slot order: lookup and registration by a GUID passed by value, then the same
// with the GUID as its two halves.
struct IUnityInterfaces {
    IUnityInterface *(*GetInterface)(UnityInterfaceGUID guid);
    void (*RegisterInterface)(UnityInterfaceGUID guid, IUnityInterface *ptr);
    IUnityInterface *(*GetInterfaceSplit)(uint64_t guid_high, uint64_t guid_low);
    void (*RegisterInterfaceSplit)(uint64_t guid_high, uint64_t guid_low, IUnityInterface *ptr);
};

// Renderers as IUnityGraphics reports them: the OpenGL family the plug-in drives (Metal is 16).
enum : int {
    kUnityGfxRendererOpenGLES20 = 8,
    kUnityGfxRendererOpenGLES30 = 11,
    kUnityGfxRendererMetal = 16,
    kUnityGfxRendererOpenGLCore = 17,
};

enum : int {
    kUnityGfxDeviceEventInitialize = 0,
    kUnityGfxDeviceEventShutdown = 1,
};

typedef void (*IUnityGraphicsDeviceEventCallback)(int event_type);

// The graphics interface, in slot order.
struct IUnityGraphics {
    int (*GetRenderer)(void);
    void (*RegisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
    void (*UnregisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
    int (*ReserveEventIDRange)(int count);
};

// The graphics interface's GUID as its two halves.
constexpr uint64_t kUnityGraphicsGUIDHigh = 0x7CBA0A9CA4DDB544ull;
constexpr uint64_t kUnityGraphicsGUIDLow = 0x8C5AD4926EB17B11ull;
