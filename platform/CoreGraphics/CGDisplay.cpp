/*
 * Answers display queries from a synthetic display if there is one, and otherwise from a
 * short-lived X connection. It also opens and closes tracked connections for other callers: Xlib's
 * error handlers are process-wide, so g_errors lists which connections belong here and on_error
 * records their failures instead of passing them on. Connections from vcg_open_display must be
 * closed with vcg_close_display to keep that list right. g_mutex guards the display name and
 * g_errors_mutex the list.
 */
#include "CoreGraphics/CGDisplay.h"
#include "CoreGraphics/cg_x11.h"

#include <X11/Xlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

std::mutex g_mutex;
bool g_overridden = false;
std::string g_display_name;

// X errors on our own connections are recorded for their callers; other clients of the
// process keep the handler they had.
std::mutex g_errors_mutex;
// An entry exists while opened is above 0. The failed flag stays set until vcg_take_error reads
// it.
struct connection_errors {
    int opened = 0; // a closed connection's address may come back before it is forgotten
    bool failed = false;
};
std::unordered_map<Display *, connection_errors> g_errors;
XErrorHandler g_previous_handler = nullptr;

// The lock ends with the inner block, so the previous handler runs without it and may itself call
// into this code.
int on_error(Display *dpy, XErrorEvent *event) {
    {
        std::lock_guard<std::mutex> lock(g_errors_mutex);
        auto it = g_errors.find(dpy);
        if (it != g_errors.end()) {
            it->second.failed = true;
            return 0;
        }
    }
    return g_previous_handler != nullptr ? g_previous_handler(dpy, event) : 0;
}

bool is_ours(Display *dpy) {
    std::lock_guard<std::mutex> lock(g_errors_mutex);
    return g_errors.count(dpy) != 0;
}

// Xlib ends the process when a server goes away unless both its I/O error handler and the
// connection's exit handler return.
XIOErrorHandler g_previous_io_handler = nullptr;
int on_io_error(Display *dpy) {
    // Returning lets Xlib go on to the connection's exit handler, which for our connections is
    // on_lost.
    if (is_ours(dpy) || g_previous_io_handler == nullptr) return 0;
    return g_previous_io_handler(dpy);
}
// Replaces Xlib's default exit handler, which would end the process. The flag must outlive the
// connection; callers that don't need it pass null.
void on_lost(Display *, void *lost) {
    if (lost != nullptr) static_cast<std::atomic<bool> *>(lost)->store(true);
}

} // namespace

std::string vcg_display_name(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_overridden ? g_display_name : std::string();
}

Display *vcg_open_display(const std::string &name, std::atomic<bool> *lost) {
    // A static initializer runs once even with concurrent callers. XInitThreads goes first because
    // Xlib wants it before its other calls, and installing the handlers twice would make on_error
    // its own predecessor.
    static const bool installed = [] {
        XInitThreads();
        g_previous_handler = XSetErrorHandler(on_error);
        g_previous_io_handler = XSetIOErrorHandler(on_io_error);
        return true;
    }();
    (void)installed;
    // A null name makes Xlib use the DISPLAY environment variable.
    Display *dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (dpy == nullptr) return nullptr;
    XSetIOErrorExitHandler(dpy, on_lost, lost);
    std::lock_guard<std::mutex> lock(g_errors_mutex);
    g_errors[dpy].opened++;
    return dpy;
}

void vcg_close_display(Display *dpy) {
    if (dpy == nullptr) return;
    // Closed without holding the lock, since XCloseDisplay can deliver pending errors to on_error,
    // which takes it. Another thread may get the same address in between: opened then goes from 1
    // to 2 and back to 1, and the new connection keeps its entry.
    XCloseDisplay(dpy);
    std::lock_guard<std::mutex> lock(g_errors_mutex);
    auto it = g_errors.find(dpy);
    if (it != g_errors.end() && --it->second.opened == 0) g_errors.erase(it);
}

// Reads and clears the flag, so each failure is reported once. X errors arrive asynchronously, so
// a caller must sync the connection first to learn about its latest requests.
bool vcg_take_error(Display *dpy) {
    std::lock_guard<std::mutex> lock(g_errors_mutex);
    auto it = g_errors.find(dpy);
    if (it == g_errors.end()) return false;
    bool failed = it->second.failed;
    it->second.failed = false;
    return failed;
}

namespace {

// A connection of its own for each question: the answers are rare and any thread may ask.
Display *open_display() {
    return vcg_open_display(vcg_display_name(), nullptr);
}

} // namespace

CGDirectDisplayID CGMainDisplayID(void) {
    size_t width, height;
    if (vcg_synthetic_display(&width, &height)) return 1;
    Display *dpy = open_display();
    if (dpy == nullptr) return 0;
    // Ids are the screen number plus 1, which leaves 0 to mean no display: screen 0 becomes id 1.
    CGDirectDisplayID id = static_cast<CGDirectDisplayID>(DefaultScreen(dpy)) + 1;
    vcg_close_display(dpy);
    return id;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    CGRect rect;
    memset(&rect, 0, sizeof rect);
    if (display == 0) return rect;
    size_t width, height;
    if (vcg_synthetic_display(&width, &height)) {
        if (display == 1) {
            rect.size.width = static_cast<CGFloat>(width);
            rect.size.height = static_cast<CGFloat>(height);
        }
        return rect;
    }
    Display *dpy = open_display();
    if (dpy == nullptr) return rect;
    int screen = static_cast<int>(display - 1);
    // Ids past the last screen keep the zero rectangle. The subtraction cannot wrap because 0 was
    // turned away above.
    if (display - 1 < static_cast<CGDirectDisplayID>(ScreenCount(dpy))) {
        rect.size.width = DisplayWidth(dpy, screen);
        rect.size.height = DisplayHeight(dpy, screen);
    }
    vcg_close_display(dpy);
    return rect;
}

// Affects connections opened from now on. Null removes the override, and the name is copied.
void vobrin_cg_set_display(const char *name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_overridden = name != nullptr;
    g_display_name = name != nullptr ? name : "";
}
