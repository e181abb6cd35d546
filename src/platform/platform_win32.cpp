// The operating system seam on Windows: wide-character Win32 calls on handles, paths in UTF-8.
//
// Names. The tool carries every name in UTF-8; each call converts it to
// UTF-16 and to its full "\\?\" form, which lifts the 260-character limit and
// is what GetFinalPathNameByHandleW gives back for a file found by
// following links. The console is console_win32.cpp's.
//
// Replacement. The temporary file is created with a share mode that lets
// others read it but neither write, delete nor rename it while it is open:
// a second run that meets it cannot open it for deletion and so knows that it
// is live, while the file of a killed run, held by nobody since Windows closed
// its handles, can be opened, checked to be a plain file (not a link) and
// deleted through that very handle. The new content is flushed to the disk
// (FlushFileBuffers), given the original's attributes, and renamed over the
// original through its own handle with ReplaceIfExists: the file system does
// that in one step, so the original holds its old or its new content at
// every moment. Programs that hold the original open without sharing its
// deletion (the game, an editor, an antivirus scanner for a moment) make
// the rename fail; it is tried again for about a second and a half before
// the file is reported as not written, and kept as it was.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Rounds of "create, or remove the leftover" before giving up.
constexpr int MAX_CREATE_ATTEMPTS = 4;

// A refused rename is tried again after these pauses, doubling each time:
// 50 + 100 + 200 + 400 + 800 ms.
constexpr int RENAME_RETRIES = 5;
constexpr DWORD FIRST_RENAME_PAUSE_MS = 50;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Attributes a new file takes over from the one it replaces.
constexpr DWORD CARRIED_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }

FileHandle adopt(HANDLE handle) {
    return FileHandle(handle == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<NativeFile>(handle));
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string to_utf8(const wchar_t* wide, std::size_t size) {
    if (size == 0) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), text.data(), length, nullptr, nullptr);
    return text;
}

std::string to_utf8(const std::wstring& wide) { return to_utf8(wide.data(), wide.size()); }

// The full "\\?\" form of a path, which no length limit applies to. Device
// names and paths already in that form are left as they are.
std::wstring system_path(const std::string& path) {
    const std::wstring wide = to_wide(path);
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return wide;
    full.resize(length);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Opens path for nothing but its attributes, following links; such a handle
// is never refused for another program's share mode.
FileHandle open_for_attributes(const std::string& path) {
    return adopt(::CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The path of an open file with every link resolved, in the "\\?\" form;
// empty when the system cannot tell it.
std::wstring final_path_of(const FileHandle& file) {
    const DWORD needed = ::GetFinalPathNameByHandleW(handle_of(file), nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) return {};
    std::wstring final_path(needed, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle_of(file), final_path.data(), needed, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= needed) return {};
    final_path.resize(length);
    return final_path;
}

std::uint64_t join(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

std::optional<PathInfo> info_of(const FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(file), &info)) {
        // Not a file on a disk (a device): something, of another kind.
        return PathInfo{};
    }
    PathInfo result;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        result.kind = EntryKind::directory;
    } else if (::GetFileType(handle_of(file)) == FILE_TYPE_DISK) {
        result.kind = EntryKind::regular;
        result.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    }
    return result;
}

OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

bool is_busy(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

enum class Leftover { removed, gone, kept };

// Removes the file under path if it is a leftover: a plain file that no
// running writer holds.
Leftover remove_leftover(const std::wstring& path) {
    // A link is opened as itself, never followed.
    FileHandle file =
        adopt(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        // A sharing violation: a live writer holds it.
        return error == ERROR_FILE_NOT_FOUND ? Leftover::gone : Leftover::kept;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(file), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return Leftover::kept;
    }
    // Deleted through the handle: exactly the file that was checked.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition, sizeof disposition)) {
        return Leftover::kept;
    }
    return file.close() ? Leftover::removed : Leftover::kept;
}

}  // namespace

bool close_native_file(NativeFile file) { return ::CloseHandle(reinterpret_cast<HANDLE>(file)) != 0; }

FileHandle open_existing(const std::string& path, bool writable, bool follow_links) {
    // Shared in every way, so that this run never stands in anyone's way;
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too, as elsewhere.
    const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    FileHandle file =
        adopt(::CreateFileW(system_path(path).c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (file && !follow_links) {
        // Opened as it stands: a link is the link itself, which is not to be read.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle_of(file), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return {};
        }
    }
    return file;
}

std::optional<std::int64_t> regular_file_size(const FileHandle& file) {
    const std::optional<PathInfo> info = info_of(file);
    if (!info || info->kind != EntryKind::regular) return std::nullopt;
    return static_cast<std::int64_t>(info->size);
}

std::int64_t file_position(const FileHandle& file) {
    if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) return -1;
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_of(file), LARGE_INTEGER{}, &position, FILE_CURRENT)) return -1;
    return position.QuadPart;
}

