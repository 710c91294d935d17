/*
 * Carries out Metal's texture and blit work in ordinary memory, synchronously inside commit. A
 * device makes queues and textures, a queue makes command buffers, and a blit encoder appends
 * checked copies to its buffer without touching pixels. Commit runs those copies and then the work
 * objects that other encoders added through mtl_command_buffer_add_work. Waiting afterwards, or
 * destroying the buffer, reports completion to that work once. A buffer goes one way, from
 * encoding to committed, and takes one open encoder at a time.
 */
#include "Metal/mtl_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct mtl_device : objc_object {};

// The defaults describe a 1 x 1 RGBA8 texture in managed storage, so a descriptor with nothing set
// still makes a valid texture.
struct mtl_texture_descriptor : objc_object {
    MTLPixelFormat format = MTLPixelFormatRGBA8Unorm;
    NSUInteger width = 1, height = 1;
    MTLStorageMode storage = MTLStorageModeManaged;
    NSUInteger usage = 1;
    NSUInteger cpu_cache_mode = MTLCPUCacheModeDefaultCache;
};

// Memory is either owned, from calloc, or borrowed from an owner. release_owner tells the two
// apart, so it must be set for borrowed memory, or the destructor would free a block it did not
// allocate.
struct mtl_texture : objc_object {
    id device = nullptr; // retained
    MTLPixelFormat format = MTLPixelFormatInvalid;
    NSUInteger width = 0, height = 0;
    MTLStorageMode storage = MTLStorageModeShared;
    unsigned char *bytes = nullptr;
    NSUInteger bytes_per_row = 0;
    void (*release_owner)(void *) = nullptr; // set when the memory is borrowed
    void *owner = nullptr;
    // Atomic because it is changed through mtl_texture_gpu_read and tested by CPU writes, which
    // may be on different threads.
    std::atomic<int> gpu_reads{0}; // committed passes not yet waited for that read it
    ~mtl_texture() override {
        if (release_owner)
            release_owner(owner);
        else
            free(bytes);
        objc_release(device);
    }
};

struct mtl_command_queue : objc_object {
    id device = nullptr; // retained
    ~mtl_command_queue() override { objc_release(device); }
};

struct blit_copy {
    mtl_texture *source;
    MTLOrigin source_origin;
    MTLSize size;
    mtl_texture *destination;
    MTLOrigin destination_origin;
};

// Owns its work objects and holds a reference to both textures of each pending copy. The open
// encoder is a bare pointer: the blit encoder retains the buffer, so a reference back would form a
// cycle and neither would be destroyed.
struct mtl_command_buffer : objc_object {
    id queue = nullptr; // retained
    MTLCommandBufferStatus status = MTLCommandBufferStatusNotEnqueued;
    std::vector<blit_copy> copies; // textures retained until the copies ran
    objc_object *open_encoder = nullptr;
    std::vector<mtl_gpu_work *> work;
    bool waited = false;
    // Tells the work that its results have been waited for. The waited flag makes a second wait,
    // or the destructor after a wait, do nothing; a buffer never committed has run no work, so it
    // has nothing to report.
    void complete() {
        if (waited || status == MTLCommandBufferStatusNotEnqueued) return;
        waited = true;
        for (mtl_gpu_work *w : work)
            w->completed();
    }
    ~mtl_command_buffer() override {
        // A committed buffer dropped without a wait still reports completion here, and this has to
        // happen before the work objects are deleted.
        complete();
        for (mtl_gpu_work *w : work)
            delete w;
        // Only a buffer that was never committed still has copies here, as commit releases their
        // textures and clears the list.
        for (blit_copy &c : copies) {
            objc_release(c.source);
            objc_release(c.destination);
        }
        objc_release(queue);
    }
};

struct mtl_blit_encoder : objc_object {
    mtl_command_buffer *buffer = nullptr; // retained
    bool ended = false;
    ~mtl_blit_encoder() override {
        // An encoder destroyed while still open must clear the buffer's bare pointer to it, or the
        // pointer would dangle. This comes before the release, which may destroy the buffer.
        if (buffer->open_encoder == this) buffer->open_encoder = nullptr;
        objc_release(buffer);
    }
};

struct classes {
    Class device, descriptor, texture, queue, buffer, blit;
};
const classes &cls();

