#pragma once
// The render-API switch: one renderer per drawing target of the application, holding the video
// and UI renderers (and the UI textures) of one graphics API and device, made on first use and
// made again when either changes. The rows of two tables, indexed by API, do the drawing.
#include <stdint.h>

#include "base/hashmap.h"

typedef uint32_t ZVK_GFX;
enum : ZVK_GFX {
    ZVK_GFX_NONE = 0,
    ZVK_GFX_OPENGL = 1,
    ZVK_GFX_METAL = 4,
    ZVK_GFX_COUNT = 5, // rows of the tables; 2 and 3 belong to other platforms' APIs
};

typedef uint32_t ZVK_ColorFormat;
enum : ZVK_ColorFormat {
    ZVK_COLOR_NONE = 0, // no new image: the last picture is drawn again
    ZVK_COLOR_RGBA = 1,
    ZVK_COLOR_NV12 = 2,
    ZVK_COLOR_I420 = 3,
    ZVK_COLOR_I444 = 4,
    ZVK_COLOR_NV16 = 5,
};

typedef uint32_t ZVK_Filter;
enum : ZVK_Filter {
    ZVK_FILTER_NEAREST = 1,
    ZVK_FILTER_LINEAR = 2, // and every value without a meaning of its own
    ZVK_FILTER_GAUSSIAN_SHARP = 3,
    ZVK_FILTER_GAUSSIAN_SOFT = 4,
};

typedef uint32_t ZVK_Effect;
enum : ZVK_Effect {
    ZVK_EFFECT_NONE = 0,
    ZVK_EFFECT_SCANLINES = 1,      // every other row darkened
    ZVK_EFFECT_SCANLINES_WIDE = 2, // every other pair of rows
};

// One frame. The image addresses the first plane; plane 1 begins row_length x rows bytes later.
typedef struct ZVK_RenderDesc {
    ZVK_ColorFormat format;
    ZVK_Filter filter;
    ZVK_Effect effect;
    uint32_t row_length; // pixels per stored row of the first plane (at least width)
    uint32_t rows;       // stored rows of the first plane (at least height)
    uint32_t width;      // visible picture
    uint32_t height;
    uint32_t view_width; // area of the destination drawn in
    uint32_t view_height;
    float aspect; // width / height as shown
    float scale;  // view pixels per picture pixel; 0 fits the view
} ZVK_RenderDesc;
static_assert(sizeof(ZVK_RenderDesc) == 44, "eleven 32-bit fields");

// UI geometry: indexed, textured, vertex-coloured triangles in display pixels (origin top left).
typedef struct ZVK_DrawVert {
    float x, y;
    float u, v;
    uint8_t r, g, b, a;
} ZVK_DrawVert;
static_assert(sizeof(ZVK_DrawVert) == 20, "20-byte vertices");

typedef struct ZVK_Cmd {
    float clip_left, clip_top, clip_right, clip_bottom;
    uint32_t texture_id; // 0: none
    uint32_t element_count;
    uint32_t index_offset;  // first index within the list's indices
    uint32_t vertex_offset; // added to the indices by renderers that honour it (not OpenGL's)
} ZVK_Cmd;
static_assert(sizeof(ZVK_Cmd) == 32, "32-byte commands");

typedef struct ZVK_CmdList {
    const ZVK_Cmd *commands;
    const ZVK_DrawVert *vertices;
    const uint16_t *indices;
    uint32_t command_count;
    uint32_t vertex_count;
    uint32_t index_count;
} ZVK_CmdList;

typedef struct ZVK_DrawData {
    float display_width, display_height;
    const ZVK_CmdList *lists;
    uint32_t list_count;
    uint32_t total_indices;
    uint32_t total_vertices;
    uint8_t clear; // clear the target to opaque black first
} ZVK_DrawData;

// A video renderer row. The destination is the address of a framebuffer name (OpenGL; NULL or 0
// for the bound one) or the texture drawn into (Metal); the context is the command queue
// (Metal) or unused.
typedef struct gfx_video_ops {
    void *(*create)(void *device);
    void (*destroy)(void **renderer);
    bool (*render)(void *renderer, void *device, void *context, const void *image,
                   const ZVK_RenderDesc *desc, const void *destination);
    void *(*get_state)(void *device, void *context);
    void (*set_state)(void *device, void *context, void *state);
    void (*free_state)(void **state);
} gfx_video_ops;

typedef struct gfx_ui_ops {
    void *(*create)(void *device);
    void (*destroy)(void **renderer);
    bool (*render)(void *renderer, void *device, void *context, const ZVK_DrawData *data,
                   ZVK_HashMap *textures, const void *destination);
    void *(*create_texture)(void *device, const uint8_t *rgba, uint32_t width, uint32_t height);
    void (*destroy_texture)(void **texture);
} gfx_ui_ops;

// Rows 0, 2 and 3 are empty, and so is every row whose API is not built; an API with an empty
// row is refused as unsupported.
extern const gfx_video_ops gfx_video_table[ZVK_GFX_COUNT];
extern const gfx_ui_ops gfx_ui_table[ZVK_GFX_COUNT];

typedef struct ZVK_Renderer {
    ZVK_GFX api;           // of the objects that exist now; 0 with none
    void *device;          // likewise; NULL with none
    ZVK_HashMap *textures; // texture id -> UI texture handle of the api's UI row
    void *video;
    void *ui; // exists exactly when video does
} ZVK_Renderer;

typedef struct ZVK_GFXState {
    ZVK_GFX api;
    void *snapshot;
} ZVK_GFXState;

ZVK_Renderer *ZVK_RendererCreate(void);
void ZVK_RendererDestroy(ZVK_Renderer **renderer);
bool ZVK_RendererDrawQuad(ZVK_Renderer *renderer, ZVK_GFX api, void *device, void *context,
                          const void *image, const ZVK_RenderDesc *desc, const void *destination);
bool ZVK_RendererDrawUI(ZVK_Renderer *renderer, ZVK_GFX api, void *device, void *context,
                        const ZVK_DrawData *data, const void *destination);
// Replaces the texture under id; with pixels NULL only removes it (and returns NULL).
void *ZVK_RendererSetUITexture(ZVK_Renderer *renderer, ZVK_GFX api, void *device, void *context,
                               uint32_t id, const uint8_t *rgba, uint32_t width, uint32_t height);
void *ZVK_RendererGetUITexture(ZVK_Renderer *renderer, uint32_t id);
// Writes the APIs whose rows exist into apis (room for two) and returns their number.
uint32_t ZVK_GetAvailableGFX(ZVK_GFX *apis);
// NULL for an API without a row.
ZVK_GFXState *ZVK_GFXSaveState(ZVK_GFX api, void *device, void *context);
void ZVK_GFXRestoreState(ZVK_GFX api, void *device, void *context, ZVK_GFXState *state);
void ZVK_GFXFreeState(ZVK_GFXState **state);

bool render_create_api(ZVK_Renderer *renderer, ZVK_GFX api, void *device);
void render_destroy_api(ZVK_Renderer *renderer);

// The letterboxed rectangle of a picture within its view, in view pixels from the view's top
// left. An aspect that is not finite and positive gives an empty rectangle.
typedef struct ZVK_RenderRect {
    float left, top, width, height;
} ZVK_RenderRect;
ZVK_RenderRect render_letterbox(uint32_t width, uint32_t height, uint32_t view_width,
                                uint32_t view_height, float aspect, float scale);
