// The files a command line names: named files as they are, folders walked in a fixed order.
#include "driver/walk.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "driver/messages.h"
#include "platform/platform.h"

namespace driver {

namespace {

constexpr std::string_view TEMP_SUFFIX = ".compressify.tmp";

void say_unreadable(const std::string& folder, std::vector<Target>& targets) {
    Target message;
    message.path = folder;
    message.message = line_of(FileLine::folder_unreadable, folder);
    targets.push_back(std::move(message));
}

// A folder found by the walk is not read when it has become a link since.
void walk(const std::string& folder, bool found, std::vector<Target>& targets, const FolderWalked& walked) {
    std::optional<std::vector<platform::DirectoryEntry>> entries = platform::list_directory(folder, !found);
    if (!entries) {
        say_unreadable(folder, targets);
        return;
    }
    // std::string compares its characters as unsigned bytes (UTF-8 names
    // thus sort by code point).
    std::sort(entries->begin(), entries->end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });

    // An entry that cannot be examined may be a file or a folder full of
    // them: the folder is reported once, where the first such entry sorts.
    bool reported = false;
    for (const platform::DirectoryEntry& entry : *entries) {
        const std::string path = platform::child_path(folder, entry.name);
        if (!entry.examined) {
            if (!std::exchange(reported, true)) say_unreadable(folder, targets);
        } else if (entry.info.kind == platform::EntryKind::directory) {
            walk(path, true, targets, walked);
        } else if (entry.info.kind == platform::EntryKind::regular && !is_temp_name(entry.name)) {
            targets.push_back({path, true, entry.info.size, entry.info.id, {}});
        }
    }
    if (walked) walked(targets.size());
}

}  // namespace

bool is_temp_name(const std::string& name) {
    return name.size() > 1 + TEMP_SUFFIX.size() && name.front() == '.' && name.ends_with(TEMP_SUFFIX);
}

std::vector<Target> find_targets(std::span<char* const> args, const FolderWalked& walked) {
    std::vector<Target> targets;
    for (const char* arg : args) {
        const std::optional<platform::PathInfo> info = platform::path_info(arg);
        if (info && info->kind == platform::EntryKind::directory) {
            walk(arg, false, targets, walked);
        } else {
            targets.push_back({arg, false, info ? info->size : 0, info ? info->id : std::nullopt, {}});
        }
    }
    return targets;
}

}  // namespace driver
