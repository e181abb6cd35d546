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

// Files finished together at most: their new content made durable at once,
// then renamed in order, their folders synced once, then reported.
constexpr std::size_t MOST_IN_BATCH = 256;

// A file prepared and not yet finished holds open its new content, its
// folder and the file it replaces.
constexpr std::size_t OPEN_PER_FILE = 3;
// Left for everything else the run holds open.
constexpr std::size_t OPEN_BESIDE = 64;

// How many files may be prepared and not yet finished, as the open files
// allow: at least one.
std::size_t most_in_flight(const ScheduleSettings& settings) {
    return std::max<std::size_t>(1, (settings.open_files - std::min(settings.open_files, OPEN_BESIDE)) / OPEN_PER_FILE);
}

// Files prepared ahead of the batches, by each thread.
constexpr std::size_t AHEAD_PER_JOB = 4;
std::size_t in_hand(const ScheduleSettings& settings) { return AHEAD_PER_JOB * settings.jobs + 2; }

// Files finished together: where each file's sync is made as it is written
// (Windows, macOS), a batch saves nothing, and files are finished one by one.
// A batch being finished and one being prepared meanwhile, with what the
// threads have in hand, must fit in what may be in flight.
std::size_t batch_size(const ScheduleSettings& settings) {
    if (!platform::can_sync_file_system()) return 1;
    const std::size_t room = most_in_flight(settings) - std::min(most_in_flight(settings), in_hand(settings));
    return std::clamp<std::size_t>(room / 2, 1, MOST_IN_BATCH);
}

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
        const std::optional<platform::FileId> id = targets[i].id ? targets[i].id : platform::file_id(targets[i].path);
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
        // A batch being finished, and a batch being prepared meanwhile.
        max_ahead_ = std::min(2 * batch_size(settings) + in_hand(settings), most_in_flight(settings));
    }

    // Prepares targets until none is left or the run stops.
    void work() {
        // One context for the run: its compressor keeps its tables from file to file.
        dbpf::PassContext context(passes_);
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return finished() || can_claim_next() || !replaced_.empty(); });
            if (!replaced_.empty()) {
                // Closed here, where freeing their space holds up no rename.
                std::vector<platform::FileHandle> replaced = std::move(replaced_);
                replaced_.clear();
                lock.unlock();
                replaced.clear();
                continue;
            }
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

    // The outcome of target i once it is prepared, if it is on its way:
    // being prepared, or next to be, with nothing holding it back until
    // earlier files are reported. Nothing otherwise.
    std::optional<FileOutcome> take_if_coming(std::size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outcomes_[i].has_value() || stopped_ || (i >= next_ && !can_claim_next()); });
        if (!outcomes_[i]) return std::nullopt;
        std::optional<FileOutcome> outcome = std::move(outcomes_[i]);
        outcomes_[i].reset();
        return outcome;
    }

    // Files replaced, held open: closed by the workers, as freeing their
    // space takes a while.
    void close_replaced(std::vector<platform::FileHandle>& replaced) {
        if (replaced.empty()) return;
        const std::lock_guard lock(mutex_);
        for (platform::FileHandle& file : replaced) replaced_.push_back(std::move(file));
        replaced.clear();
        changed_.notify_all();
    }

    // The nearest earlier target that is the same file as target i, or -1.
    std::ptrdiff_t earlier_name(std::size_t i) const { return same_file_before_[i]; }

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
    std::vector<platform::FileHandle> replaced_;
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
    const bool side_by_side = !workers.empty();
    const std::size_t most_in_batch = batch_size(settings);

    // Prepares target i again with no other file in flight, as one after
    // another would.
    const auto prepare_alone = [&](std::size_t i) {
        if (side_by_side) scheduler.rewind_to(i);
        FileOutcome outcome = settings.prepare(targets[i], MemoryClaim{}, context);
        if (side_by_side) scheduler.resume();
        return outcome;
    };

    std::vector<std::size_t> indexes;
    std::vector<FileOutcome> batch;
    std::vector<FileOutcome*> pointers;
    std::vector<FinishStatus> finished;
    std::vector<platform::FileHandle> replaced;
    std::size_t i = 0;
    while (i < targets.size()) {
        // A batch: the next outcome, and those after it while they are on
        // their way, up to one that must go alone (to be tried again alone,
        // or ending the run), or to a second name of a file in the batch.
        indexes.clear();
        batch.clear();
        bool last_goes_alone = false;
        for (std::size_t j = i; j < targets.size() && batch.size() < most_in_batch; ++j) {
            FileOutcome outcome;
            if (targets[j].message.empty()) {
                if (!side_by_side) {
                    if (scheduler.earlier_name(j) >= static_cast<std::ptrdiff_t>(i)) break;
                    outcome = settings.prepare(targets[j], MemoryClaim{}, context);
                } else if (batch.empty()) {
                    outcome = scheduler.take(j);
                } else {
                    std::optional<FileOutcome> ready = scheduler.take_if_coming(j);
                    if (!ready) break;
                    outcome = std::move(*ready);
                }
            }
            last_goes_alone = outcome.retry_alone || (outcome.fatal && !targets[j].walked);
            indexes.push_back(j);
            batch.push_back(std::move(outcome));
            if (last_goes_alone) break;
        }

        // Those before the one that goes alone are finished together.
        const std::size_t together = batch.size() - (last_goes_alone ? 1 : 0);
        pointers.clear();
        for (std::size_t k = 0; k < together; ++k) pointers.push_back(&batch[k]);
        finished.assign(batch.size(), FinishStatus::nothing_to_do);
        std::optional<std::size_t> failed = finish_files(pointers, finished, replaced);
        if (side_by_side) scheduler.close_replaced(replaced);
        replaced.clear();
        const std::size_t done = failed.value_or(together);
        for (std::size_t k = 0; k < done; ++k) report(indexes[k], batch[k], finished[k]);
        if (done > 0) scheduler.reported(indexes[done - 1]);

        std::size_t alone = batch.size();
        if (failed) {
            // Its new content could not be made durable, perhaps for the
            // room the others took: tried again alone, and the later files
            // of the batch (whose temporary files go now) after it.
            alone = *failed;
        } else if (last_goes_alone) {
            alone = together;
        }
        if (alone == batch.size()) {
            i = indexes.back() + 1;
            continue;
        }
        const std::size_t at = indexes[alone];
        FileOutcome outcome = std::move(batch[alone]);
        const bool others_were_there = side_by_side || batch.size() > 1;
        batch.clear();
        if (failed && !others_were_there) {
            // Alone already: a failed sync is not asked again (a second one
            // may report nothing of the write it lost).
            outcome.unchanged = outcome.replace_failure();
            outcome.replace = nullptr;
            outcome.prepared.reset();
            report(at, outcome, FinishStatus::not_written);
            scheduler.reported(at);
            i = at + 1;
            continue;
        }
        if ((failed || outcome.retry_alone) && others_were_there) outcome = prepare_alone(at);
        if (outcome.fatal && !targets[at].walked) {
            report(at, outcome, FinishStatus::nothing_to_do);
            scheduler.stop();
            workers.clear();
            scheduler.drop_prepared();
            return false;
        }
        const FinishStatus status = finish_file(outcome);
        report(at, outcome, status);
        scheduler.reported(at);
        i = at + 1;
    }
    workers.clear();
    return true;
}

}  // namespace driver
