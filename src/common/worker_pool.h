// Threads that live as long as their pool and run the jobs of parallel_for beside its caller.
//
// A pass over a package's resources runs its jobs on the calling thread and
// on workers lent by the pool. The workers are started once, when the pool is
// made, and wait between passes; a pass costs a wake-up, not a thread start.
// The process has one such pool (shared()), made at its first pass and kept
// until the process ends; tests make pools of their own.
//
// A pass is a JobBatch: jobs handed out in order from a shared counter. A
// job that throws has its exception kept; jobs after the lowest failing one
// are skipped once that failure is known, and every job before it still
// runs, so the failure reported is the one a plain loop over the jobs would
// have met first.
//
// A batch is published to the pool, taken up by at most as many idle workers
// as it allows, and worked on by its caller too; the caller returns once
// every worker that took it up has left it. A batch run under a CoreBudget
// (core_budget.h) has each worker first wait for a free core, and give up
// once the batch has no job left.
//
// Every job learns its slot: 0 on the caller, 1 to threads() - 1 on the
// workers, each worker keeping its slot for its whole life. A worker runs
// one job at a time, whatever batch it serves, so work tables kept for a
// worker's slot (a compressor, say) may serve every caller of the pool
// without a lock; slot 0 is each caller's own, and callers whose batches
// run at once need a slot-0 table each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "common/core_budget.h"
#include "common/joining_thread.h"

namespace common {

// Jobs [0, count) of one pass; see the top of the file.
class JobBatch {
   public:
    using Run = void (*)(const void* job, std::size_t i, std::size_t slot);
    // cores: the budget the workers take a core from before they work on the
    // batch; null for none.
    JobBatch(std::size_t count, Run run, const void* job, CoreBudget* cores = nullptr);
    JobBatch(const JobBatch&) = delete;
    JobBatch& operator=(const JobBatch&) = delete;

    // Runs jobs in slot until none is left to run.
    void work(std::size_t slot);
    // Whether a job is left that work() would still run.
    bool jobs_left() const;
    // Null when every job succeeded, otherwise the exception of the lowest job that threw.
    std::exception_ptr first_failure() const;

   private:
    friend class WorkerPool;
    std::size_t count_;
    Run run_;
    const void* job_;
    std::vector<std::exception_ptr> failures_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_failure_;
    CoreBudget* cores_;
    // Kept by the pool under its mutex.
    std::size_t helpers_allowed_ = 0;
    std::size_t helpers_ = 0;
};

class WorkerPool {
   public:
    // A pool for passes on up to `threads` threads, the caller's included:
    // threads - 1 workers (fewer if the system will not start them).
    explicit WorkerPool(std::size_t threads = default_threads());
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // One per core.
    static std::size_t default_threads();
    // The process's pool, of default_threads(), made at first use.
    static WorkerPool& shared();

    // The most threads a pass runs on, the caller's included.
    std::size_t threads() const { return workers_ + 1; }

    // Runs every job of batch on the calling thread and on up to `helpers`
    // workers; returns when no worker is left on it.
    void run(JobBatch& batch, std::size_t helpers);

   private:
    void serve(std::size_t slot);
    JobBatch* open_batch() const;

    std::mutex mutex_;
    std::condition_variable batch_ready_;
    std::condition_variable helper_left_;
    std::vector<JobBatch*> open_;
    bool stopping_ = false;
    std::size_t workers_ = 0;
    std::vector<JoiningThread> threads_;  // last: joined before the rest goes
};

}  // namespace common
