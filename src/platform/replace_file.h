// Crash-safe replacement of a file's whole content.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform {

// The temporary file's name for a file of that name: the name cut to fit,
// never inside a character, between "." and ".compressify.tmp".
std::string temp_name_for(const std::string& name);

// A replacement of a file's whole content, so that at every moment the file
// holds either its old content or the whole new one, made in two steps: the
// new content written beside the file and synced now, the rename later.
//
// A symbolic link keeps pointing where it did; its target is replaced. The
// new file keeps the old one's permission bits (and its owner and group where
// the process may set them; its attributes on Windows). The new content goes
// through ".<name>.compressify.tmp" beside the target. A file of that name
// left by a killed run is removed first; one that another running instance
// is writing is left alone, and then the replacement fails. Until commit()
// the file is untouched and the temporary file stays locked; dropped without
// commit(), it removes the temporary file.
class PreparedReplacement {
   public:
    ~PreparedReplacement();
    PreparedReplacement(const PreparedReplacement&) = delete;
    PreparedReplacement& operator=(const PreparedReplacement&) = delete;

    // Renames the new content over the file; false, with the file as it was
    // and the temporary file removed, when that fails. Once only. With
    // stamp_after, the replaced file's stamp right after the rename, taken
    // from the new file itself (nothing when it cannot be taken).
    bool commit(std::optional<FileStamp>* stamp_after = nullptr);
    // What made commit() fail.
    SystemError failure() const { return failure_; }

    struct State;
    explicit PreparedReplacement(std::unique_ptr<State> state);

   private:
    std::unique_ptr<State> state_;
    SystemError failure_ = SystemError::other;
};

// The first step: the new content written by write_content to the open file
// it is given, which returns false when a write failed. Null, with the file
// byte-for-byte as it was and nothing left behind, when any step before the
// rename fails, and then what it ran into in failure, if given; an exception
// write_content throws does the same and passes on.
// Without follow_links, a path that has become a symbolic link is not
// replaced (nor its target).
std::unique_ptr<PreparedReplacement> prepare_replacement(
    const char* path, const std::function<bool(const FileHandle& file)>& write_content, bool follow_links = true,
    SystemError* failure = nullptr);

}  // namespace platform
