// Messages the package code has for the user: printed, or collected for the caller.
#include "dbpf/messages.h"

#include <cstdarg>
#include <cstdio>

namespace dbpf {
namespace {

thread_local std::string* collected = nullptr;

}  // namespace

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (collected == nullptr) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const std::size_t at = collected->size();
        collected->resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(collected->data() + at, static_cast<std::size_t>(n) + 1, format, again);
        collected->resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

MessageCollector::MessageCollector(std::string& text) : previous_(collected) { collected = &text; }

MessageCollector::~MessageCollector() { collected = previous_; }

}  // namespace dbpf
