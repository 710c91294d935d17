/*
 * Keeps a std::string inside a runtime object and registers C++ functions as the methods of
 * NSString and NSError. Strings come from stringWithUTF8String:, or from alloc followed by
 * initWithUTF8String:, and an error holds one such string as its description. string_class and
 * error_class build their class on the first call and return the same one afterwards, so they also
 * work during static initialisation.
 */
#include "Foundation/Foundation.h"

#include <string>

namespace {

struct ns_string : objc_object {
    std::string text;
};

struct ns_error : objc_object {
    id description = nullptr; // owned
    ~ns_error() override { objc_release(description); }
};

Class string_class();

// text must not be NULL, as a std::string cannot be assigned from it.
id make_string(const char *text) {
    auto *s = new ns_string;
    s->text = text;
    return objc_adopt(string_class(), s);
}

// +stringWithUTF8String: hands back an autoreleased string; NULL text gives nil.
id string_withUTF8String(id, SEL, const char *text) {
    return text ? objc_autorelease(make_string(text)) : nullptr;
}

id string_alloc(id, SEL) {
    return make_string("");
}

// Fills the object that alloc made and returns that same object. NULL text uses up the caller's
// reference and gives nil, so the caller must go on with the result, not with the pointer from
// alloc.
id string_initWithUTF8String(id self, SEL, const char *text) {
    if (text == nullptr) {
        objc_release(self);
        return nullptr;
    }
    static_cast<ns_string *>(self)->text = text;
    return self;
}

// The pointer leads into the string object: it holds only while that object lives and is not
// initialised again.
const char *string_UTF8String(id self, SEL) {
    return static_cast<ns_string *>(self)->text.c_str();
}

NSUInteger string_length(id self, SEL) {
    return static_cast<ns_string *>(self)->text.size();
}

id error_localizedDescription(id self, SEL) {
    return static_cast<ns_error *>(self)->description;
}

Class string_class() {
    static Class c = [] {
        Class s = objc_define_class("NSString");
        objc_add(s, "stringWithUTF8String:", string_withUTF8String, true);
        objc_add(s, "alloc", string_alloc, true);
        objc_add(s, "initWithUTF8String:", string_initWithUTF8String);
        objc_add(s, "UTF8String", string_UTF8String);
        objc_add(s, "length", string_length);
        return s;
    }();
    return c;
}

Class error_class() {
    static Class c = [] {
        Class e = objc_define_class("NSError");
        objc_add(e, "localizedDescription", error_localizedDescription);
        return e;
    }();
    return c;
}

// The classes exist from program start, so that objc_getClass finds them.
[[maybe_unused]] const Class g_string = string_class();
[[maybe_unused]] const Class g_error = error_class();

} // namespace

id ns_error_with_description(const char *text) {
    auto *e = new ns_error;
    e->description = make_string(text);
    return objc_autorelease(objc_adopt(error_class(), e));
}

const char *ns_string_text(id string) {
    if (string == nullptr) return nullptr;
    if (string->isa != string_class()) objc_fatal("object of the wrong class", "NSString");
    return static_cast<ns_string *>(string)->text.c_str();
}