// Casts an object after comparing its class exactly; nil or an object of another class ends in
// objc_fatal with what as the detail. Arguments go through this before their C++ fields are used.
template <typename T> T *as(id obj, Class expected, const char *what) {
    if (obj == nullptr || obj->isa != expected) objc_fatal("object of the wrong class", what);
    return static_cast<T *>(obj);
}

// The buffer has room for four 20-digit numbers and the short text between them, about 85
// characters. printf ignores arguments that fmt does not use, so a two-number message passes zeros
// for c and d.
std::string describe(const char *fmt, NSUInteger a, NSUInteger b, NSUInteger c, NSUInteger d) {
    char text[160];
    snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

// ---- device ----

id device_newCommandQueue(id self, SEL) {
    auto *q = new mtl_command_queue;
    q->device = objc_retain(self);
    return objc_adopt(cls().queue, q);
}

// Copies the descriptor's values, so changing the descriptor later does not affect the texture. An
// unsupported format or size is fatal, while a failed allocation returns nil.
id device_newTextureWithDescriptor(id self, SEL, id descriptor) {
    auto *d = as<mtl_texture_descriptor>(descriptor, cls().descriptor, "newTextureWithDescriptor:");
    NSUInteger bpp = mtl_bytes_per_pixel(d->format);
    if (bpp == 0)
        objc_fatal("texture of an unsupported pixel format", std::to_string(d->format).c_str());
    if (d->width == 0 || d->height == 0 || d->width > 16384 || d->height > 16384)
        objc_fatal("texture size outside 1 to 16384",
                   describe("%lu x %lu", d->width, d->height, 0, 0).c_str());
    auto *t = new mtl_texture;
    t->device = objc_retain(self);
    t->format = d->format;
    t->width = d->width;
    t->height = d->height;
    t->storage = d->storage;
    // Rows are packed without padding: 1920 pixels of RGBA8 take 1920 * 4 = 7680 bytes. With at
    // most 16384 pixels of 4 bytes, a row stays within 65536 bytes and a texture within 1 GiB, so
    // the sizes cannot overflow. calloc makes the pixels start as zero.
    t->bytes_per_row = d->width * bpp;
    t->bytes = static_cast<unsigned char *>(calloc(d->height, t->bytes_per_row));
    if (t->bytes == nullptr) {
        // Not yet adopted by the runtime, so it is deleted directly; the destructor gives back the
        // device reference, and free accepts the null pointer.
        delete t;
        return nullptr;
    }
    return objc_adopt(cls().texture, t);
}

// ---- texture descriptor ----

id descriptor_new(id, SEL) {
    return objc_adopt(cls().descriptor, new mtl_texture_descriptor);
}
mtl_texture_descriptor *desc(id self) {
    return static_cast<mtl_texture_descriptor *>(self);
}
void descriptor_setPixelFormat(id self, SEL, NSUInteger v) {
    desc(self)->format = v;
}
void descriptor_setWidth(id self, SEL, NSUInteger v) {
    desc(self)->width = v;
}
void descriptor_setHeight(id self, SEL, NSUInteger v) {
    desc(self)->height = v;
}
// The storage modes run from 0 to 2, so one comparison covers the valid range.
void descriptor_setStorageMode(id self, SEL, NSUInteger v) {
    if (v > MTLStorageModePrivate) objc_fatal("unknown storage mode", std::to_string(v).c_str());
    desc(self)->storage = v;
}
void descriptor_setUsage(id self, SEL, NSUInteger v) {
    desc(self)->usage = v;
}
void descriptor_setCpuCacheMode(id self, SEL, NSUInteger v) {
    if (v > MTLCPUCacheModeWriteCombined)
        objc_fatal("unknown CPU cache mode", std::to_string(v).c_str());
    desc(self)->cpu_cache_mode = v;
}
NSUInteger descriptor_pixelFormat(id self, SEL) {
    return desc(self)->format;
}
NSUInteger descriptor_width(id self, SEL) {
    return desc(self)->width;
}
NSUInteger descriptor_height(id self, SEL) {
    return desc(self)->height;
}

// ---- texture ----

mtl_texture *tex(id self) {
    return static_cast<mtl_texture *>(self);
}
NSUInteger texture_width(id self, SEL) {
    return tex(self)->width;
}
NSUInteger texture_height(id self, SEL) {
    return tex(self)->height;
}
NSUInteger texture_pixelFormat(id self, SEL) {
    return tex(self)->format;
}
NSUInteger texture_storageMode(id self, SEL) {
    return tex(self)->storage;
}
id texture_device(id self, SEL) {
    return tex(self)->device;
}

// The checks of a CPU access to a region of level 0.
void check_cpu_region(const mtl_texture *t, MTLRegion r, NSUInteger level, NSUInteger bytes_per_row,
                      const void *bytes, const char *call) {
    if (t->storage == MTLStorageModePrivate)
        objc_fatal("CPU access to a texture in private storage", call);
    if (bytes == nullptr) objc_fatal("CPU access without memory", call);
    if (level != 0) objc_fatal("mipmap level the texture does not have", call);
    // The last two comparisons catch wrap-around of the unsigned sums. With x = 2^64 - 1 and width
    // 2 the sum wraps to 1, which passes the test against the texture's width but is smaller than
    // x, so the region is refused.
    if (r.origin.z != 0 || r.size.depth != 1 || r.origin.x + r.size.width > t->width ||
        r.origin.y + r.size.height > t->height || r.origin.x + r.size.width < r.origin.x ||
        r.origin.y + r.size.height < r.origin.y)
        objc_fatal("region outside the texture", describe("%lu,%lu %lu x %lu", r.origin.x,
                                                          r.origin.y, r.size.width, r.size.height)
                                                     .c_str());
    // The caller's rows may be padded but not short: a region 100 pixels wide in RGBA8 needs at
    // least 400 bytes per row.
    if (bytes_per_row < r.size.width * mtl_bytes_per_pixel(t->format))
        objc_fatal("bytes per row below the region's width", call);
}

void texture_replaceRegion(id self, SEL, MTLRegion r, NSUInteger level, const void *bytes,
                           NSUInteger bytes_per_row) {
    mtl_texture *t = tex(self);
    check_cpu_region(t, r, level, bytes_per_row, bytes,
                     "replaceRegion:mipmapLevel:withBytes:bytesPerRow:");
    // Committed work that reads this texture must be waited for before its pixels change.
    // texture_getBytes has no such test, since two readers do not disturb each other.
    if (t->gpu_reads.load(std::memory_order_acquire) > 0)
        objc_fatal("CPU write to a resource of a command buffer not yet waited for",
                   "replaceRegion:mipmapLevel:withBytes:bytesPerRow:");
    NSUInteger bpp = mtl_bytes_per_pixel(t->format);
    // The two sides have different strides: the texture steps by its own bytes_per_row, the
    // caller's memory by the argument. For origin (2, 3) in RGBA8 with 256-byte rows, the first
    // row lands at 3 * 256 + 2 * 4 = 776.
    for (NSUInteger y = 0; y < r.size.height; ++y)
        memcpy(t->bytes + (r.origin.y + y) * t->bytes_per_row + r.origin.x * bpp,
               static_cast<const unsigned char *>(bytes) + y * bytes_per_row, r.size.width * bpp);
}

void texture_getBytes(id self, SEL, void *bytes, NSUInteger bytes_per_row, MTLRegion r,
                      NSUInteger level) {
    mtl_texture *t = tex(self);
    check_cpu_region(t, r, level, bytes_per_row, bytes,
                     "getBytes:bytesPerRow:fromRegion:mipmapLevel:");
    NSUInteger bpp = mtl_bytes_per_pixel(t->format);
    for (NSUInteger y = 0; y < r.size.height; ++y)
        memcpy(static_cast<unsigned char *>(bytes) + y * bytes_per_row,
               t->bytes + (r.origin.y + y) * t->bytes_per_row + r.origin.x * bpp,
               r.size.width * bpp);
}

// ---- command queue and buffer ----

id queue_commandBuffer(id self, SEL) {
    auto *b = new mtl_command_buffer;
    b->queue = objc_retain(self);
    return objc_autorelease(objc_adopt(cls().buffer, b));
}

id queue_device(id self, SEL) {
    return static_cast<mtl_command_queue *>(self)->device;
}

mtl_command_buffer *buf(id self) {
    return static_cast<mtl_command_buffer *>(self);
}

id buffer_blitCommandEncoder(id self, SEL) {
    auto *e = new mtl_blit_encoder;
    // Claims the buffer's single encoder slot first, which is fatal if the buffer is committed or
    // another encoder is open. The encoder's buffer field is set right after, because its
    // destructor reads it without a null test.
    mtl_command_buffer_open_encoder(self, e, "blitCommandEncoder");
    e->buffer = static_cast<mtl_command_buffer *>(objc_retain(self));
    return objc_autorelease(objc_adopt(cls().blit, e));
}

// Copies row by row, as the textures may have different strides. One pixel size serves both,
// because blit_copy_texture accepts only equal formats, and the regions were checked there too.
void run_copy(const blit_copy &c) {
    NSUInteger bpp = mtl_bytes_per_pixel(c.source->format);
    for (NSUInteger y = 0; y < c.size.height; ++y)
        memmove(c.destination->bytes + (c.destination_origin.y + y) * c.destination->bytes_per_row +
                    c.destination_origin.x * bpp,
                c.source->bytes + (c.source_origin.y + y) * c.source->bytes_per_row +
                    c.source_origin.x * bpp,
                c.size.width * bpp);
}

// Everything runs on the calling thread before this returns, so the status is already Completed
// afterwards. The completed() calls still wait for waitUntilCompleted or the destructor, which
// keeps to Metal's rule that results count only once waited for.
void buffer_commit(id self, SEL) {
    mtl_command_buffer *b = buf(self);
    if (b->status != MTLCommandBufferStatusNotEnqueued)
        objc_fatal("command buffer committed twice", "commit");
    if (b->open_encoder != nullptr)
        objc_fatal("command buffer committed with an encoder still encoding", "commit");
    // Set before anything runs, so the buffer takes no further encoders or work from here on.
    b->status = MTLCommandBufferStatusCommitted;
    for (blit_copy &c : b->copies) {
        run_copy(c);
        objc_release(c.source);
        objc_release(c.destination);
    }
    // The references were given back in the loop, so the list must be emptied, or the destructor
    // would release the textures a second time.
    b->copies.clear();
    for (mtl_gpu_work *w : b->work)
        w->run();
    b->status = MTLCommandBufferStatusCompleted;
}

// There is nothing left to wait for, as commit has done the work; the call settles the completion
// reports. Waiting before commit is fatal, since on a real device it would never end.
void buffer_waitUntilCompleted(id self, SEL) {
    if (buf(self)->status == MTLCommandBufferStatusNotEnqueued)
        objc_fatal("wait on a command buffer never committed", "waitUntilCompleted");
    buf(self)->complete();
}

NSUInteger buffer_status(id self, SEL) {
    return buf(self)->status;
}

// ---- blit encoder ----

mtl_blit_encoder *open_blit(id self, const char *call) {
    auto *e = static_cast<mtl_blit_encoder *>(self);
    if (e->ended) objc_fatal("encoding after endEncoding", call);
    return e;
}

// The same bounds and wrap-around test as for CPU access, but as a plain answer, so that the
// caller can say which of the two textures was missed. Depth must be 1, as the textures here are
// flat.
bool inside(const mtl_texture *t, MTLOrigin o, MTLSize s) {
    return o.z == 0 && s.depth == 1 && o.x + s.width <= t->width && o.y + s.height <= t->height &&
           o.x + s.width >= o.x && o.y + s.height >= o.y;
}

// Checks everything at encoding time and records the copy; the pixels are read at commit, so
// changes made to the source in between are copied too. Private storage is allowed on both sides.
void blit_copy_texture(id self, SEL, id source, NSUInteger source_slice, NSUInteger source_level,
                       MTLOrigin source_origin, MTLSize size, id destination,
                       NSUInteger destination_slice, NSUInteger destination_level,
                       MTLOrigin destination_origin) {
    static const char call[] = "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:"
                               "toTexture:destinationSlice:destinationLevel:destinationOrigin:";
    mtl_blit_encoder *e = open_blit(self, call);
    auto *s = as<mtl_texture>(source, cls().texture, call);
    auto *d = as<mtl_texture>(destination, cls().texture, call);
    if (source_slice != 0 || destination_slice != 0 || source_level != 0 || destination_level != 0)
        objc_fatal("slice or mipmap level the texture does not have", call);
    if (s->format != d->format)
        objc_fatal("copy between textures of different pixel formats", call);
    if (!inside(s, source_origin, size))
        objc_fatal(
            "copy region outside the source texture",
            describe("%lu,%lu %lu x %lu", source_origin.x, source_origin.y, size.width, size.height)
                .c_str());
    if (!inside(d, destination_origin, size))
        objc_fatal("copy region outside the destination texture",
                   describe("%lu,%lu %lu x %lu", destination_origin.x, destination_origin.y,
                            size.width, size.height)
                       .c_str());
    // The caller may release its textures before commit, so the recorded copy keeps its own
    // references.
    objc_retain(s);
    objc_retain(d);
    e->buffer->copies.push_back(blit_copy{s, source_origin, size, d, destination_origin});
}

// Ends this encoder for good, as open_blit refuses any later call on it, a second endEncoding
// included. The buffer can then be committed or given another encoder.
void blit_endEncoding(id self, SEL) {
    mtl_blit_encoder *e = open_blit(self, "endEncoding");
    e->ended = true;
    if (e->buffer->open_encoder == e) e->buffer->open_encoder = nullptr;
}

// Fills a local table and must not call cls(), whose static is still being initialised while this
// runs. The class handles are passed on as arguments for the same reason.
classes make_classes() {
    classes c{};
    c.device = objc_define_class("MTLDevice");
    objc_add(c.device, "newCommandQueue", device_newCommandQueue);
    objc_add(c.device, "newTextureWithDescriptor:", device_newTextureWithDescriptor);
    mtl_add_iosurface_methods(c.device);

    c.descriptor = objc_define_class("MTLTextureDescriptor");
    objc_add(c.descriptor, "new", descriptor_new, true);
    objc_add(c.descriptor, "setPixelFormat:", descriptor_setPixelFormat);
    objc_add(c.descriptor, "setWidth:", descriptor_setWidth);
    objc_add(c.descriptor, "setHeight:", descriptor_setHeight);
    objc_add(c.descriptor, "setStorageMode:", descriptor_setStorageMode);
    objc_add(c.descriptor, "setUsage:", descriptor_setUsage);
    objc_add(c.descriptor, "setCpuCacheMode:", descriptor_setCpuCacheMode);
    objc_add(c.descriptor, "pixelFormat", descriptor_pixelFormat);
    objc_add(c.descriptor, "width", descriptor_width);
    objc_add(c.descriptor, "height", descriptor_height);

    c.texture = objc_define_class("MTLTexture");
    objc_add(c.texture, "width", texture_width);
    objc_add(c.texture, "height", texture_height);
    objc_add(c.texture, "pixelFormat", texture_pixelFormat);
    objc_add(c.texture, "storageMode", texture_storageMode);
    objc_add(c.texture, "device", texture_device);
    objc_add(c.texture, "replaceRegion:mipmapLevel:withBytes:bytesPerRow:", texture_replaceRegion);
    objc_add(c.texture, "getBytes:bytesPerRow:fromRegion:mipmapLevel:", texture_getBytes);

    c.queue = objc_define_class("MTLCommandQueue");
    objc_add(c.queue, "commandBuffer", queue_commandBuffer);
    objc_add(c.queue, "device", queue_device);

    c.buffer = objc_define_class("MTLCommandBuffer");
    objc_add(c.buffer, "blitCommandEncoder", buffer_blitCommandEncoder);
    objc_add(c.buffer, "commit", buffer_commit);
    objc_add(c.buffer, "waitUntilCompleted", buffer_waitUntilCompleted);
    objc_add(c.buffer, "status", buffer_status);

    c.blit = objc_define_class("MTLBlitCommandEncoder");
    objc_add(c.blit,
             "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:"
             "destinationSlice:destinationLevel:destinationOrigin:",
             blit_copy_texture);
    objc_add(c.blit, "endEncoding", blit_endEncoding);
    // Has to come after the device, descriptor and buffer classes are defined, because it adds
    // methods to them.
    mtl_add_render_methods(c.device, c.descriptor, c.buffer);
    return c;
}

const classes &cls() {
    static const classes c = make_classes();
    return c;
}

// The classes exist from program start, so that objc_getClass finds them before any device.
[[maybe_unused]] const classes &g_registered = cls();

} // namespace

