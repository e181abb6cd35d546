// The operating system seam on POSIX systems (Linux, macOS): plain system calls on descriptors.
//
// Leftovers of a killed run are told from live temporary files by a lock: a
// writer holds an exclusive flock on its temporary file from the moment it
// owns the name until after the rename, and the lock dies with the process.
// A file under the temporary name that can be locked without waiting is
// therefore a leftover. Only a regular file is ever removed (never a link or
// anything else under that name), and only after the name has been checked
// to still refer to the very file locked; a writer likewise checks, once it
// holds its lock, that the name still refers to the file it created. So a
// writer and a cleaner that meet can never remove or rename each other's
// file: at worst one of them tries again, or a second run on the same file at
// the same time reports that it could not write it.
//
// On a file system without flock the writer goes on unlocked; a leftover
// there cannot be told from a live file, is never removed, and must be
// deleted by hand before that file can be replaced again. The same holds for
// a leftover that this process may not open (another user's).
//
// Names past the path limit. A folder can be deeper than any path the system
// takes in one call (PATH_MAX). Every call here therefore goes through
// locate(): a name within the limit is used as it is, and a longer one is
// reached from an open folder handle, opened a piece of the path at a time,
// each piece within the limit, with the *at calls (openat, fstatat,
// renameat, ...). The pieces are resolved just as one call would resolve the
// whole path (links in the folders on the way followed). A file's
// replacement then happens inside its folder, open once: the temporary file
// created, renamed and removed relative to that handle, and the handle
// itself synced.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace platform {

