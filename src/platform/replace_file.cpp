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
// writing it at that moment; how a live one is told from a leftover is the
// platform's (a lock on POSIX systems, a share mode on Windows).
#include "platform/replace_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace platform {

namespace {

// Longest part of the target's name that goes into the temporary name, so
// that the temporary name stays within the usual 255-byte limit.
constexpr std::size_t MAX_NAME_PART = 200;

// True for the bytes that continue a UTF-8 character.
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string temp_name_for(const std::string& name) {
    std::size_t part = std::min(name.size(), MAX_NAME_PART);
    while (part > 0 && part < name.size() && continues_character(name[part])) --part;
    std::string temp = ".";
    temp.append(name, 0, part);
    temp.append(".compressify.tmp");
    return temp;
}

struct PreparedReplacement::State {
    ReplaceTarget target;
    std::string temp_path;
    FileHandle file;
    bool renamed = false;

    State(ReplaceTarget target_, std::string temp_path_, FileHandle file_)
        : target(std::move(target_)), temp_path(std::move(temp_path_)), file(std::move(file_)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Removed while still held, so no other run meets it half-gone.
    ~State() {
        if (!renamed) discard_temp_file(file, temp_path);
    }
};

PreparedReplacement::PreparedReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreparedReplacement::~PreparedReplacement() = default;

bool PreparedReplacement::commit(std::optional<FileStamp>* stamp_after) {
    if (!state_) return false;
    const std::unique_ptr<State> state = std::move(state_);
    // Still held: no other run can take the name away before the rename.
    if (!rename_over(state->file, state->temp_path, state->target)) {
        failure_ = last_system_error();
        // The new file was made in the target's folder, so a refusal now is
        // the target's: on Windows, another program holds it.
        if (failure_ == SystemError::access_denied) failure_ = SystemError::in_use;
        return false;
    }
    state->renamed = true;
    if (stamp_after != nullptr) *stamp_after = file_stamp(state->file);
    // The data is on the disk (synced when prepared); an error that closing
    // reports now changes nothing.
    state->file.reset();
    sync_directory(state->target.directory);
    return true;
}

std::unique_ptr<PreparedReplacement> prepare_replacement(
    const char* path, const std::function<bool(const FileHandle& file)>& write_content, bool follow_links,
    SystemError* failure) {
    // Taken before anything is cleaned up, which may change what the system says.
    const auto failed = [failure] {
        if (failure != nullptr) *failure = last_system_error();
        return nullptr;
    };
    std::optional<ReplaceTarget> target = find_replace_target(path, follow_links);
    if (!target) return failed();

    std::string temp_path = target->directory + temp_name_for(target->name);
    FileHandle file = create_temp_file(temp_path);
    if (!file) return failed();
    auto state =
        std::make_unique<PreparedReplacement::State>(std::move(*target), std::move(temp_path), std::move(file));

    if (!write_content(state->file) || !carry_over_attributes(state->file, state->target) || !sync_file(state->file)) {
        return failed();
    }
    return std::make_unique<PreparedReplacement>(std::move(state));
}

}  // namespace platform