// A result of 0 means the format is unsupported; both ways of making a texture test for it, so
// existing textures have a size of 1, 2 or 4.
NSUInteger mtl_bytes_per_pixel(MTLPixelFormat format) {
    switch (format) {
    case MTLPixelFormatR8Unorm:
        return 1;
    case MTLPixelFormatRG8Unorm:
        return 2;
    case MTLPixelFormatRGBA8Unorm:
    case MTLPixelFormatBGRA8Unorm:
        return 4;
    default:
        return 0;
    }
}

id MTLCreateSystemDefaultDevice(void) {
    return objc_adopt(cls().device, new mtl_device);
}

// Makes a shared texture directly over the caller's memory, with no copy, so writes on either side
// show on the other. On a nullptr result release has not been called, and the owner is still the
// caller's to let go.
id mtl_texture_over(id device, MTLPixelFormat format, NSUInteger width, NSUInteger height,
                    void *bytes, NSUInteger bytes_per_row, void (*release)(void *), void *owner) {
    NSUInteger bpp = mtl_bytes_per_pixel(format);
    if (bpp == 0 || width == 0 || height == 0 || bytes == nullptr || bytes_per_row < width * bpp)
        return nullptr;
    auto *t = new mtl_texture;
    t->device = objc_retain(device);
    t->format = format;
    t->width = width;
    t->height = height;
    t->storage = MTLStorageModeShared;
    t->bytes = static_cast<unsigned char *>(bytes);
    t->bytes_per_row = bytes_per_row;
    // Borrowed memory is never freed here, only its owner let go.
    t->release_owner = release ? release : [](void *) {};
    t->owner = owner;
    return objc_adopt(cls().texture, t);
}

