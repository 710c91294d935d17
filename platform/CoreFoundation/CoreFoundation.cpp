/*
 * Keeps reference-counted strings, booleans, numbers, arrays and dictionaries behind opaque
 * pointers. Each object starts with a vcf_object header whose cls points at one of the static
 * class tables below, and CFRelease, CFEqual and CFHash dispatch through that table. Create
 * functions build an object with one reference. Containers hold their elements through the
 * callbacks copied in at creation, and their finalizers give those references back when the last
 * CFRelease arrives. Counts are atomic, but container contents and lookups take no lock, so
 * callers must serialize changes to a shared array or dictionary.
 */
#include "CoreFoundation/CoreFoundation.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "CoreFoundation/cf_object.h"

struct vcf_allocator : vcf_object {};
struct vcf_boolean : vcf_object {
    bool value = false;
};
// Integers of every width are kept sign-extended in i and floats widened in f; is_float says which
// one holds the value, and the other stays 0. The type is the one given at creation and does not
// affect equality.
struct vcf_number : vcf_object {
    CFNumberType type;
    bool is_float;
    int64_t i;
    double f;
};
// The callbacks start out all null, which means plain pointers with no retain or release. They
// must not change once values holds something, or retains and releases would no longer pair up.
struct vcf_array : vcf_object {
    CFArrayCallBacks callbacks{};
    std::vector<const void *> values;
};
struct vcf_dictionary : vcf_object {
    CFDictionaryKeyCallBacks key_callbacks{};
    CFDictionaryValueCallBacks value_callbacks{};
    // A vector keeps insertion order, and lookups scan it from the front, so their cost grows with
    // the number of entries.
    std::vector<std::pair<const void *, const void *>> entries; // small and ordered
};

