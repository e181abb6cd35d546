// The files a command line names: named files as they are, folders walked in a fixed order.
#include "driver/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace driver {

namespace {

constexpr std::string_view TEMP_SUFFIX = ".compressify.tmp";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

void walk(const std::string& folder, std::vector<Target>& targets) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        Target message;
        message.message = "ERROR: Couldn't read folder " + folder + "!\n";
        targets.push_back(std::move(message));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    dir.reset();
    // std::string compares its characters as unsigned bytes.
    std::sort(names.begin(), names.end());

    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk(path, targets);
        } else if (S_ISREG(st.st_mode) && !is_temp_name(name)) {
            targets.push_back({path, true, static_cast<std::uint64_t>(st.st_size), {}});
        }
    }
}

}  // namespace

bool is_temp_name(const std::string& name) {
    return name.size() > 1 + TEMP_SUFFIX.size() && name.front() == '.' && name.ends_with(TEMP_SUFFIX);
}

std::vector<Target> find_targets(std::span<char* const> args) {
    std::vector<Target> targets;
    for (const char* arg : args) {
        struct stat st {};
        const bool found = ::stat(arg, &st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            walk(arg, targets);
        } else {
            targets.push_back({arg, false, found ? static_cast<std::uint64_t>(st.st_size) : 0, {}});
        }
    }
    return targets;
}

}  // namespace driver
