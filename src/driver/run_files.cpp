// Handling many files side by side while reporting and replacing them in order.
//
// Worker threads prepare files (read, convert, write the new content beside
// the file and sync it) in the order of the targets; the calling thread takes
// the outcomes in that same order, prints each one's text and only then makes
// its replacement (the rename). So standard output is what handling the files
// one after another prints, and a file is never replaced before every earlier
// one has been handled: when a named file ends the run, the later files that
// were already prepared are dropped, which removes their temporary files and
// leaves the files themselves untouched.
//
// Bounds. A file is claimed only while the files claimed but not yet
// reported stay within MAX_AHEAD (each holds an open temporary file) and the
// memory the files being prepared may need stays within the budget: the
// larger of MEMORY_BUDGET and the largest file's need, so that any one file
// can always go, alone if it must. Claims are made in order, so a large file
// is never overtaken for ever by smaller ones. A file named twice (or two
// names of one file) is prepared only once the earlier one has been
// replaced, since it must see the new content, as it would one after another.
//
// Room. Files prepared side by side share the disk and the memory; a file
// that could not be written or held may have lacked only what the others
// took. Its failure is not reported as it stands: the run is rewound to it
// (later files dropped, with their temporary files), it is prepared again
// alone, and the others follow, as one after another.
#include "driver/run_files.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/core_share.h"
#include "common/joining_thread.h"
#include "driver/compressify.h"
#include "driver/platform.h"

namespace driver {

namespace {

constexpr std::uint64_t MEMORY_BUDGET = std::uint64_t{1} << 30;
// A file being converted holds its own bytes and the new ones made from them.
constexpr std::uint64_t NEED_PER_BYTE = 2;
constexpr std::uint64_t NEED_PER_FILE = 1 << 20;

std::uint64_t need_of(const Target& target) { return NEED_PER_FILE + NEED_PER_BYTE * target.size; }

// For each target, the index of the nearest earlier target that is the same
// file on disk, or -1.
std::vector<std::ptrdiff_t> same_file_before(const std::vector<Target>& targets) {
    std::vector<std::ptrdiff_t> before(targets.size(), -1);
    std::map<FileId, std::size_t> last;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].message.empty()) continue;
        const std::optional<FileId> id = file_id(targets[i].path);
        if (!id) continue;
        const auto [it, fresh] = last.try_emplace(*id, i);
        if (!fresh) {
            before[i] = static_cast<std::ptrdiff_t>(it->second);
            it->second = i;
        }
    }
    return before;
}

// The summary line of --stats; how many of the files were already done
// (left as they are) when any were.
void print_stats(std::uint64_t files, std::uint64_t already_done, std::uint64_t before, std::uint64_t after) {
    const bool saved = after <= before;
    const std::uint64_t change = saved ? before - after : after - before;
    const double percent = before == 0 ? 0.0 : 100.0 * static_cast<double>(change) / static_cast<double>(before);
    std::printf("Rewritten: %llu files", static_cast<unsigned long long>(files));
    if (already_done > 0) std::printf(" (%llu already done)", static_cast<unsigned long long>(already_done));
    std::printf(", %llu bytes before, %llu bytes after, %s %llu bytes (%.1f%%)\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                saved ? "saved" : "grew by", static_cast<unsigned long long>(change), percent);
}

// The progress line on standard error, rewritten in place.
class Progress {
   public:
    Progress(bool shown, std::size_t files) : shown_(shown), files_(files) {}
    void update(std::size_t done, std::uint64_t bytes) const {
        if (!shown_) return;
        std::fprintf(stderr, "\r%zu of %zu files, %.1f MiB", done, files_, static_cast<double>(bytes) / (1 << 20));
        std::fflush(stderr);
    }
    void erase() const {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }

   private:
    bool shown_;
    std::size_t files_;
};

class Scheduler {
   public:
    Scheduler(const std::vector<Target>& targets, const RunSettings& settings)
        : targets_(targets),
          settings_(settings),
          outcomes_(targets.size()),
          same_file_before_(same_file_before(targets)) {
        for (const Target& t : targets) budget_ = std::max(budget_, need_of(t));
        max_ahead_ = 4 * static_cast<std::size_t>(settings.jobs) + 4;
    }

    // Prepares targets until none is left or the run stops.
    void work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            std::size_t i = 0;
            std::uint64_t need = 0;
            // Workers stay until every target is reported: a rewind may
            // hand out targets again.
            const auto finished = [&] { return stopped_ || reported_ >= targets_.size(); };
            changed_.wait(lock, [&] {
                if (finished()) return true;
                if (held_ || next_ >= targets_.size()) return false;
                i = next_;
                need = targets_[i].message.empty() ? need_of(targets_[i]) : 0;
                const std::ptrdiff_t same = same_file_before_[i];
                return i < reported_ + max_ahead_ && (in_use_ == 0 || in_use_ + need <= budget_) &&
                       (same < 0 || static_cast<std::size_t>(same) < reported_);
            });
            if (finished()) return;
            ++next_;
            ++in_flight_;
            in_use_ += need;
            lock.unlock();

            FileOutcome outcome;
            if (targets_[i].message.empty()) {
                const common::CoreLease core;
                outcome = settings_.prepare(targets_[i]);
            }

            lock.lock();
            --in_flight_;
            in_use_ -= need;
            outcomes_[i] = std::move(outcome);
            changed_.notify_all();
        }
    }

    // The outcome of target i once it is prepared.
    FileOutcome take(std::size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outcomes_[i].has_value(); });
        FileOutcome outcome = std::move(*outcomes_[i]);
        outcomes_[i].reset();
        return outcome;
    }

    // Target i has been reported (and replaced).
    void reported(std::size_t i) {
        const std::lock_guard lock(mutex_);
        reported_ = i + 1;
        changed_.notify_all();
    }

    // No further target is claimed; what was prepared is dropped.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    // Makes target i the only one in flight, as if the files were handled
    // one after another up to it: no further target is claimed, those being
    // prepared are waited for, and every outcome after i is dropped (which
    // removes its temporary file), to be prepared again after i. Until
    // resume(), the caller may prepare target i again alone.
    void rewind_to(std::size_t i) {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.wait(lock, [&] { return in_flight_ == 0; });
        for (std::size_t j = i + 1; j < outcomes_.size(); ++j) outcomes_[j].reset();
        next_ = i + 1;
    }

    void resume() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    void drop_prepared() {
        const std::lock_guard lock(mutex_);
        for (auto& outcome : outcomes_) outcome.reset();
    }

   private:
    const std::vector<Target>& targets_;
    const RunSettings& settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<FileOutcome>> outcomes_;
    std::vector<std::ptrdiff_t> same_file_before_;
    std::uint64_t budget_ = MEMORY_BUDGET;
    std::uint64_t in_use_ = 0;
    std::size_t max_ahead_ = 0;
    std::size_t next_ = 0;
    std::size_t reported_ = 0;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
    bool held_ = false;
};

}  // namespace

