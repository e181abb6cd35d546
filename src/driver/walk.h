// The files a command line names: named files as they are, folders walked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace driver {

// One file to handle, or one message in its place, in the order of the
// command line and the walk.
struct Target {
    std::string path;
    bool walked = false;     // found in a folder, not named
    std::uint64_t size = 0;  // its length when it was found
    // Which file it is, where finding it told that already.
    std::optional<platform::FileId> id;
    // Set: no file, only this to print (a folder that cannot be read, whose
    // name path is).
    std::string message;
};

// Expands the file arguments in order. A named folder is walked: its entries
// sorted by name bytewise, each subfolder walked where its name sorts.
// Symbolic links inside a walked folder are not followed, and only regular
// files are taken, never the tool's own temporary files. Everything else
// named is taken as it is.
// Told after each folder how many targets have been found so far.
using FolderWalked = std::function<void(std::size_t found)>;
std::vector<Target> find_targets(std::span<char* const> args, const FolderWalked& walked = {});

// True for the name of a temporary file the tool writes beside a file.
bool is_temp_name(const std::string& name);

}  // namespace driver
