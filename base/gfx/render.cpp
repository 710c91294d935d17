/*
 * Dispatches drawing to the graphics API asked for, through two tables of functions indexed by
 * that API. Draws and texture uploads go through render_create_api first, which keeps the current
 * video and UI renderers when API and device are unchanged and otherwise destroys them with all UI
 * textures before making new ones. Saving and restoring graphics state uses the tables alone,
 * without a renderer. The letterbox calculation at the end is independent of all this.
 */
#include "base/gfx/render.h"

#include <math.h>
#include <stdint.h>

#include "base/gfx/gfx_gl.h"
#include "base/gfx/gfx_gl_ui.h"
#include "base/gfx/gfx_metal.h"
#include "base/gfx/gfx_metal_ui.h"
#include "base/log.h"
#include "base/memory.h"

const gfx_video_ops gfx_video_table[ZVK_GFX_COUNT] = {
    {},
    {gfx_gl_create, gfx_gl_destroy, gfx_gl_render, gfx_gl_get_state, gfx_gl_set_state,
     gfx_gl_free_state},
    {},
    {},
    {gfx_metal_create, gfx_metal_destroy, gfx_metal_render, gfx_metal_get_state,
     gfx_metal_set_state, gfx_metal_free_state},
};

const gfx_ui_ops gfx_ui_table[ZVK_GFX_COUNT] = {
    {},
    {gfx_gl_ui_create, gfx_gl_ui_destroy, gfx_gl_ui_render, gfx_gl_ui_create_texture,
     gfx_gl_ui_destroy_texture},
    {},
    {},
    {gfx_metal_ui_create, gfx_metal_ui_destroy, gfx_metal_ui_render, gfx_metal_ui_create_texture,
     gfx_metal_ui_destroy_texture},
};

static bool has_rows(ZVK_GFX api) {
    // The bound comes first, as api is a plain integer from the caller and indexes the tables. An
    // API counts only with both rows present.
    return api < ZVK_GFX_COUNT && gfx_video_table[api].create != nullptr &&
           gfx_ui_table[api].create != nullptr;
}

ZVK_Renderer *ZVK_RendererCreate(void) {
    auto *r = static_cast<ZVK_Renderer *>(ZVK_Alloc(1, sizeof(ZVK_Renderer)));
    r->textures = ZVK_HashMapCreate(0);
    return r;
}

void ZVK_RendererDestroy(ZVK_Renderer **renderer) {
    if (renderer == nullptr || *renderer == nullptr) return;
    // Before the map goes, because the UI textures are found through it.
    render_destroy_api(*renderer);
    ZVK_HashMapDestroy(&(*renderer)->textures, nullptr);
    ZVK_Free(*renderer);
    *renderer = nullptr;
}

void render_destroy_api(ZVK_Renderer *r) {
    if (r->api == ZVK_GFX_NONE) return;
    const gfx_video_ops &video = gfx_video_table[r->api];
    const gfx_ui_ops &ui = gfx_ui_table[r->api];
    if (r->video) video.destroy(&r->video);
    if (r->ui) ui.destroy(&r->ui);
    // Take the first key each time: removal leaves the cursor of a walk in place, but a fresh
    // walk needs no reasoning about holes.
    for (;;) {
        ZVK_HashMapCursor cursor = {};
        uint64_t key = 0;
        if (!ZVK_HashMapNextIntKey(r->textures, &cursor, &key)) break;
        // Each pass takes one key out, so the loop ends once the map is empty.
        void *texture = ZVK_HashMapRemoveInt(r->textures, key);
        if (texture) ui.destroy_texture(&texture);
    }
    r->api = ZVK_GFX_NONE;
    r->device = nullptr;
}

bool render_create_api(ZVK_Renderer *r, ZVK_GFX api, void *device) {
    if (api != r->api || device != r->device) render_destroy_api(r);
    if (r->video && r->ui) return true;
    // So a call with ZVK_GFX_NONE only tears down what existed.
    if (api == ZVK_GFX_NONE) return false;
    if (!has_rows(api)) {
        ZVK_Log("render_create_api", "ZVK_GFX %d is unsupported", static_cast<int>(api));
        return false;
    }
    // Set before the objects are made: render_destroy_api does nothing while api is ZVK_GFX_NONE,
    // so a half that succeeded would otherwise be left behind when the other fails.
    r->api = api;
    r->device = device;
    r->video = gfx_video_table[api].create(device);
    r->ui = gfx_ui_table[api].create(device);
    if (r->video && r->ui) return true;
    render_destroy_api(r);
    return false;
}