int run_files(const std::vector<Target>& targets, const RunSettings& settings) {
    const std::size_t files = static_cast<std::size_t>(
        std::count_if(targets.begin(), targets.end(), [](const Target& t) { return t.message.empty(); }));
    const Progress progress(settings.progress, files);
    Scheduler scheduler(targets, settings);
    std::vector<common::JoiningThread> workers;
    // Files side by side and each file's own passes share the cores: no
    // more threads work at a time than there are cores.
    struct Sharing {
        bool on;
        explicit Sharing(bool enable) : on(enable) {
            if (on) common::CoreShare::instance().enable(true);
        }
        ~Sharing() {
            if (on) common::CoreShare::instance().enable(false);
        }
    } sharing(settings.jobs > 1);
    if (settings.jobs > 1) {
        for (unsigned t = 0; t < settings.jobs; ++t) workers.emplace_back([&scheduler] { scheduler.work(); });
    }

    int status = 0;
    std::uint64_t rewritten = 0;
    std::uint64_t already_done = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::size_t done = 0;
    std::uint64_t bytes_done = 0;
    // Shown from the start: a long first file would otherwise leave it empty.
    progress.update(done, bytes_done);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        FileOutcome outcome;
        if (!target.message.empty()) {
            progress.erase();
            std::fputs(target.message.c_str(), stdout);
            status = 1;
        } else {
            outcome = workers.empty() ? settings.prepare(target) : scheduler.take(i);
            if (outcome.retry_alone && !workers.empty()) {
                // Other files may have taken the room or the memory this one
                // lacked; one after another, they would not have been there.
                scheduler.rewind_to(i);
                outcome = settings.prepare(target);
                scheduler.resume();
            }
            // Standard output and error may share one terminal: the progress
            // line goes before anything else is printed there.
            progress.erase();
            std::fputs(outcome.text.c_str(), stdout);
            if (outcome.fatal) {
                std::fputs(outcome.fatal->c_str(), stdout);
                if (!target.walked) {
                    scheduler.stop();
                    workers.clear();
                    scheduler.drop_prepared();
                    progress.erase();
                    return 1;
                }
                status = 1;
            }
            if (outcome.failed) status = 1;
            const bool will_replace = static_cast<bool>(outcome.replace);
            const std::string after = finish_file(outcome);
            std::fputs(after.c_str(), stdout);
            if (will_replace && after == outcome.replaced_text) {
                if (settings.record != nullptr && outcome.done_note) {
                    settings.record->note_done(outcome.done_note->content, outcome.done_note->stamp);
                }
                if (outcome.already_done) ++already_done;
                ++rewritten;
                bytes_before += outcome.size_before;
                bytes_after += outcome.size_after;
            }
            ++done;
            bytes_done += target.size;
        }
        std::fflush(stdout);
        scheduler.reported(i);
        progress.update(done, bytes_done);
    }
    workers.clear();
    progress.erase();
    if (settings.stats) print_stats(rewritten, already_done, bytes_before, bytes_after);
    std::printf("Done!\n");
    return status;
}

}  // namespace driver
