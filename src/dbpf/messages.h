// Messages the package code has for the user while it works: printed, or collected for the caller.
//
// A file's handling may run beside other files' on other threads, and its
// messages must still come out together, in the order of the files. A caller
// that wants them collects them on its thread with a MessageCollector; with
// none in place they go to standard output as they come.
#pragma once

#include <cstdarg>
#include <string>

namespace dbpf {

// Prints a message, or appends it to the collector in place on this thread.
[[gnu::format(printf, 1, 2)]] void message(const char* format, ...);

// Appends to text what vprintf would print.
void append_formatted(std::string& text, const char* format, va_list args);

// While it lives, messages on this thread are appended to text.
class MessageCollector {
   public:
    explicit MessageCollector(std::string& text);
    ~MessageCollector();
    MessageCollector(const MessageCollector&) = delete;
    MessageCollector& operator=(const MessageCollector&) = delete;

   private:
    std::string* previous_;
};

}  // namespace dbpf
