// The process's console on Windows: wide-character console calls, and escape sequences only where they work.
//
// Text for a console goes through WriteConsoleW: UTF-8 bytes handed to a
// console show as themselves only in some code pages and on some consoles
// (not on Wine's). Text for a file or a pipe keeps its UTF-8 bytes, in
// binary mode, so that it is what every other system writes.
//
// The status line is drawn with virtual-terminal sequences where the console
// takes them (Windows 10 and later, once asked). Older consoles and Wine's,
// which accepts the mode but prints the sequences as text, get a carriage
// return and spaces instead.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace platform {

namespace {

// Goes to the start of the line and clears it to its end.
constexpr std::string_view CLEAR_LINE = "\r\033[K";

// The most characters handed to one WriteConsoleW call; older consoles
// refuse much larger writes.
constexpr std::size_t CONSOLE_CHUNK = 8192;

// What the console was before the run, to be put back after it, and what
// it takes.
struct ConsoleState {
    UINT output_code_page = 0;
    HANDLE error = INVALID_HANDLE_VALUE;
    DWORD error_mode = 0;
    bool error_mode_changed = false;
    bool escapes = false;
    bool pause = false;
};

ConsoleState console_state;

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Writes UTF-8 text to a console as the characters it stands for; a byte
// that is no part of a UTF-8 character shows as U+FFFD.
void write_console(HANDLE console, std::string_view text) {
    if (text.empty()) return;
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    for (std::size_t at = 0; at < wide.size();) {
        std::size_t chunk = std::min(CONSOLE_CHUNK, wide.size() - at);
        // A surrogate pair stays in one call.
        if (at + chunk < wide.size() && chunk > 1 && wide[at + chunk - 1] >= 0xD800 && wide[at + chunk - 1] < 0xDC00) {
            --chunk;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(chunk), &written, nullptr) || written == 0) {
            return;
        }
        at += written;
    }
}

// Text to one standard stream: through the console when it is one, else as
// bytes through the C library's stream, flushed first.
void write_stream(DWORD which, std::FILE* stream, std::string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    if (is_console(handle)) {
        std::fflush(stream);
        write_console(handle, text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stream);
    }
}

void write_error_now(std::string_view text) {
    write_stream(STD_ERROR_HANDLE, stderr, text);
    std::fflush(stderr);
}

}  // namespace

void start_console() {
    // The same bytes as everywhere: no "\r" added before "\n".
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    ConsoleState& state = console_state;
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    state.error = ::GetStdHandle(STD_ERROR_HANDLE);
    // For anything else that writes bytes to the console.
    if (is_console(output) || is_console(state.error)) {
        state.output_code_page = ::GetConsoleOutputCP();
        ::SetConsoleOutputCP(CP_UTF8);
    }
    const bool wine = under_wine();
    DWORD mode = 0;
    if (!wine && is_console(state.error) && ::GetConsoleMode(state.error, &mode) &&
        ::SetConsoleMode(state.error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        state.error_mode = mode;
        state.error_mode_changed = true;
        DWORD now = 0;
        state.escapes = ::GetConsoleMode(state.error, &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
    // Started from Explorer (files dropped on it), the program has a console
    // window of its own that closes when it ends: the only process in it,
    // reading from and writing to it. From cmd, PowerShell or a script, the
    // shell is in the console too. Under Wine the console is the Linux
    // terminal the program was started from, which stays open.
    DWORD processes[2];
    state.pause = !wine && ::GetConsoleProcessList(processes, 2) == 1 && ::GetConsoleWindow() != nullptr &&
                  is_console(input) && is_console(output);
}

void finish_console() {
    ConsoleState& state = console_state;
    if (state.pause) {
        write_standard_output("Press Enter to close this window.\n");
        std::fflush(stdout);
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (state.error_mode_changed) ::SetConsoleMode(state.error, state.error_mode);
    if (state.output_code_page != 0) ::SetConsoleOutputCP(state.output_code_page);
}

bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

bool stdout_is_pipe() { return ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE; }

bool console_is_own() { return console_state.pause; }

void write_standard_output(std::string_view text) { write_stream(STD_OUTPUT_HANDLE, stdout, text); }

void write_standard_error(std::string_view text) {
    // Whatever is on standard output so far comes first, where both reach
    // one screen.
    std::fflush(stdout);
    write_error_now(text);
}

StatusLine::StatusLine() {
    escapes_ = console_state.escapes;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 0) {
        width_ = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }
}

void StatusLine::draw(std::string_view line) {
    // One column stays free: a line that fills the last one wraps.
    if (width_ > 0 && line.size() >= width_) line = line.substr(0, width_ - 1);
    std::fflush(stdout);
    std::string text = "\r";
    text += line;
    if (escapes_) {
        text += CLEAR_LINE.substr(1);
    } else if (shown_ > line.size()) {
        text.append(shown_ - line.size(), ' ');
    }
    write_error_now(text);
    shown_ = line.size();
}

void StatusLine::erase() {
    if (escapes_) {
        write_error_now(CLEAR_LINE);
    } else {
        std::string text = "\r";
        text.append(shown_, ' ');
        text += '\r';
        write_error_now(text);
    }
    shown_ = 0;
}

}  // namespace platform
