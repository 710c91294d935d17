/*
 * Keeps process-wide tables of selectors and classes under one mutex, and counts references to
 * objects. A message goes through objc_lookup, which picks the instance or class method table,
 * checks selector and signature, and returns the function, which the sender then calls without the
 * lock. Objects enter through objc_adopt and leave through objc_release, which together keep the
 * class's live count. Autoreleased objects wait in a per-thread stack of pools until a pop
 * releases them.
 */
#include "objc/runtime.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct objc_selector {
    std::string name;
};

struct objc_method {
    objc_imp imp;
    const std::type_info *signature;
};

// A class is itself an object; messages sent to it find its class methods.
struct objc_class : objc_object {
    std::string name;
    std::unordered_map<SEL, objc_method> methods;
    std::unordered_map<SEL, objc_method> class_methods;
    std::atomic<int64_t> live{0};
};

namespace {

struct runtime_tables {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<objc_selector>> selectors;
    std::unordered_map<std::string, std::unique_ptr<objc_class>> classes;
};

runtime_tables &tables() {
    static auto *t = new runtime_tables(); // lives to the end of the process
    return *t;
}

// objc_define_class leaves isa null and objc_adopt sets it, which is the whole distinction between
// a class and an instance.
bool is_class(id obj) {
    return obj->isa == nullptr;
}

// One inner vector per open pool, the innermost last.
thread_local std::vector<std::vector<id>> t_pools;

} // namespace

[[noreturn]] void objc_fatal(const char *rule, const char *detail) {
    fprintf(stderr, "objc: %s: %s\n", rule, detail);
    fflush(stderr);
    abort();
}

Class objc_getClass(const char *name) {
    if (name == nullptr) return nullptr;
    runtime_tables &t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.classes.find(name);
    return it == t.classes.end() ? nullptr : it->second.get();
}

SEL sel_registerName(const char *name) {
    runtime_tables &t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A name keeps its first entry for good, so equal names give equal pointers and the method
    // tables can hash the pointer.
    std::unique_ptr<objc_selector> &sel = t.selectors[name];
    if (!sel) sel.reset(new objc_selector{name});
    return sel.get();
}

const char *sel_getName(SEL sel) {
    return sel ? sel->name.c_str() : "<null selector>";
}

const char *class_getName(Class cls) {
    return cls ? cls->name.c_str() : "nil";
}

Class object_getClass(id obj) {
    return obj ? obj->isa : nullptr;
}

Class objc_define_class(const char *name) {
    runtime_tables &t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::unique_ptr<objc_class> &cls = t.classes[name];
    if (!cls) {
        cls.reset(new objc_class);
        cls->name = name;
    }
    return cls.get();
}

void objc_add_method(Class cls, const char *sel, bool class_method, objc_imp imp,
                     const std::type_info &signature) {
    // Done before the lock is taken: sel_registerName locks the same mutex, which is not
    // recursive.
    SEL s = sel_registerName(sel);
    std::lock_guard<std::mutex> lock(tables().mutex);
    (class_method ? cls->class_methods : cls->methods)[s] = objc_method{imp, &signature};
}

objc_imp objc_lookup(id receiver, SEL sel, const std::type_info &signature) {
    const bool meta = is_class(receiver);
    Class cls = meta ? static_cast<Class>(receiver) : receiver->isa;
    const objc_method *m = nullptr;
    {
        std::lock_guard<std::mutex> lock(tables().mutex);
        auto &table = meta ? cls->class_methods : cls->methods;
        auto it = table.find(sel);
        // The address stays valid after unlocking, since unordered_map does not move its elements
        // when it grows.
        if (it != table.end()) m = &it->second;
    }
    std::string what = std::string(meta ? "+[" : "-[") + cls->name + " " + sel_getName(sel) + "]";
    if (m == nullptr) objc_fatal("unrecognized selector", what.c_str());
    if (*m->signature != signature) {
        what +=
            " sent as " + std::string(signature.name()) + ", defined as " + m->signature->name();
        objc_fatal("message sent with another signature", what.c_str());
    }
    return m->imp;
}

id objc_adopt(Class cls, objc_object *obj) {
    obj->isa = cls;
    obj->refs.store(1, std::memory_order_relaxed);
    cls->live.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

int64_t objc_live_objects(Class cls) {
    return cls ? cls->live.load(std::memory_order_acquire) : 0;
}

id objc_retain(id obj) {
    if (obj && !is_class(obj)) obj->refs.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

void objc_release(id obj) {
    if (obj == nullptr || is_class(obj)) return;
    intptr_t before = obj->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) objc_fatal("over-release", class_getName(obj->isa));
    if (before == 1) {
        // The class is read before the object goes and counted down after it, so an object still
        // counts as live while its destructor runs.
        Class cls = obj->isa;
        delete obj;
        cls->live.fetch_sub(1, std::memory_order_release);
    }
}

id objc_autorelease(id obj) {
    if (obj == nullptr) return obj;
    if (t_pools.empty()) objc_fatal("autorelease with no pool in place", class_getName(obj->isa));
    t_pools.back().push_back(obj);
    return obj;
}

void *objc_autoreleasePoolPush(void) {
    t_pools.emplace_back();
    // The token is the depth after the push: 1 for the outermost pool, so it is not null.
    return reinterpret_cast<void *>(t_pools.size());
}

void objc_autoreleasePoolPop(void *pool) {
    size_t depth = reinterpret_cast<size_t>(pool);
    if (depth == 0 || depth > t_pools.size()) objc_fatal("pool popped out of order", "");
    // Popping an outer pool drains those inside it first: with three open, token 2 drains the
    // third, then the second.
    while (t_pools.size() >= depth) {
        // Objects released here may autorelease others into the pool being drained.
        while (!t_pools.back().empty()) {
            // Taken off the list before its release, as a destructor may append to this vector and
            // move its storage.
            id obj = t_pools.back().back();
            t_pools.back().pop_back();
            objc_release(obj);
        }
        t_pools.pop_back();
    }
}
