// Textures over IOSurfaces: plane 0 of the surface is the texture's memory, with no copy; the
// texture keeps the surface until it goes.
#include "IOSurface/IOSurface.h"
#include "Metal/mtl_texture.h"

#include <string>

namespace {

// Passed to mtl_texture_over as the callback that gives back the CFRetain taken for the texture;
// the void pointer it receives is the surface itself.
void release_surface(void *surface) {
    CFRelease(surface);
}

id device_newTextureWithDescriptor_iosurface_plane(id self, SEL, id descriptor,
                                                   IOSurfaceRef surface, NSUInteger plane) {
    static const char call[] = "newTextureWithDescriptor:iosurface:plane:";
    if (surface == nullptr) objc_fatal("texture over no surface", call);
    if (plane != 0) objc_fatal("plane the surface does not have", std::to_string(plane).c_str());
    auto format = objc_send<NSUInteger>(descriptor, sel_registerName("pixelFormat"));
    auto width = objc_send<NSUInteger>(descriptor, sel_registerName("width"));
    auto height = objc_send<NSUInteger>(descriptor, sel_registerName("height"));
    // 0x42475241 spells BGRA in ASCII (42 B, 47 G, 52 R, 41 A). Both sides have to agree, because
    // the surface's bytes are used as they lie and nothing converts them.
    if (format != MTLPixelFormatBGRA8Unorm || IOSurfaceGetPixelFormat(surface) != 0x42475241)
        objc_fatal("texture format other than the surface's BGRA", call);
    // A texture smaller than the plane is accepted, and so is one of exactly its size; a width or
    // height of zero is refused with the same message.
    if (width == 0 || height == 0 || width > IOSurfaceGetWidthOfPlane(surface, 0) ||
        height > IOSurfaceGetHeightOfPlane(surface, 0))
        objc_fatal("texture larger than the surface's plane", call);
    // Retained before the texture is made, so that the memory it points to is held from the start.
    CFRetain(surface);
    id texture =
        mtl_texture_over(self, format, width, height, IOSurfaceGetBaseAddressOfPlane(surface, 0),
                         IOSurfaceGetBytesPerRowOfPlane(surface, 0), release_surface,
                         const_cast<void *>(static_cast<const void *>(surface)));
    // With no texture there is nothing to run release_surface later, so the reference is given
    // back here.
    if (texture == nullptr) CFRelease(surface);
    return texture;
}

} // namespace

void mtl_add_iosurface_methods(Class device) {
    objc_add(device, "newTextureWithDescriptor:iosurface:plane:",
             device_newTextureWithDescriptor_iosurface_plane);
}
