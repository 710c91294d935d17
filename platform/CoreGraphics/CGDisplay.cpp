#include "CoreGraphics/CGDisplay.h"

#include <X11/Xlib.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
bool g_overridden = false;
std::string g_display_name;

// A connection of its own for each question: the answers are rare and any thread may ask.
Display *open_display() {
    std::string name;
    bool overridden;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        overridden = g_overridden;
        name = g_display_name;
    }
    return XOpenDisplay(overridden ? name.c_str() : nullptr);
}

} // namespace

CGDirectDisplayID CGMainDisplayID(void) {
    Display *dpy = open_display();
    if (dpy == nullptr) return 0;
    CGDirectDisplayID id = static_cast<CGDirectDisplayID>(DefaultScreen(dpy)) + 1;
    XCloseDisplay(dpy);
    return id;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    CGRect rect;
    memset(&rect, 0, sizeof rect);
    if (display == 0) return rect;
    Display *dpy = open_display();
    if (dpy == nullptr) return rect;
    int screen = static_cast<int>(display - 1);
    if (display - 1 < static_cast<CGDirectDisplayID>(ScreenCount(dpy))) {
        rect.size.width = DisplayWidth(dpy, screen);
        rect.size.height = DisplayHeight(dpy, screen);
    }
    XCloseDisplay(dpy);
    return rect;
}

void vobrin_cg_set_display(const char *name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_overridden = name != nullptr;
    g_display_name = name != nullptr ? name : "";
}
