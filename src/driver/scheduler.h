// Handling many files side by side while finishing them in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "dbpf/pass_context.h"
#include "driver/file_outcome.h"
#include "driver/file_work.h"
#include "driver/memory_claim.h"
#include "driver/walk.h"

namespace driver {

// Files being prepared at one time may need this much memory together, or
// the need of the largest file alone where that is more.
inline constexpr std::uint64_t MEMORY_BUDGET = std::uint64_t{1} << 30;

// The memory preparing target may take, as far as its size on disk tells:
// its own bytes and the new ones made from them. A file that will hold more
// (what its streams decode to) raises its claim once it knows.
std::uint64_t memory_need(const Target& target);

struct ScheduleSettings {
    // Threads that prepare files; 1 prepares one file after the other on the
    // calling thread.
    unsigned jobs = 1;
    // Cores that the threads preparing files side by side and their passes
    // share (a preparing thread holds one while it works, except while it
    // waits for memory). Files prepared one after another are not limited.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Prepares one file: everything but its replacement. Called on the
    // worker threads, for no target that is a message, with the claim
    // through which the file asks for more memory than memory_need(), and
    // the calling thread's pass context, which it keeps for the whole run.
    std::function<FileOutcome(const Target&, const MemoryClaim&, dbpf::PassContext&)> prepare;
    std::uint64_t memory_budget = MEMORY_BUDGET;
    // Files the process may hold open at once (platform::open_file_room()):
    // fewer files are prepared ahead, and finished together, when it is low.
    std::size_t open_files = std::size_t{1} << 16;
};

// Told about each target once, in their order, on the calling thread: its
// outcome and what finishing it did (nothing_to_do for a message target).
using ReportFile = std::function<void(std::size_t index, const FileOutcome& outcome, FinishStatus finished)>;

// Prepares the targets side by side, and finishes (finish_file, or
// finish_files for consecutive files together) and reports each in their
// order: files are replaced in order, and none is reported before it is
// replaced and its replacement is durable. A named file whose outcome is fatal is reported and ends the
// run: no later file is touched, what was prepared of them is dropped, and
// the result is false. Otherwise true once every target is reported.
bool schedule(const std::vector<Target>& targets, const ScheduleSettings& settings, const ReportFile& report);

}  // namespace driver
