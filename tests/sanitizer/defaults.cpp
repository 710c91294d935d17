// Sanitizer defaults of every test and benchmark program, linked into each of them as an object
// (an archive member that nothing refers to would be dropped).

// Allocation failures are part of what the tests check: let the sanitizers' allocator return
// NULL as the system's would instead of aborting.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

// Mesa (EGL, the llvmpipe driver and LLVM under it) keeps allocations for the life of the process
// and runs threads of its own that the sanitizers cannot see into: its libraries only. libx265,
// behind the test vectors, keeps a few allocations of every encoder it opens.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libx265.so\n"
           "leak:libEGL_mesa.so\n"
           "leak:swrast_dri.so\n"
           "leak:libgallium\n"
           "leak:libglapi.so\n"
           "leak:libLLVM-15.so\n";
}
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions() {
    return "called_from_lib:libEGL_mesa.so\n"
           "called_from_lib:swrast_dri.so\n"
           "called_from_lib:libglapi.so\n"
           "called_from_lib:libLLVM-15.so\n"
           "race:swrast_dri.so\n"
           "race:libEGL_mesa.so\n";
}
