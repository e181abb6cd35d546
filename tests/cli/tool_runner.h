// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    // "NAME=value" words added to the environment.
    std::vector<std::string> env{};
    // POSIX: a descriptor the process gets as its standard error (a
    // terminal, say); -1: a file of its own, read into Outcome::err.
    int stderr_fd = -1;
    // Windows only: standard output and error go to this process's console
    // (the tool shares it), not to be collected.
    bool on_console = false;
};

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
    // end of its standard output, and the file its standard error goes to
    // (a descriptor or handle; read from its start once the process ended).
    Running(std::intptr_t process, std::intptr_t out, std::intptr_t err) : process_(process), out_(out), err_(err) {}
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
