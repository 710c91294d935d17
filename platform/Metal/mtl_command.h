#pragma once
// For the stand-in's own frameworks: work that a command buffer runs at commit beside its blit
// copies (render passes), encoders opened on it, and the GPU's pending reads of a texture.
#include "Metal/mtl_texture.h"

struct mtl_gpu_work {
    virtual ~mtl_gpu_work() = default;
    // At commit, in the order the work was added.
    virtual void run() = 0;
    // Once, when the command buffer is waited for or freed after its commit: the GPU is done
    // with what the work read.
    virtual void completed() = 0;
};

// Hands work (owned from now on) to a command buffer that is not committed yet.
void mtl_command_buffer_add_work(id buffer, mtl_gpu_work *work);
// An encoder starts on a command buffer; aborts while another is encoding or after the commit.
void mtl_command_buffer_open_encoder(id buffer, objc_object *encoder, const char *call);
void mtl_command_buffer_close_encoder(id buffer, objc_object *encoder);
// A texture's pending GPU reads: a CPU write to it while any is pending aborts.
void mtl_texture_gpu_read(id texture, int delta);
// The texture's memory as the GPU reads it (private storage included), and its row pitch.
const unsigned char *mtl_texture_gpu_bytes(id texture, NSUInteger *bytes_per_row);
// Registers the render classes and the methods the device, texture descriptors and command
// buffers gain from them (mtl_render.cpp).
void mtl_add_render_methods(Class device, Class texture_descriptor, Class command_buffer);
