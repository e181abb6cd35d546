// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#include "tool_runner.h"

#include <cstdlib>
#include <fstream>

namespace tool {

fs::path tool_path() {
    if (const char* chosen = std::getenv("COMPRESSIFY_TOOL"); chosen != nullptr && *chosen != '\0') return chosen;
    return COMPRESSIFY_BINARY;
}

Outcome run(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    return start(dir, args, options)->wait();
}

fs::path utf8_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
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
        if (name.find(".compressify") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace tool
