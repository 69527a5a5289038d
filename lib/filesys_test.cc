// SPDX-License-Identifier: Apache-2.0
// File wrappers: predicates, retries, close-on-exec, copying, scanning and the lock
// between two processes.
#include "lib/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// Runs `body` in a forked child and returns its exit status (its result), or -1
// when it did not exit normally within 30 seconds (it is then killed and reaped).
int run_child(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // An exit status keeps only the low 8 bits, so a body has to return a value from 0 to 255 for
    // the caller to get it back unchanged.
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    // 3000 polls with pauses of 10 ms make the 30 seconds.
    for (int i = 0; i < 3000; i++) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Death by a signal becomes -1, which no body can produce as its exit status.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

mode_t mode_of(const std::string& path) {
    // Links are followed. The mask drops the file-type bits, and a path that cannot be examined
    // gives 0, which differs from the modes expected below.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string binary_text(size_t n) {
    std::string s(n, '\0');
    // The fixed seed makes the data the same on each run, and unsigned arithmetic wraps without
    // undefined behaviour. Bits 16 to 23 are used because the lowest bits of such a generator
    // repeat after a short cycle.
    unsigned x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>(x >> 16);   // NUL bytes included
    }
    return s;
}

}  // namespace

class FileSysTest : public SlotDirTest {};

TEST_F(FileSysTest, PredicatesTellFilesDirectoriesAndLinks) {
    write_slot_file("file", "12345");
    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, symlink("dir", "link_to_dir"));
    ASSERT_EQ(0, symlink("file", "link_to_file"));
    ASSERT_EQ(0, symlink("nowhere", "dangling"));
    // The two kinds of lookup differ on links: is_dir and is_symlink examine the link itself,
    // while gavra_file_exists and file_size follow it. So link_to_dir is no directory yet exists,
    // and dangling is a link yet does not exist.
    const struct {
        const char* path;
        bool dir, link, exists;
        int size_result;
    } cases[] = {
        {"file", false, false, true, 0},
        {"dir", true, false, true, 0},
        {"link_to_dir", false, true, true, 0},
        {"link_to_file", false, true, true, 0},
        {"dangling", false, true, false, ERR_NOT_FOUND},
        {"missing", false, false, false, ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.dir, is_dir(c.path)) << c.path;
        EXPECT_EQ(c.link, is_symlink(c.path)) << c.path;
        EXPECT_EQ(c.exists, gavra_file_exists(c.path)) << c.path;
        double size = -1;
        // Only the result code is compared, because the size reported for a directory depends on
        // the file system.
        EXPECT_EQ(c.size_result, file_size(c.path, size)) << c.path;
    }
    double size = 0;
    ASSERT_EQ(0, file_size("link_to_file", size));
    // 5 is the length of "12345" in the target; the link itself would measure 4, the length of the
    // name "file".
    EXPECT_EQ(5.0, size);
}

