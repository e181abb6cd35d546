// What a run prints: each file's lines in order, the lines on standard error, the counts, the progress display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/file_outcome.h"
#include "driver/file_work.h"
#include "driver/progress_display.h"
#include "driver/record_store.h"
#include "driver/screen.h"
#include "driver/walk.h"

namespace driver {

class Reporter {
   public:
    // stats: print the summary line of --stats before "Done!"; progress:
    // keep the progress display on standard error (a terminal), shown from
    // the start, before the first file is done; record: the record of files
    // already done, to note every file replaced in (null when it is not
    // kept or not to be written).
    Reporter(const std::vector<Target>& targets, bool stats, bool progress, RecordStore* record = nullptr);

    // Prints what handling target said and what finishing it did, then the
    // line on standard error that names it if a failure left it unchanged.
    void report(const Target& target, const FileOutcome& outcome, FinishStatus finished);

    // Told, from any thread, how far the preparation of a file has come.
    void add_bytes(std::uint64_t bytes) { display_.add_bytes(bytes); }

    // Ends the run: for a run that went through (completed), the summary of
    // --stats, the count of files left unchanged and "Done!". Returns the
    // exit status: 1 when the run did not go through, or when a message
    // target, a fatal or failed outcome or a file left unchanged was
    // reported; otherwise 0.
    int finish(bool completed);

   private:
    void left_unchanged(const std::string& name, const std::string& reason);

    bool stats_;
    RecordStore* record_;
    ConsoleScreen screen_;
    ProgressDisplay display_;
    int status_ = 0;
    std::size_t unchanged_ = 0;
    std::uint64_t rewritten_ = 0;
    std::uint64_t already_done_ = 0;
    std::uint64_t bytes_before_ = 0;
    std::uint64_t bytes_after_ = 0;
};

}  // namespace driver
