// What a run prints: each file's lines in order, the lines on standard error, the counts, the progress display.
//
// Standard output and standard error may share one terminal: everything is
// printed through the progress display, which erases its line first.
#include "driver/reporter.h"

#include <algorithm>

#include "driver/messages.h"

namespace driver {

namespace {

std::size_t files_of(const std::vector<Target>& targets) {
    return static_cast<std::size_t>(
        std::count_if(targets.begin(), targets.end(), [](const Target& t) { return t.message.empty(); }));
}

std::uint64_t bytes_of(const std::vector<Target>& targets) {
    std::uint64_t bytes = 0;
    for (const Target& t : targets) bytes += t.message.empty() ? t.size : 0;
    return bytes;
}

}  // namespace

Reporter::Reporter(const std::vector<Target>& targets, bool stats, bool progress, RecordStore* record)
    : stats_(stats), record_(record), display_(screen_, progress, files_of(targets), bytes_of(targets)) {}

void Reporter::left_unchanged(const std::string& name, const std::string& reason) {
    display_.error(unchanged_line(name, reason));
    ++unchanged_;
    status_ = 1;
}

void Reporter::report(const Target& target, const FileOutcome& outcome, FinishStatus finished) {
    if (!target.message.empty()) {
        display_.output(target.message);
        left_unchanged(target.path, folder_unreadable());
        return;
    }
    std::string text = outcome.text;
    if (outcome.fatal) {
        text += *outcome.fatal;
        status_ = 1;
    }
    if (outcome.failed) status_ = 1;
    switch (finished) {
        case FinishStatus::nothing_to_do:
            break;
        case FinishStatus::replaced:
            text += line_of(outcome.replaced_line, target.path);
            if (record_ != nullptr && outcome.done_note) {
                record_->note_done(outcome.done_note->content, outcome.done_note->stamp);
            }
            if (outcome.already_done) ++already_done_;
            ++rewritten_;
            bytes_before_ += outcome.size_before;
            bytes_after_ += outcome.size_after;
            break;
        case FinishStatus::not_written:
            text += line_of(FileLine::cannot_write, target.path);
            break;
    }
    display_.output(text);
    if (!outcome.unchanged.empty()) left_unchanged(target.path, outcome.unchanged);
    // What the passes did not count of the file is done now.
    display_.add_bytes(target.size - std::min(target.size, outcome.bytes_counted));
    display_.file_done();
}

int Reporter::finish(bool completed) {
    display_.finish();
    if (!completed) return 1;
    if (stats_) display_.output(stats_line(rewritten_, already_done_, bytes_before_, bytes_after_));
    if (unchanged_ > 0) display_.error(unchanged_count_line(unchanged_));
    display_.output(done_line());
    return status_;
}

}  // namespace driver