namespace {

// Does not return, so callers can use the checked pointer right after the test without a return of
// their own.
[[noreturn]] void cf_crash(const char *what) {
    // The platform crashes here too; a message makes the misuse easy to find.
    fprintf(stderr, "CoreFoundation: %s\n", what);
    abort();
}

// A constant string has text set and owned empty; a created one has text null and its copy in
// owned. Code that needs the characters must come through here to handle both kinds.
const char *string_text(const vcf_string *s) {
    return s->text != nullptr ? s->text : s->owned.c_str();
}

// Compares bytes up to the terminator, so a constant key equals a created string with the same
// text. The casts rely on CFEqual having checked that both classes match.
Boolean string_equal(const vcf_object *a, const vcf_object *b) {
    return strcmp(string_text(static_cast<const vcf_string *>(a)),
                  string_text(static_cast<const vcf_string *>(b))) == 0;
}
// Multiplies by 33 and adds each byte, so equal texts hash alike whichever way they are stored.
// For "a" the result is 5381 * 33 + 97 = 177670. Unsigned overflow simply wraps.
CFHashCode string_hash(const vcf_object *obj) {
    CFHashCode h = 5381;
    for (const char *p = string_text(static_cast<const vcf_string *>(obj)); *p; p++)
        h = h * 33 + static_cast<unsigned char>(*p);
    return h;
}

Boolean number_equal(const vcf_object *a, const vcf_object *b) {
    auto *x = static_cast<const vcf_number *>(a);
    auto *y = static_cast<const vcf_number *>(b);
    double fx = x->is_float ? x->f : static_cast<double>(x->i);
    double fy = y->is_float ? y->f : static_cast<double>(y->i);
    // Two integers are compared as integers because a double cannot tell neighbours apart above
    // 2^53: 9007199254740993 and 9007199254740992 would both convert to the latter. With a float
    // on either side the doubles decide, so integer 5 equals 5.0.
    if (!x->is_float && !y->is_float) return x->i == y->i;
    return fx == fy;
}

// Declared early because the class tables need their addresses, while the bodies come after the
// callbacks.
void array_finalize(vcf_object *obj);
void dictionary_finalize(vcf_object *obj);

// These tables also serve as type identity: vcf_is and CFEqual compare their addresses, not the
// ids, so each class must have exactly one table. A null finalize is allowed only where all
// objects are immortal, as with the allocator and the booleans.
const vcf_class kAllocatorClass = {VCF_TYPE_ALLOCATOR, "CFAllocator", nullptr, nullptr, nullptr};
const vcf_class kStringClass = {VCF_TYPE_STRING, "CFString", vcf_delete<vcf_string>, string_equal,
                                string_hash};
const vcf_class kBooleanClass = {VCF_TYPE_BOOLEAN, "CFBoolean", nullptr, nullptr, nullptr};
const vcf_class kNumberClass = {VCF_TYPE_NUMBER, "CFNumber", vcf_delete<vcf_number>, number_equal,
                                nullptr};
const vcf_class kArrayClass = {VCF_TYPE_ARRAY, "CFArray", array_finalize, nullptr, nullptr};
const vcf_class kDictionaryClass = {VCF_TYPE_DICTIONARY, "CFDictionary", dictionary_finalize,
                                    nullptr, nullptr};

// The immortal objects: a null allocator and the two booleans.
struct immortal_allocator : vcf_allocator {
    // Being immortal keeps CFRelease away from the null finalize in the class table, and from
    // trying to free a static object.
    immortal_allocator() {
        cls = &kAllocatorClass;
        immortal = true;
    }
};
struct immortal_boolean : vcf_boolean {
    explicit immortal_boolean(bool v) {
        cls = &kBooleanClass;
        immortal = true;
        value = v;
    }
};
immortal_allocator g_null_allocator;
immortal_boolean g_true(true);
immortal_boolean g_false(false);

// Adapts CFRetain to the callback signature, ignoring the allocator. A null value ends the process
// there, so a container using these callbacks cannot hold null.
const void *type_retain(CFAllocatorRef, const void *value) {
    return CFRetain(value);
}
void type_release(CFAllocatorRef, const void *value) {
    CFRelease(value);
}
Boolean type_equal(const void *a, const void *b) {
    return CFEqual(a, b);
}
CFHashCode type_hash(const void *value) {
    return CFHash(value);
}

// Drops the reference taken for each element by CFArrayAppendValue, then frees the array.
// Releasing an element may finalize it in turn, so nested containers unwind recursively.
void array_finalize(vcf_object *obj) {
    auto *array = static_cast<vcf_array *>(obj);
    if (array->callbacks.release != nullptr)
        for (const void *v : array->values)
            array->callbacks.release(nullptr, v);
    delete array;
}

// Keys and values are released independently, since a dictionary may retain one side and keep the
// other as plain pointers.
void dictionary_finalize(vcf_object *obj) {
    auto *dict = static_cast<vcf_dictionary *>(obj);
    for (auto &[key, value] : dict->entries) {
        if (dict->key_callbacks.release != nullptr) dict->key_callbacks.release(nullptr, key);
        if (dict->value_callbacks.release != nullptr) dict->value_callbacks.release(nullptr, value);
    }
    delete dict;
}

// The address test comes first, so identical pointers match even without an equal callback, null
// included. The callback is not given a null, because type_equal would end the process on one.
bool keys_equal(const vcf_dictionary *dict, const void *a, const void *b) {
    if (a == b) return true;
    return dict->key_callbacks.equal != nullptr && a != nullptr && b != nullptr &&
           dict->key_callbacks.equal(a, b);
}

// The result points into the vector and is valid only until entries are added or removed. The
// const_cast lets the read-only getters and the functions that modify an entry share one search.
std::pair<const void *, const void *> *find_entry(const vcf_dictionary *dict, const void *key) {
    auto *d = const_cast<vcf_dictionary *>(dict);
    for (auto &entry : d->entries)
        if (keys_equal(dict, entry.first, key)) return &entry;
    return nullptr;
}

} // namespace

// The default allocator is null itself, so it must not be passed to CFRetain or CFRelease, which
// end the process on null.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorNull = &g_null_allocator;
const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

