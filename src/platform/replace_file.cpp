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
// Many files at once. Each sync costs the disk a flush of its cache, however
// little it carries; for a batch of files the syncs are shared: every new
// file is written, then all of them are made durable by one sync of the
// whole file system where the system has one that reports failed writes
// (Linux's syncfs; elsewhere one sync per file), and only then renamed in
// turn; each folder is synced once after the renames. The promises keep
// their order: no rename before its content is on the disk, and no rename
// reported before it is on the disk too.
//
// Leftovers. A run killed between creating the temporary file and the rename
// leaves it behind. Its name is fixed for each target, so the next run that
// replaces the same target meets the leftover exactly where it would create
// its own file, and removes it first, unless another running instance is
// writing it at that moment; how a live one is told from a leftover is the
// platform's (a lock on POSIX systems, a share mode on Windows).
#include "platform/replace_file.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    std::string temp_name;
    FileHandle file;
    bool renamed = false;
    // The new content is on the disk.
    bool synced = false;
    // The rename is made durable by sync_folders().
    bool sync_folder_later = false;
    // The file being replaced, held open until after the rename.
    FileHandle replaced;
    // Just after the target's folder was opened, before anything was
    // written to the new file: a sync of the file system through the folder
    // of the earliest of a batch reports every write of the batch that
    // failed (a file system's failures are told to each file opened before
    // them).
    std::chrono::steady_clock::time_point opened;

    State(ReplaceTarget target_, std::string temp_name_, FileHandle file_)
        : target(std::move(target_)), temp_name(std::move(temp_name_)), file(std::move(file_)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Removed while still held, so no other run meets it half-gone.
    ~State() {
        if (!renamed) discard_temp_file(file, temp_name, target);
    }
};

PreparedReplacement::PreparedReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreparedReplacement::~PreparedReplacement() = default;

bool PreparedReplacement::commit(std::optional<FileStamp>* stamp_after) {
    if (!state_ || state_->renamed || !state_->synced) {
        state_.reset();
        return false;
    }
    State& state = *state_;
    // Still held: no other run can take the name away before the rename.
    if (!rename_over(state.file, state.temp_name, state.target)) {
        failure_ = last_system_error();
        // The new file was made in the target's folder, so a refusal now is
        // the target's: on Windows, another program holds it.
        if (failure_ == SystemError::access_denied) failure_ = SystemError::in_use;
        state_.reset();
        return false;
    }
    state.renamed = true;
    if (stamp_after != nullptr) *stamp_after = file_stamp(state.file);
    // The data is on the disk; an error that closing reports now changes
    // nothing.
    state.file.reset();
    if (!state.sync_folder_later) {
        sync_directory(state.target);
        state_.reset();
    }
    return true;
}

SyncResult sync_together(std::span<PreparedReplacement* const> batch) {
    std::vector<PreparedReplacement::State*> pending;
    for (PreparedReplacement* replacement : batch) {
        if (replacement->state_ && !replacement->state_->synced) pending.push_back(replacement->state_.get());
    }
    // One sync of each file system, through the folder opened first there.
    // A failure it reports may be any file's there, even another program's:
    // each file is then synced alone and tells its own.
    while (!pending.empty()) {
        const std::uint64_t device = pending.front()->target.device;
        const PreparedReplacement::State* first = pending.front();
        std::size_t on_device = 0;
        for (const PreparedReplacement::State* state : pending) {
            if (state->target.device != device) continue;
            ++on_device;
            if (state->opened < first->opened) first = state;
        }
        // A file alone there is synced by itself below, which waits for
        // nothing another program wrote.
        const bool synced = on_device > 1 && sync_file_system(first->target.folder);
        std::erase_if(pending, [device, synced](PreparedReplacement::State* state) {
            if (state->target.device != device) return false;
            state->synced = synced;
            return true;
        });
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PreparedReplacement& replacement = *batch[i];
        if (!replacement.state_ || replacement.state_->synced) continue;
        if (!sync_file(replacement.state_->file)) {
            replacement.failure_ = last_system_error();
            return {false, i};
        }
        replacement.state_->synced = true;
    }
    return {};
}

std::vector<FileHandle> sync_folders(std::span<PreparedReplacement* const> batch) {
    std::vector<FileHandle> replaced;
    std::vector<const std::string*> synced;
    std::vector<std::unique_ptr<PreparedReplacement::State>> done;
    for (PreparedReplacement* replacement : batch) {
        std::unique_ptr<PreparedReplacement::State> state = std::move(replacement->state_);
        if (!state || !state->renamed) continue;
        const std::string& folder = state->target.directory;
        if (std::none_of(synced.begin(), synced.end(), [&](const std::string* s) { return *s == folder; })) {
            sync_directory(state->target);
            synced.push_back(&folder);
        }
        if (state->replaced) replaced.push_back(std::move(state->replaced));
        done.push_back(std::move(state));
    }
    return replaced;
}

std::unique_ptr<PreparedReplacement> prepare_replacement(
    const char* path, const std::function<bool(const FileHandle& file)>& write_content, bool follow_links,
    SystemError* failure, bool sync_later) {
    // Taken before anything is cleaned up, which may change what the system says.
    const auto failed = [failure] {
        if (failure != nullptr) *failure = last_system_error();
        return nullptr;
    };
    std::optional<ReplaceTarget> target = find_replace_target(path, follow_links);
    if (!target) return failed();
    // Taken once the folder is open and before anything is written.
    const auto opened = std::chrono::steady_clock::now();

    std::string temp_name = temp_name_for(target->name);
    FileHandle file = create_temp_file(*target, temp_name);
    if (!file) return failed();
    auto state =
        std::make_unique<PreparedReplacement::State>(std::move(*target), std::move(temp_name), std::move(file));
    state->opened = opened;

    if (!write_content(state->file) || !carry_over_attributes(state->file, state->target)) return failed();
    if (sync_later && can_sync_file_system()) {
        state->sync_folder_later = true;
        state->replaced = hold_replaced_file(state->target);
    } else {
        if (!sync_file(state->file)) return failed();
        state->synced = true;
    }
    return std::make_unique<PreparedReplacement>(std::move(state));
}

}  // namespace platform