std::int64_t read_some_at(const FileHandle& file, std::int64_t offset, std::uint8_t* to, std::size_t size) {
    OVERLAPPED position = at(offset);
    DWORD got = 0;
    if (!::ReadFile(handle_of(file), to, static_cast<DWORD>(size), &got, &position)) {
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

std::int64_t write_some(const FileHandle& file, const std::uint8_t* from, std::size_t size) {
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(file), from, static_cast<DWORD>(size), &wrote, nullptr)) return -1;
    return wrote;
}

std::int64_t write_some_at(const FileHandle& file, std::int64_t offset, const std::uint8_t* from, std::size_t size) {
    OVERLAPPED position = at(offset);
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(file), from, static_cast<DWORD>(size), &wrote, &position)) return -1;
    return wrote;
}

bool sync_file(const FileHandle& file) { return ::FlushFileBuffers(handle_of(file)) != 0; }

void start_writeback(const FileHandle&, std::int64_t, std::int64_t) {}

SystemError last_system_error() {
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return SystemError::not_found;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return SystemError::access_denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return SystemError::in_use;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return SystemError::disk_full;
        default:
            return SystemError::other;
    }
}

bool can_open_for_writing(const std::string& path) {
    const std::wstring name = system_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    const FileHandle file =
        adopt(::CreateFileW(name.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    // Held by another program: writable all the same; whether it can be
    // replaced is up to the rename.
    return file || ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool is_link(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<ReplaceTarget> find_replace_target(const std::string& path, bool follow_links) {
    if (!follow_links && is_link(path)) return std::nullopt;
    const FileHandle file = open_for_attributes(path);
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(file), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    std::wstring final_path = final_path_of(file);
    if (final_path.empty()) {
        // Some systems cannot tell the final path of every file (Wine not of
        // a long one). The name itself does as well unless it is a link,
        // whose target would then not be replaced.
        final_path = system_path(path);
        const DWORD attributes = ::GetFileAttributesW(final_path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::nullopt;
        }
    }
    const std::size_t slash = final_path.rfind(L'\\');
    if (slash == std::wstring::npos) return std::nullopt;
    ReplaceTarget target;
    target.path = to_utf8(final_path);
    target.directory = to_utf8(final_path.substr(0, slash + 1));
    target.name = to_utf8(final_path.substr(slash + 1));
    target.mode = info.dwFileAttributes;
    return target;
}

FileHandle create_temp_file(const ReplaceTarget& target, const std::string& temp_name) {
    const std::wstring name = system_path(target.directory + temp_name);
    for (int attempt = 0; attempt < MAX_CREATE_ATTEMPTS; ++attempt) {
        // Others may read it, nothing more: a second run cannot open it for
        // deletion while this handle is open.
        FileHandle file = adopt(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return file;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return {};
        if (remove_leftover(name) == Leftover::kept) return {};
    }
    return {};
}

bool carry_over_attributes(const FileHandle& temp, const ReplaceTarget& target) {
    FILE_BASIC_INFO basic{};  // times of zero: left as they are
    basic.FileAttributes = target.mode & CARRIED_ATTRIBUTES;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic) != 0;
}

bool rename_over(FileHandle& temp, const std::string&, const ReplaceTarget& target) {
    const std::wstring to = system_path(target.path);
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in the new name; room for it and its terminator,
    // in words that keep the structure aligned.
    std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t)) / 8 + 1);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
    const DWORD size = static_cast<DWORD>(storage.size() * sizeof(std::uint64_t));

    DWORD pause = FIRST_RENAME_PAUSE_MS;
    for (int attempt = 0;; ++attempt) {
        if (::SetFileInformationByHandle(handle_of(temp), FileRenameInfo, rename, size)) return true;
        if (attempt == RENAME_RETRIES || !is_busy(::GetLastError())) return false;
        ::Sleep(pause);
        pause *= 2;
    }
}

// Syncs are per file here (FlushFileBuffers), issued where each file is written.
bool can_sync_file_system() { return false; }

bool sync_file_system(const FileHandle&) { return false; }

// A file held open cannot be replaced by a rename here.
FileHandle hold_replaced_file(const ReplaceTarget&) { return {}; }

// NTFS journals the rename itself; there is nothing more to ask for.
void sync_directory(const ReplaceTarget&) {}

void discard_temp_file(FileHandle& temp, const std::string& temp_name, const ReplaceTarget& target) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool marked =
        ::SetFileInformationByHandle(handle_of(temp), FileDispositionInfo, &disposition, sizeof disposition) != 0;
    temp.reset();
    if (!marked) ::DeleteFileW(system_path(target.directory + temp_name).c_str());
}

std::optional<PathInfo> path_info(const std::string& path) {
    const FileHandle file = open_for_attributes(path);
    if (!file) return std::nullopt;
    return info_of(file);
}