// The row length is written even for a private texture, whose pixels the CPU may not reach and for
// which the result is nullptr.
unsigned char *mtl_texture_bytes(id texture, NSUInteger *bytes_per_row) {
    auto *t = as<mtl_texture>(texture, cls().texture, "mtl_texture_bytes");
    if (bytes_per_row) *bytes_per_row = t->bytes_per_row;
    return t->storage == MTLStorageModePrivate ? nullptr : t->bytes;
}

// Reserves the buffer for one encoder. The pointer is not retained, so an encoder has to clear it,
// on ending or at the latest in its destructor.
void mtl_command_buffer_open_encoder(id buffer, objc_object *encoder, const char *call) {
    mtl_command_buffer *b = as<mtl_command_buffer>(buffer, cls().buffer, call);
    if (b->status != MTLCommandBufferStatusNotEnqueued)
        objc_fatal("encoder made on a committed command buffer", call);
    if (b->open_encoder != nullptr)
        objc_fatal("encoder made while another is still encoding", call);
    b->open_encoder = encoder;
}

// Clears the slot only if this encoder holds it, so a late call from an old encoder cannot close a
// newer one.
void mtl_command_buffer_close_encoder(id buffer, objc_object *encoder) {
    mtl_command_buffer *b = as<mtl_command_buffer>(buffer, cls().buffer, "endEncoding");
    if (b->open_encoder == encoder) b->open_encoder = nullptr;
}

