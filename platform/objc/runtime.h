#pragma once
// The message-sending runtime, stood in for by counted C++ objects whose classes answer a fixed
// table of selectors. Each method is registered with its exact signature; objc_send (below) is the
// one way to send a message, and an unknown selector or a call with another signature aborts with
// the names involved. Messages to nil do nothing and return zero, as on the platform.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>
#include <typeinfo>

typedef unsigned long NSUInteger;
typedef long NSInteger;
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil (static_cast<id>(nullptr))

typedef struct objc_class *Class;
typedef struct objc_object *id;
typedef const struct objc_selector *SEL;

// The root of every object: its class and its reference count (+1 from new, alloc, copy and
// the functions named Create; objc_release frees at zero).
struct objc_object {
    Class isa = nullptr;
    std::atomic<intptr_t> refs{1};
    virtual ~objc_object() = default;
};

extern "C" {
Class objc_getClass(const char *name); // NULL when no such class
SEL sel_registerName(const char *name);
const char *sel_getName(SEL sel);
const char *class_getName(Class cls);
Class object_getClass(id obj);

id objc_retain(id obj);
void objc_release(id obj);
// Hands the reference to the innermost pool of this thread; with no pool the program aborts, as
// such an object would never be released.
id objc_autorelease(id obj);
void *objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void *pool);
}

// ---- For the stand-in's own frameworks: classes, methods and the rule checks. ----

typedef void (*objc_imp)(void);

// Defines a class (once; a second definition of a name returns the first).
Class objc_define_class(const char *name);
// Registers a method answering sel on instances (or, for class methods, on the class object).
void objc_add_method(Class cls, const char *sel, bool class_method, objc_imp imp,
                     const std::type_info &signature);
// Finds the method for a message, aborting on an unknown selector or another signature.
objc_imp objc_lookup(id receiver, SEL sel, const std::type_info &signature);

// Counts a new object of cls (refs 1) and returns it. obj is made with new.
id objc_adopt(Class cls, objc_object *obj);
// Objects of cls alive now, for leak checks.
int64_t objc_live_objects(Class cls);

// Ends the program for a broken usage rule, naming the rule and what broke it.
[[noreturn]] void objc_fatal(const char *rule, const char *detail);

template <typename R, typename... A>
void objc_add(Class cls, const char *sel, R (*imp)(id, SEL, A...), bool class_method = false) {
    objc_add_method(cls, sel, class_method, reinterpret_cast<objc_imp>(imp),
                    typeid(R(*)(id, SEL, A...)));
}

// Sends sel to self with exactly these argument types and returns R.
template <typename R = void, typename... A> R objc_send(id self, SEL sel, A... args) {
    using F = R (*)(id, SEL, A...);
    if (self == nullptr) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    F f = reinterpret_cast<F>(objc_lookup(self, sel, typeid(F)));
    return f(self, sel, args...);
}

template <typename R = void, typename... A> R objc_send(Class cls, SEL sel, A... args) {
    return objc_send<R>(reinterpret_cast<id>(cls), sel, args...);
}
