// A preloaded library that makes the tool's file writes fail, or its file shrink while it is read, for the fault tests.
//
// COMPRESSIFY_FAULT names the call to break:
//   write   the first write to a file moves half of its bytes and every later
//           one fails with ENOSPC (a disk that fills up part-way); a write
//           at a position (pwrite) fails at once
//   fsync   fsync fails with EIO, and a sync of a whole file system
//           (syncfs) too, whatever file it is asked through, so that each
//           file's own fsync decides
//   rename  rename (or renameat) fails with EIO
//   shrink  the first read at a position (pread) of more than 96 bytes first
//           cuts the file to half its length, as another program truncating
//           it while the tool reads it would
//   slow    every write to a file first waits 20 ms, as on a slow disk, so
//           that a run spends long enough writing for a test to stop it there
//   slowcommit  syncfs, fsync and renameat each first write their own name
//           to the file COMPRESSIFY_FAULT_STEP names, then wait 30 ms, so
//           that a test can stop a run while a batch of files is being
//           synced or renamed
//   powercut  a power cut before the Nth call that makes something durable
//           (syncfs, fsync, renameat; N in COMPRESSIFY_FAULT_CUT): every
//           write to a file not synced since (by its fsync or a syncfs) is
//           dropped (the file cut to nothing), every rename not synced since
//           (by its folder's fsync or a syncfs) undone (the file renamed
//           over is kept under a second name until then), and the process
//           ends at once with status 99
// COMPRESSIFY_FAULT_FILE, when set, limits the fault to files whose path
// contains it (for rename: the path renamed from). Standard output and
// standard error are never touched. Without COMPRESSIFY_FAULT every call
// goes through unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

bool path_matches(const char* path) {
    const char* part = getenv("COMPRESSIFY_FAULT_FILE");
    return part == nullptr || strstr(path, part) != nullptr;
}

bool fd_matches(int fd) {
    if (fd <= STDERR_FILENO) return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX + 1];
    const ssize_t n = readlink(link, path, PATH_MAX);
    if (n < 0) return false;
    path[n] = '\0';
    return path_matches(path);
}

