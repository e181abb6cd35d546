// Handling many files side by side while finishing them in order.
//
// Worker threads prepare files (read, convert, write the new content beside
// the file and sync it) in the order of the targets; the calling thread takes
// the outcomes in that same order, makes each one's replacement (the rename)
// and has it reported. So what is reported is what handling the files one
// after another says, and a file is never replaced before every earlier
// one has been handled: when a named file ends the run, the later files that
// were already prepared are dropped, which removes their temporary files and
// leaves the files themselves untouched.
//
// Bounds. A file is claimed only while the files claimed but not yet
// reported stay within a few per thread (each holds an open temporary file)
// and the memory the files being prepared may need stays within the budget:
// the larger of the memory budget and the largest file's need, so that any
// one file can always go, alone if it must. Claims are made in order, so a large file
// is never overtaken for ever by smaller ones. A file's first claim is what
// its size on disk tells; once it has read its index and knows what its
// streams decode to, it raises the claim. A raise that does not fit lets go
// of the file's claim and waits (no new file is claimed meanwhile) until the
// new need fits beside what is in use, or nothing is: a file needing more
// than the whole budget is then prepared alone, and two files each waiting
// for the other to finish cannot happen. A file named twice (or two
// names of one file) is prepared only once the earlier one has been
// replaced, since it must see the new content, as it would one after another.
//
// Room. Files prepared side by side share the disk and the memory; a file
// that could not be written or held may have lacked only what the others
// took. Its failure is not reported as it stands: the run is rewound to it
// (later files dropped, with their temporary files), it is prepared again
// alone, and the others follow, as one after another.
#include "driver/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/core_budget.h"
#include "common/joining_thread.h"
#include "common/worker_pool.h"
#include "platform/platform.h"

namespace driver {

namespace {

// A file being converted holds its own bytes and the new ones made from them.
constexpr std::uint64_t NEED_PER_BYTE = 2;
constexpr std::uint64_t NEED_PER_FILE = 1 << 20;

// For each target, the index of the nearest earlier target that is the same
// file on disk, or -1.
std::vector<std::ptrdiff_t> same_file_before(const std::vector<Target>& targets) {
    std::vector<std::ptrdiff_t> before(targets.size(), -1);
    std::map<platform::FileId, std::size_t> last;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].message.empty()) continue;
        const std::optional<platform::FileId> id = platform::file_id(targets[i].path);
        if (!id) continue;
        const auto [it, fresh] = last.try_emplace(*id, i);
        if (!fresh) {
            before[i] = static_cast<std::ptrdiff_t>(it->second);
            it->second = i;
        }
    }
    return before;
}

// The core of the run's budget that a preparing thread holds while it works,
// let go while it waits for memory: a file that waits must not keep the cores
// from the files it waits for. Nothing without a budget.
class HeldCore {
   public:
    explicit HeldCore(common::CoreBudget* budget) : budget_(budget) { take(); }
    ~HeldCore() { let_go(); }
    HeldCore(const HeldCore&) = delete;
    HeldCore& operator=(const HeldCore&) = delete;

    void take() {
        if (budget_ == nullptr || held_) return;
        budget_->acquire([] { return false; });
        held_ = true;
    }
    void let_go() {
        if (!held_) return;
        budget_->release();
        held_ = false;
    }

   private:
    common::CoreBudget* budget_;
    bool held_ = false;
};

class Scheduler {
   public:
    Scheduler(const std::vector<Target>& targets, const ScheduleSettings& settings, dbpf::PassWorkers& passes)
        : targets_(targets),
          settings_(settings),
          passes_(passes),
          outcomes_(targets.size()),
          same_file_before_(same_file_before(targets)),
          budget_(settings.memory_budget) {
        for (const Target& t : targets) budget_ = std::max(budget_, memory_need(t));
        max_ahead_ = 4 * static_cast<std::size_t>(settings.jobs) + 4;
    }

