#pragma once
// The object model behind the stand-in's reference-counted types, shared by the frameworks that
// define more of them (formats, buffers, sessions). C++ only.
#include <atomic>
#include <string>

#include "CoreFoundation/CoreFoundation.h"

struct vcf_object;

struct vcf_class {
    CFTypeID id;
    const char *name;
    void (*finalize)(vcf_object *obj); // releases what the object holds and frees it
    Boolean (*equal)(const vcf_object *a, const vcf_object *b); // NULL: the same object only
    CFHashCode (*hash)(const vcf_object *obj);                  // NULL: the address
};

// Type ids of the classes; each framework takes its own range.
enum : CFTypeID {
    VCF_TYPE_STRING = 7,
    VCF_TYPE_BOOLEAN = 21,
    VCF_TYPE_NUMBER = 22,
    VCF_TYPE_ARRAY = 19,
    VCF_TYPE_DICTIONARY = 18,
    VCF_TYPE_ALLOCATOR = 2,
    VCF_TYPE_IOSURFACE = 600,
    VCF_TYPE_DISPLAY_STREAM = 601,
    VCF_TYPE_EVENT = 602,
    VCF_TYPE_FORMAT_DESCRIPTION = 300,
    VCF_TYPE_BLOCK_BUFFER = 301,
    VCF_TYPE_SAMPLE_BUFFER = 302,
    VCF_TYPE_PIXEL_BUFFER = 400,
    VCF_TYPE_PIXEL_BUFFER_POOL = 401,
    VCF_TYPE_GL_TEXTURE_CACHE = 402,
    VCF_TYPE_GL_TEXTURE = 403,
    VCF_TYPE_METAL_TEXTURE_CACHE = 404,
    VCF_TYPE_METAL_TEXTURE = 405,
    VCF_TYPE_DECOMPRESSION_SESSION = 500,
    VCF_TYPE_COMPRESSION_SESSION = 501,
};

struct vcf_object {
    std::atomic<CFIndex> refs{1};
    const vcf_class *cls = nullptr;
    bool immortal = false;
};

// A new object of a class derived from vcf_object, with one reference for the caller. Its
// finalize deletes it with vcf_delete.
template <class T> T *vcf_new(const vcf_class *cls) {
    T *obj = new T();
    obj->cls = cls;
    return obj;
}
template <class T> void vcf_delete(vcf_object *obj) {
    delete static_cast<T *>(obj);
}

// Strings: constant ones (the frameworks' keys) point at their text and are never freed.
struct vcf_string : vcf_object {
    const char *text = nullptr;
    std::string owned;
};
const vcf_class *vcf_string_class(void);
struct vcf_const_string : vcf_string {
    explicit vcf_const_string(const char *t) {
        cls = vcf_string_class();
        immortal = true;
        text = t;
    }
};
// Defines the constant string key `name` whose text is its own name, as the platform's are.
#define VCF_KEY(name)                                                                              \
    static vcf_const_string name##_object(#name);                                                  \
    const CFStringRef name = &name##_object

inline const vcf_object *vcf_obj(CFTypeRef cf) {
    return static_cast<const vcf_object *>(cf);
}
inline vcf_object *vcf_obj_mut(CFTypeRef cf) {
    return const_cast<vcf_object *>(static_cast<const vcf_object *>(cf));
}
// True when cf is an object of the class (NULL is none).
inline bool vcf_is(CFTypeRef cf, const vcf_class *cls) {
    return cf != nullptr && vcf_obj(cf)->cls == cls;
}
