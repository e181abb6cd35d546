// Running the compressify binary from the tests, in a temporary folder, and reading what it left.
#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace tool {

Running::~Running() {
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
}

bool Running::running() const {
    if (waited_) return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so that wait() still gets the status.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void Running::kill(int signal) {
    if (!waited_) ::kill(pid_, signal);
}

Outcome Running::wait() {
    Outcome result;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(out_fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out_fd_);
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    waited_ = true;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

std::unique_ptr<Running> start(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> words = {"compressify"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_words = options.env;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    uid_t uid = 0;
    gid_t gid = 0;
    if (options.user == User::nobody) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) throw std::runtime_error("no user nobody");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (const group* gr = ::getgrnam("nogroup")) gid = gr->gr_gid;
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (options.fsize_limit) {
            const rlimit limit{*options.fsize_limit, *options.fsize_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        if (options.user == User::nobody) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        ::execve(COMPRESSIFY_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return std::make_unique<Running>(child, pipe_fds[0]);
}

Outcome run(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    return start(dir, args, options)->wait();
}

TempDir::TempDir() {
    std::string templ = "/tmp/compressify-cli-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    fs::permissions(path_, fs::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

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
        const std::string name = e.path().filename().string();
        if (name.find(".compressify") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace tool
