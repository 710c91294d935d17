/*
 * Exercises the file helpers on a real file system: reading and writing whole files, copying,
 * moving and deleting, path building, directory listings and lock files. Tests that touch the disk
 * use a fixture that gives each its own temporary directory and removes it afterwards. Cases that
 * need other privileges, a second process or a closed stdin run in a forked child, whose exit
 * status carries the verdict back. Results are compared together with the captured log, because
 * several helpers report the cause of a failure only there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/memory.h"
#include "fixtures/log_capture.h"

namespace {

// The directory is new for every test, so names such as "copy" or "t" can be used again without
// one test seeing another's files.
class FileTest : public testing::Test {
  protected:
    void SetUp() override {
        // A writable array rather than a pointer to a literal, since mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/vobrin-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup does not fail the
        // test.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string at(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const std::string &bytes) const {
        FILE *f = fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // Reads in binary and appends by count, so zero bytes survive. A file that cannot be opened
    // gives "<missing>", which keeps it apart from an empty one.
    std::string get(const std::string &name) const {
        std::string out;
        FILE *f = fopen(at(name).c_str(), "rb");
        if (f == nullptr) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string dir_;
};

// Runs body in a forked child and returns its exit status (the child's checks turn into it).
int run_in_child(const std::function<int()> &body) {
    // The child leaves through _exit, so it never returns into the test and does not run the
    // fixture's TearDown, which would delete the directory under the parent.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, 139 for a segmentation fault (11),
    // which stays clear of the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Root opens every file: checks of "cannot be opened" run as nobody.
bool drop_privileges() {
    // The group goes first: once the user is no longer root, the process may not change its group.
    return setgid(65534) == 0 && setuid(65534) == 0;
}

TEST_F(FileTest, ReadMissingEmptyAndSmallFiles) {
    LogCapture log;
    // Set to 99 so that the 0 below proves that the call wrote it.
    uint64_t size = 99;
    EXPECT_EQ(ZVK_ReadFile(at("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.count(), 0u);

    put("empty", "");
    size = 99;
    // An empty file gives null and size 0 exactly as a missing one does, so callers cannot tell
    // the two apart by the result.
    EXPECT_EQ(ZVK_ReadFile(at("empty").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);

    // The literal is split so that the digits after \0 are not read as part of the octal escape.
    // The length is given because the zero byte would otherwise end the string after four
    // characters.
    put("ten", std::string("0123\0"
                           "5678\xff",
                           10));
    auto *data = static_cast<unsigned char *>(ZVK_ReadFile(at("ten").c_str(), &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(memcmp(data,
                     "0123\0"
                     "5678\xff",
                     10),
              0);
    // The buffer has a zero byte beyond the reported size, so text can be used as a C string; the
    // size still counts only the file's 10 bytes.
    EXPECT_EQ(data[10], 0);
    ZVK_Free(data);

    data = static_cast<unsigned char *>(ZVK_ReadFile(at("ten").c_str(), nullptr));
    ASSERT_NE(data, nullptr);
    ZVK_Free(data);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(FileTest, ReadOfADirectoryFailsInTheRead) {
    ASSERT_TRUE(ZVK_Mkdir(at("d").c_str()));
    // An entry inside may give the directory a nonzero size on file systems that derive the size
    // from the contents.
    put("d/x", "x");
    struct stat st;
    ASSERT_EQ(stat(at("d").c_str(), &st), 0);
    if (st.st_size == 0) GTEST_SKIP() << "directories have size 0 on this file system";
    LogCapture log;
    uint64_t size = 99;
    EXPECT_EQ(ZVK_ReadFile(at("d").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    // Opening a directory for reading works on Linux and only the read fails, so the log must name
    // fread and not the open.
    EXPECT_TRUE(log.contains("ZVK_ReadFile: 'fread' failed with ferror 1"));
}

TEST_F(FileTest, ReadOfAFileThatCannotBeOpenedLogsTheOpen) {
    put("secret.txt", "hidden");
    ASSERT_EQ(chmod(at("secret.txt").c_str(), 0600), 0);
    // mkdtemp makes the directory accessible to its owner only. Opening it up lets the child reach
    // the file, so that the file's own mode is what refuses it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::string path = at("secret.txt");
    int status = run_in_child([&] {
        // Each status names a step: 10 the privileges could not be dropped, 11 the read gave
        // something, 12 the log differed.
        if (geteuid() == 0 && !drop_privileges()) return 10;
        LogCapture log;
        uint64_t size = 99;
        if (ZVK_ReadFile(path.c_str(), &size) != nullptr || size != 0) return 11;
        auto lines = log.lines();
        // The log carries just the last part of the path. Errno 13 is EACCES.
        if (lines != std::vector<std::string>{
                         "zvk_fopen: 'fopen' failed to open 'secret.txt' with errno 13"})
            return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(FileTest, WriteCreatesTruncatesAndEmpties) {
    EXPECT_TRUE(ZVK_WriteFile(at("f").c_str(), "hello world", 11));
    EXPECT_EQ(get("f"), "hello world");
    // Shorter than the text before it, so a file that was not truncated would still end in "lo
    // world".
    EXPECT_TRUE(ZVK_WriteFile(at("f").c_str(), "bye", 3));
    EXPECT_EQ(get("f"), "bye");
    EXPECT_TRUE(ZVK_WriteFile(at("f").c_str(), nullptr, 0));
    EXPECT_EQ(get("f"), "");
    EXPECT_TRUE(ZVK_WriteFile(at("new").c_str(), nullptr, 0));
    EXPECT_EQ(get("new"), "");

    LogCapture log;
    // Missing parent directories are not created: the open fails with errno 2, ENOENT.
    EXPECT_FALSE(ZVK_WriteFile(at("no/such/dir/out.bin").c_str(), "x", 1));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"zvk_fopen: 'fopen' failed to open 'out.bin' with errno 2"});
}

// A full disk shows up at the final flush for small writes and in fwrite for large ones;
// neither is success.
TEST_F(FileTest, WritesToAFullDeviceFail) {
    LogCapture log;
    // Three bytes fit in the stream's buffer, so fwrite accepts them and the error (28, ENOSPC)
    // appears only when they are flushed.
    EXPECT_FALSE(ZVK_WriteFile("/dev/full", "abc", 3));
    EXPECT_TRUE(log.contains("ZVK_WriteFile: 'fflush' failed with errno 28"));

    log.clear();
    // A mebibyte is far more than the stream buffers, so fwrite itself has to write to the device
    // and sees the error.
    std::vector<char> big(1 << 20, 'x');
    EXPECT_FALSE(ZVK_WriteFile("/dev/full", big.data(), big.size()));
    EXPECT_TRUE(log.contains("ZVK_WriteFile: 'fwrite' failed with ferror 1"));

    log.clear();
    EXPECT_FALSE(ZVK_WriteTextFile("/dev/full", "%d", 5));
    EXPECT_TRUE(log.contains("fs_vfprintf: 'fflush' failed with errno 28"));
    log.clear();
    EXPECT_FALSE(ZVK_AppendTextToFile("/dev/full", "%s", "line\n"));
    // Only the function's name is checked here, which leaves open which of its steps reports the
    // full device.
    EXPECT_TRUE(log.contains("fs_vfprintf:"));
}

TEST_F(FileTest, TextFilesWriteAndAppend) {
    EXPECT_TRUE(ZVK_WriteTextFile(at("t").c_str(), "%d", 5));
    EXPECT_EQ(get("t"), "5");
    // Output of length zero still truncates, so the earlier "5" is gone.
    EXPECT_TRUE(ZVK_WriteTextFile(at("t").c_str(), "%s", ""));
    EXPECT_EQ(get("t"), "");
    EXPECT_TRUE(ZVK_AppendTextToFile(at("t").c_str(), "a=%d\n", 1));
    EXPECT_TRUE(ZVK_AppendTextToFile(at("t").c_str(), "%s=%u\n", "b", 2u));
    EXPECT_EQ(get("t"), "a=1\nb=2\n");
    EXPECT_TRUE(ZVK_WriteTextFile(at("t").c_str(), "x"));
    EXPECT_EQ(get("t"), "x");

    LogCapture log;
    EXPECT_FALSE(ZVK_AppendTextToFile(at("none/t.log").c_str(), "x"));
    EXPECT_TRUE(log.contains("zvk_fopen: 'fopen' failed to open 't.log' with errno 2"));
}

TEST_F(FileTest, CopyMoveDeleteAndExists) {
    LogCapture log;
    put("empty", "");
    // An empty source is refused just like a missing one. Neither leaves a target behind and
    // neither is logged.
    EXPECT_FALSE(ZVK_CopyFile(at("empty").c_str(), at("copy").c_str()));
    EXPECT_FALSE(ZVK_FileExists(at("copy").c_str()));
    EXPECT_FALSE(ZVK_CopyFile(at("missing").c_str(), at("copy").c_str()));
    EXPECT_FALSE(ZVK_FileExists(at("copy").c_str()));

    put("src", std::string("ab\0cd", 5));
    EXPECT_TRUE(ZVK_CopyFile(at("src").c_str(), at("copy").c_str()));
    EXPECT_EQ(get("copy"), std::string("ab\0cd", 5));
    EXPECT_EQ(log.count(), 0u);

    EXPECT_TRUE(ZVK_MoveFile(at("copy").c_str(), at("moved").c_str()));
    EXPECT_FALSE(ZVK_FileExists(at("copy").c_str()));
    EXPECT_TRUE(ZVK_FileExists(at("moved").c_str()));
    // The first move took the source away, so a second one fails with ENOENT.
    EXPECT_FALSE(ZVK_MoveFile(at("copy").c_str(), at("x").c_str()));
    EXPECT_TRUE(log.contains("ZVK_MoveFile: 'rename' failed with errno 2"));

    EXPECT_TRUE(ZVK_DeleteFile(at("moved").c_str()));
    EXPECT_FALSE(ZVK_FileExists(at("moved").c_str()));
    log.clear();
    EXPECT_FALSE(ZVK_DeleteFile(at("moved").c_str()));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ZVK_DeleteFile: 'remove' failed with errno 2"});

    ASSERT_EQ(mkdir(at("emptydir").c_str(), 0700), 0);
    EXPECT_TRUE(ZVK_FileExists(at("emptydir").c_str()));
    // Deleting works on an empty directory as well as on a file.
    EXPECT_TRUE(ZVK_DeleteFile(at("emptydir").c_str()));
    EXPECT_FALSE(ZVK_FileExists(at("emptydir").c_str()));
}

TEST_F(FileTest, MkdirCreatesParentsAndAlwaysSucceeds) {
    LogCapture log;
    EXPECT_TRUE(ZVK_Mkdir(at("a/b/c//").c_str()));
    struct stat st;
    // Every level created on the way gets mode 0700, not just the last one, and the trailing
    // slashes do no harm.
    for (const char *d : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(stat(at(d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_TRUE(ZVK_Mkdir(at("a/b/c/d").c_str()));
    // Levels that already exist are no error and leave no line in the log.
    EXPECT_TRUE(ZVK_Mkdir(at("a/b").c_str()));
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(stat(at("a/b/c/d").c_str(), &st), 0);

    // A file in the way: every step below it fails and is logged, and the call still says true.
    put("file", "x");
    EXPECT_TRUE(ZVK_Mkdir(at("file/sub/deeper").c_str()));
    // Two lines, one for "sub" and one for "deeper"; "file" itself exists and is passed over.
    // Errno 20 is ENOTDIR. As the result stays true, only the log shows that nothing was made.
    EXPECT_EQ(log.count(), 2u);
    EXPECT_TRUE(log.contains("ZVK_Mkdir: 'mkdir' failed with errno 20"));

    log.clear();
    EXPECT_TRUE(ZVK_Mkdir("/"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ZVK_Mkdir: 'mkdir' failed with errno 2"});
}

TEST_F(FileTest, JoinPathReusesItsOwnResult) {
    EXPECT_STREQ(ZVK_JoinPath("dir", "file.txt"), "dir/file.txt");
    const char *p = ZVK_JoinPath("a", "b");
    // p points into the buffer that this call writes its result to, so p itself reads "a/b/c"
    // afterwards. The next two lines build on that, the last with both arguments in the buffer.
    EXPECT_STREQ(ZVK_JoinPath(p, "c"), "a/b/c");
    EXPECT_STREQ(ZVK_JoinPath("x", p), "x/a/b/c");
    EXPECT_STREQ(ZVK_JoinPath(p, p), "x/a/b/c/x/a/b/c");

    put("only", "1");
    p = ZVK_JoinPath("before", "list");
    ZVK_FileList *list = ZVK_GetFileList(dir_.c_str(), "only");
    ASSERT_GE(list->count, 1u);
    // Listing a directory builds its entry paths in the same buffer, so a join result does not
    // survive it and has to be copied if it is needed later.
    EXPECT_STRNE(p, "before/list");
    ZVK_FreeFileList(&list);

    std::string longer(2000, 'z');
    // The full path would have 2002 characters. It is cut to 1279 without a failure, and the "/f"
    // at its end is lost.
    EXPECT_EQ(strlen(ZVK_JoinPath(longer.c_str(), "f")), 1279u);
}

TEST(FileName, Cases) {
    // Without keep, the name is cut at its last dot: "photo.final.png" becomes "photo.final" and
    // ".hidden" becomes empty. Dots in directory names do not count, and a path that ends in a
    // slash has an empty name.
    struct Case {
        const char *path;
        bool keep;
        const char *want;
    } cases[] = {
        {"/a/b/photo.final.png", true, "photo.final.png"},
        {"/a/b/photo.final.png", false, "photo.final"},
        {"plain.txt", true, "plain.txt"},
        {"plain.txt", false, "plain"},
        {"/a/b/.hidden", false, ""},
        {"/a/b/.hidden", true, ".hidden"},
        {"/a/b/", true, ""},
        {"noext", false, "noext"},
        {"/a.d/file", false, "file"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(ZVK_GetFileName(c.path, c.keep), c.want) << c.path << " " << c.keep;
}

TEST(GetDir, Kinds) {
    EXPECT_STREQ(ZVK_GetDir(4), "/user/bin");
    EXPECT_STREQ(ZVK_GetDir(0), ".");
    EXPECT_STREQ(ZVK_GetDir(5), ".");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const char *current = ZVK_GetDir(1);
    EXPECT_STREQ(current, cwd);

    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // A copy, because getpwuid returns static storage that a later lookup may overwrite.
    std::string home = pw->pw_dir;
    const char *got_home = ZVK_GetDir(2);
    EXPECT_EQ(got_home, home);

    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate its result, which is why one byte was kept free above. The next
    // line then cuts the program's name off and leaves its directory.
    exe[n] = '\0';
    *strrchr(exe, '/') = '\0';
    EXPECT_STREQ(ZVK_GetDir(3), exe);

    // Each kind keeps its own buffer.
    EXPECT_STREQ(current, cwd);
    EXPECT_EQ(got_home, home);
}

TEST_F(FileTest, ListingSortsDirectoriesFirstAndFiltersFiles) {
    for (const char *name : {"b.txt", "A.txt", "B.TXT"})
        put(name, "x");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);

    auto names = [](ZVK_FileList *list) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list->count; i++)
            out.push_back(list->entries[i].name);
        return out;
    };

    ZVK_FileList *list = ZVK_GetFileList(dir_.c_str(), nullptr);
    // Directories come first, and letter case does not decide the order: by byte value "B.TXT"
    // would stand before "b.txt".
    EXPECT_EQ(names(list), (std::vector<std::string>{".", "..", "sub", "A.txt", "b.txt", "B.TXT"}));
    for (uint32_t i = 0; i < list->count; i++) {
        EXPECT_EQ(list->entries[i].path, dir_ + "/" + list->entries[i].name);
        EXPECT_EQ(list->entries[i].is_dir, i < 3) << list->entries[i].name;
    }
    ZVK_FreeFileList(&list);
    EXPECT_EQ(list, nullptr);

    list = ZVK_GetFileList(dir_.c_str(), ".txt");
    // The filter is case-sensitive, so "B.TXT" drops out, and it applies to files alone: the three
    // directories stay.
    EXPECT_EQ(names(list), (std::vector<std::string>{".", "..", "sub", "A.txt", "b.txt"}));
    ZVK_FreeFileList(&list);

    list = ZVK_GetFileList(dir_.c_str(), "");
    EXPECT_EQ(list->count, 6u);
    ZVK_FreeFileList(&list);

    // The directory may be this thread's join result, which the entry paths are built in.
    list = ZVK_GetFileList(ZVK_JoinPath(dir_.c_str(), "sub"), nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_EQ(list->entries[0].path, dir_ + "/sub/.");
    ZVK_FreeFileList(&list);

    LogCapture log;
    list = ZVK_GetFileList(at("missing").c_str(), nullptr);
    // A missing directory gives an empty list rather than null, so callers can loop over it
    // without a check but must still free it.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(log.count(), 0u);
    // The first call frees the list and clears the pointer, the second finds it null, and the
    // third gets no pointer at all.
    ZVK_FreeFileList(&list);
    ZVK_FreeFileList(&list);
    ZVK_FreeFileList(nullptr);
}

TEST_F(FileTest, ExclusiveLockExcludesOtherLocks) {
    std::string path = at("lock");
    int32_t first = ZVK_LockFileCreate(path.c_str(), 1);
    ASSERT_GT(first, 0);
    // The handle is used directly as a descriptor here. Close-on-exec keeps a program started
    // later from inheriting it and holding the lock on.
    EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);

    LogCapture log;
    // flock ties a lock to the opened file, not to the process, so a second open conflicts even
    // here. Errno 11, EAGAIN, shows that the attempt does not wait.
    EXPECT_EQ(ZVK_LockFileCreate(path.c_str(), 1), 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ZVK_LockFileCreate: 'flock' failed with errno 11"});
    EXPECT_EQ(ZVK_LockFileCreate(path.c_str(), 2), 0);

    // Another process is refused too, at once.
    EXPECT_EQ(run_in_child([&] { return ZVK_LockFileCreate(path.c_str(), 1) == 0 ? 0 : 1; }), 0);

    ZVK_LockFileDestroy(&first);
    // Destroying sets the handle to 0, which makes the repeated call below harmless.
    EXPECT_EQ(first, 0);
    ZVK_LockFileDestroy(&first);
    ZVK_LockFileDestroy(nullptr);

    int32_t again = ZVK_LockFileCreate(path.c_str(), 1);
    EXPECT_GT(again, 0);
    ZVK_LockFileDestroy(&again);
}

TEST_F(FileTest, SharedLocksCoexistAndNeverCreate) {
    std::string path = at("shared");
    LogCapture log;
    // Mode 0 opens only a file that already exists, while mode 1 in the test above created its
    // own.
    EXPECT_EQ(ZVK_LockFileCreate(path.c_str(), 0), 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ZVK_LockFileCreate: 'open' failed with errno 2"});
    EXPECT_FALSE(ZVK_FileExists(path.c_str()));

    put("shared", "");
    int32_t a = ZVK_LockFileCreate(path.c_str(), 0);
    int32_t b = ZVK_LockFileCreate(path.c_str(), 7);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    // Exclusive access is refused as long as shared locks are held, so both are released before
    // the next attempt.
    EXPECT_EQ(ZVK_LockFileCreate(path.c_str(), 1), 0);
    ZVK_LockFileDestroy(&a);
    ZVK_LockFileDestroy(&b);
    int32_t c = ZVK_LockFileCreate(path.c_str(), 1);
    EXPECT_GT(c, 0);
    ZVK_LockFileDestroy(&c);
}

// With stdin closed open() returns 0, which must not be taken for "no lock".
TEST_F(FileTest, LockWorksWhenStdinIsClosed) {
    std::string path = at("lock0");
    int status = run_in_child([&] {
        // Runs in the child so that the test process keeps its stdin. Descriptor 0 is now the
        // lowest free one, and open hands that out first.
        close(0);
        int32_t h = ZVK_LockFileCreate(path.c_str(), 1);
        if (h <= 0) return 1;
        if (ZVK_LockFileCreate(path.c_str(), 1) != 0) return 2; // the lock is really held
        ZVK_LockFileDestroy(&h);
        if (h != 0) return 3;
        // Succeeds only if the release really closed the first lock's descriptor; otherwise the
        // file would still be locked and the child would return 4.
        int32_t again = ZVK_LockFileCreate(path.c_str(), 1);
        if (again <= 0) return 4;
        ZVK_LockFileDestroy(&again);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