TEST_F(FileSysTest, FopenFailsForMissingFilesAndMissingDirectories) {
    // Each of these modes contains 'r', so gavra_fopen looks for the file first and returns
    // without its random pause.
    for (const char* mode : {"r", "rb", "r+"}) {
        errno = 0;
        EXPECT_EQ(nullptr, gavra_fopen("missing", mode)) << mode;
    }
    // Not an interruption: given up after one pause of at most a second.
    EXPECT_EQ(nullptr, gavra_fopen("no_such_dir/file", "w"));
    // gavra_fopen puts errno back after the pause, so the caller sees the reason from fopen and
    // not a leftover of the sleep.
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(FileSysTest, FopenStreamsAreNotInheritedAcrossExec) {
    write_slot_file("existing", "text");
    for (const char* mode : {"r", "w", "a", "r+", "wb"}) {
        FILE* f = gavra_fopen("existing", mode);
        ASSERT_NE(nullptr, f) << mode;
        int fd = fileno(f);
        // This shows that the flag is set, whether by the 'e' in the mode or by the later fcntl;
        // the exec below shows its effect.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << mode;

        // The exec'ed program probes the descriptor itself.
        std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec failed. 127 keeps that apart from the 0 and 1 that the
            // probe itself gives.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // 1 means that the probe ran and found no such descriptor. 0 would mean that it was
        // inherited, so testing merely for a nonzero status would hide a failed exec.
        EXPECT_EQ(1, WEXITSTATUS(status)) << mode << ": the child could see descriptor " << fd;
        fclose(f);
    }
}

TEST_F(FileSysTest, DeleteFileTreatsMissingAsDoneAndReportsStubbornPaths) {
    EXPECT_EQ(0, gavra_delete_file("missing"));
    write_slot_file("victim", "x");
    EXPECT_EQ(0, gavra_delete_file("victim"));
    EXPECT_FALSE(slot_file_exists("victim"));

    // unlink() refuses a directory even for root: retried for about 5 seconds.
    ASSERT_EQ(0, mkdir("stubborn", 0755));
    // Cleared first, so that the name found afterwards must come from this call.
    gavra_failed_file[0] = '\0';
    // The pauses last up to 2 seconds each and the time is checked after each attempt, so this
    // call takes between 5 and about 7 seconds.
    EXPECT_EQ(ERR_UNLINK, gavra_delete_file("stubborn"));
    EXPECT_STREQ("stubborn", gavra_failed_file);
    EXPECT_TRUE(is_dir("stubborn"));
}

TEST_F(FileSysTest, CopyKeepsContentsOwnerAndPermissions) {
    // Sizes around the 64 KiB copy block, with NUL bytes in the data.
    for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        std::string data = binary_text(n);
        write_slot_file("from", data);
        ASSERT_EQ(0, chmod("from", 0640));
        write_slot_file("to", std::string(300000, 'x'));   // longer: must be truncated
        EXPECT_EQ(0, gavra_copy("from", "to")) << n;
        EXPECT_EQ(data, read_slot_file("to")) << n;
        EXPECT_EQ(0640u, mode_of("to")) << n;
    }
    // The source is opened first, so a missing one fails before the destination is truncated.
    EXPECT_EQ(ERR_FOPEN, gavra_copy("missing", "to"));
    EXPECT_EQ(ERR_FOPEN, gavra_copy("from", "no_such_dir/to"));
}

// Whatever stands at the name (a link to a file outside above all), the copy
// never writes, truncates, chowns or chmods through it.
TEST_F(FileSysTest, CopyIntoDirNeverGoesThroughALinkAtTheName) {
    write_slot_file("from", "new data");
    ASSERT_EQ(0, chmod("from", 0644));
    write_slot_file("outside", "outside data");
    ASSERT_EQ(0, chmod("outside", 0600));
    ASSERT_EQ(0, mkdir("dir", 0755));
    int dir_fd = open("dir", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    const struct {
        EXISTING_NAME existing;
        bool expect_placed;
        const char* expect_at_name;   // "" for the link still there
    } cases[] = {
        {EXISTING_NAME::KEEP, false, ""},
        {EXISTING_NAME::REPLACE, true, "new data"},
    };
    for (const auto& c : cases) {
        unlink("dir/name");
        ASSERT_EQ(0, symlink("../outside", "dir/name"));
        bool placed = !c.expect_placed;
        EXPECT_EQ(0, copy_file_into_dir("from", dir_fd, "name", c.existing, 0777, &placed));
        EXPECT_EQ(c.expect_placed, placed);
        struct stat st;
        ASSERT_EQ(0, lstat("dir/name", &st));
        EXPECT_EQ(*c.expect_at_name == '\0', S_ISLNK(st.st_mode));
        if (*c.expect_at_name) {
            EXPECT_EQ(c.expect_at_name, read_slot_file("dir/name"));
            EXPECT_EQ(0644u, st.st_mode & 07777);
        }
        EXPECT_EQ("outside data", read_slot_file("outside"));
        EXPECT_EQ(0600u, mode_of("outside"));
    }
    // A new name is created; a source that is not a regular file is refused.
    EXPECT_EQ(0, copy_file_into_dir("from", dir_fd, "fresh", EXISTING_NAME::KEEP, 0777));
    EXPECT_EQ("new data", read_slot_file("dir/fresh"));
    EXPECT_EQ(ERR_FOPEN, copy_file_into_dir("dir", dir_fd, "other", EXISTING_NAME::KEEP, 0777));
    EXPECT_EQ(ERR_FOPEN, copy_file_into_dir("missing", dir_fd, "other", EXISTING_NAME::KEEP, 0777));
    close(dir_fd);
    // Only the two names: no temporary file is left, hidden or not.
    std::set<std::string> names;
    if (DIR* d = opendir("dir")) {
        while (struct dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "fresh", "name"}), names);

    // gavra_copy onto a link replaces the link, the file it pointed to stays.
    ASSERT_EQ(0, symlink("outside", "link_to_outside"));
    EXPECT_EQ(0, gavra_copy("from", "link_to_outside"));
    EXPECT_EQ("new data", read_slot_file("link_to_outside"));
    EXPECT_EQ("outside data", read_slot_file("outside"));
}

