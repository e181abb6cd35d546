// Crash-safe replacement of a file's whole content.
//
// The new content never goes into the file itself. It is written to a new
// file in the same directory as the target (symbolic links resolved), named
// ".<name>.compressify-XXXXXX.tmp" so that a leftover from a killed run is
// plainly ours and safe to delete. Every write is checked, the new file is
// flushed to the disk and given the old file's permission bits, and only then
// renamed over the target: rename within one directory is atomic, so a crash
// at any point leaves either the old file or the complete new one. The
// directory is synced last so that the rename itself survives a power cut.
// Any failure before the rename removes the temporary file and leaves the
// target untouched.
#include "driver/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "driver/file_io.h"
#include "driver/unique_fd.h"

namespace driver {

namespace {

// Longest part of the target's name that goes into the temporary name, so
// that the temporary name stays within the usual 255-byte limit.
constexpr std::size_t MAX_NAME_PART = 200;

// Removes the temporary file unless the rename took it.
class temp_file_guard {
   public:
    explicit temp_file_guard(std::string path) : path_(std::move(path)) {}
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

}  // namespace

bool can_open_for_writing(const char* path) {
    unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    return static_cast<bool>(fd);
}

bool replace_file(const char* path, std::span<const std::uint8_t> content) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) return false;

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    std::string temp_name = ".";
    temp_name.append(target.filename().string(), 0, MAX_NAME_PART);
    temp_name.append(".compressify-XXXXXX.tmp");
    std::string temp_path = (target.parent_path() / temp_name).string();
    unique_fd fd(::mkostemps(temp_path.data(), 4, O_CLOEXEC));
    if (!fd) return false;
    temp_file_guard guard(temp_path);

    if (!write_all(fd.get(), content)) return false;
    // Owner and group first: changing them may clear set-id bits that the
    // mode below puts back. Only a privileged process can give the file to
    // another user; elsewhere the new file belongs to whoever runs the tool.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return false;
    if (::fsync(fd.get()) != 0) return false;
    if (!fd.close()) return false;

    if (::rename(temp_path.c_str(), target.c_str()) != 0) return false;
    guard.release();
    sync_directory(target.parent_path());
    return true;
}

}  // namespace driver
