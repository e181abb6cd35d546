// What a run prints: each file's lines in order, the counts, a progress line, the last line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/file_outcome.h"
#include "driver/file_work.h"
#include "driver/record_store.h"
#include "driver/walk.h"

namespace driver {

class Reporter {
   public:
    // stats: print the summary line of --stats before "Done!"; progress:
    // keep a progress line on standard error (a terminal); record: the
    // record of files already done, to note every file replaced in (null
    // when it is not kept).
    Reporter(const std::vector<Target>& targets, bool stats, bool progress, RecordStore* record = nullptr);

    // Shows the progress line from the start: a long first file would
    // otherwise leave it empty.
    void start() const { show_progress(); }

    // Prints what handling target said and what finishing it did, then
    // flushes standard output.
    void report(const Target& target, const FileOutcome& outcome, FinishStatus finished);

    // Ends the run: for a run that went through (completed), the summary
    // of --stats and "Done!". Returns the exit status: 1 when the run did
    // not go through, or when a message target or a fatal or failed outcome
    // was reported; otherwise 0.
    int finish(bool completed);

   private:
    void show_progress() const;
    void erase_progress() const;

    bool stats_;
    bool progress_;
    RecordStore* record_;
    std::size_t files_ = 0;
    int status_ = 0;
    std::uint64_t rewritten_ = 0;
    std::uint64_t already_done_ = 0;
    std::uint64_t bytes_before_ = 0;
    std::uint64_t bytes_after_ = 0;
    std::size_t done_ = 0;
    std::uint64_t bytes_done_ = 0;
};

}  // namespace driver