TEST_F(FileSysTest, CopyReportsDataThatCouldNotBeWritten) {
    // A file-size limit makes the writes fail with EFBIG: on the direct write of a
    // large block and, for a small source, only when the buffered tail is flushed
    // at close.
    const struct {
        size_t bytes;
        int expected;
    } cases[] = {{500, 0}, {2000, ERR_FWRITE}, {200000, ERR_FWRITE}};
    for (const auto& c : cases) {
        write_slot_file("from", binary_text(c.bytes));
        // The limit applies to the whole process, and an unprivileged process cannot raise a hard
        // limit again, so it is set in a child.
        int result = run_child([] {
            // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG
            // and gavra_copy can report it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {1000, 1000};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
            // Negated because the error codes are negative and an exit status is not; the
            // comparison below negates the expected code in the same way.
            return -gavra_copy("from", "to");
        });
        EXPECT_EQ(-c.expected, result) << c.bytes << " bytes";
    }
}

TEST_F(FileSysTest, ReplaceFileAtomicallySwapsInTheWholeTextOrNothing) {
    write_slot_file("record", std::string(5000, 'o'));
    std::string data = binary_text(70000);
    EXPECT_EQ(0, replace_file_atomically("record", data));
    EXPECT_EQ(data, read_slot_file("record"));
    EXPECT_FALSE(slot_file_exists("record.tmp"));
    // An absolute path makes the directory sync take the part before the last slash, where the
    // plain name above made it use ".".
    EXPECT_EQ(0, replace_file_atomically((slot_dir_ + "/absolute").c_str(), "a\n"));
    EXPECT_EQ("a\n", read_slot_file("absolute"));

    // The temporary file cannot be made: the old file stays as it was.
    ASSERT_EQ(0, mkdir("record.tmp", 0755));
    // A directory cannot be opened for writing, so the call fails before the rename and never
    // touches "record".
    EXPECT_EQ(ERR_OPEN, replace_file_atomically("record", "new"));
    EXPECT_EQ(data, read_slot_file("record"));
    ASSERT_EQ(0, rmdir("record.tmp"));

    // The rename fails (a directory stands at the name): no temporary file is left.
    ASSERT_EQ(0, mkdir("taken", 0755));
    write_slot_file("taken/inside", "x");
    EXPECT_EQ(ERR_RENAME, replace_file_atomically("taken", "new"));
    EXPECT_FALSE(slot_file_exists("taken.tmp"));
    EXPECT_EQ("x", read_slot_file("taken/inside"));
}

TEST_F(FileSysTest, WriteFileDurablyTruncatesOrExclusivelyLeavesAnExistingFile) {
    write_slot_file("f", std::string(100, 'x'));
    // O_EXCL makes the open itself fail. The function returns there, before the clean-up that
    // removes a failed file, so the existing file survives.
    EXPECT_EQ(ERR_OPEN, write_file_durably("f", "new", true));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(std::string(100, 'x'), read_slot_file("f"));
    EXPECT_EQ(0, write_file_durably("f", "new"));
    EXPECT_EQ("new", read_slot_file("f"));
    // With an empty text the write loop does not run, yet the file is created and the call
    // succeeds.
    EXPECT_EQ(0, write_file_durably("g", "", true));
    EXPECT_TRUE(slot_file_exists("g"));
    EXPECT_EQ(ERR_OPEN, write_file_durably("no_such_dir/f", "x"));
}

