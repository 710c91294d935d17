#pragma once
// The main display's id and bounds. Here the main display is the default screen of the process's
// X display ($DISPLAY): its id is the screen number + 1, so that 0 still means no display.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CGDirectDisplayID;
typedef double CGFloat;

typedef struct CGPoint {
    CGFloat x;
    CGFloat y;
} CGPoint;

typedef struct CGSize {
    CGFloat width;
    CGFloat height;
} CGSize;

typedef struct CGRect {
    CGPoint origin;
    CGSize size;
} CGRect;

// 0 when no display can be opened.
CGDirectDisplayID CGMainDisplayID(void);
// The screen's rectangle in global coordinates (origin 0, 0); all zero for an id that names no
// screen or when no display can be opened.
CGRect CGDisplayBounds(CGDirectDisplayID display);

// Test seam, never exported: the X display to open instead of $DISPLAY (NULL restores it).
void vobrin_cg_set_display(const char *name);

#ifdef __cplusplus
}
#endif
