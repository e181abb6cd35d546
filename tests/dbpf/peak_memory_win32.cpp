// The peak resident memory of the test process so far: the peak working set.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "peak_memory.h"

namespace fixture {

long peak_memory_kib() {
    PROCESS_MEMORY_COUNTERS memory{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory)) return 0;
    return static_cast<long>(memory.PeakWorkingSetSize / 1024);
}

}  // namespace fixture