    // Prepares targets until none is left or the run stops.
    void work() {
        // One context for the run: its compressor keeps its tables from file to file.
        dbpf::PassContext context(passes_);
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return finished() || can_claim_next(); });
            if (finished()) return;
            const std::size_t i = next_;
            const std::uint64_t need = need_of(i);
            ++next_;
            ++in_flight_;
            in_use_ += need;
            lock.unlock();

            FileOutcome outcome;
            std::uint64_t held = need;
            if (targets_[i].message.empty()) {
                // Taken once the target is claimed, so that no thread holds a
                // core while it waits for a file to prepare.
                HeldCore core(passes_.cores());
                const MemoryClaim claim = [this, &held, &core](std::uint64_t bytes) {
                    return raise(held, bytes, core);
                };
                outcome = settings_.prepare(targets_[i], claim, context);
            }

            lock.lock();
            --in_flight_;
            in_use_ -= held;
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
    // Raises the claim held by a file being prepared to bytes, as
    // MemoryClaim promises.
    bool raise(std::uint64_t& held, std::uint64_t bytes, HeldCore& core) {
        std::unique_lock lock(mutex_);
        if (bytes <= held) return true;
        if (in_use_ - held + bytes <= budget_) {
            in_use_ += bytes - held;
            held = bytes;
            return true;
        }
        in_use_ -= held;
        held = 0;
        ++raising_;
        core.let_go();
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopped_ || in_use_ == 0 || in_use_ + bytes <= budget_; });
        --raising_;
        changed_.notify_all();
        if (stopped_) return false;
        in_use_ += bytes;
        held = bytes;
        lock.unlock();
        core.take();
        return true;
    }

    // Workers stay until every target is reported: a rewind may hand out
    // targets again.
    bool finished() const { return stopped_ || reported_ >= targets_.size(); }

    std::uint64_t need_of(std::size_t i) const { return targets_[i].message.empty() ? memory_need(targets_[i]) : 0; }

    // True when the next target may be claimed now: no file waits to raise
    // its claim, it is not too far ahead of the reports, its memory fits
    // beside what is in use (any one file goes alone), and an earlier name
    // of the same file has been finished.
    bool can_claim_next() const {
        if (held_ || raising_ > 0 || next_ >= targets_.size()) return false;
        const std::size_t i = next_;
        const std::uint64_t need = need_of(i);
        const std::ptrdiff_t same = same_file_before_[i];
        return i < reported_ + max_ahead_ && (in_use_ == 0 || in_use_ + need <= budget_) &&
               (same < 0 || static_cast<std::size_t>(same) < reported_);
    }

    const std::vector<Target>& targets_;
    const ScheduleSettings& settings_;
    dbpf::PassWorkers& passes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<FileOutcome>> outcomes_;
    std::vector<std::ptrdiff_t> same_file_before_;
    std::uint64_t budget_;
    std::uint64_t in_use_ = 0;
    std::size_t max_ahead_ = 0;
    std::size_t next_ = 0;
    std::size_t reported_ = 0;
    std::size_t in_flight_ = 0;
    // Files waiting for room to raise their claims.
    std::size_t raising_ = 0;
    bool stopped_ = false;
    bool held_ = false;
};

}  // namespace

std::uint64_t memory_need(const Target& target) { return NEED_PER_FILE + NEED_PER_BYTE * target.size; }

bool schedule(const std::vector<Target>& targets, const ScheduleSettings& settings, const ReportFile& report) {
    // Files prepared side by side share the cores with their passes; one
    // file at a time has them all for its passes.
    std::optional<common::CoreBudget> cores;
    if (settings.jobs > 1) cores.emplace(settings.cores);
    dbpf::PassWorkers passes(common::WorkerPool::shared(), cores ? &*cores : nullptr);
    // The calling thread's, for files it prepares itself: all of them one
    // after another, or one retried alone, which holds no core (the other
    // threads wait meanwhile).
    dbpf::PassContext context(passes);
    Scheduler scheduler(targets, settings, passes);
    std::vector<common::JoiningThread> workers;
    if (settings.jobs > 1) {
        for (unsigned t = 0; t < settings.jobs; ++t) workers.emplace_back([&scheduler] { scheduler.work(); });
    }

    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        FileOutcome outcome;
        FinishStatus finished = FinishStatus::nothing_to_do;
        if (target.message.empty()) {
            // A file prepared on this thread is alone: its claim needs no asking.
            outcome = workers.empty() ? settings.prepare(target, MemoryClaim{}, context) : scheduler.take(i);
            if (outcome.retry_alone && !workers.empty()) {
                // Other files may have taken the room or the memory this one
                // lacked; one after another, they would not have been there.
                scheduler.rewind_to(i);
                outcome = settings.prepare(target, MemoryClaim{}, context);
                scheduler.resume();
            }
            if (outcome.fatal && !target.walked) {
                report(i, outcome, finished);
                scheduler.stop();
                workers.clear();
                scheduler.drop_prepared();
                return false;
            }
            finished = finish_file(outcome);
        }
        report(i, outcome, finished);
        scheduler.reported(i);
    }
    workers.clear();
    return true;
}

}  // namespace driver
