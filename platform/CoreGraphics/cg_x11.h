#pragma once
// For the platform's own X clients (display streams, event posting): connections to the main
// display, the one CGMainDisplayID names.
#include <X11/Xlib.h>

#include <stddef.h>

#include <atomic>
#include <string>

// The name of the X display that is the main display ("" means $DISPLAY).
std::string vcg_display_name(void);
// A connection of the caller's own to that display, or NULL. A server that goes away does not end
// the process: lost is set (when given) and the connection stays unusable until closed.
Display *vcg_open_display(const std::string &name, std::atomic<bool> *lost);
// Closes a connection opened above.
void vcg_close_display(Display *dpy);
// True while a test's synthetic display stands in for X (CGDisplayStream.h); its size.
bool vcg_synthetic_display(size_t *width, size_t *height);
// True when a request on dpy failed since the last call (its error is not fatal here, as it is
// for other X clients of the process); clears the record.
bool vcg_take_error(Display *dpy);
