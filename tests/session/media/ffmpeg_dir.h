#pragma once
// A base directory for the FFmpeg decoder kind: <base>/deps/ffmpeg/<version> under a fresh
// temporary directory, holding what a test puts there, set as the kind's base while the object
// lives and removed afterwards.
#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "session/media/ffmpeg_decoder.h"

namespace fftest {

inline std::string library_file(uint32_t which) {
    return ffmpeg_libraries[which].file;
}

// Where Debian keeps the real libraries (from pkg-config at configure time).
inline std::string debian_library(uint32_t which) {
    return std::string(VOBRIN_LIBAV_LIBDIR) + "/" + library_file(which);
}

struct Dir {
    std::string base, dir;
    explicit Dir(bool make_library_dir = true) {
        char tmpl[] = "/tmp/vobrin_ffmpeg_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        dir = base + "/deps/" + ffmpeg_libraries[0].name + "/" + ffmpeg_libraries[0].version;
        if (make_library_dir) {
            std::string path = base;
            for (const char *part :
                 {"deps", ffmpeg_libraries[0].name, ffmpeg_libraries[0].version}) {
                path += std::string("/") + part;
                EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            }
        }
        EXPECT_TRUE(vobrin_ffmpeg_set_base_dir(base.c_str()));
    }
    ~Dir() {
        vobrin_ffmpeg_set_base_dir("");
        nftw(
            base.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    std::string path(uint32_t which) const { return dir + "/" + library_file(which); }
    void link(uint32_t which, const std::string &target) const {
        EXPECT_EQ(symlink(target.c_str(), path(which).c_str()), 0) << target;
    }
    void link_debian() const {
        link(FFMPEG_AVUTIL, debian_library(FFMPEG_AVUTIL));
        link(FFMPEG_AVCODEC, debian_library(FFMPEG_AVCODEC));
    }
};

} // namespace fftest