TEST_F(FileSysTest, MkdirMakes0771WhateverTheMaskAndLeavesExistingAlone) {
    // Under mask 077 mkdir alone would give 0700; 0771 comes from the fchmod that follows it.
    mode_t old_mask = umask(077);
    EXPECT_EQ(0, gavra_mkdir("fresh"));
    // The mask belongs to the whole process. The check above is an EXPECT, which goes on after a
    // failure, so the old mask is put back in either case.
    umask(old_mask);
    EXPECT_TRUE(is_dir("fresh"));
    EXPECT_EQ(0771u, mode_of("fresh"));

    // A mode that gavra_mkdir would not choose shows whether the second call changes an existing
    // directory.
    ASSERT_EQ(0, chmod("fresh", 0700));
    EXPECT_EQ(0, gavra_mkdir("fresh"));
    EXPECT_EQ(0700u, mode_of("fresh"));

    write_slot_file("plain_file", "");
    // A plain file is not taken for an existing directory, so mkdir is tried and fails because the
    // name is in use.
    EXPECT_EQ(ERR_MKDIR, gavra_mkdir("plain_file"));
    EXPECT_EQ(ERR_MKDIR, gavra_mkdir("no_parent/child"));
}

TEST_F(FileSysTest, DirScannerSkipsDotNamesAndEndsWithFalse) {
    ASSERT_EQ(0, mkdir("d", 0755));
    for (const char* name : {"d/a", "d/.hidden", "d/b", "d/..also_hidden"}) {
        write_slot_file(name, "");
    }
    ASSERT_EQ(0, mkdir("d/sub", 0755));
    DirScanner scanner("d");
    // The order of the entries is up to the system, so they are compared as a set; the insertion
    // result catches a name that comes twice.
    std::set<std::string> seen;
    std::string name;
    while (scanner.scan(name)) {
        EXPECT_TRUE(seen.insert(name).second) << name << " came twice";
    }
    EXPECT_EQ((std::set<std::string>{"a", "b", "sub"}), seen);
    // Asking again after the end must give false once more, not start over.
    EXPECT_FALSE(scanner.scan(name));

    DirScanner missing("no_such_dir");
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(FileSysTest, LockIsExclusiveBetweenProcessesAndUnlockDeletesTheFile) {
    FILE_LOCK mine;
    ASSERT_EQ(0, mine.lock("gavra_lockfile"));
    EXPECT_TRUE(mine.locked);
    EXPECT_GE(mine.fd, 0);

    // The rival has to be another process, since record locks do not conflict within one. A second
    // FILE_LOCK here would succeed, and closing its descriptor would release the lock held by
    // `mine`. A forked child does not inherit the lock.
    EXPECT_EQ(0, run_child([] {
        FILE_LOCK other;
        int r = other.lock("gavra_lockfile");
        return r == ERR_FCNTL && other.fd >= 0 && !other.locked ? 0 : 1;
    }));

    EXPECT_EQ(0, mine.unlock("gavra_lockfile"));
    EXPECT_FALSE(mine.locked);
    EXPECT_EQ(-1, mine.fd);
    EXPECT_FALSE(slot_file_exists("gavra_lockfile"));

    // The unlock deleted the file, so the child creates a new one and finds no lock on it.
    EXPECT_EQ(0, run_child([] {
        FILE_LOCK other;
        return other.lock("gavra_lockfile") == 0 && other.locked ? 0 : 1;
    }));
    // unlock set fd to -1, so this call opens the name it is given. With a descriptor still open,
    // lock would ignore the name and only retry the lock.
    EXPECT_EQ(ERR_OPEN, mine.lock("no_such_dir/gavra_lockfile"));
    EXPECT_EQ(-1, mine.fd);
}

TEST_F(FileSysTest, LockIsFreedWhenTheHolderExits) {
    // `ready` carries the holder's word that it has the lock, and `release` keeps it waiting until
    // the test closes its end; no step depends on a delay.
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    fflush(stdout);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        // Without this the holder would keep a write end of its own open, and its read below would
        // never see the end of the pipe.
        close(release[1]);
        FILE_LOCK lock;
        char c = lock.lock("gavra_lockfile") == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        ssize_t n = read(release[0], &c, 1);   // EOF when the test lets go
        (void)n;
        _exit(0);   // the lock goes with the process
    }
    ASSERT_GT(holder, 0);
    // With the test's copy closed, the read below returns 0 instead of blocking if the holder dies
    // before it writes.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);

    FILE_LOCK mine;
    EXPECT_EQ(ERR_FCNTL, mine.lock("gavra_lockfile"));
    int fd = mine.fd;
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(mine.locked);

    close(release[1]);
    int status = 0;
    // Waiting for the holder's end makes sure that its lock is gone before the retry; closing the
    // pipe only tells it to finish.
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    close(ready[0]);
    EXPECT_EQ(0, mine.lock("gavra_lockfile"));
    EXPECT_EQ(fd, mine.fd) << "a retry only retries the lock";
    EXPECT_TRUE(mine.locked);
}