// The buffer takes ownership of work: it runs it at commit in the order added and deletes it in
// its destructor, so the caller must not delete it.
void mtl_command_buffer_add_work(id buffer, mtl_gpu_work *work) {
    mtl_command_buffer *b = as<mtl_command_buffer>(buffer, cls().buffer, "endEncoding");
    if (b->status != MTLCommandBufferStatusNotEnqueued)
        objc_fatal("encoding into a committed command buffer", "endEncoding");
    b->work.push_back(work);
}

// A positive delta announces reads and a negative one takes them back. The two must balance: while
// the count stays above 0, replaceRegion on this texture is fatal.
void mtl_texture_gpu_read(id texture, int delta) {
    as<mtl_texture>(texture, cls().texture, "mtl_texture_gpu_read")
        ->gpu_reads.fetch_add(delta, std::memory_order_acq_rel);
}

// Unlike mtl_texture_bytes, this gives the memory of private textures too, as it serves the GPU's
// side.
const unsigned char *mtl_texture_gpu_bytes(id texture, NSUInteger *bytes_per_row) {
    auto *t = as<mtl_texture>(texture, cls().texture, "mtl_texture_gpu_bytes");
    if (bytes_per_row) *bytes_per_row = t->bytes_per_row;
    return t->bytes;
}
