// Starting the tool as a POSIX process: fork, resource limits, another user, exec.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "tool_runner.h"

extern char** environ;

namespace tool {

bool posix_tools() { return true; }

bool can_switch_user() { return ::geteuid() == 0; }

// An outcome nobody collected is dropped: the process is killed, then reaped by wait(), which also
// closes both descriptors. cache_ is destroyed after this body, so its folder is removed once the
// process has ended.
Running::~Running() {
    if (!waited_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        (void)wait();
    }
}

bool Running::running() const {
    if (waited_) return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so that wait() still gets the status.
    if (::waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG, waitid also succeeds when the process is still running, and then leaves si_pid
    // at the 0 set above.
    return info.si_pid == 0;
}

void Running::kill(int signal) {
    // Once the process is reaped its id may be given to another one, which must not get the
    // signal.
    if (!waited_) ::kill(static_cast<pid_t>(process_), signal);
}

// To be called once, as it closes both descriptors. Standard output is read to its end before the
// process is waited for: a tool that fills the pipe would otherwise block on writing while this
// side blocks on its exit.
Outcome Running::wait() {
    Outcome result;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(out_), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(static_cast<int>(out_));
    int status = 0;
    rusage usage{};
    // wait4 gives the resource usage of this one child, where getrusage would mix in the children
    // reaped before it.
    while (::wait4(static_cast<pid_t>(process_), &status, 0, &usage) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // The child wrote through the same open file, so the shared offset stands after its last byte;
    // pread takes its own position, from 0, and ignores that.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(static_cast<int>(err_), buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.err.append(buf, static_cast<std::size_t>(got));
        at += got;
    }
    ::close(static_cast<int>(err_));
    // An exit with 3 gives 3, and an end by SIGKILL gives -9, so the sign tells the two apart.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

std::unique_ptr<Running> start(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> words = {"compressify"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must not change or go away before execve.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    RemovedFolder cache;
    std::vector<std::string> env_words = environment_words(options, cache);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced_by(*e, env_words)) envp.push_back(*e);
    }
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    if (options.on_console) throw std::runtime_error("a console of its own is Windows'");
    uid_t uid = 0;
    gid_t gid = 0;
    if (options.user == User::nobody) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) throw std::runtime_error("no user nobody");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The group nogroup is preferred where it exists; otherwise the user's own group from the
        // password entry stays.
        if (const group* gr = ::getgrnam("nogroup")) gid = gr->gr_gid;
    }

    const std::string program = tool_path().string();
    int pipe_fds[2];
    // The close-on-exec flag keeps these descriptors out of other programs started meanwhile; a
    // stray copy of the writing end would keep wait() from seeing the end of the output. The
    // copies dup2 makes in the child do not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Standard error goes into a file of its own, outside the folder.
    char err_name[] = "/tmp/compressify-err-XXXXXX";
    // The name is filled into err_name and unlinked right after; the file itself lasts until the
    // last descriptor on it is closed.
    const int err_fd = ::mkostemp(err_name, O_CLOEXEC);
    if (err_fd < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(err_name);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_fd, STDERR_FILENO);
        // Status 126 means that the setup in the child failed, 127 that the program could not be
        // executed; the caller gets either as the exit status.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (options.fsize_limit) {
            const rlimit limit{*options.fsize_limit, *options.fsize_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        if (options.open_files_limit) {
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        if (options.user == User::nobody) {
            // The order matters: after setuid the process no longer has the right to change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The cache folder now belongs to the Running; had this function thrown earlier, the local
    // variable would have removed it.
    return std::make_unique<Running>(child, pipe_fds[0], err_fd, std::move(cache));
}

TempDir::TempDir() {
    std::string templ = "/tmp/compressify-cli-XXXXXX";
    // mkdtemp writes the chosen name over the X's in templ and makes the folder with mode 0700,
    // which 0755 below opens for others to enter and read.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    fs::permissions(path_, fs::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_from_child(const fs::path& p, const std::function<bytes()>& make) {
    const pid_t maker = ::fork();
    if (maker < 0) throw std::runtime_error("fork failed");
    if (maker == 0) {
        // make() runs in the child, so its memory goes with that process; _exit then skips the
        // exit handlers and buffered output copied from the parent.
        write_bytes(p, make());
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("writing in a child failed");
    }
}

}  // namespace tool
