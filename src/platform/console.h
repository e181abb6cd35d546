// The process's console as the tool sees it: its standard streams, the terminal behind them, the status line.
//
// Standard output carries UTF-8 bytes wherever it goes: into a file or a
// pipe as they are, on every system alike. A Windows console is given the
// characters they stand for through the wide-character call, so that names
// in any script show as themselves (the bytes, in whatever code page the
// console has, would not). One implementation serves POSIX systems
// (console_posix.cpp), another Windows (console_win32.cpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Sets up the process and its console before anything is printed, and
// undoes what it changed once everything is printed (on Windows, waiting for
// Enter first when the console was opened for this process alone).
void start_console();
void finish_console();

// True when standard error goes to a terminal (a console on Windows).
bool stderr_is_terminal();
// True when standard output goes into a pipe (or a socket): another program
// reads what is printed, and may show it on the same terminal.
bool stdout_is_pipe();
// True when the program has a console window of its own, which closes when
// it ends: on Windows, started from Explorer (files dropped on it).
bool console_is_own();

// Prints text on standard output, or standard error, as described above.
void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

// One line on standard error that is rewritten in place. Drawn over the
// line before with the terminal's escape sequence where it takes them, and
// otherwise with a carriage return and spaces over what is left of the
// line before; never with escape sequences that a console would print as
// text. Cut to the terminal's width, so that it never wraps.
class StatusLine {
   public:
    StatusLine();
    // Shows line in place of the one shown; the cursor stays on that line.
    void draw(std::string_view line);
    // Clears the line shown, leaving the cursor at its start.
    void erase();

   private:
    std::size_t width_ = 0;  // columns of the terminal, 0 when not known
    std::size_t shown_ = 0;  // columns of the line on the screen
    bool escapes_ = true;
};

}  // namespace platform
