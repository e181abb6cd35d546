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
// every worker that took it up has left it. While CoreShare is on, a worker
// first waits for a free core and gives up once the batch has no job left.
//
// Each worker owns a WorkerStorage for its whole life: work tables that a
// job needs on every run (the compressor's hash tables) are made there once
// per worker and reused by every later job on that worker. A thread that is
// not a worker (a test, a benchmark, the driver's own threads) has none and
// must get its tables elsewhere. The storage is reached through a
// thread_local raw pointer: the object itself belongs to the pool and is
// destroyed by it after the worker has been joined, never by the thread's
// exit (some runtimes run thread_local destructors after the thread's own
// storage is gone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/joining_thread.h"

namespace common {

// Objects a worker keeps for its whole life, one of each type asked for.
class WorkerStorage {
   public:
    // The calling worker's T, made at the first call (throws std::bad_alloc).
    template <class T>
    T& get() {
        const std::size_t id = type_id<T>();
        if (id >= slots_.size()) slots_.resize(id + 1);
        if (!slots_[id]) slots_[id] = std::make_unique<Holder<T>>();
        return static_cast<Holder<T>&>(*slots_[id]).value;
    }

    // The storage of the calling thread when it is a pool's worker, else null.
    static WorkerStorage* of_this_thread();

   private:
    friend class WorkerPool;
    struct Slot {
        virtual ~Slot() = default;
    };
    template <class T>
    struct Holder final : Slot {
        T value;
    };
    static std::size_t next_type_id();
    template <class T>
    static std::size_t type_id() {
        static const std::size_t id = next_type_id();
        return id;
    }
    static void bind_this_thread(WorkerStorage* storage);

    std::vector<std::unique_ptr<Slot>> slots_;
};

// Jobs [0, count) of one pass; see the top of the file.
class JobBatch {
   public:
    using Run = void (*)(const void* job, std::size_t i);
    JobBatch(std::size_t count, Run run, const void* job);
    JobBatch(const JobBatch&) = delete;
    JobBatch& operator=(const JobBatch&) = delete;

    // Runs jobs until none is left to run.
    void work();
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
    // Kept by the pool under its mutex.
    std::size_t helpers_allowed_ = 0;
    std::size_t helpers_ = 0;
    bool shared_ = false;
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
    void serve(WorkerStorage& storage);
    JobBatch* open_batch() const;

    std::mutex mutex_;
    std::condition_variable batch_ready_;
    std::condition_variable helper_left_;
    std::vector<JobBatch*> open_;
    bool stopping_ = false;
    std::size_t workers_ = 0;
    std::vector<std::unique_ptr<WorkerStorage>> storage_;
    std::vector<JoiningThread> threads_;  // last: joined before the rest goes
};

}  // namespace common