// Containers copy these structs at creation; passing them makes a container own a reference to
// each element.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, type_retain, type_release, nullptr, type_equal};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       type_retain, type_release,
                                                                nullptr, type_equal,  type_hash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, type_retain, type_release,
                                                                    nullptr, type_equal};

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == nullptr) cf_crash("CFRetain(NULL)");
    vcf_object *obj = vcf_obj_mut(cf);
    // Relaxed order is enough because the caller must already hold a reference, so the object
    // cannot disappear during the increment. Immortal objects leave the counter alone.
    if (!obj->immortal) obj->refs.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) cf_crash("CFRelease(NULL)");
    vcf_object *obj = vcf_obj_mut(cf);
    if (obj->immortal) return;
    // The release half publishes this thread's writes to the object, and the acquire half lets the
    // thread that drops the last reference see everyone else's before finalizing.
    CFIndex before = obj->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) cf_crash("CFRelease of a freed object");
    // fetch_sub returns the old count, so 1 means it has just reached 0. Exactly one thread can
    // see that value, so finalize runs once; obj must not be touched afterwards.
    if (before == 1) obj->cls->finalize(obj);
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    if (cf == nullptr) cf_crash("CFGetRetainCount(NULL)");
    const vcf_object *obj = vcf_obj(cf);
    // Immortal objects report 2147483647 instead of their unused counter. For others the count may
    // be out of date by the time the caller reads it if other threads hold references.
    return obj->immortal ? 0x7fffffff : obj->refs.load(std::memory_order_acquire);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    if (cf == nullptr) cf_crash("CFGetTypeID(NULL)");
    return vcf_obj(cf)->cls->id;
}

// Objects of different classes are unequal, and so are distinct objects of a class without an
// equal function: two arrays with the same elements are equal only if they are the same array.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == nullptr || b == nullptr) cf_crash("CFEqual(NULL)");
    if (a == b) return true;
    const vcf_object *x = vcf_obj(a), *y = vcf_obj(b);
    if (x->cls != y->cls || x->cls->equal == nullptr) return false;
    return x->cls->equal(x, y);
}

CFHashCode CFHash(CFTypeRef cf) {
    if (cf == nullptr) cf_crash("CFHash(NULL)");
    const vcf_object *obj = vcf_obj(cf);
    return obj->cls->hash != nullptr ? obj->cls->hash(obj) : reinterpret_cast<CFHashCode>(cf);
}

// --- strings ---

CFTypeID CFStringGetTypeID(void) {
    return VCF_TYPE_STRING;
}

// Copies the text, so the caller may free its buffer at once. The encoding is not consulted: bytes
// are stored as given, and null text yields null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *text, CFStringEncoding) {
    if (text == nullptr) return nullptr;
    auto *s = vcf_new<vcf_string>(&kStringClass);
    s->text = nullptr;
    s->owned = text;
    return s;
}

// The pointer belongs to the string: for a created one it lasts only while a reference is held.
// Null or an object of another class gives null.
const char *CFStringGetCStringPtr(CFStringRef string, CFStringEncoding) {
    return vcf_is(string, &kStringClass) ? string_text(string) : nullptr;
}

CFIndex CFStringGetLength(CFStringRef string) {
    return vcf_is(string, &kStringClass) ? static_cast<CFIndex>(strlen(string_text(string))) : 0;
}

// Lets vcf_const_string set its class from other source files, even in their static constructors:
// the table is built from constants, so it is ready before any of those run.
const vcf_class *vcf_string_class(void) {
    return &kStringClass;
}

// --- booleans ---

CFTypeID CFBooleanGetTypeID(void) {
    return VCF_TYPE_BOOLEAN;
}
// Null and objects of other classes read as false, so a missing setting and a false one look the
// same.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    return vcf_is(boolean, &kBooleanClass) && boolean->value;
}

// --- numbers ---

namespace {

// Float types get 0 from int_size, so callers must ask this first to tell them from unknown types.
bool is_float_type(CFNumberType type) {
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type ||
           type == kCFNumberFloatType || type == kCFNumberDoubleType;
}

// The size of an integer type in bytes; 0 for unknown types.
size_t int_size(CFNumberType type) {
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return 1;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return 2;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return 4;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
        return 8;
    default:
        return 0;
    }
}

} // namespace

