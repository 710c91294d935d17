// Render objects of the Metal stand-in: buffers with real memory, shader libraries "compiled" from
// source (the functions' declarations are read, their bodies are not), pipelines, samplers and
// render encoders that record their commands and check Metal's rules as they are encoded. At
// commit a pass clears its target and runs, on the CPU, every draw whose fragment function has
// the video shader's interface (three textures, one sampler, constants in buffer 0); other
// draws are recorded only.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Foundation.h"
#include "Metal/mtl_command.h"
#include "Metal/mtl_render.h"

namespace {

// Valid indices are 0 to 30. The encoder's bindings have a separate limit, mtl_slots, which slot()
// checks.
enum { max_index = 31 }; // Metal's argument table and descriptor array sizes

// One class for each kind of object made or checked here. An object's kind is told by comparing
// its isa with these entries, even where two kinds share one C++ struct, as samplers and their
// descriptors do.
struct render_classes {
    Class buffer, library, function, vertex_descriptor, attribute_array, attribute, layout_array,
        layout, pipeline_descriptor, pipeline_attachment_array, pipeline_attachment, pipeline,
        sampler_descriptor, sampler, pass_descriptor, pass_attachment_array, pass_attachment,
        encoder, texture;
};
// Filled by mtl_add_render_methods. Until that has run the entries are zero, so registration has
// to come before the first object is made or checked.
render_classes g_cls;

// Formats for objc_fatal messages with one to four %lu: snprintf ignores the arguments a format
// does not use and cuts the text at 199 characters. The result is a temporary, so callers take its
// c_str() within the same expression.
std::string format_text(const char *fmt, unsigned long a, unsigned long b = 0, unsigned long c = 0,
                        unsigned long d = 0) {
    char text[200];
    snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

// The isa has to be exactly the expected class; a subclass would be refused too. The static_cast
// checks nothing itself, so the comparison before it is what makes the cast valid. Callers pass
// the selector as the text to report.
template <typename T> T *as(id obj, Class expected, const char *what) {
    if (obj == nullptr || obj->isa != expected) objc_fatal("object of the wrong class", what);
    return static_cast<T *>(obj);
}

// ---- buffers ----

struct mtl_buffer : objc_object {
    id device = nullptr; // retained
    // Sized once in make_buffer and not resized afterwards, so the pointer that contents hands out
    // stays valid for as long as the buffer lives.
    std::vector<unsigned char> bytes;
    NSUInteger options = 0;
    ~mtl_buffer() override { objc_release(device); }
    // The storage mode sits in the options from bit 4 up: options of 32 shift down to 2, Metal's
    // private mode.
    bool is_private() const { return (options >> 4) == MTLStorageModePrivate; }
};

// Shared by both newBuffer methods. The caller receives the reference that objc_adopt returns, as
// Objective-C expects of a method whose name begins with new.
id make_buffer(id device, const void *bytes, NSUInteger length, NSUInteger options) {
    if (length == 0) objc_fatal("buffer of length 0", "newBuffer");
    // The shift keeps the higher option bits as well, so an option of 0x100 becomes 16 and is
    // refused here just like a storage mode above private.
    if ((options >> 4) > MTLStorageModePrivate)
        objc_fatal("unknown storage mode", format_text("%lu", options >> 4).c_str());
    auto *b = new mtl_buffer;
    b->device = objc_retain(device);
    b->options = options;
    // Zeroed first, so that a buffer made by length alone has defined contents; bytes, if given,
    // then overwrite the whole length.
    b->bytes.assign(length, 0);
    if (bytes) memcpy(b->bytes.data(), bytes, length);
    return objc_adopt(g_cls.buffer, b);
}

id device_newBufferWithBytes(id self, SEL, const void *bytes, NSUInteger length,
                             NSUInteger options) {
    // make_buffer takes null to mean zero-filled, so a null source has to be caught before it gets
    // there.
    if (bytes == nullptr) objc_fatal("buffer from no bytes", "newBufferWithBytes:length:options:");
    return make_buffer(self, bytes, length, options);
}

id device_newBufferWithLength(id self, SEL, NSUInteger length, NSUInteger options) {
    return make_buffer(self, nullptr, length, options);
}

void *buffer_contents(id self, SEL) {
    auto *b = static_cast<mtl_buffer *>(self);
    // A private buffer has no memory the CPU may touch, hence null. For the other modes this is
    // the live memory: what is written through it is what a later commit reads, and
    // render_pass::completed compares it with its copy.
    return b->is_private() ? nullptr : b->bytes.data();
}

NSUInteger buffer_length(id self, SEL) {
    return static_cast<mtl_buffer *>(self)->bytes.size();
}

// ---- libraries and functions ----

struct function_decl {
    std::string name;
    // True for a vertex function, false for a fragment function; read_declarations records no
    // other kind.
    bool vertex;
    std::vector<NSUInteger> textures, buffers, samplers; // the indices its arguments declare
};

struct mtl_library : objc_object {
    id device = nullptr; // retained
    std::vector<function_decl> functions;
    ~mtl_library() override { objc_release(device); }
};

struct mtl_function : objc_object {
    id library = nullptr; // retained
    function_decl decl;
    ~mtl_function() override { objc_release(library); }
};

// Guards the flags and texts below. The mtl_fail_next and mtl_warn_next functions arm them, and
// the creating call that uses a flag clears it, so one arming affects one call.
std::mutex g_seam_mutex;
std::string g_library_error, g_library_warning, g_pipeline_error;
bool g_fail_library = false, g_warn_library = false, g_fail_pipeline = false;

bool is_word(char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char outside ASCII
    // can have.
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The argument bindings of a parameter list: [[texture(n)]], [[buffer(n)]], [[sampler(n)]].
void read_bindings(const std::string &params, function_decl &d) {
    // Looks at one [[ after another. For "[[ texture(12) ]]" the word is texture and the digits
    // build 1, then 1 * 10 + 2 = 12, so 12 joins d.textures. A word other than the three known
    // kinds is read the same way and then dropped.
    for (size_t at = params.find("[["); at != std::string::npos; at = params.find("[[", at + 2)) {
        size_t i = at + 2;
        auto skip = [&] {
            while (i < params.size() && isspace(static_cast<unsigned char>(params[i])))
                i++;
        };
        skip();
        size_t word = i;
        while (i < params.size() && is_word(params[i]))
            i++;
        const std::string kind = params.substr(word, i - word);
        skip();
        // Attributes without an argument, such as [[stage_in]], end here and bind nothing.
        if (i >= params.size() || params[i] != '(') continue;
        i++;
        skip();
        NSUInteger index = 0;
        size_t digits = i;
        while (i < params.size() && isdigit(static_cast<unsigned char>(params[i])))
            index = index * 10 + NSUInteger(params[i++] - '0');
        // No digits after the parenthesis, as when the index is a named constant: the binding is
        // left out instead of being recorded as index 0.
        if (i == digits) continue;
        if (kind == "texture")
            d.textures.push_back(index);
        else if (kind == "buffer")
            d.buffers.push_back(index);
        else if (kind == "sampler")
            d.samplers.push_back(index);
    }
}

// The functions that the source declares with a vertex or fragment qualifier.
std::vector<function_decl> read_declarations(const std::string &src) {
    std::vector<function_decl> out;
    // Finds the qualifier, takes the next opening parenthesis as the start of the parameters and
    // the word just before it as the name. In "fragment float4 fs(...)" that gives fs, whatever
    // return type stands between.
    for (size_t at = 0; at < src.size(); at++) {
        bool vertex = src.compare(at, 6, "vertex") == 0;
        bool fragment = src.compare(at, 8, "fragment") == 0;
        if (!vertex && !fragment) continue;
        size_t end = at + (vertex ? 6 : 8);
        // The qualifier has to be a whole word: vertex_id and my_vertex contain it but declare
        // nothing.
        if ((at > 0 && is_word(src[at - 1])) || (end < src.size() && is_word(src[end]))) continue;
        size_t open = src.find('(', end);
        // With no parenthesis left in the source, no later qualifier can begin a parameter list
        // either, so the search ends.
        if (open == std::string::npos) break;
        size_t name_end = open;
        while (name_end > end && isspace(static_cast<unsigned char>(src[name_end - 1])))
            name_end--;
        size_t name_start = name_end;
        while (name_start > end && is_word(src[name_start - 1]))
            name_start--;
        // Counts parentheses, because bindings bring their own: in "(a [[texture(0)]])" the depth
        // goes 1, 2, 1, 0, and the list ends at the last one, not at the one after the 0.
        int depth = 0;
        size_t close = open;
        for (; close < src.size(); close++) {
            if (src[close] == '(') depth++;
            if (src[close] == ')' && --depth == 0) break;
        }
        function_decl d{src.substr(name_start, name_end - name_start), vertex, {}, {}, {}};
        read_bindings(src.substr(open, close - open), d);
        out.push_back(std::move(d));
        // Continues after the parameter list, so words inside it are not taken for qualifiers. If
        // the list is not closed, close is the source's length and the loop ends.
        at = close;
    }
    return out;
}

// Name and qualifier both have to match, so a fragment function called vs does not count as the
// vertex function. The pointer leads into the vector and is good only while that stays unchanged.
const function_decl *find_decl(const std::vector<function_decl> &fs, const std::string &name,
                               bool vertex) {
    for (const function_decl &f : fs)
        if (f.name == name && f.vertex == vertex) return &f;
    return nullptr;
}

void set_error(id *error, const std::string &text) {
    // Callers may pass no place for the error; the text is then dropped.
    if (error) *error = ns_error_with_description(text.c_str());
}

// Clears the error, uses up an armed failure, reads the declarations, insists on vs and fs, and
// builds the library. An armed warning fills in the error although a library is returned, so
// callers have to judge success by the returned object and not by the error.
id device_newLibraryWithSource(id self, SEL, id source, id options, id *error) {
    (void)options;
    if (error) *error = nullptr;
    const char *text = ns_string_text(source);
    if (text == nullptr)
        objc_fatal("library from no source", "newLibraryWithSource:options:error:");
    {
        // The inner block lets go of the mutex before the parsing. It is taken again further down,
        // and std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        // Tested before the source is read, so an armed failure gives its own text even for a
        // source that would have failed anyway.
        if (g_fail_library) {
            g_fail_library = false;
            set_error(error, g_library_error);
            return nullptr;
        }
    }
    std::vector<function_decl> decls = read_declarations(text);
    // The library's users take a vertex function vs and a fragment function fs.
    for (const auto &[name, vertex] : {std::pair<const char *, bool>{"vs", true}, {"fs", false}})
        if (find_decl(decls, name, vertex) == nullptr) {
            set_error(error, std::string("program_source: error: no ") +
                                 (vertex ? "vertex" : "fragment") + " function '" + name + "'");
            return nullptr;
        }
    auto *lib = new mtl_library;
    lib->device = objc_retain(self);
    lib->functions = std::move(decls);
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    // Reached only when the source was accepted; an armed warning outlasts failed compilations and
    // goes to the next library that is made.
    if (g_warn_library) {
        g_warn_library = false;
        set_error(error, g_library_warning);
    }
    return objc_adopt(g_cls.library, lib);
}

// Returns the first declaration of that name in source order, whether vertex or fragment; an
// unknown name gives null without an error. Creating the pipeline is what checks the qualifier.
id library_newFunctionWithName(id self, SEL, id name) {
    auto *lib = static_cast<mtl_library *>(self);
    const char *text = ns_string_text(name);
    if (text == nullptr) return nullptr;
    for (const function_decl &d : lib->functions)
        if (d.name == text) {
            auto *f = new mtl_function;
            f->library = objc_retain(self);
            // The function takes its own copy of the declaration, which pipelines later consult
            // for the bindings a draw needs.
            f->decl = d;
            return objc_adopt(g_cls.function, f);
        }
    return nullptr;
}

// ---- descriptor arrays: elements made on first use, owned by the array ----

struct mtl_array : objc_object {
    // Makes one element of the C++ type that this array holds; at() then gives it the class in
    // element. The two have to belong together, as users cast the items to that type.
    objc_object *(*make)() = nullptr;
    Class element = nullptr;
    // Grows without gaps and does not shrink, so an element that was handed out stays valid as
    // long as the array does.
    std::vector<id> items;
    ~mtl_array() override {
        for (id item : items)
            objc_release(item);
    }
    id at(NSUInteger i) {
        if (i >= max_index)
            objc_fatal("descriptor index past the array", format_text("%lu", i).c_str());
        // Fills up to the requested index: asking for 3 first makes 0, 1, 2 and 3. The skipped
        // elements hold their defaults, which mean unused.
        while (items.size() <= i)
            items.push_back(objc_adopt(element, make()));
        return items[i];
    }
};

id array_objectAtIndexedSubscript(id self, SEL, NSUInteger i) {
    // The element is borrowed from the array; the caller has no reference to give back.
    return static_cast<mtl_array *>(self)->at(i);
}

// The reference returned belongs to the descriptor that stores the array, and its destructor
// releases it.
id make_array(Class array_class, Class element, objc_object *(*make)()) {
    auto *a = new mtl_array;
    a->make = make;
    a->element = element;
    return objc_adopt(array_class, a);
}

// ---- vertex descriptors ----

struct mtl_attribute : objc_object {
    // Format 0 marks an attribute that is not in use; the vertex checks of a draw skip it.
    NSUInteger format = 0, offset = 0, buffer_index = 0;
};
struct mtl_layout : objc_object {
    // Stride is the part that the draw checks and the vertex fetch use; the step rate and function
    // are carried along with the layout.
    NSUInteger stride = 0, step_rate = 1, step_function = MTLVertexStepFunctionPerVertex;
};

// The values of a vertex descriptor at one moment. A pipeline keeps one by value, so changing or
// freeing the descriptor afterwards does not affect it. The elements serve as plain values here
// and are not reference counted.
struct vertex_layout {
    mtl_attribute attributes[max_index];
    mtl_layout layouts[max_index];
};

struct mtl_vertex_descriptor : objc_object {
    id attributes = nullptr, layouts = nullptr; // owned arrays
    ~mtl_vertex_descriptor() override {
        objc_release(attributes);
        objc_release(layouts);
    }
    // The values as the descriptor holds them now.
    void copy_to(vertex_layout &out) const {
        // Reads items directly instead of through at(), which would create elements. If attributes
        // 0 and 1 were used, items has size 2 and entries 2 to 30 of out keep their defaults, with
        // format 0.
        for (NSUInteger i = 0; i < max_index; i++) {
            auto *a = static_cast<mtl_array *>(attributes);
            auto *l = static_cast<mtl_array *>(layouts);
            if (i < a->items.size()) {
                auto *src = static_cast<mtl_attribute *>(a->items[i]);
                // Field by field, so that the source's object header, its isa among it, is not
                // copied into the snapshot.
                out.attributes[i].format = src->format;
                out.attributes[i].offset = src->offset;
                out.attributes[i].buffer_index = src->buffer_index;
            }
            if (i < l->items.size()) {
                auto *src = static_cast<mtl_layout *>(l->items[i]);
                out.layouts[i].stride = src->stride;
                out.layouts[i].step_rate = src->step_rate;
                out.layouts[i].step_function = src->step_function;
            }
        }
    }
};

// Returns a reference that the caller owns: new passes it on, while vertexDescriptor autoreleases
// it, following the Objective-C naming convention.
id make_vertex_descriptor() {
    auto *d = new mtl_vertex_descriptor;
    d->attributes = make_array(g_cls.attribute_array, g_cls.attribute,
                               [] { return static_cast<objc_object *>(new mtl_attribute); });
    d->layouts = make_array(g_cls.layout_array, g_cls.layout,
                            [] { return static_cast<objc_object *>(new mtl_layout); });
    return objc_adopt(g_cls.vertex_descriptor, d);
}

id vertex_descriptor_new(id, SEL) {
    return make_vertex_descriptor();
}
id vertex_descriptor_vertexDescriptor(id, SEL) {
    return objc_autorelease(make_vertex_descriptor());
}
id vertex_descriptor_attributes(id self, SEL) {
    return static_cast<mtl_vertex_descriptor *>(self)->attributes;
}
id vertex_descriptor_layouts(id self, SEL) {
    return static_cast<mtl_vertex_descriptor *>(self)->layouts;
}

// The size in bytes, or 0 for a format that is not known. attribute_setFormat refuses a size of 0,
// so a new format has to be added here before it can be set, and the bounds check of a draw then
// has its true size.
NSUInteger vertex_format_size(NSUInteger format) {
    switch (format) {
    case MTLVertexFormatUChar4:
    case MTLVertexFormatUChar4Normalized:
        return 4;
    case MTLVertexFormatFloat2:
        return 8;
    default:
        return 0;
    }
}

void attribute_setFormat(id self, SEL, NSUInteger v) {
    // Format 0 is refused as well, so an attribute that has been given a format cannot be turned
    // off again.
    if (vertex_format_size(v) == 0)
        objc_fatal("vertex format the stand-in does not know", format_text("%lu", v).c_str());
    static_cast<mtl_attribute *>(self)->format = v;
}
void attribute_setOffset(id self, SEL, NSUInteger v) {
    static_cast<mtl_attribute *>(self)->offset = v;
}
void attribute_setBufferIndex(id self, SEL, NSUInteger v) {
    // The draw checks and fetch_float2 use this value to subscript layouts without testing it
    // again, so it has to stay below max_index.
    if (v >= max_index) objc_fatal("buffer index past the argument table", "setBufferIndex:");
    static_cast<mtl_attribute *>(self)->buffer_index = v;
}
void layout_setStride(id self, SEL, NSUInteger v) {
    static_cast<mtl_layout *>(self)->stride = v;
}
void layout_setStepRate(id self, SEL, NSUInteger v) {
    static_cast<mtl_layout *>(self)->step_rate = v;
}
void layout_setStepFunction(id self, SEL, NSUInteger v) {
    static_cast<mtl_layout *>(self)->step_function = v;
}

// ---- pipelines ----

struct mtl_pipeline_attachment : objc_object {
    // Starts out invalid, and pipeline creation reports an error as long as it stays so.
    NSUInteger pixel_format = MTLPixelFormatInvalid;
    bool blending = false;
    // In Metal's numbering these defaults are the add operation with source factor one and
    // destination factor zero, which lets the source colour through unchanged.
    NSUInteger rgb_op = 0, alpha_op = 0, src_rgb = 1, src_alpha = 1, dst_rgb = 0, dst_alpha = 0;
};

struct mtl_pipeline_descriptor : objc_object {
    // Each is retained by its setter through replace_retained and released in the destructor.
    id vertex_function = nullptr, fragment_function = nullptr, vertex_descriptor = nullptr;
    NSUInteger sample_count = 1;
    id attachments = nullptr;
    ~mtl_pipeline_descriptor() override {
        objc_release(vertex_function);
        objc_release(fragment_function);
        objc_release(vertex_descriptor);
        objc_release(attachments);
    }
};

// What a draw needs from the descriptor, copied or retained when the pipeline is made. No method
// changes it afterwards, so recorded draws can share it by pointer.
struct mtl_pipeline : objc_object {
    id vertex_function = nullptr, fragment_function = nullptr; // retained
    vertex_layout layout;
    // False when the descriptor had no vertex descriptor. A draw then skips the check of its
    // vertex fetches, and execute_video refuses to run.
    bool has_layout = false;
    // A value copy used for its settings; the draw side compares its pixel format with that of the
    // render target.
    mtl_pipeline_attachment colour;
    ~mtl_pipeline() override {
        objc_release(vertex_function);
        objc_release(fragment_function);
    }
    const function_decl &fragment() const {
        // Needs no null check, because device_newRenderPipelineState refuses to make a pipeline
        // without both functions.
        return static_cast<mtl_function *>(fragment_function)->decl;
    }
    const function_decl &vertex() const {
        return static_cast<mtl_function *>(vertex_function)->decl;
    }
    // The video shader's interface: planes at textures 0 to 2, one sampler, constants at 0.
    bool video() const {
        const function_decl &f = fragment();
        auto has = [](const std::vector<NSUInteger> &v, NSUInteger i) {
            return std::find(v.begin(), v.end(), i) != v.end();
        };
        // Goes by the declared bindings and not by the function's name; further bindings do no
        // harm. Since a draw insists that what the shader declares is bound, a true result also
        // means that execute_video finds three textures, a sampler and constants in place.
        return has(f.textures, 0) && has(f.textures, 1) && has(f.textures, 2) &&
               has(f.samplers, 0) && has(f.buffers, 0);
    }
};

id pipeline_descriptor_new(id, SEL) {
    auto *d = new mtl_pipeline_descriptor;
    d->attachments = make_array(g_cls.pipeline_attachment_array, g_cls.pipeline_attachment, [] {
        return static_cast<objc_object *>(new mtl_pipeline_attachment);
    });
    return objc_adopt(g_cls.pipeline_descriptor, d);
}

// An unchecked cast, for use on self: the methods that call it are registered on the pipeline
// descriptor's class alone.
mtl_pipeline_descriptor *pd(id self) {
    return static_cast<mtl_pipeline_descriptor *>(self);
}
void replace_retained(id &slot, id value) {
    // Retain comes before release, for the case that value is already in the slot: releasing first
    // could free the object that is about to be stored.
    objc_retain(value);
    objc_release(slot);
    slot = value;
}
void pipeline_descriptor_setVertexFunction(id self, SEL, id f) {
    // Null is allowed and empties the slot. The class is checked here, but whether the function is
    // a vertex function is tested when the pipeline is made.
    if (f) as<mtl_function>(f, g_cls.function, "setVertexFunction:");
    replace_retained(pd(self)->vertex_function, f);
}
void pipeline_descriptor_setFragmentFunction(id self, SEL, id f) {
    if (f) as<mtl_function>(f, g_cls.function, "setFragmentFunction:");
    replace_retained(pd(self)->fragment_function, f);
}
void pipeline_descriptor_setVertexDescriptor(id self, SEL, id d) {
    if (d) as<mtl_vertex_descriptor>(d, g_cls.vertex_descriptor, "setVertexDescriptor:");
    replace_retained(pd(self)->vertex_descriptor, d);
}
void pipeline_descriptor_setSampleCount(id self, SEL, NSUInteger n) {
    // Accepts 1, 2, 4 and 8.
    if (n != 1 && n != 2 && n != 4 && n != 8)
        objc_fatal("sample count Metal does not offer", format_text("%lu", n).c_str());
    pd(self)->sample_count = n;
}
id pipeline_descriptor_colorAttachments(id self, SEL) {
    return pd(self)->attachments;
}

mtl_pipeline_attachment *pa(id self) {
    return static_cast<mtl_pipeline_attachment *>(self);
}
void pipeline_attachment_setPixelFormat(id self, SEL, NSUInteger v) {
    // Stored without a check; an unusable format comes out as an error when the pipeline is made,
    // not as an abort here.
    pa(self)->pixel_format = v;
}
void pipeline_attachment_setBlendingEnabled(id self, SEL, BOOL v) {
    pa(self)->blending = v;
}
void pipeline_attachment_setRgbBlendOperation(id self, SEL, NSUInteger v) {
    pa(self)->rgb_op = v;
}
void pipeline_attachment_setAlphaBlendOperation(id self, SEL, NSUInteger v) {
    pa(self)->alpha_op = v;
}
void pipeline_attachment_setSourceRGBBlendFactor(id self, SEL, NSUInteger v) {
    pa(self)->src_rgb = v;
}
void pipeline_attachment_setSourceAlphaBlendFactor(id self, SEL, NSUInteger v) {
    pa(self)->src_alpha = v;
}
void pipeline_attachment_setDestinationRGBBlendFactor(id self, SEL, NSUInteger v) {
    pa(self)->dst_rgb = v;
}
void pipeline_attachment_setDestinationAlphaBlendFactor(id self, SEL, NSUInteger v) {
    pa(self)->dst_alpha = v;
}
NSUInteger pipeline_attachment_pixelFormat(id self, SEL) {
    return pa(self)->pixel_format;
}
BOOL pipeline_attachment_isBlendingEnabled(id self, SEL) {
    return pa(self)->blending ? YES : NO;
}

// A descriptor of the wrong class aborts, while an incomplete one returns null with an error, so
// that callers can handle it. The first problem found is the one reported, in the order vertex
// function, fragment function, pixel format.
id device_newRenderPipelineState(id self, SEL, id descriptor, id *error) {
    (void)self;
    if (error) *error = nullptr;
    auto *d = as<mtl_pipeline_descriptor>(descriptor, g_cls.pipeline_descriptor,
                                          "newRenderPipelineStateWithDescriptor:error:");
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        // Tested before the descriptor's contents, so an armed failure gives its own text whatever
        // the descriptor lacks.
        if (g_fail_pipeline) {
            g_fail_pipeline = false;
            set_error(error, g_pipeline_error);
            return nullptr;
        }
    }
    // at(0) makes the attachment if it was not touched before; it then has the invalid format and
    // is reported below, so there is no null to handle.
    auto *colour =
        static_cast<mtl_pipeline_attachment *>(static_cast<mtl_array *>(d->attachments)->at(0));
    const char *problem = nullptr;
    if (d->vertex_function == nullptr ||
        !static_cast<mtl_function *>(d->vertex_function)->decl.vertex)
        problem = "no vertex function";
    else if (d->fragment_function == nullptr ||
             static_cast<mtl_function *>(d->fragment_function)->decl.vertex)
        problem = "no fragment function";
    else if (colour->pixel_format == MTLPixelFormatInvalid ||
             mtl_bytes_per_pixel(colour->pixel_format) == 0)
        problem = "colour attachment 0 has no pixel format";
    if (problem) {
        set_error(error, problem);
        return nullptr;
    }
    auto *p = new mtl_pipeline;
    p->vertex_function = objc_retain(d->vertex_function);
    p->fragment_function = objc_retain(d->fragment_function);
    if (d->vertex_descriptor) {
        // Copied, not retained: the caller may change the vertex descriptor for its next pipeline
        // without altering this one.
        static_cast<mtl_vertex_descriptor *>(d->vertex_descriptor)->copy_to(p->layout);
        p->has_layout = true;
    }
    // Field by field again, since colour is a member of the pipeline and has to keep its own
    // object header.
    p->colour.pixel_format = colour->pixel_format;
    p->colour.blending = colour->blending;
    p->colour.rgb_op = colour->rgb_op;
    p->colour.alpha_op = colour->alpha_op;
    p->colour.src_rgb = colour->src_rgb;
    p->colour.src_alpha = colour->src_alpha;
    p->colour.dst_rgb = colour->dst_rgb;
    p->colour.dst_alpha = colour->dst_alpha;
    return objc_adopt(g_cls.pipeline, p);
}

// ---- samplers ----

struct mtl_sampler : objc_object {
    NSUInteger min = MTLSamplerMinMagFilterNearest, mag = MTLSamplerMinMagFilterNearest, mip = 0;
    NSUInteger s = MTLSamplerAddressModeClampToEdge, t = MTLSamplerAddressModeClampToEdge;
};

id sampler_descriptor_new(id, SEL) {
    return objc_adopt(g_cls.sampler_descriptor, new mtl_sampler);
}
void check_filter(NSUInteger v, const char *call) {
    // sample() treats whatever is not nearest as bilinear, so it relies on other values being
    // stopped here.
    if (v > MTLSamplerMinMagFilterLinear) objc_fatal("unknown sampler filter", call);
}
void sampler_setMinFilter(id self, SEL, NSUInteger v) {
    check_filter(v, "setMinFilter:");
    static_cast<mtl_sampler *>(self)->min = v;
}
void sampler_setMagFilter(id self, SEL, NSUInteger v) {
    check_filter(v, "setMagFilter:");
    static_cast<mtl_sampler *>(self)->mag = v;
}
void sampler_setSAddressMode(id self, SEL, NSUInteger v) {
    // Only clamping to the edge is sampled here.
    if (v != MTLSamplerAddressModeClampToEdge)
        objc_fatal("address mode the stand-in does not sample", "setSAddressMode:");
    static_cast<mtl_sampler *>(self)->s = v;
}
void sampler_setTAddressMode(id self, SEL, NSUInteger v) {
    if (v != MTLSamplerAddressModeClampToEdge)
        objc_fatal("address mode the stand-in does not sample", "setTAddressMode:");
    static_cast<mtl_sampler *>(self)->t = v;
}

id device_newSamplerState(id, SEL, id descriptor) {
    auto *d =
        as<mtl_sampler>(descriptor, g_cls.sampler_descriptor, "newSamplerStateWithDescriptor:");
    // A separate object with the values of this moment; setting the descriptor afterwards does not
    // change samplers already made from it.
    auto *s = new mtl_sampler;
    s->min = d->min;
    s->mag = d->mag;
    s->mip = d->mip;
    s->s = d->s;
    s->t = d->t;
    return objc_adopt(g_cls.sampler, s);
}

// ---- render pass descriptors ----

struct mtl_pass_attachment : objc_object {
    id texture = nullptr; // retained
    // With a load action other than clear, run() leaves the target's earlier contents in place and
    // draws over them.
    NSUInteger load = MTLLoadActionDontCare, store = MTLStoreActionDontCare;
    // Opaque black until set.
    MTLClearColor clear = {0, 0, 0, 1};
    ~mtl_pass_attachment() override { objc_release(texture); }
};

struct mtl_pass_descriptor : objc_object {
    id attachments = nullptr;
    ~mtl_pass_descriptor() override { objc_release(attachments); }
};

id pass_descriptor_renderPassDescriptor(id, SEL) {
    auto *d = new mtl_pass_descriptor;
    d->attachments = make_array(g_cls.pass_attachment_array, g_cls.pass_attachment,
                                [] { return static_cast<objc_object *>(new mtl_pass_attachment); });
    // Autoreleased, so a caller that wants to keep the descriptor longer has to retain it.
    return objc_autorelease(objc_adopt(g_cls.pass_descriptor, d));
}
id pass_descriptor_colorAttachments(id self, SEL) {
    return static_cast<mtl_pass_descriptor *>(self)->attachments;
}
void pass_attachment_setTexture(id self, SEL, id t) {
    // Textures are made elsewhere, so they are checked by isa alone, as plain objects, and are not
    // cast to a concrete type.
    if (t) as<objc_object>(t, g_cls.texture, "setTexture:");
    replace_retained(static_cast<mtl_pass_attachment *>(self)->texture, t);
}
id pass_attachment_texture(id self, SEL) {
    return static_cast<mtl_pass_attachment *>(self)->texture;
}
void pass_attachment_setLoadAction(id self, SEL, NSUInteger v) {
    // Relies on clear being the highest of Metal's load actions.
    if (v > MTLLoadActionClear) objc_fatal("unknown load action", "setLoadAction:");
    static_cast<mtl_pass_attachment *>(self)->load = v;
}
void pass_attachment_setStoreAction(id self, SEL, NSUInteger v) {
    if (v > MTLStoreActionStore)
        objc_fatal("store action the stand-in does not know", "setStoreAction:");
    static_cast<mtl_pass_attachment *>(self)->store = v;
}
void pass_attachment_setClearColor(id self, SEL, MTLClearColor c) {
    static_cast<mtl_pass_attachment *>(self)->clear = c;
}

// ---- render passes: recorded at encoding, run at commit ----

struct bound_state {
    mtl_pipeline *pipeline = nullptr;
    MTLViewport viewport{};
    bool scissored = false;
    MTLScissorRect scissor{};
    mtl_buffer *vertex_buffers[mtl_slots] = {};
    NSUInteger vertex_offsets[mtl_slots] = {};
    // The contents stay behind when a buffer takes over the index, so the flag below, not the
    // vector's size, says whether they count.
    std::vector<uint8_t> vertex_bytes[mtl_slots];
    bool vertex_bytes_set[mtl_slots] = {};
    id fragment_textures[mtl_slots] = {};
    mtl_sampler *fragment_samplers[mtl_slots] = {};
    std::vector<uint8_t> fragment_bytes[mtl_slots];
    bool fragment_bytes_set[mtl_slots] = {};
};

// One draw with everything it needs at commit. Its index buffer is kept alive by the pass that
// holds the draw.
struct recorded_draw {
    bound_state state;
    NSUInteger primitive, count, type;
    mtl_buffer *index_buffer;
    NSUInteger index_offset;
};

// Guards g_passes, which run() appends to and mtl_take_passes empties.
std::mutex g_passes_mutex;
std::vector<mtl_pass_info> g_passes;

struct target_view {
    unsigned char *bytes;
    // Rows are bytes_per_row apart, which may be more than the width times the pixel size, so a
    // row's address has to be worked out from it.
    NSUInteger bytes_per_row, width, height, format;
};

struct render_pass;
void execute_video(const target_view &target, const recorded_draw &d);
void clear_target(const target_view &target, MTLClearColor c);

// Made with its encoder, which fills draws; endEncoding hands it to the command buffer. There
// run() clears and draws, records the pass for mtl_take_passes and notes what was read;
// completed() then checks that the CPU left those resources alone. The references in held last
// until the pass is deleted.
struct render_pass : mtl_gpu_work {
    // Not counted separately: the same texture is in held.
    id target = nullptr;
    NSUInteger load = 0, store = 0;
    MTLClearColor clear{};
    std::vector<recorded_draw> draws;
    std::vector<id> held; // every object the pass refers to, retained
    // Each buffer that the draws read, with a copy of its bytes taken in run().
    std::vector<std::pair<mtl_buffer *, std::vector<unsigned char>>> snapshots;
    // The textures whose count of pending reads this pass raised, each listed once, so that
    // completed() can lower it by the same amount.
    std::vector<id> read_textures;
    bool ran = false;

    ~render_pass() override {
        for (id o : held)
            objc_release(o);
    }
    // Retains for the life of the pass and returns its argument, so a binding can be held and
    // stored in one expression. Null passes through unrecorded. An object bound twice is listed
    // twice and released twice, which balances.
    id hold(id o) {
        if (o) held.push_back(objc_retain(o));
        return o;
    }
    target_view view() const {
        target_view v{};
        // The accessor gives read access, but for a pass this memory is the output, hence the
        // const_cast.
        v.bytes = const_cast<unsigned char *>(mtl_texture_gpu_bytes(target, &v.bytes_per_row));
        v.width = objc_send<NSUInteger>(target, sel_registerName("width"));
        v.height = objc_send<NSUInteger>(target, sel_registerName("height"));
        v.format = objc_send<NSUInteger>(target, sel_registerName("pixelFormat"));
        return v;
    }
    void run() override {
        ran = true;
        target_view t = view();
        // The clear comes before the draws and covers the whole target, whatever viewport or
        // scissor they use.
        if (load == MTLLoadActionClear) clear_target(t, clear);
        mtl_pass_info info{target, load, store, clear, {}};
        for (const recorded_draw &d : draws) {
            // A draw with another interface is described in the record with executed false, and
            // leaves no pixels.
            const bool video = d.state.pipeline->video();
            if (video) execute_video(t, d);
            mtl_draw_info di{};
            di.pipeline = d.state.pipeline;
            di.viewport = d.state.viewport;
            di.scissored = d.state.scissored;
            di.scissor = d.state.scissor;
            for (int i = 0; i < mtl_slots; i++) {
                di.vertex_buffers[i] = d.state.vertex_buffers[i];
                di.vertex_offsets[i] = d.state.vertex_offsets[i];
                di.vertex_bytes[i] = d.state.vertex_bytes[i];
                di.fragment_textures[i] = d.state.fragment_textures[i];
                di.fragment_samplers[i] = d.state.fragment_samplers[i];
                // Reports the magnification filter, the one that sample() goes by; 0 stands in
                // when no sampler is bound.
                di.sampler_filters[i] =
                    d.state.fragment_samplers[i] ? d.state.fragment_samplers[i]->mag : 0;
                di.fragment_bytes[i] = d.state.fragment_bytes[i];
            }
            di.primitive = d.primitive;
            di.index_count = d.count;
            di.index_type = d.type;
            di.index_buffer = d.index_buffer;
            di.index_offset = d.index_offset;
            di.executed = video;
            info.draws.push_back(std::move(di));
            // What the GPU reads stays untouched by the CPU until the buffer is waited for.
            auto snap = [&](mtl_buffer *b) {
                // Unused slots are null. A buffer seen in an earlier draw or slot has its copy
                // already, so it is compared once.
                if (b == nullptr) return;
                for (auto &s : snapshots)
                    if (s.first == b) return;
                snapshots.emplace_back(b, b->bytes);
            };
            snap(d.index_buffer);
            for (mtl_buffer *b : d.state.vertex_buffers)
                snap(b);
            // For textures a count takes the place of a copy. It goes up once per pass, however
            // many draws or slots use the texture, to match the single decrement in completed().
            for (id tex : d.state.fragment_textures)
                if (tex && std::find(read_textures.begin(), read_textures.end(), tex) ==
                               read_textures.end()) {
                    read_textures.push_back(tex);
                    mtl_texture_gpu_read(tex, 1);
                }
        }
        // Locked just for the append, after the drawing, so other threads reading the record do
        // not wait for the rasteriser.
        std::lock_guard<std::mutex> lock(g_passes_mutex);
        g_passes.push_back(std::move(info));
    }
    void completed() override {
        // A pass that did not run took no copies and raised no counts, so there is nothing to
        // check or undo.
        if (!ran) return;
        // Compares whole buffers, so a change outside the range that the draws used is reported
        // too.
        for (auto &s : snapshots)
            if (s.first->bytes != s.second)
                objc_fatal("CPU write to a resource of a command buffer not yet waited for",
                           "buffer contents changed");
        for (id tex : read_textures)
            mtl_texture_gpu_read(tex, -1);
        // Emptied so that the counts could not be lowered a second time.
        read_textures.clear();
    }
};

struct mtl_encoder : objc_object {
    id command_buffer = nullptr; // retained
    // Owned by the encoder until then, and null afterwards.
    render_pass *pass = nullptr; // handed to the command buffer at endEncoding
    bound_state state;
    // Taken from the target when encoding starts, for the checks of scissor rectangles and
    // pipeline formats.
    NSUInteger target_width = 0, target_height = 0, target_format = 0;
    bool ended = false;
    ~mtl_encoder() override {
        // Let go without endEncoding: the command buffer is told that this encoder is finished,
        // and the pass is thrown away without being run.
        if (!ended) {
            mtl_command_buffer_close_encoder(command_buffer, this);
            delete pass;
        }
        objc_release(command_buffer);
    }
};

// The encoder's methods all go through here first, so none of them can touch the pass after it was
// handed over and the pointer became null.
mtl_encoder *open_encoder(id self, const char *call) {
    auto *e = static_cast<mtl_encoder *>(self);
    if (e->ended) objc_fatal("encoding after endEncoding", call);
    return e;
}

id buffer_renderCommandEncoderWithDescriptor(id self, SEL, id descriptor) {
    static const char call[] = "renderCommandEncoderWithDescriptor:";
    auto *d = as<mtl_pass_descriptor>(descriptor, g_cls.pass_descriptor, call);
    // Colour attachment 0 is the one that is rendered to. Its settings are copied below, so the
    // descriptor can be changed or reused once the encoder exists.
    auto *a = static_cast<mtl_pass_attachment *>(static_cast<mtl_array *>(d->attachments)->at(0));
    if (a->texture == nullptr) objc_fatal("render pass without a colour attachment texture", call);
    auto *e = new mtl_encoder;
    // Comes before the command buffer is retained and the pass made; it is the step that aborts
    // when the command buffer cannot take an encoder.
    mtl_command_buffer_open_encoder(self, e, call);
    e->command_buffer = objc_retain(self);
    e->pass = new render_pass;
    e->pass->target = e->pass->hold(a->texture);
    e->pass->load = a->load;
    e->pass->store = a->store;
    e->pass->clear = a->clear;
    e->target_width = objc_send<NSUInteger>(a->texture, sel_registerName("width"));
    e->target_height = objc_send<NSUInteger>(a->texture, sel_registerName("height"));
    e->target_format = objc_send<NSUInteger>(a->texture, sel_registerName("pixelFormat"));
    // Without a setViewport: call the whole target is drawn to, with depth from 0 to 1.
    e->state.viewport = {0, 0, double(e->target_width), double(e->target_height), 0, 1};
    return objc_autorelease(objc_adopt(g_cls.encoder, e));
}

NSUInteger slot(NSUInteger index, const char *call) {
    // Both setters and draws subscript the binding arrays, which have mtl_slots entries; setters
    // pass their index through here so that they stay inside them.
    if (index >= mtl_slots) objc_fatal("argument index the stand-in does not record", call);
    return index;
}

void encoder_setRenderPipelineState(id self, SEL, id pipeline) {
    static const char call[] = "setRenderPipelineState:";
    mtl_encoder *e = open_encoder(self, call);
    auto *p = as<mtl_pipeline>(pipeline, g_cls.pipeline, call);
    // Checked when the pipeline is set, so that a mismatch aborts at the call that caused it and
    // not at commit.
    if (p->colour.pixel_format != e->target_format)
        objc_fatal("render target format other than the pipeline's",
                   format_text("target %lu, pipeline %lu", e->target_format, p->colour.pixel_format)
                       .c_str());
    e->state.pipeline = static_cast<mtl_pipeline *>(e->pass->hold(p));
}

void encoder_setViewport(id self, SEL, MTLViewport v) {
    // May reach beyond the target; execute_video cuts it down to the target's size.
    open_encoder(self, "setViewport:")->state.viewport = v;
}

void encoder_setScissorRect(id self, SEL, MTLScissorRect r) {
    mtl_encoder *e = open_encoder(self, "setScissorRect:");
    // The first two comparisons catch sums that wrap: x of 10 with a width of 2^64 - 5 adds up to
    // 5, which is less than 10. Without them such a rectangle would pass the size test.
    if (r.x + r.width < r.x || r.y + r.height < r.y || r.x + r.width > e->target_width ||
        r.y + r.height > e->target_height)
        objc_fatal("scissor rectangle outside the render target",
                   format_text("%lu,%lu %lu x %lu", r.x, r.y, r.width, r.height).c_str());
    e->state.scissored = true;
    e->state.scissor = r;
}

void encoder_setVertexBuffer(id self, SEL, id buffer, NSUInteger offset, NSUInteger index) {
    static const char call[] = "setVertexBuffer:offset:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    NSUInteger i = slot(index, call);
    if (buffer) as<mtl_buffer>(buffer, g_cls.buffer, call);
    // Null unbinds the index. The offset is stored as given; whether the vertices fit behind it is
    // found out when a draw is encoded.
    e->state.vertex_buffers[i] = static_cast<mtl_buffer *>(e->pass->hold(buffer));
    e->state.vertex_offsets[i] = offset;
    // The buffer replaces bytes set earlier at this index.
    e->state.vertex_bytes_set[i] = false;
}

void encoder_setVertexBufferOffset(id self, SEL, NSUInteger offset, NSUInteger index) {
    static const char call[] = "setVertexBufferOffset:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    NSUInteger i = slot(index, call);
    // Moves the offset of a buffer already bound, without holding it again. Bytes set at the index
    // do not count as a buffer.
    if (e->state.vertex_buffers[i] == nullptr)
        objc_fatal("vertex buffer offset at an index with no buffer", call);
    e->state.vertex_offsets[i] = offset;
}

void copy_bytes(std::vector<uint8_t> &to, const void *bytes, NSUInteger length, const char *call) {
    if (bytes == nullptr || length == 0) objc_fatal("no bytes to set", call);
    // Metal takes at most 4 KiB this way.
    if (length > 4096) objc_fatal("more than 4096 bytes set directly", call);
    // Copied at the time of the call, so the caller may reuse its memory at once. Exactly 4096
    // bytes are still accepted.
    to.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
}

void encoder_setVertexBytes(id self, SEL, const void *bytes, NSUInteger length, NSUInteger index) {
    static const char call[] = "setVertexBytes:length:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    NSUInteger i = slot(index, call);
    copy_bytes(e->state.vertex_bytes[i], bytes, length, call);
    e->state.vertex_bytes_set[i] = true;
    // vertex_source looks at buffers first, so an earlier buffer left here would hide the new
    // bytes.
    e->state.vertex_buffers[i] = nullptr;
    e->state.vertex_offsets[i] = 0;
}

void encoder_setFragmentBytes(id self, SEL, const void *bytes, NSUInteger length,
                              NSUInteger index) {
    static const char call[] = "setFragmentBytes:length:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    NSUInteger i = slot(index, call);
    // This is how fragment constants arrive: the check in a draw accepts a declared fragment
    // buffer when bytes were set at its index.
    copy_bytes(e->state.fragment_bytes[i], bytes, length, call);
    e->state.fragment_bytes_set[i] = true;
}

void encoder_setFragmentTexture(id self, SEL, id texture, NSUInteger index) {
    static const char call[] = "setFragmentTexture:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    if (texture) as<objc_object>(texture, g_cls.texture, call);
    // Null unbinds; a draw whose fragment function declares this index then aborts.
    e->state.fragment_textures[slot(index, call)] = e->pass->hold(texture);
}

void encoder_setFragmentSamplerState(id self, SEL, id sampler, NSUInteger index) {
    static const char call[] = "setFragmentSamplerState:atIndex:";
    mtl_encoder *e = open_encoder(self, call);
    if (sampler) as<mtl_sampler>(sampler, g_cls.sampler, call);
    e->state.fragment_samplers[slot(index, call)] =
        static_cast<mtl_sampler *>(e->pass->hold(sampler));
}

// The bytes a vertex buffer index offers from its offset on.
bool vertex_source(const bound_state &s, NSUInteger b, const unsigned char **bytes,
                   NSUInteger *length) {
    // A buffer wins over bytes at the same index; the setters keep the two from being bound
    // together.
    if (b < mtl_slots && s.vertex_buffers[b]) {
        const mtl_buffer *buf = s.vertex_buffers[b];
        // An offset past the end still counts as bound but offers a null pointer and length 0, so
        // a vertex fetch fails the length check of the draw. An offset equal to the size also
        // leaves 0 bytes.
        NSUInteger off = s.vertex_offsets[b];
        *bytes = off <= buf->bytes.size() ? buf->bytes.data() + off : nullptr;
        *length = off <= buf->bytes.size() ? buf->bytes.size() - off : 0;
        return true;
    }
    if (b < mtl_slots && s.vertex_bytes_set[b]) {
        *bytes = s.vertex_bytes[b].data();
        *length = s.vertex_bytes[b].size();
        return true;
    }
    // Nothing is bound at this index, or it lies beyond the recorded slots; the output arguments
    // are left untouched.
    return false;
}

// Tests no bounds: the draw has already checked that offset and count fit the buffer. With 16-bit
// indices at offset 4, index 3 is read from bytes 10 and 11. memcpy avoids reading the byte
// storage through a pointer of another type.
NSUInteger decode_index(const mtl_buffer *b, NSUInteger offset, NSUInteger type, NSUInteger i) {
    if (type == MTLIndexTypeUInt16) {
        uint16_t v;
        memcpy(&v, b->bytes.data() + offset + i * 2, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, b->bytes.data() + offset + i * 4, 4);
    return v;
}

// Checks the whole draw before recording it: the arguments, the index range, the bindings that the
// shaders declare, and the vertices that the indices reach. A mistake thus aborts at the draw
// call, where its cause is visible, and the run at commit builds on what was checked.
void encoder_drawIndexedPrimitives(id self, SEL, NSUInteger primitive, NSUInteger count,
                                   NSUInteger type, id index_buffer, NSUInteger offset) {
    static const char call[] =
        "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:";
    mtl_encoder *e = open_encoder(self, call);
    const bound_state &s = e->state;
    if (s.pipeline == nullptr) objc_fatal("draw before a render pipeline state is set", call);
    if (primitive != MTLPrimitiveTypeTriangle)
        objc_fatal("primitive type the stand-in does not draw", call);
    if (type != MTLIndexTypeUInt16 && type != MTLIndexTypeUInt32)
        objc_fatal("unknown index type", call);
    auto *ib = as<mtl_buffer>(index_buffer, g_cls.buffer, call);
    const NSUInteger size = type == MTLIndexTypeUInt16 ? 2 : 4;
    if (offset % size != 0)
        objc_fatal("index buffer offset not a multiple of the index size",
                   format_text("offset %lu", offset).c_str());
    // Dividing first keeps count * size from overflowing. With 12 bytes of 16-bit indices, 6 are
    // allowed, and then only at offset 0, since 12 - 6 * 2 leaves nothing; offset 2 would already
    // be too far.
    if (count > (ib->bytes.size() / size) || offset > ib->bytes.size() - count * size)
        objc_fatal("index range past the index buffer",
                   format_text("%lu indices at %lu in %lu bytes", count, offset, ib->bytes.size())
                       .c_str());
    // Every argument the shaders declare is bound.
    const function_decl &f = s.pipeline->fragment();
    // t comes from the shader's text and can be any number, so it is compared with mtl_slots
    // before it subscripts the array.
    for (NSUInteger t : f.textures)
        if (t >= mtl_slots || s.fragment_textures[t] == nullptr)
            objc_fatal("no texture bound at a fragment index the shader reads",
                       format_text("%lu", t).c_str());
    for (NSUInteger t : f.samplers)
        if (t >= mtl_slots || s.fragment_samplers[t] == nullptr)
            objc_fatal("no sampler bound at a fragment index the shader reads",
                       format_text("%lu", t).c_str());
    for (NSUInteger t : f.buffers)
        if (t >= mtl_slots || !s.fragment_bytes_set[t])
            objc_fatal("no buffer bound at a fragment index the shader reads",
                       format_text("%lu", t).c_str());
    // Filled by vertex_source. The loop that follows needs just its result; the lengths matter for
    // the vertex check after it.
    const unsigned char *bytes;
    NSUInteger length;
    for (NSUInteger b : s.pipeline->vertex().buffers)
        if (!vertex_source(s, b, &bytes, &length))
            objc_fatal("no buffer bound at a vertex index the shader reads",
                       format_text("%lu", b).c_str());
    // Each vertex that the indices name is fetched within its buffer.
    if (!ib->is_private() && s.pipeline->has_layout)
        for (NSUInteger i = 0; i < count; i++) {
            // Read at encoding, so the indices have to be in the buffer before the draw call. A
            // private index buffer is left out of this check.
            const NSUInteger v = decode_index(ib, offset, type, i);
            for (const mtl_attribute &a : s.pipeline->layout.attributes) {
                // The array has 31 entries; those that were not given a format are unused.
                if (a.format == 0) continue;
                if (!vertex_source(s, a.buffer_index, &bytes, &length))
                    objc_fatal("no vertex buffer bound for an attribute", call);
                const NSUInteger stride = s.pipeline->layout.layouts[a.buffer_index].stride;
                // A 32-bit index times a 64-bit stride can exceed 64 bits, so the end is worked
                // out in 128. Vertex 3 with stride 16 and a float2 at offset 8 ends at 48 + 8 + 8
                // = 64: a 64-byte buffer is just long enough, and vertex 4 would need 80.
                const unsigned __int128 end =
                    (unsigned __int128)v * stride + a.offset + vertex_format_size(a.format);
                if (end > length)
                    objc_fatal("vertex fetch past the vertex buffer",
                               format_text("vertex %lu needs %lu bytes, %lu offered", v,
                                           (unsigned long)end, length)
                                   .c_str());
            }
        }
    // Copies the bindings as they stand, so the encoder may go on changing them for the next draw.
    e->pass->draws.push_back(recorded_draw{s, primitive, count, type,
                                           static_cast<mtl_buffer *>(e->pass->hold(ib)), offset});
}

void encoder_endEncoding(id self, SEL) {
    mtl_encoder *e = open_encoder(self, "endEncoding");
    // Set first, so that the destructor will not close the encoder on the command buffer again.
    e->ended = true;
    mtl_command_buffer_close_encoder(e->command_buffer, e);
    // From here on the command buffer owns the pass and runs it at commit; the pointer is cleared
    // because the encoder must not delete it.
    mtl_command_buffer_add_work(e->command_buffer, e->pass);
    e->pass = nullptr;
}

// ---- the CPU run of the video pass ----

struct texel_source {
    const unsigned char *bytes;
    NSUInteger bytes_per_row, width, height, format;
};

// Called at commit, so draws sample the texture's contents of that time, not those at encoding.
texel_source source_of(id texture) {
    texel_source s{};
    s.bytes = mtl_texture_gpu_bytes(texture, &s.bytes_per_row);
    s.width = objc_send<NSUInteger>(texture, sel_registerName("width"));
    s.height = objc_send<NSUInteger>(texture, sel_registerName("height"));
    s.format = objc_send<NSUInteger>(texture, sel_registerName("pixelFormat"));
    return s;
}

// One texel as UNORM floats (R8: r,0,0,1; RG8: r,g,0,1).
void texel(const texel_source &s, long x, long y, float out[4]) {
    // This is the clamp to the edge: column -1 reads column 0, and column width reads width - 1.
    // The coordinates are signed because bilinear sampling asks for the texel left of the first
    // one.
    x = std::clamp(x, 0l, long(s.width) - 1);
    y = std::clamp(y, 0l, long(s.height) - 1);
    const unsigned char *p = s.bytes + size_t(y) * s.bytes_per_row;
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    switch (s.format) {
    case MTLPixelFormatR8Unorm:
        out[0] = p[x] / 255.0f;
        break;
    case MTLPixelFormatRG8Unorm:
        out[0] = p[x * 2] / 255.0f;
        out[1] = p[x * 2 + 1] / 255.0f;
        break;
    case MTLPixelFormatRGBA8Unorm:
        for (int c = 0; c < 4; c++)
            out[c] = p[x * 4 + c] / 255.0f;
        break;
    case MTLPixelFormatBGRA8Unorm:
        // BGRA has blue in byte 0, so red is taken from byte 2; out is in the order red, green,
        // blue, alpha for the colour formats.
        out[0] = p[x * 4 + 2] / 255.0f;
        out[1] = p[x * 4 + 1] / 255.0f;
        out[2] = p[x * 4] / 255.0f;
        out[3] = p[x * 4 + 3] / 255.0f;
        break;
    default:
        // Other formats read as opaque black, from the values set above.
        break;
    }
}

// Sampling with clamp to edge: nearest, or bilinear between the four texels around (u, v).
void sample(const texel_source &s, const mtl_sampler *sampler, float u, float v, float out[4]) {
    const float x = u * float(s.width), y = v * float(s.height);
    // The magnification filter decides, whatever the scale of the drawing. With width 4, u of 0.5
    // gives x = 2 and so texel 2.
    if (sampler->mag == MTLSamplerMinMagFilterNearest) {
        texel(s, long(floorf(x)), long(floorf(y)), out);
        return;
    }
    // Texel centres lie at half coordinates, so half a texel is taken off to find the left and
    // upper neighbours. With width 4 and u of 0.5, x is 2, fx is 1.5, x0 is 1 and ax is 0.5:
    // texels 1 and 2 count half each.
    const float fx = x - 0.5f, fy = y - 0.5f;
    const float x0 = floorf(fx), y0 = floorf(fy), ax = fx - x0, ay = fy - y0;
    float a[4], b[4], c[4], d[4];
    texel(s, long(x0), long(y0), a);
    texel(s, long(x0) + 1, long(y0), b);
    texel(s, long(x0), long(y0) + 1, c);
    texel(s, long(x0) + 1, long(y0) + 1, d);
    for (int i = 0; i < 4; i++)
        out[i] = (a[i] * (1 - ax) + b[i] * ax) * (1 - ay) + (c[i] * (1 - ax) + d[i] * ax) * ay;
}

// The layout of the constants that the caller sets as fragment bytes at index 0. They are copied
// in with memcpy, so the order and the types of the fields have to agree with what the caller
// writes.
struct video_constants {
    float width, height, vp_height;
    uint32_t filter, effect, format;
};
// Six fields of 4 bytes without padding; the same size is the least that execute_video accepts.
static_assert(sizeof(video_constants) == 24);

// The video fragment function, step by step.
void video_fragment(const video_constants &k, const texel_source planes[3],
                    const mtl_sampler *sampler, float s, float t, float out[4]) {
    float uv[2] = {s, t};
    // Moves the sampling position towards the centre of its texel, which sharpens a bilinear
    // sampler but keeps a narrow blend at the borders.
    if (k.filter == 3 || k.filter == 4) {
        const float res[2] = {k.width, k.height};
        for (int i = 0; i < 2; i++) {
            const float p = uv[i] * res[i], c = floorf(p) + 0.5f;
            float d = p - c;
            // d runs from -0.5 to 0.5, and both curves keep the ends: 16 * 0.5^5 and 4 * 0.5^3 are
            // 0.5, so neighbouring texels meet without a jump. In between they flatten: 0.25
            // becomes about 0.016 with filter 3 and 0.0625 with filter 4.
            d = k.filter == 3 ? 16 * d * d * d * d * d : 4 * d * d * d;
            uv[i] = (c + d) / res[i];
        }
    }
    // Formats 2 to 5 hold luma in plane 0 and chroma in the others, and are converted to RGB.
    // Whatever else comes is taken from plane 0 as finished colour.
    if (k.format >= 2 && k.format <= 5) {
        float y[4], a[4], b[4];
        sample(planes[0], sampler, uv[0], uv[1], y);
        float u, v;
        // Formats 2 and 5 keep both chroma values in plane 1, as its red and green; 3 and 4 have
        // one plane for each.
        if (k.format == 2 || k.format == 5) {
            sample(planes[1], sampler, uv[0], uv[1], a);
            u = a[0];
            v = a[1];
        } else {
            sample(planes[1], sampler, uv[0], uv[1], a);
            sample(planes[2], sampler, uv[0], uv[1], b);
            u = a[0];
            v = b[0];
        }
        // BT.709 with limited range: luma of 0.0625 becomes 0, and 235/255 becomes about 1. Chroma
        // is centred on 0.5, so it is shifted to lie around 0. Results can leave 0 to 1; unorm()
        // clamps them when they are stored.
        const float yy = (y[0] - 0.0625f) * 1.164f;
        u -= 0.5f;
        v -= 0.5f;
        out[0] = yy + 1.793f * v;
        out[1] = yy - 0.213f * u - 0.533f * v;
        out[2] = yy + 2.112f * u;
        out[3] = 1.0f;
    } else {
        sample(planes[0], sampler, uv[0], uv[1], out);
    }
    if (k.effect == 1 || k.effect == 2) {
        const float n = float(k.effect);
        // The row is derived from the texture coordinate and vp_height, not from the target's
        // pixel, so the pattern follows the picture when the viewport moves.
        const float row = floorf(t * k.vp_height);
        // Darkens n rows out of every 2n: effect 1 takes rows 0, 2, 4, and effect 2 takes rows 0,
        // 1, 4, 5. Alpha is scaled along with the colour.
        if (fmodf(row, 2 * n) < n)
            for (int i = 0; i < 4; i++)
                out[i] *= 0.7f;
    }
}

uint8_t unorm(float v) {
    // Clamped first, as a value outside the range would not fit the byte. lrintf rounds to nearest
    // where a cast would cut off: 0.5 gives 127.5 and is stored as 128.
    return uint8_t(lrintf(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

void store_pixel(const target_view &t, NSUInteger x, NSUInteger y, const float c[4]) {
    // Does not check x and y; callers keep them within the target. The pixel's earlier contents
    // are replaced, not blended with.
    unsigned char *p = t.bytes + y * t.bytes_per_row + x * mtl_bytes_per_pixel(t.format);
    switch (t.format) {
    case MTLPixelFormatBGRA8Unorm:
        p[0] = unorm(c[2]), p[1] = unorm(c[1]), p[2] = unorm(c[0]), p[3] = unorm(c[3]);
        break;
    case MTLPixelFormatRGBA8Unorm:
        for (int i = 0; i < 4; i++)
            p[i] = unorm(c[i]);
        break;
    case MTLPixelFormatRG8Unorm:
        p[0] = unorm(c[0]), p[1] = unorm(c[1]);
        break;
    default:
        // Other formats take red in a single byte.
        p[0] = unorm(c[0]);
        break;
    }
}

void clear_target(const target_view &t, MTLClearColor c) {
    // Goes through store_pixel like drawn pixels, so a cleared and a drawn colour of the same
    // value give the same bytes.
    const float colour[4] = {float(c.red), float(c.green), float(c.blue), float(c.alpha)};
    for (NSUInteger y = 0; y < t.height; y++)
        for (NSUInteger x = 0; x < t.width; x++)
            store_pixel(t, x, y, colour);
}

void fetch_float2(const bound_state &s, const mtl_attribute &a, NSUInteger v, float out[2]) {
    const unsigned char *bytes;
    NSUInteger length;
    vertex_source(s, a.buffer_index, &bytes, &length);
    // Takes the 8 bytes of two floats, which is why execute_video first insists on float2
    // attributes. Vertex 2 with stride 16 and offset 8 is read from byte 2 * 16 + 8 = 40 of what
    // the binding offers.
    memcpy(out, bytes + v * s.pipeline->layout.layouts[a.buffer_index].stride + a.offset, 8);
}

// The video vertex function passes position and texture coordinate on; each triangle is
// rasterised at pixel centres within the viewport, the scissor and the target.
void execute_video(const target_view &target, const recorded_draw &d) {
    const bound_state &s = d.state;
    const mtl_pipeline *p = s.pipeline;
    // The meaning of the attributes is fixed by index: 0 is the position, 1 the texture
    // coordinate.
    if (!p->has_layout || p->layout.attributes[0].format != MTLVertexFormatFloat2 ||
        p->layout.attributes[1].format != MTLVertexFormatFloat2)
        objc_fatal("video pass without two float2 vertex attributes", "commit");
    // More bytes than needed are fine; the rest is ignored.
    if (s.fragment_bytes[0].size() < sizeof(video_constants))
        objc_fatal("fragment constants shorter than the shader's", "commit");
    video_constants k;
    memcpy(&k, s.fragment_bytes[0].data(), sizeof k);
    texel_source planes[3];
    for (int i = 0; i < 3; i++)
        planes[i] = source_of(s.fragment_textures[i]);
    const MTLViewport &vp = s.viewport;
    // Intersects the viewport, the target and, if set, the scissor. The lower bounds cannot go
    // below 0 nor the upper ones above the target, which keeps store_pixel inside its memory; an
    // empty intersection makes the pixel loops do nothing.
    double x0 = std::max(0.0, vp.originX), y0 = std::max(0.0, vp.originY);
    double x1 = std::min(double(target.width), vp.originX + vp.width);
    double y1 = std::min(double(target.height), vp.originY + vp.height);
    if (s.scissored) {
        x0 = std::max(x0, double(s.scissor.x));
        y0 = std::max(y0, double(s.scissor.y));
        x1 = std::min(x1, double(s.scissor.x + s.scissor.width));
        y1 = std::min(y1, double(s.scissor.y + s.scissor.height));
    }
    // Indices left over after the last full triangle are ignored: a count of 7 draws two
    // triangles.
    for (NSUInteger tri = 0; tri + 3 <= d.count; tri += 3) {
        float pos[3][2], tc[3][2];
        for (int k3 = 0; k3 < 3; k3++) {
            const NSUInteger v = decode_index(d.index_buffer, d.index_offset, d.type, tri + k3);
            float ndc[2];
            fetch_float2(s, p->layout.attributes[0], v, ndc);
            fetch_float2(s, p->layout.attributes[1], v, tc[k3]);
            // From clip space, -1 to 1, to pixels, with y turned over because it points up there
            // and down in the target. In a 640 x 480 viewport at the origin, (-1, 1) lands on (0,
            // 0) and (0, 0) on (320, 240).
            pos[k3][0] = float(vp.originX + (ndc[0] + 1) * 0.5 * vp.width);
            pos[k3][1] = float(vp.originY + (1 - ndc[1]) * 0.5 * vp.height);
        }
        // Twice the signed area of the triangle a, b, (x, y): its sign tells on which side of the
        // edge the point lies.
        auto edge = [](const float *a, const float *b, float x, float y) {
            return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        };
        const float area = edge(pos[0], pos[1], pos[2][0], pos[2][1]);
        // The three corners lie on one line, so there is nothing to fill, and the weights below
        // would divide by zero.
        if (area == 0) continue;
        // Visits pixels whose centre lies in the bounds, with the upper one excluded: y0 of 10
        // starts at row 10, y0 of 10.6 at row 11, and y1 of 20 ends at row 19.
        for (long y = long(ceil(y0 - 0.5)); y + 0.5 < y1; y++)
            for (long x = long(ceil(x0 - 0.5)); x + 0.5 < x1; x++) {
                const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
                // The weight of each corner comes from the edge opposite to it. Dividing by the
                // signed area makes the weights positive inside for either winding, so triangles
                // are drawn whichever way they face.
                const float w0 = edge(pos[1], pos[2], cx, cy) / area;
                const float w1 = edge(pos[2], pos[0], cx, cy) / area;
                const float w2 = edge(pos[0], pos[1], cx, cy) / area;
                // A centre exactly on an edge has weight 0 and is drawn, so the two triangles of a
                // quad leave no gap along their diagonal; the later one overwrites the shared
                // pixels.
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                // Plain linear interpolation: positions have two components and no w, so there is
                // no perspective to correct.
                const float s_ = w0 * tc[0][0] + w1 * tc[1][0] + w2 * tc[2][0];
                const float t_ = w0 * tc[0][1] + w1 * tc[1][1] + w2 * tc[2][1];
                float colour[4];
                video_fragment(k, planes, s.fragment_samplers[0], s_, t_, colour);
                store_pixel(target, NSUInteger(x), NSUInteger(y), colour);
            }
    }
}

} // namespace

// Hands over the passes recorded since the last call, in the order they ran. The swap leaves the
// list empty, so a pass is returned once.
std::vector<mtl_pass_info> mtl_take_passes(void) {
    std::lock_guard<std::mutex> lock(g_passes_mutex);
    std::vector<mtl_pass_info> out;
    out.swap(g_passes);
    return out;
}

// The text is copied and has to be non-null. Arming again before a library is requested replaces
// the text and still causes one failure.
void mtl_fail_next_library(const char *description) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_fail_library = true;
    g_library_error = description;
}

// Stays armed until a library is really made; that call then returns both the library and this
// text as its error.
void mtl_warn_next_library(const char *description) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_warn_library = true;
    g_library_warning = description;
}

// Works like mtl_fail_next_library for the next pipeline, but with its own flag, so the two can be
// armed together.
void mtl_fail_next_pipeline(const char *description) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_fail_pipeline = true;
    g_pipeline_error = description;
}

// Has to run before the device is asked for render objects, since it fills g_cls. A method's
// selector string and the parameters of its function after SEL have to agree in number and type,
// as callers reach the function through the selector alone.
void mtl_add_render_methods(Class device, Class texture_descriptor, Class command_buffer) {
    (void)texture_descriptor;
    render_classes &c = g_cls;
    // Texture arguments are compared with this class when they are bound or set as a target.
    c.texture = objc_define_class("MTLTexture");
    objc_add(device, "newBufferWithBytes:length:options:", device_newBufferWithBytes);
    objc_add(device, "newBufferWithLength:options:", device_newBufferWithLength);
    objc_add(device, "newLibraryWithSource:options:error:", device_newLibraryWithSource);
    objc_add(device, "newRenderPipelineStateWithDescriptor:error:", device_newRenderPipelineState);
    objc_add(device, "newSamplerStateWithDescriptor:", device_newSamplerState);
    objc_add(command_buffer,
             "renderCommandEncoderWithDescriptor:", buffer_renderCommandEncoderWithDescriptor);

    c.buffer = objc_define_class("MTLBuffer");
    objc_add(c.buffer, "contents", buffer_contents);
    objc_add(c.buffer, "length", buffer_length);

    c.library = objc_define_class("MTLLibrary");
    objc_add(c.library, "newFunctionWithName:", library_newFunctionWithName);
    c.function = objc_define_class("MTLFunction");

    // The descriptor arrays share one method, because each mtl_array carries its element class and
    // the function that makes an element.
    auto array = [](const char *name) {
        Class a = objc_define_class(name);
        objc_add(a, "objectAtIndexedSubscript:", array_objectAtIndexedSubscript);
        return a;
    };
    c.vertex_descriptor = objc_define_class("MTLVertexDescriptor");
    // The methods registered with true make new objects and ignore self, so they are sent to the
    // class; the accessors that follow read the instance.
    objc_add(c.vertex_descriptor, "new", vertex_descriptor_new, true);
    objc_add(c.vertex_descriptor, "vertexDescriptor", vertex_descriptor_vertexDescriptor, true);
    objc_add(c.vertex_descriptor, "attributes", vertex_descriptor_attributes);
    objc_add(c.vertex_descriptor, "layouts", vertex_descriptor_layouts);
    c.attribute_array = array("MTLVertexAttributeDescriptorArray");
    c.attribute = objc_define_class("MTLVertexAttributeDescriptor");
    objc_add(c.attribute, "setFormat:", attribute_setFormat);
    objc_add(c.attribute, "setOffset:", attribute_setOffset);
    objc_add(c.attribute, "setBufferIndex:", attribute_setBufferIndex);
    c.layout_array = array("MTLVertexBufferLayoutDescriptorArray");
    c.layout = objc_define_class("MTLVertexBufferLayoutDescriptor");
    objc_add(c.layout, "setStride:", layout_setStride);
    objc_add(c.layout, "setStepRate:", layout_setStepRate);
    objc_add(c.layout, "setStepFunction:", layout_setStepFunction);

    c.pipeline_descriptor = objc_define_class("MTLRenderPipelineDescriptor");
    objc_add(c.pipeline_descriptor, "new", pipeline_descriptor_new, true);
    objc_add(c.pipeline_descriptor, "setVertexFunction:", pipeline_descriptor_setVertexFunction);
    objc_add(c.pipeline_descriptor,
             "setFragmentFunction:", pipeline_descriptor_setFragmentFunction);
    objc_add(c.pipeline_descriptor,
             "setVertexDescriptor:", pipeline_descriptor_setVertexDescriptor);
    objc_add(c.pipeline_descriptor, "setSampleCount:", pipeline_descriptor_setSampleCount);
    objc_add(c.pipeline_descriptor, "colorAttachments", pipeline_descriptor_colorAttachments);
    c.pipeline_attachment_array = array("MTLRenderPipelineColorAttachmentDescriptorArray");
    c.pipeline_attachment = objc_define_class("MTLRenderPipelineColorAttachmentDescriptor");
    objc_add(c.pipeline_attachment, "setPixelFormat:", pipeline_attachment_setPixelFormat);
    objc_add(c.pipeline_attachment, "pixelFormat", pipeline_attachment_pixelFormat);
    objc_add(c.pipeline_attachment, "setBlendingEnabled:", pipeline_attachment_setBlendingEnabled);
    objc_add(c.pipeline_attachment, "isBlendingEnabled", pipeline_attachment_isBlendingEnabled);
    objc_add(c.pipeline_attachment,
             "setRgbBlendOperation:", pipeline_attachment_setRgbBlendOperation);
    objc_add(c.pipeline_attachment,
             "setAlphaBlendOperation:", pipeline_attachment_setAlphaBlendOperation);
    objc_add(c.pipeline_attachment,
             "setSourceRGBBlendFactor:", pipeline_attachment_setSourceRGBBlendFactor);
    objc_add(c.pipeline_attachment,
             "setSourceAlphaBlendFactor:", pipeline_attachment_setSourceAlphaBlendFactor);
    objc_add(c.pipeline_attachment,
             "setDestinationRGBBlendFactor:", pipeline_attachment_setDestinationRGBBlendFactor);
    objc_add(c.pipeline_attachment,
             "setDestinationAlphaBlendFactor:", pipeline_attachment_setDestinationAlphaBlendFactor);
    // Without methods of its own: the class serves to recognise pipelines when an encoder is given
    // one.
    c.pipeline = objc_define_class("MTLRenderPipelineState");

    c.sampler_descriptor = objc_define_class("MTLSamplerDescriptor");
    objc_add(c.sampler_descriptor, "new", sampler_descriptor_new, true);
    objc_add(c.sampler_descriptor, "setMinFilter:", sampler_setMinFilter);
    objc_add(c.sampler_descriptor, "setMagFilter:", sampler_setMagFilter);
    objc_add(c.sampler_descriptor, "setSAddressMode:", sampler_setSAddressMode);
    objc_add(c.sampler_descriptor, "setTAddressMode:", sampler_setTAddressMode);
    // A class apart from the descriptor's, although both use mtl_sampler, and without setters, so
    // a finished sampler cannot be changed.
    c.sampler = objc_define_class("MTLSamplerState");

    c.pass_descriptor = objc_define_class("MTLRenderPassDescriptor");
    objc_add(c.pass_descriptor, "renderPassDescriptor", pass_descriptor_renderPassDescriptor, true);
    objc_add(c.pass_descriptor, "colorAttachments", pass_descriptor_colorAttachments);
    c.pass_attachment_array = array("MTLRenderPassColorAttachmentDescriptorArray");
    c.pass_attachment = objc_define_class("MTLRenderPassColorAttachmentDescriptor");
    objc_add(c.pass_attachment, "setTexture:", pass_attachment_setTexture);
    objc_add(c.pass_attachment, "texture", pass_attachment_texture);
    objc_add(c.pass_attachment, "setLoadAction:", pass_attachment_setLoadAction);
    objc_add(c.pass_attachment, "setStoreAction:", pass_attachment_setStoreAction);
    objc_add(c.pass_attachment, "setClearColor:", pass_attachment_setClearColor);

    c.encoder = objc_define_class("MTLRenderCommandEncoder");
    objc_add(c.encoder, "setRenderPipelineState:", encoder_setRenderPipelineState);
    objc_add(c.encoder, "setViewport:", encoder_setViewport);
    objc_add(c.encoder, "setScissorRect:", encoder_setScissorRect);
    objc_add(c.encoder, "setVertexBuffer:offset:atIndex:", encoder_setVertexBuffer);
    objc_add(c.encoder, "setVertexBufferOffset:atIndex:", encoder_setVertexBufferOffset);
    objc_add(c.encoder, "setVertexBytes:length:atIndex:", encoder_setVertexBytes);
    objc_add(c.encoder, "setFragmentBytes:length:atIndex:", encoder_setFragmentBytes);
    objc_add(c.encoder, "setFragmentTexture:atIndex:", encoder_setFragmentTexture);
    objc_add(c.encoder, "setFragmentSamplerState:atIndex:", encoder_setFragmentSamplerState);
    objc_add(c.encoder, "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:",
             encoder_drawIndexedPrimitives);
    objc_add(c.encoder, "endEncoding", encoder_endEncoding);
}
