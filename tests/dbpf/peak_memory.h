// The peak resident memory of the test process so far, on every system the tests run on.
#pragma once

namespace fixture {

// In KiB; 0 where it cannot be told.
long peak_memory_kib();

}  // namespace fixture
