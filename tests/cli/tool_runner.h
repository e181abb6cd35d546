// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

enum class User { root, nobody };

struct Options {
    // As nobody, the process has no way to write what root owns.
    User user = User::root;
    // Caps on the size of every file the process writes and on its address space.
    std::optional<rlim_t> fsize_limit{};
    std::optional<rlim_t> memory_limit{};
    // "NAME=value" words added to the environment.
    std::vector<std::string> env{};
};

struct Outcome {
    std::string out;
    int status = -1;         // exit status, or -signal
    long max_rss_kib = 0;    // peak resident memory of the process
};

// The tool running in the background, started by start(); its standard
// output is collected by wait().
class Running {
   public:
    Running(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    pid_t pid() const { return pid_; }
    // True while the process has not ended.
    bool running() const;
    void kill(int signal);
    Outcome wait();

   private:
    pid_t pid_;
    int out_fd_;
    bool waited_ = false;
};

// Starts the tool in dir with argv[0] "compressify" and the given arguments.
std::unique_ptr<Running> start(const fs::path& dir, const std::vector<std::string>& args, const Options& options = {});

// Runs the tool to its end.
Outcome run(const fs::path& dir, const std::vector<std::string>& args, const Options& options = {});

// A fresh folder under /tmp, removed with everything in it. It is reachable
// by an unprivileged user and writable only by root.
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

bytes read_bytes(const fs::path& p);
void write_bytes(const fs::path& p, const bytes& content);

// Names under dir (at any depth) that look like the tool's temporary files.
std::vector<std::string> temp_leftovers(const fs::path& dir);

}  // namespace tool
