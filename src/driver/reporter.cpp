// What a run prints: each file's lines in order, the counts, a progress line, the last line.
//
// Standard output and standard error may share one terminal: the progress
// line on standard error is erased before anything is printed on standard
// output, and drawn again after.
#include "driver/reporter.h"

#include <algorithm>
#include <cstdio>

#include "driver/messages.h"

namespace driver {

Reporter::Reporter(const std::vector<Target>& targets, bool stats, bool progress, RecordStore* record)
    : stats_(stats),
      progress_(progress),
      record_(record),
      files_(static_cast<std::size_t>(
          std::count_if(targets.begin(), targets.end(), [](const Target& t) { return t.message.empty(); }))) {}

void Reporter::report(const Target& target, const FileOutcome& outcome, FinishStatus finished) {
    erase_progress();
    if (!target.message.empty()) {
        std::fputs(target.message.c_str(), stdout);
        status_ = 1;
    } else {
        std::fputs(outcome.text.c_str(), stdout);
        if (outcome.fatal) {
            std::fputs(outcome.fatal->c_str(), stdout);
            status_ = 1;
        }
        if (outcome.failed) status_ = 1;
        switch (finished) {
            case FinishStatus::nothing_to_do:
                break;
            case FinishStatus::replaced:
                std::fputs(line_of(outcome.replaced_line, target.path).c_str(), stdout);
                if (record_ != nullptr && outcome.done_note) {
                    record_->note_done(outcome.done_note->content, outcome.done_note->stamp);
                }
                if (outcome.already_done) ++already_done_;
                ++rewritten_;
                bytes_before_ += outcome.size_before;
                bytes_after_ += outcome.size_after;
                break;
            case FinishStatus::not_written:
                std::fputs(line_of(FileLine::cannot_write, target.path).c_str(), stdout);
                break;
        }
        ++done_;
        bytes_done_ += target.size;
    }
    std::fflush(stdout);
    show_progress();
}

int Reporter::finish(bool completed) {
    erase_progress();
    if (!completed) return 1;
    if (stats_) std::fputs(stats_line(rewritten_, already_done_, bytes_before_, bytes_after_).c_str(), stdout);
    std::fputs(done_line().c_str(), stdout);
    return status_;
}

void Reporter::show_progress() const {
    if (!progress_) return;
    std::fprintf(stderr, "\r%zu of %zu files, %.1f MiB", done_, files_, static_cast<double>(bytes_done_) / (1 << 20));
    std::fflush(stderr);
}

void Reporter::erase_progress() const {
    if (!progress_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace driver