bool fault_is(const char* name) {
    const char* fault = getenv("COMPRESSIFY_FAULT");
    return fault != nullptr && strcmp(fault, name) == 0;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool wrote_once = false;

// ---- powercut: what would be lost, were the power cut now.
struct Unsynced {
    dev_t device;
    ino_t inode;
    std::string path;  // where the file is now
};
struct UnsyncedRename {
    std::string folder;
    std::string target;
    std::string kept;  // the file renamed over, under a second name; empty for none
};
std::mutex power_mutex;
std::vector<Unsynced> unsynced_files;
std::vector<UnsyncedRename> unsynced_renames;
int durable_steps = 0;

std::string path_of_fd(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX + 1];
    const ssize_t n = readlink(link, path, PATH_MAX);
    return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

void note_write(int fd) {
    if (!fault_is("powercut") || fd <= STDERR_FILENO) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::lock_guard lock(power_mutex);
    for (const Unsynced& f : unsynced_files) {
        if (f.device == st.st_dev && f.inode == st.st_ino) return;
    }
    unsynced_files.push_back({st.st_dev, st.st_ino, path_of_fd(fd)});
}

// Counts a step that makes something durable; at the chosen one, the power goes.
void durable_step() {
    if (!fault_is("powercut")) return;
    const char* cut = getenv("COMPRESSIFY_FAULT_CUT");
    const std::lock_guard lock(power_mutex);
    if (cut == nullptr || ++durable_steps != atoi(cut)) return;
    for (auto r = unsynced_renames.rbegin(); r != unsynced_renames.rend(); ++r) {
        if (r->kept.empty()) {
            unlink(r->target.c_str());
        } else {
            ::rename(r->kept.c_str(), r->target.c_str());
        }
    }
    for (const Unsynced& f : unsynced_files) {
        struct stat st {};
        if (stat(f.path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode) {
            (void)truncate(f.path.c_str(), 0);
        }
    }
    _exit(99);
}

void synced_file(int fd) {
    struct stat st {};
    if (!fault_is("powercut") || fstat(fd, &st) != 0) return;
    const std::lock_guard lock(power_mutex);
    if (S_ISDIR(st.st_mode)) {
        const std::string folder = path_of_fd(fd);
        std::erase_if(unsynced_renames, [&](const UnsyncedRename& r) {
            if (r.folder != folder) return false;
            if (!r.kept.empty()) unlink(r.kept.c_str());
            return true;
        });
        return;
    }
    std::erase_if(unsynced_files, [&](const Unsynced& f) { return f.device == st.st_dev && f.inode == st.st_ino; });
}

void synced_all() {
    if (!fault_is("powercut")) return;
    const std::lock_guard lock(power_mutex);
    for (const UnsyncedRename& r : unsynced_renames) {
        if (!r.kept.empty()) unlink(r.kept.c_str());
    }
    unsynced_renames.clear();
    unsynced_files.clear();
}

// Before a rename: the file renamed over is kept under a second name, and
// an unsynced file renamed is followed to its new name.
void renaming(const std::string& folder, const std::string& from, const std::string& to) {
    if (!fault_is("powercut")) return;
    const std::lock_guard lock(power_mutex);
    UnsyncedRename r{folder, to, to + ".powercut-kept"};
    if (link(to.c_str(), r.kept.c_str()) != 0) r.kept.clear();
    unsynced_renames.push_back(r);
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return;
    for (Unsynced& f : unsynced_files) {
        if (f.device == st.st_dev && f.inode == st.st_ino) f.path = to;
    }
}

// For slowcommit: tells the step about to be taken, then waits.
void slow_step(const char* name) {
    if (!fault_is("slowcommit")) return;
    static const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (const char* step = getenv("COMPRESSIFY_FAULT_STEP")) {
        const int fd = open(step, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)real_write(fd, name, strlen(name));
            close(fd);
        }
    }
    usleep(30000);
}

void wait_if_slow(int fd) {
    if (fault_is("slow") && fd_matches(fd)) usleep(20000);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    wait_if_slow(fd);
    note_write(fd);
    if (fault_is("write") && fd_matches(fd)) {
        if (wrote_once || count < 2) {
            errno = ENOSPC;
            return -1;
        }
        wrote_once = true;
        count /= 2;
    }
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    wait_if_slow(fd);
    note_write(fd);
    if (fault_is("write") && fd_matches(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    wait_if_slow(fd);
    note_write(fd);
    if (fault_is("write") && fd_matches(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count, offset);
}

namespace {

bool shrunk = false;

void shrink_before_reading(int fd, size_t count) {
    if (shrunk || !fault_is("shrink") || count <= 96 || !fd_matches(fd)) return;
    shrunk = true;
    const off_t length = lseek(fd, 0, SEEK_END);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (length > 0) (void)truncate(link, length / 2);
}

}  // namespace

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    shrink_before_reading(fd, count);
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    shrink_before_reading(fd, count);
    return real(fd, buf, count, offset);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    slow_step("fsync");
    durable_step();
    if (fault_is("fsync") && fd_matches(fd)) {
        errno = EIO;
        return -1;
    }
    const int result = real(fd);
    if (result == 0) synced_file(fd);
    return result;
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    slow_step("syncfs");
    durable_step();
    if (fault_is("fsync")) {
        errno = EIO;
        return -1;
    }
    const int result = real(fd);
    if (result == 0) synced_all();
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    slow_step("renameat");
    durable_step();
    if (fault_is("rename")) {
        // The name as a path: the folder's own path before it.
        char folder[PATH_MAX + 1] = "";
        if (from_dir != AT_FDCWD) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", from_dir);
            const ssize_t n = readlink(link, folder, PATH_MAX);
            folder[n < 0 ? 0 : n] = '\0';
        }
        char path[2 * PATH_MAX + 2];
        snprintf(path, sizeof path, "%s/%s", folder, from);
        if (path_matches(path)) {
            errno = EIO;
            return -1;
        }
    }
    if (fault_is("powercut")) {
        const std::string from_folder = from_dir == AT_FDCWD ? std::string(".") : path_of_fd(from_dir);
        const std::string to_folder = to_dir == AT_FDCWD ? std::string(".") : path_of_fd(to_dir);
        renaming(to_folder, from_folder + "/" + from, to_folder + "/" + to);
    }
    return real(from_dir, from, to_dir, to);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (fault_is("rename") && path_matches(from)) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

}  // extern "C"
