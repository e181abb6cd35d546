// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tool {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

enum class User { root, nobody };

// True where the tool runs on a POSIX system, with users, resource limits,
// signals and a preloadable fault library; on Windows the cases that need
// them are skipped.
bool posix_tools();
// True where the tests may run the tool as User::nobody (as root on POSIX).
bool can_switch_user();

struct Options {
    // As nobody, the process has no way to write what root owns.
    User user = User::root;
    // Caps on the size of every file the process writes and on its address space.
    std::optional<std::uint64_t> fsize_limit{};
    std::optional<std::uint64_t> memory_limit{};
    // A cap on how many files the process may hold open, which it cannot raise.
    std::optional<std::uint64_t> open_files_limit{};
    // "NAME=value" words added to the environment, in place of any of the
    // same name. Unless they name a COMPRESSIFY_CACHE_DIR, the run gets a
    // cache folder of its own, removed after it: no run finds a record of
    // files already done that another left.
    std::vector<std::string> env{};
    // POSIX: a descriptor the process gets as its standard error (a
    // terminal, say); -1: a file of its own, read into Outcome::err.
    int stderr_fd = -1;
    // Windows only: standard output and error go to this process's console
    // (the tool shares it), not to be collected.
    bool on_console = false;
};

// A folder removed with everything in it when this goes out of scope.
class RemovedFolder {
   public:
    RemovedFolder() = default;
    explicit RemovedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    RemovedFolder(RemovedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    RemovedFolder& operator=(RemovedFolder&& other) noexcept {
        std::swap(path_, other.path_);
        return *this;
    }
    ~RemovedFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }

   private:
    std::filesystem::path path_;
};

// The words of options.env, with a COMPRESSIFY_CACHE_DIR of the run's own
// (in own_cache) unless they name one.
std::vector<std::string> environment_words(const Options& options, RemovedFolder& own_cache);

// True when the entry "NAME=value" of an environment is replaced by one of words.
bool replaced_by(std::string_view entry, const std::vector<std::string>& words);

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;       // exit status, or -signal
    long max_rss_kib = 0;  // peak resident memory of the process
};

// The tool running in the background, started by start(); its standard
// output is collected by wait().
class Running {
   public:
    // The process (a process id, or a Windows process handle), the reading
    // end of its standard output, the file its standard error goes to (a
    // descriptor or handle; read from its start once the process ended),
    // and the cache folder of its own, if any, removed with this.
    Running(std::intptr_t process, std::intptr_t out, std::intptr_t err, RemovedFolder cache = {})
        : process_(process), out_(out), err_(err), cache_(std::move(cache)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    // True while the process has not ended.
    bool running() const;
    // Sends the signal; on Windows, ends the process as a kill would.
    void kill(int signal);
    Outcome wait();

   private:
    std::intptr_t process_;
    std::intptr_t out_;
    std::intptr_t err_;
    bool waited_ = false;
    RemovedFolder cache_;
};

// The tool under test: the COMPRESSIFY_TOOL environment variable when set,
// else the one built with the tests.
fs::path tool_path();

// Starts the tool in dir with argv[0] "compressify" and the given arguments
// (UTF-8).
std::unique_ptr<Running> start(const fs::path& dir, const std::vector<std::string>& args, const Options& options = {});

// Runs the tool to its end.
Outcome run(const fs::path& dir, const std::vector<std::string>& args, const Options& options = {});

// A fresh folder under the temporary folder, removed with everything in it.
// On POSIX systems it is reachable by an unprivileged user and writable only
// by root.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

// The path a UTF-8 name stands for (on Windows, fs::path takes a narrow
// string in the ANSI code page).
fs::path utf8_path(const std::string& utf8);

bytes read_bytes(const fs::path& p);
// Writes what make() returns from a short-lived process of its own where
// there are such, so that the pages it takes are not this process's.
void write_from_child(const fs::path& p, const std::function<bytes()>& make);
void write_bytes(const fs::path& p, const bytes& content);

// Names under dir (at any depth) that look like the tool's temporary files.
std::vector<std::string> temp_leftovers(const fs::path& dir);

}  // namespace tool
