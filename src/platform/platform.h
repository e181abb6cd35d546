// The operating system as the tool sees it: open files, names, folders, memory (the console: console.h).
//
// Everything the tool asks of the system goes through these functions; one
// implementation serves POSIX systems (platform_posix.cpp), another Windows
// (platform_win32.cpp). Paths are UTF-8 strings as the command line gave
// them; offsets and lengths are 64-bit on every system.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The system's own handle of an open file (a descriptor, or a Windows
// handle), or NO_FILE.
using NativeFile = std::intptr_t;
inline constexpr NativeFile NO_FILE = -1;

// Closes a handle; false when the system reports an error (a write that was
// deferred until the close may fail there).
bool close_native_file(NativeFile file);

// An open file, closed when it goes out of scope.
class FileHandle {
   public:
    FileHandle() = default;
    explicit FileHandle(NativeFile file) : file_(file) {}
    FileHandle(FileHandle&& other) noexcept : file_(std::exchange(other.file_, NO_FILE)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            file_ = std::exchange(other.file_, NO_FILE);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    NativeFile get() const { return file_; }
    explicit operator bool() const { return file_ != NO_FILE; }

    // Closes the file; false when the close reports an error.
    bool close() {
        if (file_ == NO_FILE) return true;
        return close_native_file(std::exchange(file_, NO_FILE));
    }
    void reset() { (void)close(); }
    // Gives up the handle without closing it, to whatever takes it over.
    NativeFile release() { return std::exchange(file_, NO_FILE); }

   private:
    NativeFile file_ = NO_FILE;
};

// What the last call that failed on this thread ran into, as far as a person
// can do something about it. Read at once after the call that failed.
enum class SystemError { other, not_found, access_denied, in_use, disk_full };
SystemError last_system_error();

// ------------------------------------------------------------------ open files

// Opens an existing file (anything that can be opened: a folder or a device
// too) for reading, or for reading and writing. Never blocks on a named pipe.
// Without follow_links, a path that is a symbolic link is not opened.
FileHandle open_existing(const std::string& path, bool writable, bool follow_links = true);

// The length in bytes of a regular file; nothing for anything else (a
// folder, a pipe, a device), or when the system cannot tell.
std::optional<std::int64_t> regular_file_size(const FileHandle& file);

// Where the next write() goes, or -1 for a file that has no position (a pipe).
std::int64_t file_position(const FileHandle& file);

// One transfer of at most size bytes, retried when a signal interrupts it:
// the number of bytes moved (0 at the end of the file), or -1 on an error.
std::int64_t read_some_at(const FileHandle& file, std::int64_t offset, std::uint8_t* to, std::size_t size);
std::int64_t write_some(const FileHandle& file, const std::uint8_t* from, std::size_t size);
std::int64_t write_some_at(const FileHandle& file, std::int64_t offset, const std::uint8_t* from, std::size_t size);

// Waits until the file's data is on the disk itself; false on an error.
bool sync_file(const FileHandle& file);

// Asks the system to start writing a range of the file to the disk now, if it
// can be asked; only advice, sync_file() reports any error.
void start_writeback(const FileHandle& file, std::int64_t offset, std::int64_t length);

// True when the file itself (a symbolic link's target) may be written as it
// stands: write permission on the file, not on its folder.
bool can_open_for_writing(const std::string& path);

// ------------------------------------------------------------------ replacement

// A file about to be replaced, found by following links to the file itself.
struct ReplaceTarget {
    std::string path;       // the file itself
    std::string directory;  // its folder, ending in a separator
    std::string name;       // its name in that folder
    // That folder, open, where the system replaces a file relative to its
    // folder (POSIX); the replacement's steps all happen in it, whatever
    // its path's length.
    FileHandle folder;
    // The file system that folder is on, where the system tells.
    std::uint64_t device = 0;
    // What the replacement carries over (permission bits, owner and group;
    // attributes on Windows).
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// The regular file path leads to, or nothing (missing, not a regular file;
// without follow_links, also when path itself is a symbolic link).
std::optional<ReplaceTarget> find_replace_target(const std::string& path, bool follow_links = true);

// True when path itself is a symbolic link.
bool is_link(const std::string& path);

// Creates a new file named temp_name in the target's folder for the new content, held so that
// another run can tell it is in use until it is closed, discarded or renamed.
// A file already under that name is removed first when it is a regular file
// that nobody holds (the leftover of a run that was killed); while it is
// held, or when it is anything else, nothing is created.
FileHandle create_temp_file(const ReplaceTarget& target, const std::string& temp_name);

// Gives the new file what it takes over from the target; false when the
// permission bits or attributes cannot be set.
bool carry_over_attributes(const FileHandle& temp, const ReplaceTarget& target);

// Renames the new file over the target in one step, so that the target holds
// either its old or its new content at every moment. The new file stays held
// until then; on Windows a rename refused because another program holds the
// target is tried again a few times first. False with both files as they were.
bool rename_over(FileHandle& temp, const std::string& temp_name, const ReplaceTarget& target);

// True where sync_file_system() can sync a whole file system and report a
// write that failed.
bool can_sync_file_system();

// Waits until everything written to the file system that file is on is on
// the disk itself. False when a write there failed since file was opened
// (any program's), or where the system cannot do this: each file is then to
// be synced by itself.
bool sync_file_system(const FileHandle& file);

// The file about to be replaced, opened (for nothing but to hold it), where
// holding it spares the rename the work of freeing its space: that is done
// when the handle is closed instead. Empty where it is not held.
FileHandle hold_replaced_file(const ReplaceTarget& target);

// Makes a rename in the target's folder survive a power cut, where the
// system needs to be asked; nothing to report when it cannot.
void sync_directory(const ReplaceTarget& target);

// Removes the new file, which is still open, when it is not to be renamed.
void discard_temp_file(FileHandle& temp, const std::string& temp_name, const ReplaceTarget& target);

// ------------------------------------------------------------------ names and folders

// What tells two names of one file apart from names of two files.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

enum class EntryKind { regular, directory, other };

struct PathInfo {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    // Where the same look tells it (POSIX).
    std::optional<FileId> id;
};

// What path leads to, following links; nothing when it cannot be found.
std::optional<PathInfo> path_info(const std::string& path);

struct DirectoryEntry {
    std::string name;
    // A link is EntryKind::other: a walk never follows one.
    PathInfo info;
    // False when the entry was listed but could not be examined (a folder
    // that may be listed but not searched, a path too long); info then says
    // nothing.
    bool examined = true;
};

// The entries of a folder but "." and "..", in the order the system gives
// them, without those removed since they were listed; nothing when the
// folder cannot be read. Without follow_link, a folder that has become a
// symbolic link (since a walk found it) is not read. A folder at any depth
// the file system holds can be read, beyond the longest path the system
// takes in one call.
std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& folder, bool follow_link = true);

// folder + name, with one separator between them.
std::string child_path(const std::string& folder, const std::string& name);

std::optional<FileId> file_id(const std::string& path);

// ------------------------------------------------------------------ the process

// The command line's words in UTF-8: argv as it is on POSIX systems, the
// UTF-16 command line on Windows.
std::vector<std::string> command_line(int argc, char** argv);

// How many files the process may hold open at once, raised first as far as
// the system lets a process raise it itself.
std::size_t open_file_room();

// Memory of its own for a large buffer, in whole pages; null when there is
// none. Huge pages are asked for where they help.
std::uint8_t* map_memory(std::size_t size);
void unmap_memory(std::uint8_t* data, std::size_t size);

// ------------------------------------------------------------------ the record of files already done

// What tells whether a file may have changed since it was last seen, without
// reading it: which file it is, its length, and its times of last
// modification and of last change (st_ctime, or Windows' change time, which
// moves with every write, rename and change of attributes, and which no
// program can set back). The times are the system's own ticks, only ever
// compared for equality.
struct FileStamp {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of an open regular file; nothing for anything else or on an error.
std::optional<FileStamp> file_stamp(const FileHandle& file);

// The folder that holds the record: COMPRESSIFY_CACHE_DIR when it is set and
// not empty, else "compressify" in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache; ~/Library/Caches on macOS;
// %LOCALAPPDATA% on Windows). Nothing when there is no such folder to go by.
std::optional<std::string> cache_folder();

// Creates folder and every missing folder above it, for this user alone
// where the system has such permissions; true when it exists afterwards.
bool make_folders(const std::string& folder);

// Opens (creating it when missing) the file at path and holds an exclusive
// lock on it until the handle is closed or the process ends, waiting up to
// patience_ms for another process to let go of it. Empty when the file
// cannot be opened or created, or the lock not had in time. Where the file
// system has no locks, the file is held unlocked.
FileHandle lock_file(const std::string& path, int patience_ms);

// Creates the file at path for writing, empty, or empties the one there
// (never through a link); readable by this user alone where the system has
// such permissions.
FileHandle create_private_file(const std::string& path);

// Renames from over to in one step: to holds its old or its new content at
// every moment. False with both as they were.
bool rename_replacing(const std::string& from, const std::string& to);

// Removes the file at path, if there is one.
void remove_file(const std::string& path);

}  // namespace platform
