// The peak resident memory of the test process so far: getrusage's maximum resident set.
#include <sys/resource.h>

#include "peak_memory.h"

namespace fixture {

long peak_memory_kib() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return usage.ru_maxrss;
}

}  // namespace fixture
