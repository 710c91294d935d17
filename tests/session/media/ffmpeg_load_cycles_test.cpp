// The FFmpeg decoder kind in a program that links no libavcodec, so that every init loads
// Debian's libraries for real and every destroy unloads them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "session/media/ffmpeg_decoder.h"
#include "tests/session/media/ffmpeg_dir.h"

// Some of the libraries libavcodec brings (libavcodec itself, libgomp, libvpx, pixman) allocate
// while they load and lose it when they unload; LeakSanitizer can no longer name them then. What
// they allocate while loading is theirs: this program's own dlopen hides it from the leak check
// and nothing else, so the kind's own allocations are still checked.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode) {
    using Fn = void *(*)(const char *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
    __lsan_disable();
    void *handle = real(file, mode);
    __lsan_enable();
    return handle;
}
#endif

namespace {

TEST(FfmpegLoadCycles, ThousandInitDestroyCyclesWithRealLoads) {
    for (uint32_t which : {FFMPEG_AVUTIL, FFMPEG_AVCODEC})
        ASSERT_EQ(dlopen(fftest::library_file(which).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "this program must not have " << fftest::library_file(which) << " loaded";
    fftest::Dir dir;
    dir.link_debian();
    const nal_info h264{H26X_CODEC_H264, 7, 0, 0, 4, -1}, hevc{H26X_CODEC_HEVC, 32, 0, 0, 4, -1};
    const uint8_t body[] = {0, 0, 0, 1, 0x67};
    for (int i = 0; i < 1000; i++) {
        void *ctx = nullptr;
        ASSERT_EQ(ffmpeg_init(&ctx, body, sizeof body, i % 2 ? &hevc : &h264, 0), 0) << i;
        ASSERT_NE(ctx, nullptr);
        if (i == 0) {
            void *loaded =
                dlopen(fftest::library_file(FFMPEG_AVCODEC).c_str(), RTLD_NOW | RTLD_NOLOAD);
            EXPECT_NE(loaded, nullptr) << "init loaded libavcodec";
            if (loaded != nullptr) dlclose(loaded);
        }
        ffmpeg_destroy(&ctx);
        ASSERT_EQ(ctx, nullptr);
    }
    // LeakSanitizer checks the rest at exit.
}

} // namespace