CFTypeID CFNumberGetTypeID(void) {
    return VCF_TYPE_NUMBER;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *value) {
    if (value == nullptr) return nullptr;
    bool is_float = is_float_type(type);
    size_t size = int_size(type);
    // Rejected before anything is allocated, so the failure leaves nothing to free.
    if (!is_float && size == 0) return nullptr;
    auto *n = vcf_new<vcf_number>(&kNumberClass);
    n->type = type;
    n->is_float = is_float;
    n->i = 0;
    n->f = 0;
    // Single precision has to be read as four bytes and then widened, which loses nothing. The
    // memcpy calls here accept a value pointer that is not aligned for its type.
    if (type == kCFNumberFloat32Type || type == kCFNumberFloatType) {
        float f;
        memcpy(&f, value, sizeof f);
        n->f = f;
    } else if (is_float) {
        memcpy(&n->f, value, sizeof n->f);
    } else if (size == 1) {
        // Reading through signed types extends the sign: the byte 0xFF is stored as -1, not 255.
        n->i = *static_cast<const int8_t *>(value);
    } else if (size == 2) {
        int16_t v;
        memcpy(&v, value, 2);
        n->i = v;
    } else if (size == 4) {
        int32_t v;
        memcpy(&v, value, 4);
        n->i = v;
    } else {
        memcpy(&n->i, value, 8);
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    return vcf_is(number, &kNumberClass) ? number->type : 0;
}
Boolean CFNumberIsFloatType(CFNumberRef number) {
    return vcf_is(number, &kNumberClass) && number->is_float;
}

// Converts the stored number to the requested type and tells whether it survived exactly. An
// inexact result is still written, so false does not mean value was left alone; it stays untouched
// for a bad argument, an unknown type or a float outside the integer range.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *value) {
    if (!vcf_is(number, &kNumberClass) || value == nullptr) return false;
    if (is_float_type(type)) {
        double f = number->is_float ? number->f : static_cast<double>(number->i);
        // A round trip detects lost digits: 9007199254740993 becomes 9007199254740992 as a double,
        // so the read reports false.
        bool exact = number->is_float || static_cast<int64_t>(f) == number->i;
        if (type == kCFNumberFloat32Type || type == kCFNumberFloatType) {
            float v = static_cast<float>(f);
            memcpy(value, &v, sizeof v);
            // Narrowing is a second chance to lose digits: a double 0.1 writes the nearest float
            // but returns false, while 0.5 returns true.
            return exact && static_cast<double>(v) == f;
        }
        memcpy(value, &f, sizeof f);
        return exact;
    }
    size_t size = int_size(type);
    if (size == 0) return false;
    int64_t i;
    bool exact = true;
    if (number->is_float) {
        double f = number->f;
        // The limits sit just inside the int64 range of about 9.22e18, because converting a double
        // beyond that range is undefined. Written as a negated test, it also rejects NaN, which
        // fails both comparisons.
        if (!(f >= -9.2e18 && f <= 9.2e18)) return false;
        i = static_cast<int64_t>(f);
        // The cast drops the fraction: 2.5 gives 2, which is not equal to 2.5, so the caller
        // receives 2 and false.
        exact = static_cast<double>(i) == f;
    } else {
        i = number->i;
    }
    if (size == 1) {
        int8_t v = static_cast<int8_t>(i);
        *static_cast<int8_t *>(value) = v;
        // The comparison widens v again and catches truncation: 300 is stored as 44 and returns
        // false.
        return exact && v == i;
    }
    if (size == 2) {
        int16_t v = static_cast<int16_t>(i);
        memcpy(value, &v, 2);
        return exact && v == i;
    }
    if (size == 4) {
        int32_t v = static_cast<int32_t>(i);
        memcpy(value, &v, 4);
        return exact && v == i;
    }
    memcpy(value, &i, 8);
    return exact;
}

// --- arrays ---

CFTypeID CFArrayGetTypeID(void) {
    return VCF_TYPE_ARRAY;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks) {
    auto *array = vcf_new<vcf_array>(&kArrayClass);
    // The struct is copied, so the caller's may go out of scope. Null leaves the all-null default,
    // and the array then stores bare pointers.
    if (callBacks != nullptr) array->callbacks = *callBacks;
    // Capacity is only a hint for reserving memory; the array can grow past it.
    if (capacity > 0) array->values.reserve(static_cast<size_t>(capacity));
    return array;
}

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex count,
                         const CFArrayCallBacks *callBacks) {
    // A null values pointer is accepted when count is 0, giving an empty array.
    if (count < 0 || (count > 0 && values == nullptr)) return nullptr;
    CFMutableArrayRef array = CFArrayCreateMutable(allocator, count, callBacks);
    for (CFIndex i = 0; i < count; i++)
        CFArrayAppendValue(array, values[i]);
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void *value) {
    if (!vcf_is(array, &kArrayClass)) cf_crash("CFArrayAppendValue on a non-array");
    // What the retain callback returns is what gets stored and later released, as it may differ
    // from the pointer passed in.
    if (array->callbacks.retain != nullptr) value = array->callbacks.retain(nullptr, value);
    array->values.push_back(value);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    return vcf_is(array, &kArrayClass) ? static_cast<CFIndex>(array->values.size()) : 0;
}

