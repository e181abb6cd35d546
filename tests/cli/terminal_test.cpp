// The progress display as a person at a terminal meets it: with standard error on a pseudo-terminal, and standard
// output on the same terminal, in a file, or in a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

enum class Stdout { terminal, file, pipe };

struct TerminalRun {
    std::string terminal;  // every byte the terminal received
    std::string out;       // standard output, where it was not the terminal
    int status = -1;
};

// Runs the tool in dir with standard error (and, for Stdout::terminal,
// standard output) on a new pseudo-terminal of 80 columns.
TerminalRun run_at_terminal(const fs::path& dir, const std::vector<std::string>& args, Stdout where) {
    TerminalRun result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
    const std::string slave_name = ::ptsname(master);
    const winsize size{24, 80, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    int pipe_fds[2] = {-1, -1};
    if (where == Stdout::pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("no pipe");
    const fs::path out_file = dir / "stdout.txt";
    // A record of files already done of the run's own, not the user's.
    std::vector<std::string> env_words = {"COMPRESSIFY_CACHE_DIR=" + (dir / "cache").string()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!tool::replaced_by(*e, env_words)) envp.push_back(*e);
    }
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {"compressify"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string program = tool::tool_path().string();

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(slave, STDERR_FILENO);
        if (where == Stdout::terminal) {
            ::dup2(slave, STDOUT_FILENO);
        } else if (where == Stdout::file) {
            const int file = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(file, STDOUT_FILENO);
        } else {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::close(pipe_fds[0]);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (where == Stdout::pipe) ::close(pipe_fds[1]);
    // The terminal holds little: read it while the tool runs, then the pipe.
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO once the last holder of the other side has gone
        result.terminal.append(buf, static_cast<std::size_t>(got));
    }
    if (where == Stdout::pipe) {
        for (ssize_t got; (got = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
            result.out.append(buf, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
    }
    ::close(master);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (where == Stdout::file) {
        const bytes b = tool::read_bytes(out_file);
        result.out.assign(b.begin(), b.end());
        fs::remove(out_file);
    }
    return result;
}

// What a terminal shows after receiving bytes: carriage return, line feed
// and "ESC [ K" (clear to the end of the line) as a terminal takes them;
// any other escape sequence is kept as text, to be seen.
std::vector<std::string> screen_of(const std::string& bytes_in) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes_in.size(); ++i) {
        const char c = bytes_in[i];
        std::string& line = lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\033' && bytes_in.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else {
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    // Trailing spaces are nothing to see.
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

std::vector<std::string> lines_of(const std::string& text) { return screen_of(text); }

std::vector<fixtures::Resource> resources() {
    std::vector<fixtures::Resource> r(2);
    r[0].data = fixtures::compressible(20000, 1);
    r[1].instance = 2;
    r[1].data = fixtures::compressible(30000, 2);
    return r;
}

class ProgressAtTerminal : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!tool::posix_tools()) GTEST_SKIP() << "needs POSIX pseudo-terminals";
        for (const char* name : {"tree/a.package", "tree/b.package", "tree/c/d.package"}) {
            fs::create_directories((dir_.path() / name).parent_path());
            tool::write_bytes(dir_.path() / name, fixtures::package(resources()));
        }
    }
    tool::TempDir dir_;
    const std::string expected_out_ = "tree/a.package\ntree/b.package\ntree/c/d.package\nDone!\n";
};

// The line shown, recognised by what it says of the files.
bool shows_progress(const std::string& terminal) { return terminal.find(" of 3 files  ") != std::string::npos; }

TEST_F(ProgressAtTerminal, stdout_on_the_terminal_shows_the_lines_and_nothing_of_the_display_stays) {
    const TerminalRun run = run_at_terminal(dir_.path(), {"tree"}, Stdout::terminal);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(shows_progress(run.terminal)) << run.terminal;
    // The screen holds the run's lines and nothing else: no progress left
    // behind, none run into a line.
    EXPECT_EQ(screen_of(run.terminal), lines_of(expected_out_));
}

TEST_F(ProgressAtTerminal, stdout_in_a_file_keeps_its_bytes_and_the_display_is_erased_at_the_end) {
    const TerminalRun run = run_at_terminal(dir_.path(), {"-f", "tree"}, Stdout::file);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_out_);
    // Shown from the start, before the first file is done.
    EXPECT_TRUE(run.terminal.starts_with("\r0%  0 of 3 files  0.0 of ")) << run.terminal;
    EXPECT_EQ(screen_of(run.terminal), std::vector<std::string>{""});
}

TEST_F(ProgressAtTerminal, stdout_into_a_pipe_shows_no_display) {
    // "| tee": the reader prints standard output on the same terminal when
    // it pleases, which no erasing can keep apart from the display.
    const TerminalRun run = run_at_terminal(dir_.path(), {"-d", "tree"}, Stdout::pipe);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_out_);
    EXPECT_EQ(run.terminal, "");
}

}  // namespace
