/*
 * Wraps stdio and POSIX calls for whole-file transfer, path text, directory listing and lock
 * files, turning failures into simple return values. A read asks stat for the size and then
 * fetches exactly that many bytes; a write whose output calls succeeded still has to pass a shared
 * close helper before it counts as done. Path texts go to thread-local buffers, so threads do not
 * disturb each other, but a later call on the same thread can overwrite an earlier result. Logging
 * a failed stat or open goes through ZVK_GetFileName and so replaces that buffer too. File
 * contents and listings are heap memory the caller releases.
 */
#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/memory.h"
#include "dyld/dyld.h"

namespace {

constexpr uint32_t kTextSize = 1280;

thread_local char t_path[kTextSize]; // ZVK_JoinPath and ZVK_GetFileList
thread_local char t_name[kTextSize]; // ZVK_GetFileName
// One buffer per directory kind, so a thread can hold the home and the executable directory at the
// same time.
thread_local char t_dirs[4][kTextSize];

// Cuts text longer than 1279 characters and still terminates it. buf must hold kTextSize bytes and
// must not overlap text, since snprintf does not allow that.
void set_text(char *buf, const char *text) {
    snprintf(buf, kTextSize, "%s", text);
}

// A missing file is an ordinary answer and is not logged; other stat failures are. On failure
// *size becomes 0, so callers can hand their own out parameter straight in.
bool zvk_file_size(const char *path, uint64_t *size) {
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        if (err != ENOENT)
            ZVK_Log("zvk_file_size", "'stat' failed to query '%s' with errno %d",
                    ZVK_GetFileName(path, true), err);
        *size = 0;
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

FILE *zvk_fopen(const char *path, const char *mode) {
    FILE *file = fopen(path, mode);
    if (file == nullptr) {
        // errno is copied first because ZVK_GetFileName runs before the message is built and
        // library calls may change it.
        int err = errno;
        ZVK_Log("zvk_fopen", "'fopen' failed to open '%s' with errno %d",
                ZVK_GetFileName(path, true), err);
    }
    return file;
}

// stdio buffers: a write that fails for want of space often surfaces only when the buffer is
// flushed at close, so the close decides as much as the writes do.
bool zvk_fclose_written(FILE *file, const char *tag) {
    bool ok = true;
    // ferror catches a write that failed earlier, even when this last flush has nothing left to
    // do.
    if (fflush(file) != 0 || ferror(file) != 0) {
        ZVK_Log(tag, "'fflush' failed with errno %d", errno);
        ok = false;
    }
    // Runs even after a failed flush, because the FILE must be released either way; only the first
    // of the two failures is logged.
    if (fclose(file) != 0) {
        if (ok) ZVK_Log(tag, "'fclose' failed with errno %d", errno);
        ok = false;
    }
    return ok;
}

// Shared body of the text writers: mode "w" replaces the file, "a" extends it. args is consumed
// here, and the caller that started it also ends it.
bool fs_vfprintf(const char *path, const char *mode, const char *fmt, va_list args) {
    FILE *file = zvk_fopen(path, mode);
    if (file == nullptr) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vfprintf(file, fmt, args);
#pragma GCC diagnostic pop
    bool ok = true;
    if (n < 0) {
        ZVK_Log("fs_vfprintf", "'vfprintf' failed with ferror %d", ferror(file));
        ok = false;
        fclose(file);
    } else {
        ok = zvk_fclose_written(file, "fs_vfprintf");
    }
    return ok;
}

bool zvk_mkdir_one(const char *path) {
    // EEXIST counts as success, which lets ZVK_Mkdir walk through parents that already exist.
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        ZVK_Log("ZVK_Mkdir", "'mkdir' failed with errno %d", errno);
        return false;
    }
    return true;
}

// Some file systems leave the entry type unknown; ask the file system then.
bool zvk_entry_is_dir(DIR *dir, const struct dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW keeps this in line with d_type: a symbolic link to a directory is not
    // reported as a directory on either route.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Sorts directories before files, then by name without regard to case. Names that differ only in
// case fall to the negated strcmp, which puts lower case first: "a" comes before "A".
int zvk_file_list_compare(const void *a, const void *b) {
    auto *fa = static_cast<const ZVK_FileDesc *>(a);
    auto *fb = static_cast<const ZVK_FileDesc *>(b);
    if (fa->is_dir != fb->is_dir) return fa->is_dir ? -1 : 1;
    int r = strcasecmp(fa->name, fb->name);
    if (r != 0) return r;
    return -strcmp(fa->name, fb->name);
}

} // namespace

void *ZVK_ReadFile(const char *path, uint64_t *size) {
    uint64_t dummy;
    if (size == nullptr) size = &dummy;
    if (!zvk_file_size(path, size)) return nullptr;
    // An empty file ends here with null and size 0, the same result as a failure.
    if (*size == 0) return nullptr;

    FILE *file = zvk_fopen(path, "rb");
    if (file == nullptr) {
        *size = 0;
        return nullptr;
    }
    // The additional byte is the terminating zero. Nothing here writes it, so it depends on
    // ZVK_Alloc returning zeroed memory.
    auto *buf = static_cast<char *>(ZVK_Alloc(*size + 1, 1));
    // A file that shrank after the stat gives a short read and fails as a whole; one that grew is
    // cut at the size measured earlier.
    if (fread(buf, 1, *size, file) != *size) {
        ZVK_Log("ZVK_ReadFile", "'fread' failed with ferror %d", ferror(file));
        ZVK_Free(buf);
        fclose(file);
        *size = 0;
        return nullptr;
    }
    fclose(file);
    return buf;
}

bool ZVK_WriteFile(const char *path, const void *data, uint64_t size) {
    FILE *file = zvk_fopen(path, "wb");
    if (file == nullptr) return false;
    // Size 0 skips fwrite, so data may then be null and the result is an empty file.
    if (size != 0 && fwrite(data, 1, size, file) != size) {
        ZVK_Log("ZVK_WriteFile", "'fwrite' failed with ferror %d", ferror(file));
        fclose(file);
        return false;
    }
    return zvk_fclose_written(file, "ZVK_WriteFile");
}

bool ZVK_WriteTextFile(const char *path, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool ok = fs_vfprintf(path, "w", fmt, args);
    va_end(args);
    return ok;
}

bool ZVK_AppendTextToFile(const char *path, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool ok = fs_vfprintf(path, "a", fmt, args);
    va_end(args);
    return ok;
}

bool ZVK_DeleteFile(const char *path) {
    if (remove(path) != 0) {
        ZVK_Log("ZVK_DeleteFile", "'remove' failed with errno %d", errno);
        return false;
    }
    return true;
}

bool ZVK_FileExists(const char *path) {
    return access(path, F_OK) == 0;
}

bool ZVK_Mkdir(const char *path) {
    char *copy = ZVK_Strdup(path);
    size_t len = strlen(copy);
    while (len > 0 && copy[len - 1] == '/')
        copy[--len] = '\0';
    // Creates parents from the top down by cutting the copy at each slash: "/a/b/c" makes "/a",
    // then "/a/b", and the call after the loop makes "/a/b/c". Starting at index 1 keeps a leading
    // slash from producing an empty path.
    if (len >= 2) {
        for (size_t i = 1; i < len; i++) {
            if (copy[i] != '/') continue;
            copy[i] = '\0';
            zvk_mkdir_one(copy);
            copy[i] = '/';
        }
    }
    zvk_mkdir_one(copy);
    ZVK_Free(copy);
    return true;
}

const char *ZVK_JoinPath(const char *first, const char *second) {
    // Either input may be this thread's previous result.
    char joined[kTextSize];
    snprintf(joined, kTextSize, "%s/%s", first, second);
    memcpy(t_path, joined, kTextSize);
    return t_path;
}

// Holds the whole file in memory. An empty source reads as null, so the copy returns false and the
// target is left untouched.
bool ZVK_CopyFile(const char *from, const char *to) {
    uint64_t size = 0;
    void *data = ZVK_ReadFile(from, &size);
    if (data == nullptr) return false;
    bool ok = ZVK_WriteFile(to, data, size);
    ZVK_Free(data);
    return ok;
}

// rename replaces an existing target file but cannot cross file systems; there is no fallback to
// copying.
bool ZVK_MoveFile(const char *from, const char *to) {
    if (rename(from, to) != 0) {
        ZVK_Log("ZVK_MoveFile", "'rename' failed with errno %d", errno);
        return false;
    }
    return true;
}

const char *ZVK_GetDir(uint32_t kind) {
    switch (kind) {
    case ZVK_DIR_CURRENT: {
        char *buf = t_dirs[0];
        if (getcwd(buf, kTextSize) == nullptr) {
            ZVK_Log("ZVK_GetDir", "'getcwd' failed with errno %d", errno);
            set_text(buf, ".");
        }
        return buf;
    }
    case ZVK_DIR_HOME: {
        // getpwuid's static result is shared by every thread.
        char *buf = t_dirs[1];
        struct passwd pwd;
        struct passwd *found = nullptr;
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        size_t scratch_size = hint > 0 ? static_cast<size_t>(hint) : 1024;
        char *scratch = static_cast<char *>(ZVK_Alloc(scratch_size, 1));
        int err;
        // ERANGE means the scratch space was too small, so it doubles, for example 1024 to 2048,
        // until the entry fits or the size has reached 1 MiB.
        while ((err = getpwuid_r(getuid(), &pwd, scratch, scratch_size, &found)) == ERANGE &&
               scratch_size < (1u << 20)) {
            ZVK_Free(scratch);
            scratch_size *= 2;
            scratch = static_cast<char *>(ZVK_Alloc(scratch_size, 1));
        }
        if (found == nullptr || found->pw_dir == nullptr) {
            ZVK_Log("ZVK_GetDir", "'getpwuid' failed with errno %d", err);
            set_text(buf, ".");
        } else {
            // pw_dir points into scratch, so the text must be copied out before scratch is freed.
            set_text(buf, found->pw_dir);
        }
        ZVK_Free(scratch);
        return buf;
    }
    case ZVK_DIR_EXECUTABLE: {
        char *buf = t_dirs[2];
        memset(buf, 0, kTextSize);
        uint32_t size = kTextSize - 1;
        int err = _NSGetExecutablePath(buf, &size);
        if (err != 0) {
            ZVK_Log("zvk_proc_name", "'_NSGetExecutablePath' failed with error %d", err);
            // Cuts the program's own name off: "/opt/app/run" becomes "/opt/app".
            set_text(buf, ".");
        } else if (char *slash = strrchr(buf, '/')) {
            *slash = '\0';
        }
        return buf;
    }
    case ZVK_DIR_FIXED:
        set_text(t_dirs[3], "/user/bin");
        return t_dirs[3];
    default:
        return ".";
    }
}

// The lock is advisory and binds only processes that also use flock. O_CLOEXEC keeps the
// descriptor from leaking into executed programs, where it would hold the lock open.
int32_t ZVK_LockFileCreate(const char *path, int32_t mode) {
    int flags = O_RDWR | O_CLOEXEC | (mode == 1 ? O_CREAT : 0);
    int fd = open(path, flags, 0700);
    if (fd < 0) {
        ZVK_Log("ZVK_LockFileCreate", "'open' failed with errno %d", errno);
        return 0;
    }
    if (fd == 0) {
        // 0 is the "no lock" handle; with stdin closed open() can return it.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        int err = errno;
        close(fd);
        if (moved < 0) {
            ZVK_Log("ZVK_LockFileCreate", "'fcntl' failed with errno %d", err);
            return 0;
        }
        fd = moved;
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; the descriptor is then
    // closed, as no handle is returned.
    if (flock(fd, (mode == 1 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        ZVK_Log("ZVK_LockFileCreate", "'flock' failed with errno %d", errno);
        if (close(fd) != 0) ZVK_Log("ZVK_LockFileCreate", "'close' failed with errno %d", errno);
        return 0;
    }
    return fd;
}

// Releases the lock but leaves the file on disk. Zeroing the handle makes a second call do
// nothing.
void ZVK_LockFileDestroy(int32_t *handle) {
    if (handle == nullptr || *handle == 0) return;
    if (flock(*handle, LOCK_UN) != 0)
        ZVK_Log("ZVK_LockFileDestroy", "'flock' failed with errno %d", errno);
    if (close(*handle) != 0) ZVK_Log("ZVK_LockFileDestroy", "'close' failed with errno %d", errno);
    *handle = 0;
}

// Builds the name in a local array because path may be this thread's previous result. Only the
// last extension is dropped: "a/pic.tar.gz" gives "pic.tar", and ".profile" gives an empty name.
const char *ZVK_GetFileName(const char *path, bool keep_extension) {
    const char *slash = strrchr(path, '/');
    char name[kTextSize];
    set_text(name, slash ? slash + 1 : path);
    if (!keep_extension) {
        if (char *dot = strrchr(name, '.')) *dot = '\0';
    }
    memcpy(t_name, name, kTextSize);
    return t_name;
}

ZVK_FileList *ZVK_GetFileList(const char *dir_path, const char *filter) {
    auto *list = static_cast<ZVK_FileList *>(ZVK_Alloc(1, sizeof(ZVK_FileList)));
    // The path may be this thread's join buffer, which the entries' paths reuse.
    char *base = ZVK_Strdup(dir_path);
    DIR *dir = opendir(base);
    if (dir == nullptr) {
        ZVK_Free(base);
        return list;
    }
    uint32_t capacity = 0;
    while (struct dirent *entry = readdir(dir)) {
        bool is_dir = zvk_entry_is_dir(dir, entry);
        // The filter is a case-sensitive substring test for non-directories only. Directories pass
        // regardless, including the "." and ".." entries that readdir reports.
        if (!is_dir && filter != nullptr && filter[0] != '\0' &&
            strstr(entry->d_name, filter) == nullptr)
            continue;
        // Grows to 16, 32, 64 and so on. Growing may move the array, so desc is taken afterwards.
        if (list->count == capacity) {
            capacity = capacity ? capacity * 2 : 16;
            list->entries = static_cast<ZVK_FileDesc *>(
                ZVK_Realloc(list->entries, capacity, sizeof(ZVK_FileDesc)));
        }
        ZVK_FileDesc *desc = &list->entries[list->count++];
        desc->is_dir = is_dir;
        desc->name = ZVK_Strdup(entry->d_name);
        snprintf(t_path, kTextSize, "%s/%s", base, entry->d_name);
        desc->path = ZVK_Strdup(t_path);
    }
    closedir(dir);
    ZVK_Free(base);
    if (list->count > 0)
        ZVK_StableSort(list->entries, list->count, sizeof(ZVK_FileDesc), zvk_file_list_compare);
    return list;
}

// Each entry owns its two strings, so they go before the array that holds their pointers.
void ZVK_FreeFileList(ZVK_FileList **list) {
    if (list == nullptr || *list == nullptr) return;
    ZVK_FileList *l = *list;
    for (uint32_t i = 0; i < l->count; i++) {
        ZVK_Free(l->entries[i].name);
        ZVK_Free(l->entries[i].path);
    }
    ZVK_Free(l->entries);
    ZVK_Free(l);
    *list = nullptr;
}
