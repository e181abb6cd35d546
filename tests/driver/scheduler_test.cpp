// The scheduler's promises, kept whatever the timing: a prepare that only records what happens judges them.
#include "driver/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using driver::FileOutcome;
using driver::FinishStatus;
using driver::Target;

// Runs driver::schedule on rows of made-up files and checks the order, memory, core and retry
// rules it must keep under real threads. For each row the test builds targets and a Recorder,
// whose prepare() stands in for the real work and whose commit() and report() are called back as
// files are finished. The Recorder keeps its own account of memory, threads and progress under one
// mutex and notes each breach instead of stopping. After the run the test compares the reports and
// commits with what the row's files call for, and expects no breach and no replacement still
// alive.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// One made-up file and how its prepare behaves. The defaults describe an ordinary file that is
// prepared and replaced, so a row sets only what differs.
struct FakeFile {
    std::uint64_t size = 1000;
    // Decides what a fatal outcome does to the run: with true the run goes on to the later files,
    // with false it ends after this file.
    bool walked = true;
    int same_as = -1;      // another name of that earlier file
    bool message = false;  // a folder that could not be read: never prepared
    bool fatal = false;
    bool needs_room = false;  // lacks room whenever another file is prepared beside it
    // Once loaded, needs this much memory (what its streams decode to): more
    // than its size on disk tells.
    std::uint64_t grows_to = 0;
};

struct Row {
    // Names the fault that the row would uncover, not the behaviour expected; it is printed as the
    // trace when a check fails.
    const char* fault;
    unsigned jobs;
    std::vector<FakeFile> files;
    std::uint64_t memory_budget = driver::MEMORY_BUDGET;
    // More than the jobs of any row, so the core check can trip only in rows that set a lower
    // number.
    unsigned cores = 64;
};

std::vector<FakeFile> plain(std::size_t n) { return std::vector<FakeFile>(n); }

// Takes the list by value and returns the changed copy, so calls can be nested to alter several
// files. The index must lie within the list.
std::vector<FakeFile> with(std::vector<FakeFile> files, std::size_t i, FakeFile file) {
    files[i] = file;
    return files;
}

