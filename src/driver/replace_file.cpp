// Crash-safe replacement of a file's whole content.
//
// The new content never goes into the file itself. It is written to a new
// file in the same directory as the target (symbolic links resolved), named
// ".<name>.compressify.tmp", checked on every write, flushed to the disk and
// given the old file's permission bits, and only then renamed over the
// target: rename within one directory is atomic, so a crash at any point
// leaves either the old file or the complete new one. The directory is synced
// last so that the rename itself survives a power cut. Any failure before the
// rename removes the temporary file and leaves the target untouched.
//
// Leftovers. A run killed between creating the temporary file and the rename
// leaves it behind. Its name is fixed for each target, so the next run that
// replaces the same target meets the leftover exactly where it would create
// its own file, and removes it first, unless another running instance is
// writing it at that moment. That is told by a lock: a writer holds an
// exclusive flock on its temporary file from the moment it owns the name
// until after the rename, and the lock dies with the process. A file under
// the temporary name that can be locked without waiting is therefore a
// leftover. Only a regular file is ever removed (never a link or anything
// else under that name), and only after the name has been checked to still
// refer to the very file locked; a writer likewise checks, once it holds its
// lock, that the name still refers to the file it created. So a writer and a
// cleaner that meet can never remove or rename each other's file: at worst
// one of them tries again, or a second run on the same file at the same
// time reports that it could not write it.
//
// On a file system without flock the writer goes on unlocked; a leftover
// there cannot be told from a live file, is never removed, and must be
// deleted by hand before that file can be replaced again. The same holds
// for a leftover that this process may not open (another user's).
#include "driver/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "driver/file_sink.h"
#include "driver/unique_fd.h"

namespace driver {

namespace {

// Longest part of the target's name that goes into the temporary name, so
// that the temporary name stays within the usual 255-byte limit.
constexpr std::size_t MAX_NAME_PART = 200;

// Rounds of "create, or remove the leftover" before giving up; more than one
// is needed only when another run on the same file gets in between.
constexpr int MAX_CREATE_ATTEMPTS = 4;

// Removes the temporary file unless the rename took it.
class temp_file_guard {
   public:
    explicit temp_file_guard(std::string path) : path_(std::move(path)) {}
    temp_file_guard(temp_file_guard&& other) noexcept
        : path_(std::move(other.path_)), released_(std::exchange(other.released_, true)) {}
    temp_file_guard(const temp_file_guard&) = delete;
    temp_file_guard& operator=(const temp_file_guard&) = delete;
    ~temp_file_guard() {
        if (!released_) ::unlink(path_.c_str());
    }
    void release() { released_ = true; }

   private:
    std::string path_;
    bool released_ = false;
};

void sync_directory(const std::filesystem::path& dir) {
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has happened; a file system that cannot sync a directory
    // still holds the new file, so a failure here changes nothing.
    if (fd) (void)::fsync(fd.get());
}

int lock(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// True when path names the file open as fd (not a link to it).
bool names_file(const std::string& path, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

// The temporary file's name, fixed for each target.
std::string temp_path_for(const std::filesystem::path& target) {
    std::string name = ".";
    name.append(target.filename().string(), 0, MAX_NAME_PART);
    name.append(".compressify.tmp");
    return (target.parent_path() / name).string();
}

enum class Leftover { removed, gone, kept };

// Removes the file under path if it is a leftover: a regular file that no
// running writer holds locked.
Leftover remove_leftover(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Leftover::gone : Leftover::kept;
    if (!S_ISREG(st.st_mode)) return Leftover::kept;
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Leftover::gone : Leftover::kept;
    // Busy: a live writer. Any other error: no locks here, so nothing to go by.
    if (lock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Leftover::kept;
    // The name may have moved on since it was opened (its writer renamed it
    // away); then it is not this file's to remove.
    if (!names_file(path, fd.get())) return Leftover::gone;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Leftover::kept;
    return Leftover::removed;
}

// Creates the temporary file, removing a leftover under its name first, and
// returns it locked, or nothing.
std::optional<unique_fd> create_temp(const std::string& path) {
    for (int attempt = 0; attempt < MAX_CREATE_ATTEMPTS; ++attempt) {
        unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno != EEXIST || remove_leftover(path) == Leftover::kept) return std::nullopt;
            continue;
        }
        // Where the file system has no locks, the writer goes on unlocked.
        (void)lock(fd.get(), LOCK_EX);
        // A cleaner that locked the new file before this writer did has
        // removed it: the name is no longer this file's.
        if (names_file(path, fd.get())) return fd;
    }
    return std::nullopt;
}

}  // namespace

bool can_open_for_writing(const char* path) {
    unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    return static_cast<bool>(fd);
}

bool replace_file(const char* path, std::span<const std::uint8_t> content) {
    return replace_file(path, [content](int fd) {
        file_sink sink(fd);
        sink.put(content);
        return sink.finish();
    });
}

struct PreparedReplacement::State {
    std::filesystem::path target;
    std::string temp_path;
    // Declared after the descriptor, so that on failure the file is removed
    // while still locked.
    unique_fd fd;
    temp_file_guard guard;
};

PreparedReplacement::PreparedReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreparedReplacement::~PreparedReplacement() = default;

bool PreparedReplacement::commit() {
    if (!state_) return false;
    const std::unique_ptr<State> state = std::move(state_);
    // Still locked: no cleaner can take the name away before the rename.
    if (::rename(state->temp_path.c_str(), state->target.c_str()) != 0) return false;
    state->guard.release();
    // The data is on the disk (synced when prepared); an error that close
    // reports now changes nothing.
    state->fd.reset();
    sync_directory(state->target.parent_path());
    return true;
}

std::unique_ptr<PreparedReplacement> prepare_replacement(const char* path,
                                                         const std::function<bool(int fd)>& write_content) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) return nullptr;

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;

    std::string temp_path = temp_path_for(target);
    std::optional<unique_fd> fd = create_temp(temp_path);
    if (!fd) return nullptr;
    auto state = std::make_unique<PreparedReplacement::State>(
        PreparedReplacement::State{std::move(target), temp_path, std::move(*fd), temp_file_guard(temp_path)});
    const int out = state->fd.get();

    if (!write_content(out)) return nullptr;
    // Owner and group first: changing them may clear set-id bits that the
    // mode below puts back. Only a privileged process can give the file to
    // another user; elsewhere the new file belongs to whoever runs the tool.
    if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(out, st.st_mode & 07777) != 0) return nullptr;
    if (::fsync(out) != 0) return nullptr;
    return std::make_unique<PreparedReplacement>(std::move(state));
}

bool replace_file(const char* path, const std::function<bool(int fd)>& write_content) {
    const std::unique_ptr<PreparedReplacement> prepared = prepare_replacement(path, write_content);
    return prepared && prepared->commit();
}

}  // namespace driver
