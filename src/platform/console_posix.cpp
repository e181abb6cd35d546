// The process's console on POSIX systems: the standard streams as they are, and the terminal's escape sequences.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace platform {

namespace {

// Goes to the start of the line and clears it to its end.
constexpr std::string_view CLEAR_LINE = "\r\033[K";

void write_error_now(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void start_console() {
    // A write beyond the process's file-size limit must fail like any other
    // write, so that the half-written temporary file is removed and the
    // original kept, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void finish_console() {
    std::fflush(stdout);
    std::fflush(stderr);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdout_is_pipe() {
    struct stat info {};
    return ::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

bool console_is_own() { return false; }

void write_standard_output(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void write_standard_error(std::string_view text) {
    // Whatever is on standard output so far comes first, where both reach
    // one screen.
    std::fflush(stdout);
    write_error_now(text);
}

StatusLine::StatusLine() {
    // Every terminal these systems have takes them.
    escapes_ = true;
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) width_ = size.ws_col;
}

void StatusLine::draw(std::string_view line) {
    // One column stays free: a line that fills the last one wraps on some terminals.
    if (width_ > 0 && line.size() >= width_) line = line.substr(0, width_ - 1);
    std::fflush(stdout);
    std::string text(CLEAR_LINE.substr(0, 1));
    text += line;
    text += CLEAR_LINE.substr(1);
    write_error_now(text);
    shown_ = line.size();
}

void StatusLine::erase() {
    write_error_now(CLEAR_LINE);
    shown_ = 0;
}

}  // namespace platform
