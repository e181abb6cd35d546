// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#include "tool_runner.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tool {

// An empty COMPRESSIFY_TOOL counts as unset, so the built-in path is used then too.
fs::path tool_path() {
    if (const char* chosen = std::getenv("COMPRESSIFY_TOOL"); chosen != nullptr && *chosen != '\0') return chosen;
    return COMPRESSIFY_BINARY;
}

// The Running is a temporary that lasts to the end of this statement, so its cache folder goes
// only after wait() has collected everything.
Outcome run(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    return start(dir, args, options)->wait();
}

std::vector<std::string> environment_words(const Options& options, RemovedFolder& own_cache) {
    std::vector<std::string> words = options.env;
    const std::string_view name = "COMPRESSIFY_CACHE_DIR=";
    // The name is compared with its "=", so a word that sets the variable to nothing still counts
    // as naming it, and own_cache is left as it was.
    if (std::none_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(name); })) {
        std::random_device random;
        const fs::path folder = fs::temp_directory_path() /
                                ("compressify-test-cache-" + std::to_string(random()) + "-" + std::to_string(random()));
        // Only the path is chosen here; no folder is created. The caller must keep own_cache for
        // as long as the process runs, since its destructor removes the folder.
        own_cache = RemovedFolder(folder);
        const std::u8string utf8 = folder.u8string();
        words.push_back(std::string(name) + std::string(utf8.begin(), utf8.end()));
    }
    return words;
}

bool replaced_by(std::string_view entry, const std::vector<std::string>& words) {
    // The search starts at 1 because Windows keeps entries whose name itself begins with "=". For
    // "PATH=/bin" it finds 4 and the name becomes "PATH="; with the "=" kept, a word "PATHS=x"
    // does not match.
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, equals + 1);
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(name); });
}

fs::path utf8_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    // A file that cannot be opened reads as empty, so a caller cannot tell it from an empty one.
    if (!in) return {};
    // The stream was opened at its end, so the position is the file's size.
    bytes b(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    b.resize(static_cast<std::size_t>(in.gcount()));
    return b;
}

void write_bytes(const fs::path& p, const bytes& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> temp_leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::u8string utf8 = e.path().filename().u8string();
        const std::string name(utf8.begin(), utf8.end());
        // Only the last part of each path is looked at, so a folder above dir with such a name
        // does not count.
        if (name.find(".compressify") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace tool