// The release deletes the lock file's name. A process that opened the file while
// it was held, and tries again after the release, must not take the lock on the
// unlinked file while a third one creates the name anew and takes that one too.
TEST_F(FileSysTest, ReleaseNeverLetsTwoOfThreeProcessesHoldTheLock) {
    FILE_LOCK first;
    ASSERT_EQ(0, first.lock("three.lock"));
    int to_second[2], from_second[2];
    ASSERT_EQ(0, pipe(to_second));
    ASSERT_EQ(0, pipe(from_second));
    pid_t second = fork();
    if (second == 0) {
        FILE_LOCK lock;
        char c = lock.lock("three.lock") == ERR_FCNTL ? 'f' : 'x';   // held: its descriptor stays open
        if (write(from_second[1], &c, 1) != 1 || read(to_second[0], &c, 1) != 1) _exit(2);
        c = lock.lock("three.lock") == 0 ? 'y' : 'n';
        if (write(from_second[1], &c, 1) != 1 || read(to_second[0], &c, 1) != 1) _exit(2);
        _exit(0);   // holding the lock, if it has it, until the third one has tried
    }
    ASSERT_GT(second, 0);
    char c = 0;
    ASSERT_EQ(1, read(from_second[0], &c, 1));
    ASSERT_EQ('f', c);
    first.unlock("three.lock");
    ASSERT_EQ(1, write(to_second[1], "g", 1));
    ASSERT_EQ(1, read(from_second[0], &c, 1));
    const bool second_holds = c == 'y';
    pid_t third = fork();
    if (third == 0) {
        FILE_LOCK lock;
        _exit(lock.lock("three.lock") == 0 ? 0 : 1);
    }
    ASSERT_GT(third, 0);
    int status = 0;
    ASSERT_EQ(third, waitpid(third, &status, 0));
    const bool third_holds = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_EQ(1, write(to_second[1], "g", 1));
    ASSERT_EQ(second, waitpid(second, &status, 0));
    for (int fd : {to_second[0], to_second[1], from_second[0], from_second[1]}) close(fd);
    EXPECT_FALSE(second_holds && third_holds) << "two processes hold the slot lock";
    EXPECT_TRUE(second_holds || third_holds) << "a free lock must be had";
}

TEST_F(FileSysTest, RelativeToAbsoluteStartsAtTheWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    char path[1024];
    // An empty name adds nothing, not even the slash.
    relative_to_absolute("", path);
    EXPECT_STREQ(cwd, path);
    relative_to_absolute("shared/file.txt", path);
    EXPECT_EQ(std::string(cwd) + "/shared/file.txt", path);

    // A name too long for the buffer is cut, never written past its end.
    char guarded[1100];
    memset(guarded, 'Z', sizeof(guarded));
    std::string long_name(2000, 'n');
    relative_to_absolute(long_name.c_str(), guarded);
    // The function counts on 1024 bytes, so the cut text has 1023 characters and its terminator.
    // The bytes from 1024 to 1099 lie beyond that and must still hold 'Z'.
    EXPECT_EQ(1023u, strlen(guarded));
    for (size_t i = 1024; i < sizeof(guarded); i++) ASSERT_EQ('Z', guarded[i]);
}
