#pragma once
// What the stand-in's render passes recorded, and its failure seams, for tests. Objects appear by
// identity only (not retained): compare them while the test still holds them.
#include <stdint.h>

#include <vector>

#include "Metal/Metal.h"

enum { mtl_slots = 8 }; // buffer, texture and sampler indices the stand-in records

struct mtl_draw_info {
    const void *pipeline;
    MTLViewport viewport;
    bool scissored;
    MTLScissorRect scissor;
    const void *vertex_buffers[mtl_slots];
    NSUInteger vertex_offsets[mtl_slots];
    std::vector<uint8_t> vertex_bytes[mtl_slots];
    const void *fragment_textures[mtl_slots];
    const void *fragment_samplers[mtl_slots];
    NSUInteger sampler_filters[mtl_slots]; // the bound sampler's magnifying filter
    std::vector<uint8_t> fragment_bytes[mtl_slots];
    NSUInteger primitive, index_count, index_type;
    const void *index_buffer;
    NSUInteger index_offset;
    bool executed; // run on the CPU (the video shader's interface)
};

struct mtl_pass_info {
    const void *target;
    NSUInteger load_action, store_action;
    MTLClearColor clear_color;
    std::vector<mtl_draw_info> draws;
};

// The passes committed since the last call, in commit order.
std::vector<mtl_pass_info> mtl_take_passes(void);
// The next library made from source fails with this error description, or (warning) is made and
// comes with an error of this description.
void mtl_fail_next_library(const char *description);
void mtl_warn_next_library(const char *description);
// The next pipeline state fails with this error description.
void mtl_fail_next_pipeline(const char *description);