bool ZVK_RendererDrawQuad(ZVK_Renderer *r, ZVK_GFX api, void *device, void *context,
                          const void *image, const ZVK_RenderDesc *desc, const void *destination) {
    if (r == nullptr || desc == nullptr || !render_create_api(r, api, device)) return false;
    return gfx_video_table[api].render(r->video, device, context, image, desc, destination);
}

bool ZVK_RendererDrawUI(ZVK_Renderer *r, ZVK_GFX api, void *device, void *context,
                        const ZVK_DrawData *data, const void *destination) {
    if (r == nullptr || data == nullptr || !render_create_api(r, api, device)) return false;
    return gfx_ui_table[api].render(r->ui, device, context, data, r->textures, destination);
}

void *ZVK_RendererSetUITexture(ZVK_Renderer *r, ZVK_GFX api, void *device, void *context,
                               uint32_t id, const uint8_t *rgba, uint32_t width, uint32_t height) {
    (void)context;
    // Has to precede the map access, since a changed API or device empties the map and destroys
    // its handles.
    if (r == nullptr || !render_create_api(r, api, device)) return nullptr;
    const gfx_ui_ops &ui = gfx_ui_table[api];
    // The old texture goes first, so if the new one cannot be made the id is left without any.
    void *old = ZVK_HashMapRemoveInt(r->textures, id);
    if (old) ui.destroy_texture(&old);
    if (rgba == nullptr) return nullptr;
    void *texture = ui.create_texture(device, rgba, width, height);
    if (texture) ZVK_HashMapSetInt(r->textures, id, texture);
    return texture;
}

void *ZVK_RendererGetUITexture(ZVK_Renderer *r, uint32_t id) {
    return r ? ZVK_HashMapGetInt(r->textures, id) : nullptr;
}

uint32_t ZVK_GetAvailableGFX(ZVK_GFX *apis) {
    uint32_t n = 0;
    for (ZVK_GFX api = 0; api < ZVK_GFX_COUNT; api++)
        if (has_rows(api)) apis[n++] = api;
    return n;
}

ZVK_GFXState *ZVK_GFXSaveState(ZVK_GFX api, void *device, void *context) {
    if (!has_rows(api)) return nullptr;
    auto *state = static_cast<ZVK_GFXState *>(ZVK_Alloc(1, sizeof(ZVK_GFXState)));
    state->api = api;
    state->snapshot = gfx_video_table[api].get_state(device, context);
    return state;
}

void ZVK_GFXRestoreState(ZVK_GFX api, void *device, void *context, ZVK_GFXState *state) {
    // A snapshot goes back only to the API it was taken from, since it was made by that row's
    // get_state.
    if (state == nullptr || state->snapshot == nullptr || state->api != api || !has_rows(api))
        return;
    gfx_video_table[api].set_state(device, context, state->snapshot);
}

void ZVK_GFXFreeState(ZVK_GFXState **state) {
    if (state == nullptr || *state == nullptr) return;
    if ((*state)->snapshot && has_rows((*state)->api))
        gfx_video_table[(*state)->api].free_state(&(*state)->snapshot);
    ZVK_Free(*state);
    *state = nullptr;
}

ZVK_RenderRect render_letterbox(uint32_t width, uint32_t height, uint32_t view_width,
                                uint32_t view_height, float aspect, float scale) {
    ZVK_RenderRect rect = {0, 0, 0, 0};
    if (!isfinite(aspect) || !(aspect > 0.0f)) return rect;
    const float vw = static_cast<float>(view_width), vh = static_cast<float>(view_height);
    // h serves only the test below; the final height always follows from the width and the aspect.
    long w = lrintf(static_cast<float>(width) * scale);
    long h = lrintf(static_cast<float>(height) * scale);
    // Compared unsigned, so that a size of 0 (scale 0) counts as too large and fits the view.
    if (static_cast<uint32_t>(static_cast<unsigned long>(w) - 1) >= view_width ||
        static_cast<uint32_t>(static_cast<unsigned long>(h) - 1) >= view_height)
        w = view_width;
    // Example: 1920 x 1080 at scale 0 in a 1280 x 800 view with aspect 16/9. w is 0, w - 1 wraps
    // to the largest value, w becomes 1280, dh 720 and top 40.
    float dw = static_cast<float>(w);
    float dh = roundf(dw / aspect);
    if (dw > vw) {
        dh = roundf(vw / aspect);
        dw = vw;
    }
    // Too tall at this width, so the height decides: aspect 0.5 in a 1280 x 800 view gives 1280 x
    // 2560 first, then 400 x 800 with left 440.
    if (dh > vh) {
        dw = roundf(aspect * vh);
        dh = vh;
    }
    rect.width = dw;
    rect.height = dh;
    rect.left = roundf((vw - dw) * 0.5f);
    rect.top = roundf((vh - dh) * 0.5f);
    return rect;
}
