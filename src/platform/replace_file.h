// Crash-safe replacement of a file's whole content.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// The temporary file's name for a file of that name: the name cut to fit,
// never inside a character, between "." and ".compressify.tmp".
std::string temp_name_for(const std::string& name);

// A replacement of a file's whole content, so that at every moment the file
// holds either its old content or the whole new one, made in two steps: the
// new content written beside the file and synced now, the rename later. Or,
// for many files at once, in four: the new content of each written, then
// made durable together (sync_together), then each renamed in its turn,
// then the folders synced together (sync_folders).
//
// A symbolic link keeps pointing where it did; its target is replaced. The
// new file keeps the old one's permission bits (and its owner and group where
// the process may set them; its attributes on Windows). The new content goes
// through ".<name>.compressify.tmp" beside the target. A file of that name
// left by a killed run is removed first; one that another running instance
// is writing is left alone, and then the replacement fails. Until commit()
// the file is untouched and the temporary file stays locked; dropped without
// commit(), it removes the temporary file.
class PreparedReplacement;

struct SyncResult {
    bool ok = true;
    // When not ok: the first replacement whose content could not be made
    // durable (its failure() tells why); those before it are durable.
    std::size_t first_failed = 0;
};

// Makes the new content of every replacement in batch durable: those
// prepared with sync_later, the others are already.
SyncResult sync_together(std::span<PreparedReplacement* const> batch);

// Makes the renames of the replacements in batch that commit() renamed
// durable, each folder synced once; after it they hold nothing. Returns the
// replaced files, where they were held open (so that the renames did not
// have to free their space): closing them frees it, which takes the system
// a while, best spent on another thread than the one that renames.
std::vector<FileHandle> sync_folders(std::span<PreparedReplacement* const> batch);

class PreparedReplacement {
   public:
    ~PreparedReplacement();
    PreparedReplacement(const PreparedReplacement&) = delete;
    PreparedReplacement& operator=(const PreparedReplacement&) = delete;

    // Renames the new content over the file; false, with the file as it was
    // and the temporary file removed, when that fails. Once only, and only
    // once the content is durable (for sync_later, after sync_together()).
    // The rename is made durable here too, but for sync_later, where
    // sync_folders() does that. With stamp_after, the replaced file's stamp
    // right after the rename, taken from the new file itself (nothing when
    // it cannot be taken).
    bool commit(std::optional<FileStamp>* stamp_after = nullptr);
    // What made commit() or sync_together() fail.
    SystemError failure() const { return failure_; }

    struct State;
    explicit PreparedReplacement(std::unique_ptr<State> state);

   private:
    friend SyncResult sync_together(std::span<PreparedReplacement* const> batch);
    friend std::vector<FileHandle> sync_folders(std::span<PreparedReplacement* const> batch);

    std::unique_ptr<State> state_;
    SystemError failure_ = SystemError::other;
};

// The first step: the new content written by write_content to the open file
// it is given, which returns false when a write failed. Null, with the file
// byte-for-byte as it was and nothing left behind, when any step before the
// rename fails, and then what it ran into in failure, if given; an exception
// write_content throws does the same and passes on.
// Without follow_links, a path that has become a symbolic link is not
// replaced (nor its target). With sync_later the content is left for
// sync_together() to make durable, where the system syncs many files
// together for less than one by one; elsewhere it is synced now all the same.
std::unique_ptr<PreparedReplacement> prepare_replacement(
    const char* path, const std::function<bool(const FileHandle& file)>& write_content, bool follow_links = true,
    SystemError* failure = nullptr, bool sync_later = false);

}  // namespace platform
