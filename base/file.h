#pragma once
// Whole-file reads and writes, paths, special directories, lock files and directory listings.
// Returned texts live in per-thread buffers until the next call that writes the same buffer.
#include <stdint.h>

typedef struct ZVK_FileDesc {
    char *path; // the listed directory as given, '/', then the name
    char *name;
    bool is_dir;
} ZVK_FileDesc;

typedef struct ZVK_FileList {
    ZVK_FileDesc *entries;
    uint32_t count;
} ZVK_FileList;

// Kinds of ZVK_GetDir.
enum {
    ZVK_DIR_CURRENT = 1,
    ZVK_DIR_HOME = 2,
    ZVK_DIR_EXECUTABLE = 3,
    ZVK_DIR_FIXED = 4,
};

// The whole file plus a terminating zero (size excludes it); NULL and size 0 on failure or when
// the file is empty. Free with ZVK_Free.
void *ZVK_ReadFile(const char *path, uint64_t *size);
// True only when every byte reached the file and it was closed without error.
bool ZVK_WriteFile(const char *path, const void *data, uint64_t size);
bool ZVK_WriteTextFile(const char *path, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool ZVK_AppendTextToFile(const char *path, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool ZVK_DeleteFile(const char *path);
bool ZVK_FileExists(const char *path);
// Creates the directory and its missing parents (mode 0700). Failures are logged; always true.
bool ZVK_Mkdir(const char *path);
const char *ZVK_JoinPath(const char *first, const char *second);
bool ZVK_CopyFile(const char *from, const char *to);
bool ZVK_MoveFile(const char *from, const char *to);
const char *ZVK_GetDir(uint32_t kind);

// mode 1 takes an exclusive lock (creating the file), any other mode a shared one. Never waits.
// Returns the handle, or 0 when the file cannot be opened or the lock is held elsewhere.
int32_t ZVK_LockFileCreate(const char *path, int32_t mode);
void ZVK_LockFileDestroy(int32_t *handle);

const char *ZVK_GetFileName(const char *path, bool keep_extension);
// Never NULL; empty when the directory cannot be opened.
ZVK_FileList *ZVK_GetFileList(const char *dir, const char *filter);
void ZVK_FreeFileList(ZVK_FileList **list);