// Hands out the element without a new reference, so the caller must retain it to keep it beyond
// the array's life. A bad index ends the process because null could be a valid element.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    if (!vcf_is(array, &kArrayClass) || index < 0 ||
        static_cast<size_t>(index) >= array->values.size())
        cf_crash("CFArrayGetValueAtIndex out of range");
    return array->values[static_cast<size_t>(index)];
}

// --- dictionaries ---

CFTypeID CFDictionaryGetTypeID(void) {
    return VCF_TYPE_DICTIONARY;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
    auto *dict = vcf_new<vcf_dictionary>(&kDictionaryClass);
    if (keyCallBacks != nullptr) dict->key_callbacks = *keyCallBacks;
    if (valueCallBacks != nullptr) dict->value_callbacks = *valueCallBacks;
    if (capacity > 0) dict->entries.reserve(static_cast<size_t>(capacity));
    return dict;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                   CFIndex count, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) {
    if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
    // Going through CFDictionarySetValue merges duplicate keys: for keys a, a with values 1, 2 the
    // result is one entry, a to 2, and the count is 1.
    for (CFIndex i = 0; i < count; i++)
        CFDictionarySetValue(dict, keys[i], values[i]);
    return dict;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
    if (!vcf_is(dict, &kDictionaryClass)) cf_crash("CFDictionarySetValue on a non-dictionary");
    // The new value is retained before the old one is released. Setting the value already stored
    // would otherwise drop its last reference and free it; this way the count goes 1, 2, 1.
    if (dict->value_callbacks.retain != nullptr)
        value = dict->value_callbacks.retain(nullptr, value);
    if (auto *entry = find_entry(dict, key)) {
        const void *old = entry->second;
        // The entry is updated before the release callback runs, so a finalizer that looks at the
        // dictionary does not find the dying value. The existing key stays, and the key passed in
        // is not retained.
        entry->second = value;
        if (dict->value_callbacks.release != nullptr) dict->value_callbacks.release(nullptr, old);
        return;
    }
    if (dict->key_callbacks.retain != nullptr) key = dict->key_callbacks.retain(nullptr, key);
    dict->entries.emplace_back(key, value);
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
    if (!vcf_is(dict, &kDictionaryClass)) cf_crash("CFDictionaryAddValue on a non-dictionary");
    // An existing entry is left alone, and the value passed in is then neither retained nor
    // stored.
    if (find_entry(dict, key) == nullptr) CFDictionarySetValue(dict, key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key) {
    if (!vcf_is(dict, &kDictionaryClass)) cf_crash("CFDictionaryRemoveValue on a non-dictionary");
    auto *entry = find_entry(dict, key);
    if (entry == nullptr) return;
    // The pair is copied out because erase invalidates entry. Releasing comes last, so finalizers
    // see a dictionary without the entry, and a key argument that is the stored key itself stays
    // alive through the search.
    auto [k, v] = *entry;
    dict->entries.erase(dict->entries.begin() + (entry - dict->entries.data()));
    if (dict->key_callbacks.release != nullptr) dict->key_callbacks.release(nullptr, k);
    if (dict->value_callbacks.release != nullptr) dict->value_callbacks.release(nullptr, v);
}

// Distinguishes an absent key from a stored null. On a miss *value is left as it was; a null value
// pointer asks only about presence. The value comes without a reference.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key, const void **value) {
    if (!vcf_is(dict, &kDictionaryClass)) return false;
    auto *entry = find_entry(dict, key);
    if (entry == nullptr) return false;
    if (value != nullptr) *value = entry->second;
    return true;
}

// Null means either an absent key or a stored null; CFDictionaryGetValueIfPresent tells them
// apart.
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key) {
    const void *value = nullptr;
    return CFDictionaryGetValueIfPresent(dict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key) {
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    return vcf_is(dict, &kDictionaryClass) ? static_cast<CFIndex>(dict->entries.size()) : 0;
}