namespace {

// Rounds of "create, or remove the leftover" before giving up; more than one
// is needed only when another run on the same file gets in between.
constexpr int MAX_CREATE_ATTEMPTS = 4;

int fd_of(const FileHandle& file) { return static_cast<int>(file.get()); }

FileHandle adopt(int fd) { return FileHandle(fd < 0 ? NO_FILE : NativeFile{fd}); }

int lock(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// A name as the *at calls take it: relative to an open folder, or (folder
// empty) to the working folder.
struct Located {
    FileHandle folder;
    std::string name;
    int at() const { return folder ? fd_of(folder) : AT_FDCWD; }
};

// Opens the folder path names, a piece of at most PATH_MAX - 1 bytes at a
// time; without follow_last, the last piece's last name must not be a link.
FileHandle open_folder(const std::string& path, bool follow_last = true) {
    constexpr std::size_t PIECE = PATH_MAX - 1;
    FileHandle folder;
    std::size_t from = 0;
    do {
        std::size_t to = path.size();
        if (to - from > PIECE) {
            // The last separator within the piece; a name alone longer than
            // the piece is too long for any system call.
            to = path.rfind('/', from + PIECE);
            if (to == std::string::npos || to <= from) {
                errno = ENAMETOOLONG;
                return {};
            }
        }
        const std::string piece = path.substr(from, to - from);
        const bool last = to >= path.size();
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last && !follow_last ? O_NOFOLLOW : 0);
        FileHandle next = adopt(::openat(folder ? fd_of(folder) : AT_FDCWD, piece.c_str(), flags));
        if (!next) return {};
        folder = std::move(next);
        from = to + 1;
    } while (from < path.size());
    return folder;
}

// The folder part of path and its last name: "." for a bare name, "/" for
// a name in the root.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where path is for the *at calls: itself while it is within the limit,
// else its last name in its folder, opened. Nothing, with errno set, when
// that folder cannot be opened.
std::optional<Located> locate(const std::string& path) {
    if (path.size() < PATH_MAX) return Located{{}, path};
    auto [folder_path, name] = split(path);
    FileHandle folder = open_folder(folder_path);
    if (!folder) return std::nullopt;
    return Located{std::move(folder), std::move(name)};
}

// True when name in folder names the file open as fd (not a link to it).
bool names_file(int folder, const std::string& name, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::fstatat(folder, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

enum class Leftover { removed, gone, kept };

// Removes the file under name in folder if it is a leftover: a regular file
// that no running writer holds locked.
Leftover remove_leftover(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Leftover::gone : Leftover::kept;
    }
    if (!S_ISREG(st.st_mode)) return Leftover::kept;
    FileHandle fd = adopt(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Leftover::gone : Leftover::kept;
    // Busy: a live writer. Any other error: no locks here, so nothing to go by.
    if (lock(fd_of(fd), LOCK_EX | LOCK_NB) != 0) return Leftover::kept;
    // The name may have moved on since it was opened (its writer renamed it
    // away); then it is not this file's to remove.
    if (!names_file(folder, name, fd_of(fd))) return Leftover::gone;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return Leftover::kept;
    return Leftover::removed;
}

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

PathInfo info_of(const struct stat& st) {
    PathInfo info;
    info.kind = S_ISREG(st.st_mode)   ? EntryKind::regular
                : S_ISDIR(st.st_mode) ? EntryKind::directory
                                      : EntryKind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.id = id_of(st);
    return info;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool close_native_file(NativeFile file) { return ::close(static_cast<int>(file)) == 0; }

FileHandle open_existing(const std::string& path, bool writable, bool follow_links) {
    // O_NONBLOCK keeps a named pipe from blocking the open; it means nothing
    // for a file.
    const std::optional<Located> located = locate(path);
    if (!located) return {};
    return adopt(::openat(located->at(), located->name.c_str(),
                          (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
}

std::optional<std::int64_t> regular_file_size(const FileHandle& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::int64_t file_position(const FileHandle& file) { return ::lseek(fd_of(file), 0, SEEK_CUR); }

std::int64_t read_some_at(const FileHandle& file, std::int64_t offset, std::uint8_t* to, std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(fd_of(file), to, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::int64_t write_some(const FileHandle& file, const std::uint8_t* from, std::size_t size) {
    for (;;) {
        const ssize_t wrote = ::write(fd_of(file), from, size);
        if (wrote >= 0 || errno != EINTR) return wrote;
    }
}

std::int64_t write_some_at(const FileHandle& file, std::int64_t offset, const std::uint8_t* from, std::size_t size) {
    for (;;) {
        const ssize_t wrote = ::pwrite(fd_of(file), from, size, static_cast<off_t>(offset));
        if (wrote >= 0 || errno != EINTR) return wrote;
    }
}

bool sync_file(const FileHandle& file) {
#ifdef __APPLE__
    // A plain fsync there only hands the data to the drive, whose cache may
    // still lose it; F_FULLFSYNC waits for the drive to store it. Some file
    // systems refuse it, and then fsync is all there is.
    if (::fcntl(fd_of(file), F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd_of(file)) == 0;
}

void start_writeback(const FileHandle& file, std::int64_t offset, std::int64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

SystemError last_system_error() {
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return SystemError::not_found;
        case EACCES:
        case EPERM:
        case EROFS:
            return SystemError::access_denied;
        case EBUSY:
        case ETXTBSY:
            return SystemError::in_use;
        case ENOSPC:
        case EDQUOT:
            return SystemError::disk_full;
        default:
            return SystemError::other;
    }
}

bool can_open_for_writing(const std::string& path) {
    const std::optional<Located> located = locate(path);
    if (!located) return false;
    const FileHandle fd = adopt(::openat(located->at(), located->name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    return static_cast<bool>(fd);
}

std::optional<ReplaceTarget> find_replace_target(const std::string& path, bool follow_links) {
    const std::optional<Located> located = locate(path);
    if (!located) return std::nullopt;
    struct stat st {};
    if (::fstatat(located->at(), located->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    std::string file_path = path;
    if (S_ISLNK(st.st_mode)) {
        if (!follow_links) return std::nullopt;
        // The file the link leads to is replaced, in its own folder.
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved || ::stat(resolved.get(), &st) != 0) return std::nullopt;
        file_path = resolved.get();
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto [folder_path, name] = split(file_path);
    ReplaceTarget target;
    target.folder = open_folder(folder_path);
    struct stat folder {};
    if (!target.folder || ::fstat(fd_of(target.folder), &folder) != 0) return std::nullopt;
    target.device = static_cast<std::uint64_t>(folder.st_dev);
    target.path = std::move(file_path);
    target.directory = folder_path.ends_with('/') ? folder_path : folder_path + "/";
    target.name = std::move(name);
    target.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    target.owner = static_cast<std::uint32_t>(st.st_uid);
    target.group = static_cast<std::uint32_t>(st.st_gid);
    return target;
}

FileHandle create_temp_file(const ReplaceTarget& target, const std::string& temp_name) {
    const int folder = fd_of(target.folder);
    for (int attempt = 0; attempt < MAX_CREATE_ATTEMPTS; ++attempt) {
        FileHandle fd =
            adopt(::openat(folder, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno != EEXIST || remove_leftover(folder, temp_name) == Leftover::kept) return {};
            continue;
        }
        // Where the file system has no locks, the writer goes on unlocked.
        (void)lock(fd_of(fd), LOCK_EX);
        // A cleaner that locked the new file before this writer did has
        // removed it: the name is no longer this file's.
        if (names_file(folder, temp_name, fd_of(fd))) return fd;
    }
    return {};
}

bool carry_over_attributes(const FileHandle& temp, const ReplaceTarget& target) {
    const int out = fd_of(temp);
    const auto uid = static_cast<uid_t>(target.owner);
    const auto gid = static_cast<gid_t>(target.group);
    // Owner and group first: changing them may clear set-id bits that the
    // mode below puts back. Only a privileged process can give the file to
    // another user; elsewhere the new file belongs to whoever runs the tool.
    if (::fchown(out, uid, gid) != 0) (void)::fchown(out, static_cast<uid_t>(-1), gid);
    return ::fchmod(out, static_cast<mode_t>(target.mode)) == 0;
}

bool rename_over(FileHandle&, const std::string& temp_name, const ReplaceTarget& target) {
    // Still locked: no cleaner can take the name away before the rename.
    const int folder = fd_of(target.folder);
    return ::renameat(folder, temp_name.c_str(), folder, target.name.c_str()) == 0;
}

bool can_sync_file_system() {
#ifdef __linux__
    // syncfs reports failed writes from Linux 5.8 on; before, it said
    // nothing of them. The running kernel's version, asked once.
    static const bool reports_failures = [] {
        struct utsname system {};
        if (::uname(&system) != 0) return false;
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(system.release, "%u.%u", &major, &minor) != 2) return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports_failures;
#else
    return false;
#endif
}

bool sync_file_system(const FileHandle& file) {
#ifdef __linux__
    return can_sync_file_system() && ::syncfs(fd_of(file)) == 0;
#else
    (void)file;
    return false;
#endif
}

FileHandle hold_replaced_file(const ReplaceTarget& target) {
    return adopt(::openat(fd_of(target.folder), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

void sync_directory(const ReplaceTarget& target) {
    // The rename has happened; a file system that cannot sync a directory
    // still holds the new file, so a failure here changes nothing.
    (void)::fsync(fd_of(target.folder));
}

void discard_temp_file(FileHandle&, const std::string& temp_name, const ReplaceTarget& target) {
    // Removed while still locked, so no cleaner meets it half-gone.
    ::unlinkat(fd_of(target.folder), temp_name.c_str(), 0);
}

bool is_link(const std::string& path) {
    const std::optional<Located> located = locate(path);
    struct stat st {};
    return located && ::fstatat(located->at(), located->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

std::optional<PathInfo> path_info(const std::string& path) {
    const std::optional<Located> located = locate(path);
    struct stat st {};
    if (!located || ::fstatat(located->at(), located->name.c_str(), &st, 0) != 0) return std::nullopt;
    return info_of(st);
}

std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& folder, bool follow_link) {
    FileHandle opened = open_folder(folder, follow_link);
    if (!opened) return std::nullopt;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd_of(opened)));
    if (!dir) return std::nullopt;
    // The listing owns the descriptor now, and closes it.
    (void)opened.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::vector<DirectoryEntry> entries;
    entries.reserve(names.size());
    for (std::string& name : names) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since it was listed: passed over.
            if (errno == ENOENT) continue;
            entries.push_back({std::move(name), {}, false});
            continue;
        }
        entries.push_back({std::move(name), info_of(st)});
    }
    return entries;
}

std::string child_path(const std::string& folder, const std::string& name) {
    return (folder.ends_with('/') ? folder : folder + "/") + name;
}

std::optional<FileId> file_id(const std::string& path) {
    const std::optional<Located> located = locate(path);
    struct stat st {};
    if (!located || ::fstatat(located->at(), located->name.c_str(), &st, 0) != 0) return std::nullopt;
    return id_of(st);
}

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::size_t open_file_room() {
    // Enough for any run; more would only cost the system memory.
    constexpr rlim_t ENOUGH = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    rlim_t wanted = std::min(limit.rlim_max, ENOUGH);
#ifdef __APPLE__
    // The system refuses more than OPEN_MAX whatever the hard limit says.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(std::min(limit.rlim_cur, ENOUGH));
}

std::uint8_t* map_memory(std::size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    // From this size on, huge pages are worth asking for.
    constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;
    // Only advice: without huge pages the mapping works all the same.
    if (size >= HUGE_PAGE_SIZE) (void)::madvise(map, size, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint8_t*>(map);
}

void unmap_memory(std::uint8_t* data, std::size_t size) { ::munmap(data, size); }

std::optional<FileStamp> file_stamp(const FileHandle& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
#ifdef __APPLE__
    const struct timespec& modified = st.st_mtimespec;
    const struct timespec& changed = st.st_ctimespec;
#else
    const struct timespec& modified = st.st_mtim;
    const struct timespec& changed = st.st_ctim;
#endif
    const auto ticks = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    FileStamp stamp;
    stamp.id = id_of(st);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified = ticks(modified);
    stamp.changed = ticks(changed);
    return stamp;
}

std::optional<std::string> cache_folder() {
    const auto set = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0' ? value : nullptr;
    };
    if (const char* folder = set("COMPRESSIFY_CACHE_DIR")) return std::string(folder);
#ifndef __APPLE__
    // Only an absolute path counts, as the XDG base directories have it.
    if (const char* cache = set("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        return child_path(cache, "compressify");
    }
#endif
    std::string home;
    if (const char* from_env = set("HOME")) {
        home = from_env;
    } else if (const struct passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        home = user->pw_dir;
    }
    if (home.empty()) return std::nullopt;
#ifdef __APPLE__
    return child_path(home, "Library/Caches/compressify");
#else
    return child_path(home, ".cache/compressify");
#endif
}

bool make_folders(const std::string& folder) {
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (end == std::string::npos) break;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileHandle lock_file(const std::string& path, int patience_ms) {
    FileHandle fd = adopt(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    constexpr auto PAUSE = std::chrono::milliseconds(10);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    while (lock(fd_of(fd), LOCK_EX | LOCK_NB) != 0) {
        // Any other error: no locks on this file system.
        if (errno != EWOULDBLOCK) return fd;
        if (std::chrono::steady_clock::now() >= give_up) return {};
        std::this_thread::sleep_for(PAUSE);
    }
    return fd;
}

FileHandle create_private_file(const std::string& path) {
    return adopt(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool rename_replacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform
