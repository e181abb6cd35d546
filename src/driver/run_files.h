// Handling many files side by side while reporting and replacing them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/file_outcome.h"
#include "driver/record_store.h"
#include "driver/walk.h"

namespace driver {

struct RunSettings {
    // Threads that prepare files; 1 handles one file after the other on the
    // calling thread.
    unsigned jobs = 1;
    // Prepares one file: everything but its replacement.
    std::function<FileOutcome(const Target&)> prepare;
    // Print the summary line of --stats before "Done!".
    bool stats = false;
    // Keep a progress line on standard error (a terminal).
    bool progress = false;
    // The record of files already done, to note every file handled in
    // (from the reporting thread). Null when it is not kept.
    RecordStore* record = nullptr;
};

// Handles every target, printing each one's lines together and in order, and
// replacing no file before every earlier one has been handled. A named file
// whose outcome is fatal ends the run there: its message is printed, no later
// file is touched, "Done!" is not printed, and the result is 1. A found file
// whose outcome is fatal prints the same message and the run goes on; then,
// as after any failed outcome or message target, the result is 1 once
// "Done!" is printed. Otherwise 0.
int run_files(const std::vector<Target>& targets, const RunSettings& settings);

}  // namespace driver