class TempDir {
   public:
    TempDir() : path_(fs::temp_directory_path() / ("scheduler-test-" + std::to_string(std::random_device{}()))) {
        fs::create_directory(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

// What happened, and every broken promise seen as it happened.
class Recorder {
   public:
    // The target list must be complete by now: the per-file vectors take their size from it, and
    // prepare() finds a file's index from its address in it.
    Recorder(const Row& row, const std::vector<Target>& targets)
        : row_(row), targets_(targets), prepares_(targets.size()), committed_(targets.size()) {
        for (const Target& t : targets) largest_need_ = std::max(largest_need_, driver::memory_need(t));
    }

    FileOutcome prepare(const Target& target, const driver::MemoryClaim& claim, dbpf::PassContext& context) {
        // The index comes from pointer distance, so the scheduler has to pass the element of the
        // caller's vector itself, not a copy of it.
        const auto i = static_cast<std::size_t>(&target - targets_.data());
        const FakeFile& file = row_.files[i];
        std::uint64_t need = driver::memory_need(target);
        int attempt = 0;
        {
            // The lock covers only the bookkeeping. Held through the sleep below, it would keep
            // prepares from overlapping, and the checks on memory and cores would have nothing to
            // catch.
            const std::lock_guard lock(mutex_);
            if (file.message) broken("a message target was prepared", i);
            // The first call on a thread stores the address of its context; a later call on that
            // thread must bring the same one.
            const auto [kept, first] = contexts_.try_emplace(std::this_thread::get_id(), &context);
            if (!first && kept->second != &context) broken("a thread's pass context was made again", i);
            at_work(i);
            attempt = ++prepares_[i];
            if (file.same_as >= 0 && !committed_[static_cast<std::size_t>(file.same_as)]) {
                broken("a second name was prepared before the first was finished", i);
            }
            // A file may go over the budget when nothing else is in flight. The larger of budget
            // and largest single need is the limit, so a file bigger than the budget is not itself
            // counted as a breach.
            if (!in_flight_.empty() && in_use_ + need > std::max(row_.memory_budget, largest_need_)) {
                broken("the memory budget was exceeded", i);
            }
            // Being beside another file counts for both sides: those already in flight are marked
            // here, the newcomer on the next line.
            for (auto& [other, beside_others] : in_flight_) beside_others = true;
            // The right side of an assignment is evaluated first, so empty() is asked before the
            // subscript inserts i. A file that starts alone therefore gets false.
            in_flight_[i] = !in_flight_.empty();
            in_use_ += need;
        }
        // Later files are quicker, so that they are ready before earlier ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * (targets_.size() - i) % 7));
        // Files that do not grow past their first need skip this and keep the amount already
        // counted.
        if (file.grows_to > need) {
            // While it waits for room, the file holds no claim.
            {
                const std::lock_guard lock(mutex_);
                // Taken out of the account before the raise, since other files may use that
                // memory, and this thread's core, while it waits. The entry in in_flight_ stays,
                // so the file still counts as beside the others.
                in_use_ -= need;
                need = 0;
                --working_;
            }
            // Called without the mutex: the raise may wait until other files finish, and they need
            // the mutex to do so.
            const bool room = driver::raise_claim(claim, file.grows_to);
            const std::lock_guard lock(mutex_);
            at_work(i);
            if (!room) broken("a raise was refused in a run that goes on", i);
            // With nothing else counted, a file may grow past the limit. In the row with a budget
            // of 5 MiB and a file growing to 8 MiB, that file passes only when in_use_ is 0 here.
            if (in_use_ > 0 && in_use_ + file.grows_to > std::max(row_.memory_budget, largest_need_)) {
                broken("the memory budget was exceeded by a file that grew", i);
            }
            for (auto& [other, beside_others] : in_flight_) {
                if (other != i) beside_others = true;
            }
            need = file.grows_to;
            in_use_ += need;
        }
        // Holds the grown amount for a while, so that files wrongly let in beside it have time to
        // overlap.
        if (file.grows_to > 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));

        FileOutcome outcome;
        outcome.text = "prepared " + std::to_string(i) + " attempt " + std::to_string(attempt) + "\n";
        const std::lock_guard lock(mutex_);
        // Read before the erase, which drops the mark. A later attempt at the same file starts
        // with a fresh one.
        const bool beside_others = in_flight_[i];
        in_flight_.erase(i);
        --working_;
        // Subtracts exactly what this call last added, the first need or the grown one, so the
        // unsigned total returns to 0 and never wraps.
        in_use_ -= need;
        if (file.fatal) {
            outcome.fatal = "fatal\n";
        } else if (file.needs_room && beside_others) {
            // No replacement is handed over here, so the file can be committed only after another
            // attempt that ran with nothing beside it.
            outcome.retry_alone = true;
        } else {
            // Made under the lock, as a temporary file is made by the prepare.
            ++live_;
            // The callback holds a copy of this pointer, so live_ drops only when the last copy of
            // the callback is gone. That must not happen under the mutex, which ~Replacement locks
            // itself; the local pointer dies under it, but is not the last.
            auto replacement = std::make_shared<Replacement>(*this);
            outcome.replace = [this, i, replacement] { return commit(i); };
        }
        return outcome;
    }

    void report(std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
        const std::lock_guard lock(mutex_);
        // Reports must come as 0, 1, 2 and so on, so the number already made is the index expected
        // next.
        if (i != reports_.size()) broken("reported out of order", i);
        reports_.push_back(i);
        const FakeFile& file = row_.files[i];
        const FinishStatus expected = file.message || file.fatal ? FinishStatus::nothing_to_do : FinishStatus::replaced;
        if (finished != expected) broken("finished wrongly", i);
        // Reported lacking room only when one file at a time is prepared anyway.
        if (outcome.retry_alone && row_.jobs > 1) broken("a file that lacked room was not tried again alone", i);
    }

    // These getters take no lock; the test calls them once schedule() has returned.
    const std::vector<std::size_t>& reports() const { return reports_; }
    const std::vector<std::size_t>& commits() const { return commits_; }
    int live_replacements() const { return live_; }
    const std::vector<std::string>& broken_promises() const { return broken_; }

   private:
    // Stands for the temporary file of a prepared replacement.
    struct Replacement {
        Recorder& recorder;
        explicit Replacement(Recorder& r) : recorder(r) {}
        ~Replacement() {
            const std::lock_guard lock(recorder.mutex_);
            --recorder.live_;
        }
    };

    bool commit(std::size_t i) {
        const std::lock_guard lock(mutex_);
        // Files are finished in batches: each renamed in its turn, then all
        // reported once their renames are durable.
        for (std::size_t j = reports_.size(); j < i; ++j) {
            // Files already reported need no check. With 3 reports made, commit(5) requires files
            // 3 and 4 to be replaced, unless they are message or fatal files, which never are.
            const FakeFile& earlier = row_.files[j];
            if (!earlier.message && !earlier.fatal && !committed_[j]) broken("replaced before an earlier file", i);
        }
        if (i < reports_.size()) broken("replaced after it was reported", i);
        if (committed_[i]) broken("replaced twice", i);
        committed_[i] = true;
        commits_.push_back(i);
        return true;
    }

    // One more thread works on a file; called under the lock.
    void at_work(std::size_t i) {
        // Each call is matched by a --working_ in prepare(), once when a file starts to wait for
        // memory and once when it is done. Runs with one job are exempt from the check.
        if (++working_ > row_.cores && row_.jobs > 1) broken("the threads at work outnumbered the cores", i);
    }

    void broken(const std::string& what, std::size_t i) {
        broken_.push_back(what + " (file " + std::to_string(i) + ")");
    }

    // Both are references: the row and the target list must outlive the recorder.
    const Row& row_;
    const std::vector<Target>& targets_;
    std::mutex mutex_;
    std::vector<int> prepares_;
    // Neighbouring flags of a vector<bool> share storage, so even access to different files needs
    // the mutex.
    std::vector<bool> committed_;
    // The files being prepared, each with whether another was prepared beside it.
    std::map<std::size_t, bool> in_flight_;
    std::uint64_t in_use_ = 0;
    // Taken from the needs known before loading; growth is not included.
    std::uint64_t largest_need_ = 0;
    std::vector<std::size_t> reports_;
    std::vector<std::size_t> commits_;
    int live_ = 0;
    // Threads preparing a file and not waiting for memory.
    unsigned working_ = 0;
    std::map<std::thread::id, const dbpf::PassContext*> contexts_;
    std::vector<std::string> broken_;
};

TEST(Scheduler, keeps_its_promises_whatever_the_timing) {
    const FakeFile named_fatal{.walked = false, .fatal = true};
    const FakeFile found_fatal{.fatal = true};
    const FakeFile lacks_room{.needs_room = true};
    const FakeFile half_mib{.size = MiB / 2};
    const std::vector<Row> rows = {
        {"replaced_out_of_order", 4, plain(12)},
        {"one_job_is_not_one_after_another", 1, with(plain(5), 2, found_fatal)},
        {"named_fatal_file_does_not_stop_the_run", 3, with(plain(8), 3, named_fatal)},
        {"named_fatal_first_file_does_not_stop_the_run", 2, with(plain(4), 0, named_fatal)},
        {"found_fatal_file_stops_the_run", 3, with(plain(6), 2, found_fatal)},
        {"retry_is_not_alone", 3, with(with(plain(8), 2, lacks_room), 5, lacks_room)},
        {"retry_of_the_last_file_is_not_alone", 2, with(plain(4), 3, lacks_room)},
        {"file_named_twice_is_prepared_before_its_first_name_is_replaced", 4,
         with(with(plain(7), 4, {.same_as = 1}), 6, {.same_as = 4})},
        {"memory_budget_is_exceeded", 4, std::vector<FakeFile>(8, half_mib), 5 * MiB},
        {"file_over_the_budget_never_goes", 4, with(std::vector<FakeFile>(6, half_mib), 3, {.size = 4 * MiB}), 5 * MiB},
        {"message_target_is_prepared", 2, with(plain(5), 1, {.message = true})},
        {"need_that_grows_after_loading_is_not_counted", 4,
         std::vector<FakeFile>(8, {.size = MiB / 2, .grows_to = 3 * MiB}), 5 * MiB},
        {"file_that_grows_past_the_budget_does_not_go_alone", 4,
         with(std::vector<FakeFile>(6, half_mib), 2, {.size = MiB / 2, .grows_to = 8 * MiB}), 5 * MiB},
        {"threads_at_work_outnumber_the_cores", 4, plain(12), driver::MEMORY_BUDGET, 1},
        // Four files claimed, two at work; both wait for memory that only
        // the two waiting for a core can give back by finishing.
        {"file_waiting_for_memory_keeps_the_core_another_needs", 4,
         std::vector<FakeFile>(8, {.size = MiB / 2, .grows_to = 5 * MiB}), 8 * MiB, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        TempDir dir;
        std::vector<Target> targets;
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            const FakeFile& file = row.files[i];
            Target target;
            if (file.message) {
                target.message = "folder unreadable\n";
            } else if (file.same_as >= 0) {
                // Copies the path of a target already in the list, so same_as must point to an
                // earlier file. In the row where 6 names 4 and 4 names 1, all three share one
                // path.
                target.path = targets[static_cast<std::size_t>(file.same_as)].path;
            } else {
                target.path = (dir.path() / ("f" + std::to_string(i))).string();
                // The file on disk holds one byte, whatever size the row gives; the scheduler is
                // told the row's size below.
                std::ofstream(target.path, std::ios::binary) << "x";
            }
            target.walked = file.walked;
            target.size = file.size;
            targets.push_back(target);
        }

        Recorder recorder(row, targets);
        driver::ScheduleSettings settings;
        settings.jobs = row.jobs;
        settings.memory_budget = row.memory_budget;
        settings.cores = row.cores;
        settings.prepare = [&recorder](const Target& t, const driver::MemoryClaim& claim, dbpf::PassContext& context) {
            return recorder.prepare(t, claim, context);
        };
        const bool completed = driver::schedule(
            targets, settings, [&recorder](std::size_t i, const FileOutcome& outcome, FinishStatus finished) {
                recorder.report(i, outcome, finished);
            });

        // Only the first fatal file that was not walked ends the run. At index 3 of 8 it gives 4
        // reports, commits 0, 1, 2 and a false result; a walked fatal file at index 2 of 6 gives
        // all 6 reports and a true result.
        const auto stop =
            std::find_if(row.files.begin(), row.files.end(), [](const FakeFile& f) { return f.fatal && !f.walked; });
        const std::size_t reported = stop == row.files.end() ? row.files.size() : 1 + (stop - row.files.begin());
        EXPECT_EQ(completed, stop == row.files.end());
        EXPECT_EQ(recorder.reports().size(), reported);
        std::vector<std::size_t> replaced;
        for (std::size_t i = 0; i < reported; ++i) {
            if (!row.files[i].message && !row.files[i].fatal) replaced.push_back(i);
        }
        // Compares order as well as content, so a file replaced twice, left out or out of turn
        // fails here too.
        EXPECT_EQ(recorder.commits(), replaced);
        EXPECT_EQ(recorder.live_replacements(), 0) << "a prepared replacement was kept after the run";
        EXPECT_EQ(recorder.broken_promises(), std::vector<std::string>{});
    }
}

}  // namespace
