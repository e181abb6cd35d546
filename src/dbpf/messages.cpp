// Messages the package code has for the user: printed, or collected for the caller.
#include "dbpf/messages.h"

#include <cstdarg>
#include <cstdio>

namespace dbpf {
namespace {

thread_local std::string* collected = nullptr;

}  // namespace

void append_formatted(std::string& text, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        const std::size_t at = text.size();
        text.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        text.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (collected == nullptr) {
        std::vprintf(format, args);
    } else {
        append_formatted(*collected, format, args);
    }
    va_end(args);
}

MessageCollector::MessageCollector(std::string& text) : previous_(collected) { collected = &text; }

MessageCollector::~MessageCollector() { collected = previous_; }

}  // namespace dbpf
