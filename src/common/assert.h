// Checks of preconditions: active in debugging, sanitizer and fuzzing builds, compiled out otherwise.
//
// COMPRESSIFY_ASSERT(condition) states what a function's caller must make
// true. The build defines COMPRESSIFY_ASSERTIONS where it checks them (Debug,
// -DCOMPRESSIFY_SANITIZE=ON, -DCOMPRESSIFY_FUZZ=ON); elsewhere the condition
// is not evaluated, so checks may sit in hot loops.
#pragma once

#if defined(COMPRESSIFY_ASSERTIONS)
#include <cstdio>
#include <cstdlib>

namespace common {

[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    std::abort();
}

}  // namespace common

#define COMPRESSIFY_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::common::assertion_failed(#condition, __FILE__, __LINE__))
#else
#define COMPRESSIFY_ASSERT(condition) static_cast<void>(0)
#endif