// A folder in the cloud is a reparse point too, and to be walked: only the
// listing of its parent tells a link apart, and the walk does not enter one.
std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& folder, bool) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(system_path(child_path(folder, "*")).c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirectoryEntry>{};
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        DirectoryEntry entry;
        entry.name = to_utf8(found.cFileName, name.size());
        const bool link =
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        if (link) {
            entry.info.kind = EntryKind::other;
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.info.kind = EntryKind::directory;
        } else {
            // Files in the cloud or deduplicated are reparse points too, and
            // ordinary files to read.
            entry.info.kind = EntryKind::regular;
            entry.info.size = join(found.nFileSizeHigh, found.nFileSizeLow);
        }
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) return std::nullopt;
    return entries;
}

// The separator is the one the folder's name already uses: a name given with
// backslashes (as Explorer gives them) goes on with backslashes, and any
// other with "/", as on every other system.
std::string child_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.ends_with('/') || folder.ends_with('\\') || folder.ends_with(':')) {
        return folder + name;
    }
    const std::size_t last = folder.find_last_of("/\\");
    const char separator = last != std::string::npos && folder[last] == '\\' ? '\\' : '/';
    return folder + separator + name;
}

std::optional<FileId> file_id(const std::string& path) {
    const FileHandle file = open_for_attributes(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !::GetFileInformationByHandle(handle_of(file), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)};
}

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) result.push_back(to_utf8(words[i], std::wcslen(words[i])));
    ::LocalFree(words);
    return result;
}

// Handles are limited only by memory.
std::size_t open_file_room() { return std::size_t{1} << 16; }

std::uint8_t* map_memory(std::size_t size) {
    return static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void unmap_memory(std::uint8_t* data, std::size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

std::optional<FileStamp> file_stamp(const FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!regular_file_size(file) || !::GetFileInformationByHandle(handle_of(file), &info) ||
        !::GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic)) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.id = {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)};
    stamp.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    stamp.modified = basic.LastWriteTime.QuadPart;
    stamp.changed = basic.ChangeTime.QuadPart;
    return stamp;
}

std::optional<std::string> cache_folder() {
    const auto set = [](const wchar_t* name) -> std::optional<std::string> {
        const wchar_t* value = ::_wgetenv(name);
        if (value == nullptr || value[0] == L'\0') return std::nullopt;
        return to_utf8(value, std::wcslen(value));
    };
    if (std::optional<std::string> folder = set(L"COMPRESSIFY_CACHE_DIR")) return folder;
    if (std::optional<std::string> local = set(L"LOCALAPPDATA")) return child_path(*local, "compressify");
    if (std::optional<std::string> profile = set(L"USERPROFILE")) {
        return child_path(child_path(child_path(*profile, "AppData"), "Local"), "compressify");
    }
    return std::nullopt;
}

bool make_folders(const std::string& folder) {
    // In the "\\?\" form, whose first folders (the prefix, a drive or a
    // server's share) exist or not whatever is done here.
    const std::wstring full = system_path(folder);
    for (std::size_t end = full.find(L'\\', 4);; end = full.find(L'\\', end + 1)) {
        const std::wstring part = full.substr(0, end);
        if (!::CreateDirectoryW(part.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            // A drive or a share refuses to be made in other ways.
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_NAME &&
                error != ERROR_PATH_NOT_FOUND && error != ERROR_BAD_NETPATH && error != ERROR_BAD_NET_NAME) {
                return false;
            }
        }
        if (end == std::wstring::npos) break;
    }
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileHandle lock_file(const std::string& path, int patience_ms) {
    FileHandle file = adopt(::CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    constexpr DWORD PAUSE_MS = 10;
    const ULONGLONG give_up = ::GetTickCount64() + static_cast<ULONGLONG>(patience_ms);
    for (;;) {
        OVERLAPPED first_byte{};
        if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
            return file;
        }
        // Any other error: no locks on this file system.
        if (::GetLastError() != ERROR_LOCK_VIOLATION) return file;
        if (::GetTickCount64() >= give_up) return {};
        ::Sleep(PAUSE_MS);
    }
}

FileHandle create_private_file(const std::string& path) {
    // TRUNCATE_EXISTING and CREATE_NEW in one: CREATE_ALWAYS, which keeps
    // nothing of an old file's content. A link is replaced, not followed.
    return adopt(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool rename_replacing(const std::string& from, const std::string& to) {
    const std::wstring source = system_path(from);
    const std::wstring target = system_path(to);
    DWORD pause = FIRST_RENAME_PAUSE_MS;
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        if (attempt == RENAME_RETRIES || !is_busy(::GetLastError())) return false;
        ::Sleep(pause);
        pause *= 2;
    }
}

void remove_file(const std::string& path) { ::DeleteFileW(system_path(path).c_str()); }

}  // namespace platform
